// A self-signed certificate and key for loopback TLS servers in tests. Header-only: the tests
// that include it link OpenSSL themselves.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace kivtest {

template <class T, void (*F)(T*)> struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;

struct Identity {
    KeyPtr key;
    CertPtr cert;
};

namespace detail {

inline void addExt(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for a new P-256 key named `cn`, signed by `issuer` (itself when null).
inline Identity issue(const char* cn, const Identity* issuer, long serial) {
    Identity id{KeyPtr(EVP_EC_gen("P-256")), CertPtr(X509_new())};
    X509* x = id.cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, id.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    return id;
}

} // namespace detail

// A certificate authority of its own, to sign server and client certificates with.
inline Identity makeCA(const char* cn = "kiv test CA") {
    Identity ca = detail::issue(cn, nullptr, 1);
    detail::addExt(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    detail::addExt(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256());
    return ca;
}

// A server (`client` false; `san` as "IP:..." or "DNS:...") or client certificate signed by
// `ca`.
inline Identity signedBy(const Identity& ca, const char* cn, const char* san, bool client) {
    static long serial = 100;
    Identity id = detail::issue(cn, &ca, ++serial);
    detail::addExt(id.cert.get(), ca.cert.get(), NID_ext_key_usage,
                   client ? "clientAuth" : "serverAuth");
    if (san) detail::addExt(id.cert.get(), ca.cert.get(), NID_subject_alt_name, san);
    X509_sign(id.cert.get(), ca.key.get(), EVP_sha256());
    return id;
}

inline std::string pemOf(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

// The key in PKCS #8 PEM; with `password`, encrypted with it.
inline std::string pemOf(EVP_PKEY* k, const char* password = nullptr) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, password ? EVP_aes_128_cbc() : nullptr, nullptr, 0, nullptr,
                             const_cast<char*>(password));
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

// A self-signed certificate whose subject alternative name is `san` ("IP:..." or "DNS:...").
inline Identity selfSigned(const char* san) {
    Identity id{KeyPtr(EVP_EC_gen("P-256")), CertPtr(X509_new())};
    X509* x = id.cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, id.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kiv test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, id.key.get(), EVP_sha256());
    return id;
}

} // namespace kivtest
