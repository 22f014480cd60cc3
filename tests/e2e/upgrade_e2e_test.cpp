// verify, upgrade and uninstall through the real binary: releases come from a loopback HTTPS
// stand-in whose CA, certificate and signing key are made here; uninstall's outside programs
// are PATH stubs that record their arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "run.hpp"
#include "support.hpp"
#include "tls_identity.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
// A loaded machine makes the sanitized binary slow to start: every run gets a minute.
kivtest::RunResult runKiv(const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}, int timeoutMs = 60000,
                          const kivtest::TestUser* asUser = nullptr) {
    return kivtest::RunKiv(args, env, std::max(timeoutMs, 60000), asUser);
}

std::string b64(const unsigned char* p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// An Ed25519 pair made for the run: the public half reaches the client as KIV_RELEASE_KEY.
struct SigningKey {
    kivtest::KeyPtr key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")};

    std::string publicB64() const {
        unsigned char raw[32];
        size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key.get(), raw, &n);
        return b64(raw, n);
    }
    std::string sign(const std::string& data) const {
        unsigned char sig[64];
        size_t n = sizeof sig;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<char*>(sig), n);
    }
};

// A loopback HTTPS origin serving fixed files; it records the paths asked for.
class ReleaseServer {
public:
    explicit ReleaseServer(const kivtest::Identity& ca, const char* cn = "127.0.0.1") {
        id_ = kivtest::signedBy(ca, cn, "IP:127.0.0.1", false);
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(ctx_.get(), id_.cert.get());
        SSL_CTX_use_PrivateKey(ctx_.get(), id_.key.get());
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind to loopback";
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ReleaseServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    void put(const std::string& path, std::string body, int status = 200) {
        std::lock_guard lk(mu_);
        files_[path] = {status, std::move(body)};
    }
    // The file and its signature.
    void putSigned(const std::string& path, const std::string& body, const SigningKey& k) {
        put(path, body);
        put(path + ".sig", k.sign(body));
    }
    std::vector<std::string> asked() const {
        std::lock_guard lk(mu_);
        return asked_;
    }
    bool wasAsked(const std::string& path) const {
        for (const auto& p : asked())
            if (p == path) return true;
        return false;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            timeval tv{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = SSL_new(ctx_.get());
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) answer(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(c);
        }
    }
    void answer(SSL* ssl) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
        }
        const auto sp = head.find(' ');
        const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        std::pair<int, std::string> file{404, "not found"};
        {
            std::lock_guard lk(mu_);
            asked_.push_back(path);
            if (auto it = files_.find(path); it != files_.end()) file = it->second;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(file.first) +
                            " X\r\nContent-Length: " + std::to_string(file.second.size()) +
                            "\r\nConnection: close\r\n\r\n" + file.second;
        for (size_t done = 0; done < reply.size();) {
            const int n =
                SSL_write(ssl, reply.data() + done, static_cast<int>(reply.size() - done));
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    kivtest::Identity id_;
    kivtest::CtxPtr ctx_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::string, std::pair<int, std::string>> files_;
    std::vector<std::string> asked_;
};

std::string manifest(const std::string& version) {
    return R"({"version":")" + version + R"(","date":"2026-12-01","files":[]})";
}

class UpgradeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        caFile_ = tmp_.Write("ca.pem", kivtest::pemOf(ca_.cert.get()));
        fs::create_directories(tmp_ / "tmp");
    }
    // The client's environment: the test CA trusted, the test key, a temporary directory of
    // the test's own (so that leftovers show).
    std::vector<std::string> env(const std::string& base, bool key = true) const {
        std::vector<std::string> e = {"SSL_CERT_FILE=" + caFile_, "TMPDIR=" + tmp_ / "tmp",
                                      "KIV_UPGRADE_BASE=" + base};
        e.push_back("KIV_RELEASE_KEY=" + (key ? key_.publicB64() : std::string()));
        return e;
    }
    bool tempLeft() const { return !fs::is_empty(tmp_ / "tmp"); }

    kivtest::TempDir tmp_;
    kivtest::Identity ca_ = kivtest::makeCA();
    SigningKey key_;
    std::string caFile_;
};

