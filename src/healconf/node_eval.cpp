// Evaluation of a JavaScript ecosystem file with the user's own `node`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "healconf/healconf.hpp"
#include "proc/process.hpp"
#include "safeio/safeio.hpp"
#include "safeio/userdb.hpp"
#include "text/text.hpp"

extern char** environ;

namespace kiv::healconf {

namespace {

std::string limitText(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// The overflow group, which names nobody's files.
constexpr gid_t kNoGroup = 65534;

CodeOwner ownerOf(const struct stat& st) {
    CodeOwner o;
    o.uid = st.st_uid;
    const safeio::PasswdAnswer pw = safeio::PasswdByUid(st.st_uid);
    if (!pw.found) {
        o.name = "uid " + std::to_string(st.st_uid);
        o.gid = st.st_gid != 0 ? st.st_gid : kNoGroup;
        return o;
    }
    o.name = pw.entry.name;
    o.gid = pw.entry.gid;
    o.home = pw.entry.home;
    o.groups = safeio::GroupList(o.name, o.gid).value_or(std::vector<gid_t>{o.gid});
    return o;
}

// A folder of the user's own in /tmp, made and removed with their rights only, so that
// nothing node leaves in it can steer what root removes.
class PrivateFolder {
public:
    explicit PrivateFolder(const CodeOwner& as) : creds_{as.uid, as.gid, as.groups} {}
    ~PrivateFolder() {
        if (path_.empty()) return;
        (void)safeio::RunAs(creds_, [&] {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        });
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    Result<std::string> Make() {
        std::string tmpl = "/tmp/kiv-node-XXXXXX";
        int err = 0;
        auto r = safeio::RunAs(creds_, [&] { err = ::mkdtemp(tmpl.data()) ? 0 : errno; });
        if (!r) return Fail(r.error());
        if (err != 0) return Fail(safeio::PathError("mkdtemp", tmpl, err));
        path_ = tmpl;
        return path_;
    }

private:
    safeio::Credentials creds_;
    std::string path_;
};

} // namespace

std::optional<CodeOwner> codeOwner(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_uid != 0) return ownerOf(st);
    for (std::string dir = text::Dir(path);; dir = text::Dir(dir)) {
        if (::stat(dir.c_str(), &st) == 0 && st.st_uid != 0) return ownerOf(st);
        if (dir == "/" || dir == ".") return std::nullopt;
    }
}

NodeRun evaluateWithNode(const std::string& nodePath, const std::string& script,
                         std::chrono::milliseconds timeout, std::size_t maxOutput,
                         const CodeOwner* as) {
    NodeRun run;
    // The file is loaded as a module through import(), so CommonJS and ES modules both work
    // and the default export is what counts. Its path is an argument, never part of the
    // program text.
    static const std::string program =
        "const {pathToFileURL} = require('url');"
        "import(pathToFileURL(process.argv[1]).href).then((m) => {"
        " const v = m.default === undefined ? null : m.default;"
        " const s = JSON.stringify(v);"
        " process.stdout.write(s === undefined ? 'null' : s, () => process.exit(0));"
        "}, (e) => {"
        " process.stderr.write(String(e && e.stack ? e.stack : e) + '\\n', () => process.exit(1));"
        "});";
    auto outPipe = proc::Pipe();
    auto errPipe = proc::Pipe();
    if (!outPipe || !errPipe) {
        run.error = outPipe ? errPipe.error() : outPipe.error();
        return run;
    }
    auto [outRead, outWrite] = std::move(*outPipe);
    auto [errRead, errWrite] = std::move(*errPipe);

    proc::SpawnSpec spec;
    spec.program = nodePath;
    spec.argv = {nodePath, "-e", program, "--", script};
    if (as) {
        // The user's code sees none of root's environment (it may hold tokens): only what
        // finds programs and reads text, and the user's own identity.
        for (char** e = environ; e && *e; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("PATH=") || v.starts_with("LANG=") || v.starts_with("LC_") ||
                v.starts_with("TZ="))
                spec.env.emplace_back(v);
        }
        const std::string name = as->name.starts_with("uid ") ? "" : as->name;
        spec.env.push_back("HOME=" + (as->home.empty() ? std::string("/") : as->home));
        if (!name.empty()) {
            spec.env.push_back("USER=" + name);
            spec.env.push_back("LOGNAME=" + name);
        }
    } else {
        for (char** e = environ; e && *e; ++e)
            spec.env.emplace_back(*e);
    }
    spec.newProcessGroup = true;
    spec.stdinFd = -1; // /dev/null: the script cannot wait for the terminal
    spec.stdoutFd = outWrite.get();
    spec.stderrFd = errWrite.get();
    std::optional<PrivateFolder> folder;
    if (as) {
        auto dir = folder.emplace(*as).Make();
        if (!dir) {
            run.error = dir.error();
            return run;
        }
        spec.dir = *dir;
        spec.creds = proc::Credentials{as->uid, as->gid, as->groups};
    }
    auto started = proc::Spawn(spec);
    outWrite.reset();
    errWrite.reset();
    if (!started) {
        run.error = started.error();
        return run;
    }
    auto& child = *started;

    for (int fd : {outRead.get(), errRead.get()})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string err;
    bool outOpen = true, errOpen = true, exited = false;
    std::string failure;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto drain = [&](Fd& fd, std::string& into, bool& open) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                into.append(buf, static_cast<std::size_t>(n));
                if (run.out.size() + err.size() > maxOutput) return;
                continue;
            }
            if (n == 0) open = false;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
    };
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failure = "node did not finish within " + durationText(timeout);
            break;
        }
        struct pollfd p[3] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                              {errOpen ? errRead.get() : -1, POLLIN, 0},
                              {exited ? -1 : child->pidfd(), POLLIN, 0}};
        const int n = ::poll(p, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) {
            failure = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if (outOpen) drain(outRead, run.out, outOpen);
        if (errOpen) drain(errRead, err, errOpen);
        if (run.out.size() + err.size() > maxOutput) {
            failure = "node wrote more than " + limitText(maxOutput);
            break;
        }
        // Once node itself has ended, what is in the pipes is all it wrote; a process it
        // left behind may hold them open, and is killed with the group below.
        if (exited) break;
        if (p[2].revents) exited = true;
    }
    // Both pipes closed: node is ending; wait for it (unreaped, so its group stays ours).
    if (failure.empty() && !exited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd p {
            child->pidfd(), POLLIN, 0
        };
        int n;
        do {
            n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        } while (n < 0 && errno == EINTR);
        if (n == 1)
            exited = true;
        else
            failure = "node did not finish within " + durationText(timeout);
    }
    // Whatever is left of the group goes, whether node ended or not.
    (void)child->SignalGroup(SIGKILL);
    const proc::ExitStatus st = child->Wait();
    if (!failure.empty()) {
        run.error = failure;
        return run;
    }
    if (st.signal != 0 && st.signal != SIGKILL) {
        run.error = "node was killed by signal " + std::to_string(st.signal);
    } else if (st.code != 0 || st.signal == SIGKILL) {
        const std::string trimmed(text::TrimSpace(err));
        run.error =
            !trimmed.empty() ? trimmed : "node exited with status " + std::to_string(st.code);
    }
    return run;
}

} // namespace kiv::healconf
