#pragma once

#include "plr/Client/JSONWriter.hpp"

#include <filesystem>

namespace plr {

// ~/.plr, created with its parents when missing; throws std::filesystem::filesystem_error when
// it cannot be created.
std::filesystem::path plrStateDirectory();

// Appends the step (less its "tabId") as one compact JSON line to the active recording's log
// when that recording targets the step's tab. Never prints, never fails.
void appendRecordedStep(const JSON& step);

} // namespace plr
