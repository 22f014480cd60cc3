// The daemon's two lanes. The I/O lane is a few event loops, one thread each: sockets,
// pipes, pidfd waits, inotify and timers live there and nothing on it blocks. The blocking
// lane is one bounded pool for work that reads as a sequence of waits (a command handler, a
// worker's start or stop, a wave, file work under another user's credentials). Every thread
// of the daemon but the spawner's (src/proc) is made here; nothing starts until a lane is first
// used, so a client process never starts one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kiv::runtime {

using Task = std::function<void()>;

// Receives the label and the failure of a task that let an exception escape; the process
// points it at its panic report (a task is expected to guard itself, this is the last net).
using PanicReporter = std::function<void(std::string_view label, std::string_view what)>;
void SetPanicReporter(PanicReporter r);

// Runs `t` on the blocking lane. Tasks posted after Shutdown are dropped.
void Post(Task t, std::string label = "background task");
// Runs `t` on the I/O lane; it must not block.
void PostIO(Task t, std::string label = "io task");

// Where a timer's body runs. BlockingNext is Blocking, except for a timer with no delay armed
// by a blocking-lane task: its body runs on that task's thread as soon as the task has
// returned, ahead of queued tasks, with no round through the loop and no other thread woken.
// Only for a task that arms the timer on its way out: one that waits for the body never ends.
enum class Lane { IO, Blocking, BlockingNext };

// A one-shot timer on the I/O lane. Cancel decides under the timer's lock whether the body
// may still begin: once it has returned true the body never runs.
class Timer {
public:
    static std::shared_ptr<Timer> After(std::chrono::steady_clock::duration delay, Task body,
                                        Lane lane = Lane::Blocking, std::string label = "timer");
    // True when the body had not begun and now never will.
    bool Cancel();
    // As Cancel, and when the body had begun, waits until it has returned. Never call it from
    // the body, nor while holding a lock the body takes.
    void CancelAndWait();
    bool Fired() const;

    struct State;
    std::shared_ptr<State> state;
};

// Limits of the blocking lane: at most `cap` threads; a thread idle for `idle` exits.
void SetBlockingLimits(size_t cap, std::chrono::milliseconds idle);

struct Stats {
    size_t ioThreads = 0;
    size_t blockingThreads = 0;
    size_t blockingIdle = 0;
    size_t queued = 0;
};
Stats GetStats();

// Stops accepting tasks, stops the I/O loop and waits (at most `grace`) until every lane
// thread has ended. True when all have.
bool Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

// True on a thread of the I/O lane (code that must not block can assert it).
bool OnIOThread();

// Runs `t` on the calling thread as the blocking lane runs a task: guarded, and followed by
// what it leaves to run once it has returned (Lane::BlockingNext). For threads that are not the
// lane's own but take tasks of its kind (the spawner's).
void RunHere(Task t, const std::string& label);
// As Post, except under RunHere: there `t` is posted once the task (and what it left) has
// returned, so that work the task hands on does not compete with the rest of it. Only for
// work that nothing waits for meanwhile (a log writer's drain: a caller who must wait writes
// itself).
void PostAfterTask(Task t, std::string label = "background task");

} // namespace kiv::runtime
