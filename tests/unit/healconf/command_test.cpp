/*
 * Runs the healconf command on small files in a scratch folder and compares its output, exit
 * status and the file content left behind. Most tests go through RunDoctor with arguments and,
 * where questions are expected, prepared answers; one calls Run directly because its output
 * callback has to interfere in the middle of the run. The cases move from argument errors through
 * check-only, automatic and interactive repairs to colliding fixes, failed writes and the
 * recognition of PM2 files.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "global/paths.hpp"
#include "healconf/healconf.hpp"
#include "helpers.hpp"
#include "support.hpp"

namespace kiv::healconf {
namespace {

using healtest::RunDoctor;

// Compares with the checked-in golden file; KIV_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& name, const std::string& got) {
    const std::string path = kivtest::FixturesDir() + "/healconf/" + name;
    // Only the presence of the variable is tested, so even the value 0 rewrites the file. Nothing
    // is compared in that mode.
    if (std::getenv("KIV_UPDATE_GOLDEN")) {
        // The temporary stream is closed at the end of this statement, which flushes the text to
        // disk.
        std::ofstream(path, std::ios::binary) << got;
        return;
    }
    EXPECT_EQ(got, kivtest::ReadFile(path)) << "golden " << name;
}

TEST(HealconfCommand, OptionErrorsComeFirst) {
    // The file does not exist either, so a complaint about the flag proves that arguments are
    // checked before the file is opened.
    auto r = RunDoctor({"/nonexistent.conf", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ç196-✗çR- unknown flag ç11--xçR-\n  ç51-→çR- Usage: ç11-kiv healconf "
                     "[file] [--yes] [--check] [--output <file>]çR-\n");
    // A lone "-" is treated as an unknown flag, not as a request to read standard input.
    r = RunDoctor({"-"}, "", false, "convert");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("unknown flag ç11--çR-"), std::string::npos);
    r = RunDoctor({}, "", false, "convert");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ç196-✗çR- PM2 config path is missing\n  ç51-→çR- Usage: ç11-kiv convert "
                     "<ecosystem.config.js|json> [output]çR-\n");
    r = RunDoctor({"/nonexistent.conf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("ç196-✗çR- /nonexistent.conf: ", 0), 0u) << r.out;
}

TEST(HealconfCommand, CheckReportsEverythingAndChangesNothing) {
    healtest::Scratch dir;
    for (const std::string name : {"worker_rules", "daemon", "swallow", "secrets"}) {
        const std::string before = kivtest::ReadFile(dir / (name + ".conf"));
        // The --output option is given as well, to show that --check wins and no such file
        // appears.
        auto r = RunDoctor({name + ".conf", "--check", "--output", "ignored.conf"});
        ExpectGolden(name + ".check", r.out);
        // The findings in secrets do not count towards a failing status, while those in the other
        // three do.
        EXPECT_EQ(r.status, name == "secrets" ? 0 : 1) << name;
        EXPECT_EQ(kivtest::ReadFile(dir / (name + ".conf")), before);
        EXPECT_FALSE(std::filesystem::exists(dir / "ignored.conf"));
    }
}

TEST(HealconfCommand, YesAppliesAutomaticFixesWithBackupAndRecheck) {
    healtest::Scratch dir;
    auto r = RunDoctor({"swallow.conf", "--yes"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(kivtest::ReadFile(dir / "swallow.conf"),
              "worker {\n    name api;\n    exec /bin/sh;\n    instances 2;\n    path /tmp;\n"
              "    user root;\n}\n");
    EXPECT_NE(r.out.find("2 error(s), 0 warning(s), 0 note(s) — ç82-2 fixedçR-\n"),
              std::string::npos)
        << r.out;
    // Only the start of the backup name is compared, as what follows ".bak-" is not fixed here.
    EXPECT_NE(r.out.find("  ç51-→çR- backup: ç244-" + (dir / "swallow.conf.bak-")),
              std::string::npos);
    EXPECT_TRUE(r.out.ends_with("  ç51-→çR- apply with ç11-sudo kiv load swallow.confçR-\n"));
    // Nothing is left to fix.
    EXPECT_EQ(RunDoctor({"swallow.conf"}).out,
              "Checking ç6-swallow.confçR-\nç82-✔çR- nothing to heal\n");
}

TEST(HealconfCommand, YesLeavesInteractiveFixesUndecided) {
    healtest::Scratch dir;
    auto r = RunDoctor({"worker_rules.conf", "--yes"});
    EXPECT_EQ(r.status, 1);
    // The text is cut before the backup line, which names a path in the scratch folder and so
    // cannot be part of a stored golden file. Without such a line, find gives npos and the whole
    // output is compared.
    ExpectGolden("worker_rules.yes", r.out.substr(0, r.out.find("  ç51-→çR- backup: ")));
    EXPECT_NE(r.out.find("error(s) still need you"), std::string::npos);
}

TEST(HealconfCommand, AnswersAllSafeAndQuit) {
    healtest::Scratch dir;
    // Three statements need attention: the misspelt "instancs", "cwd" in place of "path", and "on"
    // in place of "true". The three runs below differ only in the answers given.
    const std::string text = "worker {\n    name w;\n    exec /bin/sh;\n    user root;\n"
                             "    instancs 2;\n    cwd /tmp;\n    restart on;\n}\n";
    dir.Write("a.conf", text, 0600);
    // "a" on a fix that is not automatic declines it; later automatic fixes need no question.
    auto r = RunDoctor({"a.conf"}, "a\n", true);
    EXPECT_EQ(r.status, 0) << r.out;
    // The misspelling stays because its fix was declined, while the other two fixes are applied,
    // hence 2 fixed and 1 declined.
    EXPECT_EQ(kivtest::ReadFile(dir / "a.conf"),
              "worker {\n    name w;\n    exec /bin/sh;\n    user root;\n    instancs 2;\n"
              "    path /tmp;\n    restart true;\n}\n");
    EXPECT_NE(r.out.find("— ç82-2 fixedçR-, 1 declined\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("apply?"), r.out.rfind("apply?")); // one question asked

    dir.Write("b.conf", text, 0600);
    // Quitting declines the question at hand and leaves the other two open. Nothing is written,
    // and three warnings alone still give status 0.
    r = RunDoctor({"b.conf"}, "q\n", true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kivtest::ReadFile(dir / "b.conf"), text);
    EXPECT_NE(r.out.find("0 error(s), 3 warning(s), 0 note(s), 1 declined, 2 need a decision "
                         "(run interactively)\n"),
              std::string::npos)
        << r.out;

    // Answers run out: every later question reads an empty answer.
    dir.Write("c.conf", text, 0600);
    // One "y" accepts one fix. The empty answers that follow count as refusals, so the other two
    // are declined.
    r = RunDoctor({"c.conf"}, "y\n", true);
    EXPECT_NE(r.out.find("— ç82-1 fixedçR-, 2 declined\n"), std::string::npos) << r.out;
}

TEST(HealconfCommand, CollidingFixesAreNotApplied) {
    healtest::Scratch dir;
    // Both fixes replace line 2: the rename and the missing ";".
    dir.Write("a.conf",
              "worker { name w; exec /bin/sh; user root;\n    cwd /tmp\n    restart true;\n}\n",
              0600);
    // Both fixes are accepted by --yes, but they touch the same line, so one is applied and the
    // other is reported and counted as declined.
    auto r = RunDoctor({"a.conf", "--yes"});
    EXPECT_NE(r.out.find("ç196-✗ not applied: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("— ç82-1 fixedçR-, 1 declined"), std::string::npos) << r.out;
    std::size_t ticks = 0;
    // Counts the tick marks by searching again from one byte past the last hit. A second tick
    // would mean that the rejected fix was also shown as done.
    for (std::size_t at = r.out.find("ç82-✔ "); at != std::string::npos;
         at = r.out.find("ç82-✔ ", at + 1))
        ++ticks;
    EXPECT_EQ(ticks, 1u) << r.out;

    // A duplicate whose line holds another statement keeps both.
    const std::string shared = "worker { name w; exec /bin/sh; user root;\n"
                               "    instances 2; restart true;\n    instances 3;\n}\n";
    dir.Write("b.conf", shared, 0600);
    r = RunDoctor({"b.conf"}, "y\n", true);
    EXPECT_NE(r.out.find("ç196-✗ not applied: keep the last one (line 3) and remove the "
                         "othersçR- (its lines hold other statements)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(kivtest::ReadFile(dir / "b.conf"), shared);
}

TEST(HealconfCommand, WithoutAFileChecksTheUsersRootConfiguration) {
    struct stat st {};
    // The expected output names the file set below, which can only be relied on where the machine
    // has no system-wide configuration.
    if (::stat("/etc/kiv/kiv.conf", &st) == 0) GTEST_SKIP() << "/etc/kiv/kiv.conf exists";
    healtest::Scratch dir;
    const std::string saved = global::ConfigFile;
    global::ConfigFile =
        dir.Write("config.conf", "worker { name w; exec /bin/sh; path /tmp; user root; }\n", 0600);
    auto r = RunDoctor({});
    // The global path is put back before the expectations, so later tests see the original
    // whatever the outcome.
    global::ConfigFile = saved;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Checking ç6-config.confçR-\nç82-✔çR- nothing to heal\n");
}

TEST(HealconfCommand, AFileThatCannotBeWrittenEndsTheRun) {
    healtest::Scratch dir;
    dir.Write("a.conf", "telemetry off;\n", 0600);
    // Changed between the check and the write: left alone, status 1, no summary.
    RunOptions o;
    o.Command = "healconf";
    o.Args = {"a.conf", "--yes"};
    std::string out;
    bool changed = false;
    // The callback sees the "✔ write" line before the file is replaced and uses that moment to
    // store different content. The flag limits this to one change.
    o.Out = [&](std::string_view s) {
        out += s;
        if (!changed && s.find("✔ write") != std::string_view::npos) {
            dir.Write("a.conf", "telemetry no;\n", 0600);
            changed = true;
        }
    };
    EXPECT_EQ(kiv::healconf::Run(o), 1);
    EXPECT_NE(out.find("ç196-✗çR- could not write " + (dir / "a.conf") + ": "), std::string::npos)
        << out;
    EXPECT_EQ(out.find("error(s),"), std::string::npos);
    // The content stored in the meantime must survive, as overwriting it would lose someone else's
    // edit.
    EXPECT_EQ(kivtest::ReadFile(dir / "a.conf"), "telemetry no;\n");
}

TEST(HealconfCommand, LineLabels) {
    healtest::Scratch dir;
    dir.Write("a.conf", "\n\n\n\n\n\ntelemetry off;\n", 0644);
    dir.Write("b.conf", "daemon {\n  gui_password x;\n}\n", 0644);
    auto r = RunDoctor({"a.conf", "--check"});
    EXPECT_NE(r.out.find("ç244-line 7   çR- top level"), std::string::npos) << r.out;
    r = RunDoctor({"b.conf", "--check"});
    EXPECT_NE(r.out.find("ç244-        çR- b.conf holds 1"), std::string::npos) << r.out;
}

TEST(HealconfCommand, RecognisesPM2Files) {
    healtest::Scratch dir;
    dir.Write("a.conf", "worker { }\n");
    dir.Write("b", "  [ {\"name\": \"x\"} ]");
    dir.Write("c", "// x\nmodule.exports = {apps: []};\n");
    // These three are decided by content: a worker block is not PM2, while an array after leading
    // blanks and a module.exports assignment are.
    EXPECT_FALSE(isPM2(dir / "a.conf"));
    EXPECT_TRUE(isPM2(dir / "b"));
    EXPECT_TRUE(isPM2(dir / "c"));
    // None of these files exists, so the name alone must decide, whatever the case of its
    // extension.
    for (const char* name : {"x.JS", "x.cjs", "x.mjs", "x.json", "nowhere.d/x.js"})
        EXPECT_TRUE(isPM2(dir / name)) << name;
    // Only the last part of the path counts; an extension on a folder does not.
    EXPECT_FALSE(isPM2(dir / "x.js.d/file"));
}

} // namespace
} // namespace kiv::healconf
