// A small syslog client in the traditional (RFC 3164) format:
//   local service:  "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG" on the /dev/log datagram socket
//                   (the host name is left out, as local syslog services expect);
//   UDP and TCP:    "<PRI>Mmm dd hh:mm:ss HOST TAG[PID]: MSG".
// TCP frames use octet counting ("LEN SP MSG", RFC 6587): aligned log messages carry line
// feeds, which would split a line-feed framed message.
// PRI is facility daemon (3) * 8 + severity: error 3, warning 4, info 6.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "datetime/datetime.hpp"
#include "logger/protocols/protocols.hpp"
#include "logger/queue.hpp"
#include "sync/immortal.hpp"

namespace kiv::logger::protocols {

namespace {

constexpr int kFacilityDaemon = 3;
constexpr auto kConnectTimeout = std::chrono::milliseconds(5000);
constexpr auto kSendTimeout = std::chrono::seconds(10);
constexpr auto kCloseGrace = std::chrono::milliseconds(2000);

struct LocalPath {
    std::mutex mu;
    std::string path = "/dev/log";
};
LocalPath& localPath() {
    static auto& p = sync::Immortal<LocalPath>();
    return p;
}

enum class Net { Local, UDP, TCP };

struct Item {
    int severity;
    std::string line;
};

// The connection and message framing; used only by whoever drains the destination's queue,
// one at a time, which serialises all writes.
class SyslogConn {
public:
    SyslogConn(Net net, std::string addr, std::string tag)
        : net_(net), addr_(std::move(addr)), tag_(std::move(tag)), pid_(::getpid()) {
        char h[256] = {};
        if (::gethostname(h, sizeof h - 1) == 0 && h[0] != '\0')
            host_ = h;
        else
            host_ = "localhost";
    }

    Result<void> Connect() {
        Result<Fd> fd =
            net_ == Net::Local
                ? dialLocal()
                : Dial(addr_, net_ == Net::TCP ? SOCK_STREAM : SOCK_DGRAM, kConnectTimeout);
        if (!fd) return Fail(fd.error());
        // A stalled receiver must not hold the writer forever.
        timeval tv{static_cast<time_t>(kSendTimeout.count()), 0};
        (void)::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard l(fdMu_);
        if (aborted_) return Fail("syslog: closed");
        fd_ = std::move(fd.value());
        return Ok();
    }

    void Send(const Item& item) {
        if (aborted_) return;
        const std::string msg = frame(item);
        if (sendAll(msg) || aborted_) return;
        // The receiver may have restarted (local service, TCP peer): one fresh attempt.
        {
            std::lock_guard l(fdMu_);
            fd_.reset();
        }
        if (Connect()) (void)sendAll(msg);
    }

    // From another thread: wakes a send blocked on a stalled receiver; nothing more is sent.
    void Abort() {
        aborted_ = true;
        std::lock_guard l(fdMu_);
        if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    }

private:
    Result<Fd> dialLocal() {
        std::string path;
        {
            auto& lp = localPath();
            std::lock_guard l(lp.mu);
            path = lp.path;
        }
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (path.size() >= sizeof sa.sun_path) return Fail("syslog: socket path too long");
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd) return Fail(std::string("syslog: ") + strerror(errno));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
            return Fail("syslog: connect " + path + ": " + strerror(errno));
        return fd;
    }

    std::string frame(const Item& item) const {
        auto now = datetime::Local(std::chrono::system_clock::now());
        std::string ts = datetime::Format(now, "%b ");
        if (now.day < 10) ts += ' ';
        ts += datetime::Format(now, "%e %T");
        std::string msg =
            "<" + std::to_string(kFacilityDaemon * 8 + item.severity) + ">" + ts + " ";
        if (net_ != Net::Local) msg += host_ + " ";
        msg += tag_ + "[" + std::to_string(pid_) + "]: " + item.line;
        if (net_ == Net::TCP) msg = std::to_string(msg.size()) + " " + msg;
        return msg;
    }

    bool sendAll(std::string_view data) {
        if (!fd_) return false;
        while (!data.empty()) {
            ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (net_ != Net::TCP) return true; // a datagram goes whole or not at all
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    Net net_;
    std::string addr_, tag_, host_;
    pid_t pid_;
    std::atomic<bool> aborted_{false};
    std::mutex fdMu_; // guards replacing fd_ against Abort; sends use it unlocked
    Fd fd_;
};

class SyslogDest : public Destination {
public:
    SyslogDest(std::shared_ptr<SyslogConn> conn, std::shared_ptr<QueuedWriter<Item>> q,
               bool dropIfBusy)
        : conn_(std::move(conn)), queue_(std::move(q)), dropIfBusy_(dropIfBusy) {}

    Result<void> Write(std::string_view line, bool isError, bool isWarn) override {
        if (!queue_) return Ok();
        queue_->Put(Item{isError ? 3 : isWarn ? 4 : 6, std::string(line)}, dropIfBusy_);
        return Ok();
    }

    Result<void> Close() override {
        if (!queue_) return Ok();
        // The writer sends what is left; when a stalled receiver holds it up, the rest is
        // given up so that Close never hangs.
        if (!queue_->Finish(kCloseGrace)) {
            conn_->Abort();
            queue_->Finish();
        }
        queue_.reset();
        return Ok();
    }

private:
    std::shared_ptr<SyslogConn> conn_;
    std::shared_ptr<QueuedWriter<Item>> queue_;
    bool dropIfBusy_;
};

} // namespace

void SetLocalSyslogPath(std::string path) {
    auto& lp = localPath();
    std::lock_guard l(lp.mu);
    lp.path = std::move(path);
}

Result<DestPtr> NewSyslog(const CoreConfig& c) {
    const std::string& d = c.Destination;
    Net net;
    std::string addr;
    if (d == "syslog:") {
        net = Net::Local;
    } else if (d.rfind("syslog+tcp://", 0) == 0) {
        net = Net::TCP;
        addr = d.substr(13);
    } else if (d.rfind("syslog://", 0) == 0) {
        net = Net::UDP;
        addr = d.substr(9);
    } else {
        return Fail("unknown log destination \"" + d + "\"");
    }
    auto conn = std::make_shared<SyslogConn>(net, addr, c.SyslogTag.empty() ? "kiv" : c.SyslogTag);
    if (auto r = conn->Connect(); !r) return Fail(r.error());
    auto q = std::make_shared<QueuedWriter<Item>>(
        static_cast<size_t>(c.QueueSize > 0 ? c.QueueSize : 100),
        [conn](std::vector<Item>& items) {
            for (const auto& it : items)
                conn->Send(it);
        },
        "syslog writer");
    return DestPtr(std::make_shared<SyslogDest>(std::move(conn), std::move(q), c.DropIfBusy));
}

} // namespace kiv::logger::protocols
