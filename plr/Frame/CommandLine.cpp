#include "plr/Frame/CommandLine.hpp"

#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace plr {
namespace {

std::string optionName(std::string_view field) { return "--" + derivedName(field); }

// CLI11 reads integers leniently ("" as 0, "010" as octal, "0x10", overflow clamped): only an
// optional sign and decimal digits within range pass, rewritten to the canonical form.
const CLI::Validator& strictInteger() {
    static const CLI::Validator validator(
        [](std::string& text) -> std::string {
            std::string_view digits = text;
            // from_chars takes no "+", but a "-" right after a removed "+" must not pass.
            if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
                (digits.front() == '-' && digits.size() == 1))
                return "'" + text + "' is not a valid integer";
            text = std::to_string(value);
            return {};
        },
        "");
    return validator;
}

// Decimals as the C library reads them, but the whole word must be a number ("nan" and "inf"
// pass; the request writer is what refuses them).
const CLI::Validator& strictDecimal() {
    static const CLI::Validator validator(
        [](std::string& text) -> std::string {
            if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
                return "'" + text + "' is not a valid number";
            char* end = nullptr;
            std::strtod(text.c_str(), &end);
            if (end != text.c_str() + text.size()) return "'" + text + "' is not a valid number";
            return {};
        },
        "");
    return validator;
}

// The nearest double to the text. CLI11 would read a long double and round that again, which
// can land one step away from the nearest double.
double decimalOf(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

} // namespace

std::string derivedName(std::string_view typeOrFieldName) {
    std::string name;
    for (std::size_t i = 0; i < typeOrFieldName.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(typeOrFieldName[i]);
        if (i > 0 && std::isupper(c)) {
            const unsigned char before = static_cast<unsigned char>(typeOrFieldName[i - 1]);
            if (std::islower(before) || std::isdigit(before)) name += '-';
        }
        name += static_cast<char>(std::tolower(c));
    }
    return name;
}

void addOption(CLI::App& app, std::string_view field, std::optional<std::string>& target, const std::string& help) {
    app.add_option(optionName(field), target, help)->type_name("TEXT");
}

void addOption(CLI::App& app, std::string_view field, std::string& target, const std::string& help) {
    app.add_option(optionName(field), target, help)->type_name("TEXT")->capture_default_str();
}

void addOption(CLI::App& app, std::string_view field, std::optional<std::int64_t>& target, const std::string& help) {
    app.add_option(optionName(field), target, help)->transform(strictInteger())->type_name("INT");
}

void addOption(CLI::App& app, std::string_view field, std::int64_t& target, const std::string& help) {
    app.add_option(optionName(field), target, help)->transform(strictInteger())->type_name("INT")->capture_default_str();
}

void addOption(CLI::App& app, std::string_view field, std::optional<double>& target, const std::string& help) {
    app.add_option_function<std::string>(optionName(field), [&target](const std::string& text) { target = decimalOf(text); },
                                         help)
        ->transform(strictDecimal())
        ->type_name("NUMBER");
}

void addOption(CLI::App& app, std::string_view field, double& target, const std::string& help) {
    app.add_option_function<std::string>(optionName(field), [&target](const std::string& text) { target = decimalOf(text); },
                                         help)
        ->transform(strictDecimal())
        ->type_name("NUMBER")
        ->default_str(CLI::detail::to_string(target));
}

void addFlag(CLI::App& app, std::string_view field, bool& target, const std::string& help) {
    app.add_flag(optionName(field), target, help);
}

void requireOption(CLI::App& app, std::string_view field) { app.get_option(optionName(field))->required(); }

void addPositional(CLI::App& app, std::string_view field, std::optional<std::string>& target, const std::string& help) {
    app.add_option(derivedName(field), target, help)->type_name("TEXT");
}

void addRequiredPositional(CLI::App& app, std::string_view field, std::string& target, const std::string& help) {
    app.add_option(derivedName(field), target, help)->type_name("TEXT")->required();
}

void addPositionalWords(CLI::App& app, std::string_view field, std::vector<std::string>& target, const std::string& help) {
    // CLI11 appends the "..." of a list itself.
    app.add_option(derivedName(field), target, help)->type_name("TEXT");
}

} // namespace plr
