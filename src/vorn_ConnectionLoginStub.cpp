// Placeholder logins until the login sources land: every login fails cleanly.
#include "vorn/private/ConsumerConnection.h"

namespace KVR {

int ConsumerConnection::build_login_request(const RT_Message&, RT_RequestRep* login_req)
{
    login_req->key = "Couldn't build login request";
    return RT_E_UNKNOWN;
}

void ConsumerConnection::clear_otp_session()
{
    otp_cookie.clear();
    otp_auth_token.clear();
    otp_kvrsession_id.clear();
    otp_expire_datetime.clear();
    if (otp_expire_timer_id != INVALID_TIMER_ID) m_timers.remove_timer(otp_expire_timer_id);
    otp_expire_timer_id = INVALID_TIMER_ID;
}

}  // namespace KVR
