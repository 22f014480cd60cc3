/*
 * Exercises the process-wide helpers: word matching, random ids, duration texts, path computation,
 * socket order, guarded tasks, log hooks, release signatures and exit cleanup. Path tests hand a
 * filled Environment to ComputePaths, so results don't depend on the account running them. Several
 * other tests touch global state, namely the log sink, the daemon config, ReleaseKeys and the
 * daemon file variables. The sink is put back by CaptureLogs, the keys by hand, and the exit
 * variables change only inside a child process.
 */
#include "global/config.hpp"
#include "global/durations.hpp"
#include "global/exit.hpp"
#include "global/ids.hpp"
#include "global/log.hpp"
#include "global/paths.hpp"
#include "global/recover.hpp"
#include "global/release.hpp"
#include "global/words.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>

#include "support.hpp"
#include "sync/event.hpp"
#include "text/text.hpp"

using namespace kiv::global;
using namespace std::chrono_literals;

namespace {

// The sink may be called from a task's thread while the test reads, so `lines` is touched only
// with `mu` held.
struct Captured {
    std::mutex mu;
    std::vector<std::pair<kiv::logger::Kind, std::string>> lines;
};

// Routes the log hooks into a vector for the duration of a test.
class CaptureLogs {
public:
    // The sink captures its own shared_ptr copy instead of `this`. A background task that logs
    // late then still writes into live memory, even if this object is already gone.
    CaptureLogs() : c_(std::make_shared<Captured>()) {
        auto c = c_;
        SetLogSink([c](kiv::logger::Kind k, std::string_view m, const kiv::logger::LineMeta&) {
            std::lock_guard lk(c->mu);
            c->lines.emplace_back(k, std::string(m));
        });
    }
    ~CaptureLogs() { SetLogSink(nullptr); }
    // Returns a copy made under the lock, so the caller can index it while other threads go on
    // logging. Each call is a new snapshot.
    std::vector<std::pair<kiv::logger::Kind, std::string>> lines() {
        std::lock_guard lk(c_->mu);
        return c_->lines;
    }

private:
    std::shared_ptr<Captured> c_;
};

} // namespace

// A candidate wins only if its distance is within the limit and also below the input's length. "x"
// to "y" costs 1, which equals the length of "x", so nothing is offered. Without that second rule
// a one-letter typo would match any other single letter.
TEST(FuzzyMatch, Table) {
    struct Case {
        std::string input;
        std::vector<std::string> candidates;
        std::string best;
        bool ok;
    } cases[] = {
        {"lst", {"list", "ls"}, "list", true},       // tie at distance 1: earlier wins
        {"x", {"y"}, "", false},                     // within limit but not below length
        {"LIST", {"list"}, "list", true},            // case-insensitive, returned as written
        {"restrat", KnownCommands, "restart", true}, // transposition costs 2, limit 2
        {"zzzzzzzz", {"list", "run"}, "", false},
        {"anything", {}, "", false},
        {"stpo", {"stop", "start"}, "stop", true},
    };
    // A miss returns an empty string together with false, so both halves of the pair are checked.
    for (const auto& c : cases) {
        auto [best, ok] = FuzzyMatch(c.input, c.candidates);
        EXPECT_EQ(best, c.best) << c.input;
        EXPECT_EQ(ok, c.ok) << c.input;
    }
}

TEST(Levenshtein, CountsCodePoints) {
    // Against an empty string the distance is the other string's length, here three insertions.
    EXPECT_EQ(levenshtein("", "abc"), 3);
    // Two substitutions, k to s and e to i, and one added g make 3.
    EXPECT_EQ(levenshtein("kitten", "sitting"), 3);
    EXPECT_EQ(levenshtein("✗", "x"), 1); // one character, three bytes
    EXPECT_EQ(levenshtein("héllo", "hello"), 1);
}

TEST(Words, SignalsCommandsAndHelp) {
    // Names carry the SIG prefix in either case, and numbers may have a leading minus or plus. A
    // bare "term" is refused, as is "9x", where something follows the digits.
    for (auto w : {"sigterm", "SIGKILL", "9", "-3", "+15"})
        EXPECT_TRUE(LooksLikeSignal(w)) << w;
    for (auto w : {"term", "", "9x", "list"})
        EXPECT_FALSE(LooksLikeSignal(w)) << w;
    // Pins the size of the list, so adding or removing a command means changing this number too.
    EXPECT_EQ(KnownCommands.size(), 37u);
    EXPECT_TRUE(IsKnownCommand("ephemeral"));
    // Unlike FuzzyMatch, this lookup is case-sensitive.
    EXPECT_FALSE(IsKnownCommand("List"));
    EXPECT_TRUE(WantsHelp({"web", "--help"}));
    EXPECT_TRUE(WantsHelp({"-h"}));
    // Neither the single-dash long form nor the bare word counts, so a process called "help" can
    // still be named.
    EXPECT_FALSE(WantsHelp({"-help", "help"}));
}

