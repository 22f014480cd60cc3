/*
 * Checks how configuration text becomes a tree of positioned nodes, and how a file is loaded
 * together with its includes. The in-memory cases go through Scan and compare the tree flattened
 * by Shape, while the load cases call LoadTree on files in a scratch directory. Some texts also go
 * to the daemon's parser, because both readers must split statements alike.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config_parser/config.hpp"
#include "healconf/doctor.hpp"
#include "helpers.hpp"
#include "support.hpp"
#include "text/text.hpp"

namespace kiv::healconf {
namespace {

struct Scanned {
    File file;
    std::optional<std::string> err;
};

std::unique_ptr<Scanned> Scan(const std::string& text) {
    // Allocated before scanning, so the File handed to scan keeps its address when the result is
    // returned.
    auto s = std::make_unique<Scanned>();
    s->file.Text = text;
    s->file.Lines = text::Split(text, "\n");
    // Tree and error arrive together: an error does not discard the statements that were read.
    std::tie(s->file.Root, s->err) = scan(s->file, text);
    return s;
}

// "key=value@line-endline" for each node, children in braces.
std::string Shape(const Nodes& nodes) {
    std::string out;
    for (const auto& n : nodes) {
        if (!out.empty()) out += " ";
        out += n->Key;
        // Decided by the flag and not by the children, so an empty block prints `{}` instead of an
        // empty value.
        if (n->Block)
            out += "{" + Shape(n->Children) + "}";
        else
            out += "=" + n->Value;
        out += "@" + std::to_string(n->Line) + "-" + std::to_string(n->EndLine);
    }
    return out;
}

TEST(HealconfScan, StatementsBlocksAndErrors) {
    struct Case {
        const char* text;
        const char* shape;
        const char* err; // "" for none
    } cases[] = {
        {"instances: 2;\ninstances 3;", "instances=2@1-1 instances=3@2-2", ""},
        {"w { exec \"a;b{c}\"; }", "w{exec=\"a;b{c}\"@1-1}@1-1", ""},
        {"# c\n// d\nk v; # e\n", "k=v@3-3", ""},
        {"a 1;\nb 2", "a=1@1-1 b=2@2-2", "line 2: missing ';' after `b`"},
        {"a 'x;\nb 2;\n", "a='x;\nb 2;@1-3", "line 1: unterminated quote in `a`"},
        {"worker {\n name x;\n\n", "worker{name=x@2-2}@1-4",
         "line 4: block `worker` opened at line 1 is never closed"},
        {"w { a 1 }\nb 2;", "w{a=1@1-1}@1-1 b=2@2-2", "line 1: missing ';' after `a`"},
        // A backslash hides the next byte, as in the daemon's reader.
        {"a b\\;c;\nd e;", "a=b\\;c@1-1 d=e@2-2", ""},
        {"a \"x\\\"y\";", "a=\"x\\\"y\"@1-1", ""},
        {"# note \\\nexec x;\nk v;", "k=v@3-3", ""},
        // A brace that closes nothing is reported and passed over.
        {"a 1;\n}\nb 2;", "a=1@1-1 b=2@3-3", "line 2: `}` closes no block"},
        {"\xEF\xBB\xBFk v;", "k=v@1-1", ""},
        {"k\n  multi\n  line;", "k=multi\n  line@1-3", ""},
    };
    for (const auto& c : cases) {
        auto s = Scan(c.text);
        EXPECT_EQ(Shape(s->file.Root), c.shape) << c.text;
        EXPECT_EQ(s->err.value_or(""), c.err) << c.text;
    }
}

TEST(HealconfScan, BackslashAgreesWithTheDaemonsReader) {
    for (const char* text : {"a b\\;c;", "a \"q\\\"x;\";", "a {\\}; b 1; }"}) {
        auto s = Scan(text);
        config_parser::VisitedFiles visited;
        // None of the texts includes a file, so the directory need not exist.
        auto cfg = config_parser::Parse(text, "/nonexistent", visited);
        ASSERT_TRUE(cfg.ok()) << text;
        // If the backslash hid nothing, `a b\;c;` would split in two and the counts would differ.
        ASSERT_EQ(s->file.Root.size(), cfg->size()) << text;
        EXPECT_FALSE(s->err) << text;
    }
}

TEST(HealconfScan, KeepsTheColumnsOfKeyAndValue) {
    auto s = Scan("path /srv/cwd; cwd:  /x;\n  restart\n    yes;");
    ASSERT_EQ(s->file.Root.size(), 3u);
    const Node& cwd = *s->file.Root[1];
    EXPECT_EQ(cwd.Key, "cwd");
    // Columns count from 0 and lines from 1: `path /srv/cwd; ` fills columns 0-14. KeyLen covers
    // `cwd:` with its colon, which Key leaves out, and two spaces put the value at 19 + 2 = 21.
    EXPECT_EQ(cwd.KeyCol, 15u);
    EXPECT_EQ(cwd.KeyLen, 4u);
    EXPECT_EQ(cwd.ValueCol, 21u);
    const Node& restart = *s->file.Root[2];
    EXPECT_EQ(restart.ValueLine, 3);
    // Counted from the start of the value's own line, not the key's.
    EXPECT_EQ(restart.ValueCol, 4u);
}

TEST(HealconfScan, DeepNestingStopsWithAnError) {
    auto s = Scan(std::string(100000, '{'));
    ASSERT_TRUE(s->err);
    // The error must be about depth; running out of text would report an unclosed block instead.
    EXPECT_NE(s->err->find("nested deeper"), std::string::npos);
}

TEST(HealconfLoad, SwallowPointIsRepairedAndRescanned) {
    healtest::Scratch dir;
    auto f = LoadTree(dir / "swallow.conf");
    ASSERT_TRUE(f.ok()) << f.error();
    File& file = **f;
    EXPECT_EQ(file.Swallowed, (std::vector<int>{2, 4}));
    ASSERT_TRUE(file.aLines);
    EXPECT_EQ((*file.aLines)[1], "    name api;");
    EXPECT_EQ(file.Lines[1], "    name api");
    EXPECT_EQ(file.lineText(4), "    instances 2;");
    // The tree comes from the repaired text: with each semicolon back in place, the statements
    // stay apart as five children.
    ASSERT_EQ(file.Root.size(), 1u);
    EXPECT_EQ(file.Root[0]->Children.size(), 5u);
    EXPECT_EQ(file.Root[0]->Name(), "api");
    EXPECT_FALSE(file.Err);
}

TEST(HealconfLoad, IncludesOnceLoopsAndQuotedPatterns) {
    healtest::Scratch dir;
    auto f = LoadTree(dir / "inc/root.conf");
    ASSERT_TRUE(f.ok()) << f.error();
    std::vector<std::string> got;
    for (const auto& inc : (*f)->Includes)
        got.push_back(text::Base(inc->Path) + (inc->Err ? ":" + *inc->Err : ""));
    // a.conf and b.conf from the pattern; a.conf again adds nothing; the quoted pattern
    // matches nothing; root.conf including itself is a loop.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "a.conf");
    EXPECT_EQ(got[1], "b.conf:line 5: missing ';' after `user`");
    EXPECT_EQ(got[2], "root.conf:include loop at " + (*f)->Path);
    // The root and its three includes; the loop counts as an entry of its own that carries only an
    // error.
    EXPECT_EQ((*f)->All().size(), 4u);
}

TEST(HealconfLoad, SpecialAndLargeFilesAreErrors) {
    healtest::Scratch dir;
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a loader
    // that waited would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo.conf").c_str(), 0600), 0);
    // One byte over the limit.
    dir.Write("big.conf", std::string(kMaxConfigBytes + 1, '#'));
    dir.Write("top.conf", "include fifo.conf;\ninclude big.conf;\n");
    const auto started = std::chrono::steady_clock::now();
    auto f = LoadTree(dir / "top.conf");
    // Bad includes do not fail the load; each carries its own error. A missing top file, below,
    // does fail it.
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_EQ((*f)->Includes.size(), 2u);
    EXPECT_EQ((*f)->Includes[0]->Path, dir / "fifo.conf");
    EXPECT_NE((*f)->Includes[0]->Err.value_or("").find("not a regular file"), std::string::npos);
    EXPECT_NE((*f)->Includes[1]->Err.value_or("").find("larger than 8 MiB"), std::string::npos);

    auto missing = LoadTree(dir / "none.conf");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

} // namespace
} // namespace kiv::healconf
