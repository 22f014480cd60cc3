/*
 * Splits a parsed URL into what one HTTP request needs to connect and be written, keeping path and
 * query percent-encoded and dropping the fragment.
 */
#include "tlsclient/http_target.hpp"

#include "text/text.hpp"

namespace kiv::tlsclient {

namespace urls = boost::urls;

Result<HTTPTarget> TargetOf(const urls::url_view_base& u) {
    HTTPTarget t;
    const auto scheme = u.scheme_id();
    if (scheme == urls::scheme::https) {
        t.tls = true;
    } else if (scheme != urls::scheme::http) {
        return Fail("unsupported protocol scheme " + text::Quote(u.scheme()));
    }
    t.host = u.host_address();
    if (t.host.empty()) return Fail("no host in the URL");
    t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
    t.hostHeader = u.encoded_host_and_port();
    t.path = u.encoded_path();
    if (t.path.empty()) t.path = "/";
    if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
    return t;
}

std::string BasicAuthorization(const urls::url_view_base& u) {
    if (!u.has_userinfo()) return {};
    // user() and password() come percent-decoded, so "a%40b" enters the Base64 text as "a@b".
    return "Basic " + text::Base64Encode(u.user() + ":" + u.password());
}

bool IsRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace kiv::tlsclient
