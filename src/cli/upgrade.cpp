/*
 * Carries out the client's `verify`, `upgrade` and `uninstall` commands. An upgrade picks the key,
 * fetches the release manifest, compares versions, asks for consent, then fetches the install
 * script and runs it from a private temporary directory. Both downloads go through one function
 * that returns the bytes only after their signature was checked. The key choice is kept in a
 * file-wide variable, so releaseKey has to run before any signature check. Uninstall stops the
 * daemon first and then removes files, collecting the paths that failed for its exit status.
 */
#include "cli/upgrade.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include "cli/client.hpp"
#include "cli/help.hpp"
#include "cli/output.hpp"
#include "global/durations.hpp"
#include "global/paths.hpp"
#include "global/release.hpp"
#include "global/version.hpp"
#include "telemetry/telemetry.hpp"
#include "text/text.hpp"
#include "tlsclient/tlsclient.hpp"

#ifndef KIV_RELEASE_BASE
// Can be set when compiling; at run time a non-empty KIV_UPGRADE_BASE takes precedence over it,
// see upgradeBase.
#define KIV_RELEASE_BASE ""
#endif

// POSIX leaves this declaration to the program. It is the default environment for runProgram and
// the starting point of the one the install script gets.
extern char** environ;

namespace kiv::cli {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

// 1 MiB, the limit for the manifest and the install script, each of which is held in memory whole.
constexpr size_t kFileLimit = 1048576;
constexpr size_t kSignatureLimit = 4096;
// 512 MiB (536870912 bytes). It is larger than the download limit because `kiv verify` reads any
// local file the user names.
constexpr size_t kVerifyFileLimit = size_t{512} << 20;
// Run after an upgrade to check the configuration: this process is still the old program, so the
// check has to start the file on disk.
constexpr const char* kInstalledProgram = "/usr/sbin/kiv";

// Where the key that signatures are checked against came from.
enum class KeySource { None, Build, Environment };

// Set by releaseKey and read by verifySignature and keyShown, which word their messages by it.
KeySource keySource = KeySource::None;

// The build's key, or when the build has none the one $KIV_RELEASE_KEY names. None when
// there is none at all: nothing can be verified.
KeySource releaseKey() {
    // A single non-empty build key is enough to return here, so the environment variable cannot
    // replace or add to the keys of a build that has one.
    for (const auto& k : global::ReleaseKeys)
        if (!k.empty()) return keySource = KeySource::Build;
    const char* env = std::getenv("KIV_RELEASE_KEY");
    if (!env || !*env) return keySource = KeySource::None;
    // Replaces the whole list, so later checks use the environment's key alone.
    global::ReleaseKeys = {env};
    return keySource = KeySource::Environment;
}

// The key signatures are checked against, as a reader should know it: a key from the
// environment is the operator's, not a release key of this build.
std::string keyShown() {
    return std::string(keySource == KeySource::Environment ? "key from KIV_RELEASE_KEY "
                                                           : "release key ") +
           global::ReleaseKeyFingerprint().substr(0, 16) + "…";
}

// The check itself is the library call; the rest only rewords a failure when the key came from the
// environment, so that the message does not speak of a compiled-in key.
Result<void> verifySignature(const std::string& data, const std::string& signature) {
    auto ok = global::VerifyReleaseSignature(data, signature);
    if (ok || keySource != KeySource::Environment) return ok;
    std::string why = ok.error();
    // Has to match the wording of VerifyReleaseSignature's error. If that text changes, the error
    // still comes through, only without the replacement.
    const std::string_view built = "the release key(s) compiled into this binary";
    if (const auto at = why.find(built); at != std::string::npos)
        why.replace(at, built.size(), "the " + keyShown());
    return Fail(why);
}

// Reads at most `limit` bytes of `path`; more is an error.
Result<std::string> readLimited(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("open " + path + ": " + std::strerror(errno));
    // A regular file that is too large is refused before any of it is read.
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                          static_cast<uint64_t>(st.st_size) > limit)
        return Fail(path + " is larger than " + std::to_string(limit) + " bytes");
    std::string out;
    char buf[65536];
    // The limit is checked again here because a pipe or device has no size to test beforehand, and
    // a file may grow. At most one 64 KiB block beyond the limit is held before the refusal.
    while (in) {
        in.read(buf, sizeof buf);
        // The last read usually comes up short and sets the fail state, but its bytes still count,
        // so gcount is appended before the loop tests the stream.
        out.append(buf, static_cast<size_t>(in.gcount()));
        if (out.size() > limit)
            return Fail(path + " is larger than " + std::to_string(limit) + " bytes");
    }
    if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
    return out;
}

