#include "config_parser/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support.hpp"

namespace kiv::config_parser {
namespace {

namespace fs = std::filesystem;

// Compact rendering in key order: k='text' k=['a','b'] k={...} k=[{...},{...}].
std::string Dump(const Config& c);
std::string Dump(const Value& v) {
    std::string out;
    auto quoted = [](const std::string& s) { return "'" + s + "'"; };
    if (const std::string* s = v.text()) return quoted(*s);
    if (const Config* b = v.block()) return "{" + Dump(*b) + "}";
    out = "[";
    if (const Strings* list = v.texts())
        for (std::size_t i = 0; i < list->size(); ++i)
            out += (i ? "," : "") + quoted((*list)[i]);
    if (const Configs* list = v.blocks())
        for (std::size_t i = 0; i < list->size(); ++i)
            out += (i ? ",{" : "{") + Dump((*list)[i]) + "}";
    return out + "]";
}
std::string Dump(const Config& c) {
    std::string out;
    for (const auto& e : c)
        out += (out.empty() ? "" : " ") + e.key + "=" + Dump(e.value);
    return out;
}

Result<Config> ParseText(std::string_view text, const std::string& dir = "/nonexistent") {
    VisitedFiles visited;
    return Parse(text, dir, visited);
}

struct ParseCase {
    std::string_view text, want;
};

template <std::size_t N> void ExpectParses(const ParseCase (&cases)[N]) {
    for (const auto& c : cases) {
        auto r = ParseText(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(Dump(*r), c.want) << c.text;
    }
}

TEST(Parse, Values) {
    const ParseCase cases[] = {
        {"a 1; a 2; a 3;", "a=['1','2','3']"},
        {"a 1, 2;", "a=['1','2']"},
        {"a 1; a 2, 3;", "a=['1','2','3']"},
        {R"(a "x, y";)", "a='x, y'"},
        {R"(a x, "", y;)", "a=['x','','y']"},
        {R"(a "  padded  " ;)", "a='padded'"},
        // Quotes protect ";", "{" and "}" too, and are dropped wherever they stand.
        {"a 'x;y' \"p{q}\" `r`;", "a='x;y p{q} r'"},
        {"a;", "a=''"},
        {"a ,;", "a=['','']"},
        {"name: web;", "name='web'"},
        {"name web;", "name='web'"},
        {"a:: 1;", "a='1'"},
        {"a\n  multi\n  line\n;", "a='multi\n  line'"},
        {"# comment\n// comment\n  # indented\na x#y // z;", "a='x#y // z'"},
        {"a b\\;c;", "a='b\\;c'"},
        {"a 1 ;; ; b 2;;", "a='1' b='2'"},
        {"\xEF\xBB\xBF"
         "a 1;",
         "a='1'"},
        {"a\r\n1;\r\n", "a='1'"},
    };
    ExpectParses(cases);
}

TEST(Parse, Blocks) {
    const ParseCase cases[] = {
        {"w { x 1; } w { x 2; }", "w=[{x='1'},{x='2'}]"},
        {"w { x 1; } w { x 2; } w {}", "w=[{x='1'},{x='2'},{}]"},
        {"a { b { c 1; } d 2; } e 3;", "a={b={c='1'} d='2'} e='3'"},
        {"w ignored words { x 1; }", "w={x='1'}"},
        {"w{x 1;}", "w={x='1'}"},
        // A block left open ends with the file.
        {"w { x 1;", "w={x='1'}"},
        {"w { v { x 1;", "w={v={x='1'}}"},
        // A stray "}" at the top ends the file; an empty key or a key cut off by the end of
        // the text ends its level.
        {"a 1; } b 2;", "a='1'"},
        {"} a 1;", ""},
        {"a { } b", "a={}"},
        {"a 1; { b 2; }", "a='1'"},
        {"", ""},
        {" \n\t;;", ""},
    };
    ExpectParses(cases);
}

TEST(Parse, Errors) {
    const std::string teapot = "FindKeyTeapot overflow :-)";
    const struct {
        std::string_view text, want;
    } cases[] = {
        {"a 1; a { }", teapot},
        {"a { } a 1;", teapot},
        {"a 1, 2; a { }", teapot},
        {"a {} a {} a 1;", teapot},
        {"w { a 1; a { b 2; } }", teapot},
        {"a 1", "line 1: missing ';' after key 'a'"},
        {"x 1;\ny 2;\na 1", "line 3: missing ';' after key 'a'"},
        {"a 1 }", "line 1: missing ';' after key 'a'"},
        {"w {\n  x 1\n}", "line 3: missing ';' after key 'x'"},
        // Unclosed quotes run to the end of the text.
        {"a 'b;\n\n", "line 3: missing ';' after key 'a'"},
        {"a \"b;", "line 1: missing ';' after key 'a'"},
        {"a \\\n1", "line 2: missing ';' after key 'a'"},
        {"include x", "FindKeyInvalid include (perhaps missing ;)"},
        {"w { include x }", "FindKeyInvalid include (perhaps missing ;)"},
        {"include /tmp/[;",
         "FindKeyCannot open include file/path '/tmp/[' (syntax error in pattern)"},
        {"include a\\;", "FindKeyInvalid include (perhaps missing ;)"},
    };
    for (const auto& c : cases) {
        auto r = ParseText(c.text);
        ASSERT_FALSE(r.ok()) << c.text << " gave " << Dump(*r);
        EXPECT_EQ(r.error(), c.want) << c.text;
    }
}

TEST(Parse, NestingIsBounded) {
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += "a{";
        return s + "x 1;";
    };
    EXPECT_TRUE(ParseText(nested(kMaxDepth)).ok());
    EXPECT_EQ(ParseText(nested(kMaxDepth + 1)).error(),
              "line 1: blocks nested deeper than 100 levels");
    // Far deeper than any stack would hold.
    EXPECT_FALSE(ParseText(nested(2'000'000)).ok());
}

// Every prefix of a valid file either parses or names a missing ";"; none crashes.
TEST(Parse, TruncatedAndGarbledTextNeverCrashes) {
    const std::string full =
        "daemon {\n  gui_port 9000; # port\n  name \"a, b\";\n}\nworker { name 'w;1'; env A=1, "
        "`B=2`; vanguard { rate 5; } }\nworker { name w2; }\n";
    for (std::size_t n = 0; n <= full.size(); ++n) {
        auto r = ParseText(full.substr(0, n));
        if (!r.ok()) {
            EXPECT_EQ(r.error().rfind("line ", 0), 0u) << n << ": " << r.error();
        }
    }
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::string s = full;
        for (int k = 0; k < 8; ++k)
            s[rng() % s.size()] = static_cast<char>(rng() % 256);
        (void)ParseText(s);
    }
}

TEST(Config, GetWalksSingleBlocks) {
    auto r = ParseText("daemon { gui_port 9; on yes; t true; list a, b; sub { k v; } }"
                       "w { x 1; } w { x 2; }");
    ASSERT_TRUE(r.ok()) << r.error();
    const Config& c = *r;
    EXPECT_EQ(c.GetString("daemon:gui_port"), "9");
    EXPECT_EQ(c.GetString("daemon:sub:k"), "v");
    EXPECT_TRUE(c.GetBool("daemon:t"));
    EXPECT_FALSE(c.GetBool("daemon:on"));
    EXPECT_FALSE(c.GetBool("daemon:missing"));
    EXPECT_EQ(c.GetStrings("daemon:gui_port"), Strings{"9"});
    EXPECT_EQ(c.GetStrings("daemon:list"), (Strings{"a", "b"}));
    EXPECT_EQ(c.GetStrings("daemon:sub"), Strings{});
    EXPECT_EQ(c.GetString("daemon:list"), "");
    EXPECT_EQ(c.GetString("daemon"), "");
    ASSERT_NE(c.Get("daemon"), nullptr);
    EXPECT_NE(c.Get("daemon")->block(), nullptr);
    EXPECT_EQ(c.Get("daemon:missing"), nullptr);
    EXPECT_EQ(c.Get("daemon:gui_port:x"), nullptr);
    EXPECT_EQ(c.Get("w:x"), nullptr); // two w blocks: a list, not a block
    EXPECT_NE(c.Get("w"), nullptr);
    EXPECT_EQ(c.Get(""), nullptr);
    EXPECT_EQ(c.Get("daemon:"), nullptr);
}

TEST(Config, ValueSemantics) {
    Config a;
    a.Set("x", "1");
    a.Set("y", Strings{"p", "q"});
    Config inner;
    inner.Set("k", "v");
    a.Set("b", inner);
    Config copy = a;
    copy.Find("b")->block()->Set("k", "changed");
    EXPECT_EQ(a.GetString("b:k"), "v");
    EXPECT_FALSE(copy == a);

    Config reordered;
    reordered.Set("b", inner);
    reordered.Set("y", Strings{"p", "q"});
    reordered.Set("x", "1");
    EXPECT_TRUE(reordered == a); // key order does not matter to equality
    EXPECT_EQ(Dump(a), "x='1' y=['p','q'] b={k='v'}");

    a.Set("x", "2"); // replaced in place
    EXPECT_TRUE(a.Erase("y"));
    EXPECT_FALSE(a.Erase("y"));
    a.Set("z", "3");
    EXPECT_EQ(Dump(a), "x='2' b={k='v'} z='3'");
    EXPECT_EQ(a.GetString("z"), "3");
}

// Small blocks are searched and large ones indexed: lookups, lines, erasure, replacement,
// order and copies must read the same on both sides of the switch and across it.
TEST(Config, LargeAndSmallBlocksReadAlike) {
    for (const int n : {3, 16, 17, 40}) {
        SCOPED_TRACE(n);
        Config c;
        for (int i = 0; i < n; ++i)
            c.Set("k" + std::to_string(i), std::to_string(i), i + 1);
        c.Set("k1", "again", 99); // in place: keeps its line and position
        Config copy = c;
        const int mid = n > 3 ? n / 2 : 2;
        ASSERT_TRUE(c.Erase("k0"));
        ASSERT_TRUE(c.Erase("k" + std::to_string(mid)));
        EXPECT_FALSE(c.Erase("k0"));
        c.Set("late", "x", 500);
        std::vector<std::string> order;
        for (const auto& e : c)
            order.push_back(e.key);
        std::vector<std::string> want;
        for (int i = 1; i < n; ++i)
            if (i != mid) want.push_back("k" + std::to_string(i));
        want.push_back("late");
        EXPECT_EQ(order, want);
        for (int i = 1; i < n; ++i) {
            const std::string k = "k" + std::to_string(i);
            EXPECT_EQ(c.Has(k), i != mid) << k;
            if (i != mid) EXPECT_EQ(c.Line(k), i + 1) << k;
        }
        EXPECT_EQ(c.GetString("k1"), "again");
        EXPECT_EQ(c.Line("late"), 500);
        EXPECT_EQ(c.GetString("late"), "x");
        // The copy taken before the erasures still has everything.
        EXPECT_EQ(copy.size(), static_cast<size_t>(n));
        EXPECT_EQ(copy.GetString("k0"), "0");
        EXPECT_FALSE(copy.Has("late"));
        EXPECT_EQ(copy.Line(std::string("k") + std::to_string(n - 1)), n);
    }
}

// Each key remembers the line it first appeared on: counted over comments, values that span
// lines and escaped line breaks, kept for a repeated key, and carried through includes
// (lines of the included file) into the including tree.
TEST(Parse, KeysKeepTheLineTheyAppearedOn) {
    kivtest::TempDir dir;
    dir.Write("inc.conf", "\n\nworker {\n  name c;\n  restart yes;\n}\n");
    auto r = ParseText("# comment\n"
                       "a 1;\n"
                       "worker {\n"
                       "  name a;   restart\n"
                       "    yes;\n"
                       "  env X=1,\n"
                       "      Y=2; env Z=\\\n"
                       "3;\n"
                       "  tls true;\n"
                       "}\n"
                       "a 2;\n"
                       "worker { name b; }\n"
                       "include inc.conf;\n",
                       dir.path());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->Line("a"), 2);
    EXPECT_EQ(r->Line("worker"), 3);
    EXPECT_EQ(r->Line("missing"), 0);
    const Configs& workers = *r->Find("worker")->blocks();
    ASSERT_EQ(workers.size(), 3u);
    const Config& a = workers[0];
    EXPECT_EQ(a.Line("name"), 4);
    EXPECT_EQ(a.Line("restart"), 4);
    EXPECT_EQ(a.Line("env"), 6);
    EXPECT_EQ(a.Line("tls"), 9);
    EXPECT_EQ(workers[1].Line("name"), 12);
    EXPECT_EQ(workers[2].Line("restart"), 5);
    EXPECT_EQ(workers[2].Line(kOriginKey), 0);

