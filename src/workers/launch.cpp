// Launching one child: the checks of its directory and program, its user and environment,
// the optional pre-flight diagnostics, the process itself with its three pipes, the tasks that
// live with it, and the start-up report to a client that waits for the start.
#include "workers/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <type_traits>

#include "global/cli.hpp"
#include "global/log.hpp"
#include "global/recover.hpp"
#include "runtime/io.hpp"
#include "runtime/runtime.hpp"
#include "sync/bounded_queue.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "workers/cgroup.hpp"
#include "workers/child_record.hpp"
#include "workers/frames.hpp"
#include "workers/registry.hpp"

namespace kiv::workers {

namespace asio = boost::asio;

// Defined with the exit code: the exit handling of a reaped run. `afterReaders` runs its
// argument on the blocking lane once both pipe readers have stopped: at once on the calling
// thread when they have.
void runExitHandler(const ChildPtr& c, const std::shared_ptr<ProcessHandle>& h,
                    const sync::EventPtr& done,
                    const std::function<void(std::function<void()>)>& afterReaders);

namespace {

constexpr std::string_view kKiv = style::kKivTag;

std::string str(std::string_view a) {
    return std::string(a);
}

// Settings the launch reads together under workerMutex.
struct LaunchSettings {
    std::string Name, ID, Path, User, Exec, EnvIndex, EnvFile;
    std::vector<std::string> Args, Env;
    bool AugurFullScan = false;
    bool SessionPersist = false;
    bool KillGroup = true;
    int32_t StartupGrace = 0;
    int32_t healthPort = 0;
    std::shared_ptr<global::CLI> CLI;
};

LaunchSettings readLaunchSettings(Worker& w) {
    std::lock_guard lk(w.workerMutex);
    const auto cfg = w.Settings();
    LaunchSettings s;
    s.Name = cfg->Name;
    s.ID = w.ID;
    s.Path = cfg->Path;
    s.User = cfg->User;
    s.Exec = cfg->Exec;
    s.EnvIndex = cfg->EnvIndex;
    s.EnvFile = cfg->EnvFile;
    s.Args = cfg->Args;
    s.Env = cfg->Env;
    s.AugurFullScan = cfg->AugurFullScan;
    s.SessionPersist = cfg->SessionPersist;
    s.KillGroup = cfg->KillMode != "process";
    s.StartupGrace = cfg->StartupGrace;
    s.healthPort = w.healthPort;
    s.CLI = w.CLI;
    return s;
}

std::shared_ptr<global::CLI> workerCLI(Worker& w) {
    std::lock_guard lk(w.workerMutex);
    return w.CLI;
}

// The watchdog of the frame code kills through these; the pid it names must still be the
// child's current, unreaped process.
void installWatchdogHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        WatchdogKillHooks hooks;
        hooks.signalProcess = [](Children& c, int pid, int sig, const std::string& mode) {
            std::shared_ptr<ProcessHandle> h;
            {
                std::lock_guard lk(c.childrenMutex);
                h = c.cmd;
            }
            if (h && h->pid() == pid) signalProcess(h, sig, mode);
        };
        hooks.cgroupKill = [](Children& c) { cgroupKill(c); };
        SetWatchdogKillHooks(std::move(hooks));
    });
}

} // namespace

// A pipe reader's progress between its waits, on the run's strand.
struct PipeRead {
    size_t drainBudget = 1 << 20; // what the drain after the end of reading may still read
    std::string error;            // why reading failed; empty at the end of the pipe
    int inRow = 0;                // full reads taken one after another
    bool woke = false;            // readiness came, or others had their turn: read at once
    bool failed = false;          // a wait failed: no more reads
};

// The run's pidfd and pipe read ends on the children's loop, all on one strand, so the end of
// reading and the readers' own steps never overlap.
struct ChildIO : std::enable_shared_from_this<ChildIO> {
    using Strand = asio::strand<asio::io_context::executor_type>;
    // Bound to the strand's own type rather than a type-erased executor: each descriptor, and
    // each wait pending on it, is then smaller by the erased executor it would carry, which an
    // idle child pays for three times over.
    using Descriptor = asio::posix::basic_stream_descriptor<Strand>;

    ChildIO(ChildPtr c, std::shared_ptr<ProcessHandle> h, sync::EventPtr d, Fd outFd, Fd errFd,
            std::string t)
        : strand(asio::make_strand(runtime::ChildPipesContext())), out(strand, outFd.release()),
          err(strand, errFd.release()), exitWait(strand), child(std::move(c)), handle(std::move(h)),
          done(std::move(d)), tag(std::move(t)) {
        // The readers wait for readability and then read themselves, which needs reads that
        // never block.
        boost::system::error_code ignored;
        out.non_blocking(true, ignored);
        err.non_blocking(true, ignored);
    }
    // The exit wait watches the process's own pidfd, which stays the process's to close.
    ~ChildIO() {
        if (exitWait.is_open()) (void)exitWait.release();
    }

