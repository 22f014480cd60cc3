/*
 * Writes to the standard output descriptor directly, without a stream buffer, and asks the same
 * descriptor for the terminal size.
 */
#include "cli/output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kiv::cli {

bool writeOut(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0) {
            // A signal before any byte was written is no failure, so the same bytes are tried
            // again.
            if (errno == EINTR) continue;
            return false;
        }
        // write may take only part of the text; the loop goes on with the rest.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool writeLine(std::string_view line) {
    std::string s(line);
    s += '\n';
    return writeOut(s);
}

std::pair<int, int> terminalSize() {
    struct winsize ws {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return {0, 0};
    return {ws.ws_col, ws.ws_row};
}

} // namespace kiv::cli
