// Writing to a child's stdin from the I/O lane, where nothing may wait: a frame goes out as
// far as the pipe takes it, the rest waits in stdinTail, and a watch of the pipe on the loop
// writes that rest as room appears. The stall rule is the blocking writer's: no progress for
// the stall limit marks the child as not reading its stdin.
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/io.hpp"
#include "workers/frames.hpp"

namespace kiv::workers {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Settled = std::function<void(Result<void>)>;

struct StdinWaker : std::enable_shared_from_this<StdinWaker> {
    explicit StdinWaker(int fd)
        : strand(asio::make_strand(runtime::ChildPipesContext())), pipe(strand), timer(strand) {
        // A second descriptor of the pipe, only for readiness: the writer's own keeps
        // belonging to the writer. It is closed on the strand when the pipe closes.
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup >= 0) {
            boost::system::error_code ec;
            pipe.assign(dup, ec);
            if (ec) ::close(dup);
        }
    }

    asio::strand<asio::io_context::executor_type> strand;
    asio::posix::stream_descriptor pipe; // on the strand
    asio::steady_timer timer;            // on the strand
    std::atomic<bool> stopped{false};
    // Under the child's stdinMu:
    bool running = false; // a drain loop is on its way
    std::vector<Settled> waiters;

    // Tells the waiters on the strand, never under the caller's locks.
    void tell(std::vector<Settled> list, Result<void> r) {
        if (list.empty()) return;
        asio::post(strand, [list = std::move(list), r = std::move(r)] {
            for (const auto& fn : list)
                fn(r);
        });
    }
};

