/*
 * Works out the role and the file locations of the process from its arguments, environment and
 * uid. ProcessEnvironment gathers these inputs, and ComputePaths turns them into a Paths value
 * without touching files, so it can be run on made-up inputs. SocketCandidates reads the
 * SocketPath global, which must be filled before a non-root client asks.
 */
#include "global/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kiv::global {

bool DaemonMode = false;
std::string HomeDir;
std::string RunDir;
std::string SocketPath;
std::string PidFile;
std::string ConfigFile;
std::string ProcessLogFile;

namespace {

std::pair<std::string, std::string> userDBHomeOf(uid_t uid) {
    // The size is only a hint and may be -1, in which case the fixed buffer size applies.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* res = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc != 0) return {"", std::strerror(rc)};
    if (!res) return {"", "user: unknown userid " + std::to_string(uid)};
    if (!pw.pw_dir || !*pw.pw_dir)
        return {"", "user: no home directory for uid " + std::to_string(uid)};
    // The text lives in buf, so it is copied into the result before the function returns.
    return {pw.pw_dir, ""};
}

std::string getenvOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

} // namespace

bool IsDaemonInvocation(const std::vector<std::string>& args, std::string_view zorrun) {
    return zorrun == "LumoxMode" && args.size() == 1 && args[0] == "--daemon";
}

Paths ComputePaths(const Environment& env) {
    Paths p;
    p.daemonMode = IsDaemonInvocation(env.args, env.zorrun);
    // Root never takes its home from HOME: a daemon started from another user's shell must
    // not read that user's files as its own root configuration.
    std::string home = env.uid == 0 ? "" : env.home;
    if (home.empty()) {
        auto [dbHome, err] = env.userDBHome
                                 ? env.userDBHome(env.uid)
                                 : std::pair<std::string, std::string>{"", "no user database"};
        // The caller must check error first: daemonMode is already valid here, but the paths are
        // empty.
        if (dbHome.empty()) {
            p.error = "cannot determine home directory: " + err;
            return p;
        }
        home = dbHome;
    }
    p.homeDir = home;
    // Root has a fixed directory, and others use their runtime directory or one named by uid: uid
    // 1000 without XDG_RUNTIME_DIR gets /tmp/kiv-1000/kiv.sock.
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

std::vector<std::string> SocketCandidatesFor(uid_t uid, const std::string& socketPath) {
    std::vector<std::string> out{"/run/kiv/kiv.sock"};
    // For root, socketPath would repeat the first entry.
    if (uid != 0) out.push_back(socketPath);
    // The length keeps the leading NUL, which marks an abstract socket name on Linux.
    out.push_back(std::string("\0kiv", 4));
    return out;
}

std::vector<std::string> SocketCandidates() {
    return SocketCandidatesFor(::getuid(), SocketPath);
}

} // namespace kiv::global
