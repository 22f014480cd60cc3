// The line editor and the atomic replacement of files it and the conversion write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "global/ids.hpp"
#include "healconf/doctor.hpp"
#include "safeio/fd.hpp"
#include "safeio/safeio.hpp"
#include "text/text.hpp"

namespace kiv::healconf {

// seq is the queue position at the time of the call; Result uses it to order edits that share a
// line and a kind.
void Editor::Replace(int line, std::string text) {
    ops_.push_back({0, line, 0, std::move(text), static_cast<int>(ops_.size())});
}
void Editor::InsertAfter(int line, std::string text) {
    ops_.push_back({1, line, 0, std::move(text), static_cast<int>(ops_.size())});
}
// Both ends of the range are removed, so a single line n is deleted with line and endLine both n.
void Editor::Delete(int line, int endLine) {
    ops_.push_back({2, line, endLine, {}, static_cast<int>(ops_.size())});
}
// The mode is kept outside ops_: a later call replaces an earlier one, and it can never collide
// with an edit.
void Editor::Chmod(mode_t mode) {
    chmod_ = mode;
    doChmod_ = true;
}

namespace {

// Whether edit a touches a line that deletion d removes. An insertion after the last line
// of the range lands behind it and survives; one after the line before the range too.
bool insideDeletion(const editOp& a, const editOp& d) {
    switch (a.kind) {
    case 0:
        return a.line >= d.line && a.line <= d.endLine;
    case 1:
        return a.line >= d.line && a.line < d.endLine;
    default:
        return a.line <= d.endLine && d.line <= a.endLine;
    }
}

// Insertions never clash with each other or with a replacement, since both texts can stand in the
// result. The deletion may be either argument, so both directions are tried.
bool collide(const editOp& a, const editOp& b) {
    if (a.kind == 0 && b.kind == 0) return a.line == b.line;
    if (b.kind == 2 && insideDeletion(a, b)) return true;
    if (a.kind == 2 && insideDeletion(b, a)) return true;
    return false;
}

} // namespace

// The edits go straight into the queue and are compared with the older ones afterwards. Edits of
// the same fix are not compared with each other, so a fix has to be consistent in itself.
bool Editor::Apply(const std::function<void(Editor&)>& edits) {
    const std::size_t before = ops_.size();
    const mode_t chmodBefore = chmod_;
    const bool doChmodBefore = doChmod_;
    edits(*this);
    for (std::size_t i = before; i < ops_.size(); ++i)
        for (std::size_t j = 0; j < before; ++j)
            if (collide(ops_[i], ops_[j])) {
                // Everything the callback queued sits behind `before`, so cutting the queue there
                // removes exactly this fix. Its mode change has to be undone separately, because
                // it is not in ops_.
                ops_.resize(before);
                chmod_ = chmodBefore;
                doChmod_ = doChmodBefore;
                return false;
            }
    return true;
}

std::string Editor::Result() const {
    // Works on copies, so the loaded lines and the queue stay as they are and the result can be
    // computed again.
    std::vector<std::string> lines = f_->Lines;
    std::vector<editOp> order = ops_;
    // Edits run from the bottom of the file upwards, because every op names a line of the file as
    // loaded: an insertion or deletion shifts only the lines below it, which are already done. On
    // one line the replacement comes first, then insertions, then a deletion, so each still finds
    // its own line.
    std::stable_sort(order.begin(), order.end(), [](const editOp& a, const editOp& b) {
        if (a.line != b.line) return a.line > b.line;
        if (a.kind != b.kind) return a.kind < b.kind;
        return a.seq > b.seq;
    });
    for (const auto& op : order) {
        const int n = static_cast<int>(lines.size());
        switch (op.kind) {
        case 0:
            if (op.line >= 1 && op.line <= n)
                lines[static_cast<std::size_t>(op.line - 1)] = op.text;
            break;
        case 1: {
            const int p = std::clamp(op.line, 0, n);
            lines.insert(lines.begin() + p, op.text);
            break;
        }
        default: {
            // The range is cut to the lines that exist. Deleting 9 to 12 in a file of 6 lines
            // gives from 9 and to 6, and nothing is erased.
            const int from = std::max(op.line, 1);
            const int to = std::min(op.endLine, n);
            if (from <= to) lines.erase(lines.begin() + (from - 1), lines.begin() + to);
        }
        }
    }
    return text::Join(lines, "\n");
}

namespace {

Result<void> writeAll(int fd, const std::string& path, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(safeio::PathError("write", path, errno));
        }
        // write may take only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
}

void chownRetrying(int fd, uid_t uid, gid_t gid) {
    // Only root may give a file away; anyone else keeps their own ownership.
    while (::fchown(fd, uid, gid) != 0 && errno == EINTR) {
    }
}

// Writes `data` into a file created exclusively at `path` (never through a link), owned and
// moded as given, flushed to disk. Ownership comes before the mode: a change of owner may
// clear set-id bits.
Result<void> writeExclusive(const std::string& path, std::string_view data, mode_t mode,
                            const struct stat* owner) {
    // The file starts as 0600, so nobody else can open it before its owner and final mode are set.
    // O_EXCL makes an existing name fail with EEXIST, which the callers take as a sign to try
    // another name.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Fail(safeio::PathError("open", path, errno));
    auto discard = [&](std::string err) -> Result<void> {
        fd.reset();
        ::unlink(path.c_str());
        return Fail(std::move(err));
    };
    if (owner) chownRetrying(fd.get(), owner->st_uid, owner->st_gid);
    // fchmod sets the bits exactly, where a mode given to open would be reduced by the umask.
    if (::fchmod(fd.get(), mode & 07777) != 0)
        return discard(safeio::PathError("chmod", path, errno));
    if (auto w = writeAll(fd.get(), path, data); !w) return discard(w.error());
    // Flushed before the caller renames it into place, so that a crash cannot leave the final name
    // on a file whose content never reached the disk.
    if (::fsync(fd.get()) != 0) return discard(safeio::PathError("fsync", path, errno));
    if (fd.close() != 0) return discard(safeio::PathError("close", path, errno));
    return Ok();
}

std::string randomSuffix() {
    return text::HexEncode(global::RandomBytes(6));
}

// A rename is an entry in the directory, so the directory is flushed too. This is best effort: the
// new file is already in place and a failure is not reported.
void syncDir(const std::string& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) ::fsync(d.get());
}

