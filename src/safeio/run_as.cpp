// File operations with another user's file-system identity.
//
// The glibc wrappers for setgroups/setuid change every thread of the process (they signal
// all threads so that POSIX semantics hold). The raw system calls below change only the
// calling thread, which is what lets the daemon act for one user while its other threads go
// on as root. Operations run on the runtime's dedicated threads, which run nothing else:
// each operation switches its thread's identity, and the thread takes the process's own
// identity back afterwards; a thread that cannot is retired.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "runtime/dedicated.hpp"
#include "safeio/safeio.hpp"
#include "safeio/userdb.hpp"
#include "text/text.hpp"

namespace kiv::safeio {
namespace {

std::string Reason(int err) {
    return std::error_code(err, std::generic_category()).message();
}

std::vector<gid_t> GroupSet(std::vector<gid_t> groups, gid_t primary) {
    groups.push_back(primary);
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

bool IsOwnIdentity(const Credentials& c) {
    if (c.uid != ::geteuid() || c.gid != ::getegid()) return false;
    const int n = ::getgroups(0, nullptr);
    if (n < 0) return false;
    std::vector<gid_t> own(static_cast<size_t>(n));
    const int got = ::getgroups(n, own.data());
    if (got < 0) return false;
    own.resize(static_cast<size_t>(got));
    return GroupSet(own, ::getegid()) == GroupSet(c.groups, c.gid);
}

// Switches the calling thread's file-system identity; returns an error text or "".
std::string TakeOn(const Credentials& c) {
    const std::string who =
        "cannot act as uid " + std::to_string(c.uid) + " gid " + std::to_string(c.gid) + ": ";
    if (::syscall(SYS_setgroups, c.groups.size(), c.groups.data()) != 0)
        return who + "setgroups: " + Reason(errno);
    // setfsgid/setfsuid report the previous value, never an error: ask again to verify.
    ::syscall(SYS_setfsgid, c.gid);
    if (static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) != c.gid) return who + "setfsgid refused";
    ::syscall(SYS_setfsuid, c.uid);
    if (static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) != c.uid) return who + "setfsuid refused";
    return {};
}

// The file-system identity operations take back afterwards: the process's own, as a thread
// that never switched sees it.
struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

const Identity& ProcessIdentity() {
    static const Identity id = [] {
        Identity i{::geteuid(), ::getegid(), {}};
        int n = ::getgroups(0, nullptr);
        if (n > 0) {
            i.groups.resize(static_cast<size_t>(n));
            n = ::getgroups(n, i.groups.data());
            i.groups.resize(static_cast<size_t>(std::max(n, 0)));
        }
        return i;
    }();
    return id;
}

// Gives the calling thread the process's identity back; false when any part failed.
bool TakeBack(const Identity& id) {
    ::syscall(SYS_setfsuid, id.uid);
    if (static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) != id.uid) return false;
    ::syscall(SYS_setfsgid, id.gid);
    if (static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) != id.gid) return false;
    return ::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) == 0;
}

// Runs `op` through RunAs and hands back its result.
template <class T, class Op> Result<T> Call(const Credentials& creds, Op op) {
    std::optional<Result<T>> out;
    if (auto r = RunAs(creds, [&] { out.emplace(op()); }); !r) return Error{r.error()};
    return std::move(*out);
}

Result<void> Rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Fail("rename " + from + " " + to + ": " + Reason(errno));
    return Ok();
}

Result<void> Remove(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return Ok();
    int err = errno;
    if (err == EISDIR || err == EPERM) {
        if (::rmdir(path.c_str()) == 0) return Ok();
        if (errno != ENOTDIR) err = errno;
    }
    return Fail(PathError("remove", path, err));
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
    if (IsDir(path)) return Ok();
    const std::string clean = text::CleanPath(path);
    for (size_t i = 1; i <= clean.size(); ++i) {
        if (i < clean.size() && clean[i] != '/') continue;
        const std::string prefix = clean.substr(0, i);
        if (::mkdir(prefix.c_str(), mode) == 0) continue;
        const int err = errno;
        if (err == EEXIST && IsDir(prefix)) continue;
        return Fail(PathError("mkdir", prefix, err == EEXIST ? ENOTDIR : err));
    }
    return Ok();
}

} // namespace

Result<Credentials> CredentialsOf(const std::string& userName) {
    const PasswdAnswer pw = PasswdByName(userName);
    if (pw.rc != 0) return Fail("look up user " + userName + ": " + Reason(pw.rc));
    if (!pw.found) return Fail("unknown user " + userName);
    Credentials c;
    c.uid = pw.entry.uid;
    c.gid = pw.entry.gid;
    auto groups = GroupList(userName, c.gid);
    if (!groups) return Fail("look up groups of " + userName + ": too many groups");
    c.groups = std::move(*groups);
    return c;
}

Result<void> RunAs(const Credentials& creds, const std::function<void()>& fn) {
    // Without root there is no other identity to take on: the operation runs as ourselves.
    if (::geteuid() != 0 || IsOwnIdentity(creds)) {
        fn();
        return Ok();
    }
    const Identity& own = ProcessIdentity(); // read before any thread switches
    std::string error;
    std::exception_ptr thrown;
    try {
        runtime::RunDedicated([&] {
            error = TakeOn(creds);
            if (error.empty()) {
                try {
                    fn();
                } catch (...) {
                    thrown = std::current_exception();
                }
            }
            return TakeBack(own);
        });
    } catch (const std::exception& e) {
        return Fail("cannot act as uid " + std::to_string(creds.uid) + ": " + e.what());
    }
    if (thrown) std::rethrow_exception(thrown);
    if (!error.empty()) return Fail(error);
    return Ok();
}

Result<Fd> OpenAs(const Credentials& creds, const std::string& path, int flags, mode_t mode) {
    return Call<Fd>(creds, [&] { return OpenNoFollow(path, flags, mode); });
}

Result<std::string> ReadAs(const Credentials& creds, const std::string& path, int64_t limit) {
    return Call<std::string>(creds, [&] { return ReadNoFollow(path, limit); });
}

Result<void> WriteNewAs(const Credentials& creds, const std::string& path, std::string_view data,
                        mode_t mode) {
    return Call<void>(creds, [&] { return WriteNew(path, data, mode); });
}

Result<void> WriteFileAtomicAs(const Credentials& creds, const std::string& path,
                               std::string_view data, mode_t mode) {
    return Call<void>(creds, [&] { return WriteFileAtomic(path, data, mode); });
}

Result<void> RenameAs(const Credentials& creds, const std::string& from, const std::string& to) {
    return Call<void>(creds, [&] { return Rename(from, to); });
}

Result<void> RemoveAs(const Credentials& creds, const std::string& path) {
    return Call<void>(creds, [&] { return Remove(path); });
}

Result<void> MkdirAllAs(const Credentials& creds, const std::string& path, mode_t mode) {
    return Call<void>(creds, [&] { return MkdirAll(path, mode); });
}

} // namespace kiv::safeio