    Strand strand;
    Descriptor out, err, exitWait;
    const ChildPtr child;
    const std::shared_ptr<ProcessHandle> handle;
    const sync::EventPtr done;
    const std::string tag; // "name#n", for the readers' failure reports
    // On the strand. The readers are handlers that keep their state here between waits: a
    // coroutine frame for each would cost an idle child far more.
    bool ending = false; // the process has been reaped: drain and stop
    PipeRead outRead, errRead;
    std::string outRest;     // what a parse of stdout left: the start of a frame or of a line
    size_t want = 0;         // the stdout read under way appends this much to outRest
    bool outReading = false; // the stdout read under way waits; its mode is chosen
    // Reads take only a head while frames that may be passed on come (`headRead`: the last
    // read was such a read); a full read that begins with one starts that.
    bool heads = false, headRead = false;
    bool parsing = false;  // a failure now is the frame parser's
    std::string errLine;   // a stderr line waiting for its line break
    bool capturing = true; // stderr still goes to the start-up capture
    // The readers still reading (the low bits) and whether the exit handling has handed its
    // step over (kHandedOver), in one word: each side learns from its own change of the word
    // whether it is the last, so exactly one runs the step, and the exit handling sees on its
    // own thread that the readers have stopped instead of asking the strand.
    static constexpr uint32_t kHandedOver = 4;
    std::atomic<uint32_t> readers{2};
    std::function<void()> afterReaders;

    void endReading() {
        // Readers that met the end of their pipes need no telling, nor the loop a wake.
        if ((readers.load(std::memory_order_acquire) & ~kHandedOver) == 0) return;
        asio::post(strand, [self = shared_from_this()] {
            self->ending = true;
            boost::system::error_code ignored;
            self->out.cancel(ignored);
            self->err.cancel(ignored);
        });
    }
    // On the strand, by each reader on its way out.
    void readerDone() {
        if (readers.fetch_sub(1, std::memory_order_acq_rel) != (1 | kHandedOver)) return;
        if (auto fn = std::exchange(afterReaders, nullptr))
            global::Go("child exit handler", std::move(fn));
    }
    // Runs `fn` on the blocking lane once both readers have stopped: here and now when they
    // have (the caller is on that lane). Called once.
    void whenReadersDone(std::function<void()> fn) {
        afterReaders = std::move(fn);
        if ((readers.fetch_or(kHandedOver, std::memory_order_acq_rel) & ~kHandedOver) != 0) return;
        if (auto f = std::exchange(afterReaders, nullptr)) f();
    }
};

namespace {

// The size the daemon asks for its ends of a child's stdin and stdout pipes, and of one read:
// a busy connector moves large amounts in few reads, writes and wake-ups. A pipe that cannot
// grow (the system's limit on pipe memory) keeps its size.
constexpr int kPipeSize = 1 << 20;
constexpr size_t kChunk = 256u << 10;
// Reads taken one after another without a wait before the reader lets others run.
constexpr int kReadsInARow = 16;
// Frames with at least this much data still in the pipe may be passed on pipe to pipe. While
// such frames come, a read takes no more than the next one's head is likely to need, so that
// its data stays in the pipe.
constexpr size_t kForwardFrom = 16u << 10;
constexpr size_t kHeadRead = 512;

// One read buffer per thread: a reader consumes what a read gave before it waits again, so a
// child whose pipes are quiet holds no buffer of its own (hundreds of idle children would
// otherwise keep one each in their readers' frames).
char* threadChunk() {
    thread_local std::unique_ptr<char[]> b = std::make_unique<char[]>(kChunk);
    return b.get();
}

// The length field of the frame that `bytes` starts with; 0 when it starts none.
uint32_t frameLength(std::string_view bytes) {
    if (bytes.size() < 5 || bytes[0] != kFrameStart) return 0;
    const auto* u = reinterpret_cast<const unsigned char*>(bytes.data() + 1);
    const uint32_t length =
        (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
    return length > kMaxChildFrame ? 0 : length;
}

// The bytes still missing from the frame that `rest` starts with; 0 when it starts none.
size_t missingOfFrame(std::string_view rest) {
    const uint32_t length = frameLength(rest);
    const size_t whole = 5 + size_t{length};
    return length > 0 && whole > rest.size() ? whole - rest.size() : 0;
}

// Whether `bytes` begins with a frame that looks like stream data worth passing on; only a
// hint for the size of the next reads, the frame's own parse decides.
bool looksForwardable(std::string_view bytes) {
    if (frameLength(bytes) < kForwardFrom) return false;
    const std::string_view head = bytes.substr(0, std::min(bytes.size(), kHeadRead));
    return head.find("\"stream_data\"") != std::string_view::npos;
}

// The next chunk of `d` in `got`, valid until the reader next gives up the strand (Ready):
// empty at the end of the pipe, after the drain that follows the end of reading, or on a read
// error (its text then goes to `st.error`). Wait: the reader waits for readiness first;
// Yield: it lets others run first (see resumeReader). After the end of reading only what the
// pipe already holds is read, and at most 1 MiB of it, in case a descendant keeps writing. A
// read that filled the buffer is followed by another without waiting for readiness first
// (`inRow` counts them). With `into` the read appends at most `want` bytes to it instead (the
// rest of a frame whose start it holds, so that frame is not copied again).
enum class Chunk { Ready, Wait, Yield };
Chunk nextChunk(ChildIO& io, ChildIO::Descriptor& d, PipeRead& st, std::string_view& got,
                std::string* into = nullptr, size_t want = 0, size_t most = kChunk) {
    got = {};
    for (;;) {
        if (st.failed) return Chunk::Ready;
        if (!std::exchange(st.woke, false)) {
            if (!io.ending && st.inRow == 0) return Chunk::Wait;
            if (io.ending && st.drainBudget == 0) return Chunk::Ready;
            if (!io.ending && st.inRow >= kReadsInARow) {
                st.inRow = 0;
                return Chunk::Yield;
            }
        }
        const size_t had = into ? into->size() : 0;
        const size_t room = into ? want : most;
        if (into) into->resize(had + room);
        char* buf = into ? into->data() + had : threadChunk();
        const ssize_t n = ::read(d.native_handle(), buf, room);
        if (into) into->resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) {
            if (io.ending) st.drainBudget -= std::min(st.drainBudget, static_cast<size_t>(n));
            st.inRow = static_cast<size_t>(n) == room ? st.inRow + 1 : 0;
            got = std::string_view(buf, static_cast<size_t>(n));
            return Chunk::Ready;
        }
        st.inRow = 0;
        if (n == 0) return Chunk::Ready;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (io.ending) return Chunk::Ready;
            continue;
        }
        st.error = std::strerror(errno);
        return Chunk::Ready;
    }
}

