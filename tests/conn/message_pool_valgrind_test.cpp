// The message pool under valgrind: it steps aside, so that the tool sees a received message as
// the heap block it is and reports a read of it after it was freed.
#include "vorn/private/MessagePool.h"

#include "vorn/private/MessageQueue.h"
#include "vorn/private/RT_Message.h"

#include <gtest/gtest.h>

#include "support/sanitizer_build.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const kChildVariable = "VORN_TEST_VALGRIND_CHILD";

// The valgrind on PATH, or empty.
std::string find_valgrind() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/valgrind";
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace

// Runs ChildSide under valgrind's memcheck: the message the reader's path made and the queue
// entry freed is read, and valgrind names that read, inside a freed block.
TEST(MessagePoolValgrind, AReadOfAFreedMessageIsReported) {
#ifdef VORN_SANITIZED
    GTEST_SKIP() << "valgrind cannot run a sanitizer's build";
#endif
    const std::string valgrind = find_valgrind();
    if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed (scripts/setup.sh test)";
    const std::string command = std::string(kChildVariable) + "=1 " + valgrind +
                                " --tool=memcheck --error-exitcode=97 /proc/" +
                                std::to_string(getpid()) +
                                "/exe --gtest_filter=MessagePoolValgrind.ChildSide 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, out);
    std::string report;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) report.append(buf, n);
    const int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status)) << report;
    EXPECT_EQ(97, WEXITSTATUS(status)) << "valgrind found errors\n" << report;
    EXPECT_NE(std::string::npos, report.find("Invalid read of size")) << report;
    EXPECT_NE(std::string::npos, report.find("inside a block of size")) << report;
    EXPECT_NE(std::string::npos, report.find("free'd")) << report;
    EXPECT_NE(std::string::npos, report.find("[  PASSED  ] 1 test")) << report;
}

TEST(MessagePoolValgrind, ChildSide) {
    if (std::getenv(kChildVariable) == nullptr)
        GTEST_SKIP() << "runs under valgrind inside AReadOfAFreedMessageIsReported";
    KVR::QueuedMsgs_t entries;
    {
        KVR::detail::MessagePoolScope scope;
        KVR::RT_Message* m = KVR::detail::new_received_message(40);
        entries.emplace_back(*m, KVR::clock_type::current());
        m->append(6, "142.35");
    }
    // The application keeps the pointer past its callback; the consumer goes, and the message.
    const KVR::RT_Message* kept = entries.back();
    EXPECT_FALSE(KVR::detail::pool_owns(kept)) << "the pool steps aside under valgrind";
    entries.clear();
    const volatile unsigned char* bytes = reinterpret_cast<const unsigned char*>(kept);
    std::printf("read after free: %d\n", bytes[8]);
}
