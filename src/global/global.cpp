/*
 * Holds the process-wide state and the helpers that work on it: role, paths, log sink, root
 * configuration, command words, random names, release signatures and the exit. StartUp comes
 * first: it turns the environment into paths through ComputePaths, publishes them in the globals,
 * then installs a log sink, at once for a daemon and on the first logged line for a client. Log
 * calls pass through CallLogHook to whichever sink is stored at that moment. The sink and the
 * configuration are shared pointers swapped atomically, so a reader keeps a consistent object
 * while another thread replaces it. Exit closes the logger and ends the process.
 */
#include "global/global.hpp"
#include "global/command_table.hpp"
#include "runtime/runtime.hpp"
#include "sync/immortal.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

#include "text/style.hpp"
#include "text/text.hpp"

#ifndef KIV_RELEASE_KEY
#define KIV_RELEASE_KEY ""
#endif

namespace kiv::global {

// These stay false or empty until StartUp fills them; when no home directory is found, only
// DaemonMode is set and the paths remain empty.
bool DaemonMode = false;
std::string HomeDir;
std::string RunDir;
std::string SocketPath;
std::string PidFile;
std::string ConfigFile;
std::string ProcessLogFile;

// Base64 text of raw public keys; VerifyReleaseSignature tries them in order, while
// ReleaseKeyFingerprint looks at the first one alone.
std::vector<std::string> ReleaseKeys = {KIV_RELEASE_KEY};

// The names and aliases of the command table, in its order.
const std::vector<std::string> KnownCommands = [] {
    std::vector<std::string> words;
    // An entry without a name is skipped whole, so its aliases do not appear either. Each word is
    // copied into a string of its own.
    for (const auto& c : commandTable)
        if (!c.name.empty()) ForEachWord(c, [&](std::string_view w) { words.emplace_back(w); });
    return words;
}();

namespace {

// Replaced as a whole by SetLogSink and never edited in place, so a thread inside the old hook is
// not disturbed.
std::atomic<std::shared_ptr<const LogHook>>& logSink =
    sync::Immortal<std::atomic<std::shared_ptr<const LogHook>>>();
// Owns the logger; stays null when building it failed or when a client has not logged yet.
std::shared_ptr<logger::Logger> processLogger;
// Starts as a default configuration, so GetDaemonConfig returns a usable object even before the
// first SetDaemonConfig.
std::atomic<std::shared_ptr<const config_parser::Config>>& daemonConfig =
    sync::Immortal<std::atomic<std::shared_ptr<const config_parser::Config>>>(
        std::make_shared<const config_parser::Config>());
// Goes from false to true once and is not reset; Exit reads it before it removes files.
std::atomic<bool> ownsDaemonFiles{false};

// Returns the home directory and an empty error, or an empty home and the reason.
std::pair<std::string, std::string> userDBHomeOf(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* res = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    // getpwuid_r returns its error code directly instead of setting errno. A zero code with a null
    // result means that the uid has no entry.
    if (rc != 0) return {"", std::strerror(rc)};
    if (!res) return {"", "user: unknown userid " + std::to_string(uid)};
    if (!pw.pw_dir || !*pw.pw_dir)
        return {"", "user: no home directory for uid " + std::to_string(uid)};
    // pw_dir points into buf, so it must be copied into the returned string before buf is
    // destroyed.
    return {pw.pw_dir, ""};
}

// An unset variable and one set to nothing look the same to the caller, and std::string is never
// built from a null pointer.
std::string getenvOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Code points of a UTF-8 text; an invalid byte counts as one character.
std::u32string codePoints(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the sequence length; 0 marks a byte that cannot start one,
        // such as a stray continuation byte.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte, and each continuation byte adds six
        // more. For C3 A9: C3 & 1F is 3, then 3 << 6 | 29 gives E9, the letter é.
        char32_t cp = len == 1 ? c : (c & (0x7F >> len));
        bool bad = false;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) bad = true;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Only one byte is skipped after a broken sequence, so a valid character right behind the
        // bad lead byte is still decoded.
        if (bad) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

} // namespace

// Both signs are needed: the ZORRUN value and "--daemon" as the sole argument. With one more
// argument the process is a client.
bool IsDaemonInvocation(const std::vector<std::string>& args, std::string_view zorrun) {
    return zorrun == "LumoxMode" && args.size() == 1 && args[0] == "--daemon";
}

// Derives each path from env alone and touches no file. For uid 1000 with home /home/u and
// XDG_RUNTIME_DIR /run/user/1000, the socket is /run/user/1000/kiv/kiv.sock and the pid file
// /home/u/.kiv/kiv.pid.
Paths ComputePaths(const Environment& env) {
    Paths p;
    p.daemonMode = IsDaemonInvocation(env.args, env.zorrun);
    // Root never takes its home from HOME: a daemon started from another user's shell must
    // not read that user's files as its own root configuration.
    std::string home = env.uid == 0 ? "" : env.home;
    if (home.empty()) {
        // userDBHome may be unset; calling an empty std::function would throw, so that case
        // becomes an ordinary error text.
        auto [dbHome, err] = env.userDBHome
                                 ? env.userDBHome(env.uid)
                                 : std::pair<std::string, std::string>{"", "no user database"};
        if (dbHome.empty()) {
            p.error = "cannot determine home directory: " + err;
            return p;
        }
        home = dbHome;
    }
    p.homeDir = home;
    if (env.uid == 0) {
        p.runDir = "/run/kiv";
    } else if (!env.xdgRuntimeDir.empty()) {
        p.runDir = env.xdgRuntimeDir + "/kiv";
    } else {
        p.runDir = "/tmp/kiv-" + std::to_string(env.uid);
    }
    p.socketPath = p.runDir + "/kiv.sock";
    p.pidFile = env.uid == 0 ? p.runDir + "/kiv.pid" : home + "/.kiv/kiv.pid";
    p.configFile = home + "/.kiv/config.conf";
    // A daemon of an ordinary user gets the /var/log path too; buildProcessLogger moves to RunDir
    // if that file cannot be opened.
    p.processLogFile = p.daemonMode ? "/var/log/kiv.log" : home + "/.kiv/kiv.log";
    return p;
}

Environment ProcessEnvironment(int argc, char** argv) {
    Environment env;
    for (int i = 1; i < argc; ++i)
        env.args.emplace_back(argv[i]);
    env.zorrun = getenvOr("ZORRUN");
    env.home = getenvOr("HOME");
    env.xdgRuntimeDir = getenvOr("XDG_RUNTIME_DIR");
    env.uid = ::getuid();
    env.userDBHome = userDBHomeOf;
    return env;
}

namespace {

// Builds the process logger and points the log hooks at it; problems go to standard output.
void buildProcessLogger() {
    logger::Config c;
    c.Destination = "file:" + ProcessLogFile;
    c.TimeStampFormat = "ç214-%Y-%m-%d %Tç59-.%FçR-";
    c.ParseColors = true;
    c.AlignLines = true;
    c.Prefix = DaemonMode ? "ç64-[ç82-kivç64-]çR-" : "ç64-[ç51-cliç64-]çR-";
    auto built = logger::New({c});
    // The retry is for a daemon only, and is pointless when the failed file already is the
    // fallback one.
    if (DaemonMode && (!built.error.empty() || !built.logger) && !RunDir.empty() &&
        ProcessLogFile != RunDir + "/kiv.log") {
        // A daemon that cannot write its usual log (an ordinary user's, for one) logs in its
        // private directory instead, and says so where someone may read it.
        if (built.logger) built.logger->Close();
        const std::string fallback = RunDir + "/kiv.log";
        std::cerr << "kiv: cannot open " << ProcessLogFile << " (" << built.error
                  << ") — logging to " << fallback << std::endl;
        // Mode 0700 keeps other users out of a newly made directory; one that already exists is
        // accepted as it is. A failed mkdir is reported, and the open below is still tried.
        if (::mkdir(RunDir.c_str(), 0700) != 0 && errno != EEXIST)
            std::cerr << "kiv: mkdir " << RunDir << ": " << std::strerror(errno) << std::endl;
        // The global follows the change, so its readers see the file really in use.
        ProcessLogFile = fallback;
        c.Destination = "file:" + ProcessLogFile;
        built = logger::New({c});
    }
    if (!built.error.empty() || !built.logger) {
        std::cout << built.error << std::endl;
        if (built.logger) built.logger->Close();
        SetLogSink(nullptr);
        return;
    }
    processLogger = built.logger;
    // The sink holds a weak pointer, so it does not keep the logger alive; once the logger is
    // gone, lines are dropped.
    std::weak_ptr<logger::Logger> weak = processLogger;
    SetLogSink([weak](logger::Kind k, std::string_view msg, const logger::LineMeta& meta) {
        if (auto l = weak.lock()) l->Write(k, msg, meta);
    });
}

} // namespace

// Must run before the paths are used. Each early return leaves the process without a log sink from
// here, after printing the reason.
void StartUp(int argc, char** argv) {
    Paths p = ComputePaths(ProcessEnvironment(argc, argv));
    // Set ahead of the error check, so the role is right even when no path could be worked out.
    DaemonMode = p.daemonMode;
    if (!p.error.empty()) {
        std::cout << p.error << std::endl;
        return;
    }
    HomeDir = p.homeDir;
    RunDir = p.runDir;
    SocketPath = p.socketPath;
    PidFile = p.pidFile;
    ConfigFile = p.configFile;
    ProcessLogFile = p.processLogFile;

    std::error_code ec;
    std::filesystem::path dir = HomeDir + "/.kiv";
    // An existing directory is not an error here, so repeated starts pass through.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::cout << "mkdir " << dir.string() << ": " << ec.message() << std::endl;
        return;
    }
    ::chmod(dir.c_str(), 0755);

