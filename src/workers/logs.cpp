#include "workers/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "global/log.hpp"
#include "global/paths.hpp"
#include "safeio/userdb.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

// ---- file access on the worker user's behalf ----

namespace {
constexpr int kLogOpenFlags = O_WRONLY | O_APPEND | O_CREAT;
constexpr mode_t kLogMode = 0644;
} // namespace

// True when only root can change what `dir` holds: it and every directory above it are
// real directories owned by root without a group or other write bit. Nobody else can plant
// a link or a file there, so root may do the worker's file work in it itself.
bool rootOnlyDirectory(const std::string& dir) {
    if (dir.empty() || dir[0] != '/') return false;
    std::string at = text::CleanPath(dir);
    for (;;) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        if (at == "/") return true;
        at = text::Dir(at);
    }
}

namespace {

// `path` is one of the named files or, with `copies`, a numbered copy of one ("%s.%d").
bool namedOrCopy(const std::vector<std::string>& named, const std::string& path, bool copies) {
    for (const auto& n : named) {
        if (n.empty() || !path.starts_with(n)) continue;
        if (path.size() == n.size()) return true;
        if (copies && path.size() > n.size() + 1 && path[n.size()] == '.' &&
            std::all_of(path.begin() + static_cast<std::ptrdiff_t>(n.size()) + 1, path.end(),
                        [](unsigned char c) { return std::isdigit(c) != 0; }))
            return true;
    }
    return false;
}

// Root works on `path` itself for the access's user.
bool rootWorksOn(const LogFileAccess& a, const std::string& path, bool copies) {
    return a.creds && ::geteuid() == 0 && namedOrCopy(a.rootWorked, path, copies) &&
           rootOnlyDirectory(text::Dir(path));
}

// A file that root works on for a user must already be hers: never root's, nor anyone else's.
Result<void> userOwns(const struct stat& st, const std::string& path, uid_t uid) {
    if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
    if (st.st_uid != uid)
        return Fail(path + " belongs to uid " + std::to_string(st.st_uid) +
                    ", not to the worker's user (uid " + std::to_string(uid) +
                    ") — refusing to use it");
    return Ok();
}

// An existing file at `path` (links not followed) is the user's; a missing one is fine.
Result<void> userOwnsIfThere(const std::string& op, const std::string& path, uid_t uid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Ok() : Fail(safeio::PathError(op, path, errno));
    return userOwns(st, path, uid);
}

} // namespace

Result<Fd> LogFileAccess::Open(const std::string& path) const {
    if (!error.empty()) return Fail(error);
    if (rootWorksOn(*this, path, false)) {
        // A file root makes here for the worker is handed to the worker's user.
        auto made = safeio::OpenNoFollow(path, kLogOpenFlags | O_EXCL, 0640);
        if (made) {
            if (::fchown(made->get(), creds->uid, creds->gid) != 0 ||
                ::fchmod(made->get(), 0640) != 0) {
                const int err = errno;
                ::unlink(path.c_str());
                return Fail(safeio::PathError("chown", path, err));
            }
            return made;
        }
        // What is there already is looked at through the descriptor that will be written.
        auto fd = safeio::OpenNoFollow(path, O_WRONLY | O_APPEND, 0);
        if (!fd) return fd;
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return Fail(safeio::PathError("stat", path, errno));
        if (auto mine = userOwns(st, path, creds->uid); !mine) return Fail(mine.error());
        return fd;
    }
    if (creds) return safeio::OpenAs(*creds, path, kLogOpenFlags, kLogMode);
    return safeio::OpenNoFollow(path, kLogOpenFlags, kLogMode);
}

Result<void> LogFileAccess::Rename(const std::string& from, const std::string& to) const {
    if (!error.empty()) return Fail(error);
    if (rootWorksOn(*this, from, true) && rootWorksOn(*this, to, true)) {
        // Only root changes these directories, so what lstat sees is what rename moves.
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0) return Fail(safeio::PathError("rename", from, errno));
        if (auto mine = userOwns(st, from, creds->uid); !mine) return mine;
        if (auto mine = userOwnsIfThere("rename", to, creds->uid); !mine) return mine;
    } else if (creds) {
        return safeio::RenameAs(*creds, from, to);
    }
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Fail(safeio::PathError("rename", from, errno));
    return Ok();
}