TEST_F(UpgradeE2E, Verify) {
    const std::string file = tmp_.Write("f.bin", "release bytes");
    const std::string sig = key_.sign("release bytes");
    const std::string raw = tmp_.Write("f.sig", sig);
    const std::string text = tmp_.Write(
        "f.b64", b64(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) + "\n");
    const std::string bad = tmp_.Write("bad.sig", key_.sign("other bytes"));
    const std::string big = tmp_.Write("big.sig", std::string(4097, 'A'));
    const std::string huge = tmp_ / "huge.bin";
    { std::ofstream(huge).close(); }
    fs::resize_file(huge, (size_t{512} << 20) + 1); // sparse

    const auto e = env("");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string output; // a part of what it prints
    } cases[] = {
        {{"verify", file}, e, 2, "Usage: kiv verify <file> <file.sig>\n"},
        {{"verify", file, raw}, env("", false), 1, "Error: no release key"},
        // The build holds no key: the one checked against is named for where it came from.
        {{"verify", file, raw}, e, 0, "signature OK (key from KIV_RELEASE_KEY "},
        {{"verify", file, text, "ignored"}, e, 0, "signature OK (key from KIV_RELEASE_KEY "},
        {{"verify", file, bad},
         e,
         1,
         "signature INVALID: signature does not verify against the key from KIV_RELEASE_KEY "},
        {{"verify", tmp_ / "absent", raw}, e, 2, "Error: "},
        {{"verify", file, big}, e, 2, "larger than 4096 bytes"},
        {{"verify", huge, raw}, e, 2, "larger than 536870912 bytes"},
    };
    for (const auto& c : cases) {
        auto r = runKiv(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.output;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    }
    // The fingerprint shown is the start of the SHA-256 of the key.
    auto ok = runKiv({"verify", file, raw}, e);
    EXPECT_TRUE(ok.output.ends_with("…)\n")) << ok.output;
    EXPECT_EQ(ok.output.size(), std::string("signature OK (key from KIV_RELEASE_KEY ").size() + 16 +
                                    std::string("…)\n").size());
}

TEST_F(UpgradeE2E, RefusalsBeforeAnyConnection) {
    ReleaseServer server(ca_);
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string output;
    } cases[] = {
        {{"upgrade"}, env(""), "Error: no release server is configured\n"},
        {{"upgrade"}, env("http://127.0.0.1:1"), "is not an https URL"},
        {{"upgrade"}, env(server.base() + "/?x=1"), "is not an https URL"},
        {{"upgrade"}, env(server.base() + "#frag"), "is not an https URL"},
        {{"upgrade"}, env(server.base(), false), "Error: no release key"},
        {{"upgrade", "--version", "2.13"},
         env(server.base()),
         "Error: --version wants X.Y.Z, got 2.13\n"},
        {{"upgrade", "--version", "+2.13.0"}, env(server.base()), "got +2.13.0"},
        {{"upgrade", "--version", "2. 13.0"}, env(server.base()), "got 2. 13.0"},
        {{"upgrade", "--bogus"}, env(server.base()), "--bogus"},
        // A user name and password in the base never reach a message.
        {{"upgrade"}, env("http://alice:s3cret@127.0.0.1:1"), "http://127.0.0.1:1"},
    };
    for (const auto& c : cases) {
        auto r = runKiv(c.args, c.env);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("alice"), std::string::npos) << r.output;
    }
    EXPECT_TRUE(server.asked().empty());
}

