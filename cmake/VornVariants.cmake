# Both shared libraries come from one source list. Each variant compiles the sources once into an
# object library; the shared library and the tests of that variant link the same objects, so the
# tests exercise exactly the code that ships (internal symbols included, which the .so hides).

include(GNUInstallDirs)

file(GLOB VORN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)

set(VORN_BUILD_USER "$ENV{USER}")
if(NOT VORN_BUILD_USER)
  set(VORN_BUILD_USER "unknown")
endif()

set(VORN_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# Clang checks the lock annotations (include/vorn/detail/thread_safety.h) on the library sources
# and on the tests, fake peers and replay programs (tests/CMakeLists.txt, VornFakeFeed.cmake); a
# broken lock rule fails the build. Test code that breaks a rule on purpose, or holds a lock the
# analysis cannot see, says so on that function (VORN_NO_THREAD_SAFETY_ANALYSIS); the lock
# types' own tests turn the check off for their file.
set(VORN_THREAD_SAFETY_FLAGS "")
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VORN_THREAD_SAFETY_FLAGS -Wthread-safety -Werror=thread-safety)
endif()

# Every test, replay and benchmark program links the whole library's objects; lld links them
# about three times faster than the default linker, which counts with a few hundred programs.
# The shipped libraries keep the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VORN_HAVE_LLD)
set(VORN_TEST_LINK_OPTIONS "")
if(VORN_HAVE_LLD)
  set(VORN_TEST_LINK_OPTIONS -fuse-ld=lld)
endif()

function(vorn_variant_flags target variant)
  target_compile_definitions(${target} PUBLIC _GNU_SOURCE)
  if(variant STREQUAL "debug")
    target_compile_definitions(${target} PUBLIC VORN_DEBUG=1)
    target_compile_options(${target} PRIVATE -O0 -g)
  else()
    target_compile_definitions(${target} PUBLIC VORN_DEBUG=0 NDEBUG)
    target_compile_options(${target} PRIVATE -O2 -g)
  endif()
  target_compile_options(${target} PRIVATE -pthread ${VORN_WARNINGS} ${VORN_THREAD_SAFETY_FLAGS})
  if(VORN_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(VORN_TSAN)
    target_compile_options(${target} PUBLIC -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
endfunction()

function(vorn_add_library variant)
  set(objs vorn_objs_${variant})
  add_library(${objs} OBJECT ${VORN_SOURCES})
  target_include_directories(${objs} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${objs} PRIVATE VORN_BUILDING_LIBRARY=1
                             VORN_BUILD_KIND="${variant}" VORN_BUILD_USER="${VORN_BUILD_USER}")
  set_target_properties(${objs} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  vorn_variant_flags(${objs} ${variant})
  target_link_libraries(${objs} PUBLIC ${VORN_DEP_LIBS})

  set(lib kvrrt_${variant})
  add_library(${lib} SHARED $<TARGET_OBJECTS:${objs}>)
  target_include_directories(${lib} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${lib} PRIVATE ${VORN_DEP_LIBS})
  # The headers use pthread types; applications compile and link with -pthread as well.
  target_link_libraries(${lib} INTERFACE Threads::Threads)
  if(variant STREQUAL "debug")
    set_target_properties(${lib} PROPERTIES OUTPUT_NAME kvrrt_4_1_gcc4_x86_linux64d)
    target_compile_definitions(${lib} INTERFACE VORN_DEBUG=1)
  else()
    set_target_properties(${lib} PROPERTIES OUTPUT_NAME kvrrt_4_1_gcc4_x86_linux64)
    target_compile_definitions(${lib} INTERFACE VORN_DEBUG=0)
  endif()
  # clang leaves the ThreadSanitizer runtime out of shared libraries (the executable brings it).
  if(NOT VORN_TSAN)
    target_link_options(${lib} PRIVATE -Wl,--no-undefined)
  endif()
  if(VORN_SANITIZE)
    target_link_options(${lib} PRIVATE -fsanitize=address,undefined)
  endif()
  if(VORN_TSAN)
    target_link_options(${lib} PRIVATE -fsanitize=thread)
  endif()
endfunction()