TEST(RandomHash, ShapeAndAlphabet) {
    // Leaves out i, l, o, I, O, 0 and 1, which are easily confused when read or typed.
    const std::string alphabet = "abcdefghjkmnpqrstuvwxyz23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string h = RandomHash();
        // Three groups of six and two dashes make 20 characters. ASSERT stops here on a wrong
        // size, because the index checks below would read past the end of a short string.
        ASSERT_EQ(h.size(), 20u);
        EXPECT_EQ(h[6], '-');
        EXPECT_EQ(h[13], '-');
        for (size_t j = 0; j < h.size(); ++j) {
            if (j != 6 && j != 13) {
                EXPECT_NE(alphabet.find(h[j]), std::string::npos) << h;
            }
        }
        seen.insert(h);
    }
    // The set drops duplicates, so a size of 200 means that no two ids were equal.
    EXPECT_EQ(seen.size(), 200u);
}

// Short spans print as seconds with three decimals and negative ones as zero, while 45s already
// prints whole seconds. Longer spans are split into units and zero units are left out: 25h + 65s
// gives 1 day, 1 h, 1 min and 5 s, but 48h + 5s has no hours or minutes. When the seconds are zero
// the text ends in a space, as with 3600s, and the expected strings keep it.
TEST(Durations, ToStringAndMilliseconds) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string want;
    } cases[] = {
        {0s, "0.000 ç244-sçR-"},
        {-5s, "0.000 ç244-sçR-"},
        {2500ms, "2.500 ç244-sçR-"},
        {7045ms, "7.045 ç244-sçR-"},
        {60ms, "0.060 ç244-sçR-"},
        {90s, "1 ç244-minçR- 30 ç244-sçR-"},
        {3600s, "1 ç244-hçR- "},
        {120s, "2 ç244-minçR- "},
        {45s, "45 ç244-sçR-"},
        {std::chrono::hours(48) + 5s, "2 ç244-daysçR- 5 ç244-sçR-"},
        {std::chrono::hours(25) + 65s, "1 ç244-dayçR- 1 ç244-hçR- 1 ç244-minçR- 5 ç244-sçR-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DurationToString(c.d), c.want) << c.d.count();

    EXPECT_EQ(DurationToMilliseconds(-1s), 0);
    EXPECT_EQ(DurationToMilliseconds(1500ms), 1500);
    // Thirty days are 2,592,000,000 ms, more than a signed 32-bit integer holds, so the result
    // stops at 2147483647. Negative spans stop at 0 in the same way.
    EXPECT_EQ(DurationToMilliseconds(std::chrono::hours(24 * 30)), 2147483647);
}

TEST(Paths, ComputedFromEnvironment) {
    // Stands in for the user database: it returns the home directory and an error text, one of
    // which is empty.
    auto db = [](uid_t uid) -> std::pair<std::string, std::string> {
        if (uid == 0) return {"/root", ""};
        if (uid == 1000) return {"/home/ann", ""};
        return {"", "user: unknown userid"};
    };
    // One Environment is reused and changed step by step, so each block below inherits what the
    // earlier ones left in place. `zorrun`, for example, stays set to the end, and from then on
    // `args` alone decides the daemon mode.
    Environment env;
    env.userDBHome = db;

    // Root takes its home from the user database even when HOME points elsewhere.
    env.uid = 0;
    env.home = "/home/mallory";
    env.args = {"--daemon"};
    env.zorrun = "LumoxMode";
    Paths p = ComputePaths(env);
    EXPECT_TRUE(p.daemonMode);
    EXPECT_EQ(p.homeDir, "/root");
    EXPECT_EQ(p.runDir, "/run/kiv");
    EXPECT_EQ(p.socketPath, "/run/kiv/kiv.sock");
    EXPECT_EQ(p.pidFile, "/run/kiv/kiv.pid");
    EXPECT_EQ(p.configFile, "/root/.kiv/config.conf");
    EXPECT_EQ(p.processLogFile, "/var/log/kiv.log");

    // An ordinary user with a runtime directory.
    env.uid = 1000;
    env.home = "/home/ann";
    env.xdgRuntimeDir = "/run/user/1000";
    env.args = {"list"};
    p = ComputePaths(env);
    EXPECT_FALSE(p.daemonMode);
    EXPECT_EQ(p.runDir, "/run/user/1000/kiv");
    // The pid file of an ordinary user goes under the home directory, not into the run directory
    // that holds the socket.
    EXPECT_EQ(p.pidFile, "/home/ann/.kiv/kiv.pid");
    EXPECT_EQ(p.processLogFile, "/home/ann/.kiv/kiv.log");

    // No runtime directory, no HOME: /tmp fallback and the user database.
    env.xdgRuntimeDir.clear();
    env.home.clear();
    p = ComputePaths(env);
    // The uid is part of the fallback name, which keeps users who share /tmp apart.
    EXPECT_EQ(p.runDir, "/tmp/kiv-1000");
    EXPECT_EQ(p.homeDir, "/home/ann");

    // A non-root daemon still logs to the system log file.
    env.args = {"--daemon"};
    p = ComputePaths(env);
    EXPECT_EQ(p.processLogFile, "/var/log/kiv.log");

    // No home anywhere: every path stays empty.
    env.uid = 4242;
    // HOME is still empty and the lookup knows only uids 0 and 1000, so both sources of a home
    // directory fail.
    p = ComputePaths(env);
    EXPECT_FALSE(p.error.empty());
    // rfind with position 0 can match only at the start, which makes it a prefix test. The reason
    // that follows the prefix is left open.
    EXPECT_EQ(p.error.rfind("cannot determine home directory: ", 0), 0u);
    EXPECT_TRUE(p.homeDir.empty() && p.runDir.empty() && p.pidFile.empty());
}

// The flag must be the sole argument and the environment value must match in exact case. Either
// one alone leaves the process a client.
TEST(Paths, DaemonInvocationNeedsBothSignals) {
    EXPECT_TRUE(IsDaemonInvocation({"--daemon"}, "LumoxMode"));
    EXPECT_FALSE(IsDaemonInvocation({"--daemon"}, "lumoxmode"));
    EXPECT_FALSE(IsDaemonInvocation({"--daemon", "x"}, "LumoxMode"));
    EXPECT_FALSE(IsDaemonInvocation({}, "LumoxMode"));
}

TEST(SocketCandidates, OrderDependsOnUid) {
    // The explicit length is needed: built from a plain C string, this would end at the leading
    // zero byte and be empty. On Linux that zero byte marks an abstract socket name, which has no
    // file on disk.
    std::string abstract("\0kiv", 4);
    EXPECT_EQ(SocketCandidatesFor(0, "/run/kiv/kiv.sock"),
              (std::vector<std::string>{"/run/kiv/kiv.sock", abstract}));
    // Ordinary users try the system daemon first, then their own socket. For root both would be
    // the same path, so it is listed once.
    EXPECT_EQ(SocketCandidatesFor(1000, "/tmp/kiv-1000/kiv.sock"),
              (std::vector<std::string>{"/run/kiv/kiv.sock", "/tmp/kiv-1000/kiv.sock", abstract}));
}

TEST(Recovered, LogsLabelFailureAndStackThenGoesOn) {
    CaptureLogs logs;
    bool after = false;
    // The guard runs the function before returning and swallows the exception, which is why the
    // log can be checked right after without waiting.
    Recovered("sampler", [] { throw std::runtime_error("boom"); });
    after = true;
    EXPECT_TRUE(after);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, kiv::logger::Kind::Error);
    // Only the first line is compared, as the stack text below it differs between builds and
    // machines.
    EXPECT_EQ(lines[0].second.rfind("sampler panic: boom\n", 0), 0u);

    Recovered("quiet", [] {});
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(Go, RunsUnderGuard) {
    CaptureLogs logs;
    // Shared ownership lets the task hold the event by itself, whichever of the two threads
    // finishes last.
    auto done = std::make_shared<kiv::sync::Event>();
    Go("task", [done] {
        done->Close();
        throw std::logic_error("late");
    });
    ASSERT_TRUE(done->WaitFor(5s));
    // The event closes before the throw, so waiting for it doesn't prove that the failure has been
    // logged yet. Polling covers that gap.
    ASSERT_TRUE(kivtest::Eventually([&] { return !logs.lines().empty(); }, 5s));
    EXPECT_EQ(logs.lines()[0].second.rfind("task panic: late\n", 0), 0u);
}

TEST(Hooks, NoOpUntilSet) {
    SetLogSink(nullptr);
    Log("dropped"); // must not crash
    LogError(42, 3, "tag");
    CaptureLogs logs;
    LogWarn("w");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].first, kiv::logger::Kind::Warn);
}

