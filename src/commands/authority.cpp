#include "commands/authority.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "commands/blocks.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/launch.hpp"

namespace kiv::commands {

namespace {

using config_parser::Config;

// Group write counts only for a group other than root's, as for the reader's own choice of
// whose rights a file's includes are read with.
bool othersMayWrite(mode_t mode, gid_t gid) {
    return (mode & S_IWOTH) != 0 || ((mode & S_IWGRP) != 0 && gid != 0);
}

// Only root can change what the directory holds. A sticky directory that others may write
// still keeps them from renaming or removing root's entries, and the entry below it on the
// path is checked to be root's too.
bool rootOnlyDir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    return (st.st_mode & S_ISVTX) != 0 || !othersMayWrite(st.st_mode, st.st_gid);
}

bool rootOnlyDirsAbove(const std::string& file) {
    const std::unique_ptr<char, void (*)(void*)> real(::realpath(text::Dir(file).c_str(), nullptr),
                                                      std::free);
    if (!real) return false;
    for (std::string dir = real.get();; dir = text::Dir(dir)) {
        if (!rootOnlyDir(dir)) return false;
        if (dir == "/") return true;
    }
}

FileAuthority judge(const std::string& named, const config_parser::FileFacts& f) {
    FileAuthority a;
    a.owner = f.uid;
    if (f.uid != 0) return a;
    a.sharedRootFile = othersMayWrite(f.mode, f.gid);
    // Both the directory the load named and the one a link there led to: whoever can change
    // either can put another file in its place.
    a.rootOnly = !a.sharedRootFile && rootOnlyDirsAbove(named) &&
                 (f.resolved == named || rootOnlyDirsAbove(f.resolved));
    return a;
}

std::string userName(uid_t uid) {
    auto u = workers::lookupUserByUid(uid);
    return u ? u->name : "uid " + std::to_string(uid);
}

// The uid of a user named in a block, when there is such a user.
std::optional<uid_t> uidOf(const std::string& name) {
    auto u = workers::lookupUser(name);
    if (!u) return std::nullopt;
    return u->uid;
}

bool isUser(const std::string& name, uid_t uid) {
    const auto found = uidOf(name);
    return found && *found == uid;
}

} // namespace

FileAuthorities judgeFiles(const config_parser::FileFactsMap& files) {
    FileAuthorities out;
    for (const auto& [named, facts] : files)
        out.emplace(named, judge(named, facts));
    return out;
}

std::optional<Config> blockForFile(global::CLI& record, const Config& block,
                                   const FileAuthorities& files) {
    const std::string& file = record.ConfFile;
    const std::string asked = block.GetString("user");
    auto skip = [&](const std::string& why) -> std::optional<Config> {
        record.Write(std::string(global::kFailMark) + "Worker " + style::Worker(blockName(block)) +
                         " in " + style::Path(file) + ": " + why + " — block skipped\n",
                     true);
        return std::nullopt;
    };
    const auto found = files.find(file);
    if (found == files.end()) return skip("the file it comes from was not read by this load");
    const FileAuthority& a = found->second;

    if (const uid_t self = ::geteuid(); self != 0) {
        // A private daemon can only run its children as itself: a worker of anyone else
        // would run as her with that worker's settings and environment.
        const std::string mine = "this daemon runs as " + style::Value(userName(self)) +
                                 " and starts only its own user's workers";
        if (!asked.empty() && !isUser(asked, self))
            return skip("it asks for user " + style::Value(asked) + ", " + mine);
        if (asked.empty() && a.owner != self)
            return skip("the file is owned by " + style::Value(userName(a.owner)) +
                        " and the block names no user, " + mine);
        return block;
    }

    if (a.rootOnly) return block;
    if (a.owner == 0) {
        const std::string root = "the file is owned by root but users besides root can ";
        if (a.sharedRootFile && asked.empty())
            return skip(root + "write it, so a block without user has no owner to run as");
        if (a.sharedRootFile)
            return skip(root + "write it, so it may not ask for user " + style::Value(asked));
        if (asked.empty() || isUser(asked, 0)) return block;
        return skip(root + "replace it where it lies, so it may not ask for user " +
                    style::Value(asked));
    }
    if (!asked.empty() && !isUser(asked, a.owner)) {
        const std::string owner = style::Value(userName(a.owner));
        return skip("the file is owned by " + owner + " and may run workers only as " + owner +
                    ", not as user " + style::Value(asked));
    }
    auto u = workers::lookupUserByUid(a.owner);
    if (!u) return skip("the file's owner, uid " + std::to_string(a.owner) + ", is not a user");
    // The worker is the owner's: made or changed on her word, whoever read the file.
    record.UID = static_cast<int>(a.owner);
    if (!asked.empty()) return block;
    Config named = block;
    named.Set("user", config_parser::Value(u->name));
    return named;
}

} // namespace kiv::commands
