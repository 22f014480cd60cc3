// A worker with one child built by hand, with the child's logs and the command's reply
// captured, for tests that launch real processes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "global/cli.hpp"
#include "support.hpp"
#include "workers/diagnose.hpp"
#include "workers/launch.hpp"
#include "workers/worker.hpp"

namespace kivtest {

using namespace std::chrono_literals;

inline kiv::workers::LogFunc into(const std::shared_ptr<Lines>& l) {
    return [l](std::string_view m, const kiv::logger::LineMeta&) { l->add(m); };
}

struct Rig {
    TempDir tmp;
    kiv::workers::WorkerPtr w = std::make_shared<kiv::workers::Worker>();
    kiv::workers::ChildPtr c = std::make_shared<kiv::workers::Children>();
    std::shared_ptr<Lines> out = std::make_shared<Lines>(), err = std::make_shared<Lines>(),
                           cli = std::make_shared<Lines>();

    // A worker "w" running `exec args` in a fresh directory, as root when the tests run as
    // root (a root daemon refuses to guess a user for a root-owned directory).
    Rig(std::string exec, std::vector<std::string> args, int index = 0) {
        w->Edit()->Name = "w";
        // Unique, as StartWorker makes them: a worker's ID names its children's cgroups.
        static std::atomic<int> made{0};
        w->ID = "id-w-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
        w->Edit()->Exec = std::move(exec);
        w->Edit()->Args = std::move(args);
        w->Edit()->Path = tmp.path();
        w->Edit()->User = ::geteuid() == 0 ? "root" : "";
        w->Edit()->Instances = 1;
        w->Edit()->RestartDelay = 250;
        w->Edit()->DontRestartBefore = 1000;
        w->Edit()->KillMode = "group";
        w->Edit()->ForceKillAfter = 5000;
        w->Status = "new";
        c->Worker = w;
        c->ID = "child-" + std::to_string(index);
        c->Index = index;
        c->Status = "new";
        c->Log.Set(into(out));
        c->ErrorLog.Set(into(err));
        w->children.push_back(c);
    }
    // Gives the worker a command record whose replies land in `cli`.
    void withCLI() {
        auto rec = std::make_shared<kiv::global::CLI>();
        auto sink = cli;
        rec->WriteFunc = [sink](std::string_view t, bool) { sink->add(t); };
        std::lock_guard lk(w->workerMutex);
        w->CLI = rec;
    }
    template <class F> void set(F&& f) {
        std::lock_guard lk(w->workerMutex);
        f(*w);
    }
    std::string status() {
        std::lock_guard lk(c->childrenMutex);
        return c->Status;
    }
    int pid() {
        std::lock_guard lk(c->childrenMutex);
        return c->PID;
    }
    ~Rig() {
        set([](kiv::workers::Worker& x) { x.Stopping = true; });
        c->Stop();
        std::lock_guard lk(w->childrensMutex);
        w->children.clear(); // the child's back reference no longer makes a cycle
    }
};

// Waits until `path` exists (a child writes it) and returns its contents.
inline std::string waitFile(const std::string& path, std::chrono::milliseconds d = 8s) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        if (::access(path.c_str(), F_OK) == 0) return ReadFile(path);
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// Entries of NUL-separated output.
inline std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i; (i = s.find('\0', start)) != std::string::npos; start = i + 1)
        out.push_back(s.substr(start, i - start));
    return out;
}

// Absolute: the children run in a directory of their own.
inline std::string fixture(const std::string& name) {
    std::string dir = FixturesDir();
    if (dir.empty() || dir[0] != '/') {
        char cwd[4096];
        dir = std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + dir;
    }
    return dir + "/children/" + name;
}

// Every test starts with no login environment (a fake runner that fails, so nothing runs su
// outside the sandbox), no diagnostics, no event hook.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        kiv::workers::resetLoginEnvCache();
        kiv::workers::SetLoginShellRunner(
            [](auto, const std::string&, const std::string&) -> kiv::Result<std::string> {
                return kiv::Fail("no login shell in tests");
            });
        kiv::workers::SetDiagnoseHook(nullptr);
        kiv::workers::SetEventHook(nullptr);
        kiv::workers::SetCrashHookFire(nullptr);
    }
};

} // namespace kivtest
