#pragma once
// Where one outbound HTTP(S) request goes, read from its URL the same way by every caller
// (health probes, crash hooks, the HTTP log destination), and the small rules they share.
#include <string>

#include <boost/url/url_view_base.hpp>

#include "text/result.hpp"

namespace kiv::tlsclient {

struct HTTPTarget {
    bool tls = false;       // https
    std::string host;       // without IPv6 brackets
    std::string port;       // explicit, or the scheme's default
    std::string hostHeader; // host and port as written in the URL
    std::string path;       // path and query; "/" for an empty path
};

// An http or https URL with a host. Other schemes fail with "unsupported protocol scheme" and
// the quoted scheme; a URL without a host with "no host in the URL".
Result<HTTPTarget> TargetOf(const boost::urls::url_view_base& u);

// "Basic ..." for credentials written into the URL, as a browser would send them; empty when
// the URL carries none.
std::string BasicAuthorization(const boost::urls::url_view_base& u);

// The answers whose Location is followed: 301, 302, 303, 307 and 308.
bool IsRedirect(unsigned status);

} // namespace kiv::tlsclient
