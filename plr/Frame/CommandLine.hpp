#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Positional arguments: optional, required, or all remaining words.
void addPositional(CLI::App& app, std::string_view field, std::optional<std::string>& target, const std::string& help);
void addRequiredPositional(CLI::App& app, std::string_view field, std::string& target, const std::string& help);
void addPositionalWords(CLI::App& app, std::string_view field, std::vector<std::string>& target, const std::string& help);

} // namespace plr
