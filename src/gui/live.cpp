// The live protocol: the browser frame codec, the fan-outs that copy each event to every
// connected browser, the log history, the message builders, the shared per-second tick and
// the handler of one dashboard socket.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <cassert>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstring>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "commands/blocks.hpp"
#include "global/log.hpp"
#include "global/recover.hpp"
#include "global/version.hpp"
#include "gui/conn.hpp"
#include "gui/internal.hpp"
#include "runtime/io.hpp"
#include "sync/immortal.hpp"
#include "workers/registry.hpp"

namespace kiv::gui {

namespace asio = boost::asio;
using Json = text::Json;
using FramePtr = std::shared_ptr<const std::string>;

// ---- frame codec ----

FrameStatus parseClientFrame(std::string_view buf, size_t& used, ClientFrame& out) {
    if (buf.size() < 2) return FrameStatus::Incomplete;
    const auto b0 = static_cast<unsigned char>(buf[0]), b1 = static_cast<unsigned char>(buf[1]);
    size_t pos = 2;
    uint64_t len = b1 & 0x7F;
    if (len == 126 || len == 127) {
        const size_t n = len == 126 ? 2 : 8;
        if (buf.size() < pos + n) return FrameStatus::Incomplete;
        len = 0;
        for (size_t i = 0; i < n; ++i)
            len = (len << 8) | static_cast<unsigned char>(buf[pos + i]);
        pos += n;
    }
    if (len > kMaxClientFrame) return FrameStatus::Failed;
    const bool masked = b1 & 0x80;
    unsigned char key[4] = {};
    if (masked) {
        if (buf.size() < pos + 4) return FrameStatus::Incomplete;
        for (int i = 0; i < 4; ++i)
            key[i] = static_cast<unsigned char>(buf[pos + i]);
        pos += 4;
    }
    if (buf.size() - pos < len) return FrameStatus::Incomplete;
    out.opcode = b0 & 0x0F;
    out.payload.assign(buf.substr(pos, len));
    if (masked)
        for (size_t i = 0; i < out.payload.size(); ++i)
            out.payload[i] = static_cast<char>(out.payload[i] ^ key[i % 4]);
    used = pos + len;
    return FrameStatus::Done;
}

namespace {

// The header of a final, unmasked text frame of `n` payload bytes (2, 4 or 10 bytes).
std::string textFrameHeader(uint64_t n) {
    std::string f;
    f.push_back('\x81');
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        f.push_back(126);
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(127);
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    return f;
}
constexpr size_t kMaxFrameHeader = 10;

} // namespace

std::string wsTextFrame(std::string_view payload) {
    std::string f = textFrameHeader(payload.size());
    f.append(payload);
    return f;
}

namespace {

FramePtr frameOf(const Json& msg) {
    return std::make_shared<const std::string>(wsTextFrame(text::ToJson(msg)));
}

} // namespace

std::optional<clientCmd> decodeClientCmd(std::string_view textIn) {
    boost::system::error_code ec;
    auto v = boost::json::parse(textIn, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto& o = v.as_object();
    clientCmd c;
    if (auto* p = o.if_contains("cmd")) {
        if (!p->is_string()) return std::nullopt;
        c.cmd = std::string(p->as_string());
    }
    if (auto* p = o.if_contains("worker"); p && !p->is_null()) {
        if (!p->is_string()) return std::nullopt;
        c.worker = std::string(p->as_string());
    }
    if (auto* p = o.if_contains("ts"); p && !p->is_null()) {
        if (!p->is_number()) return std::nullopt;
        c.ts = p->to_number<double>();
    }
    return c;
}

std::string wsPong(double ts) {
    return text::ToJson(Json::OrderedObject({{"ts", ts}, {"type", "ws_pong"}}));
}

// ---- hooks the daemon sets ----

namespace {

using ReloadAllFn = std::function<void()>;
using ReloadWorkerFn = std::function<void(const std::string&)>;
std::atomic<std::shared_ptr<const ReloadAllFn>>& reloadAllHook =
    sync::Immortal<std::atomic<std::shared_ptr<const ReloadAllFn>>>();
std::atomic<std::shared_ptr<const ReloadWorkerFn>>& reloadWorkerHook =
    sync::Immortal<std::atomic<std::shared_ptr<const ReloadWorkerFn>>>();

} // namespace

void SetReloadHooks(std::function<void()> all, std::function<void(const std::string&)> one) {
    reloadAllHook.store(all ? std::make_shared<const ReloadAllFn>(std::move(all)) : nullptr);
    reloadWorkerHook.store(one ? std::make_shared<const ReloadWorkerFn>(std::move(one)) : nullptr);
}

void handleGuiCmd(const clientCmd& c) {
    const std::string name = c.worker;
    auto byName = [name](auto fn) {
        return [name, fn] {
            if (auto w = workers::FindByName(name)) fn(*w);
        };
    };
    if (c.cmd == "stop") {
        global::Go("gui stop", byName([](workers::Worker& w) { w.Stop(); }));
    } else if (c.cmd == "start") {
        global::Go("gui start", byName([](workers::Worker& w) { w.Start(); }));
    } else if (c.cmd == "restart") {
        global::Go("gui restart", byName([](workers::Worker& w) { w.Reload(false); }));
    } else if (c.cmd == "stop_all") {
        global::Go("gui stop_all", [] { workers::StopAll(); });
    } else if (c.cmd == "restart_all") {
        global::Go("gui restart_all", [] {
            for (const auto& w : workers::RegistrySnapshot())
                global::Go("gui restart_all", [w] { w->Reload(false); });
        });
    } else if (c.cmd == "reload_config") {
        global::Go("gui reload_config", [name] {
            if (name.empty()) {
                if (auto h = reloadAllHook.load()) (*h)();
            } else if (auto h = reloadWorkerHook.load()) {
                (*h)(name);
            } else if (auto w = workers::FindByName(name)) {
                w->Reload(true);
            }
        });
    }
}

// ---- builders ----

namespace {

constexpr size_t kSeries = 23;

// One JSON object written straight to text, its keys given in byte order (the order the
// system's writer sorts object keys into). The worker list is made every second and holds
// thousands of values; building it as a tree first cost most of the tick.
class ObjectText {
public:
    explicit ObjectText(std::string& out) : out_(out) {}
    // Keys are plain names that need no escapes.
    ObjectText& key(std::string_view k) {
        assert(last_.empty() || last_ < k);
        last_ = k;
        out_ += first_ ? "{\"" : ",\"";
        first_ = false;
        out_ += k;
        out_ += "\":";
        return *this;
    }
    template <std::integral T> void num(T v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void num(double v) {
        // Most series values of an idle worker are zero; the writer's form of +0 is "0".
        if (v == 0 && !std::signbit(v))
            out_ += '0';
        else
            text::AppendJson(out_, Json(v));
    }
    void str(std::string_view v) { text::AppendJsonString(out_, v); }
    template <class T> void series(const std::array<T, kSeries>& a) {
        out_ += '[';
        for (size_t i = 0; i < a.size(); ++i) {
            if (i) out_ += ',';
            num(a[i]);
        }
        out_ += ']';
    }
    std::string& raw() { return out_; }
    void close() { out_ += first_ ? "{}" : "}"; }

private:
    std::string& out_;
    std::string_view last_;
    bool first_ = true;
};

} // namespace

namespace {

using Window = collector::Collector::Window;

// The worker list in two steps: what the workers and children show, read under their locks,
// then their series out of the collector's seconds, read under its lock. The collector's
// seconds are only looked into, never copied.
struct childSeries {
    std::array<double, kSeries> cpu{};
    std::array<int64_t, kSeries> mem{}, ior{}, iow{};
    // Bit for bit: -0 and +0 are written differently.
    bool operator==(const childSeries& o) const {
        return std::memcmp(cpu.data(), o.cpu.data(), sizeof cpu) == 0 && mem == o.mem &&
               ior == o.ior && iow == o.iow;
    }
};

struct childRow {
    workers::ChildSnapshot k;
    childSeries s;
    // Kept rows only: its slot in the collector's seconds, and whether that slot was looked up
    // and its series read (up to the newest second the rows were last read at).
    uint32_t slot = Window::kNoSlot;
    bool known = false;
};

struct workerRow {
    std::string id, name;
    workers::Status status;
    workers::WorkerInfo info;
    std::array<int64_t, kSeries> conn{};
    size_t firstChild = 0, childCount = 0; // in listRows
    uint32_t slot = Window::kNoSlot;       // as in childRow
    bool known = false;
    uint64_t settingsVersion = UINT64_MAX; // kept rows: of the settings `name` was read from
};

struct listRows {
    std::vector<workerRow> workers;
    std::vector<childRow> children;
};

// What a worker's row shows of the worker but its children and series.
void readWorker(workers::Worker& w, workerRow& r) {
    r.info = w.GetInfo();
    r.status = w.GetStatus();
    r.name = w.Settings()->Name;
}

// Into `rows`, whose vectors keep their capacity from an earlier list.
void gatherRows(listRows& rows) {
    rows.workers.clear();
    rows.children.clear();
    for (const auto& w : workers::RegistrySnapshot()) {
        workerRow& r = rows.workers.emplace_back();
        r.id = w->ID;
        r.firstChild = rows.children.size();
        for (const auto& c : w->GetChildren())
            rows.children.emplace_back().k = c->Snapshot();
        r.childCount = rows.children.size() - r.firstChild;
        readWorker(*w, r);
    }
}

// A child's figures of one second, as a series shows them.
struct childVals {
    double cpu = 0;
    int64_t mem = 0, ior = 0, iow = 0;
};

// Fills a series' last `n` (at most kSeries) entries from `at`, a function from a second's
// index, oldest first, to the figures of that second.
template <class At> void placeChild(childSeries& c, size_t n, At at) {
    const size_t offset = kSeries - n;
    for (size_t s = 0; s < n; ++s) {
        const childVals v = at(s);
        c.cpu[offset + s] = v.cpu;
        c.mem[offset + s] = v.mem;
        c.ior[offset + s] = v.ior;
        c.iow[offset + s] = v.iow;
    }
}

template <class At> void placeWorker(std::array<int64_t, kSeries>& conn, size_t n, At at) {
    const size_t offset = kSeries - n;
    for (size_t s = 0; s < n; ++s)
        conn[offset + s] = at(s);
}

// The series of `rows` from `n` seconds; `childOf(id)` and `workerOf(id)` give the function
// of placeChild for a child or a worker. Seconds a child or worker is missing from stay 0.
template <class ChildOf, class WorkerOf>
void placeSeries(listRows& rows, size_t n, ChildOf childOf, WorkerOf workerOf) {
    for (childRow& c : rows.children)
        placeChild(c.s, n, childOf(c.k.ID));
    for (workerRow& w : rows.workers)
        placeWorker(w.conn, n, workerOf(w.id));
}

// `secondsIn`: copied complete seconds, oldest first; the newest kSeries of them fill the
// series' ends.
void fillSeries(listRows& rows, std::span<const collector::Bucket* const> secondsIn) {
    const auto seconds =
        secondsIn.size() > kSeries ? secondsIn.subspan(secondsIn.size() - kSeries) : secondsIn;
    placeSeries(
        rows, seconds.size(),
        [&](const std::string& id) {
            return [&seconds, &id](size_t s) {
                const auto& children = seconds[s]->Children;
                auto it = children.find(id);
                if (it == children.end()) return childVals{};
                const auto& cs = it->second;
                return childVals{cs.CPU, cs.RSS, cs.IORead, cs.IOWrite};
            };
        },
        [&](const std::string& id) {
            return [&seconds, &id](size_t s) {
                const auto& workers = seconds[s]->Workers;
                auto it = workers.find(id);
                return it == workers.end() ? int64_t{0} : it->second.ActiveConns;
            };
        });
}

// Readers of the collector's own seconds in place, from second `first` of the window on: a
// slot is looked up once, and each second is then an index into a flat vector.
auto childAt(const Window& window, size_t first, uint32_t slot) {
    return [&window, first, slot](size_t s) {
        const collector::ChildFigures* f = window.Child(first + s, slot);
        return f ? childVals{f->CPU, f->RSS, f->IORead, f->IOWrite} : childVals{};
    };
}

auto workerAt(const Window& window, size_t first, uint32_t slot) {
    return [&window, first, slot](size_t s) {
        const collector::WorkerFigures* f = window.Worker(first + s, slot);
        return f ? f->ActiveConns : int64_t{0};
    };
}

// The number of the window's newest seconds the series show, and where they start.
size_t shownSeconds(const Window& window) {
    return std::min(window.size(), kSeries);
}
size_t firstShown(const Window& window) {
    return window.size() - shownSeconds(window);
}

void fillSeries(listRows& rows, const Window& window) {
    const size_t skip = firstShown(window);
    placeSeries(
        rows, shownSeconds(window),
        [&](const std::string& id) { return childAt(window, skip, window.ChildSlot(id)); },
        [&](const std::string& id) { return workerAt(window, skip, window.WorkerSlot(id)); });
}

// `fn` with the collector's newest 24 seconds but its still-filling one.
template <class Fn> void readComplete(const collector::Collector& from, Fn fn) {
    from.Read(24, [&](const Window& w) { fn(w.first(w.size() == 0 ? 0 : w.size() - 1)); });
}

// The one figure of a row that moves every second on its own, for a child and for the worker:
// seconds since the start of its run (the earliest running child's, for the worker).
bool runningChild(const workers::ChildSnapshot& k) {
    return k.Status == workers::StatusRunning && k.StartTime != workers::Time{};
}

struct uptimeClock {
    Time now = guiNow();
    int64_t since(workers::Time t) const {
        return std::max<int64_t>(0,
                                 std::chrono::duration_cast<std::chrono::seconds>(now - t).count());
    }
};

int64_t childUptime(const uptimeClock& clock, const workers::ChildSnapshot& k) {
    return runningChild(k) ? clock.since(k.StartTime) : 0;
}

int64_t workerUptime(const uptimeClock& clock, std::span<const childRow> kids) {
    std::optional<workers::Time> earliest;
    for (const childRow& c : kids)
        if (runningChild(c.k) && (!earliest || c.k.StartTime < *earliest)) earliest = c.k.StartTime;
    return earliest ? clock.since(*earliest) : 0;
}

// One worker's object. `uptime(o, seconds)` writes the value of each "uptime" key: the
// children's in order, then the worker's.
template <class Uptime>
void appendWorkerRow(std::string& out, const workerRow& r, std::span<const childRow> kids,
                     const uptimeClock& clock, Uptime uptime) {
    int64_t active = 0, total = 0;
    childSeries sum;
    for (const childRow& c : kids) {
        active += c.k.ActiveConns;
        total += c.k.TotalConns;
        // A second the child missed adds +0, which changes no sum.
        for (size_t at = 0; at < kSeries; ++at) {
            sum.cpu[at] += c.s.cpu[at];
            sum.mem[at] += c.s.mem[at];
            sum.ior[at] += c.s.ior[at];
            sum.iow[at] += c.s.iow[at];
        }
    }
    ObjectText o(out);
    o.key("active").num(active);
    o.key("children").raw() += '[';
    for (size_t ci = 0; ci < kids.size(); ++ci) {
        const childRow& c = kids[ci];
        const auto& k = c.k;
        if (ci) out += ',';
        ObjectText co(out);
        co.key("active").num(k.ActiveConns);
        co.key("cpu").series(c.s.cpu);
        co.key("er").num(k.ErrorRestarts);
        co.key("errors").num(k.Errors);
        co.key("id").str(k.ID);
        co.key("idx").num(static_cast<int64_t>(ci + 1));
        co.key("ior").series(c.s.ior);
        co.key("iow").series(c.s.iow);
        co.key("mem").series(c.s.mem);
        co.key("nr").num(k.NormalRestarts);
        co.key("pid").num(k.PID);
        co.key("status").str(k.Status);
        co.key("total").num(k.TotalConns);
        uptime(co.key("uptime"), childUptime(clock, k));
        co.key("wr").num(k.WatchRestarts);
        co.close();
    }
    out += ']';
    o.key("conn").series(r.conn);
    o.key("cpu").series(sum.cpu);
    o.key("er").num(r.info.ErrorRestarts);
    o.key("errors").num(r.info.Errors);
    o.key("id").str(r.id);
    o.key("ior").series(sum.ior);
    o.key("iow").series(sum.iow);
    o.key("mem").series(sum.mem);
    o.key("name").str(r.name);
    o.key("nr").num(r.info.NormalRestarts);
    o.key("status").str(r.status);
    o.key("total").num(total);
    uptime(o.key("uptime"), workerUptime(clock, kids));
    o.key("wr").num(r.info.WatchRestarts);
    o.close();
}

void appendWorkerList(std::string& out, const listRows& rows) {
    const uptimeClock clock;
    out += '[';
    for (size_t wi = 0; wi < rows.workers.size(); ++wi) {
        const workerRow& r = rows.workers[wi];
        if (wi) out += ',';
        appendWorkerRow(out, r, {rows.children.data() + r.firstChild, r.childCount}, clock,
                        [](ObjectText& o, int64_t up) { o.num(up); });
    }
    out += ']';
}

} // namespace

// The worker list as the last tick wrote it, by place in the list: each row's figures and
// series and its text without its uptimes (`holes` are where they go). An idle worker's row
// differs from one second to the next only in its uptimes, so the tick reads what changed into
// the rows it keeps and writes a row's text again only when it did: its series move by the
// seconds that passed, and only those seconds are read out of the collector.
struct rowTextCache {
    struct row {
        workerRow w;
        std::vector<childRow> kids;
        bool dirty = true; // the text is not the row's any more
        std::string text;
        std::vector<uint32_t> holes;
    };
    std::vector<row> rows;
    // What the kept series were read from: the collector, its slot changes, and the Seq of
    // the newest second they hold (0 for none).
    const collector::Collector* from = nullptr;
    uint64_t slotChanges = 0, newest = 0;
    // Off while a list is being made: one that failed midway leaves rows nothing may be kept of.
    bool whole = true;
    // Room kept from one list to the next.
    std::vector<workers::WorkerPtr> reg;
    std::vector<workers::ChildPtr> kids;
    workers::ChildSnapshot snap;
    std::vector<int64_t> uptimes; // of the row being written
};

namespace {

// Whether `x` and `y` show the same in a row, the uptime aside (their start times are
// compared instead) and the series aside.
bool sameShown(const workers::ChildSnapshot& x, const workers::ChildSnapshot& y) {
    return x.ID == y.ID && x.Status == y.Status && x.StartTime == y.StartTime && x.PID == y.PID &&
           x.ActiveConns == y.ActiveConns && x.TotalConns == y.TotalConns && x.Errors == y.Errors &&
           x.NormalRestarts == y.NormalRestarts && x.ErrorRestarts == y.ErrorRestarts &&
           x.WatchRestarts == y.WatchRestarts;
}

bool sameShown(const workers::WorkerInfo& a, const workers::WorkerInfo& b) {
    return a.Errors == b.Errors && a.NormalRestarts == b.NormalRestarts &&
           a.ErrorRestarts == b.ErrorRestarts && a.WatchRestarts == b.WatchRestarts;
}

// Sets `to` to `v`; true when that changed it.
template <class T> bool update(T& to, const T& v) {
    if (to == v) return false;
    to = v;
    return true;
}

// The workers and children into the kept rows, nothing copied that did not change; a row
// whose place now holds another worker, or a child place another child, starts afresh.
void gatherKept(rowTextCache& cache) {
    workers::RegistrySnapshot(cache.reg);
    cache.rows.resize(cache.reg.size());
    for (size_t i = 0; i < cache.reg.size(); ++i) {
        workers::Worker& w = *cache.reg[i];
        rowTextCache::row& e = cache.rows[i];
        if (e.w.id != w.ID) {
            e.w = workerRow{};
            e.w.id = w.ID;
            e.kids.clear();
            e.dirty = true;
        }
        w.GetChildren(cache.kids);
        if (e.kids.size() != cache.kids.size()) {
            e.kids.resize(cache.kids.size());
            e.dirty = true;
        }
        for (size_t j = 0; j < cache.kids.size(); ++j) {
            workers::Children& c = *cache.kids[j];
            childRow& k = e.kids[j];
            if (k.k.ID != c.ID) {
                k = childRow{};
                e.dirty = true;
            }
            c.Snapshot(cache.snap);
            if (!sameShown(cache.snap, k.k)) {
                std::swap(cache.snap, k.k);
                e.dirty = true;
            }
        }
        cache.kids.clear();
        const workers::WorkerInfo info = w.GetInfo();
        if (!sameShown(info, e.w.info)) {
            e.w.info = info;
            e.dirty = true;
        }
        e.dirty |= update(e.w.status, w.GetStatus());
        if (const uint64_t v = w.SettingsVersion(); v != e.w.settingsVersion) {
            e.dirty |= update(e.w.name, w.Settings()->Name);
            e.w.settingsVersion = v;
        }
    }
    // No worker is held past the list.
    cache.reg.clear();
}

// Moves a series `by` (less than kSeries) entries towards its start; the entries it frees
// become 0.
template <class T> void shiftSeries(std::array<T, kSeries>& a, size_t by) {
    std::copy(a.begin() + static_cast<ptrdiff_t>(by), a.end(), a.begin());
    std::fill(a.end() - static_cast<ptrdiff_t>(by), a.end(), T{});
}

// The kept rows' series out of `window`. The seconds of a series older than those of the
// last list are complete and never change, so where the slots stayed, a series moves by the
// seconds that passed since and only the new ones are read.
void keepSeries(rowTextCache& cache, const collector::Collector& from, const Window& window) {
    const size_t n = shownSeconds(window), skip = firstShown(window);
    const uint64_t newest = n ? window.Seq(skip + n - 1) : 0;
    const bool slotsKept = cache.from == &from && cache.slotChanges == window.SlotChanges();
    // Seqs count the seconds one by one, so the window's last `passed` seconds are the new ones.
    const uint64_t passed =
        slotsKept && cache.newest != 0 && newest >= cache.newest ? newest - cache.newest : kSeries;
    const size_t fresh = static_cast<size_t>(std::min<uint64_t>(passed, n));
    auto series = [&](bool& known, uint32_t& slot, auto lookUp, auto place, auto shift) {
        if (!known || !slotsKept) slot = lookUp();
        if (known && passed < kSeries) {
            shift(static_cast<size_t>(passed));
            place(fresh, skip + n - fresh);
        } else {
            shift(kSeries);
            place(n, skip);
        }
        known = true;
    };
    for (rowTextCache::row& e : cache.rows) {
        for (childRow& k : e.kids) {
            const childSeries before = k.s;
            series(
                k.known, k.slot, [&] { return window.ChildSlot(k.k.ID); },
                [&](size_t count, size_t first) {
                    placeChild(k.s, count, childAt(window, first, k.slot));
                },
                [&](size_t by) {
                    if (by >= kSeries) {
                        k.s = childSeries{};
                        return;
                    }
                    shiftSeries(k.s.cpu, by);
                    shiftSeries(k.s.mem, by);
                    shiftSeries(k.s.ior, by);
                    shiftSeries(k.s.iow, by);
                });
            e.dirty |= !(k.s == before);
        }
        const auto before = e.w.conn;
        series(
            e.w.known, e.w.slot, [&] { return window.WorkerSlot(e.w.id); },
            [&](size_t count, size_t first) {
                placeWorker(e.w.conn, count, workerAt(window, first, e.w.slot));
            },
            [&](size_t by) {
                if (by >= kSeries)
                    e.w.conn.fill(0);
                else
                    shiftSeries(e.w.conn, by);
            });
        e.dirty |= e.w.conn != before;
    }
    cache.from = &from;
    cache.slotChanges = window.SlotChanges();
    cache.newest = newest;
}

// The same text as appendWorkerList of the kept rows, each row's figures taken from its kept
// text unless they changed.
void writeKept(std::string& out, rowTextCache& cache) {
    const uptimeClock clock;
    auto& ups = cache.uptimes;
    out += '[';
    for (size_t wi = 0; wi < cache.rows.size(); ++wi) {
        rowTextCache::row& e = cache.rows[wi];
        if (e.dirty) {
            e.text.clear();
            e.holes.clear();
            appendWorkerRow(e.text, e.w, e.kids, clock, [&](ObjectText&, int64_t) {
                e.holes.push_back(static_cast<uint32_t>(e.text.size()));
            });
            e.dirty = false;
        }
        if (wi) out += ',';
        ups.clear();
        for (const childRow& c : e.kids)
            ups.push_back(childUptime(clock, c.k));
        ups.push_back(workerUptime(clock, e.kids));
        size_t at = 0;
        for (size_t h = 0; h < e.holes.size(); ++h) {
            out.append(e.text, at, e.holes[h] - at);
            ObjectText(out).num(ups.at(h));
            at = e.holes[h];
        }
        out.append(e.text, at);
    }
    out += ']';
}

void appendKeptList(std::string& out, const collector::Collector& from, rowTextCache& cache) {
    if (!cache.whole) cache = rowTextCache{};
    cache.whole = false;
    gatherKept(cache);
    readComplete(from, [&](const Window& w) { keepSeries(cache, from, w); });
    writeKept(out, cache);
    cache.whole = true;
}

listRows rowsOf(const std::vector<collector::Bucket>& seconds) {
    listRows rows;
    gatherRows(rows);
    std::vector<const collector::Bucket*> ptrs;
    ptrs.reserve(seconds.size());
    for (const auto& b : seconds)
        ptrs.push_back(&b);
    fillSeries(rows, ptrs);
    return rows;
}

// The rows with the collector's complete seconds read in place.
listRows currentRows(const collector::Collector& from) {
    listRows rows;
    gatherRows(rows);
    readComplete(from, [&](const Window& w) { fillSeries(rows, w); });
    return rows;
}

} // namespace

std::string buildWorkerList(const std::vector<collector::Bucket>& seconds) {
    std::string out;
    appendWorkerList(out, rowsOf(seconds));
    return out;
}

std::shared_ptr<rowTextCache> newRowTextCache() {
    return std::make_shared<rowTextCache>();
}

std::string buildWorkerList(const collector::Collector& from, rowTextCache* texts) {
    std::string out;
    if (texts)
        appendKeptList(out, from, *texts);
    else
        appendWorkerList(out, currentRows(from));
    return out;
}

namespace {

// Writes a text frame into `out` (which keeps its capacity): `payload(out)` appends the
// payload straight into the frame, behind room for the longest header.
template <class Payload> void writeFrame(std::string& out, Payload payload) {
    out.assign(kMaxFrameHeader, '\0');
    payload(out);
    const std::string head = textFrameHeader(out.size() - kMaxFrameHeader);
    out.replace(0, kMaxFrameHeader, head);
}

// `list(out)` appends the worker list.
template <class List>
void writeWorkersFrame(std::string& out, const text::Json& message, List list) {
    writeFrame(out, [&](std::string& o) {
        text::AppendJson(o, message);
        o.pop_back(); // its closing brace
        o += ",\"workers\":";
        list(o);
        o += '}';
    });
}

std::string framedRows(const text::Json& message, const listRows& rows) {
    std::string out;
    writeWorkersFrame(out, message, [&](std::string& o) { appendWorkerList(o, rows); });
    return out;
}

} // namespace

std::string workersFrame(const text::Json& message, const std::vector<collector::Bucket>& seconds) {
    return framedRows(message, rowsOf(seconds));
}

std::string workersFrame(const text::Json& message) {
    return workersFrame(message, collector::defaultCollector());
}

std::string workersFrame(const text::Json& message, const collector::Collector& from) {
    return framedRows(message, currentRows(from));
}

std::optional<text::Json> buildDashboards() {
    Json out = Json::Object();
    bool any = false;
    for (const auto& w : workers::RegistrySnapshot()) {
        const auto settings = w->Settings();
        const auto& d = settings->Dashboard;
        const std::string& name = settings->Name;
        if (!d) continue;
        Json mods = Json::Array();
        for (const auto& m : d->Modules) {
            Json o = Json::Object({{"id", m.ID},
                                   {"type", m.Type},
                                   {"name", m.Name},
                                   {"x", m.X},
                                   {"y", m.Y},
                                   {"w", m.W},
                                   {"h", m.H}});
            if (!m.Source.empty()) o.Set("source", m.Source);
            if (!m.Unit.empty()) o.Set("unit", m.Unit);
            if (m.Min != 0) o.Set("min", m.Min);
            if (m.Max != 0) o.Set("max", m.Max);
            if (!m.Color.empty()) o.Set("color", m.Color);
            if (!m.BaseColor.empty()) o.Set("base_color", m.BaseColor);
            mods.Push(std::move(o));
        }
        out.Set(w->ID, Json::Object({{"name", d->Name.empty() ? name : d->Name},
                                     {"cols", d->Cols},
                                     {"rows", d->Rows},
                                     {"modules", std::move(mods)}}));
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

text::Json buildPingMsg(const collector::PingEvent& e) {
    int64_t instance = 0;
    if (!e.ChildID.empty())
        if (auto w = workers::FindByID(e.WorkerID)) {
            const auto kids = w->GetChildren();
            for (size_t i = 0; i < kids.size(); ++i)
                if (kids[i]->Snapshot().ID == e.ChildID) {
                    instance = static_cast<int64_t>(i + 1);
                    break;
                }
        }
    return Json::Object(
        {{"type", "ping"}, {"worker", e.WorkerName}, {"instance", instance}, {"event", e.Event}});
}

text::Json dashValMsg(const std::string& workerID, int moduleID, const workers::DashValue& value,
                      const std::string& color) {
    Json v = std::holds_alternative<double>(value) ? Json(std::get<double>(value))
                                                   : Json(std::get<std::string>(value));
    Json o = Json::Object({{"type", "dash"},
                           {"worker_id", workerID},
                           {"module_id", moduleID},
                           {"value", std::move(v)}});
    if (!color.empty()) o.Set("color", color);
    return o;
}

text::Json logMsg(const logLine& l) {
    return Json::Object({{"type", "log"},
                         {"worker_id", l.WorkerID},
                         {"child", l.Child},
                         {"text", l.Text},
                         {"time", l.TimeMs}});
}

// ---- connections ----

namespace {

// One dashboard socket's state. Its queues are the subscriptions: the fan-outs offer to them
// without waiting and wake the handler.
struct GuiConn : std::enable_shared_from_this<GuiConn> {
    explicit GuiConn(asio::ip::tcp::socket s, std::string tok)
        : sock(std::move(s)), token(std::move(tok)), wake(sock.get_executor()) {}

    asio::ip::tcp::socket sock;
    const std::string token;
    asio::steady_timer wake;
    sync::BoundedQueue<FramePtr> logs{64}, values{32}, layouts{4}, flashes{32}, latency{2};
    sync::BoundedQueue<clientCmd> cmds{8};
    std::atomic<std::shared_ptr<const std::string>> tick;
    std::atomic<bool> pending{false}, readerDone{false}, goingAway{false};

    void notify() {
        pending = true;
        asio::post(sock.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
    }
    void offer(sync::BoundedQueue<FramePtr> GuiConn::*q, const FramePtr& f) {
        if ((this->*q).try_push(f)) notify();
    }
};

struct ConnList {
    std::mutex mu;
    std::vector<std::shared_ptr<GuiConn>> conns;
};
ConnList& connList() {
    static auto& v = sync::Immortal<ConnList>();
    return v;
}

std::vector<std::shared_ptr<GuiConn>> connsCopy() {
    std::lock_guard lk(connList().mu);
    return connList().conns;
}

void offerAll(sync::BoundedQueue<FramePtr> GuiConn::*q, const FramePtr& f) {
    std::lock_guard lk(connList().mu);
    for (auto& c : connList().conns)
        c->offer(q, f);
}

// A source queue drained by short I/O-lane jobs, one at a time, each taking all it finds.
template <class T> class Fanout {
public:
    Fanout(sync::BoundedQueue<T>& src, std::function<void(T&)> step)
        : src_(src), step_(std::move(step)) {}
    void start() {
        std::call_once(once_, [this] {
            src_.set_wake([this] { kick(); });
            kick();
        });
    }

private:
    void kick() {
        if (draining_.exchange(true)) return;
        runtime::PostIO([this] { drain(); }, "gui fan-out");
    }
    void drain() {
        for (;;) {
            while (auto v = src_.try_pop())
                global::Recovered("GUI fan-out", [&] { step_(*v); });
            draining_ = false;
            if (src_.size() == 0 || draining_.exchange(true)) return;
        }
    }
    sync::BoundedQueue<T>& src_;
    std::function<void(T&)> step_;
    std::once_flag once_;
    std::atomic<bool> draining_{false};
};

struct dashValItem {
    std::string workerID;
    int moduleID = 0;
    workers::DashValue value;
    std::string color;
};

struct LogHistory {
    std::mutex mu; // logHistoryMu
    std::unordered_map<std::string, std::deque<logLine>> lines;
};
LogHistory& history() {
    static auto& v = sync::Immortal<LogHistory>();
    return v;
}

sync::BoundedQueue<logLine>& logCh() {
    static auto& v = sync::Immortal<sync::BoundedQueue<logLine>>(512);
    return v;
}
sync::BoundedQueue<dashValItem>& dashValCh() {
    static auto& v = sync::Immortal<sync::BoundedQueue<dashValItem>>(256);
    return v;
}
sync::BoundedQueue<int>& dashConfCh() {
    static auto& v = sync::Immortal<sync::BoundedQueue<int>>(4);
    return v;
}

Fanout<logLine>& logFanout() {
    static auto& v = sync::Immortal<Fanout<logLine>>(logCh(), [](logLine& l) { fanOutLog(l); });
    return v;
}
Fanout<dashValItem>& dashFanout() {
    static auto& v = sync::Immortal<Fanout<dashValItem>>(dashValCh(), [](dashValItem& v) {
        offerAll(&GuiConn::values, frameOf(dashValMsg(v.workerID, v.moduleID, v.value, v.color)));
    });
    return v;
}
Fanout<collector::PingEvent>& pingFanout() {
    static auto& v = sync::Immortal<Fanout<collector::PingEvent>>(
        collector::defaultCollector().PingCh,
        [](collector::PingEvent& e) { offerAll(&GuiConn::flashes, frameOf(buildPingMsg(e))); });
    return v;
}
// The layout message is built when it is drained, so it is the state of that moment.
Fanout<int>& dashConfFanout() {
    static auto& v = sync::Immortal<Fanout<int>>(dashConfCh(), [](int&) {
        auto d = buildDashboards();
        offerAll(&GuiConn::layouts,
                 frameOf(Json::Object({{"type", "dash_config"},
                                       {"dashboards", d ? std::move(*d) : Json::Object()}})));
    });
    return v;
}

} // namespace

void fanOutLog(const logLine& l) {
    {
        std::lock_guard lk(history().mu);
        auto& d = history().lines[l.WorkerID];
        d.push_back(l);
        while (d.size() > kLogHistory)
            d.pop_front();
    }
    offerAll(&GuiConn::logs, frameOf(logMsg(l)));
}

std::vector<logLine> logHistoryCopy() {
    std::vector<logLine> out;
    std::lock_guard lk(history().mu);
    for (const auto& [id, d] : history().lines)
        out.insert(out.end(), d.begin(), d.end());
    return out;
}

void clearLogHistory() {
    std::lock_guard lk(history().mu);
    history().lines.clear();
}

void pruneLogHistory() {
    {
        // Every tick asks, and most workers never log a line.
        std::lock_guard lk(history().mu);
        if (history().lines.empty()) return;
    }
    const auto reg = workers::RegistrySnapshot();
    std::unordered_set<std::string_view> live;
    live.reserve(reg.size());
    for (const auto& w : reg)
        live.insert(w->ID);
    std::lock_guard lk(history().mu);
    std::erase_if(history().lines, [&](const auto& e) { return !live.contains(e.first); });
}

void PushLog(const std::string& workerID, int child, std::string_view line) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(guiNow().time_since_epoch());
    logCh().try_push(logLine{workerID, child, std::string(line), ms.count()});
}

void PushDashValue(const std::string& workerID, int moduleID, const workers::DashValue& value,
                   const std::string& color) {
    dashValCh().try_push(dashValItem{workerID, moduleID, value, color});
}

void startFanouts() {
    static std::once_flag once;
    std::call_once(once, [] {
        logFanout().start();
        dashFanout().start();
        pingFanout().start();
        workers::SetLogLineHook(PushLog);
        workers::SetDashValueHook(PushDashValue);
    });
}

void startDashConfFanout() {
    dashConfFanout().start();
}

void BroadcastDashConfigs() {
    startDashConfFanout();
    dashConfCh().try_push(0);
}

void broadcastLatency(const std::vector<pingResult>& results) {
    Json pings = Json::Array();
    for (const auto& p : results)
        pings.Push(ToJson(p));
    offerAll(&GuiConn::latency,
             frameOf(Json::Object({{"type", "latency"}, {"pings", std::move(pings)}})));
}

size_t connCount() {
    std::lock_guard lk(connList().mu);
    return connList().conns.size();
}

void closeAllConns() {
    for (auto& c : connsCopy()) {
        c->goingAway = true;
        c->notify();
    }
}

// ---- the shared tick ----

namespace {

double hundredths(const std::atomic<int64_t>& v) {
    return static_cast<double>(v.load()) / 100.0;
}

} // namespace

void writeTickFrame(std::string& out, const sysFigures& f, const collector::Collector& from,
                    rowTextCache& texts) {
    // The tick message as the system's writer writes it, its keys in byte order, without
    // building it first.
    writeFrame(out, [&](std::string& o) {
        ObjectText m(o);
        m.key("cpu_pct").num(hundredths(f.cpuPct));
        m.key("load_avg_1").num(hundredths(f.load1));
        m.key("load_avg_15").num(hundredths(f.load15));
        m.key("load_avg_5").num(hundredths(f.load5));
        m.key("mem_used").num(f.memUsed.load());
        m.key("net_rx_kbps").num(hundredths(f.netRx));
        m.key("net_tx_kbps").num(hundredths(f.netTx));
        m.key("type").str("tick");
        m.key("workers");
        appendKeptList(o, from, texts);
        m.close();
    });
}

namespace {

// What one tick leaves to the next; the ticks run one after another.
struct tickState {
    std::shared_ptr<std::string> buf;
    rowTextCache texts;
};

void tickOnce() {
    global::Recovered("GUI tick", [] {
        static auto& st = sync::Immortal<tickState>();
        pruneLogHistory();
        if (connCount() == 0) {
            st.texts = rowTextCache{};
            return;
        }
        auto& buf = st.buf;
        // Built and encoded once for every browser, into the buffer of the last tick when no
        // connection holds that any more: at 200 workers the frame is a few hundred kilobytes,
        // and fresh pages for it every second cost more than writing it.
        if (!buf || buf.use_count() != 1)
            buf = std::make_shared<std::string>();
        else
            std::atomic_thread_fence(std::memory_order_acquire); // after the last reader let go
        writeTickFrame(*buf, figures(), collector::defaultCollector(), st.texts);
        const FramePtr frame = buf;
        for (auto& c : connsCopy()) {
            c->tick.store(frame);
            c->notify();
        }
    });
    runtime::Timer::After(std::chrono::seconds(1), tickOnce, runtime::Lane::Blocking, "gui tick");
}

} // namespace

void startTicker() {
    static std::once_flag once;
    std::call_once(once, [] {
        runtime::Timer::After(std::chrono::seconds(1), tickOnce, runtime::Lane::Blocking,
                              "gui tick");
    });
}

// ---- one socket ----

namespace {

constexpr auto kWriteLimit = std::chrono::seconds(30);

// init's figures and lists; gathered on the blocking lane (files, a program, worker locks).
std::string buildInit() {
    const auto& si = getServerInfo();
    auto& f = figures();
    Json m = Json::Object({{"type", "init"},
                           {"host", si.Host},
                           {"ver", std::string(global::Version)},
                           {"cpu_model", si.CpuModel},
                           {"cpu_speed", si.CpuSpeed},
                           {"cpu_count", si.CpuCount},
                           {"core_count", si.CoreCount},
                           {"ram_total", f.memTotal.load()},
                           {"cpu_pct", hundredths(f.cpuPct)},
                           {"mem_used", f.memUsed.load()}});
    if (!si.Os.empty()) m.Set("os", si.Os);
    if (!si.Kernel.empty()) m.Set("kernel", si.Kernel);
    if (!si.Arch.empty()) m.Set("arch", si.Arch);
    if (const int64_t up = readUptime(); up != 0) m.Set("uptime", up);
    if (auto nets = readNetIfaces(); !nets.empty()) {
        Json a = Json::Array();
        for (const auto& n : nets)
            a.Push(ToJson(n));
        m.Set("net", std::move(a));
    }
    if (auto p = latestPings()) {
        Json a = Json::Array();
        for (const auto& r : *p)
            a.Push(ToJson(r));
        m.Set("pings", std::move(a));
    }
    if (auto d = buildDashboards()) m.Set("dashboards", std::move(*d));
    pruneLogHistory();
    std::string out = workersFrame(m);
    for (const auto& l : logHistoryCopy())
        out += wsTextFrame(text::ToJson(logMsg(l)));
    return out;
}

asio::awaitable<void> readFrames(std::shared_ptr<GuiConn> c, std::string buf) {
    try {
        char chunk[8192];
        for (;;) {
            size_t used = 0;
            ClientFrame f;
            const auto st = parseClientFrame(buf, used, f);
            if (st == FrameStatus::Failed) break;
            if (st == FrameStatus::Done) {
                buf.erase(0, used);
                if (f.opcode == 8) break;
                if (f.opcode == 1)
                    if (auto cmd = decodeClientCmd(f.payload); cmd && c->cmds.try_push(*cmd))
                        c->notify();
                continue;
            }
            auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(chunk),
                                                            asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            buf.append(chunk, n);
        }
    } catch (const std::exception& e) {
        global::LogError(std::string("WS frame parser panic: ") + e.what());
    }
    c->readerDone = true;
    c->notify();
}

// Writes `data`, then `shared` and `after`; false when it failed or did not finish within the
// limit.
asio::awaitable<bool> writeAll(GuiConn& c, std::string_view data, std::string_view shared = {},
                               std::string_view after = {}) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(c.sock.get_executor(), kWriteLimit);
    const std::array<asio::const_buffer, 3> bufs = {asio::buffer(data), asio::buffer(shared),
                                                    asio::buffer(after)};
    auto r = co_await (asio::async_write(c.sock, bufs, asio::as_tuple(asio::use_awaitable)) ||
                       limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
}

asio::awaitable<void> serveConn(std::shared_ptr<GuiConn> c, std::string early) {
    {
        std::lock_guard lk(connList().mu);
        connList().conns.push_back(c);
    }
    asio::co_spawn(c->sock.get_executor(), readFrames(c, std::move(early)), asio::detached);
    std::string out = co_await runtime::OnBlockingLane("gui init", buildInit);
    bool ok = co_await writeAll(*c, out);
    std::string after;
    while (ok) {
        out.clear();
        after.clear();
        // The tick's frame is the same for every browser and goes out from where the tick
        // wrote it; what comes behind it in the stream goes to `after`.
        FramePtr tick;
        bool closeAfter = false;
        if (c->goingAway) {
            out = std::string(kGoingAwayFrame);
            closeAfter = true;
        }
        while (!closeAfter) {
            auto cmd = c->cmds.try_pop();
            if (!cmd) break;
            if (!validSession(c->token)) {
                out += kPolicyCloseFrame;
                closeAfter = true;
                break;
            }
            if (cmd->cmd == "ws_ping")
                out += wsTextFrame(wsPong(cmd->ts));
            else
                handleGuiCmd(*cmd);
        }
        if (!closeAfter)
            if (auto t = c->tick.exchange(nullptr)) {
                if (!validSession(c->token)) {
                    out += kPolicyCloseFrame;
                    closeAfter = true;
                } else {
                    tick = std::move(t);
                }
            }
        if (!closeAfter)
            for (auto q : {&GuiConn::flashes, &GuiConn::logs, &GuiConn::latency, &GuiConn::values,
                           &GuiConn::layouts})
                while (auto f = ((*c).*q).try_pop())
                    (tick ? after : out) += **f;
        if (tick)
            ok = co_await writeAll(*c, out, *tick, after);
        else if (!out.empty())
            ok = co_await writeAll(*c, out);
        if (closeAfter || c->readerDone) break;
        if (!ok || c->pending.exchange(false)) continue;
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

} // namespace

void handleGuiConn(asio::ip::tcp::socket sock, std::string early, std::string token) {
    auto c = std::make_shared<GuiConn>(std::move(sock), std::move(token));
    auto ex = c->sock.get_executor();
    asio::co_spawn(ex, serveConn(c, std::move(early)), [c](std::exception_ptr e) {
        if (e) runtime::ReportTaskFailure("GUI connection handler", e);
        {
            std::lock_guard lk(connList().mu);
            std::erase(connList().conns, c);
        }
        boost::system::error_code ec;
        c->sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        c->sock.close(ec);
    });
}

} // namespace kiv::gui