// Turns a wait status into words, such as "exit status 3" for a normal exit with code 3, or
// "signal: " and the signal's name for a killed process.
std::string statusText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Runs `argv` (argv[0] a path, or a name looked up on PATH) and waits; the output is
// discarded when `quiet`. An error names why it failed or how it ended.
Result<void> runProgram(const std::vector<std::string>& argv, bool quiet,
                        const std::vector<std::string>* env = nullptr) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        // Only output and error output are redirected; standard input stays the caller's in both
        // modes.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    // The pointers borrow the strings of `argv`, which must stay unchanged until the spawn call
    // returns. The cast is needed because the interface takes pointers to non-const characters.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (const auto& e : *env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = 0;
    // Text still buffered in std::cout would otherwise appear after the child's output.
    std::cout.flush();
    const int rc =
        posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number instead of setting errno, hence `rc` in the message.
    if (rc != 0) return Fail("fork/exec " + argv[0] + ": " + std::strerror(rc));
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would be left unreaped and its
    // result lost.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return Fail(std::string("wait: ") + std::strerror(errno));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(statusText(status));
    return Ok();
}

// The full path of an executable `name` on PATH, or empty.
std::string lookPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    // An empty PATH entry stands for the current directory. The first regular file that may be
    // executed wins.
    for (const auto& dir : text::Split(path, ":")) {
        const std::string candidate = text::JoinPath(dir.empty() ? "." : dir, name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Uses lstat, so a symbolic link whose target is gone still counts as existing and uninstall can
// remove it.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// ---- the HTTPS download ----

struct Target {
    // `host` is used for connecting and for the certificate's name, while `hostHeader` is the form
    // with any port that goes into the request. `target` is path and query; `auth` is empty when
    // the URL carries no credentials.
    std::string host, port, target, hostHeader, auth;
};

// Every error names the URL through shownURL, so a password in it does not reach the terminal.
Result<Target> splitURL(std::string_view text) {
    auto u = urls::parse_absolute_uri(text);
    if (!u) return Fail("parse " + shownURL(text) + ": " + u.error().message());
    if (u->scheme_id() != urls::scheme::https)
        return Fail("unsupported scheme in " + shownURL(text) + ": only https is fetched");
    Target t;
    t.host = u->host_address();
    if (t.host.empty()) return Fail("no host in " + shownURL(text));
    t.port = u->has_port() ? std::string(u->port()) : "443";
    t.target = std::string(u->encoded_target());
    if (t.target.empty()) t.target = "/";
    t.hostHeader = std::string(u->encoded_host_and_port());
    // The user and password are decoded from their percent encoding before they are joined and
    // encoded for the header.
    if (u->has_userinfo())
        t.auth = "Basic " +
                 text::Base64Encode(std::string(u->user()) + ":" + std::string(u->password()));
    return t;
}

// Does one GET request as a coroutine and leaves either the body or an error in `out`. `out` stays
// empty while the request is under way, which is how httpGet recognises a timeout. `t` is taken by
// value so that it lives in the coroutine; `tls` and `out` are references and must outlive it.
asio::awaitable<void> fetch(asio::ssl::context& tls, Target t, size_t limit,
                            std::optional<Result<std::string>>& out) {
    auto ex = co_await asio::this_coro::executor;
    // Used as `co_return fail(...)`: the coroutine returns nothing, the error travels through
    // `out`.
    auto fail = [&](std::string m) { out.emplace(Fail(std::move(m))); };
    beast::error_code ec;
    tcp::resolver resolver(ex);
    auto eps = co_await resolver.async_resolve(t.host, t.port,
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("dial " + t.host + ": " + ec.message());
    beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
    co_await beast::get_lowest_layer(stream).async_connect(
        eps, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("dial " + t.host + ":" + t.port + ": " + ec.message());
    // The expected name has to be set before the handshake, since that is where the certificate is
    // checked.
    if (!tlsclient::NamePeer(stream.native_handle(), t.host))
        co_return fail("tls: cannot check the name " + t.host);
    co_await stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("tls: " + ec.message());

    // 11 means HTTP/1.1.
    http::request<http::empty_body> req(http::verb::get, t.target, 11);
    req.set(http::field::host, t.hostHeader);
    req.set(http::field::user_agent, std::string("kiv/") + global::Version);
    if (!t.auth.empty()) req.set(http::field::authorization, t.auth);
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("write request: " + ec.message());

    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // The limit applies once the status is known, so that a refusal reads as its status.
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buf, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("read response: " + ec.message());
    // Redirects are not followed: a 302 ends here as "HTTP 302", like every status other than 200.
    if (parser.get().result_int() != 200)
        co_return fail("HTTP " + std::to_string(parser.get().result_int()));
    // A declared length over the limit is refused before the body is read. A body sent without a
    // length is caught by the parser's limit during the read below.
    if (auto length = parser.content_length(); length && *length > limit)
        co_return fail("larger than " + std::to_string(limit) + " bytes");
    parser.body_limit(limit);
    co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit)
        co_return fail("larger than " + std::to_string(limit) + " bytes");
    if (ec) co_return fail("read body: " + ec.message());
    // The result is stored before the closing handshake, so a server that closes slowly or badly
    // cannot turn a complete download into an error.
    out.emplace(std::move(parser.get().body()));
    // Gives the closing handshake one second; its outcome is ignored.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

// Builds the directory name of a release: 2, 20, 1 gives "v2.20.1".
std::string versionDir(const Version& v) {
    return "v" + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
           std::to_string(v.patch);
}

// The upgrade's own directory, removed with its content on every way out.
class TempDir {
public:
    // Must succeed before path() is used. mkdtemp replaces the X characters in place and creates
    // the directory for this user only.
    Result<void> Create() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = text::JoinPath(tmp && *tmp ? tmp : "/tmp", "kiv-upgrade-XXXXXX");
        if (!::mkdtemp(tmpl.data())) return Fail("mkdir " + tmpl + ": " + std::strerror(errno));
        // Set only after success, so that the destructor never tries to remove a directory that
        // was not created here.
        path_ = tmpl;
        return Ok();
    }
    ~TempDir() {
        if (!path_.empty()) (void)removeTree(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode) {
    // O_EXCL makes an existing file, or a link under that name, an error instead of writing
    // through it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close may change errno, so the cause of the failed write is saved first.
            const int e = errno;
            ::close(fd);
            return Fail("write " + path + ": " + std::strerror(e));
        }
        done += static_cast<size_t>(n);
    }
    // The umask can take bits away from the mode given to open; fchmod sets it exactly. The result
    // of close counts because some file systems report a write error only there.
    if (::fchmod(fd, mode) != 0 || ::close(fd) != 0)
        return Fail("write " + path + ": " + std::strerror(errno));
    return Ok();
}

// Removes everything below the open directory `dir` (closed here).
Result<void> emptyDir(int dir, const std::string& shown) {
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* d = ::fdopendir(dir);
    if (!d) {
        const int e = errno;
        ::close(dir);
        return Fail(shown + ": " + std::strerror(e));
    }
    // Keeps the first error only and goes on, so one stubborn entry does not stop the rest from
    // being removed.
    Result<void> result = Ok();
    while (dirent* ent = ::readdir(d)) {
        const std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        const std::string sub = shown + "/" + name;
        // Tries every entry as a file first, which saves a stat call. For a directory unlinkat
        // fails with EISDIR on Linux or EPERM by POSIX, and only those two go on to the steps
        // below.
        if (::unlinkat(dirfd(d), name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) {
            if (result.ok()) result = Fail(sub + ": " + std::strerror(errno));
            continue;
        }
        // A directory (O_NOFOLLOW: a link put in its place meanwhile is not entered).
        const int child =
            ::openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            if (result.ok()) result = Fail(sub + ": " + std::strerror(errno));
            continue;
        }
        // The recursive call takes over `child` and closes it, so it is not closed here.
        if (auto r = emptyDir(child, sub); !r && result.ok()) result = r;
        // If something inside could not be removed, this fails too because the directory is not
        // empty; `result` then already holds the more useful inner error.
        if (::unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result.ok())
            result = Fail(sub + ": " + std::strerror(errno));
    }
    ::closedir(d);
    return result;
}

} // namespace

// Removes a file, a link or a whole directory; a path that does not exist counts as success. A
// symbolic link is removed itself and its target is left alone, because lstat does not follow it.
Result<void> removeTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Ok() : Fail(path + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
        return Fail(path + ": " + std::strerror(errno));
    }
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return Fail(path + ": " + std::strerror(errno));
    auto inner = emptyDir(dir, path);
    // The final rmdir decides: if the directory is gone, an error noted on the way no longer
    // matters.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return Ok();
    // When emptying went well the reason is rmdir's own; otherwise the inner error names the entry
    // that was in the way.
    return inner ? Fail(path + ": " + std::strerror(errno)) : inner;
}

std::string upgradeBase() {
    if (const char* env = std::getenv("KIV_UPGRADE_BASE"); env && *env) {
        std::string_view b = env;
        // Callers append "/downloads/...", so trailing slashes would be doubled. A value made only
        // of slashes ends up empty, which cliUpgrade reports as no server.
        while (!b.empty() && b.back() == '/')
            b.remove_suffix(1);
        return std::string(b);
    }
    return KIV_RELEASE_BASE;
}

// Returns the URL without user name and password, for messages only; requests use the full text.
std::string shownURL(std::string_view url) {
    auto u = urls::parse_uri_reference(url);
    if (!u || !u->has_userinfo()) {
        // Not a URL the parser takes: still cut anything before an "@" of the authority.
        const auto scheme = url.find("://");
        if (scheme == std::string_view::npos) return std::string(url);
        const auto start = scheme + 3;
        const auto end = url.find_first_of("/?#", start);
        // Looks for the last "@" before the path, query or fragment, so an authority "a@b@host" is
        // cut down to "host" and an "@" in the path is left alone.
        const auto at = url.substr(start, end - start).rfind('@');
        if (at == std::string_view::npos) return std::string(url);
        return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
    }
    urls::url copy(*u);
    copy.remove_userinfo();
    return std::string(copy.buffer());
}

// Runs one request and blocks until it is done or the time is up. The timeout covers name lookup,
// connection, handshake and body together.
Result<std::string> httpGet(const HttpClient& client, std::string_view url, size_t limit) {
    auto target = splitURL(url);
    if (!target) return Fail(target.error());
    auto tls = tlsclient::Context();
    // `out` and `tls` are declared outside the block so that they outlive the io_context.
    // Destroying the context also destroys a coroutine that is still waiting, and after that
    // nothing writes to `out`.
    std::optional<Result<std::string>> out;
    {
        asio::io_context ioc;
        asio::co_spawn(ioc, fetch(tls, std::move(*target), limit, out), asio::detached);
        ioc.run_for(client.timeout);
    }
    if (!out)
        return Fail("request timed out after " +
                    global::DurationToString(std::chrono::nanoseconds(client.timeout)));
    return std::move(*out);
}

// Fetches a file and its signature and checks one against the other. The file's bytes are returned
// only when the check passed; releaseKey must have been called before.
Result<std::string> fetchSigned(const HttpClient& client, std::string_view url, size_t limit) {
    const std::string shown = shownURL(url);
    auto file = httpGet(client, url, limit);
    if (!file) return Fail(shown + ": " + file.error());
    // The suffix is appended to the URL's text, which works only for a URL without query or
    // fragment; cliUpgrade checks its base for that.
    auto sig = httpGet(client, std::string(url) + ".sig", kSignatureLimit);
    if (!sig)
        return Fail(shown + ".sig: " + sig.error() +
                    " — no signature is published for this file, and only signed releases "
                    "are installed");
    if (auto ok = verifySignature(*file, *sig); !ok)
        return Fail(shown + ": signature check FAILED — not installing (" + ok.error() + ")");
    return file;
}

// Accepts surrounding blanks and one leading "v", then exactly three groups of digits. Leading
// zeros pass, so "2.20.00" gives 2, 20, 0; a caller that needs the exact text has to compare it
// itself.
Result<Version> parseVersion(std::string_view input) {
    const auto refuse = [&] { return Fail("version " + text::Quote(input) + " is not X.Y.Z"); };
    std::string_view s = text::TrimSpace(input);
    if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    const auto parts = text::Split(s, ".");
    if (parts.size() != 3) return refuse();
    int nums[3] = {};
    for (size_t i = 0; i < 3; ++i) {
        const std::string& p = parts[i];
        // Nine digits give at most 999999999, which fits an int, so stoi below cannot overflow.
        if (p.empty() || p.size() > 9) return refuse();
        for (char c : p)
            if (c < '0' || c > '9') return refuse();
        nums[i] = std::stoi(p);
    }
    return Version{nums[0], nums[1], nums[2]};
}

// Gives -1, 0 or 1 for `a` below, equal to or above `b`, or the parse error of the first text that
// is not a version.
Result<int> compareVersions(std::string_view a, std::string_view b) {
    auto va = parseVersion(a);
    if (!va) return Fail(va.error());
    auto vb = parseVersion(b);
    if (!vb) return Fail(vb.error());
    return *va < *vb ? -1 : *va == *vb ? 0 : 1;
}

// Exit status 0 means the signature matches, 1 that it does not or that there is no key, and 2
// wrong usage or a file that could not be read. Words after the second are ignored.
int cliVerify(const std::vector<std::string>& words) {
    if (words.size() < 2) {
        writeLine("Usage: kiv verify <file> <file.sig>");
        return 2;
    }
    const KeySource key = releaseKey();
    if (key == KeySource::None) {
        writeLine("Error: no release key is configured in this build (KIV_RELEASE_KEY)");
        return 1;
    }
    auto file = readLimited(words[0], kVerifyFileLimit);
    if (!file) {
        writeLine("Error: " + file.error());
        return 2;
    }
    auto sig = readLimited(words[1], kSignatureLimit);
    if (!sig) {
        writeLine("Error: " + sig.error());
        return 2;
    }
    if (auto ok = verifySignature(*file, *sig); !ok) {
        writeLine("signature INVALID: " + ok.error());
        return 1;
    }
    writeLine("signature OK (" + keyShown() + ")");
    return 0;
}

// Exit status 0 means upgraded or already up to date, 1 refused, cancelled or failed, and 2
// installed but with no daemon answering afterwards. Nothing on the system is changed before the
// consent step.
int cliUpgrade(const std::vector<std::string>& words) {
    if (!rejectUnknownFlags("upgrade", words,
                            {"--force", "--yes", "-y", "--allow-downgrade", "--version"}))
        return 1;
    bool yes = false, force = false, downgrade = false;
    std::string requested;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-y" || w == "--yes") yes = true;
        if (w == "--force") force = true;
        if (w == "--allow-downgrade") downgrade = true;
        if (w == "--version" && i + 1 < words.size()) {
            // Advancing `i` takes the value along with its flag, so it is not read as a flag of
            // its own.
            requested = words[++i];
            if (!requested.empty() && requested.front() == 'v') requested.erase(0, 1);
        }
    }
    // Stays empty when no version was asked for; the "current" directory is used then.
    std::optional<Version> wanted;
    if (!requested.empty()) {
        auto v = parseVersion(requested);
        if (!v) {
            writeLine("Error: --version wants X.Y.Z, got " + requested);
            return 1;
        }
        wanted = *v;
    }

    const std::string base = upgradeBase();
    if (base.empty()) {
        writeLine("Error: no release server is configured");
        return 1;
    }
    // Paths are appended to this text, so a query or fragment in it would swallow them.
    if (auto u = urls::parse_absolute_uri(base); !u || u->scheme_id() != urls::scheme::https ||
                                                 u->has_query() || u->has_fragment() ||
                                                 u->host_address().empty()) {
        writeLine("Error: the release base " + shownURL(base) +
                  " is not an https URL without query or fragment");
        return 1;
    }
    // Done before the first download because fetchSigned depends on the key chosen here.
    if (releaseKey() == KeySource::None) {
        writeLine("Error: no release key is configured in this build (KIV_RELEASE_KEY)");
        return 1;
    }

    // Built from the parsed numbers instead of the user's text, so "02.20.1" still asks for
    // "v2.20.1".
    const std::string dir = wanted ? versionDir(*wanted) : "current";
    const std::string releaseURL = base + "/downloads/" + dir;
    const HttpClient client;

    writeOut("Checking " + dir + "... ");
    auto meta = fetchSigned(client, releaseURL + "/metadata.json", kFileLimit);
    if (!meta) {
        // Ends the progress line, which was written without a line feed; the other failures below
        // do the same.
        writeLine("");
        writeLine("Error: " + meta.error());
        if (wanted) writeLine("Published versions are listed at " + shownURL(base) + "/downloads/");
        return 1;
    }
    std::string version;
    {
        boost::system::error_code ec;
        // Broken JSON, a document that is not an object and a missing or non-text version all
        // leave `version` empty and share one message.
        auto doc = boost::json::parse(*meta, ec);
        if (!ec && doc.is_object())
            if (auto* v = doc.as_object().if_contains("version"); v && v->is_string())
                version = std::string(v->as_string());
    }
    if (version.empty()) {
        writeLine("");
        writeLine("Error: cannot parse the release manifest");
        return 1;
    }
    // The manifest states a version as X.Y.Z and nothing else: the messages put their own "v"
    // before it, and a text the comparison would read another way is not a version at all.
    if (!parseVersion(version) || !std::isdigit(static_cast<unsigned char>(version.front())) ||
        !std::isdigit(static_cast<unsigned char>(version.back()))) {
        writeLine("");
        writeLine("Error: the release manifest's version " + text::Quote(version) +
                  " is not X.Y.Z");
        return 1;
    }
    writeLine("v" + version + " (signed)");

    // The text itself must be the version asked for: "2.20.00" names the same numbers but is
    // not what this directory should publish.
    if (wanted && version != dir.substr(1)) {
        writeLine("Error: the manifest in " + dir + " says v" + version);
        return 1;
    }
    auto cmp = compareVersions(version, global::Version);
    if (!cmp) {
        writeLine("Error: " + cmp.error());
        return 1;
    }
    const std::string running = global::Version;
    // --force matters only for an equal version. An older one needs --allow-downgrade, and --force
    // does not stand in for it.
    if (*cmp == 0 && !force) {
        writeLine("KIV is already up to date (v" + running + ")");
        writeLine("Use --force to reinstall without a version check");
        return 0;
    }
    if (*cmp == 0) {
        writeLine("Reinstalling v" + version + " (--force)");
    } else if (*cmp > 0) {
        writeLine("Upgrading  v" + running + "  →  v" + version);
    } else if (downgrade) {
        writeLine("Downgrading  v" + running + "  →  v" + version + " (--allow-downgrade)");
    } else {
        writeLine("Error: v" + version + " is OLDER than the installed v" + running +
                  " — refusing to downgrade");
        writeLine("Use --allow-downgrade if that is what you want (a rollback after a bad "
                  "upgrade, say).");
        return 1;
    }

    // Asked now because the installation stops the daemon; the closing messages use this number
    // too.
    const int count = daemonWorkerCount();
    if (!yes) {
        writeLine(
            "This stops the daemon" +
            (count > 0 ? " and " + std::to_string(count) + " running worker(s)" : std::string()) +
            " while the new binary is installed.");
        if (auto warning = daemonEphemeralWarning(); !warning.empty()) writeOut(warning);
        // Without a terminal there is nobody to ask, so only --yes lets a script go on.
        if (!stdinIsTerminal()) {
            writeLine("Refusing to upgrade without confirmation (stdin is not a terminal).");
            writeLine("Re-run with --yes to proceed non-interactively.");
            return 1;
        }
        writeOut("Continue? [y/N]: ");
        std::string line;
        std::getline(std::cin, line);
        // Only the first word counts: "y" and "Y" go on, "yes" or an empty line cancels. front()
        // needs Split to give at least one part even for an empty line.
        const auto first = text::Split(std::string(text::TrimSpace(line)), " ").front();
        if (text::ToLower(text::TrimSpace(first)) != "y") {
            writeLine("Cancelled.");
            return 1;
        }
    }

    writeOut("Downloading " + shownURL(releaseURL) + "/install.sh... ");
    auto script = fetchSigned(client, releaseURL + "/install.sh", kFileLimit);
    if (!script) {
        writeLine("");
        writeLine("Error: " + script.error());
        return 1;
    }
    // Lives until the function returns, so the script and manifest exist for as long as the
    // installer runs and are removed on every return after this.
    TempDir tmp;
    Result<void> saved = tmp.Create();
    // Each step runs only if the one before succeeded, so `saved` holds the first error.
    if (saved) saved = writeFile(tmp.path() + "/install.sh", *script, 0700);
    if (saved) saved = writeFile(tmp.path() + "/metadata.json", *meta, 0600);
    if (!saved) {
        writeLine("");
        writeLine("Error: " + saved.error());
        return 1;
    }
    writeLine("OK (signed)");
    writeLine("Installing v" + version + "...");

    std::vector<std::string> env;
    // The installer gets a copy of this process's environment with the entries below added; this
    // process's own environment stays as it is.
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back("KIV_VERSION_DIR=" + dir);
    // Hands over the manifest bytes whose signature was checked above.
    env.push_back("KIV_METADATA_FILE=" + tmp.path() + "/metadata.json");
    env.push_back("KIV_VERIFIED=1");
    // Passed on only when the operator set the variable; `base` is its value without trailing
    // slashes.
    if (const char* b = std::getenv("KIV_UPGRADE_BASE"); b && *b) env.push_back("KIV_BASE=" + base);
    // The script is given to bash as an argument, so it runs even where the temporary directory
    // does not allow execution. Its output stays visible.
    if (auto ran = runProgram({"/bin/bash", tmp.path() + "/install.sh"}, false, &env); !ran) {
        writeLine("Error: install failed: " + ran.error());
        return 1;
    }

    writeOut("Verifying daemon... ");
    if (waitForDaemon(std::chrono::seconds(20))) {
        writeLine("running");
        writeLine("Upgrade complete. Run 'kiv --version' to verify.");
        if (count > 0)
            writeLine(std::to_string(count) +
                      " worker(s) were running before the upgrade — check with 'kiv list'.");
        if (exists("/etc/kiv/kiv.conf")) {
            writeLine("");
            // The check's exit status only decides whether the hint is printed; the upgrade has
            // succeeded either way.
            if (!runProgram({kInstalledProgram, "healconf", "--check", "/etc/kiv/kiv.conf"}, false))
                writeLine("Run 'sudo kiv healconf' to fix what the new version reads differently.");
        }
        return 0;
    }
    writeLine("NOT running");
    writeLine("The new binary is installed, but the daemon did not come back.");
    writeLine("Start it with:");
    // The advice depends on who manages the daemon: systemd may hold the unit in a failed state,
    // which has to be reset before it starts again.
    writeLine(systemdOwnsDaemon()
                  ? "    sudo systemctl reset-failed kiv && sudo systemctl start kiv"
                  : "    kiv boot");
    if (count > 0)
        writeLine(std::to_string(count) +
                  " worker(s) were running before the upgrade and are NOT running now.");
    return 2;
}

