// One-time-password counter and session files (byte-exact, private, atomically replaced), the
// password generator against an independent HMAC-SHA512, and the key-and-counter pair.
#include "support/log_capture.h"
#include "support/otp_services.h"
#include "support/real_servers.h"
#include "vorn/KeyCounter.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/sys/file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

using namespace KVR;
using namespace vorn_test;

namespace {

const char kKey[] =
    "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"
    "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// Each test gets a fresh temporary directory, and the constructor only fills in the counter and
// session paths inside it, so neither file exists until a test writes it.
class OtpFilesTest : public ::testing::Test {
protected:
    OtpFilesTest() {
        ci.device_id = "dev1";
        ci.counter_file = dir.file("dev1.data");
        ci.session_file = dir.file("dev1-Session.data");
    }
    std::string read(const std::string& path) {
        std::string out;
        EXPECT_EQ(sys_read_file(path.c_str(), &out), 0) << path;
        return out;
    }
    void write(const std::string& path, const std::string& text) {
        ASSERT_EQ(sys_write_file(path.c_str(), text.data(), text.size(), 0644), 0);
    }
    // Masks to permission, setuid, setgid and sticky bits; a failed stat returns 0, so a missing
    // file can never match an expected 0600.
    static mode_t mode_of(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // Counts every entry, subdirectories included, so any leftover temporary file from an atomic
    // replace raises the total above the two expected files.
    int entries_in_dir() {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            (void)e;
            ++n;
        }
        return n;
    }

    // Declared before dir and ci, so capture is already running when they are built and still
    // running while they are torn down.
    LogCapture log;
    TempDir dir;
    ConnectionInfo ci;
};

// Golden bytes: key, LF, decimal counter, nothing after; session: three lines, the last without
// a line end. Both files are private (0600) whatever the umask and any earlier file's mode.
TEST_F(OtpFilesTest, WritersProduceExactBytesWithMode0600) {
    // With umask 0, a 0600 result can come only from the writer itself. The old file is made 0666
    // first, so inheriting its mode would also fail.
    const mode_t old_umask = ::umask(0);
    write(ci.counter_file, "old");
    ASSERT_EQ(::chmod(ci.counter_file.c_str(), 0666), 0);
    EXPECT_TRUE(ci.write_counter_file("ABCD", 17L));
    EXPECT_EQ(read(ci.counter_file), std::string("ABCD\n17"));
    EXPECT_EQ(mode_of(ci.counter_file), 0600u);
    // The string overload writes the counter text verbatim, sign included, with no numeric check.
    EXPECT_TRUE(ci.write_counter_file("K", "-3"));
    EXPECT_EQ(read(ci.counter_file), std::string("K\n-3"));

    EXPECT_TRUE(ci.write_session_file("tok", "sid", "Wed, 01-Jan-2099 00:00:00 GMT"));
    EXPECT_EQ(read(ci.session_file), std::string("tok\nsid\nWed, 01-Jan-2099 00:00:00 GMT"));
    EXPECT_EQ(mode_of(ci.session_file), 0600u);
    ::umask(old_umask);
    // No temporary file is left beside them.
    EXPECT_EQ(entries_in_dir(), 2);
}

// Each case overwrites the file and seeds both outputs with "stale". Outputs are compared only on
// success, so failing cases may leave them in any state. The two empty-field failures must not log
// the malformed-file message.
TEST_F(OtpFilesTest, CounterFileReadCases) {
    const struct {
        const char* content;
        bool ok;
        const char* key;
        const char* counter;
        bool malformed_line;
    } cases[] = {
        {"KEY\n5", true, "KEY", "5", false},
        {"KEY\r\n  5 \t\n", true, "KEY", "5", false},  // CR dropped, blanks trimmed
        {"KEY\n", false, "", "", true},                // nothing after the line feed
        {"KEY", false, "", "", true},                  // no line feed
        {"\n5", false, "", "5", false},                // empty first line
        {"KEY\n   ", false, "KEY", "", false},         // counter only blanks
        {"KEY\nA\nB", true, "KEY", "A\nB", false},     // the rest is the counter text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write(ci.counter_file, c.content);
        std::string key = "stale", counter = "stale";
        // Called before the read so the message check below concerns only this case's output.
        log.fresh();
        EXPECT_EQ(ci.read_counter_file(key, counter), c.ok);
        if (c.ok) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(counter, c.counter);
        }
        EXPECT_EQ(
            log.fresh().find("Malformed OTP counter file " + ci.counter_file) != std::string::npos,
            c.malformed_line);
    }
}

// The number form must not read a damaged counter as 0: that would offer spent passwords again.
TEST_F(OtpFilesTest, CounterNumberFormIsStrict) {
    // The output starts at 12345 so every rejected case can prove the read leaves the number
    // untouched instead of writing 0 or a partial parse.
    const struct {
        const char* content;
        bool ok;
        long value;
    } cases[] = {{"K\n41", true, 41},
                 {"K\n-2", true, -2},
                 {"K\nabc", false, 0},
                 {"K\n12x", false, 0},
                 {"K\n99999999999999999999", false, 0},
                 {"K\n9223372036854775807", false, 0}};  // LONG_MAX cannot advance
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write(ci.counter_file, c.content);
        std::string key;
        long value = 12345;
        EXPECT_EQ(ci.read_counter_file(key, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 12345);
    }
}

