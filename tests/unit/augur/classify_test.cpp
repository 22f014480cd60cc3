// The language of a failed child and the hints its stderr gives: tables of the rules, the
// texts the interpreters on this machine really print, and fixtures for those that are not
// installed here.
#include <fcntl.h>

#include <string>

#include "helpers.hpp"

using namespace kiv::augur;
namespace augur = kiv::augur;
using augurtest::HintPairs;
using augurtest::pairs;

namespace {

// Short forms of the two severities, to keep the tables below readable. They are ints, so that
// they compare directly with the severity of a hint as well as filling the pairs of an expected
// list.
constexpr int P = Possible;
constexpr int D = Definite;

// The hint texts of three general rules, kept here because several tests expect them whole. The
// marks ç11- and çR- around a command or setting are part of the text and are compared literally,
// so a change of markup in the rules has to be made here too.
const std::string kPortHint =
    "port is already in use — another process owns it (try ç11-ss -lntp | grep :PORTçR-)";
const std::string kRefusedHint =
    "a dependency (db, redis, …) refused the connection — is it running?";
const std::string kPermissionHint =
    "permission denied — check file/socket ownership and the ç11-userçR- setting in kiv.conf";

// Calls classify directly with the language the row names, so a wrong guess in the language
// detection cannot disturb the table of rules. The last two arguments are the same for all rows.
HintPairs classified(const std::string& lang, const std::string& stderrText) {
    return pairs(classify(lang, stderrText, 1, ""));
}

// ReadFile gives an empty string when the file cannot be opened, so a caller has to check for
// empty text before it trusts a result drawn from it.
std::string fixture(const std::string& name) {
    return kivtest::ReadFile(kivtest::FixturesDir() + "/augur/stderr/" + name);
}

} // namespace

// The rows fix how a path is reduced to a name: "/usr/local/bin/Node18.EXE" loses its directory,
// its case, its suffix and its digits and leaves "node". Near misses are listed too: "go-server"
// counts as go but "gofmt" as nothing, while "shiny-server" does count as bash. An empty result
// means the executable tells nothing.
TEST(AugurLanguage, FromTheExecutable) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"/usr/local/bin/Node18.EXE", "node"},
        {"python3.12", "python"},
        {"bundle", "ruby"},
        {"bunx", "node"},
        {"deno", "node"},
        {"ts-node", "node"},
        {"/usr/bin/perl5.36", "perl"},
        {"php-fpm", "php"},
        {"rake", "ruby"},
        {"ruby3.1", "ruby"},
        {"java", "java"},
        {"go", "go"},
        {"go-server", "go"},
        {"gofmt", ""},
        {"shiny-server", "bash"},
        {"zsh", "bash"},
        {"ash", "bash"},
        {"npm", ""},
        {"./server.exe.exe", ""}, // one ".exe" comes off: "server.exe" names nothing
    };
    // A failed row does not stop the loop, and the name streamed after it tells which one it was.
    for (const auto& [exec, lang] : cases)
        EXPECT_EQ(langFromExec(exec), lang) << exec;
}

