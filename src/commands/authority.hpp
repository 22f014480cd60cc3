// Whose word a configuration file is, and so which users the workers of its blocks may run
// as. A file that only root can change may run a worker as anyone; a file an ordinary user
// wrote runs its workers as that user and no one else, whoever reads it (the daemon at start,
// root's `kiv load`, a reload, a configuration watcher), so the same file always gives the
// same answer.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config_parser/config.hpp"
#include "global/cli.hpp"

namespace kiv::commands {

// What one file read by a load may ask for.
struct FileAuthority {
    uid_t owner = 0;
    // The file and every directory above it are root's and no one else can change them.
    bool rootOnly = false;
    // Users besides the owner may write the file itself (only told for a file root owns: an
    // ordinary user who lets others write her file still answers for it).
    bool sharedRootFile = false;
};

// The files of one load, by the path the load named them with (`_origin`, or the loaded path).
using FileAuthorities = std::map<std::string, FileAuthority, std::less<>>;

// Judges what a load read. The file's owner and mode are the ones the descriptor showed when
// its text was read; the directories are looked at now.
FileAuthorities judgeFiles(const config_parser::FileFactsMap& files);

// The block as it may be applied for the file it comes from, `record.ConfFile`:
// - in a daemon that is not root, only a block whose user is the daemon's own, or that names
//   none in a file of the daemon's user, is applied;
// - a block of a file that root alone can change is applied as written;
// - a block of a file an ordinary user owns runs as her: `user` is filled in when it names
//   none, and `record` then acts for her (its UID is hers), so the worker counts as made by
//   her and not by root, whoever read the file;
// - a file root owns that others can replace (a directory above it is theirs to write) may
//   name no user but root; one that others can write runs no block at all.
// A block refused is not applied: one line on `record` names the file, its owner and the user
// asked for, and nothing is returned.
std::optional<config_parser::Config>
blockForFile(global::CLI& record, const config_parser::Config& block, const FileAuthorities& files);

} // namespace kiv::commands