Result<void> LogFileAccess::Remove(const std::string& path) const {
    if (!error.empty()) return Fail(error);
    if (rootWorksOn(*this, path, true)) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return Fail(safeio::PathError("remove", path, errno));
        if (auto mine = userOwns(st, path, creds->uid); !mine) return mine;
    } else if (creds) {
        return safeio::RemoveAs(*creds, path);
    }
    if (::unlink(path.c_str()) != 0) return Fail(safeio::PathError("remove", path, errno));
    return Ok();
}

LogFileOpener LogFileAccess::Opener() const {
    return [self = *this](const std::string& path) { return self.Open(path); };
}

std::string LogFileAccess::Key() const {
    if (!error.empty()) return {};
    if (!creds) return "daemon";
    std::string key = "uid " + std::to_string(creds->uid) + " gid " + std::to_string(creds->gid);
    for (gid_t g : creds->groups)
        key += " " + std::to_string(g);
    // Root's own work opens what the user alone could not.
    if (!rootWorked.empty()) key += " root";
    return key;
}

LogFileAccess LogFileAccessFor(const std::string& user) {
    LogFileAccess a;
    if (user.empty()) return a;
    auto creds = safeio::CredentialsOf(user);
    if (creds)
        a.creds = std::move(creds.value());
    else
        a.error = creds.error();
    return a;
}

LogFileAccess WorkerFileAccess(const std::string& user, const std::string& path, int32_t ownerUID,
                               std::vector<std::string> named) {
    LogFileAccess a = LogFileAccessFor(EffectiveUserOf(user, path));
    if (!a.error.empty()) return a;
    if (ownerUID == 0) {
        a.rootWorked = std::move(named);
        return a;
    }
    const bool asRoot = ::geteuid() == 0 && (!a.creds || a.creds->uid == 0);
    if (ownerUID < 0 || !asRoot) return a;
    const auto pw = safeio::PasswdByUid(static_cast<uid_t>(ownerUID));
    if (pw.rc != 0 || !pw.found) {
        a.creds.reset();
        a.error = "owner uid " + std::to_string(ownerUID) + " of the worker is not a known user";
        return a;
    }
    return LogFileAccessFor(pw.entry.name);
}

namespace {

std::vector<std::string> namedFiles(const std::string& log, const std::string& err,
                                    const std::string& syslogURL) {
    std::vector<std::string> named{log, err};
    // The logger's "file:" destination, which a second destination may be too.
    if (syslogURL.starts_with("file:")) named.push_back(syslogURL.substr(5));
    return named;
}

} // namespace

LogFileAccess LogFileAccessOf(const LogSettings& s) {
    return WorkerFileAccess(s.User, s.Path, s.OwnerUID,
                            namedFiles(s.LogFile, s.ErrorLogFile, s.SyslogURL));
}

LogFileAccess LogFileAccessOf(const WorkerSettings& s) {
    return WorkerFileAccess(s.User, s.Path, s.OwnerUID,
                            namedFiles(s.LogFile, s.ErrorLogFile, s.SyslogURL));
}

std::string EffectiveUserOf(const std::string& user, const std::string& path) {
    if (!user.empty()) return user;
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_uid == 0) return {};
    const auto pw = safeio::PasswdByUid(st.st_uid);
    if (pw.rc != 0 || !pw.found || pw.entry.name.empty()) return {};
    return pw.entry.name;
}

bool fileSizeExceeds(const std::string& path, int64_t limit) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return static_cast<int64_t>(st.st_size) >= limit;
}

void shiftLogFiles(const std::string& path, int32_t keep, const LogFileAccess& access) {
    auto copy = [&](int32_t n) { return path + "." + std::to_string(n); };
    (void)access.Remove(copy(keep));
    for (int32_t n = keep - 1; n >= 1; --n)
        (void)access.Rename(copy(n), copy(n + 1));
    (void)access.Rename(path, copy(1));
}