    if (DaemonMode) {
        buildProcessLogger();
        return;
    }
    // A client logs rarely: its log file and writer are made by the first line it logs.
    SetLogSink([](logger::Kind k, std::string_view msg, const logger::LineMeta& meta) {
        static std::once_flag once;
        // Threads that log at the same time wait here until the one build is done. The build
        // replaces this very sink; it stays alive because CallLogHook holds a reference, and the
        // current line is then written directly.
        std::call_once(once, [] { buildProcessLogger(); });
        if (auto l = processLogger) l->Write(k, msg, meta);
    });
}

// An empty function is stored as null, which turns logging off.
void SetLogSink(LogHook sink) {
    if (sink)
        logSink.store(std::make_shared<const LogHook>(std::move(sink)));
    else
        logSink.store(nullptr);
}

void CallLogHook(logger::Kind kind, std::string_view message, const logger::LineMeta& meta) {
    // The local pointer keeps the hook alive through the call, even if SetLogSink replaces it
    // meanwhile.
    auto sink = logSink.load();
    if (sink && *sink) (*sink)(kind, message, meta);
}

std::shared_ptr<logger::Logger> ProcessLogger() {
    return processLogger;
}

// The caller keeps its snapshot for as long as it holds the pointer; a later SetDaemonConfig shows
// up only in a new call.
ConfigPtr GetDaemonConfig() {
    return daemonConfig.load();
}