    Config set;
    set.Set("k", "v", 7);
    set.Set("k", "w", 9); // replaced in place: the line stays
    EXPECT_EQ(set.Line("k"), 7);
    Config other;
    other.Set("k", "w");
    EXPECT_TRUE(set == other); // lines are not part of the value
}

std::string Fixture(const std::string& rel) {
    return kivtest::FixturesDir() + "/config/" + rel;
}

TEST(Load, IncludeTreeMergesWithOrigins) {
    const std::string dir = Fixture("include");
    auto r = Load(dir + "/main.conf");
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string a = "'" + dir + "/conf.d/a.conf'", b = "'" + dir + "/conf.d/b.conf'",
                      c = "'" + dir + "/deep/c.conf'";
    EXPECT_EQ(Dump(*r), "daemon=[{gui_port='9000'},{x='1' _origin=" + a + "}]" +
                            " worker=[{name='a' _origin=" + a + "},{name='b' _origin=" + b +
                            "},{name='b2' _origin=" + b + "},{name='c' _origin=" + c + "}]" +
                            " env=['B=2','A=1']");
    // The same through the caller's own visited table.
    VisitedFiles visited;
    auto again = LoadFile(dir + "/main.conf", visited);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(*again == *r);
    EXPECT_EQ(visited.size(), 4u);
    EXPECT_EQ(Dump(*LoadFile(dir + "/main.conf", visited)), ""); // already read
}