namespace {

// One rotation at a time in the whole daemon: the daemon log, and a worker log that is the
// same file, are rotated by different tasks, and a file's writer rotates it too.
std::mutex& rotationMutex() {
    static std::mutex mu;
    return mu;
}

// Moves the file aside when it is still due once rotations are serialised; true when it did.
bool shiftIfDueLocked(const std::string& path, int64_t limit, int32_t keep,
                      const LogFileAccess& access) {
    if (!fileSizeExceeds(path, limit)) return false;
    shiftLogFiles(path, keep, access);
    return true;
}

} // namespace

bool rotateLogFile(const std::string& path, int64_t limit, int32_t keep,
                   const LogFileAccess& access, bool holdOnFailure) {
    std::lock_guard lk(rotationMutex());
    if (!shiftIfDueLocked(path, limit, keep, access)) return false;
    // Every logger of the path (other workers', the process logger's) shares one writer,
    // which still holds the renamed file: it is told to open the path anew.
    (void)logger::ReopenFile(path, access.Opener(), holdOnFailure);
    return true;
}

void armWriterRotation(const std::string& path, int64_t limit, int32_t keep,
                       const std::string& owner, const std::function<LogFileAccess()>& access) {
    if (path.empty() || path == global::ProcessLogFile) return; // the daemon rotates its own
    const std::string key = std::to_string(limit) + "/" + std::to_string(keep) + "/" + owner;
    if (logger::HasFileRotation(path, key)) return;
    logger::FileRotation rule;
    rule.limit = limit;
    rule.key = key;
    if (limit > 0) {
        rule.shift = [path, limit, keep, a = access()] {
            std::lock_guard lk(rotationMutex());
            (void)shiftIfDueLocked(path, limit, keep, a);
        };
        rule.opener = access().Opener();
    }
    logger::SetFileRotation(path, std::move(rule));
}

Result<int64_t> ParseLogMaxSize(std::string_view input) {
    const std::string_view s = text::TrimSpace(input);
    if (s.empty() || s == "0") return int64_t{0};
    int64_t mult = 1;
    std::string_view rest = s;
    switch (s.back()) {
    case 'G':
    case 'g':
        mult = 1073741824;
        break;
    case 'M':
    case 'm':
        mult = 1048576;
        break;
    case 'K':
    case 'k':
        mult = 1024;
        break;
    default:
        break;
    }
    if (mult != 1) rest.remove_suffix(1);
    auto bad = [&] { return Fail("invalid log_max_size value " + text::Quote(rest)); };
    auto n = text::ParseInt(text::TrimSpace(rest));
    if (!n || *n < 0) return bad();
    // A size whose bytes do not fit in 64 bits is refused like any other bad value.
    if (*n > std::numeric_limits<int64_t>::max() / mult) return bad();
    return *n * mult;
}

std::string describeOpenErr(std::string_view error) {
    // The kernel's wording for a refused link, and the wording of the file primitives and the
    // logging library, which refuse links at the last component themselves.
    const std::string lower = text::ToLower(error);
    if (lower.find("too many levels of symbolic links") != std::string::npos ||
        lower.find(" is a symlink") != std::string::npos ||
        lower.find(" is a symbolic link") != std::string::npos)
        return "the path is a symlink — the daemon does not follow symlinks where a worker's "
               "files live; replace it with a regular file";
    return std::string(error);
}

