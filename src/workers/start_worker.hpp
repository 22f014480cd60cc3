// The worker constructor: one command record (the words of `run`, or of a configuration block
// turned into the same words) becomes a registered worker, new or re-initialised, which is then
// started. Also the kill-mode words, the worker-name rule and the signal name table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "global/cli.hpp"
#include "text/result.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

// Builds or re-initialises the worker that `cli->Params` describe (executable, positional
// arguments, options), registers it and hands it to the start hook. Messages go through
// cli->Write, the start's among them. A name is never registered twice: the lookup and the
// registration of a new worker are one step under registryMutex. Returns the worker it
// started, or null when it refused.
WorkerPtr StartWorker(const std::shared_ptr<global::CLI>& cli);

// The name StartWorker registers for these words (executable first, not empty): the
// executable word, or the last non-empty "-name" value, trimmed.
std::string RunWorkerName(const std::vector<std::string>& words);

// What StartWorker finally calls, with no lock held, once the worker is registered and its
// options are applied. By default (null) that is the worker's Start; tests replace it.
using StartWorkerHookFn =
    std::function<void(const WorkerPtr& worker, const std::shared_ptr<global::CLI>& cli)>;
void SetStartWorkerHook(StartWorkerHookFn fn);

// Applies one option of `run` to `w` exactly as the constructor does: `value` is the option's
// trimmed value word (ignored by a switch), into settings being edited. nullopt when
// `option` is not a `run` option; otherwise whether the value was stored (false: it did not
// convert, and the member is unchanged). A switch, a text and a list are always stored.
std::optional<bool> ApplyRunOption(WorkerSettings& w, std::string_view option,
                                   std::string_view value);

// The count "-instances" stores for this value: a whole number above 0 that fits 32 bits.
std::optional<int32_t> ParseInstances(std::string_view value);

// "", "group", "tree", "pgroup" -> ("group", true); "process", "single" -> ("process", true);
// anything else ("", false). Trimmed and compared without regard to case.
std::pair<std::string, bool> ParseKillMode(std::string_view text);

// Refuses a name that cannot identify a worker: empty, with a control character (line breaks
// included), with "#" (which separates a worker from its instance number) or beginning with
// "-" (which would read as an option). Every other name is allowed.
Result<void> ValidateWorkerName(std::string_view name);

// The signals a command may name, by name (alphabetical, which is also the order of hints).
extern const std::map<std::string, int, std::less<>> signalsByName;

} // namespace kiv::workers