void SetDaemonConfig(config_parser::Config c) {
    daemonConfig.store(std::make_shared<const config_parser::Config>(std::move(c)));
}

bool IsKnownCommand(std::string_view word) {
    return !word.empty() && FindCommand(word) != nullptr;
}

bool WantsHelp(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "-h" || a == "--help") return true;
    return false;
}

// Tests the shape and not whether such a signal exists: "sigfoo" passes by its prefix in any
// letter case, and "9" passes as a number.
bool LooksLikeSignal(std::string_view word) {
    if (word.empty()) return false;
    std::string up = text::ToUpper(word);
    if (up.rfind("SIG", 0) == 0) return true;
    return text::ParseInt(word).has_value();
}

// Counts edits in code points, so replacing one accented letter costs 1, not one per byte. A
// single row of the distance table is kept and overwritten for each character of a.
int levenshtein(std::string_view a, std::string_view b) {
    std::u32string x = codePoints(a), y = codePoints(b);
    if (x.empty()) return static_cast<int>(y.size());
    if (y.empty()) return static_cast<int>(x.size());
    std::vector<int> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j)
        row[j] = static_cast<int>(j);
    for (size_t i = 1; i <= x.size(); ++i) {
        int diag = row[0];
        row[0] = static_cast<int>(i);
        for (size_t j = 1; j <= y.size(); ++j) {
            // Saves the previous row's value before it is overwritten; it is the diagonal for the
            // next column. For "ab" and "b" the last cell goes 1, 1, 1, so the distance is 1.
            int up = row[j];
            int cost = x[i - 1] == y[j - 1] ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
            diag = up;
        }
    }
    return row[y.size()];
}