using ReaderStep = void (*)(const std::shared_ptr<ChildIO>&);

// Runs `step` again on the strand once `d` is readable (Wait) or once others had their turn
// (Yield). A wait cancelled by the end of reading goes back to nextChunk's checks; a failed
// wait ends the reader's reads with its error.
void resumeReader(const std::shared_ptr<ChildIO>& io, ChildIO::Descriptor& d, PipeRead& st,
                  Chunk how, ReaderStep step) {
    if (how == Chunk::Yield) {
        st.woke = true;
        asio::post(io->strand, [io, step] { step(io); });
        return;
    }
    d.async_wait(asio::posix::descriptor_base::wait_read,
                 [io, &st, step](const boost::system::error_code& ec) {
                     if (ec == asio::error::operation_aborted && io->ending) {
                     } else if (ec) {
                         st.error = ec.message();
                         st.failed = true;
                     } else {
                         st.woke = true;
                     }
                     step(io);
                 });
}

// Runs `work` on the blocking lane, then `then` with what it threw (or null) back on the
// run's strand.
template <class Work, class Then>
void onBlockingLane(const std::shared_ptr<ChildIO>& io, std::string label, Work work, Then then) {
    runtime::Post(
        [io, work = std::move(work), then = std::move(then)]() mutable {
            std::exception_ptr failure;
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            asio::post(io->strand, [failure, then = std::move(then)]() mutable { then(failure); });
        },
        std::move(label));
}

void stdoutStep(const std::shared_ptr<ChildIO>& io);
void stdoutParsed(const std::shared_ptr<ChildIO>& io, bool final, std::exception_ptr failure,
                  bool again);

// Hands stdout to the parser and leaves in outRest what it did not consume (the start of a
// frame or of a line); `bytes` is outRest itself or a read buffer. The parse runs on the loop
// as far as the loop can carry out what the frames ask for, and from the first frame that may
// wait on, on the blocking lane, with a copy: a read buffer is reused by the thread's other
// readers meanwhile. A frame that left held writes (a receiver that cannot take its
// deliveries now) ends the parse on the loop until they are written on the blocking lane:
// the child's output waits meanwhile, in outRest and in its pipe. True when the parse ended
// here; otherwise it goes on with stdoutParsed on the strand.
bool parseStdout(const std::shared_ptr<ChildIO>& io, std::string_view bytes, bool final) {
    Children& c = *io->child;
    std::string& rest = io->outRest;
    bool deferred = false;
    std::vector<HeldWrite> held;
    const size_t used = consumeStdout(c, bytes, final, &deferred, &held);
    if (deferred) {
        auto left = std::make_shared<std::string>(bytes.substr(used));
        onBlockingLane(
            io, "child stdout frames",
            [io, final, left] { left->erase(0, consumeStdout(*io->child, *left, final)); },
            [io, final, left](std::exception_ptr failure) {
                if (!failure) io->outRest = std::move(*left);
                stdoutParsed(io, final, failure, false);
            });
        return false;
    }
    if (bytes.data() == rest.data())
        rest.erase(0, used);
    else
        rest.assign(bytes.substr(used));
    if (held.empty()) return true;
    onBlockingLane(
        io, "child stdin held writes",
        [held = std::move(held)] {
            for (const auto& h : held)
                if (!h.child->stdinIsStalled()) (void)h.child->stdinWriteFrame(h.frame);
        },
        [io, final](std::exception_ptr failure) { stdoutParsed(io, final, failure, true); });
    return false;
}

// The end of the stdout reader, `reason` empty at the end of the pipe.
void stdoutExit(const std::shared_ptr<ChildIO>& io, std::string reason) {
    std::string().swap(io->outRest);
    global::Recovered("stdout reader exit", [&] {
        io->child->stdoutReaderExited(io->done, io->handle->pid(), std::move(reason));
    });
    io->readerDone();
}

