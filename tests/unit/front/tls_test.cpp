// TLS on a worker's TCP listeners: certificates from files or generated, client certificates
// checked against tls_ca, the handshake deadline, and the refusals that bind nothing.
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "rig.hpp"
#include "tls_identity.hpp"

namespace kiv::front::test {
namespace {

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

// A blocking TLS client that trusts only `ca` (or anything when null), with an optional
// certificate of its own.
struct TLSClient {
    // With a CA given, the store holds that one certificate, so the handshake fails for a server
    // it did not sign. OpenSSL takes its own references to the certificates and the key, so the
    // Identity objects keep ownership of theirs.
    TLSClient(const kivtest::Identity* ca, const kivtest::Identity* own = nullptr) {
        if (ca) {
            ctx.set_verify_mode(ssl::verify_peer);
            X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()), ca->cert.get());
        } else {
            ctx.set_verify_mode(ssl::verify_none);
        }
        if (own) {
            SSL_CTX_use_certificate(ctx.native_handle(), own->cert.get());
            SSL_CTX_use_PrivateKey(ctx.native_handle(), own->key.get());
        }
        stream.emplace(io, ctx); // an SSL object takes the context's settings when made
    }
    // Connects and shakes hands; then one round trip proves the server accepted us (a
    // refused client certificate may only show on the first read under TLS 1.3).
    bool connect(uint16_t port) {
        // False means that the TCP connect or the handshake failed. True says only that the
        // client's half of the handshake finished; a caller that must know whether its certificate
        // was accepted has to read as well.
        boost::system::error_code ec;
        s().next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return false;
        s().handshake(ssl::stream_base::client, ec);
        return !ec;
    }
    std::string peerCertPEM() {
        // The get1 call hands over a reference of its own, which has to be freed on every path
        // that got one. Without a peer certificate the result is an empty string.
        X509* x = SSL_get1_peer_certificate(s().native_handle());
        if (!x) return {};
        std::string pem = kivtest::pemOf(x);
        X509_free(x);
        return pem;
    }
    std::string peerCN() {
        X509* x = SSL_get1_peer_certificate(s().native_handle());
        if (!x) return {};
        // The buffer starts zeroed, so a subject without a common name gives an empty string.
        char buf[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
        X509_free(x);
        return buf;
    }
    // io and ctx are declared before the stream that uses them, so they are destroyed after it.
    // The stream is optional because it can be built only once ctx has been configured.
    boost::asio::io_context io;
    ssl::context ctx{ssl::context::tls_client};
    std::optional<ssl::stream<tcp::socket>> stream;
    ssl::stream<tcp::socket>& s() { return *stream; }
};

std::string writeFile(const kivtest::TempDir& dir, const std::string& name, const std::string& text,
                      mode_t mode = 0600) {
    return dir.Write(name, text, mode);
}

bool exists(const std::string& p) {
    // lstat does not follow links, so a dangling symlink also counts as present.
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& p) {
    struct stat st {};
    // The mask strips the file type, so 0100644 becomes 0644. A failed stat gives 0, which no
    // expected mode equals.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class TLSTest : public FrontTest {
protected:
    kivtest::TempDir dir;
    kivtest::Identity ca = kivtest::makeCA();
    kivtest::Identity server = kivtest::signedBy(ca, "server", "IP:127.0.0.1", false);
    kivtest::Identity client = kivtest::signedBy(ca, "client", nullptr, true);
};

TEST_F(TLSTest, ClientCertificatesAreRequiredUnderTLSCa) {
    Rig rig;
    rig.w->Edit()->TLSCert = writeFile(dir, "srv.pem", kivtest::pemOf(server.cert.get()));
    rig.w->Edit()->TLSKey = writeFile(dir, "srv.key", kivtest::pemOf(server.key.get()));
    // The line of plain text before the PEM block checks that the loader skips what is not a
    // certificate instead of rejecting the file.
    rig.w->Edit()->TLSCa =
        writeFile(dir, "ca.pem", "not a certificate\n" + kivtest::pemOf(ca.cert.get()));
    rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0", "tcp://unix:" + dir / "plain.sock",
                                 "udp://127.0.0.1:0"};
    rig.start();
    ASSERT_EQ(rig.listeners().size(), 3u) << log->joined();
    EXPECT_EQ(log->count("ç244-(tcp tls)çR-"), 1);
    EXPECT_EQ(log->count("ç6-plain.sockçR- ç244-(tcp)çR-"), 1) << "unix listeners stay plain";
    EXPECT_EQ(log->count("ç244-(udp)çR-"), 1);
    Kid& k = rig.kid();

