// Worker and child log files: how they are opened on the worker user's behalf, their
// size-based rotation with numbered copies, and the size option parser.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"
#include "safeio/fd.hpp"
#include "safeio/safeio.hpp"
#include "text/result.hpp"

namespace kiv::workers {

// Opens a log file for appending (created when missing); what the logger's file destinations
// use instead of their own open.
using LogFileOpener = std::function<Result<Fd>(const std::string& path)>;

struct LogSettings;
struct WorkerSettings;

// How a worker's log files are opened, renamed and removed: with its user's credentials, or
// with the daemon's own when the worker has no user. When the user's credentials cannot be
// found every operation fails with that error (nothing falls back to the daemon's rights).
// A root daemon does the work itself only on the files in `rootWorked` and their numbered
// copies, and only in a directory only root can write (and so every directory above it),
// where nobody else can plant a link or swap a file. A file it creates there is handed to the
// worker's user with mode 0640; an existing one is opened, renamed, replaced or removed only
// when it is a regular file of that user, so root's own files stay out of reach.
struct LogFileAccess {
    std::optional<safeio::Credentials> creds;
    std::string error;
    // The files a worker's settings name when root made or last changed them; empty for a
    // worker anyone else made or changed, whose files root never works on itself.
    std::vector<std::string> rootWorked;

    Result<Fd> Open(const std::string& path) const;
    Result<void> Rename(const std::string& from, const std::string& to) const;
    Result<void> Remove(const std::string& path) const;
    // The opener handed to the logger's file destinations.
    LogFileOpener Opener() const;
    // Who the opener opens as, for the logger's sharing of an open file: equal keys open
    // alike. Empty (no sharing without an open) when the access is an error.
    std::string Key() const;
};

// Access for a user name; the empty name gives the daemon's own. Root works on no file itself.
LogFileAccess LogFileAccessFor(const std::string& user);

// Access to the files of a worker with user `user` and directory `path` (EffectiveUserOf),
// whose settings `ownerUID` made or last changed (-1: not known). Root may work itself on the
// `named` files only when that was root. Nor does a worker of anyone else get the daemon's
// root rights through its user: when that user would be root, its owner's credentials are
// used (an unknown owner fails every operation).
LogFileAccess WorkerFileAccess(const std::string& user, const std::string& path, int32_t ownerUID,
                               std::vector<std::string> named = {});
// The same for a worker's settings, naming its log, its error log and a file destination of
// its SyslogURL.
LogFileAccess LogFileAccessOf(const LogSettings& s);
LogFileAccess LogFileAccessOf(const WorkerSettings& s);

// The user a worker with these settings runs as: `user` when set, else the owner of `path`
// when it is not root, else "".
std::string EffectiveUserOf(const std::string& user, const std::string& path);

// The file's size is at least `limit` (links followed); false for "" or an unreadable status.
bool fileSizeExceeds(const std::string& path, int64_t limit);

// Removes copy `keep`, moves copies keep-1 .. 1 up by one and the file to copy 1 ("%s.%d").
// Every failure is ignored.
void shiftLogFiles(const std::string& path, int32_t keep, const LogFileAccess& access = {});

// Rotates the log file `path` once it is at least `limit` bytes: the numbered copies move up
// (shiftLogFiles) and every logger writing the path goes on in a new file there, so the lines
// written before are all in copy 1 and the later ones in the new file. Rotations are
// serialised and the size is tested again under that lock, so callers that saw one file due
// at once rotate it once. True when it rotated.
// With `holdOnFailure`, a writer that cannot open the new file holds the later lines until
// it can (logger::FileRotation) instead of writing on into copy 1.
bool rotateLogFile(const std::string& path, int64_t limit, int32_t keep,
                   const LogFileAccess& access = {}, bool holdOnFailure = false);

// Gives the writer of `path` its size rule (limit 0 or less: none), so that it rotates the
// file itself the moment it reaches the limit, moving files with `access`. `owner` names whose
// files these are: a writer that has the rule for the same limit, keep and owner is left
// alone, and `access` is not called. The daemon's own log is left to the daemon.
void armWriterRotation(const std::string& path, int64_t limit, int32_t keep,
                       const std::string& owner, const std::function<LogFileAccess()>& access);

// "", "0" -> 0; a trailing K, M or G (any case) multiplies by 1024, 1048576, 1073741824.
// Errors: "invalid log_max_size value %q".
Result<int64_t> ParseLogMaxSize(std::string_view text);

// The wording of a log file that could not be opened.
std::string describeOpenErr(std::string_view error);

} // namespace kiv::workers