void stdoutEnded(const std::shared_ptr<ChildIO>& io) {
    const std::string& error = io->outRead.error;
    stdoutExit(io, error.empty() ? std::string() : "stdout read error: " + error);
}

void stdoutFailed(const std::shared_ptr<ChildIO>& io, std::exception_ptr e) {
    runtime::ReportTaskFailure("child stdout reader (" + io->tag + ")", e);
    stdoutExit(io, io->parsing ? "panic in the frame parser" : "");
}

// What a parse left is kept; a buffer grown far beyond it by a large frame is let go.
void stdoutAfterParse(ChildIO& io) {
    constexpr size_t kShrinkAbove = 4u << 20, kFresh = 64u << 10;
    io.parsing = false;
    std::string& buf = io.outRest;
    if (buf.capacity() > kShrinkAbove && buf.size() < kFresh) {
        std::string fresh;
        fresh.reserve(kFresh);
        fresh.assign(buf);
        buf.swap(fresh);
    }
}

// The stdout reader from where it stopped: at the choice of the next read, or at a read that
// waited.
void stdoutStep(const std::shared_ptr<ChildIO>& io) {
    ChildIO& s = *io;
    try {
        for (;;) {
            if (!s.outReading) {
                // The rest of a frame begun in outRest is read straight after it, unless its
                // receiver takes it from the pipe as it lies there.
                const size_t missing = missingOfFrame(s.outRest);
                if (missing >= kForwardFrom && !s.ending) {
                    const auto f =
                        forwardPipedFrame(*s.child, s.outRest, s.out.native_handle(), missing);
                    s.heads = f != PipedForward::Not;
                    if (f == PipedForward::Taken) {
                        s.outRest.clear();
                        s.headRead = false;
                        // The pipe may hold more: read before waiting.
                        s.outRead.inRow = std::max(s.outRead.inRow, 1);
                        continue;
                    }
                } else if (s.headRead) {
                    s.heads = false;
                }
                s.want = std::min(missing, kChunk);
                s.headRead = !s.want && s.heads;
                s.outReading = true;
            }
            std::string_view got;
            const Chunk how = nextChunk(s, s.out, s.outRead, got, s.want ? &s.outRest : nullptr,
                                        s.want, s.headRead ? kHeadRead : kChunk);
            if (how != Chunk::Ready) return resumeReader(io, s.out, s.outRead, how, &stdoutStep);
            s.outReading = false;
            s.parsing = true;
            if (!s.want && !s.headRead && looksForwardable(got)) s.heads = true;
            if (got.empty()) {
                // What is left is a line still waiting for its line break.
                if (!s.outRest.empty() && !parseStdout(io, s.outRest, true)) return;
                return stdoutEnded(io);
            }
            // Whole frames and lines are parsed where the read put them; only a rest is
            // copied.
            bool here;
            if (s.want || s.outRest.empty()) {
                here = parseStdout(io, s.want ? std::string_view(s.outRest) : got, false);
            } else {
                s.outRest.append(got);
                here = parseStdout(io, s.outRest, false);
            }
            if (!here) return;
            stdoutAfterParse(s);
        }
    } catch (...) {
        stdoutFailed(io, std::current_exception());
    }
}

// Back on the strand after the blocking-lane part of a parse; `again`: the parse goes on with
// what outRest holds.
void stdoutParsed(const std::shared_ptr<ChildIO>& io, bool final, std::exception_ptr failure,
                  bool again) {
    try {
        if (failure) std::rethrow_exception(failure);
        if (again && !parseStdout(io, io->outRest, final)) return;
    } catch (...) {
        return stdoutFailed(io, std::current_exception());
    }
    if (final) return stdoutEnded(io);
    stdoutAfterParse(*io);
    stdoutStep(io);
}

void stderrStep(const std::shared_ptr<ChildIO>& io) {
    ChildIO& s = *io;
    Children& c = *s.child;
    try {
        constexpr size_t kMaxLine = 65536;
        static const std::string noWorker;
        const std::string& workerID = c.Worker ? c.Worker->ID : noWorker;
        auto emit = [&](std::string_view line) {
            c.ErrorLog(line);
            if (auto hook = logLineHook.load()) (*hook)(workerID, c.Index + 1, line);
            if (!s.capturing) return;
            std::lock_guard lk(c.childrenMutex);
            auto& cap = c.startupStderr;
            if (cap.size() >= kStartupStderrMax) {
                s.capturing = false;
                return;
            }
            const size_t room = kStartupStderrMax - cap.size();
            if (line.size() + 1 <= room) {
                cap.append(line);
                cap.push_back('\n');
            } else {
                cap.append(line.substr(0, room));
            }
        };
        std::string& line = s.errLine;
        for (;;) {
            std::string_view b;
            const Chunk how = nextChunk(s, s.err, s.errRead, b);
            if (how != Chunk::Ready) return resumeReader(io, s.err, s.errRead, how, &stderrStep);
            if (b.empty()) break;
            while (!b.empty()) {
                const auto nl = b.find('\n');
                line.append(b.substr(0, nl));
                while (line.size() >= kMaxLine) {
                    emit(std::string_view(line).substr(0, kMaxLine));
                    line.erase(0, kMaxLine);
                }
                if (nl == std::string_view::npos) break;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                emit(line);
                line.clear();
                b.remove_prefix(nl + 1);
            }
        }
        if (!line.empty()) emit(line);
    } catch (...) {
        runtime::ReportTaskFailure("child stderr reader (" + s.tag + ")", std::current_exception());
    }
    std::string().swap(s.errLine);
    io->readerDone();
}

