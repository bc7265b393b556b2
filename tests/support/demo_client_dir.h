// The client directory of the demo feed server (--client-dir): the settings a client needs
// (client.cfg with RT_CONNECTION, mode 0600), the token service's CA (token-ca.pem) and that CA's
// key (token-ca-key.pem, mode 0600). A restarted server reads back the password and the CA, so a
// client still running against the old files logs in again (by token) once it reconnects.
#ifndef VORN_TEST_SUPPORT_DEMO_CLIENT_DIR_H
#define VORN_TEST_SUPPORT_DEMO_CLIENT_DIR_H

#include "support/demo_feed.h"

#include <string>

namespace vorn_test {

// What an earlier start left in a client directory. Empty fields were not found or not usable.
struct DemoClientFiles {
    std::string password;  // from client.cfg
    PemPair token_ca;      // token-ca.pem and token-ca-key.pem, both or neither
};

// Reads dir's files; a missing directory or file leaves its fields empty. *notes (when given)
// gets one line per file that exists but cannot be used, and why. Never throws for bad content.
DemoClientFiles read_demo_client_dir(const std::string& dir, std::string* notes = nullptr);

// The password of a client.cfg text as client_settings() writes it ("%%XX" escapes decoded);
// false when the text holds no such RT_CONNECTION line.
bool password_of_client_settings(const std::string& text, std::string* password);

// Makes dir (mode 0700) when missing and writes the feed's files into it, each replaced whole.
// Throws std::runtime_error when one cannot be written.
void write_demo_client_dir(const std::string& dir, const DemoFeed& feed);

}  // namespace vorn_test

#endif
