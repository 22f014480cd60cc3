// Shared helpers of the doctor's tests: running the command with captured output, copies of
// fixtures in a scratch directory that is also the working directory.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "healconf/healconf.hpp"
#include "support.hpp"

namespace healtest {

struct Ran {
    int status = -1;
    std::string out;
};

inline Ran RunDoctor(std::vector<std::string> args, const std::string& answers = {},
                     bool interactive = false, const std::string& command = "healconf") {
    kiv::healconf::RunOptions o;
    o.Command = command;
    o.Args = std::move(args);
    o.Interactive = interactive;
    std::istringstream in(answers);
    o.In = &in;
    Ran r;
    o.Out = [&](std::string_view s) { r.out += s; };
    r.status = kiv::healconf::Run(o);
    return r;
}

// Works in a scratch directory holding a copy of the healconf fixtures; the previous working
// directory comes back at the end.
class Scratch {
public:
    Scratch() : old_(std::filesystem::current_path()) {
        std::filesystem::copy(kivtest::FixturesDir() + "/healconf", dir_.path(),
                              std::filesystem::copy_options::recursive);
        std::filesystem::current_path(dir_.path());
    }
    ~Scratch() { std::filesystem::current_path(old_); }
    std::string operator/(const std::string& name) const { return dir_ / name; }
    const std::string& path() const { return dir_.path(); }
    std::string Write(const std::string& name, const std::string& data, mode_t mode = 0644) const {
        return dir_.Write(name, data, mode);
    }

private:
    std::filesystem::path old_;
    kivtest::TempDir dir_;
};

} // namespace healtest