TEST(DaemonConfig, SnapshotIsStable) {
    auto before = GetDaemonConfig();
    ASSERT_TRUE(before);
    kiv::config_parser::Config c;
    SetDaemonConfig(c);
    auto after = GetDaemonConfig();
    // Setting a config must publish a new object even when its contents are equal. A reader
    // holding `before` keeps a snapshot that doesn't change under it.
    EXPECT_NE(before.get(), after.get());
}

namespace {

// Both strings hold raw bytes, 32 each for Ed25519, not text or PEM.
struct KeyPair {
    std::string publicKey, privateKey;
};

KeyPair NewKey() {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    KeyPair kp;
    // In and out parameter: it passes in the buffer's room and comes back as the length written.
    // That is 32 for both keys, so it can be used again for the second call.
    size_t n = 32;
    kp.publicKey.resize(32);
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(kp.publicKey.data()), &n);
    kp.privateKey.resize(32);
    EVP_PKEY_get_raw_private_key(k, reinterpret_cast<unsigned char*>(kp.privateKey.data()), &n);
    EVP_PKEY_free(k);
    return kp;
}

std::string Sign(const KeyPair& kp, std::string_view data) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(kp.privateKey.data()),
        32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing and OpenSSL accepts no
    // separate digest for it. It also has to be signed in one call, hence EVP_DigestSign without
    // update steps.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
    std::string sig(64, '\0');
    size_t n = 64;
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(k);
    return sig;
}

} // namespace

