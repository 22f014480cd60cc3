// Stands in for the conversion until its own code is linked; a real definition replaces it.
#include "commands/convert.hpp"

namespace kiv::commands {

__attribute__((weak)) ConvertResult ConvertPM2(std::string_view, std::string_view) {
    ConvertResult r;
    r.error = "conversion not built";
    return r;
}

} // namespace kiv::commands