// Each row is a text and the language it must give, with an empty string for no verdict. Besides
// the markers themselves the rows fix where they may stand: "panic:" counts at the very start but
// not after a log line, and a marker past the first 1024 bytes does not count.
TEST(AugurLanguage, FromTheFirstKilobyteOfStderr) {
    // As long as the window that is searched. A marker put after all 1024 bytes lies wholly
    // outside it, while 1008 bytes and the 16 of MODULE_NOT_FOUND fill it exactly, so that row
    // fails if the window shrinks by even one byte.
    const std::string pad(1024, 'x');
    const std::pair<std::string, const char*> cases[] = {
        {"code: 'MODULE_NOT_FOUND'", "node"},
        {"Node.js v20.20.2", "node"},
        {"Traceback (most recent call last):", "python"},
        {"Can't locate Foo.pm", "perl"},
        {"Can't locate", ""}, // the trailing blank belongs to the text
        {"died at -e line 3.", "perl"},
        {"PHP Parse error: x", "php"},
        {"x (RuntimeError)", "ruby"},
        {"Exception in thread \"main\"", "java"},
        {"panic: boom", "go"},
        {"log line\npanic: boom", ""}, // only at the very start
        // Earlier rows win: a node trace mentioning a Python traceback is still node.
        {"Traceback (most recent call last) node:internal/x", "node"},
        {pad + "MODULE_NOT_FOUND", ""},
        {pad.substr(0, 1008) + "MODULE_NOT_FOUND", "node"}, // ends at byte 1024
    };
    // The texts are cut to 60 bytes in the failure message because two of them are filled up with
    // about a kilobyte of padding.
    for (const auto& [text, lang] : cases)
        EXPECT_EQ(langFromStderr(text), lang) << text.substr(0, 60);
    // DetectLanguage joins the two sources tested above. "python3" settles the matter although the
    // text points to node; "./app" names no language, so the same text decides.
    EXPECT_EQ(DetectLanguage("python3", "MODULE_NOT_FOUND"), "python") << "the executable wins";
    EXPECT_EQ(DetectLanguage("./app", "MODULE_NOT_FOUND"), "node");
}

// The whole list is compared, so an extra hint, a lost one or a changed order fails the row. Order
// follows the rules and not the text: in the row with ECONNREFUSED before "Address Already In Use"
// the port hint still comes first. A rule gives one hint however often it matches, as with the two
// missing modules, and a specific hint stands in for vaguer ones: the row naming 'express' also
// holds MODULE_NOT_FOUND and ENOENT but expects a single hint.
TEST(AugurClassify, RulesOfEachLanguage) {
    const struct {
        const char* lang;
        std::string text;
        // An empty list is an expectation as well: no rule may match.
        HintPairs want;
    } cases[] = {
        {"node", "", {}},
        {"node",
         "Error: Cannot find module 'express'\nRequire stack:\n  code: 'MODULE_NOT_FOUND'\n"
         "ENOENT somewhere",
         {{D, "missing node module ç11-expressçR- — run ç11-npm installçR- (or check "
              "NODE_PATH)"}}},
        {"node",
         "Cannot find module 'first'\nCannot find module 'second'",
         {{D, "missing node module ç11-firstçR- — run ç11-npm installçR- (or check NODE_PATH)"}}},
        {"node",
         "code: 'MODULE_NOT_FOUND'\nSyntaxError: Unexpected token",
         {{D, "a required node module is missing — run ç11-npm installçR- in the worker path"},
          {D, "syntax error in worker source — see the trace above for file/line"}}},
        {"node",
         "Error: ENOENT: no such file or directory, open 'conf.json'",
         {{P, "a file or path referenced at startup is missing — see the trace above"}}},
        {"python",
         "ModuleNotFoundError: No module named 'flask'\nNameError: name 'x' is not defined",
         {{D, "missing Python module ç11-flaskçR- — run ç11-pip install flaskçR- (or activate the "
              "right venv)"},
          {P, "Python NameError — undefined variable at module scope"}}},
        {"python",
         "ImportError: No module named yaml.loader",
         {{D, "missing Python module ç11-yaml.loaderçR- — run ç11-pip install yaml.loaderçR-"}}},
        {"python",
         "IndentationError: unexpected indent\nSyntaxError: x",
         {{D, "Python syntax error — see the traceback above for file/line"},
          {D, "Python indentation error — mixed tabs/spaces?"}}},
        {"perl",
         "Can't locate Foo/Bar.pm in @INC (you may need to install the Foo::Bar module)\n"
         "BEGIN failed--compilation aborted at app.pl line 3.",
         {{D, "missing Perl module ç11-Foo::BarçR- — install via ç11-cpan Foo::BarçR- (or check "
              "@INC)"},
          {P, "compilation aborted in a BEGIN/use block — usually a missing module loaded above"}}},
        {"perl",
         "syntax error at app.pl line 12, near \"}\"",
         {{D, "Perl syntax error at ç11-app.pl:12çR-"}}},
        {"go",
         "starting\npanic: boom\n",
         {{D, "Go panic — see the goroutine stack above for the trigger"}}},
        {"go", "no panic: here", {}},
        {"bash",
         "./start.sh: line 3: gunicorn: command not found",
         {{D, "command ç11-gunicornçR- not found in PATH — install it or set an absolute path"}}},
        // The general rules: once each, in their order, whatever the language.
        {"node",
         "Error: listen EADDRINUSE: address already in use :::3000\nEACCES",
         {{P, kPortHint}, {P, kPermissionHint}}},
        {"", "Permission denied", {{P, kPermissionHint}}},
        {"",
         "ECONNREFUSED 127.0.0.1:6379 / Address Already In Use",
         {{P, kPortHint}, {P, kRefusedHint}}},
        // Captures are the bytes as written, whatever their encoding.
        {"node",
         "Cannot find module 'caf\xe9'",
         {{D, "missing node module ç11-caf\xe9çR- — run ç11-npm installçR- (or check NODE_PATH)"}}},
        // A classifier reads the text as written, the general rules the lower-cased copy.
        {"node", "cannot find module 'x'", {}},
        // What a child printed never drives the terminal nor opens markup in the reply.
        {"node",
         "Cannot find module 'ev\x1b[2Jilç196-✗'",
         {{D, "missing node module ç11-ev?[2Jil?196-✗çR- — run ç11-npm installçR- (or check "
              "NODE_PATH)"}}},
    };
    // Both the language and the text are printed on failure, since several rows share a language.
    for (const auto& c : cases)
        EXPECT_EQ(classified(c.lang, c.text), c.want) << c.lang << ": " << c.text;
}

