#pragma once
// The client side of TLS as every outbound call of the daemon and the client makes it:
// the system's trust store (plus one extra CA file where a caller allows it), the peer's
// certificate verified, and the peer named the way its certificate must name it.
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace kiv::tlsclient {

// A CA file trusted beside the system's store, replaceable at run time (tests trust their
// own CA through it). Empty: the system's store alone.
class ExtraCA {
public:
    void Set(std::string file);
    std::string Get() const;

private:
    mutable std::mutex mu_;
    std::string file_;
};

// A client context that verifies the peer against the default verify paths and, when
// `extraCAFile` is not empty, that file too.
boost::asio::ssl::context Context(const std::string& extraCAFile = {});

// Names the peer on a connection before its handshake: a host name is sent for SNI and
// checked against the certificate; an address is only checked (SNI carries names only).
// False when OpenSSL refused the name.
bool NamePeer(SSL* ssl, const std::string& host);

} // namespace kiv::tlsclient
