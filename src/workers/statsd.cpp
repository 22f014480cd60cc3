#include "workers/statsd.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "global/recover.hpp"
#include "runtime/io.hpp"
#include "safeio/fd.hpp"
#include "sync/immortal.hpp"
#include "text/style.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"
#include "workers/worker.hpp"

namespace kiv::workers {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::string_view kTag = "ç64-[ç117-StsDç64-]çR- ";
constexpr size_t kMaxDatagram = 1400;
// The collector keeps 60 seconds; gathering at least this often loses none of them.
constexpr std::chrono::seconds kMaxGatherGap{30};

std::atomic<std::shared_ptr<const StatsdSnapshotFn>>& snapshotSource =
    sync::Immortal<std::atomic<std::shared_ptr<const StatsdSnapshotFn>>>();

std::vector<collector::Bucket> snapshot(int n) {
    if (auto fn = snapshotSource.load()) return (*fn)(n);
    return collector::Snapshot(n);
}

// "host:port" or "[v6]:port" → a UDP socket connected to the first address that takes it.
Result<Fd> dialUDP(const std::string& hostport) {
    if (hostport.empty()) return Fail("missing address");
    const size_t colon = hostport.rfind(':');
    if (colon == std::string::npos)
        return Fail("address " + hostport + ": missing port in address");
    std::string host = hostport.substr(0, colon);
    const std::string port = hostport.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return Fail("address " + hostport + ": too many colons in address");
    if (port.empty()) return Fail("address " + hostport + ": missing port in address");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return Fail("lookup " + hostport + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
    std::string lastErr = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
        Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            lastErr = std::strerror(errno);
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
        lastErr = std::strerror(errno);
    }
    return Fail("dial " + hostport + ": " + lastErr);
}

// Lines packed into datagrams of at most kMaxDatagram bytes (a longer line goes alone).
class statsdBatch {
public:
    explicit statsdBatch(udp::socket& sock) : sock_(sock) {}

    void write(std::string_view line) {
        if (!buf_.empty() && buf_.size() + line.size() > kMaxDatagram) flush();
        buf_ += line;
    }
    void flush() {
        if (buf_.empty()) return;
        // A receiver that is away must not hold the export up; send errors are ignored.
        boost::system::error_code ec;
        (void)sock_.send(asio::buffer(buf_), MSG_DONTWAIT | MSG_NOSIGNAL, ec);
        buf_.clear();
    }

private:
    udp::socket& sock_;
    std::string buf_;
};

void line(statsdBatch& b, std::string_view prefix, std::string_view name, double value,
          std::string_view type) {
    const std::string v = formatStatsdFloat(value);
    if (v.empty()) return;
    std::string l;
    l.reserve(prefix.size() + name.size() + v.size() + 8);
    l.append(prefix).append(".").append(name).append(":").append(v).append("|").append(type);
    l += '\n';
    b.write(l);
}
void gauge(statsdBatch& b, std::string_view prefix, std::string_view name, double v) {
    line(b, prefix, name, v, "g");
}
void counter(statsdBatch& b, std::string_view prefix, std::string_view name, double v) {
    line(b, prefix, name, v, "c");
}
void timing(statsdBatch& b, std::string_view prefix, std::string_view name, double v) {
    line(b, prefix, name, v, "ms");
}

// The children's custom metrics between two exports, gathered from one or more snapshots.
class customMetrics {
public:
    // Folds in the seconds of `buckets` (oldest first) that were not folded before, for the
    // children in `childIDs` (list order).
    void gather(const std::vector<collector::Bucket>& buckets,
                const std::vector<std::string>& childIDs) {
        if (buckets.empty()) return;
        const int64_t newest = buckets.back().Ts;
        // The collector opens a slot per new second in arrival order. After the clock was set
        // back the newest slots carry smaller seconds than the last one folded; they are
        // taken while their seconds keep falling, then the walk goes on as usual in the slots
        // from before the change.
        bool afterSetBack = newest < lastFlushedTs_;
        int64_t previous = 0;
        std::set<std::pair<std::string, std::string>> gaugeSeen; // (name, child) this pass
        for (auto b = buckets.rbegin(); b != buckets.rend(); ++b) {
            if (afterSetBack && b != buckets.rbegin() && b->Ts >= previous) afterSetBack = false;
            if (!afterSetBack && b->Ts <= lastFlushedTs_) break;
            previous = b->Ts;
            for (const auto& id : childIDs) {
                const auto child = b->Children.find(id);
                if (child == b->Children.end()) continue;
                for (const auto& [name, acc] : child->second.Metrics)
                    add(name, id, acc, gaugeSeen);
            }
        }
        lastFlushedTs_ = newest;
    }

