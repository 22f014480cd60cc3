// User database look-ups (passwd entries and group lists), answered once per key while a
// UserLookupScope is open. A configuration load opens one around its worker starts, so
// hundreds of workers of a few users read the database a few times, not several times each;
// the cache ends with the scope, so the next load sees a changed database. Outside any scope
// answers are reused for at most a second, and only while /etc/passwd and /etc/group are
// unchanged, so that a worker restarting in a loop does not read them at every start.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv::safeio {

struct PasswdEntry {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// getpw*_r's outcome: `rc` its error number (0 for none), `found` whether an entry was there.
struct PasswdAnswer {
    int rc = 0;
    bool found = false;
    PasswdEntry entry;
};

PasswdAnswer PasswdByName(const std::string& name);
PasswdAnswer PasswdByUid(uid_t uid);
// getgrouplist of `name` with `primary`; none when the list does not fit a sane buffer.
std::optional<std::vector<gid_t>> GroupList(const std::string& name, gid_t primary);

// While any scope is open, the functions above share one cache; it is dropped when the last
// open scope closes. Scopes may overlap (two loads at once share the cache until both end).
class UserLookupScope {
public:
    UserLookupScope();
    ~UserLookupScope();
    UserLookupScope(const UserLookupScope&) = delete;
    UserLookupScope& operator=(const UserLookupScope&) = delete;
};

} // namespace kiv::safeio