// A chain of includes is followed to a bounded length; a longer one is an error that names
// where the chain starts, never a stack overflow.
TEST(Load, IncludeChainsAreBounded) {
    kivtest::TempDir dir;
    auto chain = [&](int files) {
        for (int i = 0; i < files; ++i)
            dir.Write("c" + std::to_string(i) + ".conf",
                      i + 1 < files ? "include c" + std::to_string(i + 1) + ".conf;\n"
                                    : std::string("last 1;\n"));
        return dir / "c0.conf";
    };
    auto ok = Load(chain(kMaxIncludeDepth + 1));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->GetString("last"), "1");
    const std::string start = chain(6000);
    auto deep = Load(start);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), start + ": includes nested deeper than 64 levels");
}

TEST(Load, FileErrors) {
    kivtest::TempDir dir;
    fs::create_directory(dir / "sub");
    const std::string self = dir.Write("self.conf", "a 1;\ninclude self.conf;\n");
    dir.Write("p.conf", "include q.conf;");
    dir.Write("q.conf", "w { include p.conf; }");
    dir.Write("bad.conf", "x 1");
    dir.Write("outer.conf", "a 1;\ninclude bad.conf;");
    const std::string huge = dir.Write("huge.conf", std::string(kMaxFileBytes + 1, ' '));
    const struct {
        std::string path, want;
    } cases[] = {
        {self, "recursive include of " + dir / "self.conf"},
        {dir / "p.conf", "recursive include of " + dir / "p.conf"},
        {dir / "outer.conf", "line 1: missing ';' after key 'x'"},
        {dir / "missing.conf", "stat " + dir / "missing.conf" + ": No such file or directory"},
        {dir / "sub", dir / "sub" + " is not a regular file"},
        {huge, huge + " is larger than 8 MiB — not a config file"},
        {"/dev/null", "/dev/null is not a regular file"},
    };
    for (const auto& c : cases) {
        auto r = Load(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), c.want);
    }
}