    // Writes one line per metric and starts over.
    void emit(statsdBatch& batch, std::string_view prefix) {
        for (const auto& [name, a] : aggs_) {
            const std::string n = sanitizeStatsdName(name);
            if (a.typ == "timing") {
                timing(batch, prefix, n,
                       a.count > 0 ? a.sum / static_cast<double>(a.count) : a.sum);
            } else if (a.typ == "counter") {
                counter(batch, prefix, n, a.sum);
            } else {
                double sum = 0;
                if (auto g = gauges_.find(name); g != gauges_.end())
                    for (const auto& [child, mean] : g->second)
                        sum += mean;
                gauge(batch, prefix, n, sum);
            }
        }
        aggs_.clear();
        gauges_.clear();
    }

private:
    struct agg {
        double sum = 0;
        int64_t count = 0;
        std::string typ; // of the first accumulator met for the name
    };

    void add(const std::string& name, const std::string& child, const collector::metricAcc& acc,
             std::set<std::pair<std::string, std::string>>& gaugeSeen) {
        auto [it, fresh] = aggs_.try_emplace(name);
        agg& a = it->second;
        if (fresh) a.typ = acc.Type;
        if (a.typ == "counter" || a.typ == "timing") {
            a.sum += acc.Sum;
            a.count += acc.Count;
            return;
        }
        // A gauge is each child's mean in its newest second, summed over the children.
        if (!gaugeSeen.insert({name, child}).second) return;
        auto& means = gauges_[name];
        if (acc.Count > 0)
            means[child] = acc.Sum / acc.Count;
        else
            means.erase(child);
    }

    std::map<std::string, agg> aggs_;
    std::map<std::string, std::map<std::string, double>> gauges_; // name → child → mean
    int64_t lastFlushedTs_ = 0; // Unix second of the newest bucket already folded in
};

class statsdSender final : public StatsdSender, public std::enable_shared_from_this<statsdSender> {
public:
    statsdSender(StatsdConfig cfg, const std::shared_ptr<Worker>& w, Fd conn)
        : cfg_(std::move(cfg)), worker_(w), sock_(runtime::IOContext()) {
        boost::system::error_code ec;
        // The address family only tells asio how to treat the descriptor; it is connected.
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        ::getsockname(conn.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        sock_.assign(sa.ss_family == AF_INET6 ? udp::v6() : udp::v4(), conn.get(), ec);
        if (!ec) (void)conn.release();
    }

    void start() override {
        std::lock_guard lk(mu_);
        if (started_ || stopped_) return;
        started_ = true;
        const auto now = Clock::now();
        nextExport_ = now + effectiveInterval(cfg_);
        nextGather_ = now + gatherEvery();
        asio::post(strand_, [self = shared_from_this()] { self->arm(); });
    }

    void stop() override {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        stopped_ = true;
        // The socket is closed on the strand, after any export of the loop has ended, so no
        // export can reach a descriptor number that something else has taken over.
        asio::post(strand_, [self = shared_from_this()] {
            self->timer_.cancel();
            self->close();
        });
    }

    void flush() override {
        auto w = worker_.lock();
        if (!w) return;
        std::string name;
        { name = w->Settings()->Name; }
        const std::string prefix = effectivePrefix(cfg_, name);
        const WorkerInfo info = w->GetInfo();
        std::lock_guard lk(sockMu_);
        if (!sock_.is_open()) return;
        statsdBatch batch(sock_);
        gauge(batch, prefix, "cpu", info.CPU);
        gauge(batch, prefix, "rss", static_cast<double>(info.RSS));
        gauge(batch, prefix, "instances", info.Running);
        gauge(batch, prefix, "active_conns", static_cast<double>(info.ActiveConns));
        gauge(batch, prefix, "total_conns", static_cast<double>(info.TotalConns));
        gauge(batch, prefix, "restarts.normal", info.NormalRestarts);
        gauge(batch, prefix, "restarts.error", info.ErrorRestarts);
        if (info.WatchRestarts > 0) gauge(batch, prefix, "restarts.watch", info.WatchRestarts);
        if (info.Errors > 0) gauge(batch, prefix, "errors", info.Errors);
        gatherFrom(*w);
        metrics_.emit(batch, prefix);
        batch.flush();
    }

    void collect() override {
        if (auto w = worker_.lock()) gatherFrom(*w);
    }

private:
    using Clock = std::chrono::steady_clock;

    Clock::duration gatherEvery() const {
        return std::min<Clock::duration>(effectiveInterval(cfg_), kMaxGatherGap);
    }

    void gatherFrom(Worker& w) {
        // Seconds since the previous gathering, the still filling one and one spare.
        const auto gap = std::min<std::chrono::seconds>(effectiveInterval(cfg_), kMaxGatherGap);
        auto buckets = snapshot(static_cast<int>(gap.count()) + 2);
        if (buckets.empty()) return;
        std::vector<std::string> ids;
        {
            std::lock_guard lk(w.childrensMutex);
            ids.reserve(w.children.size());
            for (const auto& c : w.children)
                ids.push_back(c->ID);
        }
        metrics_.gather(buckets, ids);
    }

    bool stopped() {
        std::lock_guard lk(mu_);
        return stopped_;
    }

    void close() {
        std::lock_guard lk(sockMu_);
        boost::system::error_code ec;
        sock_.close(ec);
    }

    // On the strand: waits for the next export or gathering. The timer's handler holds the
    // sender only weakly: a sender its worker dropped ends with its pending wait.
    void arm() {
        if (stopped()) return;
        timer_.expires_at(std::min(nextExport_, nextGather_));
        timer_.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
            if (auto self = weak.lock()) global::Recovered("statsd sender", [&] { self->tick(); });
        });
    }