// Removes the program and its state directory, and with --purge also the service, the
// configuration, the log and the group. It goes on after a failure and returns 1 at the end if any
// path is left.
int cliUninstall(const std::vector<std::string>& words) {
    if (!rejectUnknownFlags("uninstall", words, {"--purge"})) return 1;
    const bool purge = std::find(words.begin(), words.end(), "--purge") != words.end();

    // Found before anything is removed: once the file is gone the link names it "(deleted)".
    std::string self;
    {
        char buf[4096];
        // readlink does not add a terminating zero, so the length it returns sets the string.
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) {
            self.assign(buf, static_cast<size_t>(n));
            // The suffix " (deleted)" is 10 characters long, counting its leading space.
            if (self.ends_with(" (deleted)")) self.resize(self.size() - 10);
        }
    }

    // Comes before the removals, so that the daemon is not working in directories that are being
    // deleted.
    killDaemon();

    std::vector<std::string> remaining;
    auto removeQuietly = [&](const std::string& path) {
        // removeTree treats a missing path as success, so only real failures are reported and
        // counted.
        if (auto r = removeTree(path); !r) {
            writeLine("⚠ could not remove " + r.error());
            remaining.push_back(path);
        }
    };
    auto remove = [&](const std::string& path) {
        writeLine("Removing " + path);
        removeQuietly(path);
    };
    // A tool that fails leaves a warning but does not change the exit status, unlike a path that
    // stays behind.
    auto run = [](const std::vector<std::string>& argv) {
        if (auto r = runProgram(argv, true); !r)
            writeLine("⚠ " + text::Base(argv[0]) + " failed: " + r.error());
    };

    // Tested first so that "Removing" is printed only for a copy that is there.
    for (const std::string path : {"/usr/sbin/kiv", "/usr/bin/kiv"})
        if (exists(path)) remove(path);
    if (!self.empty()) {
        const std::string clean = text::CleanPath(self);
        char resolved[PATH_MAX];
        // After the loop above the file may be gone and realpath fails; the cleaned path is used
        // then.
        const std::string real = ::realpath(self.c_str(), resolved) ? resolved : clean;
        auto installed = [](const std::string& p) {
            return p == "/usr/sbin/kiv" || p == "/usr/bin/kiv";
        };
        // Covers a program started from somewhere else. Both forms are compared, so an installed
        // path reached through a link is not removed a second time.
        if (!installed(clean) && !installed(real)) remove(self);
    }
    remove(global::HomeDir + "/.kiv");

    if (purge) {
        // Only the first init system found is handled, in the order systemd, OpenRC, SysV script.
        if (const auto systemctl = lookPath("systemctl"); !systemctl.empty()) {
            // Disabling needs the unit file, so it comes before the removal; the reload comes
            // after it so that systemd drops the unit.
            run({systemctl, "disable", "--now", "kiv"});
            removeQuietly("/etc/systemd/system/kiv.service");
            run({systemctl, "daemon-reload"});
            writeLine("Removed systemd service");
        } else if (const auto rcUpdate = lookPath("rc-update"); !rcUpdate.empty()) {
            run({rcUpdate, "del", "kiv"});
            removeQuietly("/etc/init.d/kiv");
            writeLine("Removed OpenRC service");
        } else if (exists("/etc/init.d/kiv")) {
            // Given by name only, so posix_spawnp looks it up on PATH; if it is missing, that is a
            // warning and the script is removed all the same.
            run({"update-rc.d", "kiv", "remove"});
            removeQuietly("/etc/init.d/kiv");
            writeLine("Removed SysV init script");
        }
        remove("/etc/kiv");
        remove("/var/log/kiv.log");
        if (const auto groupdel = lookPath("groupdel"); !groupdel.empty()) {
            run({groupdel, "kiv"});
            writeLine("Removed kiv group");
        }
    }

    // Called whether or not paths are left, before the exit status is decided.
    telemetry::SendSync("uninstall");
    if (!remaining.empty()) {
        writeLine(std::to_string(remaining.size()) + " path(s) could not be removed.");
        return 1;
    }
    writeLine("Done.");
    return 0;
}

} // namespace kiv::cli
