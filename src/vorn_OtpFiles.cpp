// One-time-password counter and session files, and the password generator.
#include <openssl/crypto.h>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/Logger.h"
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/sys/file.h"
#include "vorn/sys/file_private.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/string.h"

static const char VORN_SRC[] = "src/vorn_ConnectionInfo";

namespace KVR {

namespace detail {

// OPENSSL_cleanse overwrites the characters in place before the length is reset, because clear()
// alone only shortens the string and leaves the old bytes in its buffer.
void wipe_string(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// The key is the text before the first line feed, with one trailing carriage return removed, and
// the counter is the trimmed rest. For example "abc\r\n 42 \n" gives key "abc" and counter "42",
// while "\n7" gives an empty key and so COUNTER_TEXT_EMPTY. Both outputs are cleared first, so on
// any failure they come back empty.
CounterTextResult parse_counter_text(const std::string& text, std::string* key,
                                     std::string* counter) {
    key->clear();
    counter->clear();
    const size_t lf = text.find('\n');
    // No line feed, or a line feed as the last character, leaves no counter line, and that counts
    // as malformed rather than empty.
    if (lf == std::string::npos || lf + 1 == text.size()) return COUNTER_TEXT_MALFORMED;
    size_t key_len = lf;
    if (key_len > 0 && text[key_len - 1] == '\r') --key_len;
    *key = text.substr(0, key_len);
    *counter = trim(text.substr(lf + 1));
    return key->empty() || counter->empty() ? COUNTER_TEXT_EMPTY : COUNTER_TEXT_OK;
}

// A leading minus allows a magnitude up to LONG_MAX + 1, which is the size of LONG_MIN. Without a
// minus the limit is LONG_MAX - 1.
bool parse_counter_number(const std::string& text, long* value) {
    const bool negative = !text.empty() && text[0] == '-';
    // LONG_MAX is refused: the counter could not advance past it.
    const uint64_t max =
        negative ? static_cast<uint64_t>(LONG_MAX) + 1 : static_cast<uint64_t>(LONG_MAX) - 1;
    uint64_t v = 0;
    if (!parse_decimal_digits(text.data() + (negative ? 1 : 0), text.data() + text.size(), max, &v))
        return false;
    *value = negative && v != 0 ? -static_cast<long>(v - 1) - 1 : static_cast<long>(v);
    return true;
}

// The three outputs take the first three lines in order, each with one trailing carriage return
// removed, and any lines after the third are ignored. For "t\ns" the token is "t" and the session
// id is "s". After the last line pos is 4, which is past the size of 3, so expiry stays empty and
// the result is false.
bool parse_session_text(const std::string& text, std::string* token, std::string* session_id,
                        std::string* expiry) {
    std::string* out[3] = {token, session_id, expiry};
    size_t pos = 0;
    for (std::string* line : out) {
        line->clear();
        // Once the text is used up, pos is size + 1, so every remaining output is left cleared
        // instead of being read out of range.
        if (pos > text.size()) continue;
        size_t lf = text.find('\n', pos);
        if (lf == std::string::npos) lf = text.size();
        size_t len = lf - pos;
        if (len > 0 && text[pos + len - 1] == '\r') --len;
        line->assign(text, pos, len);
        pos = lf + 1;
    }
    return !token->empty() && !session_id->empty() && !expiry->empty();
}

}  // namespace detail

namespace {

// Holds file text that may carry a secret and wipes it when done.
struct SecretText {
    // The destructor wipes the text on every return path, including the early error returns of the
    // callers.
    std::string text;
    ~SecretText() { detail::wipe_string(text); }
};

}  // namespace

// The file holds the key line, a line feed and the counter, with no final line feed, and a null
// argument writes an empty line. This is the layout that parse_counter_text reads back.
bool ConnectionInfo::write_counter_file(const char* k, const char* c) const {
    SecretText content;
    content.text.append(k != nullptr ? k : "");
    content.text.push_back('\n');
    content.text.append(c != nullptr ? c : "");
    const int err =
        sys_replace_private_file(counter_file.c_str(), content.text.data(), content.text.size());
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR,
                 "Unable to write OTP counter file " << counter_file << " (error " << err << ')');
        return false;
    }
    return true;
}

// The counter is written in decimal with std::to_string, the form that parse_counter_number
// accepts.
bool ConnectionInfo::write_counter_file(const char* k, long c) const {
    return write_counter_file(k, std::to_string(c).c_str());
}

