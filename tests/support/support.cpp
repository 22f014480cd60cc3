#include "support.hpp"

#include <fcntl.h>
#include <shadow.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace kivtest {

bool InSandbox() {
    const char* v = std::getenv("KIV_IN_SANDBOX");
    return v && std::string(v) == "1";
}

TempDir::TempDir() {
    std::string base = fs::temp_directory_path().string() + "/kivtest.XXXXXX";
    if (!::mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    path_ = base;
    // Tests that run as another user need to reach their files.
    ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& data, mode_t mode) const {
    std::string p = path_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << data;
    }
    ::chmod(p.c_str(), mode);
    return p;
}

bool Alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TestUser EnsureUser(const std::string& name) {
    // Test binaries run in parallel, and useradd checks that the name is free before it takes
    // the passwd lock: two of them making one user at once both succeed, and the second gives
    // it a new uid under the first one's feet. One lock across the processes makes the check
    // and the creation one step.
    struct Lock {
        int fd = ::open("/run/lock/kivtest-users.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        Lock() {
            if (fd >= 0) ::flock(fd, LOCK_EX);
        }
        ~Lock() {
            if (fd >= 0) ::close(fd); // lets the lock go
        }
    };
    {
        const Lock held;
        for (int attempt = 0; !::getpwnam(name.c_str()); ++attempt) {
            std::string cmd = "useradd -m -s /bin/sh " + name + " >/dev/null 2>&1";
            if (std::system(cmd.c_str()) == 0) break;
            if (attempt == 50) throw std::runtime_error("useradd " + name + " failed");
            // A userdel or groupadd of another test held the user database: wait until it
            // lets go (the lock they all take, itself bounded at 15 s), then try again.
            if (::lckpwdf() == 0) ::ulckpwdf();
        }
    }
    struct passwd* pw = ::getpwnam(name.c_str());
    if (!pw) throw std::runtime_error("user " + name + " missing after useradd");
    return TestUser{name, pw->pw_uid, pw->pw_gid, pw->pw_dir};
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

size_t ThreadCount() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

std::string FixturesDir() {
    const char* v = std::getenv("KIV_TEST_FIXTURES");
    return v ? v : KIV_SOURCE_FIXTURES;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kivtest
