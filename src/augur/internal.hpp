// The pieces of the diagnostics, for tests and the fuzz target. Supervision uses augur.hpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "augur/augur.hpp"
#include "text/result.hpp"

namespace kiv::augur {

using workers::DiagnoseInput;
using workers::Hint;
using workers::ProbeFn;
using Names = std::vector<std::string>;

// ---- classification ----

std::string DetectLanguage(std::string_view exec, std::string_view stderrText);
std::string langFromExec(std::string_view exec);
std::string langFromStderr(std::string_view stderrText);
// The exit code and the signal are not consulted.
std::vector<Hint> classify(const std::string& language, std::string_view stderrText, int exitCode,
                           std::string_view signal);
std::vector<Hint> classifyNode(std::string_view text);
std::vector<Hint> classifyPython(std::string_view text);
std::vector<Hint> classifyPerl(std::string_view text);
std::vector<Hint> classifyPHP(std::string_view text);
std::vector<Hint> classifyRuby(std::string_view text);
std::vector<Hint> classifyJava(std::string_view text);
std::vector<Hint> classifyGo(std::string_view text);
std::vector<Hint> classifyBash(std::string_view text);

// The scan of the language's project; at most one hint.
std::vector<Hint> runDeepScan(const std::string& language, const DiagnoseInput& input);

// At most 1 MiB of a regular file; a link at the last component is refused.
Result<std::string> readFileCapped(const std::string& path);

// A name or path from a project file or a child's output as it may stand in a hint: control
// bytes and the markup character become "?", and it is cut to 256 bytes (never inside a
// UTF-8 sequence), so it cannot drive the operator's terminal or forge markup in a reply.
std::string hintSafe(std::string_view value);

// ---- dependency scans ----

// False for a name that could lead outside the project or be read as an option: empty,
// absolute, with a ".." element, a control byte, or a leading "-". Such names are not looked
// up, not probed and not reported.
bool usableName(std::string_view name);

// Runs `fn` with the worker user's file-system identity (its User, else the owner of its
// Path), or as the daemon itself when that is not root. False, without running `fn`, when a
// root daemon finds no user.
bool asWorkerUser(const DiagnoseInput& input, const std::function<void()>& fn);

std::vector<Hint> scanNode(const DiagnoseInput& input);
std::vector<Hint> scanPerl(const DiagnoseInput& input);
std::vector<Hint> scanPHP(const DiagnoseInput& input);
std::vector<Hint> scanPython(const DiagnoseInput& input);
std::vector<Hint> scanRuby(const DiagnoseInput& input);

Hint formatMissingModulesHint(const Names& names, const std::string& dir,
                              const std::string& command);
// Drops repeated names, keeping the first of each and the order; does not sort.
Names dedupSorted(const Names& names);

// File look-ups: they run with the identity of the calling thread (see asWorkerUser).
Names scanNodeManifest(const std::string& dir);
bool resolveNodeModule(const std::string& dir, const std::string& name);
std::string nodeEntryScript(const DiagnoseInput& input);
std::string perlEntryScript(const DiagnoseInput& input);
std::string pythonEntryScript(const DiagnoseInput& input);
bool phpVendorPresent(const std::string& dir, const std::string& name);
Names readRequirementsTxt(const std::string& dir);
Names readGemfileLock(const std::string& dir);
Names readGemfile(const std::string& dir);
// The line readers of the two files above, on an open descriptor.
Names requirementsFrom(int fd);
Names gemfileLockFrom(int fd);

// Names from an entry script's text.
Names extractNodeRequires(std::string_view script);
Names extractPerlUses(std::string_view script);
Names extractPythonImports(std::string_view script);
std::string nodeModuleRoot(std::string_view name);
std::string pythonModuleRoot(std::string_view name);

// The interpreters asked through the probe; each returns the names it reports missing.
Names probeNodeModules(const ProbeFn& probe, const Names& names);
Names probePerlModules(const ProbeFn& probe, const Names& names);
Names probePythonModules(const ProbeFn& probe, const Names& names);
Names probeRubyGems(const ProbeFn& probe, const Names& names);

} // namespace kiv::augur