namespace {

enum class Next { Wait, Retry, End };

// One look at the pipe, outside any coroutine so that no lock lives across a suspension:
// writes what the pipe takes of the tail and tells the waiters when it is gone, when the
// pipe failed, or when the stall rule gives up on the child.
Next drainStep(Children& c, StdinWaker& w, bool& stallTold, Clock::time_point& wakeAt) {
    std::unique_lock lk(c.stdinMu, std::try_to_lock);
    if (!lk.owns_lock()) return Next::Retry; // a writer that may wait holds the pipe
    if (!c.stdinPipe || c.stdinPipe->waker.get() != &w) return Next::End; // closed: told
    StdinWriter& pipe = *c.stdinPipe;
    const auto now = Clock::now();
    const auto limit = GetFrameTimings().stallLimit;
    std::vector<Settled> list;
    Result<void> outcome = Ok();
    if (!c.stdinTail.empty()) {
        const auto o = pipe.writeUntil(c.stdinTail, now);
        c.stdinTail.erase(0, o.written);
        if (o.written > 0) {
            c.stdinQuietSince = now;
            stallTold = false;
        }
        if (!o.error.empty()) {
            c.stdinTail.clear();
            outcome = Fail(o.error);
        }
    }
    Next next = Next::Wait;
    if (!outcome || c.stdinTail.empty()) {
        if (outcome) c.stdinDrained();
        w.running = false;
        list.swap(w.waiters);
        next = Next::End;
    } else if (!stallTold && now - c.stdinQuietSince >= limit) {
        stallTold = true;
        c.noteStdinStall(c.stdinTail.size(), limit, false);
        list.swap(w.waiters);
        outcome = Fail(std::string(errChildNotReadingStdin));
    }
    wakeAt = stallTold ? Clock::time_point::max() : c.stdinQuietSince + limit;
    lk.unlock();
    w.tell(std::move(list), std::move(outcome));
    return next;
}

asio::awaitable<void> drainLoop(std::weak_ptr<Children> weak, std::shared_ptr<StdinWaker> w) {
    bool stallTold = false;
    Clock::time_point wakeAt = Clock::now() + GetFrameTimings().stallLimit;
    for (;;) {
        if (w->pipe.is_open()) {
            w->timer.expires_at(wakeAt);
            (void)co_await (w->pipe.async_wait(asio::posix::descriptor_base::wait_write,
                                               asio::as_tuple(asio::use_awaitable)) ||
                            w->timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        } else { // no descriptor to watch: look again shortly
            w->timer.expires_after(std::chrono::milliseconds(5));
            (void)co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        for (;;) {
            if (w->stopped.load()) co_return;
            Next next;
            {
                const ChildPtr c = weak.lock();
                if (!c) co_return;
                next = drainStep(*c, *w, stallTold, wakeAt);
            }
            if (next == Next::End) co_return;
            if (next == Next::Wait) break;
            w->timer.expires_after(std::chrono::milliseconds(1));
            (void)co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

// Starts the drain of a tail just queued (the caller holds stdinMu), unless one runs.
void startDrain(Children& c, StdinWriter& pipe, Settled settled) {
    if (!pipe.waker) pipe.waker = std::make_shared<StdinWaker>(pipe.fd());
    StdinWaker& w = *pipe.waker;
    if (settled) w.waiters.push_back(std::move(settled));
    if (w.running) return;
    w.running = true;
    asio::co_spawn(w.strand, drainLoop(c.weak_from_this(), pipe.waker), [](std::exception_ptr e) {
        if (e) runtime::ReportTaskFailure("child stdin drain", e);
    });
}

// Reads `n` bytes that the pipe `fd` is known to hold (or, with `into` null, drops them).
void takeFromPipe(int fd, size_t n, std::string* into) {
    char scratch[16384];
    while (n > 0) {
        const size_t had = into ? into->size() : 0;
        const size_t room = into ? n : std::min(n, sizeof scratch);
        if (into) into->resize(had + room);
        const ssize_t got = ::read(fd, into ? into->data() + had : scratch, room);
        if (into) into->resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        if (got > 0) {
            n -= static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Only this reader takes from the pipe, so what it held is still there.
            pollfd p{fd, POLLIN, 0};
            (void)::poll(&p, 1, 100);
            continue;
        }
        return; // the pipe ended or failed
    }
}

} // namespace

void stopStdinWaker(StdinWaker& w, const std::string& error) {
    w.stopped.store(true);
    w.running = false;
    auto list = std::move(w.waiters);
    w.waiters.clear();
    w.tell(std::move(list), Fail(error));
    asio::post(w.strand, [self = w.shared_from_this()] {
        boost::system::error_code ignored;
        self->timer.cancel();
        self->pipe.close(ignored);
    });
}

Result<Children::StdinTry> Children::stdinTryWrite(std::string_view frame, Settled settled,
                                                   bool behindStall, size_t tailLimit) {
    return stdinTryWrite(frame, {}, std::move(settled), behindStall, tailLimit);
}

Result<Children::StdinTry> Children::stdinTryWrite(std::string_view head, std::string_view body,
                                                   Settled settled, bool behindStall,
                                                   size_t tailLimit) {
    std::unique_lock lk(stdinMu, std::try_to_lock);
    if (!lk.owns_lock()) return StdinTry::Busy;
    if (!stdinPipe) return Fail(std::string(errStdinClosed));
    StdinWriter& pipe = *stdinPipe;
    if (!pipe.takesDeadlines()) return StdinTry::Busy;
    const size_t size = head.size() + body.size();
    const auto now = Clock::now();
    std::vector<Settled> done; // waiters whose tail went out here
    // Queues the frame's bytes from `from` on.
    const auto queue = [&](size_t from) {
        if (stdinTail.empty()) stdinQuietSince = now; // nothing was waiting: the wait begins
        if (from < head.size()) stdinTail.append(head.substr(from));
        stdinTail.append(body.substr(from > head.size() ? from - head.size() : 0));
        startDrain(*this, pipe, std::move(settled));
        return StdinTry::Queued;
    };
    if (!stdinTail.empty()) {
        const auto o = pipe.writeUntil(stdinTail, now);
        stdinTail.erase(0, o.written);
        if (o.written > 0) stdinQuietSince = now;
        if (!o.error.empty()) {
            stdinTail.clear();
            return Fail(o.error);
        }
        if (!stdinTail.empty()) {
            if (stdinIsStalled() && !behindStall) return Fail(std::string(errChildNotReadingStdin));
            if (stdinTail.size() + size > tailLimit) return StdinTry::Busy;
            return queue(0);
        }
        if (pipe.waker) {
            done = std::move(pipe.waker->waiters);
            pipe.waker->waiters.clear();
        }
    }
    const auto o = pipe.writeUntil(head, body, now);
    if (!o.error.empty()) return Fail(o.error);
    if (o.written < size) {
        auto r = queue(o.written);
        if (pipe.waker && !done.empty()) pipe.waker->tell(std::move(done), Ok());
        return r;
    }
    stdinDrained();
    if (pipe.waker) pipe.waker->tell(std::move(done), Ok());
    return StdinTry::Written;
}

Result<Children::StdinTry> Children::stdinTrySplice(std::string_view head, std::string_view have,
                                                    PipedData& rest) {
    std::unique_lock lk(stdinMu, std::try_to_lock);
    if (!lk.owns_lock() || !stdinPipe) return StdinTry::Busy;
    StdinWriter& pipe = *stdinPipe;
    if (!pipe.takesDeadlines() || !stdinTail.empty()) return StdinTry::Busy;
    const auto now = Clock::now();
    const size_t size = head.size() + have.size();
    rest.taken = true;
    auto o = pipe.writeUntil(head, have, now);
    if (!o.error.empty()) {
        takeFromPipe(rest.fd, rest.size, nullptr);
        return Fail(o.error);
    }
    size_t left = rest.size;
    // Pages go from pipe to pipe; the first refusal (the receiver's pipe is full, or it cannot
    // take spliced pages) leaves the rest to the ordinary write.
    while (o.written == size && left > 0) {
        const ssize_t n =
            ::splice(rest.fd, nullptr, pipe.fd(), nullptr, left, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (n > 0) {
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (o.written == size && left == 0) {
        stdinDrained();
        return StdinTry::Written;
    }
    std::string unsent;
    if (o.written < head.size()) unsent.append(head.substr(o.written));
    unsent.append(have.substr(o.written > head.size() ? o.written - head.size() : 0));
    takeFromPipe(rest.fd, left, &unsent);
    o = pipe.writeUntil(unsent, now);
    if (!o.error.empty()) return Fail(o.error);
    if (o.written == unsent.size()) {
        stdinDrained();
        return StdinTry::Written;
    }
    unsent.erase(0, o.written);
    stdinTail = std::move(unsent);
    stdinQuietSince = now;
    startDrain(*this, pipe, {});
    return StdinTry::Queued;
}

} // namespace kiv::workers
