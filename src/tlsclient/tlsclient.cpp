/*
 * Sets up certificate verification for TLS clients; Context only demands a trusted chain, so
 * NamePeer must also run on each connection before its handshake to tie the certificate to the
 * host.
 */
#include "tlsclient/tlsclient.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/x509v3.h>

namespace kiv::tlsclient {

namespace ssl = boost::asio::ssl;

void ExtraCA::Set(std::string file) {
    std::lock_guard l(mu_);
    file_ = std::move(file);
}

// The copy is made under the lock, so a later Set cannot change it.
std::string ExtraCA::Get() const {
    std::lock_guard l(mu_);
    return file_;
}

ssl::context Context(const std::string& extraCAFile) {
    ssl::context ctx(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (!extraCAFile.empty()) ctx.load_verify_file(extraCAFile, ec);
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
}

bool NamePeer(SSL* ssl, const std::string& host) {
    boost::system::error_code notAddress;
    (void)boost::asio::ip::make_address(host, notAddress);
    if (!notAddress) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           SSL_set1_host(ssl, host.c_str()) == 1;
}

} // namespace kiv::tlsclient
