#pragma once

#include "plr/Client/JSONWriter.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Frame/CommandLine.hpp"
#include "plr/Inspection/TabTarget.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace plr {

struct Replay {
    static constexpr std::string_view typeName = "Replay";
    static constexpr std::string_view abstract = "flow JSON を再生";

    std::string file;
    std::optional<std::string> tab;
    TabMatchOptions match;
    bool dryRun = false;

    void declare(CLI::App& app);
    void run();

    // The command line's tab or globs, else the flow's match, else the flow's tab id. Reports
    // and throws ExitStatus{1} when none gives a tab.
    std::int64_t resolveReplayTabId(const UDSClient& client, const JSON& flow) const;
};

// A step that cannot be replayed; `object` is the error object to report.
class ReplayStepError : public std::exception {
public:
    explicit ReplayStepError(JSON object) : object_(std::move(object)) {}
    const JSON& object() const { return object_; }
    const char* what() const noexcept override { return "invalid replay step"; }

private:
    JSON object_;
};

// The gateway call that replays one step on `tabId`.
struct ReplayCall {
    std::string method;
    JSON params;
};

// True for an object whose "steps" is an array of objects.
bool isReplayableFlow(const JSON& flow);

// The op table: the method and parameters for a step. Throws ReplayStepError for a step
// without a text "op", an op not in the table, or a required key that is missing or not text.
ReplayCall replayCall(std::int64_t tabId, const JSON& step);

// The step's text value for `key`, else ReplayStepError "<op> step requires <key>".
const std::string& requiredString(const JSON& step, const std::string& key, const std::string& op);

// The value as a double when it is a JSON number; none otherwise (Booleans included).
std::optional<double> doubleValue(const JSON& object, const std::string& key);

// The value as a signed 64-bit integer: a JSON integer in range, or a finite number truncated
// toward zero when the truncation is in range; none otherwise (Booleans included).
std::optional<std::int64_t> intValue(const JSON& object, const std::string& key);

// Replays one step: its call, and for a screenshot the saved file. Reports and throws
// ExitStatus{1} on a bad step; gateway failures end the process inside the call.
std::optional<JSON> executeReplayStep(const UDSClient& client, std::int64_t tabId, const JSON& step);

} // namespace plr
