#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "safeio/safeio.hpp"
#include "safeio/userdb.hpp"
#include "support.hpp"

namespace kiv::safeio {
namespace {

// A user made while a scope is open stays unknown to that scope (its answers are kept), and
// is known to the next scope and outside any scope: one load reads the database once, the
// next load sees what changed. Outside a scope a change to the files is seen at once, even
// right after an answer that it changes.
TEST(UserLookupScope, AnswersLastUntilTheScopeEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (run inside the sandbox)";
    const std::string name = "kivudb" + std::to_string(::getpid() % 100000);
    std::system(("userdel -r " + name + " >/dev/null 2>&1").c_str());
    {
        UserLookupScope load;
        EXPECT_FALSE(PasswdByName(name).found);
        EXPECT_FALSE(CredentialsOf(name).ok());
        const auto user = kivtest::EnsureUser(name);
        {
            UserLookupScope overlapping; // shares the open cache
            EXPECT_FALSE(PasswdByName(name).found);
        }
        EXPECT_FALSE(PasswdByName(name).found);
        EXPECT_TRUE(PasswdByUid(user.uid).found) << "a key first asked now reads the database";
    }
    const auto fresh = PasswdByName(name);
    ASSERT_TRUE(fresh.found);
    {
        UserLookupScope next;
        const auto c = CredentialsOf(name);
        ASSERT_TRUE(c.ok()) << c.error();
        EXPECT_EQ(c->uid, fresh.entry.uid);
        const auto groups = GroupList(name, c->gid);
        ASSERT_TRUE(groups.has_value());
        EXPECT_EQ(*groups, c->groups);
    }
    std::system(("userdel -r " + name + " >/dev/null 2>&1").c_str());
    EXPECT_FALSE(PasswdByName(name).found) << "outside a scope a removal is seen at once";
    const auto again = kivtest::EnsureUser(name);
    EXPECT_TRUE(PasswdByName(name).found) << "and so is a user made just after";
    std::system(("userdel -r " + name + " >/dev/null 2>&1").c_str());
}

} // namespace
} // namespace kiv::safeio
