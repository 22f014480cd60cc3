// Applying a block to a registered worker with the fewest restarts: every kind of follow-up
// work (a reload action) depends on some of the settings; the block is applied in place, the
// settings before and after are compared, and only the actions whose settings changed are
// carried out. `reloadWorker` is the per-block step of every command that applies blocks
// (load, reload, restart, the dashboard's reload of one worker).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/blocks.hpp"

namespace kiv::commands {

// "restart", "noop", "scale", "loggers", "watcher", "servers", "kivnet", "statsd", "vanguard".
using ReloadAction = std::string;

// Worker key (every key of a block except `name`) → the action a change of it belongs to.
extern const std::unordered_map<std::string, ReloadAction> reloadActionByKey;
// The actions a change of settings can ask for, in the order they are carried out.
extern const std::vector<ReloadAction> allReloadActions;

using ChangedSet = std::unordered_set<ReloadAction>;

// The actions of allReloadActions whose settings differ between two versions of a worker's
// settings. Members are compared by value: texts and lists item by item, a statsd or firewall
// setup by what it does, not by which object holds it.
ChangedSet changedActions(const workers::WorkerSettings& before,
                          const workers::WorkerSettings& after);
// The changed actions in the order of allReloadActions, joined by ", ".
std::string actionList(const ChangedSet& changed);
// Keys of the block (other than "_origin" and "name") that no action is mapped to.
std::vector<std::string> unknownConfigKeys(const Config& block);

// Carries out the changed actions; every line is a progress line on `cli`.
void runReloadActions(const global::CLI& cli, const workers::WorkerPtr& worker,
                      const ChangedSet& changed, std::string_view name);

// Applies one block on behalf of `cli` (normally the block's own record): a new name takes
// the new route; a registered one is updated in place, or with `force` stopped, removed and
// created anew. A registered worker that a command of another user made outside any file is
// never taken over by a block: that is reported as a name conflict and neither side changes.
// Calls for one name are serialised.
void reloadWorker(const CLIPtr& cli, const Config& block, bool force);

} // namespace kiv::commands