// The kilobyte limit holds for guessing the language, not for the general rules, which must still
// find a match further on.
TEST(AugurClassify, LanguageUnknownPastTheFirstKilobyte) {
    // The marker starts at offset 2000, well past the 1024 bytes searched for a language. Were it
    // seen, the language would be node and a node hint would join the list.
    const std::string text = std::string(2000, '.') + "MODULE_NOT_FOUND connection refused";
    // Goes through Diagnose and not classify, because here the detection of the language is part
    // of what is tested.
    auto d = augur::Diagnose(augurtest::inputWith([&](DiagnoseInput& in) {
        in.Exec = "./app";
        in.Stderr = text;
    }));
    EXPECT_EQ(d.language, "");
    EXPECT_EQ(pairs(d.hints), (HintPairs{{P, kRefusedHint}}));
}

// The languages whose interpreters this machine does not have: texts as they print them.
TEST(AugurClassify, FixturesOfPhpRubyJavaGo) {
    // Shared by the rows for two ruby versions, whose reports differ in wording but must lead to
    // the same hint.
    const char* const kSinatraHint = "missing Ruby gem/file ç11-sinatraçR- — try ç11-gem install "
                                     "sinatraçR- (or ç11-bundle installçR-)";
    const struct {
        const char* file;
        // Left empty where the language has to come from the text itself, which tests the
        // detection along with the rules.
        const char* exec;
        HintPairs want;
    } cases[] = {
        {"php_missing_class.txt",
         "php",
         {{D, "missing PHP class ç11-Monolog\\LoggerçR- — check autoloader / composer / "
              "namespace"}}},
        {"php_undefined_function.txt",
         "php",
         {{D, "undefined PHP function ç11-mb_strlençR- — check the PHP extension is enabled or "
              "the require/use line"}}},
        {"php_parse.txt", "php", {{D, "PHP parse error at ç11-/srv/app/index.php:12çR-"}}},
        {"php_require.txt",
         "", // known from "PHP Warning"
         {{D, "PHP failed to require ç11-vendor/autoload.phpçR- — check include_path / file "
              "presence"}}},
        {"ruby_load.txt",
         "rake",
         {{D, "missing Ruby gem/file ç11-rspec/core/rake_taskçR- — try ç11-gem install "
              "rspec/core/rake_taskçR- (or ç11-bundle installçR-)"}}},
        // ruby's own report names the class after the file: 2.7 and 3.1 as they print it.
        {"ruby2_missing_gem.txt", "ruby", {{D, kSinatraHint}}},
        {"ruby3_missing_gem.txt", "", {{D, kSinatraHint}}}, // known from "LoadError"
        {"ruby_syntax.txt", "ruby", {{D, "Ruby syntax error — see the trace above"}}},
        {"java_main_class.txt",
         "java",
         {{D, "Java main class not loadable — check ç11--cpçR- / jar manifest"},
          {D, "missing Java class ç11-com.example.MainçR- — add the jar to the classpath"}}},
        {"java_no_class_def.txt",
         "", // known from "Exception in thread"
         {{D, "missing Java class ç11-org.slf4j.LoggerFactoryçR- — add the jar to the classpath"},
          {D, "Java NoClassDefFoundError for ç11-org/slf4j/LoggerFactoryçR- — class present at "
              "compile-time but missing at runtime"}}},
        {"java_version.txt",
         "java",
         {{D, "Java class compiled for a newer JVM than the one running — upgrade the JRE or "
              "recompile lower"}}},
        {"go_nil_panic.txt",
         "", // known from the leading "panic:"
         {{D, "Go panic — see the goroutine stack above for the trigger"},
          {P, "nil-pointer dereference — a value expected to be set was nil"}}},
    };
    for (const auto& c : cases) {
        const std::string text = fixture(c.file);
        // A missing fixture would otherwise look like a classifier that found nothing. The
        // assertion ends the test here, so later rows are not run.
        ASSERT_FALSE(text.empty()) << c.file;
        // The parameter of the lambda hides the variable being declared, so the assignments inside
        // go to the input that is being built.
        auto in = augurtest::inputWith([&](DiagnoseInput& in) {
            in.Exec = c.exec;
            in.Stderr = text;
        });
        // The language is not compared on its own; a wrong one shows up as missing language hints.
        EXPECT_EQ(pairs(augur::Diagnose(in).hints), c.want) << c.file;
    }
}