// ---- the daemon log as a worker's fallback ----

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
            // A colour escape (ESC [ digits and semicolons m) is kept as it is.
            size_t j = i + 2;
            while (j < text.size() &&
                   (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';'))
                ++j;
            if (j < text.size() && text[j] == 'm') {
                out.append(text.substr(i, j - i + 1));
                i = j;
                continue;
            }
        }
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
        if (named) {
            out += named;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

LogFunc DaemonLogAs(std::string prefix) {
    return [prefix = std::move(prefix)](std::string_view message, const logger::LineMeta& meta) {
        global::CallLogHook(logger::Kind::Info, prefix + " " + escapeControls(message), meta);
    };
}

// ---- the loggers of a worker ----

namespace {

constexpr std::string_view kTag = style::kKivTag;

// Whose rights a writer's rotation rule moves files with: a change of owner sets the rule anew.
std::string filesOwner(const std::string& user, const std::string& path, int32_t ownerUID) {
    return user + "/" + path + "/" + std::to_string(ownerUID);
}

std::string workerPrefix(const LogSettings& s) {
    return "ç51-" + s.Prefix + "çR-";
}
std::string childOutPrefix(const LogSettings& s, int32_t index) {
    return "ç51-" + s.Prefix + "ç31-#ç38-" + std::to_string(index + 1) + "çR-";
}
std::string childErrPrefix(const LogSettings& s, int32_t index) {
    return "ç1-" + s.Prefix + "ç88-#ç124-" + std::to_string(index + 1) + "çR-";
}

// What a logger of the worker on `file` is opened with, but its prefix; empty when such a
// logger cannot share another's destinations. A syslog destination is a connection of its
// own, and a file writer without an open key is opened anew for every logger.
std::string familyKey(const std::string& file, const LogSettings& s, const std::string& openKey) {
    if (!s.SyslogURL.empty() || openKey.empty()) return {};
    return file + '\n' + openKey + '\n' + s.LogTimeFormat + (s.StripAnsi ? "\n1" : "\n0");
}

// One logger on `file` (plus the worker's SyslogURL); a logger with any failed destination
// is closed and not used. One opened like a logger of the worker still open shares that
// one's configs and destinations.
Result<std::shared_ptr<logger::Logger>> openLogger(Worker& w, const std::string& file,
                                                   const std::string& prefix, const LogSettings& s,
                                                   const LogFileAccess& access) {
    const auto armRotation = [&] {
        armWriterRotation(file, s.LogMaxSize,
                          settings::orFallback(s.LogMaxFiles, settings::fallbacks::LogMaxFiles),
                          filesOwner(s.User, s.Path, s.OwnerUID), [&] { return access; });
    };
    const std::string key = familyKey(file, s, access.Key());
    if (!key.empty()) {
        std::shared_ptr<logger::Logger> l;
        {
            std::lock_guard lk(w.logFamilyMu);
            const auto f = std::find_if(w.logFamilies.begin(), w.logFamilies.end(),
                                        [&](const auto& f) { return f.key == key; });
            if (f != w.logFamilies.end())
                if (auto base = f->logger.lock()) l = logger::Logger::Sibling(*base, prefix);
        }
        if (l) {
            armRotation();
            return l;
        }
    }
    const auto opener = access.Opener();
    std::vector<logger::Config> confs;
    logger::Config main;
    main.Destination = "file:" + file;
    main.Prefix = prefix;
    main.TimeStampFormat = s.LogTimeFormat;
    main.ParseColors = true;
    main.AlignLines = true;
    main.StripAnsi = s.StripAnsi;
    main.OpenFile = opener;
    main.OpenKey = access.Key();
    confs.push_back(std::move(main));
    if (!s.SyslogURL.empty()) {
        logger::Config extra;
        extra.Destination = s.SyslogURL;
        extra.ParseColors = true;
        extra.StripAnsi = true;
        extra.SyslogTag = s.SyslogTag;
        extra.OpenFile = opener; // a "file:" destination there is the worker's file too
        extra.OpenKey = access.Key();
        confs.push_back(std::move(extra));
    }
    auto built = logger::New(std::move(confs));
    if (!built.logger || !built.error.empty()) {
        if (built.logger) built.logger->Close();
        return Fail(built.error.empty() ? "cannot open log" : built.error);
    }
    armRotation();
    if (!key.empty()) {
        std::lock_guard lk(w.logFamilyMu);
        std::erase_if(w.logFamilies, [&](const auto& f) { return f.logger.expired(); });
        auto f = std::find_if(w.logFamilies.begin(), w.logFamilies.end(),
                              [&](const auto& f) { return f.key == key; });
        if (f == w.logFamilies.end()) f = w.logFamilies.insert(f, {key, {}});
        f->logger = built.logger;
    }
    return built.logger;
}

// Either logger slot of a child.
struct ChildSlot {
    LogSlot Children::*fn;
    std::shared_ptr<logger::Logger> Children::*inst;
};
constexpr ChildSlot kOut{&Children::Log, &Children::logInst};
constexpr ChildSlot kErr{&Children::ErrorLog, &Children::errLogInst};

void closeSlot(Children& c, const ChildSlot& slot, const std::string& prefix) {
    auto& inst = c.*slot.inst;
    if (!inst) return;
    (c.*slot.fn).Set(DaemonLogAs(prefix));
    inst->Close();
    inst.reset();
}

// Opens one child logger on `file` and installs it; the old one, if any, is closed after.
bool openSlot(Worker& w, Children& c, const ChildSlot& slot, const std::string& file,
              const std::string& prefix, const LogSettings& s, const LogFileAccess& access) {
    auto l = openLogger(w, file, prefix, s, access);
    if (!l) return false;
    auto old = std::exchange(c.*slot.inst, l.value());
    (c.*slot.fn).Set(BoundLog(l.value()));
    if (old) old->Close();
    return true;
}

} // namespace

LogSettings Worker::logSettings() const {
    const auto cfg = Settings();
    LogSettings s;
    s.Name = cfg->Name;
    s.User = cfg->User;
    s.Path = cfg->Path;
    s.LogFile = cfg->LogFile;
    s.ErrorLogFile = cfg->ErrorLogFile;
    s.SyslogURL = cfg->SyslogURL;
    s.SyslogTag = cfg->SyslogTag.empty() ? cfg->Name : cfg->SyslogTag;
    s.LogTimeFormat = cfg->LogTimeFormat;
    s.StripAnsi = cfg->StripAnsi;
    s.Prefix = cfg->Prefix;
    s.LogMaxSize = cfg->LogMaxSize;
    s.LogMaxFiles = cfg->LogMaxFiles;
    s.OwnerUID = cfg->OwnerUID;
    return s;
}

void Worker::openWorkerLoggerAtStart(const LogSettings& s) {
    // The caller holds workerMutex, which guards workerLogInst.
    if (workerLogInst) return;
    // The process log is the daemon's own file; only the worker's settings are opened as
    // the worker's user.
    const bool own = s.LogFile.empty();
    const std::string file = own ? global::ProcessLogFile : s.LogFile;
    const auto access = own ? LogFileAccess{} : LogFileAccessOf(s);
    auto l = openLogger(*this, file, workerPrefix(s), s, access);
    if (l) {
        workerLogInst = l.value();
        workerLog.Set(BoundLog(l.value()));
        return;
    }
    global::LogError(std::string(kTag) + "worker " + style::Value(s.Name) + ": cannot open log " +
                     file + ": " + describeOpenErr(l.error()));
    workerLog.Set(DaemonLogAs(workerPrefix(s)));
}

void Worker::openChildLoggersAtStart(Children& c, const LogSettings& s) {
    // The child is not in `children` yet, so nothing else can reach its logger members.
    const auto access = LogFileAccessOf(s);
    auto open = [&](const ChildSlot& slot, const std::string& file, const std::string& prefix,
                    std::string_view what, std::string_view where) {
        auto l = openLogger(*this, file, prefix, s, access);
        if (l) {
            c.*slot.inst = l.value();
            (c.*slot.fn).Set(BoundLog(l.value()));
            return;
        }
        global::LogError(std::string(kTag) + "worker " + style::Value(s.Name) + ": cannot open " +
                         std::string(what) + " " + file + ": " + describeOpenErr(l.error()) +
                         " — its " + std::string(where) + " goes to the daemon log");
        (c.*slot.fn).Set(DaemonLogAs(prefix));
    };
    open(kOut, s.LogFile, childOutPrefix(s, c.Index), "log", "output");
    open(kErr, s.ErrorLogFile, childErrPrefix(s, c.Index), "err_log", "stderr");
}

void Worker::ensureChildLoggers(Children& c) {
    std::lock_guard rot(logRotateMu);
    const LogSettings s = logSettings();
    const bool needOut = !c.logInst && !s.LogFile.empty();
    const bool needErr = !c.errLogInst && !s.ErrorLogFile.empty();
    if (!needOut && !needErr) return;
    const auto access = LogFileAccessOf(s);
    if (needOut) (void)openSlot(*this, c, kOut, s.LogFile, childOutPrefix(s, c.Index), s, access);
    if (needErr)
        (void)openSlot(*this, c, kErr, s.ErrorLogFile, childErrPrefix(s, c.Index), s, access);
}

void Worker::RebuildLoggers() {
    const auto list = GetChildren();
    std::lock_guard rot(logRotateMu);
    const LogSettings s = logSettings();
    const auto access = LogFileAccessOf(s);
    if (!s.LogFile.empty()) {
        auto l = openLogger(*this, s.LogFile, workerPrefix(s), s, access);
        if (l) {
            std::shared_ptr<logger::Logger> old;
            {
                std::lock_guard lk(workerMutex);
                old = std::exchange(workerLogInst, l.value());
                workerLog.Set(BoundLog(l.value()));
            }
            if (old) old->Close();
        }
    }
    if (!workerLog.IsSet()) workerLog.Set(DaemonLogAs(workerPrefix(s)));
    for (const auto& c : list) {
        if (!s.LogFile.empty())
            (void)openSlot(*this, *c, kOut, s.LogFile, childOutPrefix(s, c->Index), s, access);
        if (!s.ErrorLogFile.empty())
            (void)openSlot(*this, *c, kErr, s.ErrorLogFile, childErrPrefix(s, c->Index), s, access);
    }
}

void Worker::closeChildLoggers(const std::vector<ChildPtr>& list) {
    if (list.empty()) return;
    std::lock_guard rot(logRotateMu);
    const LogSettings s = logSettings();
    for (const auto& c : list) {
        closeSlot(*c, kOut, childOutPrefix(s, c->Index));
        closeSlot(*c, kErr, childErrPrefix(s, c->Index));
    }
}

void Worker::closeWorkerLogger() {
    std::lock_guard rot(logRotateMu);
    std::shared_ptr<logger::Logger> taken;
    {
        std::lock_guard lk(workerMutex);
        taken = std::move(workerLogInst);
        workerLogInst.reset();
        workerLog.Set(DaemonLogAs(workerPrefix(logSettings())));
    }
    if (taken) taken->Close();
}

void Worker::checkLogRotation() {
    // Runs with every sample: the snapshot is read in place, not copied into LogSettings.
    const auto cfg = Settings();
    const WorkerSettings& s = *cfg;
    const int32_t keep = settings::orFallback(s.LogMaxFiles, settings::fallbacks::LogMaxFiles);
    // The writers rotate by size themselves; their rule follows the settings of the moment
    // (setting an unchanged rule costs a lookup).
    std::optional<LogFileAccess> access;
    auto accessFn = [&] {
        if (!access) access = LogFileAccessOf(s);
        return *access;
    };
    // Setting the rules again finds them in force unless the settings or the file writers
    // changed since the last check, so only such a change sets them.
    const uint64_t writers = logger::FileWritersGeneration();
    bool armed = false;
    {
        std::lock_guard lk(rotationArmedMu);
        armed = rotationArmed.settings == cfg && rotationArmed.writers == writers;
    }
    if (!armed) {
        for (const std::string* f : {&s.LogFile, &s.ErrorLogFile})
            armWriterRotation(*f, s.LogMaxSize, keep, filesOwner(s.User, s.Path, s.OwnerUID),
                              accessFn);
        // The generation read before setting: a change meanwhile makes the next check set
        // the rules again.
        std::lock_guard lk(rotationArmedMu);
        rotationArmed = {cfg, writers};
    }
    if (s.LogMaxSize <= 0) return;
    const bool logDue = fileSizeExceeds(s.LogFile, s.LogMaxSize);
    const bool errDue =
        s.ErrorLogFile != s.LogFile && fileSizeExceeds(s.ErrorLogFile, s.LogMaxSize);
    if (logDue || errDue) rotateLogs(s.LogFile, s.ErrorLogFile, logDue, errDue, keep);
}

void Worker::rotateLogs(const std::string& logPath, const std::string& errPath, bool logDue,
                        bool errDue, int32_t keep) {
    std::lock_guard rot(logRotateMu);
    const LogSettings s = logSettings();
    const auto access = LogFileAccessOf(s);
    // The loggers stay open: the writer of each file moves on to the new file itself, so no
    // line of the worker's goes anywhere else meanwhile; when no new file can be opened, the
    // lines wait for one. The size is tested again under the rotation lock: another task may
    // have rotated since the check.
    if (logDue) (void)rotateLogFile(logPath, s.LogMaxSize, keep, access, true);
    if (errDue && errPath != logPath)
        (void)rotateLogFile(errPath, s.LogMaxSize, keep, access, true);
}

} // namespace kiv::workers