// Starts the run's readers and its exit wait. The exit handler starts when the pidfd turns
// readable (the process ended); when the pidfd cannot be watched, it waits on the blocking
// lane instead. Called by the launch before anything else can reach the run: the readers'
// first steps, which only arm their waits, run here rather than on the strand, so starting a
// run wakes no loop thread (a wake of a sleeping thread costs more than the steps).
void startRunIO(const std::shared_ptr<ChildIO>& io) {
    stdoutStep(io);
    stderrStep(io);

    auto exitHandler = [io] {
        auto handle = [io] {
            runExitHandler(io->child, io->handle, io->done,
                           [io](std::function<void()> fn) { io->whenReadersDone(std::move(fn)); });
        };
        // Where a restart follows at once, the handling runs on a spawner thread, so that
        // the successor is spawned right there instead of through two more threads.
        const auto& w = io->child->Worker;
        if (w && w->Settings()->RestartDelay <= 0)
            return proc::RunOnSpawner(
                [handle = std::move(handle)] { runtime::RunHere(handle, "child exit handler"); });
        global::Go("child exit handler", std::move(handle));
    };
    // The pidfd itself is watched and handed back to its process, never closed here.
    boost::system::error_code watchFailed;
    io->exitWait.assign(io->handle->proc->pidfd(), watchFailed);
    if (watchFailed) return exitHandler();
    struct Watch {
        std::shared_ptr<ChildIO> io;
        std::function<void()> then;
        void operator()(const boost::system::error_code& ec) {
            // Readable means ended; anything else (never expected) is left to the blocking
            // wait of the exit handler.
            if (!ec && !io->handle->proc->WaitFor(std::chrono::milliseconds(0)))
                return io->exitWait.async_wait(asio::posix::descriptor_base::wait_read,
                                               std::move(*this));
            io->exitWait.release();
            then();
        }
    };
    io->exitWait.async_wait(asio::posix::descriptor_base::wait_read, Watch{io, exitHandler});
}

void growPipe(int fd) {
    (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
}

} // namespace

ProcessHandle::ProcessHandle(std::shared_ptr<proc::Process> p) : proc(std::move(p)) {}

void ProcessHandle::EndReading() {
    if (auto i = io.lock()) i->endReading();
}

void Children::Start(sync::WaitGroup* wg) {
    start(false);
    if (wg) wg->Done();
}

std::unique_ptr<PrewarmedUser> Children::prewarmLoginEnv() {
    if (::geteuid() != 0 || !Worker) return nullptr;
    std::string user, path;
    {
        const auto cfg = Worker->Settings();
        user = cfg->User;
        path = cfg->Path;
    }
    auto u = !user.empty() ? lookupUser(user) : inferWorkerUser(path);
    if (u) warmUserLoginEnv(u->name);
    return std::make_unique<PrewarmedUser>(
        PrewarmedUser{std::move(user), std::move(path), std::move(u)});
}

void Children::startFailure(std::string_view message, std::string_view hint) {
    ErrorLog(str(kKiv) + str(message));
    if (!Worker) return;
    if (auto cli = workerCLI(*Worker)) {
        cli->Write(" " + str(global::kFailMark) + str(message) + "\n", true);
        if (!hint.empty()) cli->Write(str(global::kHintMark) + str(hint) + "\n", true);
    }
}

void Children::start(bool fromTimer) {
    StartAll({shared_from_this()}, fromTimer);
}

void Children::awaitStartup(const StartupWait& pending) {
    pending.ended->WaitFor(std::max(pending.until - std::chrono::steady_clock::now(),
                                    std::chrono::steady_clock::duration::zero()));
    if (auto d = startupDiag.exchange(nullptr))
        surfaceStartupStderr(d->exitCode, d->exitSignal, d->durMs, d->stderr);
}