namespace {

// What `command` prints when run in a directory holding `file` with `content`.
struct Ran {
    std::string language;
    HintPairs hints;
    // Kept so that a failed expectation can print what the interpreter really said, as its wording
    // may differ between versions.
    std::string output;
};
// Writes the script into a fresh directory, runs the command there and hands what was captured to
// Diagnose as the child's stderr. Commands name the script relatively, so an error location reads
// "app.pl:1" and not a random temporary path, which an expected hint could not contain.
Ran runAndDiagnose(const std::string& exec, const std::string& command, const std::string& file,
                   const std::string& content) {
    // Has to live until Diagnose is done, since its path goes into the input; the directory is
    // removed on return.
    kivtest::TempDir dir;
    dir.Write(file, content);
    Ran r;
    r.output = augurtest::capture(dir.path(), command);
    auto d = augur::Diagnose(augurtest::inputWith([&](DiagnoseInput& in) {
        in.Exec = exec;
        in.Path = dir.path();
        in.Stderr = r.output;
        // A fixed value, not the status the command ended with.
        in.ExitCode = 1;
    }));
    r.language = d.language;
    r.hints = pairs(d.hints);
    return r;
}

} // namespace

// Checks the rules against a real node, so a change in its messages is noticed where the tables
// would still pass. The required module must not exist on the machine.
TEST(AugurInterpreters, NodeStderr) {
    AUGUR_REQUIRE_PROGRAM("node");
    auto missing = runAndDiagnose("node", "node app.js", "app.js", "require('kiv-absent-mod');\n");
    EXPECT_EQ(missing.language, "node");
    EXPECT_EQ(missing.hints,
              (HintPairs{{D, "missing node module ç11-kiv-absent-modçR- — run ç11-npm installçR- "
                             "(or check NODE_PATH)"}}))
        << missing.output;
    // Without the executable's name the trace itself tells the language.
    EXPECT_EQ(langFromStderr(missing.output), "node") << missing.output;

    // The missing value is found while the script is parsed, so this covers an error raised before
    // any of its code runs.
    auto syntax = runAndDiagnose("node", "node app.js", "app.js", "let x = ;\n");
    EXPECT_EQ(syntax.hints,
              (HintPairs{{D, "syntax error in worker source — see the trace above for file/line"}}))
        << syntax.output;
}

