// Bytes a failed child wrote to stderr, and bytes of a project's requirements.txt and
// Gemfile.lock. The first byte picks which; stderr is classified under every language.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "augur/internal.hpp"
#include "safeio/fd.hpp"

namespace {

using namespace kiv::augur;

// A descriptor that reads `bytes` from the start.
kiv::Fd memoryFile(std::string_view bytes) {
    kiv::Fd fd(::memfd_create("augur-fuzz", MFD_CLOEXEC));
    if (fd.get() < 0) return fd;
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

void checkNames(const Names& names) {
    for (const auto& n : names)
        if (!usableName(n)) __builtin_trap(); // a name that could leave the project got through
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        const std::string detected = langFromStderr(bytes);
        for (const std::string l :
             {"node", "python", "perl", "php", "ruby", "java", "go", "bash", "", detected.c_str()})
            for (const auto& h : classify(l, bytes, 1, ""))
                if (h.Text.empty()) __builtin_trap();
        checkNames(extractNodeRequires(bytes));
        checkNames(extractPythonImports(bytes));
        checkNames(extractPerlUses(bytes));
        break;
    }
    case 1: {
        auto fd = memoryFile(bytes);
        if (fd.get() >= 0) checkNames(requirementsFrom(fd.get()));
        break;
    }
    default: {
        auto fd = memoryFile(bytes);
        if (fd.get() >= 0) checkNames(gemfileLockFrom(fd.get()));
        break;
    }
    }
    return 0;
}