TEST_F(UpgradeE2E, ManifestChecks) {
    ReleaseServer server(ca_);
    const std::string cur = "/downloads/current/metadata.json";
    const auto e = env(server.base() + "//");

    server.putSigned(cur, manifest("2.12.0"), key_);
    auto r = runKiv({"upgrade"}, e);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Checking current... v2.12.0 (signed)\n"
                        "KIV is already up to date (v2.12.0)\n"
                        "Use --force to reinstall without a version check\n");
    EXPECT_FALSE(server.wasAsked("/downloads/current/install.sh"));

    // Exactly the limit is accepted; one byte more is refused inside the download error.
    std::string body = manifest("2.12.0");
    body.resize(1048576, ' ');
    server.putSigned(cur, body, key_);
    EXPECT_EQ(runKiv({"upgrade"}, e).status, 0);
    body.push_back(' ');
    server.putSigned(cur, body, key_);
    r = runKiv({"upgrade"}, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Checking current... \nError: " + server.base() + cur +
                            ": larger than 1048576 bytes"),
              std::string::npos)
        << r.output;

    // No signature published: stopped before the prompt.
    server.put(cur, manifest("2.13.0"));
    server.put(cur + ".sig", "gone", 404);
    r = runKiv({"upgrade"}, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(".sig: HTTP 404"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("only signed releases"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("This stops"), std::string::npos);

    // A signature by another key.
    SigningKey other;
    server.put(cur + ".sig", other.sign(manifest("2.13.0")));
    r = runKiv({"upgrade"}, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("signature check FAILED — not installing"), std::string::npos)
        << r.output;

    server.putSigned(cur, "{not json", key_);
    r = runKiv({"upgrade"}, e);
    EXPECT_EQ(r.output, "Checking current... \nError: cannot parse the release manifest\n");

    server.putSigned(cur, manifest("2.11.9"), key_);
    r = runKiv({"upgrade"}, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Error: v2.11.9 is OLDER than the installed v2.12.0 — refusing to "
                            "downgrade\nUse --allow-downgrade"),
              std::string::npos)
        << r.output;

    // Standard input is not a terminal: no upgrade without --yes.
    server.putSigned(cur, manifest("2.13.0"), key_);
    r = runKiv({"upgrade"}, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Upgrading  v2.12.0  →  v2.13.0\nThis stops the daemon while the new "
                            "binary is installed.\nRefusing to upgrade without confirmation "
                            "(stdin is not a terminal).\nRe-run with --yes"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(server.wasAsked("/downloads/current/install.sh"));

    // A requested version: "v" or not, the same directory; the manifest must agree.
    const std::string v13 = "/downloads/v2.13.0/metadata.json";
    server.putSigned(v13, manifest("2.13.1"), key_);
    for (std::string asked : {"v2.13.0", "2.13.0"}) {
        r = runKiv({"upgrade", "--version", asked}, e);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "Checking v2.13.0... v2.13.1 (signed)\n"
                            "Error: the manifest in v2.13.0 says v2.13.1\n");
    }
    // The manifest's text is X.Y.Z, and exactly the version asked for.
    const std::pair<std::string, std::string> texts[] = {
        {"v2.13.0", "\nError: the release manifest's version \"v2.13.0\" is not X.Y.Z\n"},
        {" 2.13.0", "\nError: the release manifest's version \" 2.13.0\" is not X.Y.Z\n"},
        {"banana", "\nError: the release manifest's version \"banana\" is not X.Y.Z\n"},
        {"2.13.00", "v2.13.00 (signed)\nError: the manifest in v2.13.0 says v2.13.00\n"},
    };
    for (const auto& [says, then] : texts) {
        server.putSigned(v13, manifest(says), key_);
        r = runKiv({"upgrade", "--version", "2.13.0"}, e);
        EXPECT_EQ(r.status, 1) << says;
        EXPECT_EQ(r.output, "Checking v2.13.0... " + then);
    }
    server.putSigned(cur, manifest("v2.13.0"), key_);
    r = runKiv({"upgrade"}, e);
    EXPECT_EQ(r.output,
              "Checking current... \nError: the release manifest's version \"v2.13.0\" is "
              "not X.Y.Z\n");
    server.putSigned(v13, manifest("2.13.0"), key_);
    r = runKiv({"upgrade", "--version", "2.13.0"}, e);
    EXPECT_NE(
        r.output.find("Checking v2.13.0... v2.13.0 (signed)\nUpgrading  v2.12.0  →  v2.13.0\n"),
        std::string::npos)
        << r.output;
    r = runKiv({"upgrade", "--version", "9.9.9"}, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Published versions are listed at " + server.base() + "/downloads/"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(tempLeft());
}

TEST_F(UpgradeE2E, CredentialsInTheBaseStayOutOfMessages) {
    ReleaseServer server(ca_);
    const std::string base = "https://alice:s3cret@" + server.base().substr(8);
    auto r = runKiv({"upgrade", "--version", "9.9.9"}, env(base));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.output.find("Error: " + server.base() + "/downloads/v9.9.9/metadata.json: HTTP 404"),
        std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Published versions are listed at " + server.base() + "/downloads/"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("alice"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;
}

TEST_F(UpgradeE2E, AnotherCAIsRefused) {
    kivtest::Identity stranger = kivtest::makeCA("stranger CA");
    ReleaseServer server(stranger);
    server.putSigned("/downloads/current/metadata.json", manifest("2.13.0"), key_);
    auto r = runKiv({"upgrade"}, env(server.base()));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("tls: "), std::string::npos) << r.output;
}

