// Configuration-file pollers: which files get one, what counts as a change, the reload they
// run; and the warning about workers a daemon restart would lose.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "commands/conf_watch.hpp"
#include "global/cli.hpp"
#include "global/log.hpp"
#include "global/paths.hpp"
#include "support.hpp"
#include "workers/registry.hpp"

namespace kiv::commands {
namespace {

using namespace std::chrono_literals;

// The worker is filled in before RegisterWorker makes it shared, so no lock is taken here. Once it
// is registered, tests change it through EditLocked() while holding its workerMutex. The ID is
// derived from the name, so distinct names give distinct IDs.
workers::WorkerPtr addWorker(const std::string& name, const std::string& confFile,
                             bool watchConf = false) {
    auto w = std::make_shared<workers::Worker>();
    w->Edit()->Name = name;
    w->ID = name + "-id";
    w->Edit()->ConfFile = confFile;
    w->Edit()->WatchConf = watchConf;
    workers::RegisterWorker(w);
    return w;
}

// Empties the registry directly, under its mutex, and leaves running pollers alone. A
// reconcileConfWatchers() call has to follow before their set shrinks.
void clearRegistry() {
    std::lock_guard lk(workers::registryMutex);
    workers::workerRegistry.clear();
}

// Log lines and reload calls, with a wait for a number of reloads.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> logs;
    // Copies rather than pointers, so a test can inspect a request after the reload callback has
    // returned.
    std::vector<global::CLI> reloads;