// The absent import is a runtime error with a traceback, the open bracket an error of the parser;
// each must give its one hint and nothing more.
TEST(AugurInterpreters, PythonStderr) {
    AUGUR_REQUIRE_PROGRAM("python3");
    auto missing = runAndDiagnose("python3", "python3 app.py", "app.py", "import kiv_absent_mod\n");
    EXPECT_EQ(missing.hints,
              (HintPairs{{D, "missing Python module ç11-kiv_absent_modçR- — run ç11-pip install "
                             "kiv_absent_modçR- (or activate the right venv)"}}))
        << missing.output;
    // The same output must also identify Python when no executable name is known.
    EXPECT_EQ(langFromStderr(missing.output), "python") << missing.output;

    auto syntax = runAndDiagnose("python3", "python3 app.py", "app.py", "x = (\n");
    EXPECT_EQ(syntax.hints,
              (HintPairs{{D, "Python syntax error — see the traceback above for file/line"}}))
        << syntax.output;
}

// Perl loads a "use" at compile time, so one missing module makes it print two complaints: the
// module it cannot locate and the compilation it aborts. Both hints are expected, the cause first
// and as definite, the consequence as merely possible.
TEST(AugurInterpreters, PerlStderr) {
    AUGUR_REQUIRE_PROGRAM("perl");
    auto missing = runAndDiagnose("perl", "perl app.pl", "app.pl", "use Kiv::Absent::Mod;\n");
    EXPECT_EQ(missing.hints,
              (HintPairs{{D, "missing Perl module ç11-Kiv::Absent::ModçR- — install via ç11-cpan "
                             "Kiv::Absent::ModçR- (or check @INC)"},
                         {P, "compilation aborted in a BEGIN/use block — usually a missing module "
                             "loaded above"}}))
        << missing.output;

    auto syntax = runAndDiagnose("perl", "perl app.pl", "app.pl", "my $x = ;\n");
    EXPECT_EQ(syntax.hints, (HintPairs{{D, "Perl syntax error at ç11-app.pl:1çR-"}}))
        << syntax.output;
}

// The hint must name the unknown command, not the script or the line number that the shell prints
// before it.
TEST(AugurInterpreters, BashStderr) {
    AUGUR_REQUIRE_PROGRAM("bash");
    auto r = runAndDiagnose("bash", "bash start.sh", "start.sh", "echo starting\nkiv_absent_cmd\n");
    EXPECT_EQ(r.hints, (HintPairs{{D, "command ç11-kiv_absent_cmdçR- not found in PATH — install "
                                      "it or set an absolute path"}}))
        << r.output;
}

TEST(AugurDiagnose, HintsComeInTheirOrderAndThePreflightScansOnly) {
    // Classifier, then the general rules, then the scan's hint.
    kivtest::TempDir dir;
    // Declares a dependency that is never installed in this directory, which gives the scan
    // something to report.
    dir.Write("package.json", R"({"dependencies": {"kiv-absent": "1"}})");
    // Builds the inputs of all three calls, which differ in the executable, the text and whether
    // the scan is on.
    auto node = [&](const std::string& exec, const std::string& stderrText, bool deep) {
        return augurtest::inputWith([&](DiagnoseInput& in) {
            in.Exec = exec;
            in.Path = dir.path();
            // Names root when the tests run as root; otherwise the user is left empty.
            in.User = ::geteuid() == 0 ? "root" : "";
            in.Stderr = stderrText;
            in.Deep = deep;
        });
    };
    // Sets off all three sources at once: the module message for the classifier, EACCES for a
    // general rule and the manifest for the scan.
    auto d = augur::Diagnose(node("node", "Cannot find module 'kiv-absent'\nEACCES", true));
    // An assertion, because the lines below index the list and must not run on a shorter one.
    ASSERT_EQ(d.hints.size(), 3u);
    EXPECT_TRUE(d.hints[0].Text.starts_with("missing node module"));
    EXPECT_EQ(d.hints[1].Text, kPermissionHint);
    // The suggested command includes the directory, so it can be pasted from anywhere.
    EXPECT_EQ(d.hints[2].Text, "ç11-augurçR- — also missing: ç11-kiv-absentçR-   → ç11-cd " +
                                   dir.path() + " && npm install kiv-absentçR-");

    // The pre-flight: no stderr, so only the scan of the language the executable names.
    auto pre = augur::Diagnose(node("/usr/bin/node", "", true));
    EXPECT_EQ(pre.language, "node");
    ASSERT_EQ(pre.hints.size(), 1u);
    // A dependency that is declared but absent counts as definite, even though no process has
    // failed yet.
    EXPECT_EQ(pre.hints[0].Severity, D);
    EXPECT_TRUE(augur::Diagnose(node("/usr/bin/node", "", false)).hints.empty())
        << "without Deep nothing is scanned";
}

