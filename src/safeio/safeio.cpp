/*
 * Opens, reads and replaces files while checking what a path really leads to. Plain reads and
 * exclusive creation share one open that refuses a symlink as the last component and lets only
 * regular files through. Atomic replacement instead follows links whose owner it accepts, fills a
 * temporary file beside the final target and renames it into place. A socket file is pinned by a
 * descriptor before its group and mode change. The calls act with the calling thread's file-system
 * identity, which is why they also work inside RunAs.
 */
#include "safeio/safeio.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "text/text.hpp"

namespace kiv::safeio {
namespace {

// This also ends a loop of links, which would never reach anything but another link.
constexpr int kMaxLinkHops = 8;

std::string Reason(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Writes all of `data`, resuming after short writes and interrupted calls.
Result<void> WriteAll(int fd, const std::string& path, std::string_view data) {
    while (!data.empty()) {
        // EINTR is returned only when nothing was written, so trying again repeats no bytes. If 10
        // bytes are left and 4 are taken, the next call starts at the fifth.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(PathError("write", path, errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
}

// The file-system uid this thread acts with; differs from the real uid inside RunAs. An
// invalid id (-1) makes setfsuid report the current value and change nothing.
uid_t CurrentFsUid() {
    return static_cast<uid_t>(::syscall(SYS_setfsuid, -1));
}

std::string RandomSuffix() {
    unsigned char bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    // A partly filled buffer is not kept: all eight bytes are derived anew from the process id and
    // a stack address.
    if (got < sizeof bytes) {
        // No entropy source: the exclusive create below still refuses a clash.
        const uint64_t mix = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&got));
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    return text::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

} // namespace

// The caller passes the error number in, so it is read before the string work here can change
// errno.
std::string PathError(std::string_view op, std::string_view path, int err) {
    std::string s(op);
    s += ' ';
    s += path;
    s += ": ";
    s += Reason(err);
    return s;
}

// The type is checked on the open descriptor, not on the path, so replacing the path after the
// open cannot change what was checked.
Result<Fd> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a peer and O_NOCTTY keeps a terminal
    // from becoming ours; neither matters for the regular files that are let through.
    const int fd =
        ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) {
        // Saved at once because the lstat below may overwrite errno.
        const int err = errno;
        if (err == ELOOP) return Fail(path + " is a symlink — refusing to follow it");
        struct stat st {};
        // A socket cannot be opened, nor (non-blocking, write-only) a FIFO without a reader.
        if (err == ENXIO && ::lstat(path.c_str(), &st) == 0 &&
            (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
            return Fail(path + " is not a regular file");
        return Fail(PathError("open", path, err));
    }
    Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
    // O_NONBLOCK was added only for the open. It is taken off again unless the caller asked for
    // it.
    if (!(flags & O_NONBLOCK)) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
            return Fail(PathError("fcntl", path, errno));
    }
    return file;
}

// Reads by offset, so the descriptor's own position never moves and the same open file can be read
// again from the top. A file longer than `limit` is cut there and still counts as success; a
// failure leaves `out` empty.
bool ReadFromStart(const Fd& fd, std::string& out, size_t limit) {
    // A string reused between calls keeps its capacity, so a file that once needed growing is
    // usually read in one call the next time.
    out.resize(std::min(limit, std::max<size_t>(out.capacity(), 4096)));
    size_t got = 0;
    for (;;) {
        const ssize_t n =
            ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return false;
        }
        got += static_cast<size_t>(n);
        // A /proc file is produced whole by one read at offset 0 when the buffer holds it: a
        // short read is its end, and a second read would only have the kernel make it again.
        if (got < out.size() || out.size() >= limit) break;
        // The buffer was filled, so there may be more. With a limit of 10000 and a fresh string
        // the sizes go 4096, 8192, 10000.
        out.resize(std::min(limit, out.size() * 2));
    }
    out.resize(got);
    return true;
}

// Makes a single successful read and allocates nothing. The view points into `buf` and lives no
// longer than it; content beyond the buffer is cut, and an empty file gives an empty view, not
// nullopt.
std::optional<std::string_view> ReadFromStart(const Fd& fd, std::span<char> buf) {
    for (;;) {
        const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), 0);
        if (n >= 0) return std::string_view(buf.data(), static_cast<size_t>(n));
        if (errno != EINTR) return std::nullopt;
    }
}

// Follows symlinks, so the stamp is the target's. The inode lets a file renamed into place show as
// changed even with equal size and time. Any stat failure gives nullopt, not just a missing file.
std::optional<FileStamp> StampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec),
                     static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_size),
                     static_cast<uint64_t>(st.st_ino)};
}

