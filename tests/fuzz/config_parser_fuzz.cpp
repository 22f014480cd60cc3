// Configuration text from memory. Relative includes resolve in a private scratch directory
// holding a few small files (one that includes itself, a chain deeper than the reader
// follows); inputs that could make an include
// reach elsewhere (a "/" after the first "include") are skipped to keep runs hermetic.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config_parser/config.hpp"

namespace {

const std::string& ScratchDir() {
    static const std::string dir = [] {
        std::string d = "/tmp/kiv-fuzz-config.XXXXXX";
        if (!::mkdtemp(d.data())) ::abort();
        // The run ends through exit() when its time is up: the folder goes with it.
        static std::string made;
        made = d;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        std::ofstream(d + "/a.conf") << "w { name a; } env X=1;";
        std::ofstream(d + "/b.conf") << "include a.conf; w { name b; }";
        std::ofstream(d + "/self.conf") << "include self.conf;";
        std::ofstream(d + "/bad.conf") << "k 'unclosed;";
        // A chain longer than the reader follows.
        for (int i = 0; i < 100; ++i)
            std::ofstream(d + "/chain" + std::to_string(i) + ".conf")
                << "include chain" << i + 1 << ".conf; k" << i << " 1;";
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t inc = text.find("include");
    if (inc != std::string_view::npos && text.find('/', inc) != std::string_view::npos) return 0;

    kiv::config_parser::VisitedFiles visited;
    auto r = kiv::config_parser::Parse(text, ScratchDir(), visited);
    if (r.ok()) {
        // Walk the tree the way callers do; copies must compare equal.
        const kiv::config_parser::Config copy = *r;
        if (!(copy == *r)) ::abort();
        for (const auto& e : *r) {
            (void)r->GetStrings(e.key);
            (void)r->GetBool(e.key + ":" + e.key);
        }
    } else if (r.error().empty()) {
        ::abort();
    }
    return 0;
}
