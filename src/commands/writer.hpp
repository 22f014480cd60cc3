// The worker block writer: one registered worker rendered as the text of a `worker { }` block
// that reads back as the same worker, and the quoting of one value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workers/worker.hpp"

namespace kiv::commands {

// How one text value is written so that the reader gives it back: unchanged when it is not
// empty, has no white space at either end and holds none of , ; { } " ' `; otherwise between
// the first of ", ' and ` that it does not contain; when it contains all three, between
// double quotes with its own double quotes removed. Nothing is escaped.
std::string quoteConfValue(std::string_view value);
// The items of one list statement: each quoted on its own, joined with ", ".
std::string joinQuoted(const std::vector<std::string>& items);

// The block of `w`: "worker {\n" ... "}\n", keys in a fixed order, values that equal what the
// reader assumes for an absent key left out. Written from one snapshot of the settings.
//
// Some values cannot be carried by any block (a value with white space at either end, one
// holding all three quote characters, a backslash before a closing quote, a directory with
// "$" references); they are written as well as they go, and when `unwritable` is given the
// path of each such key ("env", "vanguard:ban_path", "dashboard:module:name") is added to it
// once, so that a caller can refuse to save a file that would change the worker.
std::string serializeWorker(const workers::Worker& w,
                            std::vector<std::string>* unwritable = nullptr);

// The failure line for a worker whose block would change the given keys:
// "ç196-✗çR- Cannot save ç6-NAMEçR-: these values would not read back unchanged: ç11-envçR-\n"
std::string unwritableValuesLine(std::string_view worker, const std::vector<std::string>& keys);

} // namespace kiv::commands