// Nothing has been written yet, so both reads hit missing files. The counter message names the
// full path, while the session message names only the file's base name.
TEST_F(OtpFilesTest, MissingFilesAndSessionReadCases) {
    std::string a, b, c;
    EXPECT_FALSE(ci.read_counter_file(a, b));
    EXPECT_TRUE(log.contains("Unable to read OTP counter file " + ci.counter_file));
    EXPECT_FALSE(ci.read_session_file(a, b, c));
    EXPECT_TRUE(log.contains("Unable to read dev1-Session.data"));

    // A session needs three lines with a nonempty middle one. A trailing line end or CRLF endings
    // are accepted, but a missing third line, an empty middle line or an empty file is rejected.
    const struct {
        const char* content;
        bool ok;
    } cases[] = {{"t\ns\ne", true},
                 {"t\r\ns\r\ne\r\n", true},
                 {"t\ns\n", false},
                 {"t\n\ne", false},
                 {"", false}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.content);
        write(ci.session_file, cs.content);
        EXPECT_EQ(ci.read_session_file(a, b, c), cs.ok);
        if (cs.ok) {
            EXPECT_EQ(a, "t");
            EXPECT_EQ(b, "s");
            EXPECT_EQ(c, "e");
        }
    }
    // Checked once after the loop, so at least one rejected session case must produce this
    // message.
    EXPECT_TRUE(log.contains("Value in dev1-Session.data is empty"));
}

TEST_F(OtpFilesTest, RoundTripsAndUnwritableDirectory) {
    ASSERT_TRUE(ci.write_counter_file(kKey, 123456789L));
    std::string key;
    long counter = 0;
    ASSERT_TRUE(ci.read_counter_file(key, counter));
    EXPECT_EQ(key, kKey);
    EXPECT_EQ(counter, 123456789L);
    ASSERT_TRUE(ci.write_session_file("T", "S", "E"));
    std::string t, s, e;
    ASSERT_TRUE(ci.read_session_file(t, s, e));
    EXPECT_EQ(t + s + e, "TSE");

    // The copy's paths lead into directories that do not exist, so both writes must fail rather
    // than create them. Reading ci's file afterwards shows the copy shares no paths with the
    // original.
    ConnectionInfo bad = ci;
    bad.counter_file = dir.file("no/such/dir/x.data");
    bad.session_file = dir.file("no/such/dir/x-Session.data");
    EXPECT_FALSE(bad.write_counter_file("K", 1L));
    EXPECT_TRUE(log.contains("Unable to write OTP counter file " + bad.counter_file));
    EXPECT_FALSE(bad.write_session_file("T", "S", "E"));
    EXPECT_TRUE(log.contains("Unable to write to dev1-Session.data"));
    // The earlier good file is untouched.
    EXPECT_EQ(read(ci.counter_file), std::string(kKey) + "\n123456789");
}

TEST(GenerateOtp, MatchesIndependentHmacSha512) {
    // Captures every level, so a password or key written even at debug level would be found by the
    // checks below.
    LogCapture log(VORN_LOG_ALL, DEB_APP);
    // The counter 0x0102030405060708 has every byte nonzero, so each counter byte affects the
    // result. The empty key must still match the reference instead of failing.
    const struct {
        std::string key;
        long counter;
    } cases[] = {{kKey, 0},
                 {kKey, 1},
                 {kKey, 0x0102030405060708L},
                 {"ab", 7},                        // short key: zero-padded
                 {std::string(kKey) + "FFFF", 9},  // longer key: first 64 bytes
                 {"", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " / " + std::to_string(c.counter));
        ConnectionInfo ci;
        ci.key = c.key;
        // Seeded with -1 so a generator that never sets the next counter fails the counter + 1
        // check.
        long next = -1;
        const std::string otp = ci.generate_otp(c.counter, next);
        EXPECT_EQ(otp, reference_otp(c.key, static_cast<uint64_t>(c.counter)));
        // 128 characters is the hex form of the 64-byte HMAC-SHA512 digest.
        EXPECT_EQ(otp.size(), 128u);
        EXPECT_EQ(next, c.counter + 1);
        EXPECT_FALSE(log.contains(otp)) << "the password reached the log";
    }
    EXPECT_FALSE(log.contains(kKey));
}

// Only the two secret fields are cleared; the user name is set here to show that other fields
// survive the wipe.
TEST(ConnectionInfoSecrets, WipeEmptiesPasswordAndKey) {
    ConnectionInfo ci;
    ci.passwd = "secret";
    ci.key = "abcdef";
    ci.user = "u";
    ci.wipe_secrets();
    EXPECT_TRUE(ci.passwd.empty());
    EXPECT_TRUE(ci.key.empty());
    EXPECT_EQ(ci.user, "u");
}

// Runs through copy, self-assignment, move construction, assignment into a moved-from object and
// move assignment. After each step both strings are read back. The printed form is two labelled
// lines, each ending in a line feed.
TEST(KeyCounterTest, CopyMoveAndPrint) {
    KeyCounter a("K1", "5");
    KeyCounter b(a);
    EXPECT_STREQ(b.get_key(), "K1");
    const KeyCounter& same = b;
    b = same;  // self-assignment keeps the pair
    EXPECT_STREQ(b.get_key(), "K1");
    EXPECT_STREQ(b.get_counter(), "5");
    KeyCounter c(std::move(a));
    EXPECT_STREQ(c.get_key(), "K1");
    a = KeyCounter("K2", "6");  // a moved-from object may be assigned
    EXPECT_STREQ(a.get_key(), "K2");
    // A default-built pair returns an empty key string, not a null pointer, so the string
    // comparison is well defined.
    KeyCounter d;
    EXPECT_STREQ(d.get_key(), "");
    d = std::move(c);
    EXPECT_STREQ(d.get_counter(), "5");
    std::ostringstream os;
    os << d;
    EXPECT_EQ(os.str(), "Key: K1\nCounter: 5\n");
    KeyCounter moved_from(std::move(d));
    (void)moved_from;  // d is destroyed while holding no pair
}

}  // namespace