    const kivtest::Identity stranger = kivtest::selfSigned("DNS:stranger");
    // One client shows no certificate and the other one that the CA did not sign. Both still trust
    // the server, so a failure comes from the server's check of the client.
    for (const kivtest::Identity* own :
         {static_cast<const kivtest::Identity*>(nullptr), &stranger}) {
        TLSClient c(&ca, own);
        // The refusal may come during the handshake or only at the first read, and both are
        // accepted. When connect succeeds, the read must end in an error.
        if (c.connect(rig.port())) {
            boost::system::error_code ec;
            char b;
            boost::asio::write(c.s(), boost::asio::buffer("x", 1), ec);
            boost::asio::read(c.s(), boost::asio::buffer(&b, 1), ec);
            EXPECT_TRUE(ec) << "the server must end a session without a valid certificate";
        }
    }
    // The pipe is drained first, so an empty list means that nothing was sent rather than nothing
    // read yet.
    k.pump();
    EXPECT_TRUE(k.got.empty()) << "no session reached the child";

    TLSClient good(&ca, &client);
    ASSERT_TRUE(good.connect(rig.port()));
    ASSERT_TRUE(k.waitFrames(1));
    boost::asio::write(good.s(), boost::asio::buffer("hi", 2));
    ASSERT_TRUE(k.waitFrames(2));
    EXPECT_EQ(k.got[1].data, "hi");
    k.reply({{"_command", "write"}, {"_session", k.got[0].str("_sessionId")}}, "back");
    std::string got(4, '\0');
    boost::asio::read(good.s(), boost::asio::buffer(got));
    EXPECT_EQ(got, "back");

    // The unix listener of the same worker serves a client with no TLS at all. Its connect frame
    // is the third, after the good client's connect and data.
    Fd plain = kivtest::ConnectUnix(dir / "plain.sock");
    ASSERT_TRUE(plain);
    ASSERT_TRUE(k.waitFrames(3));
    EXPECT_EQ(k.got[2].str("server_address"), "tcp://unix:" + dir / "plain.sock");
}

TEST_F(TLSTest, GeneratedCertificatesAreEphemeralOrSavedAsAPair) {
    // No files named: a new certificate at every start, nothing written.
    {
        Rig rig;
        rig.w->Edit()->TLS = true;
        rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0"};
        rig.start();
        ASSERT_TRUE(logged("ç11-self-signed cert generatedçR- ç244-(ephemeral)çR-"));
        // Nothing can vouch for a certificate generated at start, so the client checks no chain
        // and the test inspects the certificate itself.
        TLSClient c(nullptr);
        ASSERT_TRUE(c.connect(rig.port()));
        EXPECT_EQ(c.peerCN(), "kiv-self-signed");
        X509* x = SSL_get1_peer_certificate(c.s().native_handle());
        ASSERT_TRUE(x);
        // The certificate has to cover both loopback addresses and localhost, and must not be
        // usable as a CA, which is what the 0 from X509_check_ca states.
        EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
        EXPECT_EQ(X509_check_ip_asc(x, "::1", 0), 1);
        EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
        EXPECT_EQ(X509_check_ca(x), 0);
        X509_free(x);
    }
    // Both named and missing: saved (certificate 0644, key 0600) and loaded next time.
    const std::string cert = dir / "gen/cert.pem", key = dir / "gen/key.pem";
    ::mkdir((dir / "gen").c_str(), 0755);
    std::string first;
    // Both rounds name the same paths. Round 0 finds neither file, generates a pair and saves it;
    // round 1 must serve the identical certificate, which proves that it was loaded and not
    // generated again.
    for (int round = 0; round < 2; ++round) {
        Rig rig;
        rig.w->Edit()->TLSCert = cert;
        rig.w->Edit()->TLSKey = key;
        rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0"};
        rig.start();
        TLSClient c(nullptr);
        ASSERT_TRUE(c.connect(rig.port())) << log->joined();
        if (round == 0) {
            first = c.peerCertPEM();
            EXPECT_TRUE(logged("ç11-self-signed cert savedçR- → ç6-" + cert + "çR-"));
            EXPECT_EQ(modeOf(cert), 0644u);
            EXPECT_EQ(modeOf(key), 0600u);
            // The saved file holds exactly the certificate just served, so clients that pin it
            // keep working after a restart.
            EXPECT_EQ(kivtest::ReadFile(cert), first);
            EXPECT_NE(kivtest::ReadFile(key).find("BEGIN EC PRIVATE KEY"), std::string::npos);
        } else {
            EXPECT_EQ(c.peerCertPEM(), first) << "the saved pair is loaded";
        }
    }
    // One of the two present: nothing is written, the warning names it, the listener runs
    // on a certificate of its own.
    const std::string lone = dir / "lone.key";
    writeFile(dir, "lone.key", "keep me\n");
    Rig rig;
    rig.w->Edit()->TLSCert = dir / "lone.pem";
    rig.w->Edit()->TLSKey = lone;
    rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0"};
    rig.start();
    // The existing key is not overwritten, and no certificate is left beside it, since the two
    // would not match. The listener still accepts TLS, with a pair that is not saved.
    EXPECT_TRUE(logged("self-signed cert: could not save " + lone + ": file exists"));
    EXPECT_FALSE(exists(dir / "lone.pem"));
    EXPECT_EQ(kivtest::ReadFile(lone), "keep me\n");
    TLSClient c(nullptr);
    EXPECT_TRUE(c.connect(rig.port()));
}

