#pragma once

#include "plr/Client/JSONWriter.hpp"
#include "plr/Flows/FlowFiles.hpp"
#include "plr/Frame/CommandLine.hpp"
#include "plr/Inspection/TabTarget.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <signal.h>

namespace plr {

struct Record {
    static constexpr std::string_view typeName = "Record";
    static constexpr std::string_view abstract = "CLI 由来の PLR 操作を flow JSON に記録";
    static constexpr std::string_view discussion =
        "別 terminal/agent から実行した click/fill/type/key/navigate/scroll/drag/upload/wait/read/screenshot を記録する。\n"
        "Ctrl+C で停止すると --out の flow JSON が書き出される。";

    TabTarget target;
    std::string out;
    std::optional<std::string> name;
    bool force = false;

    void declare(CLI::App& app);
    void run();
};

// The match object: the resolved tab plus the selection options as typed.
JSON recordingMatch(std::int64_t tabId, const TabTarget& target);

// The state object that record writes and keeps in memory.
JSON recordingState(std::int64_t tabId, const TabTarget& target, const std::string& out,
                    const std::optional<std::string>& name, const std::filesystem::path& logPath,
                    std::chrono::system_clock::time_point startedAt);

// The flow written at the stop: the state without "logPath", plus "finishedAt" and "steps".
JSON recordedFlow(const JSON& state, std::vector<JSON> steps, std::chrono::system_clock::time_point finishedAt);

// The flow's file text; refused (FlowFileError) beyond what replay reads.
std::string flowFileText(const JSON& flow, const std::filesystem::path& out, std::size_t maxBytes = maxFlowFileBytes);

// Blocks SIGINT, SIGTERM and SIGHUP for the wait: from then on none ends the process, and the
// first one to arrive is taken by waitForRecordStop.
sigset_t blockStopSignals();

// Waits for the first of the blocked signals, then writes the flow and removes the state file
// and the log. Later signals have no effect, except one that comes while the write waits for the
// reader of a FIFO (or pipe, or terminal) at --out: it ends the wait and fails the stop. Throws
// the stop's error, naming the log (state file and log kept).
void waitForRecordStop(const sigset_t& stopSignals, const std::filesystem::path& statePath,
                       const std::filesystem::path& logPath, const JSON& state);

} // namespace plr
