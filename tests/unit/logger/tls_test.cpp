// HTTPS destinations verify their peer: a loopback TLS server with a self-signed certificate.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "logger/logger.hpp"
#include "logger/protocols/protocols.hpp"
#include "loopback.hpp"
#include "support.hpp"
#include "tls_identity.hpp"

namespace lg = kiv::logger;
using namespace std::chrono_literals;

namespace {

using kivtest::CertPtr;
using kivtest::CtxPtr;
using kivtest::Identity;
using kivtest::KeyPtr;
using kivtest::selfSigned;

// Sends one log line over HTTPS to a loopback server and checks how much of it the server could
// decrypt. Each test makes a self-signed identity, and those that want it trusted write its
// certificate to a PEM file in their temporary directory and register that file before the logger
// is created. The server thread collects plaintext only after a successful handshake, so an empty
// result means the client refused the certificate. The timeouts and the CA file are settings
// outside the logger object, so the fixture resets them after each test.
std::string writePEM(const kivtest::TempDir& dir, X509* cert) {
    std::string path = dir / "ca.pem";
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    return path;
}

// Accepts TLS connections and records the plaintext of each (until the body arrives).
class TLSServer {
public:
    explicit TLSServer(const Identity& id)
        : fd_(looptest::bound(SOCK_STREAM)), ctx_(SSL_CTX_new(TLS_server_method())) {
        SSL_CTX_use_certificate(ctx_.get(), id.cert.get());
        SSL_CTX_use_PrivateKey(ctx_.get(), id.key.get());
        ::listen(fd_.get(), 8);
        thread_ = std::thread([this] { run(); });
    }
    ~TLSServer() {
        stop_ = true;
        thread_.join();
    }
    std::string url() const {
        return "https://127.0.0.1:" + std::to_string(looptest::portOf(fd_.get())) + "/in";
    }
    // Waits for the first connection to finish, whether or not its handshake succeeded, so a
    // refusal is noticed without using up the whole wait.
    std::string Received(std::chrono::milliseconds wait) {
        auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until && !done_)
            std::this_thread::sleep_for(10ms);
        std::lock_guard l(mu_);
        return got_;
    }

private:
    void run() {
        while (!stop_) {
            if (!looptest::readable(fd_.get(), 20ms)) continue;
            kiv::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // Limits each blocking read to two seconds, so a silent client cannot hold this
            // thread, and with it the join in the destructor, forever.
            timeval tv{2, 0};
            ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* s = SSL_new(ctx_.get());
            SSL_set_fd(s, c.get());
            if (SSL_accept(s) == 1) {
                char buf[4096];
                std::string data;
                int n;
                // Head and body may arrive in separate TLS records, so reading goes on until the
                // logged word appears or the read fails.
                while (data.find("secret") == std::string::npos &&
                       (n = SSL_read(s, buf, sizeof buf)) > 0)
                    data.append(buf, static_cast<size_t>(n));
                static const char reply[] = "HTTP/1.1 204 No Content\r\n\r\n";
                SSL_write(s, reply, sizeof reply - 1);
                std::lock_guard l(mu_);
                got_ += data;
            }
            SSL_free(s);
            // Set after got_ is updated, so a reader that sees the flag also finds the data. A
            // failed handshake sets it as well.
            done_ = true;
        }
    }

    kiv::Fd fd_;
    CtxPtr ctx_;
    std::atomic<bool> stop_{false}, done_{false};
    std::mutex mu_;
    std::string got_;
    std::thread thread_;
};

class LoggerHTTPS : public ::testing::Test {
protected:
    // Short limits keep the tests with refused connections quick.
    void SetUp() override { lg::protocols::SetHTTPTimeouts(1s, 1s); }
    void TearDown() override {
        lg::protocols::SetHTTPTimeouts(5s, 10s);
        lg::protocols::SetHTTPExtraCAFile("");
    }

    // Logs one line to the server and returns what the server could read.
    std::string deliver(TLSServer& srv) {
        auto b = lg::New({lg::Config{.Destination = srv.url()}});
        // Creation succeeds even in the refusal tests: a certificate problem does not show up
        // here, only in what the server receives.
        EXPECT_EQ(b.error, "");
        b.logger->Log("secret");
        // Read before Close(), while the logger is still running and can deliver the line.
        auto got = srv.Received(3s);
        b.logger->Close();
        return got;
    }
};

TEST_F(LoggerHTTPS, TrustedCertificateForTheAddressGetsTheLine) {
    kivtest::TempDir dir;
    auto id = selfSigned("IP:127.0.0.1");
    // A self-signed certificate is its own issuer, so registering it as a CA is enough to make it
    // trusted.
    lg::protocols::SetHTTPExtraCAFile(writePEM(dir, id.cert.get()));
    TLSServer srv(id);
    auto got = deliver(srv);
    EXPECT_NE(got.find("POST /in HTTP/1.1"), std::string::npos) << got;
    // The body must begin right after the blank line and consist of the message and a newline.
    EXPECT_NE(got.find("\r\n\r\nsecret\n"), std::string::npos) << got;
}

TEST_F(LoggerHTTPS, UntrustedCertificateIsRefused) {
    // Same address as in the accepted case but no CA file, so missing trust is the sole reason for
    // the refusal.
    auto id = selfSigned("IP:127.0.0.1");
    TLSServer srv(id);
    EXPECT_EQ(deliver(srv), "");
}

TEST_F(LoggerHTTPS, CertificateForAnotherHostIsRefused) {
    kivtest::TempDir dir;
    auto id = selfSigned("DNS:other.example");
    lg::protocols::SetHTTPExtraCAFile(writePEM(dir, id.cert.get()));
    TLSServer srv(id);
    EXPECT_EQ(deliver(srv), "");
}

} // namespace