// Creates a new file under `base` + a random part, then renames it over `path`.
Result<void> renameInto(const std::string& path, std::string_view data, mode_t mode,
                        const struct stat* owner,
                        const std::function<Result<void>()>& beforeRename = nullptr) {
    // The temporary file lives beside its target because rename cannot cross file systems.
    const std::string dir = text::Dir(path);
    std::string tmp;
    Result<void> made = Fail("no temporary file");
    for (int attempt = 0; attempt < 8; ++attempt) {
        tmp = dir + "/." + text::Base(path) + ".healconf-" + randomSuffix() + ".tmp";
        made = writeExclusive(tmp, data, mode, owner);
        // Only a name that is already taken is worth another random suffix; any other failure
        // would come back.
        if (made || errno != EEXIST) break;
    }
    if (!made) return made;
    // Runs once the new content is complete on disk, so that as little time as possible passes
    // between the check and the rename.
    if (beforeRename) {
        if (auto r = beforeRename(); !r) {
            ::unlink(tmp.c_str());
            return r;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return Fail(safeio::PathError("rename", tmp, err));
    }
    syncDir(dir);
    return Ok();
}

std::string stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// The file as it is on disk now equals what was loaded.
Result<void> unchangedSinceLoad(const File& f) {
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the file's place.
    Fd fd(::open(f.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    std::string now;
    if (fd) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            now.append(buf, static_cast<std::size_t>(n));
            // One byte more than was loaded already proves a difference, so a file that has grown
            // is not read to its end.
            if (now.size() > f.Text.size()) break;
        }
    }
    if (!fd || now != f.Text)
        return Fail(f.Path + " changed since it was read — left alone; run the doctor again");
    return Ok();
}

} // namespace