bool ConnectionInfo::read_counter_file(std::string& k, std::string& c) const {
    k.clear();
    c.clear();
    SecretText content;
    if (sys_read_file(counter_file.c_str(), &content.text) != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Unable to read OTP counter file " << counter_file);
        return false;
    }
    const detail::CounterTextResult r = detail::parse_counter_text(content.text, &k, &c);
    if (r == detail::COUNTER_TEXT_MALFORMED)
        VORN_LOG(VORN_LOG_ERROR, "Malformed OTP counter file " << counter_file);
    // A file that parses but has an empty key or counter returns false without a log line, unlike
    // a malformed file.
    return r == detail::COUNTER_TEXT_OK;
}

bool ConnectionInfo::read_counter_file(std::string& k, long& c) const {
    std::string text;
    if (!read_counter_file(k, text)) return false;
    long value = 0;
    if (!detail::parse_counter_number(text, &value)) {
        // Reading it as 0 would reuse counter values the service has already seen.
        VORN_LOG(VORN_LOG_ERROR, "Malformed OTP counter file " << counter_file);
        return false;
    }
    c = value;
    return true;
}

bool ConnectionInfo::write_session_file(const std::string& token, const std::string& session_id,
                                        const std::string& expiry) const {
    SecretText content;
    content.text = token + '\n' + session_id + '\n' + expiry;
    const int err =
        sys_replace_private_file(session_file.c_str(), content.text.data(), content.text.size());
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Unable to write to " << device_id << "-Session.data");
        return false;
    }
    return true;
}

bool ConnectionInfo::read_session_file(std::string& token, std::string& session_id,
                                       std::string& expiry) const {
    SecretText content;
    if (sys_read_file(session_file.c_str(), &content.text) != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Unable to read " << device_id << "-Session.data");
        return false;
    }
    if (!detail::parse_session_text(content.text, &token, &session_id, &expiry)) {
        VORN_LOG(VORN_LOG_ERROR, "Value in " << device_id << "-Session.data is empty");
        return false;
    }
    return true;
}

// The counter is hashed as its 8-byte big-endian two's-complement form, so 41 becomes seven zero
// bytes followed by 0x29. The password is the HMAC-SHA512 of those bytes under the hex-decoded
// key, written as uppercase hex, and new_counter comes back as 42.
std::string ConnectionInfo::generate_otp(long cur_counter, long& new_counter) const {
    unsigned char msg[8];
    const unsigned long long c = static_cast<unsigned long long>(cur_counter);
    for (int i = 0; i < 8; ++i) msg[i] = static_cast<unsigned char>(c >> (8 * (7 - i)));

    CryptoPP::SecByteBlock decoded;
    {
        CryptoPP::HexDecoder decoder;
        decoder.Put(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
        decoder.MessageEnd();
        const size_t n = static_cast<size_t>(decoder.MaxRetrievable());
        decoded.New(n);
        if (n != 0) decoder.Get(decoded.data(), n);
    }
    CryptoPP::SecByteBlock hmac_key(OTP_KEY_HEX_LEN);  // zero-filled
    // The explicit memset makes the padding zero. A decoded key shorter than OTP_KEY_HEX_LEN is
    // zero-padded, and a longer one is cut to that length.
    std::memset(hmac_key.data(), 0, hmac_key.size());
    if (!decoded.empty())
        std::memcpy(hmac_key.data(), decoded.data(),
                    std::min<size_t>(decoded.size(), OTP_KEY_HEX_LEN));

    CryptoPP::HMAC<CryptoPP::SHA512> mac(hmac_key.data(), hmac_key.size());
    CryptoPP::SecByteBlock digest(OTP_HEX_LEN);
    mac.CalculateDigest(digest.data(), msg, sizeof msg);

    static const char hex[] = "0123456789ABCDEF";
    std::string otp;
    otp.reserve(OTP_LEN);
    // Each digest byte becomes two hex digits, high nibble first, so OTP_HEX_LEN bytes give twice
    // that many characters.
    for (size_t i = 0; i < digest.size(); ++i) {
        otp.push_back(hex[digest[i] >> 4]);
        otp.push_back(hex[digest[i] & 15]);
    }
    new_counter = static_cast<long>(c + 1);  // no signed overflow at LONG_MAX
    // The password itself is a credential: only the fact is traced.
    VORN_LOG_DEBUG(DEB_APP, "Generated OTP for counter " << cur_counter);
    return otp;
}

// Both strings keep their storage but lose their contents, and later password generation then
// works from an empty key.
void ConnectionInfo::wipe_secrets() {
    detail::wipe_string(passwd);
    detail::wipe_string(key);
}

}  // namespace KVR
