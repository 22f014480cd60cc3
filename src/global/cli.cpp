/*
 * Encodes the framed replies of a control connection and builds the CLI for internal runs, whose
 * output goes to the log.
 */
#include "global/cli.hpp"

#include "global/log.hpp"

namespace kiv::global {

uint8_t ReplyState::Next(std::string_view text, bool more) {
    // The error head counts only at the start of the text or of a line.
    if (text.find(kFailMark) != std::string_view::npos || text.starts_with(kErrorHead) ||
        text.find("\n" + std::string(kErrorHead)) != std::string_view::npos)
        failed_ = true;
    // A partial frame gets 4 even after a failure; the final one then carries 5.
    uint8_t end = more ? kReplyMore : (failed_ ? kReplyFailed : kReplyDone);
    lastEnd_ = end;
    return end;
}

std::string EncodeReplyFrame(std::string_view text, uint8_t end) {
    std::string out;
    std::string len = std::to_string(text.size());
    // Text "ok" with end byte 3 takes 2 + 1 + 3 = 6 bytes.
    out.reserve(text.size() + len.size() + 3);
    out.push_back('\x01');
    out += len;
    out.push_back('\x02');
    out += text;
    out.push_back(static_cast<char>(end));
    return out;
}

void logWrite(std::string_view text, bool /*more*/) {
    while (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    Log(text);
}

CLI InternalCLI(std::string path, std::vector<std::string> params) {
    CLI c;
    c.Path = std::move(path);
    c.Params = std::move(params);
    c.WriteFunc = logWrite;
    c.UID = 0;
    c.Root = false;
    return c;
}

} // namespace kiv::global