// An exception from the probe must not leave Diagnose, and hints found before it are dropped as
// well.
TEST(AugurDiagnose, AFaultInsideGivesNoHints) {
    kivtest::TempDir dir;
    // Gives the scan an import to look into, so that the probe is reached.
    dir.Write("app.py", "import kiv_absent\n");
    auto d = augur::Diagnose(augurtest::inputWith([&](DiagnoseInput& in) {
        in.Exec = "python3";
        in.Path = dir.path();
        in.User = ::geteuid() == 0 ? "root" : "";
        // On its own this text would give the missing-module hint, so an empty list shows that the
        // fault discarded it.
        in.Stderr = "ModuleNotFoundError: No module named 'kiv_absent'";
        in.Deep = true;
        in.Probe = [](const std::string&,
                      const std::vector<std::string>&) -> kiv::workers::ProbeOutput {
            throw std::runtime_error("probe broke");
        };
    }));
    EXPECT_TRUE(d.hints.empty()) << "not even the classifier's hint";
}

// Values taken from a child's output go into hints that carry markup, so control bytes and the ç
// that opens markup turn into one question mark apiece, while other accented letters stay. The
// length is capped at 256 bytes without splitting a character.
TEST(AugurText, ValuesInHintsAreMadeSafe) {
    const std::string longName(300, 'a');
    // A plain cut at 256 bytes would keep half of the é, which is not valid UTF-8. The whole
    // character has to go, which leaves the 255 letters before it.
    const std::string twoByte = std::string(255, 'a') + "é" + "tail"; // é spans bytes 256-257
    // One literal is written in two pieces because a hex escape takes all hex digits that follow,
    // and the letter d would become part of \x7f.
    const std::pair<std::string, std::string> cases[] = {
        {"express", "express"},
        {"a\tb\nc\x7f"
         "d\x1b[0m",
         "a?b?c?d?[0m"},
        {"çR-ç196-✗", "?R-?196-✗"},
        {"naïve/ü", "naïve/ü"},
        {longName, longName.substr(0, 256)},
        {twoByte, std::string(255, 'a')},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(hintSafe(in), want) << in;
}

TEST(AugurFiles, ReadFileCappedCutsAtOneMebibyteAndRefusesLinks) {
    kivtest::TempDir dir;
    // Three times the cap, 3145728 bytes, so the size checked below can only come from cutting.
    const std::string big = dir.Write("big", std::string(3 << 20, 'x'));
    auto r = readFileCapped(big);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 1048576u);
    // The link points to the file that was just read, so its refusal is due to the link alone. The
    // assertion matters: had the link not been made, the next check would pass merely because
    // nothing is there.
    ASSERT_EQ(::symlink(big.c_str(), (dir / "link").c_str()), 0);
    EXPECT_FALSE(readFileCapped(dir / "link"));
    EXPECT_FALSE(readFileCapped(dir.path())) << "a directory is not a regular file";
    EXPECT_FALSE(readFileCapped(dir / "absent"));
}
