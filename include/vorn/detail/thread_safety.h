// Clang thread-safety attributes: lock rules the compiler checks (clang -Wthread-safety). They
// expand to nothing under other compilers.
//
//   VORN_CAPABILITY("mutex")      on a lock type (Lock, sys_mutex_t)
//   VORN_SCOPED_CAPABILITY        on an RAII guard type (ScopedLock)
//   VORN_GUARDED_BY(mx)           on a member or global read and written only while mx is held
//   VORN_PT_GUARDED_BY(mx)        the same for what a pointer points at
//   VORN_REQUIRES(mx...)          on a function the caller must call with mx held
//   VORN_EXCLUDES(mx...)          on a function the caller must call without mx (it takes mx)
//   VORN_ACQUIRE(mx...)           on a function that returns with mx held; VORN_ACQUIRE() on a
//   VORN_RELEASE(mx...)             lock type's or guard's own lock()/unlock()
//   VORN_TRY_ACQUIRE(ok, mx...)   on a function that holds mx on return when it returns ok
//   VORN_ASSERT_CAPABILITY(mx)    on a function that checks at run time that mx is held
//   VORN_RETURN_CAPABILITY(mx)    on a function returning a reference to mx
//   VORN_ACQUIRED_BEFORE(mx...) / VORN_ACQUIRED_AFTER(mx...)   lock order
//   VORN_NO_THREAD_SAFETY_ANALYSIS  on a function the analysis cannot follow (keep these few)
#ifndef VORN_DETAIL_THREAD_SAFETY_H
#define VORN_DETAIL_THREAD_SAFETY_H

#if defined(__clang__)
#define VORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORN_THREAD_ANNOTATION(x)
#endif

#define VORN_CAPABILITY(x)             VORN_THREAD_ANNOTATION(capability(x))
#define VORN_SCOPED_CAPABILITY         VORN_THREAD_ANNOTATION(scoped_lockable)
#define VORN_GUARDED_BY(x)             VORN_THREAD_ANNOTATION(guarded_by(x))
#define VORN_PT_GUARDED_BY(x)          VORN_THREAD_ANNOTATION(pt_guarded_by(x))
#define VORN_ACQUIRED_BEFORE(...)      VORN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VORN_ACQUIRED_AFTER(...)       VORN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VORN_REQUIRES(...)             VORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VORN_EXCLUDES(...)             VORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VORN_ACQUIRE(...)              VORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VORN_RELEASE(...)              VORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VORN_TRY_ACQUIRE(...)          VORN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VORN_ASSERT_CAPABILITY(x)      VORN_THREAD_ANNOTATION(assert_capability(x))
#define VORN_RETURN_CAPABILITY(x)      VORN_THREAD_ANNOTATION(lock_returned(x))
#define VORN_NO_THREAD_SAFETY_ANALYSIS VORN_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
