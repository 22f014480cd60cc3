// Hints about why a child failed to start: the language's own error texts in what the child
// wrote to stderr, a few causes any language shares (port in use, refused connection,
// permissions), and, with Deep, dependencies the project declares or uses but has not
// installed. Supervision reaches this through the Diagnose seam of workers/diagnose.hpp.
#pragma once

#include "workers/diagnose.hpp"

namespace kiv::augur {

// How sure a hint is.
using Severity = int;
inline constexpr Severity Possible = 1; // a likely cause, worth checking
inline constexpr Severity Definite = 2; // the hint names the cause

// The language ("node", "python", "perl", "php", "ruby", "java", "go", "bash" or empty) and the
// hints: the language's own, then the general ones, then the dependency hint. Never fails: a
// fault inside is logged and gives no hints.
workers::Diagnosis Diagnose(workers::DiagnoseInput input);

// Compiles the patterns now, so that a diagnosis never pays for it. The daemon calls it when
// it starts; a client, which never diagnoses, does not compile them at all.
void CompilePatterns();

} // namespace kiv::augur
