#include "plr/Frame/Frame.hpp"

#include "plr/Client/Errors.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Frame/Completion.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>

namespace plr {
namespace {

constexpr int usageStatus = 64;

// Command-line words as text: invalid UTF-8 becomes U+FFFD, so that every value a command
// sends or prints is valid JSON text.
std::string repairedUTF8(std::string_view word) {
    std::string text;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(word.data());
    auto remaining = static_cast<utf8proc_ssize_t>(word.size());
    while (remaining > 0) {
        utf8proc_int32_t codepoint = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codepoint);
        if (length < 0) {
            text += "\xEF\xBF\xBD";
            length = 1;
        } else {
            text.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        }
        bytes += length;
        remaining -= length;
    }
    return text;
}

// A command line rejected by our own checks; `command` is the command whose usage to show.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message, const CLI::App* command = nullptr)
        : std::runtime_error(message), command(command) {}
    const CLI::App* command;
};

// The parser tree of one run. Only the commands whose names appear among the words get their
// fields declared (all of them for completion scripts): building every option costs more than
// the rest of a status call.
class CommandTree {
public:
    CommandTree(const CommandEntry& root, const std::vector<std::string>& words) {
        const std::set<std::string> named(words.begin(), words.end());
        const bool declareAll = named.count(completionOption) > 0 ||
                                std::any_of(words.begin(), words.end(), [](const std::string& word) {
                                    return word.rfind(completionOption + "=", 0) == 0;
                                });

        app_.name(root.name);
        app_.description(root.abstract);
        app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        app_.require_subcommand(0, 1);
        formatter_->column_width(34);
        app_.formatter(formatter_);
        app_.add_option(completionOption, completionShell_, "Generate a completion script for bash, zsh or fish")
            ->group("");
        // Each parser node costs start-up time in every run, so a command line that names a
        // command gets only the commands it names; help, completion and lines that name none
        // (root help, usage errors) get them all.
        const bool namesACommand = std::any_of(root.subcommands.begin(), root.subcommands.end(),
                                               [&named](const CommandEntry& entry) { return named.count(entry.name) > 0; });
        const bool everyCommand = declareAll || !namesACommand || named.count("help") > 0;
        for (const auto& entry : root.subcommands)
            if (everyCommand || named.count(entry.name) > 0) add(app_, entry, named, declareAll);

        help_ = app_.add_subcommand("help", "Show subcommand help information.");
        help_->group("");
        help_->add_option("subcommands", helpWords_, "The command to show help for")->type_name("TEXT");
        app_.footer("\nSee 'plr help <subcommand>' for detailed help.");
    }

    CLI::App& app() { return app_; }

    // The deepest subcommand that the parse selected.
    CLI::App* selected() {
        CLI::App* app = &app_;
        for (;;) {
            const auto chosen = app->get_subcommands();
            if (chosen.empty()) return app;
            app = chosen.front();
        }
    }

    std::string path(const CLI::App* app) const {
        std::string text;
        for (const CLI::App* node = app; node; node = node->get_parent())
            text = text.empty() ? node->get_name() : node->get_name() + " " + text;
        return text;
    }

    std::string helpText(const CLI::App* app) const {
        return formatter_->make_help(app, path(app), CLI::AppFormatMode::Normal);
    }

    std::string usageText(const CLI::App* app) const {
        return formatter_->make_usage(app, path(app));
    }

    bool isHelpCommand(const CLI::App* app) const { return app == help_; }
    const CLI::App& helpCommand() const { return *help_; }
    const std::vector<std::string>& helpWords() const { return helpWords_; }
    const std::optional<std::string>& completionShell() const { return completionShell_; }

    Runnable* runnable(const CLI::App* app) const {
        const auto found = runnables_.find(app);
        return found == runnables_.end() ? nullptr : found->second.get();
    }

    // The command that `plr help <words>` names.
    CLI::App* lookUp(const std::vector<std::string>& names) {
        CLI::App* app = &app_;
        for (const auto& name : names) {
            CLI::App* next = nullptr;
            for (CLI::App* sub : app->get_subcommands({}))
                if (sub != help_ && sub->get_name() == name) next = sub;
            if (!next) throw UsageError("Unknown subcommand '" + name + "'");
            app = next;
        }
        return app;
    }

private:
    inline static const std::string completionOption = "--generate-completion-script";