std::pair<std::string, bool> FuzzyMatch(std::string_view input,
                                        const std::vector<std::string>& candidates) {
    if (candidates.empty()) return {"", false};
    std::string in = text::ToLower(input);
    int n = static_cast<int>(input.size());
    // Two edits are allowed for short words and two fifths of the length beyond: 5 bytes allow 2,
    // 10 allow 4. "strat" reaches "start" with 2 edits.
    int limit = std::max(2, (2 * n) / 5);
    int best = 999;
    const std::string* bestCand = nullptr;
    for (const auto& c : candidates) {
        int d = levenshtein(in, text::ToLower(c));
        // The strict comparison lets the earlier candidate win a tie.
        if (d < best) {
            best = d;
            bestCand = &c;
        }
    }
    // The distance must also be below the input's length; otherwise a two-letter word would match
    // another that shares no letter with it.
    if (bestCand && best <= limit && best < n) return {*bestCand, true};
    return {"", false};
}

// The stack is taken here, so under Recovered it shows the place of the catch, not of the throw.
void ReportPanic(std::string_view label, std::string_view what) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    std::string msg;
    msg.append(label).append(" panic: ").append(what).append("\n").append(trace.str());
    LogError(msg);
}

void Go(std::string label, std::function<void()> fn) {
    static std::once_flag reporter;
    std::call_once(reporter, [] { runtime::SetPanicReporter(ReportPanic); });
    // The task name needs its own copy: label is moved into the closure, and the order in which
    // the two arguments are evaluated is not fixed.
    auto l = label;
    runtime::Post([label = std::move(label), fn = std::move(fn)] { Recovered(label, fn); },
                  std::move(l));
}

std::string RandomBytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what has arrived.
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("cryptographic random source unavailable: ") +
                                     std::strerror(errno));
        }
        got += static_cast<size_t>(r);
    }
    return out;
}

std::string RandomHash() {
    static constexpr std::string_view alphabet =
        "abcdefghjkmnpqrstuvwxyz23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
    static_assert(alphabet.size() == 55);
    std::string raw = RandomBytes(18);
    std::string out;
    out.reserve(20);
    for (size_t i = 0; i < raw.size(); ++i) {
        if (i == 6 || i == 12) out.push_back('-');
        // The cast gives a value from 0 to 255 whether or not char is signed. Byte 200 gives 200 %
        // 55 = 35, the letter "E".
        out.push_back(alphabet[static_cast<unsigned char>(raw[i]) % alphabet.size()]);
    }
    return out;
}

void MarkOwnsDaemonFiles() {
    ownsDaemonFiles.store(true);
}

// _Exit runs no destructors or atexit handlers and need not flush stdio, so output and log must be
// finished by hand first.
void Exit(int code) {
    std::cout.flush();
    std::fflush(stdout);
    logger::FlushStandardStreams();
    // Closing drains the file queue, so the last lines of the process log are not lost.
    if (auto l = processLogger) l->Close();
    // A client, or a daemon that never got its own socket, must leave the files of a running
    // daemon alone.
    if (DaemonMode && ownsDaemonFiles.load() && !PidFile.empty()) {
        ::unlink(PidFile.c_str());
        ::unlink(SocketPath.c_str());
    }
    std::_Exit(code);
}

