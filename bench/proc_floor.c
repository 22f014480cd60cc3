/* The idle-CPU bench's floor: what reading, once a second, the /proc figures the daemon
 * samples for each child costs with nothing else around it. As the daemon does, it reads the
 * process's CPU clock. When the clock has not moved since the last full read, it reads only
 * the statm file, and that only once the resident size it has is 5 s old; else it reads the
 * stat line, the io file and the size of the fd directory, all at offset 0 from kept-open
 * descriptors. Only the steady state counts: the opens and the first pass, which reads every
 * file of every child, are done before the count starts, as a daemon that has been sampling
 * for a while has done them long before.
 *   proc_floor <seconds> <pid>...   prints the CPU seconds its passes used */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct child {
    int stat, statm, io, fd;
    clockid_t clock;
    int known; /* a stat line was read, at clock `seen` */
    uint64_t seen;
    int resident; /* pass of the last read of the resident size */
};

static int openAt(const char* pid, const char* file, int flags) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/%s", pid, file);
    return open(path, O_RDONLY | O_CLOEXEC | flags);
}

static double cpuSeconds(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: proc_floor <seconds> <pid>...\n");
        return 2;
    }
    const int seconds = atoi(argv[1]);
    if (seconds < 1) {
        fprintf(stderr, "proc_floor: seconds must be at least 1\n");
        return 2;
    }
    const int n = argc - 2;
    struct child* c = calloc((size_t)n, sizeof *c);
    if (!c) return 1;
    for (int i = 0; i < n; i++) {
        const char* pid = argv[i + 2];
        c[i].stat = openAt(pid, "stat", 0);
        c[i].statm = openAt(pid, "statm", 0);
        c[i].io = openAt(pid, "io", 0);
        c[i].fd = openAt(pid, "fd", O_DIRECTORY);
        if (clock_getcpuclockid((pid_t)atoi(pid), &c[i].clock) != 0) c[i].clock = -1;
    }
    char buf[4096];
    double before = 0;
    for (int s = 0; s <= seconds; s++) {
        if (s == 1) before = cpuSeconds();
        for (int i = 0; i < n; i++) {
            struct timespec ts;
            struct stat st;
            const int ok = c[i].clock != -1 && clock_gettime(c[i].clock, &ts) == 0;
            const uint64_t now = ok ? (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec : 0;
            if (ok && c[i].known && now == c[i].seen) {
                if (s - c[i].resident >= 5) {
                    (void)pread(c[i].statm, buf, sizeof buf, 0);
                    c[i].resident = s;
                }
                continue;
            }
            c[i].known = pread(c[i].stat, buf, sizeof buf, 0) > 0 && ok;
            c[i].seen = now;
            c[i].resident = s;
            if (pread(c[i].io, buf, sizeof buf, 0) < 0 || fstat(c[i].fd, &st) != 0) c[i].known = 0;
        }
        if (s < seconds) sleep(1);
    }
    printf("%.4f\n", cpuSeconds() - before);
    return 0;
}
