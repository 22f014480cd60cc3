// The web dashboard: an HTTP server on the I/O lane that hands out the embedded browser
// application behind one shared password, keeps login sessions in memory and streams live
// data to each logged-in browser over a WebSocket. Only the daemon runs it.
#pragma once

#include <string>
#include <vector>

#include "text/result.hpp"

namespace kiv::gui {

// Starts listening on "host:port". While a server runs it succeeds and changes nothing.
Result<void> Start(const std::string& bind);
// Closes the server, its HTTP connections and the dashboard WebSockets, and logs everyone out.
void Stop();
bool IsRunning();
// The bind text of the running server; empty while none runs.
std::string BindSpec();
// Addresses a browser can reach the running server on; empty while none runs.
std::vector<std::string> URLs();
std::string Password();
bool PasswordGenerated();
// Makes `pw` the password, or generates one when it is empty; true when it changed (which
// logs everyone out).
bool SetPassword(const std::string& pw);

// Offers a child's log line and a custom dashboard value to the browsers; never waits.
void PushLog(const std::string& workerID, int child, std::string_view line);
// Offers every worker's dashboard layout to the browsers; never waits.
void BroadcastDashConfigs();

// Fills the daemon's dashboard seams, the gui command's details and the loader's broadcast.
void Install();

} // namespace kiv::gui
