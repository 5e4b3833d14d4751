// Completion scripts as the shells run them: what each offers at a given command line.
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace plr::test {
namespace {

using Words = std::vector<std::string>;

// Splits on '\n' and drops empty lines. A trailing newline or blank lines add no entries, and
// empty text gives an empty vector.
Words lines(const std::string& text) {
    Words out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Set form for comparisons where order does not matter; duplicates collapse.
std::set<std::string> asSet(const Words& words) { return {words.begin(), words.end()}; }

// The visible top-level commands with their descriptions, in table order, as `plr --help`
// lists them: the completion scripts must offer the same, whatever the table holds.
std::vector<std::pair<std::string, std::string>> helpCommands(const TempHome& home) {
    const RunResult help = runPlr(home, {"--help"});
    std::vector<std::pair<std::string, std::string>> commands;
    // True only from a "Subcommands:" header up to the first line not indented by two spaces.
    // Blank lines were already dropped by lines(), so they do not end the section.
    bool inSection = false;
    for (const auto& line : lines(help.out)) {
        if (line == "Subcommands:") {
            inSection = true;
        } else if (inSection && line.rfind("  ", 0) == 0) {
            // The name runs from column 2 to the next space, and the description starts after the
            // run of spaces. "  tabs   List" gives ("tabs", "List"). A name with nothing after it
            // makes nameEnd npos, so description is npos and the description is "".
            const auto nameEnd = line.find(' ', 2);
            const auto description = line.find_first_not_of(' ', nameEnd);
            commands.emplace_back(line.substr(2, nameEnd - 2),
                                  description == std::string::npos ? "" : line.substr(description));
        } else {
            inSection = false;
        }
    }
    return commands;
}

bool shellInstalled(const TempHome& home, const std::string& shell) {
    // The shell name goes in as $0, so it is never parsed as part of the script text.
    return runProgram("sh", {"-c", "command -v \"$0\" >/dev/null", shell}, home).status == 0;
}

class Completion : public ::testing::Test {
protected:
    // The script for `shell`, saved in the home for the shell to read.
    std::string scriptFile(const std::string& shell) {
        // The script must be generated with status 0 and an empty stderr before a shell is given
        // it.
        const RunResult result = runPlr(home, {"--generate-completion-script", shell});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // Saved as plr.<shell> under the home's tmp directory, so each shell reads a file from its
        // own test home.
        const auto path = home.tmp() / ("plr." + shell);
        writeFile(path, result.out);
        return path.string();
    }

    Words topLevelNames() {
        Words names;
        for (const auto& [name, description] : helpCommands(home)) names.push_back(name);
        return names;
    }

    // The lines that `shell` prints when run with `args` followed by `words`; it must succeed
    // and print no error.
    Words shellLines(const std::string& shell, Words args, const Words& words) {
        // Words follow the script path, so inside -c they are "$2"... after $1 = script, which the
        // shell commands below shift away.
        args.insert(args.end(), words.begin(), words.end());
        const RunResult result = runProgram(shell, args, home);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return lines(result.out);
    }

    // What the bash function puts in COMPREPLY for these words, the last one being completed.
    Words bashOffers(const std::string& script, const Words& words) {
        // COMP_WORDS gets the words and COMP_CWORD the last index, the word being completed. Exit
        // 9 (source failed) or 8 (_plr failed) fails shellLines. An empty COMPREPLY still prints
        // one empty line, which lines() drops, giving no offers.
        return shellLines("bash",
                          {"--norc", "--noprofile", "-c",
                           "source \"$1\" || exit 9; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); "
                           "_plr || exit 8; printf '%s\\n' \"${COMPREPLY[@]}\"",
                           "bash", script},
                          words);
    }

    // The command names that the zsh functions hand to _describe once the command words before
    // the cursor are `words`. _arguments stands in for zsh's: with words left it selects the next
    // command function (as its "*::" spec does), then it asks for the command names.
    Words zshCommandOffers(const std::string& script, const Words& words) {
        // compdef is a no-op and _describe prints the array named by its fourth argument
        // (${(@P)4}). _arguments consumes one pending word per call until none are left, then sets
        // state=command; it always returns 1.
        const Words offers =
            shellLines("zsh",
                       {"-f", "-c",
                        "compdef() { :; }; "
                        "_arguments() { if (( $#pending )); then state=argument; words=(\"${pending[@]}\"); shift pending; "
                        "else state=command; fi; return 1; }; "
                        "_describe() { print -rl -- \"${(@P)4}\"; }; "
                        // _plr fails when it offers nothing.
                        "source \"$1\" || exit 9; shift; pending=(\"$@\"); _plr || true",
                        "zsh", script},
                       words);
        Words names;
        // _describe entries read "name:description"; only the part before the first ':' is kept.
        for (const auto& entry : offers) names.push_back(entry.substr(0, entry.find(':')));
        return names;
    }

    // fish's candidates for a command line, as name -> description.
    std::vector<std::pair<std::string, std::string>> fishOffers(const std::string& script, const std::string& line) {
        // complete -C prints one candidate per line, with an optional tab before the description.
        const RunResult result = runProgram(
            "fish", {"--no-config", "-c", "source $argv[1]; or exit 9; complete -C $argv[2]", script, line}, home);
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<std::pair<std::string, std::string>> offers;
        for (const auto& entry : lines(result.out)) {
            const auto tab = entry.find('\t');
            offers.emplace_back(entry.substr(0, tab), tab == std::string::npos ? "" : entry.substr(tab + 1));
        }
        return offers;
    }

    TempHome home;
};

// The help parse is checked before it is used as the expected list of commands.
TEST_F(Completion, TopLevelCommandsComeFromTheTable) {
    const Words names = topLevelNames();
    // The parse of the help text is only trusted if it finds the commands known to exist.
    Words known = {"status", "tabs", "inspect", "audit"};
    // status, tabs, inspect and audit must appear in names in this order, though not necessarily
    // next to each other.
    auto next = known.begin();
    for (const auto& name : names)
        if (next != known.end() && name == *next) ++next;
    ASSERT_EQ(next, known.end()) << "help lists no status, tabs, inspect, audit in this order";

    // Bash must offer every help-listed command in table order, then help last.
    Words offered = names;
    offered.push_back("help");
    EXPECT_EQ(bashOffers(scriptFile("bash"), {"plr", ""}), offered);
}

TEST_F(Completion, BashOffersWhatTheWordsBeforeTheCursorAllow) {
    const std::string script = scriptFile("bash");
    // The options of tabs, which several cases expect in full once an option value has been
    // consumed.
    const std::set<std::string> tabsOptions = {"--compact", "--format", "--help"};
    // The bash cases show that '=' arrives as a word of its own, that a word after a value-taking
    // option is always its value, that nothing follows a leaf's commands, and that after "--" only
    // operands remain.
    const struct {
        const char* what;
        Words words;
        std::set<std::string> expected;
    } cases[] = {
        {"command prefix", {"plr", "st"}, {"status"}},
        {"no command matches", {"plr", "zz"}, {}},
        {"help command", {"plr", "he"}, {"help"}},
        {"command names after help", {"plr", "help", ""}, asSet(topLevelNames())},
        {"command prefix after help", {"plr", "help", "pl"}, {"plugin"}},
        {"group after help", {"plr", "help", "plugin", ""}, {"list", "install", "uninstall", "update"}},
        {"nothing after a leaf named to help", {"plr", "help", "tabs", ""}, {}},
        {"root options, hidden ones left out", {"plr", "-"}, {"-h", "--help"}},
        {"command options", {"plr", "tabs", "--"}, tabsOptions},
        {"option prefix", {"plr", "tabs", "--f"}, {"--format"}},
        {"short help", {"plr", "tabs", "-"}, {"-h", "--help", "--compact", "--format"}},
        {"leaf command without operands offers its options", {"plr", "tabs", ""}, {"-h", "--help", "--compact", "--format"}},
        {"commands are not offered below a leaf", {"plr", "tabs", "st"}, {}},
        {"other commands", {"plr", "inspect", "--"}, {"--full", "--help"}},
        {"no options of its own", {"plr", "status", "--"}, {"--help"}},
        {"value of an option", {"plr", "tabs", "--format", ""}, {}},
        {"value after '=' split off", {"plr", "tabs", "--format", "=", ""}, {}},
        {"value already given", {"plr", "tabs", "--format", "json", "--"}, tabsOptions},
        {"value named like a command", {"plr", "tabs", "--format", "status", "--"}, tabsOptions},
        {"value in the same word", {"plr", "tabs", "--format=json", "--c"}, {"--compact"}},
        {"value split at '='", {"plr", "tabs", "--format", "=", "json", "--c"}, {"--compact"}},
        {"flag takes no value", {"plr", "tabs", "--compact", "--f"}, {"--format"}},
        {"integer option", {"plr", "audit", "--lines", "5", "--"}, {"--help", "--lines"}},
        {"operands after --", {"plr", "tabs", "--", "--"}, {}},
        {"options after a positional word", {"plr", "describe", "t1", "--l"}, {"--limit"}},
        {"options after a positional word after --", {"plr", "describe", "--", "t1", "--l"}, {}},
    };
    // Compared as sets, since these cases fix what bash offers, not its order.
    for (const auto& c : cases) EXPECT_EQ(asSet(bashOffers(script, c.words)), c.expected) << c.what;
}

// A word that names no command, where the command takes no positional words, makes the parser
// refuse the line (status 64): nothing typed after it could make it right, so nothing is offered.
TEST_F(Completion, BashOffersNothingAfterAWordTheParserRefuses) {
    // A word plr refuses at that position leaves the completion with nothing to offer.
    const std::string script = scriptFile("bash");
    const Words refused[] = {
        {"plr", "help", "help", ""},
        {"plr", "help", "help", "--"},
        {"plr", "help", "plugin", "help", ""},
        {"plr", "plugin", "help", ""},
        {"plr", "plugin", "help", "--"},
        {"plr", "zz", ""},
        {"plr", "tabs", "x", "--"},
        {"plr", "tabs", "--", "x", "--"},
    };
    for (const auto& words : refused) {
        std::string line;
        for (const auto& word : words) line += word + " ";
        // Drops "plr" and the word at the cursor before running plr. {"plr","tabs","x","--"} runs
        // `plr tabs x`, which must be refused with 64.
        EXPECT_EQ(runPlr(home, Words(words.begin() + 1, words.end() - 1)).status, 64) << line;
        EXPECT_EQ(bashOffers(script, words), Words{}) << line;
    }
}

TEST_F(Completion, BashRegistersTheFunctionForPlr) {
    // complete -p prints how plr is registered once the script has been sourced.
    const RunResult result = runProgram(
        "bash", {"--norc", "--noprofile", "-c", "source \"$1\" && complete -p plr", "bash", scriptFile("bash")}, home);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "complete -F _plr plr\n");
}

// Nested groups walk down one level per command word.
TEST_F(Completion, BashDescendsIntoCommandGroups) {
    // After the group name, its subcommands are offered; prefixes match within the group.
    const std::string script = scriptFile("bash");
    EXPECT_EQ(asSet(bashOffers(script, {"plr", "plugin", ""})),
              (std::set<std::string>{"list", "install", "uninstall", "update"}));
    EXPECT_EQ(asSet(bashOffers(script, {"plr", "plugin", "un"})), std::set<std::string>{"uninstall"});
    const Words listOptions = bashOffers(script, {"plr", "plugin", "list", "--"});
    EXPECT_NE(std::find(listOptions.begin(), listOptions.end(), "--help"), listOptions.end());
    // list is a leaf, so a command-like word after it is offered nothing.
    EXPECT_EQ(bashOffers(script, {"plr", "plugin", "list", "st"}), Words{});
}

TEST_F(Completion, ZshScriptDefinesAFunctionPerCommand) {
    if (!shellInstalled(home, "zsh")) GTEST_SKIP() << "zsh is not installed";
    const std::string script = scriptFile("zsh");
    const std::string text = readFile(script);
    // zsh's completion system only picks up a file starting with a "#compdef plr" line.
    EXPECT_EQ(text.rfind("#compdef plr\n", 0), 0u);

    // -n parses the script without running it, catching syntax errors before anything is sourced.
    const RunResult syntax = runProgram("zsh", {"-n", script}, home);
    EXPECT_EQ(syntax.status, 0) << syntax.err;

    // Sourced after compinit, the script registers _plr and defines one function per command.
    std::string checks = "autoload -Uz compinit && compinit -u -D && source \"$1\" || exit 9; "
                         "print -r -- \"$_comps[plr]\"";
    // $_comps[plr] names the function registered for plr and comes first in the output.
    std::string expected = "_plr\n";
    for (const auto& name : topLevelNames()) {
        EXPECT_NE(text.find("'" + name + ":"), std::string::npos) << name << " is not among the commands offered";
        // Dashes become underscores in the function name: a command "a-b" would need _plr_a_b.
        std::string function = "_plr_" + name;
        std::replace(function.begin(), function.end(), '-', '_');
        // Each check prints the function name only if it is defined, so the output lists them in
        // help order.
        checks += "; (( $+functions[" + function + "] )) && print -r -- " + function;
        expected += function + "\n";
    }
    // compinit autoloads every completion function of the system: slow on a loaded machine.
    RunOptions patient;
    // The default run limit is raised because compinit loads every completion function on the
    // system.
    patient.timeout = std::chrono::seconds(100);
    const RunResult loaded = runProgram("zsh", {"-f", "-c", checks, "zsh", script}, home, patient);
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.out, expected);
}

TEST_F(Completion, ZshOffersHelpAndTheCommandNamesAfterIt) {
    if (!shellInstalled(home, "zsh")) GTEST_SKIP() << "zsh is not installed";
    const std::string script = scriptFile("zsh");
    const Words names = topLevelNames();
    Words withHelp = names;
    withHelp.push_back("help");
    const Words pluginCommands = {"list", "install", "uninstall", "update"};
    // With no words the top-level names come with help last; help followed by a group lists its
    // subcommands; help after a leaf or after help offers nothing.
    EXPECT_EQ(zshCommandOffers(script, {}), withHelp);
    EXPECT_EQ(zshCommandOffers(script, {"plugin"}), pluginCommands);
    EXPECT_EQ(zshCommandOffers(script, {"help"}), names);
    EXPECT_EQ(zshCommandOffers(script, {"help", "plugin"}), pluginCommands);
    EXPECT_EQ(zshCommandOffers(script, {"help", "tabs"}), Words{});
    EXPECT_EQ(zshCommandOffers(script, {"help", "help"}), Words{});
    EXPECT_EQ(zshCommandOffers(script, {"plugin", "help"}), Words{});
}

TEST_F(Completion, FishOffersCommandsAndTheirOptions) {
    if (!shellInstalled(home, "fish")) GTEST_SKIP() << "fish is not installed";
    const std::string script = scriptFile("fish");
    // --no-execute parses the script without running it.
    const RunResult syntax = runProgram("fish", {"--no-config", "--no-execute", script}, home);
    EXPECT_EQ(syntax.status, 0) << syntax.err;

    // fish sorts candidates, so the commands are compared with their descriptions as a set.
    const auto commands = helpCommands(home);
    // The trailing space makes fish complete a new empty word after plr.
    auto top = fishOffers(script, "plr ");
    // help is expected but has no line in the help table, so it is taken out before comparing the
    // rest with it.
    const auto help = std::find_if(top.begin(), top.end(), [](const auto& offer) { return offer.first == "help"; });
    ASSERT_NE(help, top.end()) << "help is not offered";
    top.erase(help);
    EXPECT_EQ((std::set<std::pair<std::string, std::string>>(top.begin(), top.end())),
              (std::set<std::pair<std::string, std::string>>(commands.begin(), commands.end())));

    const auto tabs = fishOffers(script, "plr tabs --");
    std::set<std::string> tabsOptions;
    for (const auto& [name, description] : tabs) tabsOptions.insert(name);
    EXPECT_EQ(tabsOptions, (std::set<std::string>{"--compact", "--format", "--help"}));
    // The description must reach fish exactly as the command table has it, non-ASCII text
    // included.
    EXPECT_NE(std::find(tabs.begin(), tabs.end(), std::pair<std::string, std::string>{
                                                      "--compact", "ref/tabId/title/url だけに絞って表示"}),
              tabs.end());

    // The fish cases mirror the bash ones and must give the same answers, including the lines the
    // parser refuses.
    const struct {
        const char* line;
        std::set<std::string> expected;
    } cases[] = {
        {"plr st", {"status"}},
        {"plr -", {"-h", "--help"}},
        {"plr tabs --f", {"--format"}},
        {"plr tabs --format json --c", {"--compact"}},
        {"plr tabs --format=json --c", {"--compact"}},
        {"plr tabs --format status --c", {"--compact"}},
        {"plr audit --lines 5 --", {"--help", "--lines"}},
        {"plr inspect --", {"--full", "--help"}},
        {"plr tabs st", {}},
        {"plr tabs -- --c", {}},
        {"plr he", {"help"}},
        {"plr help ", asSet(topLevelNames())},
        {"plr help pl", {"plugin"}},
        {"plr help plugin ", {"list", "install", "uninstall", "update"}},
        {"plr help tabs ", {}},
        {"plr describe t1 --l", {"--limit"}},
        // Words the parser refuses (status 64) leave nothing to offer.
        {"plr help help ", {}},
        {"plr help plugin help ", {}},
        {"plr plugin help ", {}},
        {"plr zz ", {}},
        {"plr tabs x --", {}},
        {"plr tabs -- ", {}},
    };
    for (const auto& c : cases) {
        std::set<std::string> offered;
        for (const auto& [name, description] : fishOffers(script, c.line)) offered.insert(name);
        EXPECT_EQ(offered, c.expected) << c.line;
    }

    // After an option that takes a value, or after "--" of a command that takes positional
    // words, only files may follow, never options or commands.
    for (const char* line : {"plr tabs --format ", "plr describe -- "}) {
        // File completion must offer something, and each name must be a path that exists under the
        // home root.
        const auto offers = fishOffers(script, line);
        EXPECT_FALSE(offers.empty()) << line;
        for (const auto& [name, description] : offers)
            EXPECT_TRUE(std::filesystem::exists(home.root() / name)) << line << name;
    }
}

TEST_F(Completion, HiddenOptionIsInNoScript) {
    for (const char* shell : {"bash", "zsh", "fish"}) {
        const RunResult result = runPlr(home, {"--generate-completion-script", shell});
        ASSERT_EQ(result.status, 0) << shell << ": " << result.err;
        EXPECT_FALSE(result.out.empty()) << shell;
        // The option is hidden, so no script may name it.
        EXPECT_EQ(result.out.find("generate-completion-script"), std::string::npos) << shell;
    }
}

TEST_F(Completion, UnknownShellIsAUsageError) {
    // Names match exactly: "Bash" and the empty string are refused like an unknown shell, with
    // status 64.
    for (const char* shell : {"ksh", "Bash", ""}) {
        const RunResult result = runPlr(home, {"--generate-completion-script", shell});
        EXPECT_EQ(result.status, 64) << shell;
        EXPECT_EQ(result.out, "") << shell;
        EXPECT_NE(result.err.find("Unsupported shell '" + std::string(shell) + "'; expected bash, zsh or fish"),
                  std::string::npos)
            << result.err;
    }
}

TEST_F(Completion, AMissingShellNamesTheOption) {
    const RunResult result = runPlr(home, {"--generate-completion-script"});
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    // Only the first line of stderr is pinned down; anything after it may vary.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "Error: Missing value for '--generate-completion-script'");
}

// `cmake --install` puts a script where each shell looks for completions, as the installed plr
// generates it; the installed bash script completes once sourced.
TEST_F(Completion, InstallPutsTheScriptsWhereEachShellLooks) {
    const auto prefix = home.root() / "prefix";
    const RunResult install =
        runProgram(PLR_CMAKE_COMMAND, {"--install", PLR_BUILD_DIR, "--prefix", prefix.string()}, home);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::pair<const char*, const char*> scripts[] = {
        {"bash", "share/bash-completion/completions/plr"},
        {"zsh", "share/zsh/site-functions/_plr"},
        {"fish", "share/fish/vendor_completions.d/plr.fish"},
    };
    for (const auto& [shell, path] : scripts) {
        ASSERT_TRUE(std::filesystem::is_regular_file(prefix / path)) << path;
        // The installed binary regenerates each script, and the installed file must equal its
        // output byte for byte.
        const RunResult generated = runProgram((prefix / "bin" / "plr").string(), {"--generate-completion-script", shell}, home);
        EXPECT_EQ(generated.status, 0) << generated.err;
        EXPECT_EQ(readFile(prefix / path), generated.out) << path;
    }
    const std::string installed = (prefix / "share/bash-completion/completions/plr").string();
    // The installed bash script must also complete when sourced from its installed location.
    EXPECT_EQ(bashOffers(installed, {"plr", "st"}), Words{"status"});
    EXPECT_EQ(bashOffers(installed, {"plr", "he"}), Words{"help"});
    EXPECT_EQ(asSet(bashOffers(installed, {"plr", "tabs", "--"})), (std::set<std::string>{"--compact", "--format", "--help"}));
}

} // namespace
} // namespace plr::test