    void add(CLI::App& parent, const CommandEntry& entry, const std::set<std::string>& named, bool declareAll) {
        CLI::App* app = parent.add_subcommand(entry.name, entry.abstract);
        if (!entry.discussion.empty()) app->footer("\n" + entry.discussion);
        if (!entry.subcommands.empty()) app->require_subcommand(0, 1);
        const bool wanted = declareAll || named.count(entry.name) > 0;
        if (entry.declare && wanted) runnables_[app] = entry.declare(*app);
        for (const auto& sub : entry.subcommands) add(*app, sub, named, declareAll);
    }

    std::shared_ptr<CLI::Formatter> formatter_ = std::make_shared<CLI::Formatter>();
    CLI::App app_;
    CLI::App* help_ = nullptr;
    std::vector<std::string> helpWords_;
    std::optional<std::string> completionShell_;
    std::map<const CLI::App*, std::unique_ptr<Runnable>> runnables_;
};

// A word that CLI11 would read as an option rather than as a positional word: "-x", but not "-"
// alone or a negative number.
bool looksLikeOption(const std::string& word) {
    return word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1]));
}

// The words handed to CLI11, and the words after "--" of a command that takes no positional
// words: CLI11 would read those as options or hand them to the parent command, yet every word
// after "--" is the command's, so they are reported as unexpected.
struct ParserWords {
    std::vector<std::string> words;
    std::vector<std::string> unclaimed;
};

bool takesPositionalWords(const CLI::App& app) {
    const auto positionals = app.get_options([](const CLI::Option* option) { return option->get_positional(); });
    return !positionals.empty();
}

// CLI11 habits that differ from what users of this tool expect:
// - "--opt=" must give the empty text (CLI11 would take the next word), and "--opt --other" is a
//   missing value, not the value "--other".
// - "-hello" is one unexpected word (CLI11 would read "-h" and report "-ello").
// - After "--" every word is a positional word of the command. CLI11 only honours a "--" that
//   comes before the command's first positional word (later it hands the rest to the parent),
//   so the positional words already given move after it. A command without positional words
//   (the root among them) keeps them out of CLI11's reach as unclaimed words.
ParserWords normalizedWords(CommandTree& tree, const std::vector<std::string>& words) {
    std::vector<std::string> out;
    CLI::App* current = &tree.app();
    std::vector<std::size_t> positionals;  // where in `out` the current command's positional words are
    bool valueNext = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            const auto rest = words.begin() + static_cast<std::ptrdiff_t>(i) + 1;
            if (!takesPositionalWords(*current)) return {std::move(out), {rest, words.end()}};
            std::vector<std::string> reordered;
            std::vector<std::string> operands;
            for (std::size_t j = 0; j < out.size(); ++j) {
                const bool positional = std::find(positionals.begin(), positionals.end(), j) != positionals.end();
                (positional ? operands : reordered).push_back(std::move(out[j]));
            }
            reordered.push_back(word);
            reordered.insert(reordered.end(), operands.begin(), operands.end());
            reordered.insert(reordered.end(), rest, words.end());
            return {std::move(reordered), {}};
        }
        if (valueNext) {
            valueNext = false;
            out.push_back(word);
            continue;
        }
        if (word.rfind("--", 0) != 0) {
            if (looksLikeOption(word)) {
                if (word.size() > 2 && current->get_option_no_throw(word.substr(0, 2)))
                    throw UsageError("Unexpected argument '" + word + "'", current);
                out.push_back(word);
                continue;
            }
            CLI::App* sub = nullptr;
            for (CLI::App* candidate : current->get_subcommands({}))
                if (candidate->get_name() == word) sub = candidate;
            if (sub) {
                current = sub;
                positionals.clear();
            } else {
                positionals.push_back(out.size());
            }
            out.push_back(word);
            continue;
        }
        const auto equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const CLI::Option* option = current->get_option_no_throw(name);
        const bool takesValue = option && option->get_expected_max() != 0;
        // A flag is false unless given; "--flag=false" would otherwise be read as a value.
        if (option && !takesValue && equals != std::string::npos)
            throw UsageError("The flag '" + name + "' does not take a value", current);
        if (takesValue && equals == word.size() - 1) {
            out.push_back(name);
            out.push_back("");
            continue;
        }
        if (takesValue && equals == std::string::npos &&
            (i + 1 == words.size() || words[i + 1].rfind("--", 0) == 0))
            throw UsageError("Missing value for '" + name + "'", current);
        valueNext = takesValue && equals == std::string::npos;
        out.push_back(word);
    }
    return {std::move(out), {}};
}