TEST(ReleaseSignature, RawAndBase64) {
    KeyPair good = NewKey(), other = NewKey();
    // ReleaseKeys is global, so the built-in list is kept here and put back at the end for
    // whatever test runs next in this process.
    auto saved = ReleaseKeys;
    // The first entry does not decode, which shows that verification passes over it and goes on to
    // the second key.
    ReleaseKeys = {"not base64!", kiv::text::Base64Encode(good.publicKey)};
    std::string data = "release manifest";
    std::string sig = Sign(good, data);

    // A signature is taken either as the 64 raw bytes or as base64 with blanks and line ends
    // around it, as when read from a text file.
    EXPECT_TRUE(VerifyReleaseSignature(data, sig).ok());
    EXPECT_TRUE(
        VerifyReleaseSignature(data, "\n  " + kiv::text::Base64Encode(sig) + " \r\n\t").ok());

    auto bad = VerifyReleaseSignature(data + "x", sig);
    EXPECT_EQ(bad.error(),
              "signature does not verify against the release key(s) compiled into this binary");
    EXPECT_FALSE(VerifyReleaseSignature(data, Sign(other, data)).ok());
    EXPECT_EQ(VerifyReleaseSignature(data, "short").error(),
              "signature is not a base64 ed25519 signature");
    // This is valid base64, but it decodes to 20 bytes instead of 64, so it gets the format error
    // and not the mismatch error.
    EXPECT_EQ(VerifyReleaseSignature(data, kiv::text::Base64Encode("only 20 bytes here..")).error(),
              "signature is not a base64 ed25519 signature");

    // The fingerprint is of the first key only; a first key that does not decode gives "".
    EXPECT_EQ(ReleaseKeyFingerprint(), "");
    ReleaseKeys = {kiv::text::Base64Encode(good.publicKey)};
    std::string fp = ReleaseKeyFingerprint();
    // 64 lowercase hex digits stand for 32 bytes.
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    ReleaseKeys = saved;
}

TEST(Exit, RemovesDaemonFilesOnlyWhenOwned) {
    kivtest::TempDir dir;
    std::string pid = dir.Write("kiv.pid", "123"), sock = dir.Write("kiv.sock", "");
    // EXPECT_EXIT runs the block in a child process, so Exit ends only the child and the globals
    // set there never reach the parent. The files on disk are shared by both, though, so a
    // deletion is visible here afterwards.
    auto run = [&](bool daemon, bool owns) {
        EXPECT_EXIT(
            {
                DaemonMode = daemon;
                PidFile = pid;
                SocketPath = sock;
                if (owns) MarkOwnsDaemonFiles();
                Exit(7);
            },
            ::testing::ExitedWithCode(7), "");
    };
    auto exists = [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0;
    };
    run(true, false); // a second daemon that found another one listening
    EXPECT_TRUE(exists(pid) && exists(sock));
    run(false, true); // a client never removes them
    EXPECT_TRUE(exists(pid) && exists(sock));
    // The one run that deletes comes last, because the checks before it need both files to be
    // present.
    run(true, true);
    EXPECT_FALSE(exists(pid) || exists(sock));
}

TEST(TrimSpace, OnlyTheFourBlanks) {
    EXPECT_EQ(trimSpace(" \t\r\nab c\n "), "ab c");
    // A vertical tab is whitespace to isspace but not to this function, so it stays.
    EXPECT_EQ(trimSpace("\vx\v"), "\vx\v");
    EXPECT_EQ(trimSpace(""), "");
}
