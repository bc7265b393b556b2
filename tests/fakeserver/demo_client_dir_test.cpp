// The demo feed server's client directory: what a restart reads back of what a start wrote.
#include "support/demo_client_dir.h"
#include "support/demo_feed.h"
#include "support/real_servers.h"
#include "support/test_pki.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

namespace vorn_test {
namespace {

// Permission bits only, or 0 when stat fails, so a missing path matches no expected mode.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(DemoClientDir, RestartReadsBackThePasswordAndTheCa) {
    TempDir dir;
    const std::string cdir = dir.file("demo");
    DemoFeedOptions o;
    // With the token service on, the CA files checked below are expected in the directory.
    o.token_service = true;
    o.password = "p@ss:w|rd%41 +/\"";  // every kind of byte the settings file must escape
    DemoFeed feed(o);
    write_demo_client_dir(cdir, feed);
    // The directory and the files holding the password and the CA key are owner-only; the CA
    // certificate is readable by all.
    EXPECT_EQ(0700u, mode_of(cdir));
    EXPECT_EQ(0600u, mode_of(cdir + "/client.cfg"));
    EXPECT_EQ(0600u, mode_of(cdir + "/token-ca-key.pem"));
    EXPECT_EQ(0644u, mode_of(cdir + "/token-ca.pem"));

    std::string notes;
    const DemoClientFiles back = read_demo_client_dir(cdir, &notes);
    // Empty notes: nothing in the directory was rejected.
    EXPECT_EQ("", notes);
    EXPECT_EQ(o.password, back.password);
    EXPECT_EQ(feed.token_ca_pem(), back.token_ca.cert_pem);

    // A server started from them uses the same CA.
    DemoFeedOptions again = o;
    again.password = back.password;
    again.token_ca = back.token_ca;
    DemoFeed restarted(again);
    EXPECT_EQ(feed.token_ca_pem(), restarted.token_ca_pem());
    // Compared only up to the last ':', so whatever follows it may differ between the two servers.
    EXPECT_EQ(feed.client_settings().substr(0, feed.client_settings().rfind(':')),
              restarted.client_settings().substr(0, restarted.client_settings().rfind(':')));
}

TEST(DemoClientDir, MissingOrUnusableFilesGiveNothingToKeep) {
    TempDir dir;
    // A directory that does not exist yields an empty password.
    EXPECT_TRUE(read_demo_client_dir(dir.file("none")).password.empty());

    // A second CA, whose key does not match ca's certificate.
    TestCa other("other CA");
    const TestCa ca;
    const struct {
        const char* name;
        std::string cfg, cert, key;
        const char* note;  // in the notes ("" for none)
        bool password, kept_ca;
    } cases[] = {
        {"good", "RT_CONNECTION = \"demo:abc%%40d@127.0.0.1:1\"\n", ca.cert_pem(), ca.key_pem(), "",
         true, true},
        {"no RT_CONNECTION", "// nothing\n", "", "", "holds no password", false, false},
        {"raw '@' in the password", "RT_CONNECTION = \"demo:a@b@127.0.0.1:1\"\n", "", "",
         "holds no password", false, false},
        {"cut escape", "RT_CONNECTION = \"demo:ab%%4@127.0.0.1:1\"\n", "", "", "holds no password",
         false, false},
        {"key of another CA", "", ca.cert_pem(), other.key_pem(), "cannot be used again", false,
         false},
        {"no key", "", ca.cert_pem(), "", "token-ca-key.pem is missing", false, false},
        {"garbage certificate", "", "not a certificate", ca.key_pem(), "cannot be used again",
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        // Empty contents mean the file is not written at all.
        if (!c.cfg.empty()) write_text_file(d.file("client.cfg"), c.cfg);
        if (!c.cert.empty()) write_text_file(d.file("token-ca.pem"), c.cert);
        if (!c.key.empty()) write_text_file(d.file("token-ca-key.pem"), c.key);
        std::string notes;
        const DemoClientFiles got = read_demo_client_dir(d.path(), &notes);
        // An empty note means the notes must stay empty.
        if (*c.note != '\0') {
            EXPECT_NE(std::string::npos, notes.find(c.note)) << notes;
        } else {
            EXPECT_EQ("", notes);
        }
        EXPECT_EQ(c.password, !got.password.empty());
        if (c.password) {
            EXPECT_EQ("abc@d", got.password);
        }
        // The CA is kept only when its certificate and a matching key are both usable; of these
        // cases, only "good" has both.
        EXPECT_EQ(c.kept_ca, !got.token_ca.cert_pem.empty());
    }
}

}  // namespace
}  // namespace vorn_test
