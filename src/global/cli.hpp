// The context of one client command inside the daemon, and the reply contract its
// handlers rely on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/event.hpp"
#include "text/style.hpp"

namespace kiv::global {

// Any reply text containing this mark makes the whole reply a failure.
inline constexpr std::string_view kFailMark = style::kFail;
// The head of the few error replies that carry no failure mark; they fail the reply too.
inline constexpr std::string_view kErrorHead = style::kError;
inline constexpr std::string_view kWarnMark = style::kWarn;
inline constexpr std::string_view kOkMark = style::kOk;
inline constexpr std::string_view kHintMark = style::kHint;

// Credentials of the process at the other end of a control connection.
struct Peer {
    int UID = -1;
    int GID = -1;
    int PID = 0;
    bool Known = false;
};

// Sends reply text; `more` true means a partial reply that more text follows.
using WriteFn = std::function<void(std::string_view text, bool more)>;

struct CLI {
    int Cols = 0;
    int Rows = 0;
    std::string Path;
    std::string User;
    int UID = 0;
    bool Root = false;
    std::vector<std::string> Params;
    std::string ConfFile;
    WriteFn WriteFunc;
    sync::EventPtr Done; // null for internal runs
    // Set by a handler that keeps writing after it returns.
    std::shared_ptr<std::atomic<bool>> StreamingFlag = std::make_shared<std::atomic<bool>>(false);

    void Write(std::string_view text, bool more = false) const {
        if (WriteFunc) WriteFunc(text, more);
    }
    bool Streaming() const { return StreamingFlag && StreamingFlag->load(); }
    void SetStreaming(bool on = true) const {
        if (StreamingFlag) StreamingFlag->store(on);
    }
};

// End bytes of a reply frame.
inline constexpr uint8_t kReplyDone = 3;
inline constexpr uint8_t kReplyMore = 4;
inline constexpr uint8_t kReplyFailed = 5;

// The reply side of one control connection: it decides each frame's end byte. The failed
// mark, once seen, stays for the rest of the connection.
class ReplyState {
public:
    // Returns the end byte for this text and records it as the last one sent.
    uint8_t Next(std::string_view text, bool more);
    bool Failed() const { return failed_; }
    uint8_t LastEnd() const { return lastEnd_; }
    // True when the reply still needs a final frame (none of end byte 3 or 5 went out).
    bool NeedsFinal() const { return lastEnd_ != kReplyDone && lastEnd_ != kReplyFailed; }
    uint8_t FinalEnd() const { return failed_ ? kReplyFailed : kReplyDone; }
    void Remember(uint8_t end) { lastEnd_ = end; }

private:
    bool failed_ = false;
    uint8_t lastEnd_ = 0;
};

// One reply frame: 0x01, decimal length, 0x02, text, end byte.
std::string EncodeReplyFrame(std::string_view text, uint8_t end);

// The Write of internal runs: the text without trailing line feeds goes to the Log hook.
void logWrite(std::string_view text, bool more);

// A CLI for the daemon's internal loads and reloads: only Path, Params and Write are set.
CLI InternalCLI(std::string path, std::vector<std::string> params);

} // namespace kiv::global
