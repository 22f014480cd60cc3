// The client's parts below `Start`: daemon discovery with the owner check, the daemon probes
// and one-shot queries, starting and stopping a daemon, and the request it sends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "safeio/fd.hpp"

namespace kiv::cli {

// The outcome of trying the control sockets: a connection, or why there is none.
struct DialResult {
    Fd conn;              // valid when a trusted daemon answered
    bool refused = false; // a socket the client will not use (the message says why)
    std::string message;  // the refusal text, or the last connection error
    std::string warning;  // a line for the operator about a socket passed over, or empty
};

// A socket path for messages: an abstract name is shown with "@" for its zero byte.
std::string displaySocket(const std::string& path);
// The uid of the process on the other end of a unix connection.
std::optional<uid_t> peerUID(int fd);

// Tries `candidates` in order for a client running as `self` whose own socket is `ownSocket`:
// a connection is kept when its peer is root, or is `self` on `ownSocket`. A socket the
// client may not open does not end the search. Another uid on a path is a refusal; on an
// abstract name, which anyone may bind, it is no daemon, with a warning for the operator.
// `userEnv` is $USER for the permission hint.
DialResult dialDaemonFrom(const std::vector<std::string>& candidates, uid_t self,
                          const std::string& ownSocket, std::string_view userEnv);
DialResult dialDaemon();

bool daemonAnswering();
bool waitForDaemon(std::chrono::milliseconds d);
bool systemdOwnsDaemon();
bool stdinIsTerminal();

// One-shot query on a connection of its own: the first reply text, or none.
std::optional<std::string> daemonQuery(std::string_view command, size_t size);
int daemonWorkerCount();
std::string daemonEphemeralWarning();
void printDaemonVersion();

// The message refusing a request whose fields the frame cannot carry (a byte 0x01 to 0x06
// would split or end it); empty when every field is fine.
std::string frameFieldProblem(std::string_view workDir, std::string_view user,
                              const std::vector<std::string>& args);

// Whether the process behind `pidfd` (opened for `pid`) is a daemon of this executable: its
// executable is this one and its command line is "<exe> --daemon". The pidfd pins the
// process, so a pid reused meanwhile fails the final liveness check instead of passing.
bool isKivDaemon(int pidfd, pid_t pid);
// Stops the daemon named by the pid file (SIGTERM through a pidfd) and waits up to 5 s.
void killDaemon();

// The `shutdown` command; returns the exit status when it ends without a daemon reply.
int cliShutdown(const std::vector<std::string>& args);

// Connects, sends one request frame and never returns: the reply reader ends the process.
[[noreturn]] void runRemote(const std::vector<std::string>& words);

} // namespace kiv::cli