void Children::StartAll(const std::vector<ChildPtr>& list, bool fromTimer) {
    struct Prepared {
        std::unique_ptr<PrewarmedUser> warmed;
        bool here = true;
    };
    installWatchdogHooks();
    std::vector<Prepared> prep(list.size());
    size_t handed = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        Children& c = *list[i];
        if (!c.Worker) continue;
        c.Worker->ensureChildLoggers(c);
        // On a spawner thread the launch follows at once on the same thread: resolving the
        // user ahead of it would only do the same work twice.
        if (proc::OnSpawnerThread()) continue;
        prep[i].warmed = c.prewarmLoginEnv();
        // A full pre-flight scan may wait on probes of its own: it keeps its thread.
        if (c.Worker->Settings()->AugurFullScan) continue;
        // A launch under way is waited for here, not on the spawner thread.
        std::unique_lock lk(c.childrenMutex);
        c.launchEnded.wait(lk, [&c] { return !c.launching; });
        prep[i].here = false;
        ++handed;
    }
    std::vector<StartupWait> waits(list.size());
    auto launchOne = [&](size_t i) {
        global::Recovered("child start",
                          [&] { list[i]->launchHere(fromTimer, prep[i].warmed.get(), waits[i]); });
    };
    // The rest of each launch runs on a spawner thread, where its spawn costs no hand-off.
    // It also keeps a load's launches on those few threads, whose freed temporaries the next
    // launch reuses: spread over a thread per worker, they left the heap full of holes
    // between what the runs keep.
    sync::WaitGroup done;
    done.Add(static_cast<int64_t>(handed));
    for (size_t i = 0; i < list.size(); ++i) {
        if (prep[i].here) continue;
        proc::RunOnSpawner([&, i] {
            launchOne(i);
            done.Done();
        });
    }
    for (size_t i = 0; i < list.size(); ++i)
        if (prep[i].here && list[i]->Worker) launchOne(i);
    done.Wait();
    // What only the launches needed goes before the waits: kept through them, it would leave
    // a hole between what the runs made meanwhile.
    std::vector<Prepared>().swap(prep);
    // Each wait runs from its own launch's end, so waiting them out one after the other on
    // this thread takes the longest of them, not their sum.
    for (size_t i = 0; i < list.size(); ++i)
        if (waits[i].ended)
            global::Recovered("child start", [&] { list[i]->awaitStartup(waits[i]); });
}

