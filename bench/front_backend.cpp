// The backend of the listener benchmark, one process for both paths: as a kiv child it echoes
// the data of every raw TCP session it is handed (connector frames on stdin and stdout), and
// it also listens on a TCP port as a plain echo server, for the proxy it is compared with.
//   front_backend PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

bool writeFull(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::string field(const std::string& json, const std::string& key) {
    const std::string pat = "\"" + key + "\":\"";
    const size_t at = json.find(pat);
    if (at == std::string::npos) return {};
    const size_t from = at + pat.size();
    return json.substr(from, json.find('"', from) - from);
}

void plainEcho(uint16_t port) {
    const int ln = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 128) != 0)
        std::exit(2);
    for (;;) {
        const int c = ::accept(ln, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([c] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0 || !writeFull(c, buf, static_cast<size_t>(n))) break;
            }
            ::close(c);
        }).detach();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::thread(plainEcho, static_cast<uint16_t>(std::atoi(argv[1]))).detach();
    // Frames are taken from large reads and the replies to one read go out in one write, as a
    // connector library would do it; the daemon, not this child, is what is measured.
    std::string in, out;
    size_t used = 0;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t r = ::read(0, chunk, sizeof chunk);
        if (r <= 0) return 0;
        in.erase(0, used);
        used = 0;
        in.append(chunk, static_cast<size_t>(r));
        out.clear();
        while (in.size() - used >= 5) {
            const char* head = in.data() + used;
            uint32_t n = 0;
            for (int i = 1; i <= 4; ++i)
                n = (n << 8) | static_cast<unsigned char>(head[i]);
            if (in.size() - used < 5 + size_t{n} + 1) break; // the 0x03 is not counted
            const std::string_view body(head + 5, size_t{n} + 1);
            used += 5 + size_t{n} + 1;
            const size_t end = body.find('\x03');
            const std::string header(body.substr(0, end));
            if (header.find("\"_type\":\"data\"") == std::string::npos) continue;
            const std::string reply =
                "{\"_command\":\"write\",\"_session\":\"" + field(header, "_sessionId") + "\"}";
            const size_t dataLen = body.size() - end - 1;
            const uint32_t len = static_cast<uint32_t>(reply.size() + 1 + dataLen);
            out += '\x05';
            for (int i = 3; i >= 0; --i)
                out += static_cast<char>((len >> (8 * i)) & 0xff);
            out += reply;
            out += '\x03';
            out.append(body.substr(end + 1));
        }
        if (!out.empty() && !writeFull(1, out.data(), out.size())) return 1;
    }
}