TEST_F(TLSTest, UnusableMaterialBindsNoListenerOfTheWorker) {
    const std::string certPEM = kivtest::pemOf(server.cert.get());
    const std::string keyPEM = kivtest::pemOf(server.key.get());
    const std::string cert = writeFile(dir, "c.pem", certPEM);
    const std::string key = writeFile(dir, "k.pem", keyPEM);
    ::symlink(cert.c_str(), (dir / "link.pem").c_str());
    // A valid key, but one belonging to the client certificate: each file parses alone, and only
    // comparing the pair reveals the mismatch.
    const std::string otherKey = writeFile(dir, "other.key", kivtest::pemOf(client.key.get()));
    const std::string locked =
        writeFile(dir, "locked.key", kivtest::pemOf(server.key.get(), "secret"));
    const std::string noCA = writeFile(dir, "noca.pem", "nothing here\n");
    struct Case {
        std::string cert, key, ca, line;
    };
    // Each row spoils one input and keeps the others usable. The first one points at a good
    // certificate through a symlink, so the link itself is the reason for the refusal.
    const std::vector<Case> cases = {
        {dir / "link.pem", key, "", "ç64-[ç208-Srvç64-]çR- TLS: "},
        {cert, otherKey, "", "TLS: private key does not match public key — servers not started"},
        {cert, locked, "", "TLS: the private key is encrypted"},
        {cert, key, noCA, "TLS CA: no valid certificates in " + noCA + " — servers not started"},
        {cert, key, dir / "missing-ca.pem", "ç64-[ç208-Srvç64-]çR- TLS CA: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Rig rig;
        rig.w->Edit()->TLSCert = c.cert;
        rig.w->Edit()->TLSKey = c.key;
        rig.w->Edit()->TLSCa = c.ca;
        rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0", "udp://127.0.0.1:0"};
        rig.start();
        EXPECT_TRUE(logged(c.line)) << log->joined();
        EXPECT_TRUE(logged("— servers not started"));
        // The UDP listener uses no TLS, yet it must not be bound either: unusable material stops
        // all the worker's listeners.
        EXPECT_TRUE(rig.listeners().empty());
    }
}

TEST_F(TLSTest, HandshakesHaveADeadlineAndCountLikeHeads) {
    // The clients below connect and send nothing, so each stays in its handshake. The first is
    // alone, not above crowdedAbove, and gets 30 s. The second makes 2 > 1 and gets 200 ms. The
    // third would exceed pendingMax and is closed at once.
    FrontLimits lim;
    lim.tlsHandshake = 30s;
    lim.crowdedRead = 200ms;
    lim.crowdedAbove = 1;
    lim.pendingMax = 2;
    SetFrontLimits(lim);
    Rig rig;
    rig.w->Edit()->TLS = true;
    rig.w->Edit()->ServerURLs = {"tcp://127.0.0.1:0"};
    rig.start();
    const auto l = rig.listeners().at(0);
    Fd first = kivtest::DialTCP(rig.port());
    // Each dial waits for the counter, because the deadline a connection gets depends on how many
    // are pending when it arrives.
    ASSERT_TRUE(kivtest::Eventually([&] { return l->pendingHdr.load() == 1; }));
    Fd second = kivtest::DialTCP(rig.port());
    ASSERT_TRUE(kivtest::Eventually([&] { return l->pendingHdr.load() == 2; }));
    Fd third = kivtest::DialTCP(rig.port());
    bool closed = false;
    (void)kivtest::ReadUntilClosed(third.get(), &closed, 10s);
    EXPECT_TRUE(closed) << "above the cap: closed at once";
    EXPECT_TRUE(logged("connections still reading headers (limit 2)"));
    (void)kivtest::ReadUntilClosed(second.get(), &closed, 10s);
    EXPECT_TRUE(closed) << "the crowded deadline";
    pollfd p{first.get(), POLLIN, 0};
    // A zero-timeout poll returning 0 means neither data nor a hang-up, so the second client's
    // short deadline was not applied to the first.
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the first handshake still has its 30 seconds";
    // Connections that were closed must give their place back, leaving just the first one counted.
    EXPECT_TRUE(kivtest::Eventually([&] { return l->pendingHdr.load() == 1; }));
}

} // namespace
} // namespace kiv::front::test
