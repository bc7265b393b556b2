// Helpers shared by the logins and the one-time-password services.
#ifndef VORN_PRIVATE_LOGINHELPERS_H
#define VORN_PRIVATE_LOGINHELPERS_H

#include <string>

#include "vorn/HttpClient2.h"

namespace KVR {

class ConsumerConnection;

namespace detail {

// Whether text, as the host of an HTTPS URL, names the host the request goes to: not empty, no
// NUL, '@', '/', '?' or '#'. The token host that a server names must pass before any HTTPS call.
bool is_valid_service_host(const std::string& text);

// text as the inside of a JSON string: '"', '\\' and control characters escaped.
std::string json_escape(const std::string& text);

// The value of name in a cookie text: from after the first delim character at or after the first
// occurrence of name, to before the next end character (or the end). Empty when name is absent.
std::string find_session_value(const std::string& cookie, const std::string& name, char delim,
                               char end);

// Proxy, time limit (what is left of the handshake budget, divided by budget_divisor) and abort
// on close for a login's HTTPS call made by conn. Caller holds the connection lock.
void prepare_login_client(ConsumerConnection& conn, HttpClient2& client, int budget_divisor = 1);

// Defaults of the one-time-password settings, for a configuration that lacks them: rows of key
// and value, ended by a row of nulls. The hosts are placeholders that cannot resolve: nothing is
// sent to a guessed host before a deployment names its own services.
extern const char* const OTP_DEFAULTS[][2];
// The default of one of those keys; empty text for any other key.
const char* otp_default(const char* key);

// A configuration value of the connection, or def when absent.
std::string config_value(const ConsumerConnection& conn, const char* key, const char* def);
// A one-time-password service's host setting ("host[:port]", one of OTP_DEFAULTS' keys) into
// *host: the configuration's value, or the default when absent. 0, or RT_E_INVAL for a value
// holding a NUL, after an ERROR line "Setting <key>: a NUL byte in the host" that does not show
// the text (*host empty).
int config_host(const ConsumerConnection& conn, const char* key, std::string* host);

}  // namespace detail
}  // namespace KVR

#endif
