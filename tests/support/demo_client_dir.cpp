/*
 * Reads and writes the demo feed server's client directory. write_demo_client_dir writes
 * client.cfg and, when the feed has a token CA, the CA's key and then its certificate, each
 * through write_file's write-then-rename. read_demo_client_dir reads them back at the next start.
 * It takes the password from the RT_CONNECTION line with password_of_client_settings, and keeps
 * the CA only when a TestCa accepts it.
 */
#include "support/demo_client_dir.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorn_test {

namespace {

// The whole file, or false when it cannot be read (missing included).
bool read_text(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    *text = buf.str();
    // Reaching end of file is not an error here; only a failed stream read makes this false.
    return !in.bad();
}

// Replaces path whole: a reader sees the old file or the new one, never a part. The new file
// takes the given mode, whatever the old one had.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
    const std::string tmp = path + ".new";
    // A leftover .new file is removed first, so the new file is created fresh under the mask below
    // instead of keeping an old file's mode.
    std::remove(tmp.c_str());
    // With mode 0600 the mask becomes 0177, so the file is created readable and writable by its
    // owner only. The previous mask is restored as soon as the file is open.
    const mode_t old = umask(0777 & ~mode);
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    umask(old);
    out << text;
    out.close();
    // On a failed write or rename the temporary file is removed and path keeps its old content.
    if (!out || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool password_of_client_settings(const std::string& text, std::string* password) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only a line starting with RT_CONNECTION counts, and the first such line decides. A
        // malformed one gives false without looking at later lines.
        if (line.compare(0, 13, "RT_CONNECTION") != 0) continue;
        const size_t open = line.find('"');
        const size_t close = line.rfind('"');
        if (open == std::string::npos || close <= open) return false;
        const std::string value = line.substr(open + 1, close - open - 1);
        // user:password@127.0.0.1:port, user and password escaped: no raw ':' or '@' inside.
        const size_t colon = value.find(':');
        const size_t at = value.rfind('@');
        if (colon == std::string::npos || at == std::string::npos || at < colon) return false;
        std::string out;
        for (size_t i = colon + 1; i < at; ++i) {
            const unsigned char c = static_cast<unsigned char>(value[i]);
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
                continue;
            }
            // An escape needs "%%" and two hex digits, all before the '@'. A lone '%' or any other
            // reserved character rejects the line.
            if (value.compare(i, 2, "%%") != 0 || i + 4 > at) return false;
            const int hi = hex_value(value[i + 2]), lo = hex_value(value[i + 3]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 3;
        }
        // An empty password counts as not found.
        if (out.empty()) return false;
        *password = out;
        return true;
    }
    return false;
}

DemoClientFiles read_demo_client_dir(const std::string& dir, std::string* notes) {
    DemoClientFiles files;
    auto note = [notes](const std::string& line) {
        if (notes != nullptr) *notes += line + "\n";
    };
    std::string text;
    // A missing client.cfg gives no note; only one that exists without a usable password gets a
    // note.
    if (read_text(dir + "/client.cfg", &text) &&
        !password_of_client_settings(text, &files.password))
        note(dir + "/client.cfg holds no password written by this server: a new one is made");
    PemPair ca;
    const bool have_cert = read_text(dir + "/token-ca.pem", &ca.cert_pem);
    const bool have_key = read_text(dir + "/token-ca-key.pem", &ca.key_pem);
    // A key file without its certificate is dropped silently and a new CA is made.
    if (have_cert && have_key) {
        try {
            TestCa check(ca);  // parses, matches and is valid for a while yet
            files.token_ca = ca;
        } catch (const std::exception& e) {
            note(dir + "/token-ca.pem cannot be used again (" + e.what() + "): a new CA is made");
        }
    } else if (have_cert) {
        note(dir + "/token-ca-key.pem is missing: a new CA is made");
    }
    return files;
}

void write_demo_client_dir(const std::string& dir, const DemoFeed& feed) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + dir + ": " + std::strerror(errno));
    write_file(dir + "/client.cfg", feed.client_settings(), 0600);
    const std::string ca = feed.token_ca_pem();
    if (ca.empty()) return;
    // The key first: a client never sees a certificate whose key is not there yet.
    write_file(dir + "/token-ca-key.pem", feed.token_ca_key_pem(), 0600);
    write_file(dir + "/token-ca.pem", ca, 0644);
}

}  // namespace vorn_test