    void log(std::string_view m) {
        std::lock_guard lk(mu);
        logs.emplace_back(m);
    }
    void reloaded(const global::CLI& cli) {
        std::lock_guard lk(mu);
        reloads.push_back(cli);
        cv.notify_all();
    }
    size_t count() {
        std::lock_guard lk(mu);
        return reloads.size();
    }
    // Here n is the total since the test began, not a number of further reloads. The predicate is
    // checked before sleeping, so a reload that arrived before the call counts too. The result is
    // false if the total is still short after 3 s.
    bool waitFor(size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 3s, [&] { return reloads.size() >= n; });
    }
    bool logged(std::string_view part) {
        std::lock_guard lk(mu);
        for (const auto& l : logs)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

constexpr auto kTick = 20ms;

class ConfWatchTest : public ::testing::Test {
protected:
    kivtest::TempDir dir;
    // Shared because the log sink and the reload callback hold their own references: a poller
    // thread that ends late still writes to a live recorder.
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();

    void SetUp() override {
        clearRegistry();
        global::SetLogSink([rec = rec](logger::Kind, std::string_view m, const logger::LineMeta&) {
            rec->log(m);
        });
        watchWith([rec = rec](const CLIPtr& cli) { rec->reloaded(*cli); });
    }
    // The order matters: with the registry empty, the reconciliation finds no file to watch and
    // stops the pollers. Only after the pause are the settings and the log sink taken away.
    void TearDown() override {
        clearRegistry();
        reconcileConfWatchers();
        std::this_thread::sleep_for(50ms); // stopped pollers end before the next test
        SetConfWatchSettings({});
        global::SetLogSink(nullptr);
    }
    // Tests with their own reload call this before reconcileConfWatchers(), so that pollers start
    // with it in place.
    static void watchWith(std::function<void(const CLIPtr&)> reload) {
        SetConfWatchSettings(
            {std::chrono::duration_cast<std::chrono::milliseconds>(kTick), std::move(reload)});
    }
    // A new poller has taken its first look at the file (its thread may start late on a
    // loaded machine).
    static void settle() { std::this_thread::sleep_for(300ms); }
    // Several ticks pass with no further reload.
    void expectQuiet(size_t reloads) {
        // Six ticks of 20 ms make 120 ms, enough for several more looks at the file. The count is
        // compared for equality, so a second reload for the same change fails the test.
        std::this_thread::sleep_for(kTick * 6);
        EXPECT_EQ(rec->count(), reloads);
    }
};

// Returns the full timespec, nanoseconds included, so that a caller can put back exactly the same
// time after touching the file.
struct timespec mtimeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

// Sets access and modification time alike. A failed ASSERT here leaves only this helper; the
// calling test runs on.
void setMtime(const std::string& path, struct timespec t) {
    const struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(ConfWatchTest, OnePollerPerFileWithAWatchingWorker) {
    const std::string a = dir / "a.conf", b = dir / "b.conf", inc = dir / "inc.conf";
    addWorker("a1", a, true);
    addWorker("a2", a, true);
    addWorker("a3", a, false);
    addWorker("b1", b, false);
    auto i1 = addWorker("i1", inc, true); // declared in an included file: that file is watched
    addWorker("adhoc", "", true);         // made by run: nothing to watch
    reconcileConfWatchers();
    // The comparison covers order as well: a.conf comes before inc.conf. Two watching workers on
    // a.conf still give one entry, and b.conf is absent because its only worker does not watch.
    EXPECT_EQ(watchedConfFiles(), (std::vector<std::string>{a, inc}));

    {
        std::lock_guard lk(i1->workerMutex);
        // i1 was the only watching worker of inc.conf, so the next reconciliation must drop that
        // file and keep a.conf.
        i1->EditLocked()->WatchConf = false;
    }
    reconcileConfWatchers();
    EXPECT_EQ(watchedConfFiles(), std::vector<std::string>{a});

    clearRegistry(); // as after an unload
    reconcileConfWatchers();
    EXPECT_TRUE(watchedConfFiles().empty());
}

TEST_F(ConfWatchTest, EveryKindOfChangeReloadsTheFileOnce) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> change;
    };
    // The cases run one after another on the same file, each starting from the state the previous
    // one left.
    const Case cases[] = {
        {"modification time forward",
         [](const std::string& p) {
             auto t = mtimeOf(p);
             t.tv_sec += 10;
             setMtime(p, t);
         }},
        {"modification time set back",
         [](const std::string& p) {
             auto t = mtimeOf(p);
             // After the first case moved the time 10 s forward, this leaves it 90 s before the
             // original. A check for "newer than last seen" would miss it; any difference has to
             // count.
             t.tv_sec -= 100;
             setMtime(p, t);
         }},
        {"size alone",
         [](const std::string& p) {
             const auto t = mtimeOf(p);
             std::FILE* f = std::fopen(p.c_str(), "a");
             ASSERT_NE(f, nullptr);
             std::fputs("# more\n", f);
             std::fclose(f);
             // Appending also moved the modification time; putting the old one back leaves the
             // size as the difference.
             setMtime(p, t);
         }},
        {"inode alone (same text and time, replaced by rename)",
         [](const std::string& p) {
             const auto t = mtimeOf(p);
             const std::string tmp = p + ".new";
             std::filesystem::copy_file(p, tmp);
             // The time is set on the copy before the rename, so the path switches in one step to
             // a file with equal size and modification time but another inode.
             setMtime(tmp, t);
             ASSERT_EQ(std::rename(tmp.c_str(), p.c_str()), 0);
         }},
    };
    const std::string path = dir.Write("conf.d/web.conf", "worker { name web; }\n");
    addWorker("web", path, true);
    reconcileConfWatchers();
    // A change made before the poller's first look would become part of its starting state and
    // cause no reload.
    settle();
    size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change(path);
        ++expected;
        // The wait proves that the reload came, the quiet period after it that it came only once.
        ASSERT_TRUE(rec->waitFor(expected));
        expectQuiet(expected);
    }
    global::CLI cli;
    {
        std::lock_guard lk(rec->mu);
        cli = rec->reloads.front();
    }
    // What a poller hands to the reload: the file as sole parameter and as ConfFile, its directory
    // as Path, no Done, and UID 0.
    EXPECT_EQ(cli.Params, std::vector<std::string>{path});
    EXPECT_EQ(cli.Path, dir / "conf.d");
    EXPECT_EQ(cli.ConfFile, path);
    EXPECT_EQ(cli.Done, nullptr);
    EXPECT_EQ(cli.UID, 0);
    EXPECT_TRUE(rec->logged("conf watcher: " + path + " changed, reloading"));
}

TEST_F(ConfWatchTest, MissingFileIsRetriedUntilItComesBack) {
    const std::string path = dir / "later.conf";
    addWorker("web", path, true);
    reconcileConfWatchers();
    settle();
    // A file that is absent at the first look is not a change in itself.
    EXPECT_EQ(rec->count(), 0u);
    dir.Write("later.conf", "worker { name web; }\n");
    ASSERT_TRUE(rec->waitFor(1));
    std::filesystem::remove(path);
    // Removal triggers nothing either; the count stays at 1 until the file is back.
    expectQuiet(1);
    dir.Write("later.conf", "worker { name web; exec x; }\n");
    ASSERT_TRUE(rec->waitFor(2));
}

