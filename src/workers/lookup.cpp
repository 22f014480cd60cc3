/*
 * Turns a host and port into socket addresses through getaddrinfo. LookupAsync first tries the
 * host as an address literal on the calling thread and otherwise posts the blocking lookup as a
 * job, which calls `done` itself. Both routes go through LookupNow, so answers and error wording
 * come from one place.
 */
#include "workers/lookup.hpp"

#include <netdb.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "runtime/runtime.hpp"

namespace kiv::workers {

namespace {

// The wording asio's resolver gives the same failure, which log lines have always shown.
std::string reasonOf(int rc) {
    namespace err = boost::asio::error;
    switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
        return make_error_code(err::host_not_found).message();
    case EAI_AGAIN:
        return make_error_code(err::host_not_found_try_again).message();
    case EAI_SERVICE:
        return make_error_code(err::service_not_found).message();
    case EAI_FAIL:
        return make_error_code(err::no_recovery).message();
    case EAI_SYSTEM:
        // EAI_SYSTEM leaves the cause in errno, so nothing that could change errno may run between
        // getaddrinfo and this call.
        return std::strerror(errno);
    default:
        return ::gai_strerror(rc);
    }
}

} // namespace

Result<std::vector<SocketAddress>> LookupNow(const std::string& host, const std::string& port,
                                             int socktype, bool numericOnly) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    // With AI_NUMERICHOST a host that is not a literal fails at once instead of going to the
    // resolver.
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return Fail(reasonOf(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
    std::vector<SocketAddress> out;
    for (const addrinfo* a = res; a; a = a->ai_next) {
        // A longer address would overrun the sockaddr_storage it is copied into.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress addr;
        std::memcpy(&addr.sa, a->ai_addr, a->ai_addrlen);
        addr.len = a->ai_addrlen;
        addr.family = a->ai_family;
        out.push_back(addr);
    }
    return out;
}

void LookupAsync(std::string host, std::string port, int socktype,
                 std::function<void(Result<std::vector<SocketAddress>>)> done) {
    if (!host.empty()) {
        // Failure here just means the host is no literal, so its error is dropped and the full
        // lookup decides.
        if (auto literal = LookupNow(host, port, socktype, true); literal && !literal->empty()) {
            done(std::move(literal));
            return;
        }
    }
    runtime::Post([host = std::move(host), port = std::move(port), socktype,
                   done = std::move(done)] { done(LookupNow(host, port, socktype)); },
                  "name lookup");
}

} // namespace kiv::workers
