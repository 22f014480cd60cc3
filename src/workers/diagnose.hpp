// The seam to the start-up failure diagnostics. Supervision asks for hints about a child that
// died during start-up, and (with augur_full_scan) before every launch; the diagnostics fill
// the hook at start. Until then there is nothing to say: no hints.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::workers {

// What a probe gives back: the program's combined standard output and error, and an error
// text (empty when the program ran and exited with 0).
struct ProbeOutput {
    std::string output;
    std::string error;
};

// Runs `program` (found on the daemon's PATH) with `args` as the daemon, capturing its
// combined output; the process group is killed once `limit` has passed.
ProbeOutput RunProgram(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit);

// Runs a program (with its arguments) the way the worker's children would run.
using ProbeFn =
    std::function<ProbeOutput(const std::string& program, const std::vector<std::string>& args)>;

struct DiagnoseInput {
    std::string Exec;              // program text
    std::vector<std::string> Args; // arguments
    std::string Path;              // worker directory
    std::string User;              // configured user, may be empty
    std::string Stderr;            // bytes the child wrote to stderr
    int ExitCode = 0;
    std::string Signal; // coloured signal text, empty for an exit with a code
    bool Deep = false;  // run the project dependency scan too
    ProbeFn Probe;      // may be absent
};

struct Hint {
    int Severity = 0;
    std::string Text;
};

struct Diagnosis {
    std::string language;
    std::vector<Hint> hints;
};

using DiagnoseFn = std::function<Diagnosis(DiagnoseInput)>;

// Replaces the diagnostics; null restores the default, which has nothing to say.
void SetDiagnoseHook(DiagnoseFn fn);
// Calls the hook in force. Reports no error; an empty list means nothing to say.
Diagnosis Diagnose(DiagnoseInput in);

} // namespace kiv::workers