TEST_F(ConfWatchTest, FailedReloadIsLoggedAndThePollerGoesOn) {
    const std::string path = dir.Write("web.conf", "a");
    addWorker("web", path, true);
    auto calls = std::make_shared<std::atomic<int>>(0); // the poller may outlive the test
    watchWith([calls, rec = rec](const CLIPtr& cli) {
        const bool first = ++*calls == 1;
        // Recorded before the throw, so that waitFor(1) also sees the reload that fails.
        rec->reloaded(*cli);
        if (first) throw std::runtime_error("boom");
    });
    reconcileConfWatchers();
    settle();
    // Each write makes the file one byte longer, from 1 to 2 and then 3, so the change shows even
    // if the modification times were equal.
    dir.Write("web.conf", "ab");
    ASSERT_TRUE(rec->waitFor(1));
    dir.Write("web.conf", "abc");
    ASSERT_TRUE(rec->waitFor(2));
    EXPECT_TRUE(rec->logged("conf watcher reload of " + path));
}

// The reload that a change triggers turns watch_conf off and ends, as the reload command
// does, with a reconciliation, which stops the very poller that runs it.
TEST_F(ConfWatchTest, ItsOwnReloadCanStopThePoller) {
    const std::string path = dir.Write("web.conf", "a");
    auto web = addWorker("web", path, true);
    watchWith([web, rec = rec](const CLIPtr& cli) {
        {
            // The inner scope releases the lock before the reconciliation, whose scan takes
            // workers' locks itself.
            std::lock_guard lk(web->workerMutex);
            web->EditLocked()->WatchConf = false;
        }
        reconcileConfWatchers();
        // Recorded last, so once waitFor(1) returns the reconciliation is over and the watched set
        // can be checked at once.
        rec->reloaded(*cli);
    });
    reconcileConfWatchers();
    settle();
    dir.Write("web.conf", "ab");
    ASSERT_TRUE(rec->waitFor(1));
    EXPECT_TRUE(watchedConfFiles().empty());
    dir.Write("web.conf", "abc");
    expectQuiet(1);
}

// A reconciliation that collected its set before a change must not finish after the one that
// collected after it: here the first is held inside its scan (on a worker's lock) while the
// registry changes and a second one runs; the file must end without a poller.
TEST_F(ConfWatchTest, ReconciliationsDoNotInterleave) {
    const std::string path = dir / "web.conf";
    auto web = addWorker("web", path, true);
    // Has no file to watch and serves only through its lock, which stops the first scan after it
    // has passed web.
    auto held = addWorker("held", "", false);
    reconcileConfWatchers();
    ASSERT_EQ(watchedConfFiles(), std::vector<std::string>{path});

    std::unique_lock holdScan(held->workerMutex);
    std::thread early([] { reconcileConfWatchers(); }); // sees web on, then waits on held
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lk(web->workerMutex);
        web->EditLocked()->WatchConf = false;
    }
    // Takes the worker out of the second scan, which would otherwise block on the same lock. If
    // the two runs could overlap, the late one would finish first with an empty set, and the early
    // one would then apply its stale set with web.conf in it. The local pointer keeps the worker
    // and its locked mutex alive.
    workers::UnregisterWorker(held);
    std::thread late([] { reconcileConfWatchers(); });
    std::this_thread::sleep_for(100ms);
    // Must come before the joins, since the early thread cannot end while this lock is held.
    holdScan.unlock();
    early.join();
    late.join();
    EXPECT_TRUE(watchedConfFiles().empty());
}

// ---- ephemeral workers ----

// The per-user root file is pointed at a temporary file; the system root file must be absent
// unless the test runs in the sandbox, where it may be written.
class EphemeralTest : public ::testing::Test {
protected:
    kivtest::TempDir dir;
    std::string savedConfigFile;
    const std::string systemFile{global::SystemConfigFile};

