// Hardened file primitives for paths that come from users: no symbolic link is followed
// at the last component unless it is trusted, only regular files are opened, new files
// are created exclusively and replacements are atomic.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "safeio/fd.hpp"
#include "text/result.hpp"

namespace kiv::safeio {

// Opens `path` with `flags` plus O_NOFOLLOW|O_CLOEXEC; refuses links and non-regular files.
Result<Fd> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0);
// Reads the whole file, or at most `limit` bytes when limit > 0.
Result<std::string> ReadNoFollow(const std::string& path, int64_t limit = 0);
// A file the kernel makes afresh for each read from offset 0 (a /proc file), read again from
// its start through `fd` into `out`, at most `limit` bytes; false on a read error. The buffer
// grows from its capacity (at least 4 KiB), so a kept buffer reads a steady file in one call.
bool ReadFromStart(const Fd& fd, std::string& out, size_t limit);
// The same into the caller's buffer, in one read of at most its size (a longer file is cut
// there): the bytes read, or nothing on a read error.
std::optional<std::string_view> ReadFromStart(const Fd& fd, std::span<char> buf);
// What tells one version of a file from the next between two looks. The modification time
// alone misses a file replaced by one carrying an older or equal time (copies that keep
// times, a clock set back, two writes within the file system's time resolution), so size
// and inode count too.
struct FileStamp {
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of `path` (links followed); nothing when it cannot be looked at.
std::optional<FileStamp> StampOf(const std::string& path);
// Creates `path` exclusively and writes `data`.
Result<void> WriteNew(const std::string& path, std::string_view data, mode_t mode);
// Follows links at the last component while they are owned by root, the real uid or the
// uid the calling thread acts as (see RunAs).
Result<std::string> ResolveTrusted(const std::string& path);
// Replaces the file at `path` in one rename, keeping an existing file's mode and owner.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

struct SocketFileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string error; // empty on success; device and inode may be set even on error
};
// Sets group (when gid >= 0) and mode of a socket file through a descriptor.
SocketFileId SecureSocketFile(const std::string& path, mode_t mode, int64_t gid);

// The text of a failed system call on a path: "<op> <path>: <reason>".
std::string PathError(std::string_view op, std::string_view path, int err);

// File access on a user's behalf. The daemon runs as root, but a path that comes from a user
// (or a worker's settings) must be opened, created, renamed and removed with that user's
// rights. Each call below runs on a short-lived thread that switches only its own file-system
// identity (supplementary groups, fsgid, fsuid) and then does the operation; the rest of the
// process keeps its credentials. When the process is not root, or the credentials are its
// own, the operation runs inline. Every call blocks its caller until the operation ends.
struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups, the primary group included

    bool operator==(const Credentials&) const = default;
};

// The user's uid, primary gid and group list from the user database.
Result<Credentials> CredentialsOf(const std::string& userName);

// Runs `fn` with `creds` as the file-system identity. Fails, without running `fn`, when the
// identity cannot be taken on. An exception thrown by `fn` is rethrown to the caller.
Result<void> RunAs(const Credentials& creds, const std::function<void()>& fn);

// The primitives above, done with `creds`.
Result<Fd> OpenAs(const Credentials& creds, const std::string& path, int flags, mode_t mode = 0);
Result<std::string> ReadAs(const Credentials& creds, const std::string& path, int64_t limit = 0);
Result<void> WriteNewAs(const Credentials& creds, const std::string& path, std::string_view data,
                        mode_t mode);
Result<void> WriteFileAtomicAs(const Credentials& creds, const std::string& path,
                               std::string_view data, mode_t mode);
// rename(2): a link at either end is renamed itself, never followed.
Result<void> RenameAs(const Credentials& creds, const std::string& from, const std::string& to);
// Removes a file, a link (not its target) or an empty directory.
Result<void> RemoveAs(const Credentials& creds, const std::string& path);
// Creates `path` and missing parents with `mode` (before the umask); existing directories
// are accepted, links among the parents are followed as usual.
Result<void> MkdirAllAs(const Credentials& creds, const std::string& path, mode_t mode);

} // namespace kiv::safeio