// The install script runs only after both signatures verified, with the version directory,
// the saved manifest and the base in its environment.
class InstallScript : public UpgradeE2E {
protected:
    void SetUp() override {
        KIVTEST_REQUIRE_SANDBOX_ROOT();
        UpgradeE2E::SetUp();
    }
    void TearDown() override {
        fs::remove("/usr/sbin/kiv");
        fs::remove("/etc/kiv/kiv.conf");
    }
    void release(const std::string& script, const std::string& version = "2.13.0") {
        server_.putSigned("/downloads/current/metadata.json", manifest(version), key_);
        server_.putSigned("/downloads/current/install.sh", script, key_);
    }
    // The script writes its environment to env.txt.
    std::string recordEnv() const {
        return "env > " + tmp_ / "env.txt" + "\ncp \"$KIV_METADATA_FILE\" " + tmp_ / "meta.txt" +
               "\n";
    }
    ReleaseServer server_{ca_};
};

TEST_F(InstallScript, AFailingScriptEndsWithOneAndLeavesNothing) {
    release("exit 3\n");
    auto r = runKiv({"upgrade", "--yes"}, env(server_.base()));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Downloading " + server_.base() +
                            "/downloads/current/install.sh... OK (signed)\nInstalling "
                            "v2.13.0...\nError: install failed: exit status 3\n"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(tempLeft());
}

// The prompt on a terminal: the answer's first word, trimmed and lower-cased, must be "y".
TEST_F(InstallScript, ThePromptOnATerminal) {
    release("exit 3\n");
    for (const auto& [answer, proceeds] : std::vector<std::pair<std::string, bool>>{
             {" Y \n", true}, {"yes\n", false}, {"\n", false}}) {
        std::vector<std::string> store = env(server_.base());
        for (char** e = environ; *e; ++e)
            store.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : store)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int master = -1;
        const char* bin = std::getenv("KIV_BIN");
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const char* argv[] = {bin, "upgrade", nullptr};
            ::execve(bin, const_cast<char**>(argv), envp.data());
            ::_exit(127);
        }
        std::string out;
        bool answered = false;
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
             std::chrono::steady_clock::now() < deadline;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break; // the client has ended
            out.append(buf, static_cast<size_t>(n));
            if (!answered && out.find("Continue? [y/N]: ") != std::string::npos) {
                ASSERT_EQ(::write(master, answer.data(), answer.size()),
                          static_cast<ssize_t>(answer.size()));
                answered = true;
            }
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        EXPECT_TRUE(answered) << out;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(out.find("Cancelled.") == std::string::npos, proceeds) << answer << out;
        EXPECT_EQ(out.find("Error: install failed: exit status 3") != std::string::npos, proceeds)
            << out;
    }
    EXPECT_FALSE(tempLeft());
}

