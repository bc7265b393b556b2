// Connection strings: parsing into feed-server entries and rendering them back.
#ifndef VORN_PRIVATE_CONNECTIONSTRINGS_H
#define VORN_PRIVATE_CONNECTIONSTRINGS_H

#include <string>
#include <vector>

#include "vorn/private/ConnectionInfo.h"

namespace KVR {

// "//" and text ("/" and text when it already begins with '/'), every '+' as "%2B", so that URL
// splitting keeps a '+' in a user name or password.
std::string make_url_from_connection(const std::string& text);

namespace detail {

// Deepest chain of "file"/"reg" references a connection string may follow.
constexpr unsigned MAX_CONNECTION_FILE_DEPTH = 8;

// Parses text (alternatives separated by '|', each "user[-serial]:password@host[:port]" or a
// "file"/"reg" configuration reference) and appends one entry per alternative to list. What
// follows the host part from its first '/', '?' or '#' on is dropped, but for the "/tcp" or
// "/udp" of a port given as a service name ("name/" names none). depth is the number of
// references already followed. Returns 0; RT_E_INVAL (logged) for an alternative without host,
// a host holding '@' or ';', an IPv6 address (bare, or in brackets with an optional zone; other
// bracketed text is a name), a host name that host_name_fault refuses (longer
// than 255 bytes, a NUL, a control byte, DEL), a port refused by parse_server_port, a NUL in the
// user name or password, an '@' after the host part (an unencoded '/', '?' or '#' before it), or
// references nested deeper than MAX_CONNECTION_FILE_DEPTH; or the configuration reader's result
// for an unreadable reference. Entries appended before a failure stay, except for text holding a
// NUL byte itself (a file's) and the marks of an unencoded '|' or '@' in a password, refused
// before any entry: an '@' with no ':' before it (but "@host" and the inherited socket
// "N@&attach_socket&"), and credentials after a first alternative without any when text starts
// the list. Passwords never reach the log; other text does cut and escaped (log_escaped, hosts
// field by field: log_host). Reads referenced files and looks up service names (after the host
// name passed); no lock.
int parse_connection_string(const std::string& text, std::vector<ConnectionInfo>& list,
                            unsigned depth = 0);

// One entry from explicit values (taken literally; null means "not given") and, for those not
// given, the process-wide properties "RT_HOST", "RT_USER" and "RT_PASSWD", and for the parts
// none of them gives "RT_CONNECTION" (read only then): RT_USER and RT_PASSWD are cut to
// get_property's 255 bytes, while an RT_HOST, or a used RT_CONNECTION, that is longer or holds a
// NUL byte is refused (cut, it could name another server).
// Returns 0, or RT_E_INVAL (logged) when no host results ("host name not specified"), the host
// is refused as parse_connection_string refuses one, the user name or password holds a NUL, or
// the property was cut short by an unencoded '/', '?' or '#' or has an '@' with no ':' before it.
int connection_from_values(const char* host, const char* usr, const char* pass,
                           ConnectionInfo* out);

// One-time-password entries, one per '|'-separated piece of host_port, sharing one counter file
// (read unless force_input, else written from key and counter). Returns 0 or RT_E_INVAL (logged);
// on failure out is left empty. device_id must name a file in path: '/' and ".." are refused.
// The argument checks of make_otp_entries alone: 0, or RT_E_INVAL (logged).
int check_otp_arguments(const char* host_port, const char* user, const char* device_id,
                        const char* key, const char* counter, bool force_input);
int make_otp_entries(const char* host_port, const char* user, const char* device_id,
                     const char* key, const char* counter, const char* path, bool force_input,
                     bool machine_account, std::vector<ConnectionInfo>* out);

// uri as it may be logged ("(null)" for null): every password, and every piece that may be part
// of a password cut at an unencoded '|', replaced by "****".
std::string mask_connection_string(const char* uri);

// The list as a connection string (secrets included: this is what the application set).
std::string render_connection_infos(const std::vector<ConnectionInfo>& list);

}  // namespace detail
}  // namespace KVR

#endif
