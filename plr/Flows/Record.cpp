#include "plr/Flows/Record.hpp"

#include "GatewayCore/Constants.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Files/FileDescriptor.hpp"
#include "plr/Flows/FlowFiles.hpp"
#include "plr/Inspection/RecordedStep.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace plr {
namespace {

namespace fs = std::filesystem;

std::string prettyText(const JSON& value) {
    return writeJSON(value, JSONStyle::pretty);
}

// Created without truncation: a tab command that saw the state file first may already have
// created the log with its step.
void createEmptyLog(const fs::path& logPath) {
    int fd;
    do {
        fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) ::close(fd);
}

[[noreturn]] void reportRecordingAlreadyRunning() {
    reportError({
        {"error", "recording_already_running"},
        {"message", "A recording session already exists. Stop it or re-run with --force."},
    });
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Returns the first stop signal to arrive; both are left blocked.
int awaitStopSignal(const sigset_t& stopSignals) {
    for (;;) {
        int signal = 0;
        const int error = sigwait(&stopSignals, &signal);
        if (error == 0) return signal;
        if (error != EINTR) throw std::system_error(error, std::generic_category(), "sigwait");
    }
}

// Discards the stop signals that are pending and all that come later, for the rest of the
// process: the stop has acted.
void ignoreStopSignals() {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
}

} // namespace

void Record::declare(CLI::App& app) {
    target.declare(app);
    addOption(app, "out", out, "出力 flow JSON パス");
    requireOption(app, "out");
    addOption(app, "name", name, "flow 名");
    addFlag(app, "force", force, "既存の recording state を上書き");
}

JSON recordingMatch(std::int64_t tabId, const TabTarget& target) {
    JSON match = {{"tabId", tabId}};
    if (target.matchUrl) match["url"] = *target.matchUrl;
    if (target.matchTitle) match["title"] = *target.matchTitle;
    if (target.first) match["first"] = true;
    return match;
}

JSON recordingState(std::int64_t tabId, const TabTarget& target, const std::string& out,
                    const std::optional<std::string>& name, const fs::path& logPath,
                    std::chrono::system_clock::time_point startedAt) {
    return {
        {"tabId", tabId},
        {"out", PLRConstants::expandTilde(out)},
        {"name", flowName(out, name)},
        {"startedAt", recordingTimestamp(startedAt)},
        {"logPath", logPath.string()},
        {"match", recordingMatch(tabId, target)},
    };
}

JSON recordedFlow(const JSON& state, std::vector<JSON> steps, std::chrono::system_clock::time_point finishedAt) {
    JSON flow = state;
    flow.erase("logPath");
    flow["finishedAt"] = recordingTimestamp(finishedAt);
    flow["steps"] = JSON(std::move(steps));
    return flow;
}

sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A closed terminal stops the recording as Ctrl+C does, rather than losing it.
    sigaddset(&signals, SIGHUP);
    if (const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    return signals;
}

std::string flowFileText(const JSON& flow, const fs::path& out, std::size_t maxBytes) {
    std::string text = prettyText(flow) + "\n";
    if (text.size() > maxBytes)
        throw FlowFileError("Cannot write " + out.string() + ": the flow would hold more than " +
                            std::to_string(maxBytes) + " bytes, more than replay reads");
    return text;
}

void waitForRecordStop(const sigset_t& stopSignals, const fs::path& statePath, const fs::path& logPath,
                       const JSON& state) {
    awaitStopSignal(stopSignals);
    // Later signals stay blocked and pending until the flow is written; only one that comes
    // while the write waits for a FIFO's reader acts, ending that wait.
    FileDescriptor laterSignals(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    // A FIFO at --out whose reader goes away fails the write like any other cause, with the log
    // named, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        const JSON flow = recordedFlow(state, readRecordedSteps(logPath), std::chrono::system_clock::now());
        if (const auto out = state.find("out"); out != state.end() && out->is_string()) {
            const fs::path outPath = PLRConstants::expandTilde(out->get_ref<const std::string&>());
            const std::string text = flowFileText(flow, outPath);
            // What came before the write (a second Ctrl+C pressed with the first) has no effect.
            for (signalfd_siginfo taken; ::read(laterSignals.get(), &taken, sizeof taken) == sizeof taken;) {
            }
            inFlowWords([&] { writeWholeFile(outPath, text, laterSignals.get()); });
        }
    } catch (const std::exception& error) {
        ignoreStopSignals();
        // The recording is kept: whoever mends the cause needs to know where its steps are.
        throw FlowFileError(std::string(error.what()) + " (the steps are kept in " + logPath.string() + ")");
    }
    ignoreStopSignals();

    // The state file goes first so that journal calls stop appending before the log vanishes.
    removeQuietly(statePath);
    removeQuietly(logPath);
}

void Record::run() {
    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);

    const fs::path statePath = plrStateDirectory() / "recording.json";
    std::error_code ignored;
    if (fs::symlink_status(statePath, ignored).type() != fs::file_type::not_found && !force)
        reportRecordingAlreadyRunning();

    const fs::path logPath = plrStateDirectory() / freshRecordingLogName();
    const JSON state = recordingState(tabId, target, out, name, logPath, std::chrono::system_clock::now());

    // Blocked before the state file exists: a signal from someone who saw the start lines (or
    // was quicker) is then taken by the wait and stops cleanly, never leaving a stale recording.
    const sigset_t stopSignals = blockStopSignals();

    // Placed whole: a journal call never reads a half-written state. Without --force the state
    // is linked in, so that of two records started at once exactly one gets it.
    if (!inFlowWords([&] { return placeWholeFile(statePath, prettyText(state) + "\n", {.replaceExisting = force}); }))
        reportRecordingAlreadyRunning();
    createEmptyLog(logPath);

    printText("recording tab " + std::to_string(tabId) + " -> " + state["out"].get<std::string>() + "\n" +
              "Run PLR commands in another terminal/agent. Press Ctrl+C here to stop.\n");
    // Whoever started record in the background waits for these lines before running commands.
    // Unless they are written nobody knows of the recording: it ends before it starts. SIGPIPE
    // is held back meanwhile, so that a pipe nobody reads fails the write and lets the recording
    // be removed first; then it ends the process as it ends every other command.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    try {
        flushStandardOutput();
    } catch (const std::runtime_error&) {
        removeQuietly(statePath);
        removeQuietly(logPath);
        pthread_sigmask(SIG_UNBLOCK, &pipeSignal, nullptr);
        throw;
    }
    pthread_sigmask(SIG_UNBLOCK, &pipeSignal, nullptr);

    waitForRecordStop(stopSignals, statePath, logPath, state);
}

} // namespace plr
