// What a daemon finds at start-up in the record of the children an earlier run left outside
// any cgroup leaf: it ends only those that are still the processes recorded.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "global/log.hpp"
#include "proc/process.hpp"
#include "support.hpp"
#include "workers/child_record.hpp"

namespace kiv::workers {
namespace {

using ::testing::HasSubstr;

// A child of an earlier run: the leader of its own process group, with a process of its own
// in that group.
struct Survivor {
    // The destructor depends on these starting at 0: leader stays 0 if pipe() fails and becomes -1
    // if fork() fails, and neither may reach kill(). kill(-0) would signal the test's own process
    // group.
    pid_t leader = 0, member = 0;
    Survivor() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        leader = ::fork();
        if (leader == 0) {
            ::setpgid(0, 0);
            // Forked after setpgid, so the member inherits the new group. Its pid is written last,
            // so a reader that has it knows both processes and the group exist.
            const pid_t m = ::fork();
            if (m == 0) {
                for (;;)
                    ::pause();
            }
            (void)!::write(fds[1], &m, sizeof m);
            for (;;)
                ::pause();
        }
        ::close(fds[1]);
        // Blocks until the leader has reported. The parent's write end is closed first, so a
        // leader that dies before forking gives end of file here, and member stays 0, instead of a
        // read that never returns.
        if (::read(fds[0], &member, sizeof member) != sizeof member) member = 0;
        ::close(fds[0]);
    }
    // The negative pid reaches the whole group, so a member that a case rightly left alive goes
    // too. The leader's pid cannot be reused before waitpid reaps it, so the signal cannot hit a
    // stranger.
    ~Survivor() {
        if (leader <= 0) return;
        ::kill(-leader, SIGKILL);
        ::waitpid(leader, nullptr, 0);
    }
    bool leaderAlive() const { return kivtest::Alive(leader); }
    bool memberAlive() const { return kivtest::Alive(member); }
};

struct Case {
    const char* name;
    // The record's text, from the survivor's pid, its start ticks and this boot's id.
    std::function<std::string(pid_t, uint64_t, const std::string&)> text;
    bool leaderEnded, memberEnded;
};

TEST(ChildRecord, EndsOnlyTheProcessesTheEarlierRunStarted) {
    // A row is pid, start ticks, kill mode, index and name, such as "4711 90210 g 2 api". The
    // index counts from 0, which is why the log is expected to say api#3.
    const auto line = [](pid_t pid, uint64_t ticks, const char* mode) {
        return std::to_string(pid) + " " + std::to_string(ticks) + " " + mode + " 2 api\n";
    };
    const Case cases[] = {
        {"its process group too",
         [&](pid_t p, uint64_t t, const std::string& boot) {
             return "kiv children\nboot " + boot + "\n" + line(p, t, "g");
         },
         true, true},
        {"the process alone (kill mode process), past a line that is not a record's",
         [&](pid_t p, uint64_t t, const std::string& boot) {
             return "kiv children\nboot " + boot + "\nnot a line\n" + line(p, t, "p");
         },
         true, false},
        {"a pid now used by another process",
         [&](pid_t p, uint64_t t, const std::string& boot) {
             // The pid is right and the ticks are off by one, so the start time alone has to tell
             // the two processes apart.
             return "kiv children\nboot " + boot + "\n" + line(p, t + 1, "g");
         },
         false, false},
        {"a record of another boot",
         [&](pid_t p, uint64_t t, const std::string&) {
             // Pid and ticks both match the live survivor here; the boot id is the one thing that
             // differs.
             return "kiv children\nboot 00000000-0000-0000-0000-000000000000\n" + line(p, t, "g");
         },
         false, false},
        {"a file that is not a record",
         [&](pid_t p, uint64_t t, const std::string&) { return line(p, t, "g"); }, false, false},
    };
    const std::string boot = proc::BootID();
    ASSERT_FALSE(boot.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Survivor s;
        ASSERT_GT(s.member, 0);
        const auto ticks = proc::StartTicks(s.leader);
        ASSERT_TRUE(ticks);
        kivtest::TempDir dir;
        const std::string path = dir.Write("kiv.children", c.text(s.leader, *ticks, boot));

        std::vector<std::string> logged;
        global::SetLogSink([&](logger::Kind, std::string_view m, const logger::LineMeta&) {
            logged.emplace_back(m);
        });
        const size_t ended = EndSurvivors(path);
        // The sink refers to the local vector, so it is taken out before that vector goes out of
        // scope.
        global::SetLogSink(nullptr);

        EXPECT_EQ(ended, c.leaderEnded ? 1u : 0u);
        if (c.leaderEnded) {
            // One line per recorded child: the member killed along with its group gets no line of
            // its own.
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_THAT(logged[0], HasSubstr("(pid " + std::to_string(s.leader) +
                                             ") of an earlier run was still running: killed"));
            EXPECT_THAT(logged[0], HasSubstr("api#3"));
            EXPECT_TRUE(kivtest::Eventually([&] { return !s.leaderAlive(); }));
        } else {
            EXPECT_TRUE(logged.empty());
            EXPECT_TRUE(s.leaderAlive());
        }
        if (c.memberEnded)
            EXPECT_TRUE(kivtest::Eventually([&] { return !s.memberAlive(); }));
        else
            EXPECT_TRUE(s.memberAlive());
    }
}

} // namespace
} // namespace kiv::workers
