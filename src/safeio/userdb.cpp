#include "safeio/userdb.hpp"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "safeio/safeio.hpp"

namespace kiv::safeio {

namespace {

struct Cache {
    std::mutex mu;
    std::map<std::string, PasswdAnswer, std::less<>> byName;
    std::map<uid_t, PasswdAnswer> byUid;
    std::map<std::pair<std::string, gid_t>, std::optional<std::vector<gid_t>>> groups;
};

// The cache of the scopes open now; none while no scope is open. Lives for the whole process.
struct Scopes {
    std::mutex mu;
    int open = 0;
    std::shared_ptr<Cache> cache;
};
Scopes& scopes() {
    static Scopes* s = new Scopes;
    return *s;
}

// Outside any scope, answers are reused for at most a second and only while the user and
// group files are unchanged: a worker that ends and is started again many times a second
// would otherwise read them at every start. A change to those files is seen at once, one in
// a directory service within the second.
struct Recent {
    static constexpr std::chrono::seconds kFor{1};
    std::mutex mu;
    std::shared_ptr<Cache> cache;
    std::chrono::steady_clock::time_point made;
    std::optional<FileStamp> passwd, group;
};

std::shared_ptr<Cache> recent() {
    static Recent* r = new Recent;
    const auto now = std::chrono::steady_clock::now();
    const auto passwd = StampOf("/etc/passwd"), group = StampOf("/etc/group");
    std::lock_guard lk(r->mu);
    if (!r->cache || now - r->made >= Recent::kFor || !passwd || passwd != r->passwd ||
        group != r->group) {
        r->cache = std::make_shared<Cache>();
        r->made = now;
        r->passwd = passwd;
        r->group = group;
    }
    return r->cache;
}

std::shared_ptr<Cache> current() {
    {
        auto& s = scopes();
        std::lock_guard lk(s.mu);
        if (s.cache) return s.cache;
    }
    return recent();
}

template <class Get> PasswdAnswer lookUp(Get get) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16 * 1024);
    PasswdAnswer a;
    while ((a.rc = get(&pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (a.rc != 0 || !found) return a;
    a.found = true;
    a.entry =
        PasswdEntry{pw.pw_name ? pw.pw_name : "", pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
    return a;
}

// The answer for `key` in `map` of the open scope's cache, asked once per scope.
template <class Map, class Key, class Ask>
typename Map::mapped_type cached(Map Cache::*map, const Key& key, Ask ask) {
    auto cache = current();
    {
        std::lock_guard lk(cache->mu);
        auto& m = (*cache).*map;
        if (auto it = m.find(key); it != m.end()) return it->second;
    }
    // Asked without the lock: the user database may be slow (a directory service), and two
    // threads asking for the same key at once get the same answer.
    auto answer = ask();
    std::lock_guard lk(cache->mu);
    return ((*cache).*map).emplace(key, std::move(answer)).first->second;
}

} // namespace

UserLookupScope::UserLookupScope() {
    auto& s = scopes();
    std::lock_guard lk(s.mu);
    if (s.open++ == 0) s.cache = std::make_shared<Cache>();
}

UserLookupScope::~UserLookupScope() {
    auto& s = scopes();
    std::lock_guard lk(s.mu);
    if (--s.open == 0) s.cache.reset();
}

PasswdAnswer PasswdByName(const std::string& name) {
    return cached(&Cache::byName, name, [&] {
        return lookUp([&](struct passwd* pw, char* b, size_t n, struct passwd** r) {
            return ::getpwnam_r(name.c_str(), pw, b, n, r);
        });
    });
}

PasswdAnswer PasswdByUid(uid_t uid) {
    return cached(&Cache::byUid, uid, [&] {
        return lookUp([&](struct passwd* pw, char* b, size_t n, struct passwd** r) {
            return ::getpwuid_r(uid, pw, b, n, r);
        });
    });
}

std::optional<std::vector<gid_t>> GroupList(const std::string& name, gid_t primary) {
    return cached(&Cache::groups, std::pair{name, primary},
                  [&]() -> std::optional<std::vector<gid_t>> {
                      std::vector<gid_t> groups(32);
                      for (int attempt = 0; attempt < 8; ++attempt) {
                          int n = static_cast<int>(groups.size());
                          if (::getgrouplist(name.c_str(), primary, groups.data(), &n) >= 0) {
                              groups.resize(static_cast<size_t>(n));
                              return groups;
                          }
                          // Too small: n now holds the number needed.
                          groups.resize(std::max(static_cast<size_t>(n), groups.size() * 2));
                      }
                      return std::nullopt;
                  });
}

} // namespace kiv::safeio