TEST(Load, SizeLimitBomAndLinks) {
    kivtest::TempDir dir;
    // Exactly 8 MiB is still read.
    std::string big = "a 1;" + std::string(kMaxFileBytes - 8, ' ') + "b 2;";
    ASSERT_EQ(big.size(), static_cast<std::size_t>(kMaxFileBytes));
    auto r = Load(dir.Write("big.conf", big));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(Dump(*r), "a='1' b='2'");

    EXPECT_EQ(Dump(*Load(dir.Write("bom.conf", "\xEF\xBB\xBFw { x 1; }"))), "w={x='1'}");

    // A link of our own is followed; includes are relative to the path given, not the target.
    fs::create_directory(dir / "real");
    dir.Write("real/main.conf", "include part.conf;");
    dir.Write("real/part.conf", "w { from real; }");
    dir.Write("part.conf", "w { from link; }");
    fs::create_symlink("real/main.conf", dir / "main.conf");
    EXPECT_EQ(Dump(*Load(dir / "main.conf")),
              "w={from='link' _origin='" + dir / "part.conf" + "'}");
}

// Only the reader says which file a block came from (a file's text naming another one would
// give its blocks that file's standing), and it tells the caller what each file it read was,
// as the descriptor it read through showed it.
TEST(Load, OnlyTheReaderNamesOriginsAndItRecordsEachFileRead) {
    kivtest::TempDir dir;
    fs::create_directory(dir / "real");
    dir.Write("real/main.conf", "w { n 1; _origin /etc/kiv/kiv.conf; }\ninclude part.conf;\n",
              0640);
    dir.Write("part.conf", "w { n 2; _origin { x 1; } }\n");
    fs::create_symlink("real/main.conf", dir / "main.conf");
    FileFactsMap read;
    LoadOptions options;
    options.files = &read;
    auto r = Load(dir / "main.conf", options);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(Dump(*r), "w=[{n='1'},{n='2' _origin='" + dir / "part.conf" + "'}]");
    ASSERT_EQ(read.size(), 2u);
    const FileFacts& main = read.at(dir / "main.conf");
    EXPECT_EQ(main.resolved, dir / "real/main.conf");
    EXPECT_EQ(main.uid, ::geteuid());
    EXPECT_EQ(main.mode & 07777, 0640u);
    EXPECT_EQ(read.at(dir / "part.conf").resolved, dir / "part.conf");
}

