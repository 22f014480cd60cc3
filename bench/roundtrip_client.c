/* The least a status client can do: one unix-socket round trip with the daemon. It sends one
 * request frame (size "80 24", the working directory, the user, the command) and copies the
 * text of every reply frame to stdout until the final one. The peer bench times it beside the
 * real client, so what the real client costs above a plain connect, write and read shows.
 *   roundtrip_client <socket path> <command>
 * Exit status: 0 at a done frame, 1 at a failed one, 2 when the daemon cannot be reached or
 * the reply is cut or malformed. */
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <socket path> <command>\n", argv[0]);
        return 2;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof addr.sun_path) return 2;
    strcpy(addr.sun_path, argv[1]);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        perror("connect");
        return 2;
    }

    char dir[4096];
    if (!getcwd(dir, sizeof dir)) strcpy(dir, "/");
    const struct passwd* pw = getpwuid(getuid());
    char req[8192];
    int len = snprintf(req, sizeof req,
                       "\x01"
                       "80 24\x02%s\x02%s\x06%s\x04",
                       dir, pw ? pw->pw_name : "", argv[2]);
    if (len < 0 || (size_t)len >= sizeof req || writeAll(fd, req, (size_t)len) != 0) return 2;

    /* Reply frames: 0x01, decimal length, 0x02, text, end byte (3 done, 4 more, 5 failed). */
    size_t cap = 1 << 16, have = 0, at = 0;
    char* buf = malloc(cap);
    if (!buf) return 2;
    for (;;) {
        /* Every complete frame buffered from `at` on. */
        for (;;) {
            size_t i = at;
            if (i >= have) break;
            if (buf[i] != '\x01') return 2;
            size_t n = 0;
            for (++i; i < have && buf[i] >= '0' && buf[i] <= '9'; ++i)
                n = n * 10 + (size_t)(buf[i] - '0');
            if (i >= have) break;
            if (buf[i] != '\x02') return 2;
            ++i;
            if (have - i < n + 1) break;
            if (writeAll(STDOUT_FILENO, buf + i, n) != 0) return 2;
            const char end = buf[i + n];
            if (end == '\x03') return 0;
            if (end == '\x05') return 1;
            if (end != '\x04') return 2;
            at = i + n + 1;
        }
        if (at > 0) {
            memmove(buf, buf + at, have - at);
            have -= at;
            at = 0;
        }
        if (have == cap) {
            cap *= 2;
            char* grown = realloc(buf, cap);
            if (!grown) return 2;
            buf = grown;
        }
        ssize_t r = read(fd, buf + have, cap - have);
        if (r <= 0) return 2;
        have += (size_t)r;
    }
}
