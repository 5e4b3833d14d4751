#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plr {

// The modifier list of a key press: split at every ",", zero-length pieces dropped, then each
// piece trimmed of tabs and Unicode space separators at both ends (line breaks stay). A piece of
// spaces alone therefore stays as an empty entry; order and duplicates are kept.
std::vector<std::string> splitModifiers(std::string_view text);

} // namespace plr