    void SetUp() override {
        clearRegistry();
        // Saved before the possible skip, because TearDown runs after a skipped SetUp as well and
        // restores this value.
        savedConfigFile = global::ConfigFile;
        global::ConfigFile = dir / "user.conf";
        if (std::filesystem::exists(systemFile) && !kivtest::InSandbox())
            GTEST_SKIP() << systemFile << " exists on this machine";
    }
    void TearDown() override {
        // The same condition guards each removal of the system file, so a real one outside the
        // sandbox is left alone.
        if (kivtest::InSandbox() && ::geteuid() == 0) std::filesystem::remove(systemFile);
        global::ConfigFile = savedConfigFile;
        clearRegistry();
    }
    // Mode "w" truncates, so each call replaces the whole file.
    void writeSystemFile(const std::string& text) {
        std::filesystem::create_directories("/etc/kiv");
        std::FILE* f = std::fopen(systemFile.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
};

TEST_F(EphemeralTest, WarningTexts) {
    if (kivtest::InSandbox() && ::geteuid() == 0) std::filesystem::remove(systemFile);
    const std::string noRoot =
        "ç214-⚠çR- No root config found — everything running was loaded ad-hoc and ç11-noneçR- "
        "of it will come back\n  ç51-→çR- Run ç11-kiv listçR- to see what is running\n";
    EXPECT_EQ(EphemeralWarning(), noRoot); // even with nothing registered
    addWorker("web", "/srv/web.conf");
    EXPECT_EQ(EphemeralWarning(), noRoot);

    dir.Write("sub/more.conf", "worker { exec inc; }\n");
    dir.Write("user.conf", "include sub/*.conf;\nworker { name web; exec /bin/true; }\n"
                           "worker { name \"\"; exec other; }\n");
    // web was registered from /srv/web.conf but is declared in user.conf, and still counts as
    // surviving: the name decides, not the file it was loaded from.
    EXPECT_EQ(EphemeralWarning(), "");
    addWorker("inc", dir / "sub/more.conf"); // declared through the include
    addWorker("other", dir / "user.conf");   // the block's exec names it
    EXPECT_EQ(EphemeralWarning(), "");

    addWorker("api", "/srv/api.conf");
    addWorker("adhoc", "");
    addWorker("job", "/srv/api.conf");
    // Three workers are lost, listed in the order they were added. api and job share a file, so
    // the load hint names it once, and adhoc has none to offer.
    EXPECT_EQ(EphemeralWarning(),
              "ç214-⚠çR- ç11-3çR- worker(s) exist only in the running daemon and will ç11-NOTçR- "
              "come back:\n"
              "    ç6-apiçR- ç244-/srv/api.confçR-\n"
              "    ç6-adhocçR- ç244-(kiv run — no config file)çR-\n"
              "    ç6-jobçR- ç244-/srv/api.confçR-\n"
              "  ç51-→çR- Re-load with: ç11-kiv load /srv/api.confçR-\n"
              "  ç51-→çR- To make them survive, include them from ç11-" +
                  dir.path() + "/subçR-\n");

    // The missing closing brace makes the file unreadable as a config, and the message about that
    // replaces the list of workers.
    dir.Write("user.conf", "worker { name web\n");
    EXPECT_EQ(EphemeralWarning(),
              "ç214-⚠çR- The boot config could not be read, so what survives a restart is "
              "unknown\n  ç51-→çR- Check it with: ç11-kiv check " +
                  dir.path() + "/user.confçR-\n");
}

TEST_F(EphemeralTest, OnlyRunWorkersGiveNoHints) {
    dir.Write("user.conf", "worker { name web; }\n");
    addWorker("adhoc", "");
    // With no config file behind the lost worker there is nothing to load or include, so the text
    // ends after the list.
    EXPECT_EQ(EphemeralWarning(),
              "ç214-⚠çR- ç11-1çR- worker(s) exist only in the running daemon and will ç11-NOTçR- "
              "come back:\n    ç6-adhocçR- ç244-(kiv run — no config file)çR-\n");
}

TEST_F(EphemeralTest, IncludeDirectoryHint) {
    struct Case {
        std::string text;
        std::string dir;
    };
    const Case cases[] = {
        {"worker { name a; }\n", "/etc/kiv/kiv.conf.d"},
        {"# include nothing;\n  include conf.d/*.conf;\n", dir.path() + "/conf.d"},
        {"include \"extra dir/x.conf\";\n", dir.path() + "/extra dir"},
        {"\tinclude '/opt/kiv/*.conf';\n", "/opt/kiv"},
        {"include ;\ninclude `b/*.conf`\n", dir.path() + "/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dir.Write("user.conf", c.text);
        EXPECT_EQ(confDirHint(), c.dir);
    }
}

TEST_F(EphemeralTest, SystemRootFile) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    // Leaves the system file as the only root file, so the relative include must resolve against
    // /etc/kiv.
    std::filesystem::remove(global::ConfigFile);
    writeSystemFile("include conf.d/*.conf;\n");
    EXPECT_EQ(confDirHint(), "/etc/kiv/conf.d");

    // A readable per-user file and a broken system file: the hint names the first one.
    dir.Write("user.conf", "worker { name web; }\n");
    writeSystemFile("worker { name x\n");
    // One broken root file is enough to make the whole answer unknown, even though the other one
    // can be read.
    EXPECT_EQ(EphemeralWarning(),
              "ç214-⚠çR- The boot config could not be read, so what survives a restart is "
              "unknown\n  ç51-→çR- Check it with: ç11-kiv check " +
                  dir.path() + "/user.confçR-\n");

    // Both files declare workers.
    writeSystemFile("worker { name sys; }\n");
    addWorker("web", dir / "user.conf");
    addWorker("sys", systemFile);
    // Each worker is declared in only one of the two files, so an empty list shows that the
    // declarations of both are combined.
    auto [listed, ok] = ephemeralWorkers();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(listed.empty());
}

} // namespace
} // namespace kiv::commands