void Children::launchHere(bool fromTimer, const PrewarmedUser* warmed, StartupWait& pending) {
    const auto w = Worker;
    std::unique_lock lk(childrenMutex);
    if (launching && proc::OnSpawnerThread()) {
        // The launch under way may itself be waiting for this thread to spawn its child.
        lk.unlock();
        global::Go("child start",
                   [self = shared_from_this(), fromTimer] { self->start(fromTimer); });
        return;
    }
    launchEnded.wait(lk, [this] { return !launching; });
    if (Status == StatusRunning) return;
    if (fromTimer && Stopping) return;
    Stopping = false;
    Log(str(kKiv) + style::Good("Child starting"));
    StartTime = std::chrono::system_clock::now();
    Status = str(StatusStopped);
    CPU = 0;
    RSS = 0;
    prevCPUTicks = 0;
    prevSampleTime = {};
    {
        std::lock_guard slk(sessionsMu);
        sessions = {};
    }
    startupStderr.clear();
    // A record left by a run whose start nobody waited for must not describe this one.
    startupDiag.store(nullptr);

    // The checks, the environment and the spawn run without the child's lock, so reports
    // never wait for a launch; the claim keeps a stop and a second launch waiting until the
    // run is recorded (or the launch has failed), as holding the lock would.
    launching = true;
    lk.unlock();
    struct Claim {
        Children& c;
        std::unique_lock<std::mutex>& lk;
        bool held = true;
        void end() {
            if (!lk.owns_lock()) lk.lock();
            c.launching = false;
            held = false;
            c.launchEnded.notify_all();
        }
        ~Claim() {
            if (held) end();
        }
    } claim{*this, lk};

    const LaunchSettings s = readLaunchSettings(*w);
    if (!s.Path.empty()) {
        struct stat st {};
        if (::stat(s.Path.c_str(), &st) != 0)
            return startFailure("path " + style::Value(s.Path) +
                                    " does not exist or is not accessible (" +
                                    safeio::PathError("stat", s.Path, errno) + ")",
                                "check the " + style::Value("path") + " setting in your kiv.conf");
    }

    std::string program = s.Exec;
    std::string searchError;
    if (auto found = lookPath(s.Exec))
        program = *found;
    else
        searchError = found.error();

    auto withWorkerVars = [&](std::vector<std::string> env) {
        env.insert(env.end(), s.Env.begin(), s.Env.end());
        env.emplace_back("KIV=1");
        if (!s.EnvIndex.empty()) env.push_back(s.EnvIndex + "=" + std::to_string(Index));
        return env;
    };
    // The first form, made only where it is used: a root daemon mostly has the login one.
    std::vector<std::string> env;

    std::optional<proc::Credentials> creds;
    std::optional<safeio::Credentials> fileCreds;
    if (::geteuid() == 0) {
        // Resolved again only when the settings changed since.
        const bool same = warmed && warmed->user == s.User && warmed->path == s.Path;
        Result<UserRecord> u = Fail("");
        if (!s.User.empty()) {
            u = same ? warmed->record : lookupUser(s.User);
            if (!u)
                return startFailure("user " + style::Value(s.User) + " could not be resolved (" +
                                        u.error() + ") — refusing to start as root",
                                    "check the " + style::Value("user") +
                                        " setting in your kiv.conf");
        } else {
            u = same ? warmed->record : inferWorkerUser(s.Path);
            if (!u)
                return startFailure("no " + style::Value("user") + " configured and " + u.error() +
                                        " — refusing to run as root",
                                    "set " + style::Value("user") + " in your kiv.conf (" +
                                        style::Value("user root") +
                                        " if root is really intended) — " +
                                        style::Cmd("kiv healconf") + " finds and fixes these");
        }
        const std::vector<gid_t> groups = userGroups(u->name, u->gid);
        creds = proc::Credentials{u->uid, u->gid, groups};
        fileCreds = safeio::Credentials{u->uid, u->gid, groups};
        if (auto login = getUserLoginEnv(u->name); !login) {
            env = setUserEnv(withWorkerVars(daemonEnv()), *u);
        } else {
            if (auto p = lookPathInEnv(s.Exec, *login)) {
                program = *p;
                searchError.clear();
            }
            env = withWorkerVars(std::move(*login));
        }
    } else {
        env = withWorkerVars(daemonEnv());
    }

    if (!s.EnvFile.empty()) {
        auto loaded = loadEnvFile(resolveEnvFile(s.EnvFile, s.Path), fileCreds);
        if (!loaded.error.empty() && !loaded.missing)
            return startFailure(style::Value("env_file") + " " + loaded.error,
                                "the file must be a regular file, not a symlink");
        if (loaded.error.empty())
            env.insert(env.end(), loaded.entries.begin(), loaded.entries.end());
    }
    if (s.healthPort > 0) {
        env.push_back("KIV_HEALTH_PORT=" + std::to_string(s.healthPort));
        env.push_back("KIV_HEALTH_URL=http://127.0.0.1:" + std::to_string(s.healthPort) + "/ping");
    }

    const std::string execHint =
        "install it, or set an absolute path for " + style::Value("exec") + " in kiv.conf";
    if (!searchError.empty())
        return startFailure("exec " + style::Value(s.Exec) + " not found: " + searchError,
                            execHint);
    if (program.empty() || program[0] != '/')
        return startFailure("exec " + style::Value(s.Exec) +
                                " could not be resolved to an absolute path",
                            execHint);
    {
        struct stat st {};
        if (::stat(program.c_str(), &st) != 0)
            return startFailure("exec " + style::Value(program) + " is not accessible (" +
                                    safeio::PathError("stat", program, errno) + ")",
                                "check the binary exists and parent directories are readable");
    }

    if (s.AugurFullScan) {
        DiagnoseInput in;
        in.Exec = s.Exec;
        in.Args = s.Args;
        in.Path = s.Path;
        in.User = s.User;
        in.Deep = true;
        in.Probe = probeFor(w);
        const auto hints = Diagnose(std::move(in)).hints;
        if (!hints.empty()) {
            ErrorLog(str(kKiv) + "augur pre-flight blocked launch (" +
                     std::to_string(hints.size()) + " issue(s))");
            if (s.CLI) {
                s.CLI->Write(
                    " " + style::Fail(style::Value("augur") + " pre-flight blocked launch:\n"),
                    true);
                for (const auto& h : hints)
                    s.CLI->Write(str(global::kHintMark) + h.Text + "\n", true);
            }
            return; // the child stays "stopped"
        }
    }

    auto inPipe = proc::Pipe();
    if (!inPipe) return startFailure("stdin pipe error: " + inPipe.error(), "");
    auto outPipe = proc::Pipe();
    if (!outPipe) return startFailure("stdout pipe error: " + outPipe.error(), "");
    auto errPipe = proc::Pipe();
    if (!errPipe) return startFailure("stderr pipe error: " + errPipe.error(), "");
    auto [inRead, inWrite] = std::move(*inPipe);
    auto [outRead, outWrite] = std::move(*outPipe);
    auto [errRead, errWrite] = std::move(*errPipe);
    // The read ends are made non-blocking by their readers (ChildIO), their only users.
    growPipe(inWrite.get());
    growPipe(outRead.get());

    proc::SpawnSpec req;
    req.program = program;
    req.argv = {s.Exec};
    req.argv.insert(req.argv.end(), s.Args.begin(), s.Args.end());
    req.env = dedupEnv(std::move(env));
    req.dir = s.Path;
    req.creds = creds;
    req.newProcessGroup = true;
    req.deathSignal = SIGTERM;
    req.stdinFd = inRead.get();
    req.stdoutFd = outWrite.get();
    req.stderrFd = errWrite.get();
    // Once the daemon shuts down nothing starts. A launch past this point holds the shutdown
    // back until its process is recorded below, where the stop of all workers reaches it.
    if (!LaunchMayStart()) {
        Log(str(kKiv) + "Not starting: the daemon is shutting down");
        return;
    }
    struct UnderWay {
        ~UnderWay() { LaunchDone(); }
    } underWay;
    // The child joins its cgroup before its program runs. Trouble with the cgroup never
    // blocks a launch: it then runs without the leaf (and the limit), and the log says so.
    std::optional<CgroupLeaf> leaf = prepareCgroupLeaf(*this);
    if (leaf) req.cgroupDirFd = leaf->dirFd.get();
    auto started = proc::Spawn(req);
    if (!started && leaf && started.error().rfind("cgroup: ", 0) == 0) {
        const std::string detail =
            "cgroup.procs: " + started.error().substr(std::strlen("cgroup: "));
        global::LogError(cgroupPlacementMessage(s.Name, leaf->limited, detail));
        releaseCgroupLeaf(leaf->path);
        leaf.reset();
        req.cgroupDirFd = -1;
        started = proc::Spawn(req);
    }
    if (!started) {
        if (leaf) releaseCgroupLeaf(leaf->path);
        return startFailure(started.error(), "");
    }
    // The parent keeps only its own ends.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    // What only the spawn needed goes before the run's lasting objects are made, so that none
    // of them lands between its pieces and keeps the room they leave from being used again.
    req = proc::SpawnSpec{};
    // A child outside any leaf is left to the next daemon by the record alone. Its exit is
    // not watched yet, so the pid is still its own.
    const uint64_t recorded =
        leaf ? 0 : RecordChildStarted((*started)->pid(), s.KillGroup, Index, s.Name);

    lk.lock();
    if (leaf) cgroupLeaf = leaf->path; // what commitCgroupLeaf records; this lock is held
    leaf.reset();

    auto handle = std::make_shared<ProcessHandle>(std::move(*started));
    handle->recorded = recorded;
    const int pid = handle->pid();
    Status = str(StatusRunning);
    PID = pid;
    RunUID = creds ? creds->uid : ::geteuid();
    EmitWorkerLog("child_start", s.Name, Index, pid, "");
    cmd = handle;
    {
        std::lock_guard slk(stdinMu);
        stdinPipe = std::make_shared<StdinWriter>(std::move(inWrite));
        stdinTail.clear();
    }
    stdinStalled.store(0);
    auto done = std::make_shared<sync::Event>();
    wait.Add(1);
    auto startup = std::make_shared<sync::Event>();
    startupDone = startup;
    w->ChildStarts();

    const ChildPtr self = shared_from_this();
    const std::string tag = s.Name + "#" + std::to_string(Index + 1);
    if (s.SessionPersist)
        global::Go("claim pending sessions (" + tag + ")",
                   [self] { self->claimPendingSessions(); });
    auto io =
        std::make_shared<ChildIO>(self, handle, done, std::move(outRead), std::move(errRead), tag);
    handle->io = io;
    startRunIO(io);
    claim.end();

    if (!s.CLI || NormalRestarts != 0 || ErrorRestarts != 0) return;
    const int grace = settings::orFallback(s.StartupGrace, settings::fallbacks::StartupGrace);
    pending = {startup, std::chrono::steady_clock::now() + std::chrono::milliseconds(grace)};
}