TEST(Load, IncludePatterns) {
    kivtest::TempDir dir;
    dir.Write("main.conf",
              "include;\n"               // the directory itself: skipped
              "include nothing*.conf;\n" // matches nothing: not an error
              "include c?.conf;\n"
              "include [a-b].conf;\n"
              "w { include " +
                  dir / "in/*.conf" + "; }\n");
    dir.Write("b.conf", "k b;");
    dir.Write("a.conf", "k a;");
    dir.Write("c1.conf", "k c1;");
    dir.Write("in/x.conf", "v { n 1; }");
    auto r = Load(dir / "main.conf");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(Dump(*r), "k=['c1','a','b'] w={v={n='1' _origin='" + dir / "in/x.conf" + "'}}");
}

TEST(Load, LinkOfAnotherUserIsRefused) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto user = kivtest::EnsureUser("kivsafe");
    kivtest::TempDir dir;
    dir.Write("real.conf", "a 1;");
    dir.Write("main.conf", "include link.conf;");
    fs::create_symlink("real.conf", dir / "link.conf");
    ASSERT_EQ(::lchown((dir / "link.conf").c_str(), user.uid, user.gid), 0);
    EXPECT_EQ(Load(dir / "main.conf").error(), dir / "link.conf" + " is a symlink owned by uid " +
                                                   std::to_string(user.uid) +
                                                   " — refusing to follow it");
}