std::string DurationToString(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    if (d.count() < 0) d = nanoseconds(0);
    long long s = duration_cast<seconds>(d).count();
    long long ms = duration_cast<milliseconds>(d).count() % 1000;
    long long days = s / 86400, hours = (s % 86400) / 3600, minutes = (s % 3600) / 60,
              secs = s % 60;
    std::string out;
    // Zero parts are left out: 3605 s has no minutes and reads "1 h 5 s".
    auto unit = [&](long long v, const std::string& plural, const std::string& single) {
        if (v > 1)
            out += std::to_string(v) + plural;
        else if (v == 1)
            out += std::string("1") + single;
    };
    unit(days, " " + style::Dim("days") + " ", " " + style::Dim("day") + " ");
    unit(hours, " " + style::Dim("h") + " ", " " + style::Dim("h") + " ");
    unit(minutes, " " + style::Dim("min") + " ", " " + style::Dim("min") + " ");
    // Below ten seconds the milliseconds are shown, so 2.05 s reads "2.050 s". From one minute on,
    // zero seconds are omitted.
    if (s < 10) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld.%03lld", secs, ms);
        out += buf;
        out += " " + style::Dim("s");
    } else if (s < 60 || secs > 0) {
        out += std::to_string(secs) + " " + style::Dim("s");
    }
    return out;
}

// Drops fractions, so 1.9 ms gives 1; negative values become 0, and values beyond the int32_t
// range stop at its maximum, about 24.8 days.
int32_t DurationToMilliseconds(std::chrono::nanoseconds d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms <= 0) return 0;
    if (ms >= 2147483647) return 2147483647;
    return static_cast<int32_t>(ms);
}

std::vector<std::string> SocketCandidatesFor(uid_t uid, const std::string& socketPath) {
    std::vector<std::string> out{"/run/kiv/kiv.sock"};
    // Root's own socket is the first entry already, so it is not listed twice.
    if (uid != 0) out.push_back(socketPath);
    // The explicit length is needed because the name begins with a NUL byte, where a plain C
    // string would end.
    out.push_back(std::string("\0kiv", 4));
    return out;
}

std::vector<std::string> SocketCandidates() {
    return SocketCandidatesFor(::getuid(), SocketPath);
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

namespace {
bool ed25519Verify(std::string_view key, std::string_view data, std::string_view sig) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the data is passed in one call. A
    // failed allocation counts as a failed check.
    bool ok =
        ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}
} // namespace

Result<void> VerifyReleaseSignature(std::string_view data, std::string_view signature) {
    std::string sig;
    // 64 bytes are taken as the raw signature. This cannot be confused with the text form, since
    // 64 bytes in padded base64 take 88 characters.
    if (signature.size() == 64) {
        sig = signature;
    } else {
        auto decoded = text::Base64Decode(trimSpace(signature));
        if (!decoded || decoded->size() != 64)
            return Fail("signature is not a base64 ed25519 signature");
        sig = *decoded;
    }
    for (const auto& k : ReleaseKeys) {
        auto key = text::Base64Decode(k);
        // An entry that does not decode to a 32-byte key is passed over; one matching key among
        // the rest is enough.
        if (!key || key->size() != 32) continue;
        if (ed25519Verify(*key, data, sig)) return Ok();
    }
    return Fail("signature does not verify against the release key(s) compiled into this binary");
}

// Hashes the decoded key bytes, not their base64 text, and gives 64 hex digits, or an empty string
// when there is no decodable first key.
std::string ReleaseKeyFingerprint() {
    if (ReleaseKeys.empty()) return "";
    auto key = text::Base64Decode(ReleaseKeys.front());
    if (!key) return "";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key->data()), key->size(), digest);
    return text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

} // namespace kiv::global
