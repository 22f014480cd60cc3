// The dependency scans: the name extraction rules as tables, the probes' command lines and
// output parsing with scripted probes, and scans of small fixture projects.
#include <fcntl.h>
#include <sys/mman.h>

#include <string>

#include "helpers.hpp"

using namespace kiv::augur;
using augurtest::ScriptedProbe;
using kiv::workers::ProbeOutput;

namespace {

// A scan input for `path`; a root test reads its fixtures as root.
DiagnoseInput project(const std::string& path, std::vector<std::string> args = {},
                      kiv::workers::ProbeFn probe = nullptr) {
    DiagnoseInput in;
    in.Exec = "app";
    in.Args = std::move(args);
    in.Path = path;
    // A root process that names no user gets nothing from a directory owned by root, which is what
    // the temporary fixtures are in a root run, so the scan must be told to read as root.
    // Otherwise the field stays empty.
    in.User = ::geteuid() == 0 ? "root" : "";
    in.Deep = true;
    // With the default null probe a scan has only the project's files to go by: the Node and PHP
    // scans can still give a hint, the Python and Ruby ones give none.
    in.Probe = std::move(probe);
    return in;
}

// A descriptor reading `bytes`.
kiv::Fd memoryFile(const std::string& bytes) {
    // An in-memory file feeds the descriptor readers exact bytes without a path. A pipe would not
    // do: the long-line test writes over 128 KiB before anything reads, which would block once a
    // pipe's buffer is full.
    kiv::Fd fd(::memfd_create("augur-test", MFD_CLOEXEC));
    // The write leaves the offset behind the last byte, so the rewind that follows is needed for a
    // reader to see any data. A short write is reported here instead of quietly testing truncated
    // input.
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// Any count other than one becomes a text such as "<0 hints>", so a failed comparison shows how
// many hints came back and an empty vector is never indexed.
std::string hintText(const std::vector<Hint>& hints) {
    return hints.size() == 1 ? hints[0].Text : "<" + std::to_string(hints.size()) + " hints>";
}

// Builds the whole expected text, with the list once in the message and again in the command.
// `count` is passed separately and must match the blank-separated names in `list`: "b a" goes with
// 2 and puts "(2)", inside its markup, before the names.
std::string missingText(const std::string& list, const std::string& dir, const std::string& cmd,
                        size_t count) {
    const std::string head =
        count == 1 ? "ç11-augurçR- — also missing: ç11-"
                   : "ç11-augurçR- — also missing (ç11-" + std::to_string(count) + "çR-): ç11-";
    return head + list + "çR-   → ç11-cd " + dir + " && " + cmd + " " + list + "çR-";
}

} // namespace

TEST(AugurNames, ModuleRoots) {
    // An empty result means there is nothing to install: relative and absolute paths and "node:"
    // built-ins. Otherwise the first path segment is kept, or the first two for a scoped name, so
    // "@scope/pkg/sub" becomes "@scope/pkg".
    const std::pair<const char*, const char*> node[] = {
        {"", ""},
        {"./lib", ""},
        {"/opt/x", ""},
        {"node:fs", ""},
        {"express", "express"},
        {"lodash/fp", "lodash"},
        {"@scope/pkg/sub", "@scope/pkg"},
        {"@scope", "@scope"},
        {"@scope/pkg", "@scope/pkg"},
    };
    for (const auto& [in, want] : node)
        EXPECT_EQ(nodeModuleRoot(in), want) << in;
    // The root is the part before the first dot, and it is empty for relative imports and for the
    // standard modules the function recognises. That does not cover the whole standard library:
    // "xml" comes through and is left for the probe to find.
    const std::pair<const char*, const char*> python[] = {
        {"", ""},
        {".models", ""},
        {"os", ""},
        {"os.path", ""},
        {"xml.etree.ElementTree", "xml"},
        {"requests", "requests"},
        {"collections", ""},
        {"configparser", ""},
        {"Django", "Django"},
    };
    for (const auto& [in, want] : python)
        EXPECT_EQ(pythonModuleRoot(in), want) << in;
}

TEST(AugurNames, OnlyNamesThatStayInsideTheProjectAndAreNoOptions) {
    // Two dots are refused only as a whole path segment: "a..b" passes, "a/../../b" and "@s/.." do
    // not. An empty name, a leading slash or dash and control characters, 0x7f included, are
    // refused as well.
    const std::pair<const char*, bool> cases[] = {
        {"express", true},
        {"@scope/pkg", true},
        {"monolog/monolog", true},
        {"a..b", true},
        {"zope.interface", true},
        {"", false},
        {"/etc/passwd", false},
        {"../../outside", false},
        {"a/../../b", false},
        {"@s/..", false},
        {"..", false},
        {"-x", false},
        {"--require=evil", false},
        {"a\nb", false},
        {"a\x1b", false},
        {"a\x7f", false},
    };
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(usableName(name), ok) << name;
}

TEST(AugurNames, FromEntryScripts) {
    const std::string node =
        kivtest::ReadFile(kivtest::FixturesDir() + "/augur/node/app/server.js");
    EXPECT_EQ(extractNodeRequires(node),
              (Names{"express", "@scope/pkg", "kiv-absent-one", "lodash", "kiv-absent-multi"}));
    // `require` is found anywhere in a line, with or without blanks inside the parentheses, and a
    // repeated name is listed once. `import` counts only at the start of a line after optional
    // blanks, so 'b' is found and 'c' is not.
    EXPECT_EQ(
        extractNodeRequires("x = require( 'a' ) + require('a')\n  import 'b'\nnot import 'c'"),
        (Names{"a", "b"}));
    // Each search sees the whole text: "^" never matches where the last match ended.
    EXPECT_EQ(extractNodeRequires("import 'a' import 'b'\n"), Names{"a"});
    EXPECT_EQ(extractPythonImports("import alpha; import beta\n"), Names{"alpha"});

    // strict, warnings and POSIX are left out, while Data::Dumper with its empty import list and
    // the indented Carp with a trailing comment stay. Later follows another statement on its line
    // and is not seen; the second JSON adds nothing.
    EXPECT_EQ(extractPerlUses("use strict;\nuse warnings;\nuse JSON;\nrequire Foo::Bar;\n"
                              "use Data::Dumper ();\nuse POSIX qw(floor);\n  use Carp;  # x\n"
                              "my $x; use Later;\nuse JSON;\n"),
              (Names{"JSON", "Foo::Bar", "Data::Dumper", "Carp"}));

    // The first line adds nothing: os has an empty root, and requests after the comma is not
    // picked up. Relative imports and the import behind "x = 1;" give no name either, and flask,
    // imported from twice, is listed once.
    EXPECT_EQ(extractPythonImports("import os, requests\nfrom . import x\nfrom .models import y\n"
                                   "import xml.etree.ElementTree\n  from flask.app import F\n"
                                   "x = 1; import late\nimport numpy as np\nfrom flask import g\n"),
              (Names{"xml", "numpy", "flask"}));
}

TEST(AugurNames, RequirementsLines) {
    // The appended lines bring the edge cases: a repeated name, leading blanks before a version
    // specifier, a comment with no blank before it, a path that is refused as a name, and a last
    // line without a line break.
    auto fd =
        memoryFile(kivtest::ReadFile(kivtest::FixturesDir() + "/augur/python/requirements.txt") +
                   "requests\n  spaced ~= 1\ntrailing#comment\n../../outside\nlast");
    EXPECT_EQ(requirementsFrom(fd.get()),
              (Names{"requests", "uvicorn", "pkg", "Django", "kiv_absent_req", "requests", "spaced",
                     "trailing", "last"}))
        << "kept as written, not de-duplicated";

    // A line that does not fit the 64 KiB buffer ends the reading; what came before stays.
    const std::string fits(65535, 'a'); // with its line break: 65536 bytes
    // The line of a's fills the buffer exactly, 65535 bytes plus the break. The line of b's needs
    // 65537 bytes, one too many, so reading stops there and "after" is not returned although it is
    // short.
    auto longFd = memoryFile("first\n" + fits + "\n" + std::string(65536, 'b') + "\nafter\n");
    EXPECT_EQ(requirementsFrom(longFd.get()), (Names{"first", fits}));
    auto lastFd = memoryFile("first\n" + std::string(65536, 'c')); // no break: still fits
    EXPECT_EQ(requirementsFrom(lastFd.get()).size(), 2u);
}

TEST(AugurNames, GemfileLockSpecsAndGemfile) {
    const std::string ruby = kivtest::FixturesDir() + "/augur/ruby";
    EXPECT_EQ(readGemfileLock(ruby), (Names{"rack", "rack-test", "sinatra"}));
    // A "specs:" line opens a list under GIT and PATH as well as GEM, and DEPENDENCIES closes it,
    // so "not-a-spec" is not taken despite its four blanks. "-dash" and "../../out" are read as
    // entries but dropped as unusable names.
    auto fd = memoryFile("GIT\n  remote: x\n  specs:\n    from-git (1.0)\n\nPATH\n  specs:\n"
                         "    -dash (1)\n    ../../out (1)\n\tspecs:\n    tabbed (1)\n"
                         "GEM\n  specs:\n    a (1)\n     odd (1)\n    b (2)\nDEPENDENCIES\n"
                         "    not-a-spec\n");
    // "     odd" (five blanks) is a spec line too: it begins with four blanks, not six.
    EXPECT_EQ(gemfileLockFrom(fd.get()), (Names{"from-git", "tabbed", "a", "odd", "b"}));

    // No names from a lock here; scanRuby, run on the same fixture further down, then reports the
    // three names of the Gemfile.
    EXPECT_EQ(readGemfileLock(kivtest::FixturesDir() + "/augur/ruby-gemfile"), Names{});
    EXPECT_EQ(readGemfile(kivtest::FixturesDir() + "/augur/ruby-gemfile"),
              (Names{"puma", "redis", "rspec-core"}));
}

TEST(AugurNames, DedupKeepsTheFirstOfEachInOrder) {
    // Despite the function's name nothing is sorted: "b" stays ahead of "a" because it came first.
    EXPECT_EQ(dedupSorted({"b", "a", "b", "c", "a"}), (Names{"b", "a", "c"}));
}

TEST(AugurHint, OneNameOrSeveral) {
    EXPECT_EQ(formatMissingModulesHint({"express"}, "/srv/app", "npm install").Text,
              missingText("express", "/srv/app", "npm install", 1));
    EXPECT_EQ(formatMissingModulesHint({"b", "a"}, "/srv/app", "pip install").Text,
              missingText("b a", "/srv/app", "pip install", 2));
    EXPECT_EQ(formatMissingModulesHint({"x"}, "/srv/app", "cpan").Severity, Definite);
    // Names and the directory come from the project: neither drives the terminal.
    EXPECT_EQ(formatMissingModulesHint({"a\x1b[2J"}, "/srv/ç196-x\n", "gem install").Text,
              missingText("a?[2J", "/srv/?196-x?", "gem install", 1));
}

TEST(AugurProbes, CommandLinesKeepNamesOutOfOptionsAndScripts) {
    ScriptedProbe probe;
    const Names names{"a", "b"};
    // The order of these four calls must match the `want` table, which is compared with the
    // recorded calls by index.
    probeNodeModules(probe.fn(), names);
    probePerlModules(probe.fn(), names);
    probePythonModules(probe.fn(), names);
    probeRubyGems(probe.fn(), names);
    ASSERT_EQ(probe.calls->size(), 4u);
    const struct {
        const char* program;
        const char* option;
        bool dashDash;
    } want[] = {
        {"node", "-e", true}, {"perl", "-e", true}, {"python3", "-c", false}, {"ruby", "-e", true}};
    for (size_t i = 0; i < 4; ++i) {
        const auto& c = (*probe.calls)[i];
        EXPECT_EQ(c.program, want[i].program);
        // With two names that is option, script, "--", "a", "b" for five arguments. Python has
        // four: it stops reading options after -c and its script, so it needs no separator.
        ASSERT_EQ(c.args.size(), want[i].dashDash ? 5u : 4u) << c.program;
        EXPECT_EQ(c.args[0], want[i].option);
        if (want[i].dashDash) {
            EXPECT_EQ(c.args[2], "--") << c.program;
        }
        EXPECT_EQ(ScriptedProbe::names(c), names) << c.program;
    }
    const std::string& python = (*probe.calls)[2].args[1];
    // A scripted probe never runs the script, so its text is checked instead: find_spec locates a
    // module, import_module would execute it.
    EXPECT_NE(python.find("find_spec"), std::string::npos);
    EXPECT_EQ(python.find("import_module"), std::string::npos) << "importing runs project code";

    ScriptedProbe none;
    EXPECT_TRUE(probeNodeModules(none.fn(), {}).empty());
    EXPECT_TRUE(none.calls->empty()) << "no names, no call";
}

TEST(AugurProbes, OutputParsing) {
    // The texts are captured by value because the returned probe outlives this lambda's
    // parameters.
    auto answering = [](std::string out, std::string err = "") {
        ScriptedProbe p;
        p.answer = [out, err](const ScriptedProbe::Call&) { return ProbeOutput{out, err}; };
        return p;
    };
    // Python and Ruby answers are limited to these names, so "x" and "zz" are dropped. Perl
    // answers are not: A::B and C come back although neither was asked for.
    const Names asked{"a", "b", "c"};
    const struct {
        const char* what;
        // One function pointer type lets all four parsers share the table. An error text discards
        // the output even when it holds valid names. For node, a bracketed warning before the list
        // does no harm, but a stray "[" after it leaves no names.
        Names (*probe)(const kiv::workers::ProbeFn&, const Names&);
        std::string out, err;
        Names want;
    } cases[] = {
        {"node list", probeNodeModules, R"(["b","a"])", "", {"b", "a"}},
        {"node warning first", probeNodeModules, "(node:1) [DEP0040] warning\n[\"c\"]", "", {"c"}},
        {"node [ after the list", probeNodeModules, R"(["a"] [oops)", "", {}},
        {"node not texts", probeNodeModules, "[1]", "", {}},
        {"node no list", probeNodeModules, "nothing", "", {}},
        {"node error", probeNodeModules, R"(["a"])", "exit status 1", {}},
        {"perl lines", probePerlModules, "  A::B \n\nwith blank\nA::B\nC\n", "", {"A::B", "C"}},
        {"perl error", probePerlModules, "A\n", "deadline exceeded", {}},
        {"python words", probePythonModules, "c x a c\n", "", {"c", "a"}},
        {"ruby words", probeRubyGems, "b\nzz\nb\n", "", {"b"}},
        {"ruby error", probeRubyGems, "b\n", "exit status 1", {}},
    };
    for (const auto& c : cases) {
        auto p = answering(c.out, c.err);
        EXPECT_EQ(c.probe(p.fn(), asked), c.want) << c.what;
    }
}

TEST(AugurProbes, PythonFallsBackToPythonOnce) {
    ScriptedProbe p;
    p.answer = [](const ScriptedProbe::Call& c) {
        // The error text is what sends the probe on to "python". An empty answer without an error
        // does not: the command line test above gets one and counts a single Python call.
        return c.program == "python3" ? ProbeOutput{"", "exec: not found"} : ProbeOutput{"a\n", ""};
    };
    EXPECT_EQ(probePythonModules(p.fn(), {"a"}), Names{"a"});
    ASSERT_EQ(p.calls->size(), 2u);
    EXPECT_EQ((*p.calls)[1].program, "python");
    EXPECT_EQ((*p.calls)[1].args, (*p.calls)[0].args);

    ScriptedProbe both;
    // The output names a module, but with an error on both attempts it is ignored, and there is no
    // third call.
    both.answer = [](const ScriptedProbe::Call&) { return ProbeOutput{"a", "exit status 1"}; };
    EXPECT_TRUE(probePythonModules(both.fn(), {"a"}).empty());
    EXPECT_EQ(both.calls->size(), 2u);
}

TEST(AugurScan, Node) {
    kivtest::TempDir tmp;
    const std::string root = augurtest::copyFixture(tmp, "node");

    // Names missing from package.json: the hint, and no probe. express resolves in a parent;
    // optional dependencies are never reported.
    ScriptedProbe probe;
    auto broken = scanNode(project(root + "/broken", {}, probe.fn()));
    EXPECT_EQ(hintText(broken),
              missingText("kiv-absent-dep kiv-absent-dev", root + "/broken", "npm install", 2));
    EXPECT_TRUE(probe.calls->empty());

    // Everything in package.json resolves: the entry script's requires are probed.
    probe.answer = [](const ScriptedProbe::Call&) {
        return ProbeOutput{R"(["kiv-absent-one"])", ""};
    };
    // fn() copies `answer` when it is called, so a new function has to be made after the script
    // changes. The option and the empty argument are passed over, and server.js becomes the entry
    // script.
    auto app = scanNode(project(root + "/app", {"--inspect", "", "server.js"}, probe.fn()));
    EXPECT_EQ(hintText(app), missingText("kiv-absent-one", root + "/app", "npm install", 1));
    ASSERT_EQ(probe.calls->size(), 1u);
    EXPECT_EQ(ScriptedProbe::names(probe.calls->front()),
              (Names{"express", "@scope/pkg", "kiv-absent-one", "lodash", "kiv-absent-multi"}));

    // Without a probe only the manifest counts.
    EXPECT_TRUE(scanNode(project(root + "/app")).empty());
    // A package.json that does not decode lets the entry script be probed.
    const struct {
        const char* json;
        // False where the manifest itself yields a missing name, which ends the scan before the
        // probe. One version given as a number spoils the whole decoding, a null section counts as
        // absent, and unusable names are dropped, leaving nothing to report.
        bool probed;
    } manifests[] = {
        {"{not json", true},
        {R"({"dependencies": ["kiv-x"]})", true},
        {R"({"dependencies": {"kiv-x": 1}})", true},
        {R"({"dependencies": {"kiv-x": "1"}})", false},
        {R"({"dependencies": null, "devDependencies": {"kiv-y": "1"}})", false},
        {R"({"dependencies": {"../../outside": "1", "-r": "1", "/abs": "1"}})", true},
    };
    for (const auto& m : manifests) {
        kivtest::TempDir dir;
        dir.Write("package.json", m.json);
        // With no arguments given, index.js is found as a default entry script; its one require
        // makes sure there is a name to probe.
        dir.Write("index.js", "require('kiv-entry')");
        ScriptedProbe p;
        scanNode(project(dir.path(), {}, p.fn()));
        EXPECT_EQ(p.calls->size(), m.probed ? 1u : 0u) << m.json;
    }
}

TEST(AugurScan, NodeModuleLookUpWalksParentsButNotTheRoot) {
    kivtest::TempDir tmp;
    const std::string root = augurtest::copyFixture(tmp, "node");
    EXPECT_TRUE(resolveNodeModule(root + "/app", "express"));
    EXPECT_TRUE(resolveNodeModule(root + "/app/deeper/still", "@scope/pkg"));
    EXPECT_FALSE(resolveNodeModule(root + "/app", "kiv-absent"));
    EXPECT_FALSE(resolveNodeModule(root + "/app", "@scope")) << "a directory alone is no module";
    // The walk ends before it would try /node_modules, so a start at the root finds nothing.
    EXPECT_FALSE(resolveNodeModule("/", "express"));
}

TEST(AugurScan, EntryScripts) {
    kivtest::TempDir dir;
    dir.Write("main.js", "");
    dir.Write("index.js", "");
    dir.Write("run.py", "");
    dir.Write("bin/app.pl", "");
    EXPECT_EQ(nodeEntryScript(project(dir.path())), dir / "index.js") << "index.js before main.js";
    // "-r" and "absent.js" name no existing file and are skipped; the absolute path after them is
    // accepted as it stands.
    EXPECT_EQ(nodeEntryScript(project(dir.path(), {"-r", "absent.js", dir / "main.js"})),
              dir / "main.js");
    // An argument that does not exist falls back to the default names, here run.py.
    EXPECT_EQ(pythonEntryScript(project(dir.path(), {"absent.py"})), dir / "run.py");
    EXPECT_EQ(perlEntryScript(project(dir.path(), {"-w", "bin/app.pl"})), dir / "bin/app.pl");
    EXPECT_EQ(perlEntryScript(project(dir.path())), "") << "perl has no defaults";
}

TEST(AugurScan, Python) {
    kivtest::TempDir tmp;
    const std::string dir = augurtest::copyFixture(tmp, "python");
    ScriptedProbe probe;
    probe.answer = [](const ScriptedProbe::Call&) {
        return ProbeOutput{"Django kiv_absent_from unasked\n", ""};
    };
    auto hints = scanPython(project(dir, {}, probe.fn()));
    EXPECT_EQ(hintText(hints), missingText("Django kiv_absent_from", dir, "pip install", 2));
    ASSERT_EQ(probe.calls->size(), 1u);
    // The names from requirements.txt come first, then those the entry script imports, all in one
    // call. "unasked" in the answer is not among them and so never reaches the hint.
    EXPECT_EQ(ScriptedProbe::names(probe.calls->front()),
              (Names{"requests", "uvicorn", "pkg", "Django", "kiv_absent_req", "sideeffect", "xml",
                     "kiv_absent_from"}));
    EXPECT_TRUE(scanPython(project(dir)).empty()) << "no probe, no hint";
    EXPECT_TRUE(scanPython(project("", {}, probe.fn())).empty()) << "no path, no scan";
}

TEST(AugurScan, Perl) {
    kivtest::TempDir tmp;
    const std::string dir = augurtest::copyFixture(tmp, "perl");
    ScriptedProbe probe;
    probe.answer = [](const ScriptedProbe::Call&) { return ProbeOutput{"Foo::Bar\n", ""}; };
    EXPECT_EQ(hintText(scanPerl(project(dir, {"app.pl"}, probe.fn()))),
              missingText("Foo::Bar", dir, "cpan", 1));
    EXPECT_EQ(ScriptedProbe::names(probe.calls->front()),
              (Names{"JSON", "Foo::Bar", "Data::Dumper", "Kiv::Absent::Module"}));
    EXPECT_TRUE(scanPerl(project(dir, {}, probe.fn())).empty()) << "no entry script";
    // Every function made by fn() appends to the same list, so a call from the scan without an
    // entry script would show up here.
    EXPECT_EQ(probe.calls->size(), 1u);
}

TEST(AugurScan, PHPNeedsNoProbe) {
    kivtest::TempDir tmp;
    const std::string dir = augurtest::copyFixture(tmp, "php");
    // "php" and "ext-json" are platform names; monolog is installed under vendor/.
    EXPECT_EQ(hintText(scanPHP(project(dir))),
              missingText("guzzlehttp/guzzle phpunit/phpunit", dir, "composer require", 2));
    // Being a directory under vendor/ is enough to count as installed: guzzle is a link to one and
    // phpunit is empty, and both stop being reported.
    ASSERT_EQ(::mkdir((dir + "/vendor/guzzlehttp").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/tmp", (dir + "/vendor/guzzlehttp/guzzle").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/vendor/phpunit").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/vendor/phpunit/phpunit").c_str(), 0755), 0);
    EXPECT_TRUE(scanPHP(project(dir)).empty());

    kivtest::TempDir other;
    // Only "ok/pkg" is usable: the first name climbs out of vendor/ and the second starts with a
    // dash, which composer could take for an option.
    other.Write("composer.json", R"({"require": {"a/../../x": "1", "-a/b": "1", "ok/pkg": "1"}})");
    EXPECT_EQ(hintText(scanPHP(project(other.path()))),
              missingText("ok/pkg", other.path(), "composer require", 1));
}

TEST(AugurScan, RubyReadsTheLockElseTheGemfile) {
    kivtest::TempDir tmp;
    const std::string locked = augurtest::copyFixture(tmp, "ruby");
    const std::string gemfile = augurtest::copyFixture(tmp, "ruby-gemfile");
    ScriptedProbe probe;
    probe.answer = [](const ScriptedProbe::Call& c) {
        std::string out;
        for (const auto& n : ScriptedProbe::names(c))
            out += n + "\n";
        return ProbeOutput{out, ""}; // every gem missing
    };
    EXPECT_EQ(hintText(scanRuby(project(locked, {}, probe.fn()))),
              missingText("rack rack-test sinatra", locked, "gem install", 3));
    EXPECT_EQ(hintText(scanRuby(project(gemfile, {}, probe.fn()))),
              missingText("puma redis rspec-core", gemfile, "gem install", 3));
    // One call for each of the two scans, with all the gems of a project asked about together.
    ASSERT_EQ(probe.calls->size(), 2u);
    EXPECT_EQ((*probe.calls)[0].program, "ruby");
    EXPECT_TRUE(scanRuby(project(locked)).empty()) << "no probe, no hint";
}

TEST(AugurScan, DeepScanByLanguage) {
    kivtest::TempDir tmp;
    const std::string php = augurtest::copyFixture(tmp, "php");
    // PHP shows the dispatch without a scripted probe, since its scan works from files alone.
    EXPECT_EQ(runDeepScan("php", project(php)).size(), 1u);
    // The directory is the one that just gave a hint, so an empty result comes from the language
    // having no scan, not from a lack of missing packages.
    for (const char* lang : {"", "java", "go", "bash"})
        EXPECT_TRUE(runDeepScan(lang, project(php)).empty()) << lang;
}