int usageFailure(CommandTree& tree, const std::string& message, const CLI::App* command = nullptr) {
    const CLI::App* app = command ? command : tree.selected();
    if (tree.isHelpCommand(app)) app = &tree.app();
    std::cerr << "Error: " << message << "\n"
              << tree.usageText(app) << "  See '" << tree.path(app) << " --help' for more information.\n";
    return usageStatus;
}

int failure(const std::string& description) {
    std::cerr << "Error: " << description << "\n";
    return 1;
}

// The run's status once standard output is written out: output that could not be written (help
// and completion scripts as much as results) is a lost result, so the run fails.
int statusAfterOutput(int status) {
    try {
        flushStandardOutput();
    } catch (const std::runtime_error& error) {
        return failure(error.what());
    }
    return status;
}

int printHelp(CommandTree& tree, const CLI::App* app) {
    printText(tree.helpText(app));
    return statusAfterOutput(0);
}

// The words typed that no command took, in the order typed (CLI11 would join them backwards).
std::vector<std::string> unexpectedWords(CommandTree& tree, const ParserWords& line) {
    std::vector<std::string> unexpected = tree.app().remaining(true);
    // CLI11 keeps the "--" that ends the options among the words it did not take. Every word
    // after that separator is the command's, so the first "--" left over is the separator itself.
    if (const auto separator = std::find(unexpected.begin(), unexpected.end(), "--"); separator != unexpected.end())
        unexpected.erase(separator);
    unexpected.insert(unexpected.end(), line.unclaimed.begin(), line.unclaimed.end());
    return unexpected;
}

std::string notExpectedMessage(const std::vector<std::string>& unexpected) {
    std::string message = unexpected.size() > 1 ? "The following arguments were not expected:"
                                                : "The following argument was not expected:";
    for (const auto& word : unexpected) message += " " + word;
    return message;
}

} // namespace

int runCommandLine(const CommandEntry& root, int argc, const char* const* argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.push_back(repairedUTF8(argv[i]));

    CommandTree tree(root, words);
    ParserWords line;
    try {
        line = normalizedWords(tree, words);
        std::vector<std::string> reversed(line.words.rbegin(), line.words.rend());
        tree.app().parse(reversed);
    } catch (const CLI::CallForHelp&) {
        const auto unexpected = unexpectedWords(tree, line);
        if (!unexpected.empty()) return usageFailure(tree, "Unexpected argument '" + unexpected.front() + "'");
        return printHelp(tree, tree.selected());
    } catch (const CLI::ExtrasError& error) {
        const auto unexpected = unexpectedWords(tree, line);
        return usageFailure(tree, unexpected.empty() ? error.what() : notExpectedMessage(unexpected));
    } catch (const CLI::ParseError& error) {
        return usageFailure(tree, error.what());
    } catch (const UsageError& error) {
        return usageFailure(tree, error.what(), error.command);
    }
    if (!line.unclaimed.empty()) return usageFailure(tree, notExpectedMessage(line.unclaimed));

    if (const auto& shell = tree.completionShell()) {
        try {
            printText(completionScript(tree.app(), tree.helpCommand(), *shell));
            return statusAfterOutput(0);
        } catch (const std::invalid_argument& error) {
            return usageFailure(tree, error.what());
        }
    }

    CLI::App* selected = tree.selected();
    if (tree.isHelpCommand(selected)) {
        try {
            return printHelp(tree, tree.lookUp(tree.helpWords()));
        } catch (const UsageError& error) {
            return usageFailure(tree, error.what());
        }
    }
    Runnable* command = tree.runnable(selected);
    if (!command) return printHelp(tree, selected);

    try {
        command->run();
    } catch (const ExitStatus& status) {
        return statusAfterOutput(status.code);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        return failure(error.what());
    }
    return statusAfterOutput(0);
}

} // namespace plr