// A file that someone besides root can write is read, with what it includes, with the rights
// of whoever can write it; rights only narrow along a chain. Each row is a main file that
// includes, directly or through the middle file, a file only root can read.
TEST(Load, FilesOthersCanWriteAreReadWithTheirRights) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto user = kivtest::EnsureUser("kivconfw");
    kivtest::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string secret = dir.Write("secret.conf", "topsecret-line\n", 0600);
    dir.Write("private/a.conf", "hidden 1;");
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
    auto mainFile = [&](const std::string& name, const std::string& text, uid_t uid, gid_t gid,
                        mode_t mode) {
        const std::string p = dir.Write(name, text);
        EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    };
    const std::string inc = "include " + secret + ";\n";
    mainFile("mid.conf", inc, user.uid, user.gid, 0644);
    const struct {
        std::string file;
        bool denied; // false: root read the secret, whose text shows in the error
    } cases[] = {
        {mainFile("root.conf", inc, 0, 0, 0644), false},
        {mainFile("hers.conf", inc, user.uid, user.gid, 0644), true},
        {mainFile("anyone.conf", inc, 0, 0, 0666), true},
        {mainFile("group.conf", inc, 0, user.gid, 0664), true},
        {mainFile("chain.conf", "include mid.conf;\n", 0, 0, 0644), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = Load(c.file);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().find("topsecret") == std::string::npos, c.denied) << r.error();
        EXPECT_EQ(r.error().find("Permission denied") != std::string::npos, c.denied) << r.error();
    }
    // A pattern is expanded with the same rights: a directory she cannot list adds nothing.
    const std::string glob = mainFile(
        "glob.conf", "k 1;\ninclude " + dir / "private/*.conf" + ";\n", user.uid, user.gid, 0644);
    auto listed = Load(glob);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(Dump(*listed), "k='1'");
}

// Errors that quote a file are shown to a caller only when she can read that file.
TEST(Load, ErrorsQuoteOnlyFilesTheViewerCanRead) {
    KIVTEST_REQUIRE_SANDBOX_ROOT();
    const auto user = kivtest::EnsureUser("kivconfw");
    auto viewer = safeio::CredentialsOf(user.name);
    ASSERT_TRUE(viewer.ok()) << viewer.error();
    kivtest::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string secret = dir.Write("secret.conf", "a 1;\ntopsecret-line\n", 0600);
    const std::string open = dir.Write("open.conf", "b 1;\nreadable-line\n", 0644);
    const struct {
        std::string file, want;
    } cases[] = {
        {secret, secret + " has an error that is not shown: you cannot read this file"},
        {dir.Write("outer.conf", "include secret.conf;\n", 0644),
         secret + " has an error that is not shown: you cannot read this file"},
        {open, "line 3: missing ';' after key 'readable-line'"},
        {dir.Write("hidden.conf", "include open.conf;\n", 0600),
         dir / "hidden.conf" + " has an error that is not shown: you cannot read this file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(Load(c.file, {.viewer = *viewer}).error(), c.want);
    }
    EXPECT_EQ(Load(secret).error(), "line 3: missing ';' after key 'topsecret-line'")
        << "the daemon's own runs see everything";
}

} // namespace
} // namespace kiv::config_parser
