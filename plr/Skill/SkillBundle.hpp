#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The skill document that ships with the program as "pelorin.md" in the resource bundle
// "Pelorin_plr.bundle". Each value is worked out once, at its first use, and kept; a failed
// computation throws std::runtime_error and is tried again at the next use.
namespace plr::SkillBundle {

// The resource bundle: beside the executable, else the one in the build tree.
const std::filesystem::path& module();

// The document's whole text (valid UTF-8).
const std::string& markdown();

// The version that the document declares on a line beginning with "version:".
const std::string& version();

// The bundle directory among two candidates, the first that exists as a directory. Throws
// std::runtime_error naming both when neither does.
std::filesystem::path findBundle(const std::optional<std::filesystem::path>& besideExecutable,
                                 const std::filesystem::path& fallback);

// Where the key of a version line must stand in the line, once trimmed.
enum class VersionKey { atStart, anywhere };

// The version that a document declares: among its first 20 non-empty lines (a line feed
// directly after a carriage return does not split), trimmed of horizontal space, the first
// that holds "version:" at the given place; the rest after that key, trimmed. Nothing when no
// such line exists.
std::optional<std::string> declaredVersion(std::string_view text, VersionKey key);

// `text` without the tab and Unicode space separators at both ends; line breaks stay.
std::string_view trimHorizontalSpace(std::string_view text);

// Whether `bytes` is valid UTF-8.
bool isValidUTF8(std::string_view bytes);

} // namespace plr::SkillBundle