TEST_F(InstallScript, NoDaemonBackEndsWithTwo) {
    release(recordEnv());
    auto r = runKiv({"upgrade", "-y"}, env(server_.base() + "/"), 40000);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("Verifying daemon... NOT running\nThe new binary is installed, but the "
                            "daemon did not come back.\nStart it with:\n    kiv boot\n"),
              std::string::npos)
        << r.output;
    const std::string recorded = kivtest::ReadFile(tmp_ / "env.txt");
    EXPECT_NE(recorded.find("KIV_VERSION_DIR=current\n"), std::string::npos);
    EXPECT_NE(recorded.find("KIV_VERIFIED=1\n"), std::string::npos);
    EXPECT_NE(recorded.find("KIV_BASE=" + server_.base() + "\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("KIV_METADATA_FILE=" + tmp_ / "tmp/kiv-upgrade-"), std::string::npos);
    EXPECT_EQ(kivtest::ReadFile(tmp_ / "meta.txt"), manifest("2.13.0"));
    EXPECT_FALSE(tempLeft());
}

TEST_F(InstallScript, ADaemonBackEndsWithZeroAndRunsTheDoctor) {
    kivtest::DaemonReaper reaper;
    fs::create_directories("/etc/kiv");
    std::ofstream("/etc/kiv/kiv.conf") << "# empty\n";
    // The new program is a stub that records how the doctor was called and finds a problem;
    // the script brings a daemon up with the real binary.
    const std::string calls = tmp_ / "calls.txt";
    release("printf '#!/bin/bash\\necho \"$*\" >> " + calls +
                "\\nexit 1\\n' > /usr/sbin/kiv\nchmod 755 /usr/sbin/kiv\n" + recordEnv() + "\"" +
                std::getenv("KIV_BIN") + "\" list > /dev/null 2>&1\n",
            "2.12.0");
    auto r = runKiv({"upgrade", "--force", "--yes"}, env(server_.base()), 40000);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Reinstalling v2.12.0 (--force)\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Verifying daemon... running\nUpgrade complete. Run 'kiv --version' "
                            "to verify.\n\nRun 'sudo kiv healconf' to fix what the new version "
                            "reads differently.\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(kivtest::ReadFile(calls), "healconf --check /etc/kiv/kiv.conf\n");
    EXPECT_FALSE(tempLeft());
}

// uninstall: the program is a copy outside the installed places (it removes itself), the
// outside programs are stubs, and the test's home and /etc hold links whose targets survive.
class Uninstall : public ::testing::Test {
protected:
    void SetUp() override {
        KIVTEST_REQUIRE_SANDBOX_ROOT();
        fs::create_directories(tmp_ / "bin");
        fs::create_directories(tmp_ / "stubs");
        home_ = getpwuid(geteuid())->pw_dir;
        fs::create_directories(home_ + "/.kiv/sub");
        fs::create_directories(tmp_ / "outside");
        tmp_.Write("outside/keep.txt", "keep");
        fs::create_directory_symlink(tmp_ / "outside", home_ + "/.kiv/sub/link");
        fs::create_directories("/etc/kiv");
        std::ofstream("/etc/kiv/kiv.conf") << "x\n";
        fs::create_directory_symlink(tmp_ / "outside", "/etc/kiv/outside");
        fs::create_directories("/etc/systemd/system");
        std::ofstream("/etc/systemd/system/kiv.service") << "[Unit]\n";
        fs::create_directories("/etc/init.d");
        std::ofstream("/etc/init.d/kiv") << "#!/bin/sh\n";
        std::ofstream("/var/log/kiv.log") << "log\n";
        std::ofstream("/usr/bin/kiv") << "old\n";
        self_ = tmp_ / "bin/kiv";
        fs::copy_file(std::getenv("KIV_BIN"), self_);
        fs::permissions(self_, fs::perms(0755));
    }
    void TearDown() override {
        for (const char* p : {"/etc/kiv", "/etc/systemd/system/kiv.service", "/etc/init.d/kiv",
                              "/var/log/kiv.log", "/usr/bin/kiv", "/usr/sbin/kiv"})
            fs::remove_all(p);
        // A run that could not remove everything leaves the link SetUp makes; the next case
        // starts without it.
        if (!home_.empty()) fs::remove_all(home_ + "/.kiv/sub");
    }
    void stub(const std::string& name) {
        tmp_.Write("stubs/" + name,
                   "#!/bin/bash\necho \"" + name + " $*\" >> " + tmp_ / "calls.txt" + "\n", 0755);
    }
    kivtest::RunResult run(const std::vector<std::string>& args, const std::string& bin = "") {
        const std::string saved = std::getenv("KIV_BIN");
        setenv("KIV_BIN", (bin.empty() ? self_ : bin).c_str(), 1);
        auto r = runKiv(args, {"PATH=" + tmp_ / "stubs"});
        setenv("KIV_BIN", saved.c_str(), 1);
        return r;
    }
    std::string calls() const { return kivtest::ReadFile(tmp_ / "calls.txt"); }

    kivtest::TempDir tmp_;
    std::string self_;
    std::string home_; // the user's own home: the program finds it through the user database
};

TEST_F(Uninstall, WithoutPurgeKeepsTheSystemParts) {
    stub("systemctl");
    stub("groupdel");
    auto r = run({"uninstall"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Removing /usr/bin/kiv\nRemoving " + self_ + "\nRemoving " + home_ +
                            "/.kiv" + "\nDone.\n");
    EXPECT_FALSE(fs::exists(self_));
    EXPECT_FALSE(fs::exists(home_ + "/.kiv"));
    EXPECT_TRUE(fs::exists(tmp_ / "outside/keep.txt"));
    EXPECT_TRUE(fs::exists("/etc/kiv/kiv.conf"));
    EXPECT_TRUE(fs::exists("/etc/systemd/system/kiv.service"));
    EXPECT_EQ(calls(), "");

    fs::copy_file(std::getenv("KIV_BIN"), self_);
    fs::permissions(self_, fs::perms(0755));
    auto refused = run({"uninstall", "--yes"});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_TRUE(fs::exists(self_));
}

TEST_F(Uninstall, PurgeBranches) {
    const struct {
        std::vector<std::string> stubs;
        bool initScript;
        std::string line;  // the service line, empty for none
        std::string calls; // what the stubs recorded
    } cases[] = {
        {{"systemctl", "rc-update", "groupdel"},
         true,
         "Removed systemd service\n",
         "systemctl disable --now kiv\nsystemctl daemon-reload\ngroupdel kiv\n"},
        {{"rc-update"}, true, "Removed OpenRC service\n", "rc-update del kiv\n"},
        {{"update-rc.d"}, true, "Removed SysV init script\n", "update-rc.d kiv remove\n"},
        {{"update-rc.d"}, false, "", ""},
    };
    for (const auto& c : cases) {
        if (&c != &cases[0]) SetUp();
        for (const auto& s : c.stubs)
            stub(s);
        if (!c.initScript) fs::remove("/etc/init.d/kiv");
        auto r = run({"uninstall", "--purge"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Removing " + home_ + "/.kiv" + "\n" + c.line +
                                "Removing /etc/kiv\nRemoving /var/log/kiv.log\n"),
                  std::string::npos)
            << r.output;
        EXPECT_TRUE(r.output.ends_with("Done.\n")) << r.output;
        EXPECT_EQ(calls(), c.calls);
        EXPECT_FALSE(fs::exists("/etc/kiv"));
        EXPECT_FALSE(fs::exists("/var/log/kiv.log"));
        EXPECT_TRUE(fs::exists(tmp_ / "outside/keep.txt"));
        if (!c.line.empty()) {
            EXPECT_FALSE(fs::exists("/etc/systemd/system/kiv.service") &&
                         fs::exists("/etc/init.d/kiv"));
        }
        TearDown();
        fs::remove(tmp_ / "calls.txt");
        for (const auto& s : c.stubs)
            fs::remove(tmp_ / ("stubs/" + s));
    }
}

TEST_F(Uninstall, AFailingOutsideProgramIsReported) {
    tmp_.Write("stubs/systemctl", "#!/bin/bash\necho nope >&2\nexit 4\n", 0755);
    auto r = run({"uninstall", "--purge"});
    EXPECT_EQ(r.status, 0) << r.output; // every path is gone all the same
    EXPECT_NE(r.output.find("⚠ systemctl failed: exit status 4\n⚠ systemctl failed: exit status "
                            "4\nRemoved systemd service\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("nope"), std::string::npos) << "its output is discarded";
    EXPECT_FALSE(fs::exists("/etc/systemd/system/kiv.service"));
}

TEST_F(Uninstall, RunAsTheInstalledProgram) {
    fs::copy_file(self_, "/usr/sbin/kiv");
    auto r = run({"uninstall"}, "/usr/sbin/kiv");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Removing /usr/sbin/kiv\nRemoving /usr/bin/kiv\nRemoving " + home_ +
                            "/.kiv" + "\nDone.\n");
    EXPECT_TRUE(fs::exists(self_));
}

TEST_F(Uninstall, AnOrdinaryUserIsToldWhatRemains) {
    const auto user = kivtest::EnsureUser("kivuninst");
    fs::permissions(tmp_.path(), fs::perms(0755));
    fs::permissions(tmp_ / "bin", fs::perms(0777));
    const std::string saved = std::getenv("KIV_BIN");
    setenv("KIV_BIN", self_.c_str(), 1);
    auto r = runKiv({"uninstall", "--purge"}, {"PATH=" + tmp_ / "stubs"}, 60000, &user);
    setenv("KIV_BIN", saved.c_str(), 1);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Removing /usr/bin/kiv\n⚠ could not remove /usr/bin/kiv: Permission "
                            "denied\n"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(fs::exists("/usr/bin/kiv"));
    EXPECT_TRUE(fs::exists("/etc/kiv/kiv.conf"));
    EXPECT_TRUE(r.output.ends_with(" path(s) could not be removed.\n")) << r.output;
}

} // namespace
