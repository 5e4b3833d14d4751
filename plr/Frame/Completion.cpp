/*
 * Produces bash, zsh and fish completion scripts from a CLI11 parser tree. describe walks the
 * visible commands once into CommandInfo records (options, positionals and subcommands), so that
 * all three generators offer the same words. completionScript then adds the help command, whose
 * subcommands mirror the command names of the tree, and renders the tree with the generator for
 * the chosen shell. The quoting helpers each follow one shell's rules and are used wherever a name
 * or description is placed in a script.
 */
#include "plr/Frame/Completion.hpp"

#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace plr {
namespace {

// What the scripts need of one option: its spellings ("--format", "-h"), what it is for and
// whether the next word is its value.
struct OptionInfo {
    // Short spellings come first, then long ones, in the order collectOptions adds them;
    // zshOptionSpec takes its value message from the last one.
    std::vector<std::string> names;
    std::string description;
    // True whenever the option can take at least one value, so the next word is not treated as a
    // command or option.
    bool takesValue = false;
    // Help is marked so that zsh offers nothing after it.
    bool isHelp = false;
};

struct PositionalInfo {
    std::string name;
    // True when more than one item is expected, as for a list of remaining words.
    bool repeats = false;
};

// One visible command with everything below it, read once from the parser tree so that the
// three generators agree on what is offered.
struct CommandInfo {
    std::vector<std::string> path;  // {"plr", "plugin", "list"}
    std::string description;
    std::vector<OptionInfo> options;
    std::vector<PositionalInfo> positionals;
    std::vector<CommandInfo> subcommands;
};

// Descriptions go on one line: every shell shows them in a one-line menu entry.
std::string oneLine(const std::string& text) {
    // Collapses each run of whitespace to one space and drops leading and trailing whitespace: "
    // a\n\tb  " gives "a b".
    std::string line;
    bool space = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            // Stays false until something is written, which is how leading whitespace is dropped;
            // a pending space at the end is never written.
            space = !line.empty();
            continue;
        }
        if (space) line += ' ';
        space = false;
        line += c;
    }
    return line;
}

// CLI11 hides a subcommand by giving it an empty group; unnamed option groups are also excluded
// here and are merged into their parent by collectOptions instead.
bool visible(const CLI::App* app) { return !app->get_name().empty() && !app->get_group().empty() && !app->get_disabled(); }

// Options of the command itself and of its unnamed option groups, which CLI11 parses as the
// command's own.
void collectOptions(const CLI::App& app, CommandInfo& info) {
    // An empty filter returns every option, hidden ones included, so they are filtered below.
    for (const CLI::Option* option : app.get_options({})) {
        const bool isHelp = option == app.get_help_ptr() || option == app.get_help_all_ptr();
        // An option with an empty group is hidden from help and is not offered either, except the
        // help options themselves.
        if (option->get_group().empty() && !isHelp) continue;
        if (option->nonpositional()) {
            OptionInfo entry;
            for (const auto& name : option->get_snames()) entry.names.push_back("-" + name);
            for (const auto& name : option->get_lnames()) entry.names.push_back("--" + name);
            entry.description = oneLine(option->get_description());
            entry.takesValue = option->get_expected_max() != 0;
            entry.isHelp = isHelp;
            info.options.push_back(std::move(entry));
        } else if (option->get_positional()) {
            // Positionals keep only their name and whether they repeat; zsh and fish complete them
            // as files.
            info.positionals.push_back({option->get_name(), option->get_items_expected_max() > 1});
        }
    }
    // An unnamed subcommand is an option group, so its options and positionals are added to this
    // command's own lists.
    for (const CLI::App* group : app.get_subcommands({}))
        if (group->get_name().empty()) collectOptions(*group, info);
}

// The path is copied for every child, so each CommandInfo carries its full path from the root.
CommandInfo describe(const CLI::App& app, std::vector<std::string> path) {
    CommandInfo info;
    info.path = std::move(path);
    info.description = oneLine(app.get_description());
    collectOptions(app, info);
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (!visible(sub)) continue;
        std::vector<std::string> subPath = info.path;
        subPath.push_back(sub->get_name());
        info.subcommands.push_back(describe(*sub, std::move(subPath)));
    }
    return info;
}

