#pragma once

#include "plr/Client/JSONWriter.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Inspection/TabTarget.hpp"

#include "plr/Frame/CommandLine.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The shared end of the road of every journalled tab action.
namespace plr {

// Calls `method` once; only when it succeeded is the step journalled, and only then is the
// result printed, so a failing call leaves no trace in a recording.
void performAndRecord(const UDSClient& client, std::string_view method, const JSON& params, const JSON& step);

// The step that records exactly the parameters that were sent, under the same keys.
JSON stepFromParams(std::string_view op, const JSON& params);

// How type, key and navigate split their words: the first word is the tab unless a URL or
// title glob is given (--first alone is not a glob), every other word is payload.
struct TabWords {
    std::optional<std::string> tabToken;
    std::size_t start = 0;  // index of the first payload word
};

struct TabWordsMessages {
    std::string_view usage;           // reported as "tab_required" when there are no words at all
    std::string_view missingCode;     // "text_required", ...
    std::string_view missingMessage;  // "text is required", ...
};

// Reports the command's two-member usage or missing-payload object and ends with status 1.
TabWords splitTabWords(const TabMatchOptions& match, const std::vector<std::string>& args,
                       const TabWordsMessages& messages);

} // namespace plr
