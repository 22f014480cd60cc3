// Applying a block to a registered worker with the fewest restarts: every kind of follow-up
// work (a reload action) has a signature of the settings it depends on; the block is applied
// in place between two snapshots of the signatures and only the actions whose signature
// changed are carried out. `reloadWorker` is the per-block step of every command that applies
// blocks (load, reload, restart, the dashboard's reload of one worker).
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
// The actions that have a signature, in the order they are carried out.
extern const std::vector<ReloadAction> allReloadActions;

using SignatureSet = std::unordered_map<ReloadAction, std::string>;
using ChangedSet = std::unordered_set<ReloadAction>;

// The settings `action` depends on, as text, from one snapshot of them. Every value
// is written so that different settings never give the same text (texts and list items are
// quoted with escapes). Any other action gives "".
std::string actionSig(const workers::Worker& worker, std::string_view action);
SignatureSet snapActionSigs(const workers::Worker& worker);
ChangedSet diffActions(const SignatureSet& before, const SignatureSet& after);
// The changed actions in the order of allReloadActions, joined by ", ".
std::string actionList(const ChangedSet& changed);
// Keys of the block (other than "_origin" and "name") that no action is mapped to.
std::vector<std::string> unknownConfigKeys(const Config& block);

// Carries out the changed actions; every line is a progress line on `cli`, which the lifecycle
// operations among them report to as well.
void runReloadActions(const std::shared_ptr<global::CLI>& cli, const workers::WorkerPtr& worker,
                      const ChangedSet& changed, std::string_view name);

// Applies one block on behalf of `cli` (normally the block's own record): a new name takes
// the new route; a registered one is updated in place, or with `force` stopped, removed and
// created anew. A registered worker that a command of another user made outside any file is
// never taken over by a block: that is reported as a name conflict and neither side changes.
// Calls for one name are serialised.
void reloadWorker(const CLIPtr& cli, const Config& block, bool force);

} // namespace kiv::commands
