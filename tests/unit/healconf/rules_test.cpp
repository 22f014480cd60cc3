/*
 * Feeds small configuration texts through loading and analysis, then checks which findings come
 * out, how they are worded and what text their fixes produce. AnalyseText writes a text to the
 * scratch directory, loads it and keeps the File together with its findings; Only picks one
 * finding by rule, and Healed runs the fixes through a single Editor over that File. Healed works
 * in memory, so the file on disk stays as written. Two cases go further: one runs the whole
 * command with --yes, and one hands the healed text to the daemon's own parser.
 */
#include <gtest/gtest.h>

#include "config_parser/config.hpp"
#include "healconf/doctor.hpp"
#include "helpers.hpp"
#include "support.hpp"

namespace kiv::healconf {
namespace {

// Findings point back at the File they were found in, so the root is held here for as long as they
// are.
struct Analysed {
    std::shared_ptr<File> root;
    std::vector<Finding> findings;
    std::string rules; // "rule@line" joined with " "
};

// Each call overwrites t.conf, so cases can share one scratch directory. The default mode 0600
// keeps the finding about readable secrets out of cases that are not about it.
Analysed AnalyseText(const healtest::Scratch& dir, const std::string& text, mode_t mode = 0600) {
    Analysed a;
    const std::string path = dir.Write("t.conf", text, mode);
    auto f = LoadTree(path);
    // Only a file that cannot be loaded ends up here; a syntax error still loads and is reported
    // as a finding.
    if (!f.ok()) throw std::runtime_error(f.error());
    a.root = *f;
    a.findings = Analyse(*a.root);
    // Joined in the order Analyse returns them, so an expected string pins the order of findings
    // as well as their number.
    for (const auto& x : a.findings)
        a.rules += (a.rules.empty() ? "" : " ") + x.Rule + "@" + std::to_string(x.Line);
    return a;
}

// Returns the first match; later findings of the same rule are passed over. The reference points
// into `a`, which must outlive it, and the exception lists what was found instead.
const Finding& Only(const Analysed& a, const std::string& rule) {
    for (const auto& f : a.findings)
        if (f.Rule == rule) return f;
    throw std::runtime_error("no finding " + rule + " in " + a.rules);
}

// Applies every fix of the analysis (or only those of `rule`) and returns the new text.
std::string Healed(Analysed& a, const std::string& rule = {}) {
    // One editor takes all the fixes, so their line numbers keep meaning the lines as loaded, and
    // a fix that collides with an earlier one is dropped whole. Auto is not consulted: fixes
    // offered only on request run here too, while refused ones are skipped.
    Editor e(*a.root);
    for (const auto& f : a.findings)
        if (f.fix && f.fix->Refused.empty() && (rule.empty() || f.Rule == rule))
            e.Apply(f.fix->Apply);
    return e.Result();
}

// A worker that passes every check of its own, so that a case shows only what it adds.
const std::string kOk = "name w; exec /bin/sh; path /tmp; user root; ";

TEST(HealconfRules, FindingsPerCase) {
    healtest::Scratch dir;
    struct Case {
        std::string text;
        std::string rules;
    } cases[] = {
        {"worker { " + kOk + "}", ""},
        {"telemetry off;", "bool-value@1"},
        {"worker { " + kOk + "restart maybe; }", "bool-value@1"},
        {"worker { " + kOk + "instances 2;\ninstances 3; env A=1; env B=2; }", "duplicate-key@1"},
        {"workr { }", "unknown-block@1"},
        {"worker { " + kOk + "frobnicate 1; }", "unknown-key@1"},
        {"worker { exec /bin/sh; path /tmp; }", "worker-name@1 root-path-no-user@1"},
        {"worker { name w; exec /bin/sh; }", "no-path@1"},
        {"worker { name w; path /tmp; user root; }", "worker-exec@1"},
        {"worker { " + kOk + "server unix:/run/a.sock, http://127.0.0.1:80; }", ""},
        {"worker { " + kOk + "server http://:8080; }", "trust-proxy-public@1"},
        {"worker { " + kOk + "server http://0.0.0.0:80;\n trust_proxy false; }", ""},
        {"daemon { gui_port 9000; gui_bind 0.0.0.0; }", "gui-exposed@1"},
        // An empty bind address is loopback to the daemon.
        {"daemon { gui_port 9000; gui_bind \"\"; }", ""},
        {"daemon { gui_port 9000;\n gui_bind; }", ""},
        {"daemon { gui_port 0; gui_bind 0.0.0.0; }", ""},
        {"daemon { gui_port 9000; gui_bind 0.0.0.0; gui_allow_insecure_bind false; }", ""},
        {"daemon { telemetry true; }", "toplevel-in-daemon@1"},
        {"include \"*.conf\";", "include-empty@1"},
        // The reader and the scanner fail on the same line: only the scan's finding.
        {"telemetry true;\nremote_logging false", "syntax@2"},
        // A stray brace ends the daemon's reading; the scanner reports it and goes on.
        {"}\nworker { " + kOk + " }", "syntax@1"},
    };
    for (const auto& c : cases) {
        // The whole string is compared, so an unexpected extra finding fails a case just as a
        // missing one does.
        auto a = AnalyseText(dir, c.text);
        EXPECT_EQ(a.rules, c.rules) << c.text;
    }
}

TEST(HealconfRules, ParseFindingWhenOnlyTheReaderFails) {
    healtest::Scratch dir;
    // Texts and blocks under one key: the daemon's reader refuses, the scanner accepts.
    auto a = AnalyseText(dir, "worker { " + kOk + "}\nworker 1;\n");
    const Finding& f = Only(a, "parse");
    // rfind from position 0 is a prefix test; what follows is the parser's own wording and is left
    // open.
    EXPECT_EQ(f.Msg.rfind("the daemon's parser rejects this config: ", 0), 0u);
    EXPECT_EQ(f.file, a.root.get());
}

TEST(HealconfRules, MessagesAndFixes) {
    healtest::Scratch dir;
    {
        auto a =
            AnalyseText(dir, "worker {\n    name w; exec /bin/sh; user root;\n    cwd  /tmp;\n}\n");
        const Finding& f = Only(a, "unknown-key");
        EXPECT_EQ(f.Msg, "worker ç6-wçR-: unknown key ç11-cwdçR- — the daemon ignores it");
        EXPECT_EQ(f.Detail, "KIV calls this `path`");
        ASSERT_TRUE(f.fix && f.fix->Auto);
        // The preview drops the indentation but keeps the value's column: `cwd` and two spaces
        // take 5, as do `path` and one.
        EXPECT_EQ(f.fix->Preview, (std::vector<std::string>{"- cwd  /tmp;", "+ path /tmp;"}));
    }
    {
        auto a = AnalyseText(dir, "worker { " + kOk + "\nrestart_on_error yes; }");
        const Finding& f = Only(a, "unknown-key");
        ASSERT_TRUE(f.fix);
        EXPECT_EQ(f.fix->Desc, "rename to `restart_err` and write `true`");
        // Key and value change in one fix. `restart_on_error` and its space take 17 columns, so
        // `restart_err`, 11 long, is padded with 6 spaces.
        EXPECT_EQ(Healed(a, "unknown-key"), "worker { " + kOk + "\nrestart_err      true; }");
    }
    {
        auto a = AnalyseText(dir, "workr { }");
        const Finding& f = Only(a, "unknown-block");
        EXPECT_EQ(f.Sev, ErrorSev);
        EXPECT_EQ(f.Detail, "did you mean `worker`?");
        ASSERT_TRUE(f.fix);
        // The block name is a guess from a similar spelling, so the fix is offered but not
        // automatic.
        EXPECT_FALSE(f.fix->Auto);
    }
    {
        auto a = AnalyseText(dir, "worker { " + kOk + "restart \"yes\"; }");
        // The quotes are part of the value replaced, so the new word stands bare.
        EXPECT_EQ(Healed(a), "worker { " + kOk + "restart true; }");
    }
    {
        auto a = AnalyseText(dir, "worker { " + kOk + "\ninstances 2;\ninstances 3; }");
        const Finding& f = Only(a, "duplicate-key");
        EXPECT_EQ(f.Msg, "worker ç6-wçR-: ç11-instancesçR- is set 2 times (lines 2, 3) — the "
                         "daemon reads it as EMPTY");
        // The earlier statement goes and the last one stays. The kept line is shown whole, closing
        // brace included.
        EXPECT_EQ(f.fix->Preview,
                  (std::vector<std::string>{"- instances 2;", "  instances 3; }   (kept)"}));
    }
    {
        auto a = AnalyseText(dir, "daemon {\n    telemetry true;\n}\n");
        EXPECT_EQ(Healed(a), "daemon {\n}\ntelemetry true;\n");
    }
    {
        auto a =
            AnalyseText(dir, "worker {\n    name w;\n    exec /bin/sh;\n    path     /tmp;\n}\n");
        // The new line follows the `path` line and copies its layout: four spaces of indentation,
        // and the value 9 columns after the key starts.
        EXPECT_EQ(Healed(a, "root-path-no-user"), "worker {\n    name w;\n    exec /bin/sh;\n    "
                                                  "path     /tmp;\n    user     root;\n}\n");
    }
    {
        auto a =
            AnalyseText(dir, "worker { " + kOk + "\n  restart_err true;\n  max_err_restarts 5;\n}");
        // Placed after the limit it belongs to and lined up with it: `max_err_restarts` and its
        // space take 17 columns, so `err_grace`, 9 long, gets 8 spaces.
        EXPECT_EQ(Healed(a, "err-limit-no-grace"),
                  "worker { " + kOk +
                      "\n  restart_err true;\n  max_err_restarts 5;\n  err_grace        5000;\n}");
    }
}

TEST(HealconfRules, FixesEditTheStatementsOwnText) {
    healtest::Scratch dir;
    // Each text holds a second candidate for the edit or an unusual layout, so a plain search and
    // replace on the line would give a different result.
    struct Case {
        std::string text, healed;
    } cases[] = {
        // The rename takes the key where the statement starts, not the first "cwd" on the line.
        {"worker { exec /bin/sh; user root;\n  name cwd; cwd /x; }",
         "worker { exec /bin/sh; user root;\n  name cwd; path /x; }"},
        {"worker { name w; exec /bin/sh; user root;\n  env X=/srv/cwd; cwd /tmp; }",
         "worker { name w; exec /bin/sh; user root;\n  env X=/srv/cwd; path /tmp; }"},
        // The value replaced is the statement's own, not the last "1" on the line.
        {"worker { " + kOk + "\nrestart 1; instances 10; }",
         "worker { " + kOk + "\nrestart true; instances 10; }"},
        // Colons after a key go with it: the new key never leaves ": value" behind.
        {"worker { name w; exec /bin/sh; user root;\n  cwd: /tmp; }",
         "worker { name w; exec /bin/sh; user root;\n  path /tmp; }"},
        {"telemetry\n   off;", "telemetry\n   false;"},
    };
    for (const auto& c : cases) {
        auto a = AnalyseText(dir, c.text);
        // Heals only the rule of the first finding, which keeps fixes of other rules out of the
        // comparison. Each text must therefore yield at least one finding.
        EXPECT_EQ(Healed(a, a.findings.front().Rule), c.healed) << c.text;
    }
}

// A foreign key whose name the block already holds (or one that an earlier foreign key's
// rename gives it) is not renamed: that would set the key twice, which the daemon reads as
// EMPTY. Removing it instead is offered, never applied unasked.
TEST(HealconfRules, ARenameThatWouldSetAKeyTwiceBecomesARemovalOnRequest) {
    healtest::Scratch dir;
    const std::string w = "worker {\n    name w; exec /bin/sh; user root;\n";
    struct Case {
        std::string text;
        int line; // of the finding looked at
        std::string detail, desc;
        // False for the removals: dropping a statement loses what someone wrote, so it waits for a
        // decision.
        bool autoFix;
        std::string healed; // with every fix of the text applied
    } cases[] = {
        {w + "    cwd  /srv/app;\n    path /tmp;\n}\n", 3,
         "KIV calls this `path`, but line 4 already sets `path` — renaming would set it twice, "
         "and the daemon would read both as EMPTY",
         "remove it (line 4 already sets `path`)", false, w + "    path /tmp;\n}\n"},
        {w + "    restart_err true;\n    restart_on_error yes;\n}\n", 4,
         "KIV calls this `restart_err`, but line 3 already sets `restart_err` — renaming would "
         "set it twice, and the daemon would read both as EMPTY",
         "remove it (line 3 already sets `restart_err`)", false, w + "    restart_err true;\n}\n"},
        // Two foreign names of one key: the first is renamed, the second would repeat it.
        {w + "    cwd /tmp;\n    dir /srv;\n}\n", 4,
         "KIV calls this `path`, but line 3 (`cwd`) becomes `path` through its own fix — "
         "renaming would set it twice, and the daemon would read both as EMPTY",
         "remove it (line 3 (`cwd`) becomes `path` through its own fix)", false,
         w + "    path /tmp;\n}\n"},
        // A key that may repeat is renamed as before.
        {w + "    env A=1;\n    environment B=2;\n}\n", 4, "KIV calls this `env`",
         "rename to `env`", true, w + "    env A=1;\n    env         B=2;\n}\n"},
        // A guessed key is held to the same rule, at the top level too.
        {w + "    path /tmp;\n    pathh /srv;\n}\n", 4,
         "did you mean `path`? line 3 already sets `path` — renaming would set it twice, and the "
         "daemon would read both as EMPTY",
         "remove it (line 3 already sets `path`)", false, w + "    path /tmp;\n}\n"},
        {"telemetry false;\ntelemetri true;\n", 2,
         "did you mean `telemetry`? line 1 already sets `telemetry` — renaming would set it "
         "twice, and the daemon would read both as EMPTY",
         "remove it (line 1 already sets `telemetry`)", false, "telemetry false;\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = AnalyseText(dir, c.text);
        const Finding* f = nullptr;
        for (const auto& x : a.findings)
            if (x.Rule == "unknown-key" && x.Line == c.line) f = &x;
        // Stops before the dereferences below, and lists the findings that did come out.
        ASSERT_TRUE(f && f->fix) << a.rules;
        EXPECT_EQ(f->Detail, c.detail);
        EXPECT_EQ(f->fix->Desc, c.desc);
        EXPECT_EQ(f->fix->Auto, c.autoFix);
        // Removals run here although they are not automatic. Where the key may repeat, the rename
        // keeps the column: `environment` and a space take 12, so `env` gets 9 spaces.
        EXPECT_EQ(Healed(a, "unknown-key"), c.healed);
    }
}

// What --yes does to the file a person wrote: the worker keeps the path it had.
TEST(HealconfRules, YesLeavesAWorkingFileWorking) {
    healtest::Scratch dir;
    const std::string text = "worker {\n    name w;\n    exec /bin/sh;\n    user root;\n"
                             "    cwd /srv/app;\n    path /tmp;\n    restart_err true;\n"
                             "    restart_on_error yes;\n}\n";
    dir.Write("t.conf", text, 0600);
    // The bare file name resolves because Scratch makes its directory the working directory.
    auto r = healtest::RunDoctor({"t.conf", "--yes"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(kivtest::ReadFile(dir / "t.conf"), text);
    // The two are `cwd` beside `path` and `restart_on_error` beside `restart_err`. Their fixes are
    // removals, which --yes does not apply, so the file keeps its text and the status is still 0.
    EXPECT_NE(r.out.find("2 need a decision"), std::string::npos) << r.out;
}

TEST(HealconfRules, HealedTextReadsBackAsMeant) {
    healtest::Scratch dir;
    // Combines loose booleans, a foreign key and a top-level key inside `daemon`. The semicolon
    // within the quotes must survive the move out of that block.
    auto a = AnalyseText(dir, "telemetry off;\ndaemon {\n  remote_logging \"a;b\";\n}\n"
                              "worker { name w; exec /bin/sh; user root;\n  cwd /tmp;\n"
                              "  restart  on; }\n");
    const std::string healed = Healed(a);
    config_parser::VisitedFiles visited;
    auto cfg = config_parser::Parse(healed, dir.path(), visited);
    ASSERT_TRUE(cfg.ok()) << cfg.error() << "\n" << healed;
    EXPECT_EQ(cfg->GetString("telemetry"), "false");
    // Found under its plain name, which shows that the statement left the `daemon` block; keys
    // within a block are read as `block:key`.
    EXPECT_EQ(cfg->GetString("remote_logging"), "a;b");
    EXPECT_EQ(cfg->GetString("worker:path"), "/tmp");
    EXPECT_EQ(cfg->GetString("worker:restart"), "true");
    EXPECT_EQ(cfg->GetString("worker:name"), "w");
}

TEST(HealconfRules, DeletionThatWouldTakeOtherStatementsIsRefused) {
    healtest::Scratch dir;
    {
        auto a =
            AnalyseText(dir, "worker { " + kOk + "\ninstances 2; restart true;\ninstances 3; }");
        const Finding& f = Only(a, "duplicate-key");
        EXPECT_FALSE(f.fix->Refused.empty());
    }
    {
        // The block's braces share the line with the statement, so removing the line would take
        // the block too.
        auto a = AnalyseText(dir, "daemon { telemetry true; }\n");
        EXPECT_FALSE(Only(a, "toplevel-in-daemon").fix->Refused.empty());
    }
    {
        // A trailing comment is no other statement and does not stand in the way of the deletion.
        auto a = AnalyseText(dir, "daemon {\n  telemetry true;  # moved\n}\n");
        EXPECT_TRUE(Only(a, "toplevel-in-daemon").fix->Refused.empty());
    }
}

TEST(HealconfRules, SecretsInAWorldReadableFile) {
    healtest::Scratch dir;
    auto a = AnalyseText(dir, "worker { " + kOk + "env API_KEY=abc; }\n", 0644);
    const Finding& f = Only(a, "secrets-readable");
    EXPECT_EQ(f.Line, 0);
    EXPECT_EQ(f.Msg,
              "t.conf holds 1 secret-looking value(s) and is readable by everyone (mode 644)");
    EXPECT_EQ(f.fix->Desc, "chmod 640");
    EXPECT_EQ(a.findings.front().Rule, "secrets-readable");
    auto b = AnalyseText(dir, "daemon {\n  gui_password: x;\n}\n", 0604);
    // Only the last digit is cleared: 644 becomes 640, keeping the group's read bit, and 604
    // becomes 600. The colon after the key does not hide the secret.
    EXPECT_EQ(Only(b, "secrets-readable").fix->Desc, "chmod 600");
}

TEST(HealconfRules, DuplicateNameAcrossIncludesAndSortOrder) {
    healtest::Scratch dir;
    auto f = LoadTree(dir / "inc/root.conf");
    ASSERT_TRUE(f.ok());
    auto findings = Analyse(**f);
    std::vector<std::string> got;
    // Paths are shortened relative to the working directory, here the scratch directory, so the
    // expected strings hold wherever it was created.
    for (const auto& x : findings)
        got.push_back(rel(x.file->Path) + ":" + x.Rule + "@" + std::to_string(x.Line));
    // Sorted by path, then by line: both files under inc/conf.d come before inc/root.conf, whose
    // findings run 0, 3, 6.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "inc/conf.d/a.conf:duplicate-name@2",
                       "inc/conf.d/b.conf:syntax@5",
                       "inc/root.conf:syntax@0",
                       "inc/root.conf:include-empty@3",
                       // The daemon's reader names the closing brace's line, so both show.
                       "inc/root.conf:parse@6",
                   }))
        << ::testing::PrintToString(got);
}

TEST(HealconfRules, SmallFunctions) {
    EXPECT_EQ(lineOf("line 7: x"), 7);
    // 0 stands for a message that names no line.
    EXPECT_EQ(lineOf("nothing"), 0);
    // Quotes and letter case do not matter. The second half of the pair tells whether the word was
    // recognised, so a caller must check it before using the first.
    EXPECT_EQ(looseBool("\"Enabled\""), (std::pair<std::string, bool>{"true", true}));
    EXPECT_EQ(looseBool("off"), (std::pair<std::string, bool>{"false", true}));
    EXPECT_FALSE(looseBool("maybe").second);
    EXPECT_TRUE(isPublicListener("http://0.0.0.0:80"));
    EXPECT_TRUE(isPublicListener("tcp://[::]:80"));
    EXPECT_FALSE(isPublicListener("http://[::1]:80"));
    EXPECT_FALSE(isPublicListener("'http://127.0.0.2:80'"));
    EXPECT_FALSE(isPublicListener("unix:/run/x.sock"));
    EXPECT_FALSE(isPublicListener("0.0.0.0:80")); // not a URL
    // Octal digits without the leading zero, as they appear in messages and in chmod fixes.
    EXPECT_EQ(fmtMode(0644), "644");
}

} // namespace
} // namespace kiv::healconf