void Children::surfaceStartupStderr(int exitCode, std::string_view signal, int64_t durMs,
                                    std::string_view stderrText) {
    if (!Worker) return;
    DiagnoseInput in;
    std::shared_ptr<global::CLI> cli;
    std::string name;
    {
        std::lock_guard lk(Worker->workerMutex);
        const auto cfg = Worker->Settings();
        cli = Worker->CLI;
        name = cfg->Name;
        in.Exec = cfg->Exec;
        in.Args = cfg->Args;
        in.Path = cfg->Path;
        in.User = cfg->User;
    }
    if (!cli) return;
    std::string head = style::Fail(style::Worker(name + "#" + std::to_string(Index + 1)) +
                                   " failed during startup (");
    head += signal.empty() ? "exit " + std::to_string(exitCode) : "signal " + str(signal);
    head += ", " + std::to_string(durMs) + " ms)\n";
    cli->Write(head, true);
    if (!stderrText.empty()) {
        cli->Write(style::Dim("── child stderr ──────────────────────────────────────────────") +
                       "\n",
                   true);
        std::string body(stderrText);
        if (stderrText.size() >= kStartupStderrMax)
            body += "\n" + style::Dim("(stderr truncated at " + std::to_string(kStartupStderrMax) +
                                      " bytes)");
        cli->Write(body + "\n", true);
        cli->Write(style::Dim("──────────────────────────────────────────────────────────────") +
                       "\n",
                   true);
    } else {
        cli->Write(style::Dim("(the child wrote nothing to stderr before exiting)") + "\n", true);
    }

    in.Stderr = std::string(stderrText);
    in.ExitCode = exitCode;
    in.Signal = std::string(signal);
    in.Deep = true;
    in.Probe = probeFor(Worker);
    auto results = std::make_shared<sync::BoundedQueue<std::vector<std::string>>>(1);
    global::Go("augur diagnose", [in = std::move(in), results]() mutable {
        std::vector<std::string> texts;
        try {
            for (auto& h : Diagnose(std::move(in)).hints)
                texts.push_back(std::move(h.Text));
        } catch (const std::exception& e) {
            global::LogError(std::string("augur diagnose panic: ") + e.what());
            texts.clear();
        } catch (...) {
            global::LogError("augur diagnose panic: unknown failure");
            texts.clear();
        }
        results->try_push(std::move(texts));
    });
    auto texts = results->pop_for(std::chrono::seconds(10));
    if (!texts) {
        cli->Write(
            style::Hint(style::Dim("(diagnosis timed out; the stderr above is what KIV has)") +
                        "\n"),
            true);
        return;
    }
    for (const auto& t : *texts)
        cli->Write(str(global::kHintMark) + t + "\n", true);
}

} // namespace kiv::workers
