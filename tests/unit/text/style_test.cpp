#include "text/style.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kiv::style {
namespace {

// The helpers stand in for markup written out by hand, so each must give the very bytes
// the clients and the golden reports expect.
TEST(Style, ExactBytes) {
    const std::vector<std::string> none, two = {"api", "web"};
    const std::set<std::string> keys = {"env", "user"};
    const struct {
        std::string got, want;
    } cases[] = {
        {Fail("Worker gone\n"), "ç196-✗çR- Worker gone\n"},
        {Warn("careful\n"), "ç214-⚠çR- careful\n"},
        {Ok(""), "ç82-✔çR- "},
        {Hint("Run it\n"), "  ç51-→çR- Run it\n"},
        {Error("bad input\n"), "ç1-Error:çR- bad input\n"},
        {Worker("api"), "ç6-apiçR-"},
        {Path("/etc/kiv/kiv.conf"), "ç6-/etc/kiv/kiv.confçR-"},
        {Cmd("kiv list"), "ç11-kiv listçR-"},
        {Value("15"), "ç11-15çR-"},
        {Dim("ms"), "ç244-msçR-"},
        {Head("NAME"), "ç51-NAMEçR-"},
        {Alert("3"), "ç196-3çR-"},
        {Bad("rejected"), "ç1-rejectedçR-"},
        {Good("listening"), "ç2-listeningçR-"},
        {Worker(""), "ç6-çR-"},
        {Workers(two), "ç6-apiçR-, ç6-webçR-"},
        {Workers(none), "ç6-çR-"}, // what the hand-joined form gave for no names
        {Values(keys), "ç11-envçR-, ç11-userçR-"},
        // Nested helpers give plain concatenation.
        {Fail("Worker " + Worker("api") + " not found\n"),
         "ç196-✗çR- Worker ç6-apiçR- not found\n"},
        {std::string(kKivTag) + "x", "ç64-[ç82-KIVç64-]çR- x"},
        {std::string(kSrvTag), "ç64-[ç208-Srvç64-]çR- "},
        {std::string(kVgdTag), "ç64-[ç214-Vgdç64-]çR- "},
        {std::string(kWatcherTag), "ç64-[ç80-Watcherç64-]çR- "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

} // namespace
} // namespace kiv::style