// What `plr help` completes: the names below the root, without their options, so that the
// words after "help" walk the same tree as a command line does.
CommandInfo namesOnly(const CommandInfo& command, std::vector<std::string> path) {
    // Descriptions are kept so that menus still explain each name; options and positionals are
    // dropped, and so are the names at this level.
    CommandInfo names;
    names.path = std::move(path);
    names.description = command.description;
    for (const auto& sub : command.subcommands) {
        std::vector<std::string> subPath = names.path;
        subPath.push_back(sub.path.back());
        names.subcommands.push_back(namesOnly(sub, std::move(subPath)));
    }
    return names;
}

// Puts the separator only between words: {"plr","plugin"} gives "plr plugin".
std::string joined(const std::vector<std::string>& words, const std::string& separator = " ") {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

// Pre-order: a command is visited before its subcommands, so zsh name suffixes go to the later of
// two clashing paths.
template <typename Visit>
void forEachCommand(const CommandInfo& command, const Visit& visit) {
    visit(command);
    for (const auto& sub : command.subcommands) forEachCommand(sub, visit);
}

std::vector<std::string> subcommandNames(const CommandInfo& command) {
    std::vector<std::string> names;
    for (const auto& sub : command.subcommands) names.push_back(sub.path.back());
    return names;
}

// With valuesOnly, only the spellings of options that take a value are listed; bash and fish use
// that list to skip the value word.
std::vector<std::string> optionNames(const CommandInfo& command, bool valuesOnly) {
    std::vector<std::string> names;
    for (const auto& option : command.options)
        if (option.takesValue || !valuesOnly) names.insert(names.end(), option.names.begin(), option.names.end());
    return names;
}

// '...' for bash and zsh: nothing inside is special but the quote itself.
std::string posixQuoted(const std::string& text) {
    // Each quote closes the string, adds an escaped quote and reopens it: it's gives 'it'\''s'.
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// '...' for fish, where backslash and quote are escaped inside.
std::string fishQuoted(const std::string& text) {
    // Backslash and quote are escaped in place: a\b gives 'a\\b'.
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// Names are left bare where fish would read them as they are, for a readable script.
std::string fishWord(const std::string& text) {
    // The empty string is always quoted, so it still stays one word.
    const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                 "0123456789-_.,+/@=") == std::string::npos;
    return plain ? text : fishQuoted(text);
}

// _arguments and _describe split their specs at unescaped colons and end an explanation at
// an unescaped bracket.
std::string zshEscaped(const std::string& text) {
    // "a:b [x]" gives "a\:b \[x\]".
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == ':' || c == '[' || c == ']') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// ---- bash ----

std::string bashScript(const CommandInfo& root) {
    // The table is a case statement keyed by the whole path joined with spaces; each branch sets
    // the four variables the completer reads.
    const std::string name = root.path.front();
    std::string table;
    forEachCommand(root, [&](const CommandInfo& command) {
        table += "        " + posixQuoted(joined(command.path)) + ")\n";
        table += "            subcommands=" + posixQuoted(joined(subcommandNames(command))) + "\n";
        table += "            options=" + posixQuoted(joined(optionNames(command, false))) + "\n";
        table += "            value_options=" + posixQuoted(joined(optionNames(command, true))) + "\n";
        // Only whether any positional exists matters to the bash completer, so it is stored as 0
        // or 1.
        table += "            positionals=" + std::string(command.positionals.empty() ? "0" : "1") + "\n";
        table += "            ;;\n";
    });

    // The completer replays the words before the cursor: a subcommand extends the path and reloads
    // its table, an option skips its value when it takes one, and "--" switches to operands. The
    // case keys match because the path is built with the same single spaces as the table.
    return "# bash completion for " + name + "\n"
           "\n"
           "# Sets subcommands, options, value_options and positionals for one command path.\n"
           "_" + name + "_command() {\n"
           "    subcommands='' options='' value_options='' positionals=0\n"
           "    case \"$1\" in\n" +
           table +
           "    esac\n"
           "}\n"
           "\n"
           "_" + name + "() {\n"
           "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
           "    local path=" + posixQuoted(name) + " subcommands options value_options positionals\n"
           "    local word i value_next=0 operands=0\n"
           "    COMPREPLY=()\n"
           "    _" + name + "_command \"$path\"\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        word=\"${COMP_WORDS[i]}\"\n"
           "        if ((!operands)); then\n"
           "            if ((value_next)); then\n"
           "                value_next=0\n"
           "                # With '=' in COMP_WORDBREAKS, \"--opt=value\" arrives as three words; a word\n"
           "                # starting with \"--\" is never taken as a value.\n"
           "                case \"$word\" in\n"
           "                    =) value_next=1; continue ;;\n"
           "                    --*) ;;\n"
           "                    *) continue ;;\n"
           "                esac\n"
           "            fi\n"
           "            case \"$word\" in\n"
           "                --) operands=1; continue ;;\n"
           "                --*=*) continue ;;\n"
           "                -*)\n"
           "                    [[ \" $value_options \" == *\" $word \"* ]] && value_next=1\n"
           "                    continue\n"
           "                    ;;\n"
           "            esac\n"
           "            if [[ \" $subcommands \" == *\" $word \"* ]]; then\n"
           "                path=\"$path $word\"\n"
           "                _" + name + "_command \"$path\"\n"
           "                continue\n"
           "            fi\n"
           "        fi\n"
           "        # A positional word: where the command takes none the parser refuses the line,\n"
           "        # and no word after it mends that.\n"
           "        ((positionals)) || return 0\n"
           "    done\n"
           "\n"
           "    if ((value_next || operands)); then\n"
           "        # After \"--\" only positional words may follow.\n"
           "        ((value_next || positionals)) && compopt -o default 2>/dev/null\n"
           "        return 0\n"
           "    fi\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    elif [[ -n $subcommands ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$subcommands\" -- \"$cur\"))\n"
           "    elif ((positionals)); then\n"
           "        compopt -o default 2>/dev/null\n"
           "    else\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    fi\n"
           "    return 0\n"
           "}\n"
           "\n"
           "complete -F _" + name + " " + name + "\n";
}

// ---- zsh ----

// Function names from command paths: "plr plugin list" -> "_plr_plugin_list", made unique in
// case two paths only differ in characters that are not allowed.
std::map<const CommandInfo*, std::string> zshFunctionNames(const CommandInfo& root) {
    // used holds every name handed out so far, so a clash is settled by the first free numeric
    // suffix.
    std::map<const CommandInfo*, std::string> names;
    std::set<std::string> used;
    forEachCommand(root, [&](const CommandInfo& command) {
        std::string base = "_";
        for (const char c : joined(command.path, "_")) {
            const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            base += safe ? c : '_';
        }
        std::string name = base;
        // "plr a-b" and "plr a_b" both give "_plr_a_b"; the one visited second becomes
        // "_plr_a_b_2".
        for (int n = 2; !used.insert(name).second; ++n) name = base + "_" + std::to_string(n);
        names[&command] = name;
    });
    return names;
}

std::string zshOptionSpec(const OptionInfo& option) {
    // The description is escaped so that its colons and brackets do not end the spec early.
    const std::string explanation = "[" + zshEscaped(option.description) + "]";
    std::string value;
    if (option.takesValue) {
        std::string message = option.names.back();
        // The value message is the last spelling without its dashes: "--format" gives "format".
        message.erase(0, message.find_first_not_of('-'));
        value = ":" + zshEscaped(message) + ":_files";
    }
    // Help ends the command line; the other spellings of an option exclude each other.
    std::string exclusions;
    if (option.isHelp)
        exclusions = "(- *)";
    else if (option.names.size() > 1)
        exclusions = "(" + joined(option.names) + ")";

    std::string spec;
    if (option.names.size() == 1) {
        // One spelling gives a single quoted spec, such as '--format=[Output
        // format]:format:_files'; the "=" lets the value come after "=" or as the next word.
        spec = posixQuoted(exclusions + option.names.front() + (option.takesValue ? "=" : "") + explanation + value);
    } else {
        // Several spellings use zsh brace expansion, one spec per spelling that shares the
        // exclusions, explanation and value: '(-h --help)'{'-h','--help'}'[...]'.
        std::string spellings;
        for (const auto& name : option.names)
            spellings += (spellings.empty() ? "" : ",") + posixQuoted(name + (option.takesValue ? "=" : ""));
        spec = (exclusions.empty() ? "" : posixQuoted(exclusions)) + "{" + spellings + "}" +
               posixQuoted(explanation + value);
    }
    return spec;
}

std::string zshFunction(const CommandInfo& command, const std::map<const CommandInfo*, std::string>& names) {
    // With subcommands, the first word selects a command and the remaining words are handed on;
    // without them, positionals are numbered from 1, and a repeating one becomes "*" and ends the
    // list.
    std::vector<std::string> specs;
    for (const auto& option : command.options) specs.push_back(zshOptionSpec(option));
    if (!command.subcommands.empty()) {
        specs.push_back("': :->command'");
        // "*::" narrows words to the subcommand and what follows it, so $words[1] below is the
        // subcommand's name.
        specs.push_back("'*:: :->argument'");
    } else {
        int position = 1;
        for (const auto& positional : command.positionals) {
            const std::string where = positional.repeats ? "*" : std::to_string(position++);
            specs.push_back(posixQuoted(where + ":" + zshEscaped(positional.name) + ":_files"));
            if (positional.repeats) break;
        }
    }

    std::string body = names.at(&command) + "() {\n";
    body += "    local curcontext=\"$curcontext\" state state_descr line ret=1\n";
    body += "    typeset -A opt_args\n";
    body += "    _arguments -C -S";
    for (const auto& spec : specs) body += " \\\n        " + spec;
    body += " && ret=0\n";
    if (!command.subcommands.empty()) {
        body += "    case $state in\n";
        body += "        (command)\n";
        body += "            local -a commands\n";
        body += "            commands=(\n";
        for (const auto& sub : command.subcommands) {
            // _describe reads each entry as name:description, so the name's colons are escaped.
            const std::string entry = zshEscaped(sub.path.back()) + (sub.description.empty() ? "" : ":" + sub.description);
            body += "                " + posixQuoted(entry) + "\n";
        }
        body += "            )\n";
        body += "            _describe -t commands " + posixQuoted(joined(command.path) + " command") +
                " commands && ret=0\n";
        body += "            ;;\n";
        body += "        (argument)\n";
        // The context names this function and the chosen subcommand before dispatching to that
        // subcommand's own function.
        body += "            curcontext=\"${curcontext%:*:*}:" + names.at(&command).substr(1) + "-$words[1]:\"\n";
        body += "            case $words[1] in\n";
        for (const auto& sub : command.subcommands)
            body += "                (" + posixQuoted(sub.path.back()) + ") " + names.at(&sub) + " && ret=0 ;;\n";
        body += "            esac\n";
        body += "            ;;\n";
        body += "    esac\n";
    }
    body += "    return ret\n";
    body += "}\n";
    return body;
}

std::string zshScript(const CommandInfo& root) {
    // The names are computed once, so every function and every dispatch line uses the same name
    // for each command.
    const auto names = zshFunctionNames(root);
    const std::string rootFunction = names.at(&root);
    std::string script = "#compdef " + root.path.front() + "\n";
    // Every command gets its own function, subcommands included, in pre-order.
    forEachCommand(root, [&](const CommandInfo& command) { script += "\n" + zshFunction(command, names); });
    // Autoloaded from fpath the file is the body of the root function; sourced it registers it.
    script += "\n"
              "if [[ $funcstack[1] == " + rootFunction + " ]]; then\n"
              "    " + rootFunction + " \"$@\"\n"
              "else\n"
              "    compdef " + rootFunction + " " + root.path.front() + "\n"
              "fi\n";
    return script;
}

// ---- fish ----

std::string fishScript(const CommandInfo& root) {
    const std::string name = root.path.front();
    // Every helper function is prefixed with two underscores and the command name, such as
    // "__plr_path".
    const std::string prefix = "__" + name;

    // One lookup function per table: the words it prints for each command path that has any.
    const auto lookup = [&](const std::string& function, const auto& wordsOf) {
        std::string body;
        forEachCommand(root, [&](const CommandInfo& command) {
            std::string list;
            for (const auto& word : wordsOf(command)) list += " " + fishWord(word);
            // Commands with no words get no branch, and a function with no branches prints
            // nothing.
            if (list.empty()) return;
            body += (body.empty() ? "    if" : "    else if") + std::string(" test \"$argv\" = ") +
                    fishQuoted(joined(command.path)) + "\n        printf '%s\\n'" + list + "\n";
        });
        // The closing "end" of the if is written only when a branch was written.
        return "function " + function + "\n" + body + (body.empty() ? "" : "    end\n") + "end\n\n";
    };

    std::string script = "# fish completion for " + name + "\n\n";
    script += lookup(prefix + "_subcommands", [](const CommandInfo& command) { return subcommandNames(command); });
    script += lookup(prefix + "_value_options", [](const CommandInfo& command) { return optionNames(command, true); });
    std::string takingPositionals;
    forEachCommand(root, [&](const CommandInfo& command) {
        // Only the paths of commands that declare positionals are listed.
        if (!command.positionals.empty()) takingPositionals += " " + fishQuoted(joined(command.path));
    });
    script += "# Whether the command at this path takes positional words.\n"
              "function " + prefix + "_takes_positionals\n"
              "    contains -- \"$argv\"" + takingPositionals + "\n"
              "end\n\n";
    // The path walk mirrors the bash one. When a positional word lands where none is allowed, the
    // function returns without printing, so no _at condition matches and nothing more is offered.
    script += "# The command path the words before the cursor select, as \"" + name + " plugin list\", with\n"
              "# \" --\" appended once the words that follow are operands.\n"
              "function " + prefix + "_path\n"
              "    set -l path " + fishWord(name) + "\n"
              "    set -l words (commandline -opc)\n"
              "    set -e words[1]\n"
              "    set -l value_next 0\n"
              "    for word in $words\n"
              "        if test $value_next = 1\n"
              "            set value_next 0\n"
              "            # A word starting with \"--\" is never taken as a value.\n"
              "            string match -q -- '--*' $word; or continue\n"
              "        end\n"
              "        switch $word\n"
              "            case --\n"
              "                " + prefix + "_takes_positionals $path; or return\n"
              "                set -a path --\n"
              "                break\n"
              "            case '--*=*'\n"
              "            case '-*'\n"
              "                contains -- $word (" + prefix + "_value_options $path); and set value_next 1\n"
              "            case '*'\n"
              "                if contains -- $word (" + prefix + "_subcommands $path)\n"
              "                    set -a path $word\n"
              "                else\n"
              "                    # A positional word: where the command takes none the parser refuses\n"
              "                    # the line, and no word after it mends that.\n"
              "                    " + prefix + "_takes_positionals $path; or return\n"
              "                end\n"
              "        end\n"
              "    end\n"
              "    echo $path\n"
              "end\n\n"
              "function " + prefix + "_at\n"
              "    set -l path (" + prefix + "_path)\n"
              "    test \"$path\" = \"$argv\"\n"
              "end\n\n"
              "function " + prefix + "_after_separator\n"
              "    set -l path (" + prefix + "_path)\n"
              "    string match -q -- '* --' \"$path\"\n"
              "end\n\n"
              "complete -c " + name + " -f\n"
              "# Words after \"--\" are operands.\n"
              "complete -c " + name + " -n " + prefix + "_after_separator -F\n";

    // Each command's completions are guarded by an exact path match, so a subcommand's options are
    // not offered at its parent.
    forEachCommand(root, [&](const CommandInfo& command) {
        std::string condition = prefix + "_at";
        for (const auto& word : command.path) condition += " " + fishWord(word);
        const std::string head = "complete -c " + name + " -n " + fishQuoted(condition);
        script += "\n";
        for (const auto& sub : command.subcommands) {
            script += head + " -a " + fishWord(sub.path.back());
            if (!sub.description.empty()) script += " -d " + fishQuoted(sub.description);
            script += "\n";
        }
        for (const auto& option : command.options) {
            script += head;
            for (const auto& spelling : option.names)
                script += (spelling.rfind("--", 0) == 0 ? " -l " + fishWord(spelling.substr(2))
                                                         : " -s " + fishWord(spelling.substr(1)));
            // -r makes fish complete a value for the option instead of another option.
            if (option.takesValue) script += " -r";
            if (!option.description.empty()) script += " -d " + fishQuoted(option.description);
            script += "\n";
        }
        // File names are offered only for leaf commands that take positionals; the -f rule above
        // turns them off elsewhere.
        if (command.subcommands.empty() && !command.positionals.empty()) script += head + " -F\n";
    });
    return script;
}

} // namespace

std::string completionScript(const CLI::App& root, const CLI::App& helpCommand, std::string_view shell) {
    // The root path starts with the parser's own name, which becomes the completed command's name
    // in every script.
    CommandInfo tree = describe(root, {root.get_name()});
    // The help command is left out of the help text, but it is a command to offer.
    CommandInfo help = describe(helpCommand, {root.get_name(), helpCommand.get_name()});
    // Its words are command names, which it takes as the subcommands of the tree below.
    help.positionals.clear();
    // namesOnly builds the paths under help, such as {"plr","help","plugin"}, so that words after
    // "help" walk the same names.
    help.subcommands = namesOnly(tree, help.path).subcommands;
    // Help is appended after every other subcommand, so it comes last in every menu and lookup.
    tree.subcommands.push_back(std::move(help));
    if (shell == "bash") return bashScript(tree);
    if (shell == "zsh") return zshScript(tree);
    if (shell == "fish") return fishScript(tree);
    // Any shell other than these three is refused, and no script is produced.
    throw std::invalid_argument("Unsupported shell '" + std::string(shell) + "'; expected bash, zsh or fish");
}

} // namespace plr