// A limit of zero or less means none. A longer file is cut at the limit without an error.
Result<std::string> ReadNoFollow(const std::string& path, int64_t limit) {
    auto file = OpenNoFollow(path, O_RDONLY);
    if (!file) return Error{file.error()};
    std::string out;
    struct stat st {};
    // The size only saves reallocations; the loop below decides where the file ends, as it may
    // grow or shrink meanwhile.
    if (::fstat(file->get(), &st) == 0 && st.st_size > 0) {
        const int64_t want = limit > 0 ? std::min<int64_t>(limit, st.st_size) : st.st_size;
        out.reserve(static_cast<size_t>(want));
    }
    char buf[64 * 1024];
    for (;;) {
        size_t want = sizeof buf;
        if (limit > 0) {
            // Cannot wrap: each read asks for at most what is left, so `out` never exceeds the
            // limit.
            const auto left = static_cast<uint64_t>(limit) - out.size();
            if (left == 0) break;
            if (left < want) want = static_cast<size_t>(left);
        }
        const ssize_t n = ::read(file->get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(PathError("read", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// An existing path is an error, never overwritten. The umask narrows `mode`, since no chmod
// follows.
Result<void> WriteNew(const std::string& path, std::string_view data, mode_t mode) {
    auto file = OpenNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!file) return Error{file.error()};
    if (auto w = WriteAll(file->get(), path, data); !w) return w;
    // Some file systems report a failed write only at close, so its result counts.
    if (file->close() != 0) return Fail(PathError("close", path, errno));
    return Ok();
}

// Follows links at the last component and returns the first path that is not a link. A missing
// path is a valid answer too, so a caller can create the file there.
Result<std::string> ResolveTrusted(const std::string& path) {
    std::string current = path;
    const uid_t realUid = ::getuid();
    const uid_t fsUid = CurrentFsUid();
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            return Fail(PathError("lstat", current, errno));
        }
        if (!S_ISLNK(st.st_mode)) return current;
        // The limit counts links followed, so a chain of exactly kMaxLinkHops links resolves.
        if (hops == kMaxLinkHops) return Fail(current + ": too many levels of symbolic links");
        if (st.st_uid != 0 && st.st_uid != realUid && st.st_uid != fsUid)
            return Fail(current + " is a symlink owned by uid " + std::to_string(st.st_uid) +
                        " — refusing to follow it");
        // readlink cuts a long target silently, so only a result shorter than the buffer is known
        // to be whole. The extra byte makes that so at the first try: a 20-byte target gets 21
        // bytes. Links that report size 0 start with 256.
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
            if (n < 0) return Fail(PathError("readlink", current, errno));
            if (static_cast<size_t>(n) < target.size()) {
                target.resize(static_cast<size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        // A relative target counts from the link's own directory: /a/b/cur pointing to v2 becomes
        // /a/b/v2.
        if (target.empty() || target[0] != '/') {
            const size_t slash = current.rfind('/');
            if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
        }
        current = std::move(target);
    }
}

// Readers see either the old content or the new, never a mixture. `mode` applies only to a new
// file; an existing one keeps its permission bits and, where allowed, its owner and group.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    auto resolved = ResolveTrusted(path);
    if (!resolved) return Error{resolved.error()};
    const std::string& target = *resolved;

    bool keepOwner = false;
    uid_t uid = 0;
    gid_t gid = 0;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return Fail(target + " is not a regular file");
        mode = st.st_mode & 0777;
        keepOwner = true;
        uid = st.st_uid;
        gid = st.st_gid;
    }

    const std::string dir = text::Dir(target);
    const std::string base = text::Base(target);
    std::string tmp;
    Fd file;
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        // The temporary file must be in the target's directory, because rename cannot cross file
        // systems.
        tmp = dir + "/." + base + ".tmp-" + RandomSuffix();
        const int fd =
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.reset(fd);
        } else if (errno != EEXIST) {
            return Fail(PathError("open", tmp, errno));
        }
    }
    // Reached only when all eight names were taken, hence the fixed EEXIST.
    if (!file) return Fail(PathError("open", tmp, EEXIST));

    // The error text is built before this runs, so closing and unlinking cannot change the errno
    // it reports.
    auto discard = [&](std::string err) -> Result<void> {
        file.reset();
        ::unlink(tmp.c_str());
        return Fail(std::move(err));
    };
    if (auto w = WriteAll(file.get(), tmp, data); !w) return discard(w.error());
    // The data must be on disk before the rename, or a crash could leave the target's name on an
    // incomplete file.
    if (::fsync(file.get()) != 0) return discard(PathError("fsync", tmp, errno));
    // The file was created 0600 to keep others out while it was filled. fchmod sets the final mode
    // exactly, regardless of the umask.
    if (::fchmod(file.get(), mode & 07777) != 0) return discard(PathError("chmod", tmp, errno));
    if (keepOwner) {
        // Only root may give a file away; an unprivileged writer keeps its own ownership.
        [[maybe_unused]] int ignored = ::fchown(file.get(), uid, gid);
    }
    if (file.close() != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return Fail(PathError("close", tmp, err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return Fail("rename " + tmp + " " + target + ": " + Reason(err));
    }
    return Ok();
}

// Device and inode are filled in once the file is known to be a socket, so they are present even
// when chown or chmod then fails. A negative `gid` leaves the group alone.
SocketFileId SecureSocketFile(const std::string& path, mode_t mode, int64_t gid) {
    SocketFileId id;
    // A socket cannot be opened for reading or writing; O_PATH only takes hold of the inode. Such
    // a descriptor is refused by fchmod, so the changes below go through its /proc entry.
    const int raw = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
        id.error = "socket file " + path + ": " + PathError("open", path, errno) +
                   " (replaced by a symlink?) — mode left unchanged";
        return id;
    }
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        id.error = "socket file " + path + ": fstat: " + Reason(errno);
        return id;
    }
    if (!S_ISSOCK(st.st_mode)) {
        id.error = "socket file " + path + " is not a socket (replaced?) — mode left unchanged";
        return id;
    }
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);

    // The descriptor's entry names the very inode opened above, whatever happens to `path`.
    const std::string entry = "/proc/self/fd/" + std::to_string(fd.get());
    // The group changes before the mode, so the new group bits are not granted to the old group;
    // if chown fails, the mode stays as it was.
    if (gid >= 0) {
        int r;
        do {
            r = ::chown(entry.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid));
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            id.error = "socket file " + path + ": chown: " + PathError("chown", entry, errno);
            return id;
        }
    }
    if (::chmod(entry.c_str(), mode & 07777) != 0)
        id.error = "socket file " + path + ": chmod: " + PathError("chmod", entry, errno);
    return id;
}

} // namespace kiv::safeio
