// Plugs the dashboard into the daemon: its seams, the gui command's details, the loader's
// layout broadcast and the daemon's reload functions.
#include "commands/blocks.hpp"
#include "daemon/seams.hpp"
#include "gui/gui.hpp"
#include "gui/internal.hpp"
#include "handlers/handlers.hpp"

namespace kiv::gui {

void Install() {
    auto& s = daemon::seams();
    s.GuiStart = Start;
    s.GuiStop = Stop;
    s.GuiIsRunning = IsRunning;
    s.GuiBindSpec = BindSpec;
    s.GuiSetPassword = [](const std::string& pw) { SetPassword(pw); };
    // The daemon hands its reload functions to whoever installs hooks; the dashboard keeps
    // them for its reload_config command and passes everything on.
    s.InstallHooks = [prev = s.InstallHooks](const daemon::DaemonHooks& hooks,
                                             const daemon::WorkerEventFn& workerLog) {
        SetReloadHooks(hooks.reloadAll, hooks.reloadWorker);
        if (prev) prev(hooks, workerLog);
    };
    auto& d = handlers::guiDetails();
    d.URLs = URLs;
    d.Password = Password;
    d.PasswordGenerated = PasswordGenerated;
    commands::LoadHooks load = commands::GetLoadHooks();
    load.BroadcastDashConfigs = BroadcastDashConfigs;
    commands::SetLoadHooks(std::move(load));
}

} // namespace kiv::gui
