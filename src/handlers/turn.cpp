// One command at a time on a worker's lifecycle. The commands behind the running one are
// continuations in the worker's queue, not threads waiting on its lock: each says once that it
// waits, leaves its reply streaming, and runs when its turn comes, or not at all when its
// client has gone by then.
#include <atomic>
#include <utility>

#include "global/recover.hpp"
#include "handlers/handlers.hpp"
#include "runtime/runtime.hpp"
#include "text/style.hpp"

namespace kiv::handlers {

namespace {

using Turn = workers::Worker::CommandTurn;

// The end of a reply whose command was queued: an empty final frame, unless the command wrote
// its own, once no continuation of the command is left.
struct ReplyEnd {
    global::WriteFn write;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    ~ReplyEnd() {
        if (!ended->load() && write) write("", false);
    }
};

// The queued command running on this thread, so that one queued again (on the worker that
// replaced its own) keeps its reply open.
struct Running {
    CLIPtr cli;
    std::shared_ptr<ReplyEnd> end;
};
thread_local const Running* tlsRunning = nullptr;

void release(const WorkerPtr& w) {
    Turn& t = w->commandTurn;
    std::deque<Turn::Queued> gone;
    Turn::Queued next;
    {
        std::lock_guard lk(t.mu);
        // Nothing of a command whose client has left has happened yet: it is dropped.
        while (!t.waiting.empty() && t.waiting.front().done && t.waiting.front().done->IsClosed()) {
            gone.push_back(std::move(t.waiting.front()));
            t.waiting.pop_front();
        }
        if (t.waiting.empty()) {
            t.busy = false;
            return;
        }
        next = std::move(t.waiting.front());
        t.waiting.pop_front();
    }
    runtime::Post(std::move(next.run), "CLI command");
}

struct Release {
    WorkerPtr w;
    ~Release() { release(w); }
};

} // namespace

void RunInTurn(const WorkerPtr& w, const CLIPtr& cli, const std::function<void()>& body) {
    Turn& t = w->commandTurn;
    std::unique_lock lk(t.mu);
    if (!t.busy) {
        t.busy = true;
        lk.unlock();
        Release r{w};
        body();
        return;
    }
    std::shared_ptr<ReplyEnd> end;
    if (tlsRunning && tlsRunning->cli == cli) {
        end = tlsRunning->end;
    } else {
        end = std::make_shared<ReplyEnd>();
        end->write = cli->WriteFunc;
        cli->WriteFunc = [write = end->write, ended = end->ended](std::string_view text,
                                                                  bool more) {
            if (!more) ended->store(true);
            if (write) write(text, more);
        };
        cli->SetStreaming();
        // Under the turn's lock, so that the line comes before anything the command writes.
        cli->Write(style::Dim("⏳") + " Waiting for the command running on " +
                       style::Worker(w->Settings()->Name) + " to finish...\n",
                   true);
    }
    t.waiting.push_back({cli->Done, cli->UID, [w, cli, end, body] {
                             Release r{w};
                             const Running me{cli, end};
                             const Running* outer = std::exchange(tlsRunning, &me);
                             try {
                                 body();
                             } catch (const std::exception& e) {
                                 global::ReportPanic("CLI command", e.what());
                                 cli->Write("Internal error, command aborted (see daemon log)\n");
                             } catch (...) {
                                 global::ReportPanic("CLI command", "unknown failure");
                                 cli->Write("Internal error, command aborted (see daemon log)\n");
                             }
                             tlsRunning = outer;
                         }});
}

} // namespace kiv::handlers
