// The TLS material of a worker's TCP listeners: a certificate and key read from files (with
// the worker user's credentials), or a self-signed certificate generated at start and, when
// both paths are set, saved as a pair; and the server context made from it.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>

#include "front/listener.hpp"
#include "global/log.hpp"
#include "text/style.hpp"

namespace kiv::front {

namespace {

// Turns a listener's certificate settings into an OpenSSL server context. makeTLSContext is the
// way in: it takes a chain and key from loadOrGenerateCert, installs them, then adds client
// verification when a CA file is named. A generated pair is used even if savePair cannot write it,
// since a failed save is only logged. The optional credentials travel with every file access, so
// existence checks, reads and writes act as the same user. OpenSSL keeps its errors in a queue per
// thread, which the helpers empty so that an old error does not surface in a later message.
constexpr std::string_view kSrv = style::kSrvTag;
constexpr int64_t kMaxTLSFile = 1048576;

// A stateless deleter around a C free function. F must return void, which is why BioPtr uses
// BIO_free_all: BIO_free returns an int and would not fit.
template <class T, void (*F)(T*)> struct Free {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

// Both makers, keyPair and makeSelfSigned, return this with at least one certificate and a key;
// savePair and makeTLSContext call chain.front() without checking.
struct CertKey {
    std::vector<CertPtr> chain; // the leaf first
    KeyPtr key;
};

std::string sslError(std::string_view what) {
    // Takes the oldest queued error, usually the root cause, and drops the rest. With an empty
    // queue the message is `what` alone.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// The BIO reads the caller's bytes in place, so `data` must outlive it. For file contents,
// kMaxTLSFile keeps the size well inside an int.
BioPtr memBio(std::string_view data) {
    return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string bioText(BIO* b) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    // The bytes belong to the BIO, so they are copied out before it is freed.
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

using Creds = std::optional<safeio::Credentials>;

Result<std::string> readFile(const Creds& c, const std::string& path) {
    return c ? safeio::ReadAs(*c, path, kMaxTLSFile) : safeio::ReadNoFollow(path, kMaxTLSFile);
}

Result<void> writeNew(const Creds& c, const std::string& path, std::string_view data, mode_t mode) {
    return c ? safeio::WriteNewAs(*c, path, data, mode) : safeio::WriteNew(path, data, mode);
}

// stat (links followed) or lstat, with the user's credentials; true when the path exists.
bool exists(const Creds& c, const std::string& path, bool follow) {
    bool found = false;
    auto look = [&] {
        struct stat st {};
        // Any failure counts as absent, a denied lookup included. A dangling symlink exists for
        // lstat but not for stat, so savePair, which uses lstat, will not write over one.
        found = (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
    };
    if (c) {
        if (!safeio::RunAs(*c, look)) return false;
    } else {
        look();
    }
    return found;
}

// Every certificate of a PEM text, in order; blocks of other types are skipped.
std::vector<CertPtr> pemCertificates(std::string_view pem) {
    std::vector<CertPtr> out;
    BioPtr b = memBio(pem);
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) break;
        if (std::string_view(name) == "CERTIFICATE") {
            // d2i_X509 moves the pointer it is given, so it gets a copy; `data` must keep its
            // start for the free below.
            const unsigned char* p = data;
            if (X509* x = d2i_X509(nullptr, &p, len)) out.emplace_back(x);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    // The loop ends on a failed read, which leaves a "no start line" error queued even after a
    // good file.
    ERR_clear_error();
    return out;
}

// Without a callback of its own, OpenSSL would prompt for the password on the terminal and hold up
// the start.
int refusePassword(char*, int, int, void*) {
    return -1; // an encrypted key is refused, never asked for
}

Result<CertKey> keyPair(std::string_view certPEM, std::string_view keyPEM) {
    CertKey ck;
    ck.chain = pemCertificates(certPEM);
    if (ck.chain.empty()) return Fail("failed to find any PEM data in certificate input");
    // The word appears in both PEM forms, in the "BEGIN ENCRYPTED PRIVATE KEY" line and in the
    // "Proc-Type: 4,ENCRYPTED" header, so both get this clear message instead of a parser error.
    if (keyPEM.find("ENCRYPTED") != std::string_view::npos)
        return Fail("the private key is encrypted — encrypted keys are not supported");
    BioPtr b = memBio(keyPEM);
    ck.key.reset(PEM_read_bio_PrivateKey(b.get(), nullptr, refusePassword, nullptr));
    if (!ck.key) return Fail(sslError("failed to read the private key"));
    // Only the first certificate is compared with the key, so a file that lists an intermediate
    // before the leaf is refused here.
    if (X509_check_private_key(ck.chain.front().get(), ck.key.get()) != 1) {
        ERR_clear_error();
        return Fail("private key does not match public key");
    }
    return ck;
}

bool addExtension(X509* x, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is passed as both issuer and subject, as it signs itself.
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(x, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
    X509_EXTENSION_free(ext);
    return ok;
}

Result<CertKey> makeSelfSigned() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return Fail(sslError("generate key"));
    CertPtr cert(X509_new());
    X509* x = cert.get();
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return Fail(sslError("serial number"));
    // The 16 bytes are read as an unsigned big-endian number, so the serial is never negative.
    std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    // The chain stops at the first failure. Version 2 means X.509 v3, which extensions require.
    // Validity starts 60 seconds back to tolerate a client clock slightly behind, and runs 87600
    // hours, or 3650 days. The subject must be filled before it is copied as issuer, and signing
    // comes last because the signature covers everything set before it.
    const bool ok =
        bn && X509_set_version(x, 2) == 1 &&
        BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr &&
        X509_gmtime_adj(X509_getm_notBefore(x), -60) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(x), 87600L * 3600) != nullptr &&
        X509_set_pubkey(x, key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("kiv-self-signed"), -1,
                                   -1, 0) == 1 &&
        X509_set_issuer_name(x, X509_get_subject_name(x)) == 1 &&
        addExtension(x, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
        addExtension(x, NID_ext_key_usage, "serverAuth") &&
        addExtension(x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
        X509_sign(x, key.get(), EVP_sha256()) > 0;
    if (!ok) return Fail(sslError("create certificate"));
    CertKey ck;
    ck.chain.push_back(std::move(cert));
    ck.key = std::move(key);
    return ck;
}

// The pair goes to disk whole or not at all: an existing file stops it, the key is written
// first and removed again when the certificate cannot be written.
void savePair(const CertKey& ck, const std::string& certPath, const std::string& keyPath,
              const Creds& creds) {
    const auto warn = [&](const std::string& path, const std::string& why) {
        global::LogWarn(std::string(kSrv) + "self-signed cert: could not save " + path + ": " +
                        why);
    };
    // Both paths are checked before either is written, so a leftover key alone also blocks the
    // save.
    for (const auto* p : {&certPath, &keyPath})
        if (exists(creds, *p, false)) {
            warn(*p, "file exists — the pair is saved together or not at all, neither written");
            return;
        }
    BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(certBio.get(), ck.chain.front().get()) != 1 ||
        PEM_write_bio_PrivateKey_traditional(keyBio.get(), ck.key.get(), nullptr, nullptr, 0,
                                             nullptr, nullptr) != 1) {
        warn(certPath, sslError("encode"));
        return;
    }
    if (auto r = writeNew(creds, keyPath, bioText(keyBio.get()), 0600); !r) {
        warn(keyPath, r.error());
        return;
    }
    if (auto r = writeNew(creds, certPath, bioText(certBio.get()), 0644); !r) {
        warn(certPath, r.error());
        // A key left behind would make the check above refuse the save at each later start.
        if (creds)
            (void)safeio::RemoveAs(*creds, keyPath);
        else
            ::unlink(keyPath.c_str());
        return;
    }
    global::Log(std::string(kSrv) + style::Value("self-signed cert saved") + " → " +
                style::Path(certPath));
}

Result<CertKey> generateSelfSigned(const std::string& certPath, const std::string& keyPath,
                                   const Creds& creds) {
    auto ck = makeSelfSigned();
    if (!ck) return ck;
    // With only one path set nothing is written, and the next start makes a different certificate.
    if (!certPath.empty() && !keyPath.empty())
        savePair(*ck, certPath, keyPath, creds);
    else
        global::Log(std::string(kSrv) + style::Value("self-signed cert generated") + " " +
                    style::Dim("(ephemeral)"));
    return ck;
}

Result<CertKey> loadOrGenerateCert(const TLSFiles& f, const Creds& creds) {
    // The certificate file alone decides. If it exists but the key cannot be read, the start gets
    // an error, not a new pair. If only the key exists, a pair is generated and used, but savePair
    // declines to write it.
    if (!f.cert.empty() && !f.key.empty() && exists(creds, f.cert, true)) {
        auto cert = readFile(creds, f.cert);
        if (!cert) return Fail(cert.error());
        auto key = readFile(creds, f.key);
        if (!key) return Fail(key.error());
        return keyPair(*cert, *key);
    }
    return generateSelfSigned(f.cert, f.key, creds);
}

} // namespace

// The flag in TLSContextError tells the sources apart: false for the server's certificate or key,
// true for the client CA file.
std::variant<std::shared_ptr<asio::ssl::context>, TLSContextError>
makeTLSContext(const TLSFiles& f, const Creds& creds) {
    auto ck = loadOrGenerateCert(f, creds);
    if (!ck) return TLSContextError{false, ck.error()};
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(c, refusePassword);
    // An idle session (a WebSocket waiting for its next frame) gives its record buffers back
    // between records instead of holding them for the connection's life.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    // The leaf goes first because chain certificates attach to the context's current certificate:
    // of three, index 0 is the leaf and 1 and 2 follow as its chain. The context takes its own
    // references, so `ck` may go away on return.
    bool ok = SSL_CTX_use_certificate(c, ck->chain.front().get()) == 1;
    for (size_t i = 1; ok && i < ck->chain.size(); ++i)
        ok = SSL_CTX_add1_chain_cert(c, ck->chain[i].get()) == 1;
    ok = ok && SSL_CTX_use_PrivateKey(c, ck->key.get()) == 1;
    if (!ok) return TLSContextError{false, sslError("certificate")};
    if (!f.ca.empty()) {
        auto pem = readFile(creds, f.ca);
        if (!pem) return TLSContextError{true, pem.error()};
        const auto cas = pemCertificates(*pem);
        if (cas.empty()) return TLSContextError{true, "no valid certificates in " + f.ca};
        X509_STORE* store = SSL_CTX_get_cert_store(c);
        for (const auto& x : cas) {
            // The store is what client certificates are verified against; the client CA list only
            // supplies the names sent in the request, so that a client can choose a matching
            // certificate.
            X509_STORE_add_cert(store, x.get());
            SSL_CTX_add_client_CA(c, x.get());
        }
        ERR_clear_error();
        // SSL_VERIFY_PEER alone would still admit a client that sends no certificate; the second
        // flag ends that handshake.
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return ctx;
}

} // namespace kiv::front