    void tick() {
        if (stopped()) return;
        if (worker_.expired()) {
            close();
            return;
        }
        const auto now = Clock::now();
        if (now >= nextExport_) {
            const auto interval = effectiveInterval(cfg_);
            flush();
            // Ticks missed while an export was late are skipped, not replayed.
            nextExport_ += ((now - nextExport_) / interval + 1) * interval;
            nextGather_ = now + gatherEvery();
        } else if (now >= nextGather_) {
            collect();
            nextGather_ = now + gatherEvery();
        }
        arm();
    }

    const StatsdConfig cfg_;
    const std::weak_ptr<Worker> worker_; // the worker owns its sender, not the other way
    asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(runtime::IOContext());
    asio::steady_timer timer_{strand_};         // on the strand
    Clock::time_point nextExport_, nextGather_; // on the strand once started
    std::mutex sockMu_;                         // an export's sends and the close of sock_
    udp::socket sock_;
    std::mutex mu_; // started_, stopped_
    bool started_ = false;
    bool stopped_ = false;
    customMetrics metrics_; // used by the loop only (or by a caller that never started it)
};

} // namespace

std::string effectivePrefix(const StatsdConfig& c, std::string_view workerName) {
    if (!c.Prefix.empty()) return c.Prefix;
    return "kiv." + sanitizeStatsdName(workerName);
}

std::chrono::seconds effectiveInterval(const StatsdConfig& c) {
    return std::chrono::seconds(c.Interval < 1 ? 1 : c.Interval);
}

std::shared_ptr<StatsdSender> newStatsdSender(const std::shared_ptr<const StatsdConfig>& cfg,
                                              const std::shared_ptr<Worker>& worker) {
    if (!cfg || !worker) return nullptr;
    std::string name;
    { name = worker->Settings()->Name; }
    auto conn = dialUDP(cfg->Host);
    if (!conn) {
        worker->workerLog(std::string(kTag) + "cannot connect to " + style::Bad(cfg->Host) + ": " +
                          conn.error());
        return nullptr;
    }
    worker->workerLog(std::string(kTag) + "forwarding metrics → " + style::Path(cfg->Host) +
                      " prefix " + style::Value(effectivePrefix(*cfg, name)));
    return std::make_shared<statsdSender>(*cfg, worker, std::move(conn.value()));
}

std::string sanitizeStatsdName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        const unsigned char c = static_cast<unsigned char>(name.front());
        if (c < 0x80) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
            out += keep ? static_cast<char>(c) : '_';
            name.remove_prefix(1);
            continue;
        }
        out += '_';
        name.remove_prefix(text::DecodeRune(name).size);
    }
    return out;
}

std::string formatStatsdFloat(double x) {
    if (!std::isfinite(x)) return {};
    // Only values inside the 64-bit range are converted; every double beyond it is whole.
    constexpr double kLimit = 9223372036854775808.0; // 2^63
    if (x >= -kLimit && x < kLimit) {
        const auto i = static_cast<int64_t>(x);
        if (static_cast<double>(i) == x) return std::to_string(i);
        return formatFloat(x, 3);
    }
    return text::FormatFloat(x);
}

std::string formatFloat(double x, int decimals) {
    if (!std::isfinite(x)) return {};
    decimals = std::clamp(decimals, 0, 15);
    const double a = std::fabs(x);
    if (a >= 9007199254740992.0) // 2^53: no fraction left to round
        return (x < 0 ? "-" : "") + text::FormatFloat(std::floor(a));
    double scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    auto ip = static_cast<int64_t>(a);
    auto frac = static_cast<int64_t>(0.5 + (a - static_cast<double>(ip)) * scale);
    if (frac >= static_cast<int64_t>(scale)) {
        ++ip;
        frac = 0;
    }
    std::string out = x < 0 ? "-" : "";
    out += std::to_string(ip);
    if (frac > 0) {
        std::string digits = std::to_string(frac);
        digits.insert(0, static_cast<size_t>(decimals) - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0')
            digits.pop_back();
        out += "." + digits;
    }
    return out;
}

void SetStatsdSnapshotSource(StatsdSnapshotFn fn) {
    snapshotSource.store(fn ? std::make_shared<const StatsdSnapshotFn>(std::move(fn)) : nullptr);
}

} // namespace kiv::workers
