// The shipped skill document against the real command tree: every command and option that it
// names must exist, and every command must be described.
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// The skill document is read from the bundle folder beside the built plr.
std::string shippedDocument() { return readFile(fs::path(PLR_BINARY).parent_path() / "Pelorin_plr.bundle" / "pelorin.md"); }

std::string joined(const Words& words, const std::string& separator = " ") {
    std::string text;
    // The separator goes only between words, so an empty list gives "".
    for (const auto& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

// Shell-like words: quotes group, and an unquoted pipe, list operator, redirection or comment
// ends the command.
Words shellWords(const std::string& line) {
    // `quoted` marks a word that had any quoted part, so a quoted "|" or ";" stays text. For
    // example, plr read 5 | head gives {"plr","read","5"}.
    Words words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    char quote = 0;
    // Returns true when the finished word is an unquoted operator; that word is removed, and the
    // caller stops reading the line.
    const auto endWord = [&] {
        if (inWord) words.push_back(word);
        const bool ends = inWord && !quoted && (word == "|" || word == "&&" || word == ";" || word == ">");
        if (ends) words.pop_back();
        word.clear();
        inWord = quoted = false;
        return ends;
    };
    for (const char c : line) {
        if (quote) {
            // Inside quotes, everything up to the matching quote is text, including spaces and
            // other quote characters. An unterminated quote takes the rest of the line.
            if (c == quote) quote = 0;
            else word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = quoted = true;
        } else if (c == ' ' || c == '\t') {
            if (endWord()) return words;
        } else if (c == '#' && !inWord) {
            return words;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word ends at the end of the line, and a trailing operator is dropped the same way.
    endWord();
    return words;
}

// Every plr command line in the document: lines of fenced code blocks and inline code spans
// that begin with "plr ".
std::vector<Words> commandLines(const std::string& document) {
    // A fence toggles only on lines starting with ``` at column 0. Inside a fence, leading blanks
    // are skipped before checking for "plr ".
    std::vector<Words> found;
    std::istringstream in(document);
    std::string line;
    bool fenced = false;
    const std::regex span("`([^`]+)`");
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            fenced = !fenced;
            continue;
        }
        if (fenced) {
            const auto start = line.find_first_not_of(" \t");
            if (start != std::string::npos && line.compare(start, 4, "plr ") == 0) found.push_back(shellWords(line.substr(start)));
            continue;
        }
        // Outside fences, each backtick span on the line is checked on its own and must begin
        // exactly with "plr ".
        for (auto it = std::sregex_iterator(line.begin(), line.end(), span); it != std::sregex_iterator(); ++it) {
            const std::string code = (*it)[1];
            if (code.rfind("plr ", 0) == 0) found.push_back(shellWords(code));
        }
    }
    return found;
}

// The command path of a command line ({"read"}, {"plugin", "install"}), empty for a line that
// names no command (a placeholder such as <command>).
Words commandPath(const Words& words) {
    // words[0] is "plr". For example, {"plr","plugin","install","x"} gives {"plugin","install"},
    // while {"plr","<command>"} gives {}. Only "plugin" is read two levels deep.
    if (words.size() < 2 || words[1].front() == '<' || words[1].front() == '-') return {};
    Words path{words[1]};
    if (words[1] == "plugin" && words.size() > 2 && words[2].front() != '-' && words[2].front() != '<')
        path.push_back(words[2]);
    return path;
}

// Only words beginning with "--" before the first bare "--" are taken, and any "=value" is cut
// off: "--out=a.json" gives "--out". Single-dash options are not collected.
Words optionsOf(const Words& words) {
    Words options;
    for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i)
        if (words[i].rfind("--", 0) == 0) options.push_back(words[i].substr(0, words[i].find('=')));
    return options;
}

// What `plr <path> --help` says the command has.
struct CommandHelp {
    // True only when `plr <path> --help` exits with status 0; the other fields are parsed only
    // then.
    bool exists = false;
    std::set<std::string> options;
    Words subcommands;
};

class CommandTree {
public:
    // Only a reference to the home is kept, so the tree must not outlive it.
    explicit CommandTree(const TempHome& home) : home_(home) {}

    // Each path's --help runs once. Later calls return the cached entry, and that reference stays
    // valid because std::map never moves its nodes.
    const CommandHelp& help(const Words& path) {
        const auto cached = cache_.find(path);
        if (cached != cache_.end()) return cached->second;
        Words args = path;
        args.push_back("--help");
        const RunResult result = runPlr(home_, args);
        CommandHelp help;
        help.exists = result.status == 0;
        std::istringstream in(result.out);
        std::string line;
        std::string section;
        // Indented: a discussion line that begins with an option name is not an option.
        const std::regex option(R"(^\s+(?:-[a-zA-Z],\s*)?(--[a-z][a-z0-9-]*))");
        // Two spaces, a lowercase name, then whitespace: this matches a subcommand row such as "
        // install  Install ...".
        const std::regex subcommand(R"(^  ([a-z][a-z0-9-]*)\s)");
        std::smatch match;
        while (help.exists && std::getline(in, line)) {
            // An unindented line ending in ':' starts a new section. Subcommands are taken only
            // inside "Subcommands:", while options are taken from any section.
            if (!line.empty() && line.back() == ':' && line.front() != ' ') section = line;
            // For example, "  -h, --help  Show help" yields "--help".
            if (std::regex_search(line, match, option)) help.options.insert(match[1]);
            if (section == "Subcommands:" && std::regex_search(line, match, subcommand)) help.subcommands.push_back(match[1]);
        }
        return cache_.emplace(path, std::move(help)).first->second;
    }

    // Every command below the root, groups and their subcommands included.
    std::vector<Words> commands() {
        // The tree is read two levels deep: each root subcommand, then its own subcommands. A
        // group appears itself and also once per subcommand.
        std::vector<Words> all;
        for (const auto& name : help({}).subcommands) {
            all.push_back({name});
            for (const auto& sub : help({name}).subcommands) all.push_back({name, sub});
        }
        return all;
    }

private:
    const TempHome& home_;
    std::map<Words, CommandHelp> cache_;
};

class SkillDocument : public ::testing::Test {
protected:
    TempHome home;
    std::string document = shippedDocument();
};

TEST_F(SkillDocument, FrontMatterNamesTheSkillAndItsVersion) {
    ASSERT_EQ(document.rfind("---\n", 0), 0u);
    const auto end = document.find("\n---\n", 3);
    ASSERT_NE(end, std::string::npos);
    // The substring runs from the newline after the opening --- through the newline before the
    // closing one. For example, "---\nname: x\n---\n" gives "\nname: x\n", so every key line below
    // is framed by newlines.
    const std::string frontMatter = document.substr(3, end - 2);
    EXPECT_NE(frontMatter.find("\nname: pelorin\n"), std::string::npos) << frontMatter;
    // The description must start with a non-space and run to at least 41 characters on its line.
    EXPECT_TRUE(std::regex_search(frontMatter, std::regex("\ndescription: \\S.{40,}\n"))) << frontMatter;
    EXPECT_NE(frontMatter.find("\nversion: " + std::string(PLR_VERSION) + "\n"), std::string::npos) << frontMatter;
}

TEST_F(SkillDocument, DescribesEveryCommandOfTheProgram) {
    CommandTree tree(home);
    const auto commands = tree.commands();
    ASSERT_FALSE(commands.empty());
    std::set<Words> named;
    // A line with no command adds an empty path, which matches no command below.
    for (const auto& line : commandLines(document)) named.insert(commandPath(line));
    for (const auto& command : commands) {
        // A group is described through its subcommands.
        if (!tree.help(command).subcommands.empty()) continue;
        EXPECT_EQ(named.count(command), 1u) << "plr " << joined(command) << " is not shown in the skill document";
    }
}

TEST_F(SkillDocument, NamesOnlyCommandsAndOptionsThatExist) {
    CommandTree tree(home);
    std::set<std::string> missingCommands;
    std::set<std::string> allOptions;
    // The union covers every command below the root. Options shown only in the root's help are not
    // included.
    for (const auto& command : tree.commands())
        for (const auto& option : tree.help(command).options) allOptions.insert(option);

    const auto lines = commandLines(document);
    // More than 50 lines is a guard against the parser silently finding nothing in the document.
    ASSERT_GT(lines.size(), 50u);
    for (const auto& line : lines) {
        const Words path = commandPath(line);
        if (path.empty()) continue;
        const CommandHelp& help = tree.help(path);
        if (!help.exists) {
            missingCommands.insert("plr " + joined(path));
            continue;
        }
        for (const auto& option : optionsOf(line))
            EXPECT_EQ(help.options.count(option), 1u) << "plr " << joined(path) << " has no " << option << ": "
                                                      << joined(line);
    }

    // Options named in the prose belong to some command.
    std::set<std::string> unknownOptions;
    // This scans the whole document, code included. Any --word that no command's help lists is
    // reported.
    const std::regex option("--[a-z][a-z0-9-]*");
    for (auto it = std::sregex_iterator(document.begin(), document.end(), option); it != std::sregex_iterator(); ++it)
        if (allOptions.count(it->str()) == 0) unknownOptions.insert(it->str());

    EXPECT_TRUE(missingCommands.empty()) << "no such command: "
                                         << joined({missingCommands.begin(), missingCommands.end()}, ", ");
    EXPECT_TRUE(unknownOptions.empty()) << "no command has "
                                        << joined({unknownOptions.begin(), unknownOptions.end()}, ", ");
}

// Words after "--" are the command's text, which only running the line shows the parser
// accepts. With no gateway the commands end with status 1, never with the parser's 64.
TEST_F(SkillDocument, CommandLinesWithTheSeparatorAreAccepted) {
    std::size_t checked = 0;
    for (const auto& line : commandLines(document)) {
        // Lines without "--" are skipped, and so is any "plr record" line. The words after "plr"
        // are run as they are.
        if (std::find(line.begin(), line.end(), "--") == line.end() || commandPath(line) == Words{"record"}) continue;
        const RunResult result = runPlr(home, Words(line.begin() + 1, line.end()));
        // Status 64 is the parser's rejection. Any other failure, such as the status 1 from having
        // no gateway, passes.
        EXPECT_NE(result.status, 64) << joined(line) << "\n" << result.err;
        ++checked;
    }
    EXPECT_GT(checked, 0u) << "the document shows no command line with \"--\"";
}

// The document says which failures are a plain-text line, and on which stream.
TEST_F(SkillDocument, PlainTextFailuresAreWhereTheDocumentSays) {
    // The list item that tells them.
    const auto told = document.find("plain-text line");
    // The paragraph runs from the "\n- " list item holding this phrase up to the next "\n- ".
    // Commands named after "on standard output" are expected there; those named before it are
    // expected on standard error.
    ASSERT_NE(told, std::string::npos);
    const auto itemStart = document.rfind("\n- ", told);
    const std::string paragraph = document.substr(itemStart, document.find("\n- ", told) - itemStart);
    const auto toOutput = paragraph.find("on standard output");
    ASSERT_NE(toOutput, std::string::npos) << paragraph;
    const struct {
        Words args;
        bool onOutput;
    } cases[] = {
        {{"screenshot", "5", "--x", "1"}, false},
        {{"wait", "5"}, false},
        {{"install-skill", "--target", "bogus"}, true},
    };
    for (const auto& c : cases) {
        const std::string named = "`plr " + c.args[0] + "`";
        const auto mentioned = paragraph.find(named);
        EXPECT_NE(mentioned, std::string::npos) << named << " not in:\n" << paragraph;
        EXPECT_EQ(mentioned > toOutput, c.onOutput) << named << " is told under the wrong stream";
        const RunResult result = runPlr(home, c.args);
        EXPECT_EQ(result.status, 1) << joined(c.args);
        // The expected stream must hold exactly one line not starting with '{', so it is plain
        // text rather than JSON. The other stream must be empty, and the exit status must be 1.
        const std::string& text = c.onOutput ? result.out : result.err;
        EXPECT_EQ((c.onOutput ? result.err : result.out), "") << joined(c.args);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << joined(c.args) << ": " << text;
        EXPECT_NE(text.front(), '{') << joined(c.args) << ": " << text;
    }
}

} // namespace
} // namespace plr::test
