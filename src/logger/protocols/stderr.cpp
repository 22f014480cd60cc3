#include "logger/protocols/protocols.hpp"

namespace kiv::logger::protocols {

// Shares the stream machinery of standard output, on its own process-wide queue.
Result<DestPtr> NewStderr(const CoreConfig&) {
    return NewStream(2);
}

} // namespace kiv::logger::protocols
