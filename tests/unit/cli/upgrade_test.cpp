/*
 * Checks the parts of the upgrade command that need no network: parsing and comparing X.Y.Z
 * versions, hiding the login part of a URL before it is shown, and deleting a directory tree. The
 * first two run through tables of inputs and results. The last works on real files in a temporary
 * directory, with links that lead out of the tree.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/upgrade.hpp"
#include "support.hpp"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;

TEST(Upgrade, ParseAndCompareVersions) {
    // Space around the text and a single leading "v" are accepted, and "010" reads as decimal 10.
    // Exactly three plain numbers must remain: signs, inner spaces, empty parts, trailing text and
    // numbers too large to hold are all errors.
    const struct {
        std::string text;
        bool ok;
        Version v;
    } cases[] = {
        {"2.12.0", true, {2, 12, 0}}, {" v2.13.1\n", true, {2, 13, 1}},
        {"0.0.0", true, {0, 0, 0}},   {"010.2.3", true, {10, 2, 3}},
        {"2.13", false, {}},          {"2.13.0.1", false, {}},
        {"vv2.1.0", false, {}},       {"+2.1.0", false, {}},
        {"2.-1.0", false, {}},        {"2. 1.0", false, {}},
        {"2..0", false, {}},          {"", false, {}},
        {"1.2.x", false, {}},         {"99999999999.0.0", false, {}},
        {"2.1.0/../../x", false, {}},
    };
    for (const auto& c : cases) {
        auto v = parseVersion(c.text);
        EXPECT_EQ(v.ok(), c.ok) << c.text;
        // The value may be read only on success; for refused texts the v column is just a filler.
        if (v.ok()) {
            EXPECT_EQ(*v, c.v) << c.text;
        }
    }
    EXPECT_EQ(parseVersion("2.13").error(), "version \"2.13\" is not X.Y.Z");
    EXPECT_EQ(compareVersions("2.12.0", "v2.12.0").value(), 0);
    EXPECT_EQ(compareVersions("2.9.0", "2.12.0").value(), -1); // numbers, not text
    EXPECT_EQ(compareVersions("3.0.0", "2.99.99").value(), 1);
    EXPECT_EQ(compareVersions("2.12.1", "2.12.0").value(), 1);
    // Both texts are bad here, and the error names the left one.
    EXPECT_EQ(compareVersions("x", "2.1").error(), "version \"x\" is not X.Y.Z");
}

TEST(Upgrade, ShownURLHidesCredentials) {
    // Only an "@" in the host part marks a login, so the one in the path "/a@b" stays. A port is
    // kept. The login is cut even from a text that does not parse as a URL, as this may be shown
    // too.
    const struct {
        std::string url, shown;
    } cases[] = {
        {"https://alice:pw@rel.example/downloads", "https://rel.example/downloads"},
        {"https://alice@rel.example:8443/", "https://rel.example:8443/"},
        {"https://rel.example/a@b", "https://rel.example/a@b"},
        {"https://a:p w@host/x", "https://host/x"}, // not a URL the parser takes
        {"plain text", "plain text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shownURL(c.url), c.shown) << c.url;
}

TEST(Upgrade, RemoveTreeNeverFollowsLinks) {
    kivtest::TempDir tmp;
    tmp.Write("outside/keep.txt", "keep");
    tmp.Write("tree/a/b/file", "x");
    tmp.Write("tree/top", "y");
    // Both links lead to things outside the tree. Following either one during the removal would
    // cost keep.txt, which is read again afterwards.
    fs::create_directory_symlink(tmp / "outside", tmp / "tree/a/dirlink");
    fs::create_symlink(tmp / "outside/keep.txt", tmp / "tree/filelink");

    EXPECT_TRUE(removeTree(tmp / "tree").ok());
    // symlink_status looks at the entry itself. A plain exists would follow a link and report a
    // dangling one as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
    EXPECT_EQ(kivtest::ReadFile(tmp / "outside/keep.txt"), "keep");

    // A link given as the path is removed itself.
    fs::create_directory_symlink(tmp / "outside", tmp / "link");
    EXPECT_TRUE(removeTree(tmp / "link").ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
    EXPECT_TRUE(fs::exists(tmp / "outside/keep.txt"));

    // A path that does not exist counts as success, so a removal can be repeated.
    EXPECT_TRUE(removeTree(tmp / "absent").ok());
}

} // namespace
} // namespace kiv::cli