Result<void> replaceFile(const std::string& path, std::string_view data, mode_t newMode) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and the refusal below would never
    // apply.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return Fail(path + " is a symbolic link — not written through");
        if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
        return renameInto(path, data, st.st_mode & 07777, &st);
    }
    // Only a path that does not exist leads to a new file; any other failure, such as a directory
    // that may not be searched, is an error.
    if (errno != ENOENT) return Fail(safeio::PathError("stat", path, errno));
    return renameInto(path, data, newMode, nullptr);
}

// The order is backup, content, mode. For example, a 0644 file with 0600 queued has its backup and
// new content written as 0600; a 0600 file with 0640 queued stays 0600 until the final chmod
// widens it.
kiv::Result<std::string> Editor::Write() const {
    struct stat st {};
    if (::stat(f_->Path.c_str(), &st) != 0) return Fail(safeio::PathError("stat", f_->Path, errno));
    // The backup holds the old content, secrets included: it is never more readable than the
    // file will be once a mode change queued with the edits is made, nor is the new content
    // while it waits for that change.
    const mode_t perm = doChmod_ ? (st.st_mode & chmod_ & 07777) : (st.st_mode & 07777);
    std::string backup;
    // A mode change alone rewrites nothing, so it makes no backup and the returned path stays
    // empty.
    if (!ops_.empty()) {
        if (auto same = unchangedSinceLoad(*f_); !same) return Error{same.error()};
        // A second run in the same second keeps the first backup and takes the next name.
        const std::string base = f_->Path + ".bak-" + stamp();
        // Inside a member, plain Result names the method, hence the qualified type.
        kiv::Result<void> made = Fail("no backup name left");
        for (int i = 0; i < 100; ++i) {
            const std::string name = i == 0 ? base : base + "-" + std::to_string(i);
            made = writeExclusive(name, f_->Text, perm, &st);
            if (made) {
                backup = name;
                break;
            }
            if (errno != EEXIST) break;
        }
        if (!made) return Error{made.error()};
        // The file is compared a second time just before the rename, to catch a change made while
        // the backup and the temporary file were written.
        if (auto r =
                renameInto(f_->Path, Result(), perm, &st, [&] { return unchangedSinceLoad(*f_); });
            !r)
            return Error{r.error()};
    }
    if (doChmod_) {
        // Opened anew after the rename, so the mode goes to the file now at the path; O_NOFOLLOW
        // refuses a link there.
        Fd fd(::open(f_->Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return Fail(safeio::PathError("open", f_->Path, errno));
        if (::fchmod(fd.get(), chmod_) != 0)
            return Fail(safeio::PathError("chmod", f_->Path, errno));
    }
    return backup;
}

// A line outside the file gives four spaces; a line of blanks only gives that whole line.
std::string indentOf(const File& f, int line) {
    if (line < 1 || line > static_cast<int>(f.Lines.size())) return "    ";
    const std::string l = f.lineText(line);
    return l.substr(0, l.find_first_not_of(" \t"));
}

// Pads key so that its value starts in the same column as the value on the given line. Beside
// `name   app` the value starts at offset 7, so `port` gets three spaces, while `instances`, with
// 9 characters, is too long and gets one.
std::string padKey(const File& f, int line, std::string_view key) {
    std::string out(key);
    if (line < 1 || line > static_cast<int>(f.Lines.size())) return out + " ";
    std::string l = f.lineText(line);
    const std::size_t ind = l.find_first_not_of(" \t");
    if (ind == std::string::npos) return out + " ";
    l = l.substr(ind);
    const std::size_t wordEnd = l.find_first_of(" \t");
    if (wordEnd == std::string::npos) return out + " ";
    const std::size_t col = l.find_first_not_of(" \t", wordEnd);
    // For a word with only blanks after it, the end of the line counts as the value's column.
    const std::size_t offset = col == std::string::npos ? l.size() : col;
    if (key.size() < offset) {
        out.append(offset - key.size(), ' ');
        return out;
    }
    return out + " ";
}

} // namespace kiv::healconf
