// Worker names: whatever the bytes, a name that is accepted can neither break a listing
// (control characters, line breaks, colour codes) nor read as an option or an instance.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workers/start_worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    if (!kiv::workers::ValidateWorkerName(name).ok()) return 0;
    if (name.empty() || name.front() == '-' || name.find('#') != std::string_view::npos) ::abort();
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) ::abort();
    if (name.find("çR-") != std::string_view::npos) ::abort();
    for (size_t at = name.find("ç"); at != std::string_view::npos; at = name.find("ç", at + 1)) {
        size_t i = at + 2;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9')
            ++i;
        if (i > at + 2 && i < name.size() && name[i] == '-') ::abort();
    }
    return 0;
}
