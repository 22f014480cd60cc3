/* The idle-CPU bench's floor: what reading, once a second, the /proc figures the daemon
 * samples for each child (its stat and io files read again at offset 0 from kept-open
 * descriptors, and the size of its fd directory) costs with nothing else around it.
 *   proc_floor <seconds> <pid>...   prints the CPU seconds it used */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: proc_floor <seconds> <pid>...\n");
        return 2;
    }
    const int seconds = atoi(argv[1]);
    const int n = argc - 2;
    int(*fds)[3] = calloc((size_t)n, sizeof *fds);
    if (!fds) return 1;
    static const char* const files[3] = {"stat", "io", "fd"};
    char path[64], buf[4096];
    for (int i = 0; i < n; i++)
        for (int f = 0; f < 3; f++) {
            snprintf(path, sizeof path, "/proc/%s/%s", argv[i + 2], files[f]);
            fds[i][f] = open(path, O_RDONLY | O_CLOEXEC | (f == 2 ? O_DIRECTORY : 0));
        }
    for (int s = 0; s < seconds; s++) {
        for (int i = 0; i < n; i++) {
            struct stat st;
            if (pread(fds[i][0], buf, sizeof buf, 0) < 0 ||
                pread(fds[i][1], buf, sizeof buf, 0) < 0 || fstat(fds[i][2], &st) != 0)
                continue;
        }
        sleep(1);
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("%.3f\n", (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 +
                         (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6);
    return 0;
}
