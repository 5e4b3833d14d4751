#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Only declared here: CLI11's header defines its validators once per translation unit that
// includes it, and constructing and destroying dozens of copies showed in every run.
namespace CLI {
class App;
}

// Field declarations on the argument parser. Every option's one name is derived from its
// field name ("matchUrl" -> "--match-url"); none has a short form.
namespace plr {

// Splits a camel-case name into words at each change from a lower-case letter or digit to an
// upper-case letter, lower-cases them and joins them with "-": "InstallSkill" -> "install-skill".
std::string derivedName(std::string_view typeOrFieldName);

void addOption(CLI::App& app, std::string_view field, std::optional<std::string>& target, const std::string& help);
void addOption(CLI::App& app, std::string_view field, std::string& target, const std::string& help);
void addOption(CLI::App& app, std::string_view field, std::optional<std::int64_t>& target, const std::string& help);
void addOption(CLI::App& app, std::string_view field, std::int64_t& target, const std::string& help);
void addOption(CLI::App& app, std::string_view field, std::optional<double>& target, const std::string& help);
void addOption(CLI::App& app, std::string_view field, double& target, const std::string& help);
void addFlag(CLI::App& app, std::string_view field, bool& target, const std::string& help);

// An option declared above that the parser insists on (a missing one is a usage error).
void requireOption(CLI::App& app, std::string_view field);

// Positional arguments: optional, required, or all remaining words.
void addPositional(CLI::App& app, std::string_view field, std::optional<std::string>& target, const std::string& help);
void addRequiredPositional(CLI::App& app, std::string_view field, std::string& target, const std::string& help);
void addPositionalWords(CLI::App& app, std::string_view field, std::vector<std::string>& target, const std::string& help);

} // namespace plr
