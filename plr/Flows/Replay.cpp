/*
 * Turns a flow JSON file into gateway calls and runs them in order on one tab. run reads the file
 * with the flow read limits, checks that every step is an object, resolves the tab, then either
 * prints the steps (dry run) or hands each step to executeReplayStep. replayCall looks the step's
 * op up in a static table that pairs each op with a gateway method and a builder. The builder
 * copies or renames the step's keys into the call's parameters and throws ReplayStepError when a
 * required text key is missing. A screenshot result is also saved to a file whose path comes from
 * the step or is made up.
 */
#include "plr/Flows/Replay.hpp"

#include "GatewayCore/Constants.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Flows/FlowFiles.hpp"
#include "plr/Inspection/Screenshot.hpp"
#include "plr/Interaction/KeyModifiers.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>

namespace plr {
namespace {

using Builder = void (*)(const JSON& step, const std::string& op, JSON& params);

// Pointer into the object, or null when the key is absent; valid only while the object lives
// unchanged.
const JSON* member(const JSON& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Only a real JSON true counts: a string "true" or the number 1 gives false.
bool isTrue(const JSON& object, const std::string& key) {
    const JSON* value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

// Copies each present key unchanged, whatever its JSON type; absent keys stay absent rather than
// becoming null.
void copyPresent(const JSON& step, JSON& params, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (const JSON* value = member(step, key)) params[key] = *value;
}

void readParams(const JSON& step, const std::string&, JSON& params) {
    const JSON* selector = member(step, "selector");
    if (selector && selector->is_string()) params["selector"] = *selector;
    const JSON* format = member(step, "format");
    // Either spelling turns on markdown: "format":"markdown" or "asMarkdown":true; any other
    // format value is ignored.
    const bool markdown = format && format->is_string() && format->get_ref<const std::string&>() == "markdown";
    if (markdown || isTrue(step, "asMarkdown")) params["asMarkdown"] = true;
    if (isTrue(step, "keepImages")) params["keepImages"] = true;
}

void screenshotParams(const JSON& step, const std::string&, JSON& params) {
    const JSON* clip = member(step, "clip");
    // A clip that is not an object is dropped rather than refused.
    if (clip && clip->is_object()) params["clip"] = *clip;
}

void clickParams(const JSON& step, const std::string&, JSON& params) {
    copyPresent(step, params, {"selector", "id", "all", "grid", "limit", "x", "y"});
}

void fillParams(const JSON& step, const std::string& op, JSON& params) {
    params["selector"] = requiredString(step, "selector", op);
    const JSON* value = member(step, "value");
    // A missing or non-text value fills with the empty string, so the field is cleared instead of
    // the step failing.
    params["value"] = value && value->is_string() ? *value : JSON("");
}

void replaceParams(const JSON& step, const std::string& op, JSON& params) {
    params["selector"] = requiredString(step, "selector", op);
    params["html"] = requiredString(step, "html", op);
}

void typeParams(const JSON& step, const std::string& op, JSON& params) {
    params["text"] = requiredString(step, "text", op);
}

void keyParams(const JSON& step, const std::string& op, JSON& params) {
    params["key"] = requiredString(step, "key", op);
    const JSON* modifiers = member(step, "modifiers");
    // Only a text modifiers value is passed on, after splitModifiers turns it into the gateway's
    // form; any other type is ignored.
    if (modifiers && modifiers->is_string()) params["modifiers"] = splitModifiers(modifiers->get_ref<const std::string&>());
}

void navigateParams(const JSON& step, const std::string& op, JSON& params) {
    params["url"] = requiredString(step, "url", op);
}

void scrollParams(const JSON& step, const std::string&, JSON& params) {
    // The recorded dx/dy become deltaX/deltaY and default to 0, so {"op":"scroll","dy":300} sends
    // deltaX 0 and deltaY 300.
    params["deltaX"] = doubleValue(step, "dx").value_or(0);
    params["deltaY"] = doubleValue(step, "dy").value_or(0);
    // The scroll origin is sent only when the step gives it as a number.
    for (const char* key : {"atX", "atY"})
        if (const auto at = doubleValue(step, key)) params[key] = *at;
}

void dragParams(const JSON& step, const std::string&, JSON& params) {
    copyPresent(step, params, {"fromSelector", "toSelector", "fromX", "fromY", "toX", "toY", "steps"});
}

void uploadParams(const JSON& step, const std::string& op, JSON& params) {
    params["selector"] = requiredString(step, "selector", op);
    params["file"] = requiredString(step, "file", op);
}

void waitParams(const JSON& step, const std::string&, JSON& params) {
    const JSON* selector = member(step, "selector");
    // A text selector takes precedence over ms: a step with both waits for the selector and never
    // sleeps, and hidden counts only with a selector.
    if (selector && selector->is_string()) {
        params["selector"] = *selector;
        if (isTrue(step, "hidden")) params["hidden"] = true;
    } else if (const auto ms = intValue(step, "ms")) {
        params["sleepMs"] = *ms;
    }
    // The timeout is always sent; {"op":"wait","ms":500} gives sleepMs 500 and timeoutMs 10000,
    // and a float timeout such as 2500.7 truncates to 2500.
    params["timeoutMs"] = intValue(step, "timeout").value_or(10000);
}

struct Op {
    const char* method;
    Builder build;
};

// Built once on first use; the transparent comparator allows lookup by any string-like key without
// building a std::string.
const std::map<std::string, Op, std::less<>>& opTable() {
    static const std::map<std::string, Op, std::less<>> table = {
        {"read", {"read_tab", readParams}},
        {"screenshot", {"screenshot_tab", screenshotParams}},
        {"click", {"click_tab", clickParams}},
        {"fill", {"fill_tab", fillParams}},
        {"replace", {"replace_tab", replaceParams}},
        {"type", {"type_tab", typeParams}},
        {"key", {"key_tab", keyParams}},
        {"navigate", {"navigate_tab", navigateParams}},
        {"scroll", {"scroll_tab", scrollParams}},
        {"drag", {"drag_tab", dragParams}},
        {"upload", {"upload_tab", uploadParams}},
        {"wait", {"wait_tab", waitParams}},
    };
    return table;
}

std::string screenshotOutPath(std::int64_t tabId, const JSON& step) {
    const JSON* out = member(step, "out");
    // An explicit out path wins and only has its leading tilde expanded.
    if (out && out->is_string()) return PLRConstants::expandTilde(out->get_ref<const std::string&>());
    try {
        // The default path is named after the tab, such as "replay-7" for tab 7.
        return defaultScreenshotPath("replay-" + std::to_string(tabId));
    } catch (const std::exception&) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        // When the default path cannot be made, the fallback is unique per tab and second, such as
        // "/tmp/plr-replay-7-1700000000.png".
        return "/tmp/plr-replay-" + std::to_string(tabId) + "-" + std::to_string(seconds) + ".png";
    }
}

std::optional<std::int64_t> integerMember(const JSON& object, const char* key) {
    const JSON* value = member(object, key);
    // Unlike intValue, a float is not truncated here; only what exactInt64 accepts gives a value.
    return value ? exactInt64(*value) : std::nullopt;
}

std::optional<std::string> textMember(const JSON& object, const char* key) {
    const JSON* value = member(object, key);
    // A copy, so it stays valid after the flow is moved from.
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

} // namespace

void Replay::declare(CLI::App& app) {
    // The field names become the positional "file", the option "--tab" and the flag "--dry-run".
    addRequiredPositional(app, "file", file, "flow JSON path");
    addOption(app, "tab", tab, "tab ID/ref override");
    match.declare(app);
    addFlag(app, "dryRun", dryRun, "実行せずステップだけ表示");
}

bool isReplayableFlow(const JSON& flow) {
    if (!flow.is_object()) return false;
    const JSON* steps = member(flow, "steps");
    if (!steps || !steps->is_array()) return false;
    // An empty steps array passes, and its replay then makes no calls.
    for (const JSON& step : *steps)
        if (!step.is_object()) return false;
    return true;
}

const std::string& requiredString(const JSON& step, const std::string& key, const std::string& op) {
    const JSON* value = member(step, key);
    if (!value || !value->is_string())
        throw ReplayStepError({{"error", "invalid_step"}, {"message", op + " step requires " + key}});
    // The reference points into the step, so it must be copied (as the builders do) before the
    // step goes away.
    return value->get_ref<const std::string&>();
}

std::optional<double> doubleValue(const JSON& object, const std::string& key) {
    const JSON* value = member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::int64_t> intValue(const JSON& object, const std::string& key) {
    const JSON* value = member(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_integer()) return exactInt64(*value);
    if (!value->is_number_float()) return std::nullopt;
    // Truncation goes toward zero: 3.9 gives 3 and -2.5 gives -2.
    const double truncated = std::trunc(value->get<double>());
    // 2^63 is exactly representable; anything at or above it is out of range.
    constexpr double limit = 9223372036854775808.0;
    // NaN and infinities fail the finiteness test; 9.3e18 is at or above 2^63 and gives none,
    // while -2^63 itself is kept.
    if (!std::isfinite(truncated) || truncated < -limit || truncated >= limit) return std::nullopt;
    return static_cast<std::int64_t>(truncated);
}

ReplayCall replayCall(std::int64_t tabId, const JSON& step) {
    const JSON* op = member(step, "op");
    if (!op || !op->is_string())
        throw ReplayStepError({{"error", "invalid_step"}, {"message", "step is missing op"}});
    const std::string& name = op->get_ref<const std::string&>();

    const auto entry = opTable().find(name);
    if (entry == opTable().end())
        throw ReplayStepError({{"error", "unknown_replay_op"}, {"message", "Unknown replay op: " + name}});

    // tabId is set before the builder runs, so every call carries it.
    ReplayCall call{entry->second.method, {{"tabId", tabId}}};
    entry->second.build(step, name, call.params);
    return call;
}

std::optional<JSON> executeReplayStep(const UDSClient& client, std::int64_t tabId, const JSON& step) {
    ReplayCall call;
    try {
        call = replayCall(tabId, step);
    } catch (const ReplayStepError& error) {
        // A bad step is reported with its error object before any gateway call for it is made.
        reportError(error.object());
    }
    std::optional<JSON> result = client.call(call.method, call.params);
    // Only screenshots go past this point; the saved result replaces the gateway result.
    if (call.method != "screenshot_tab") return result;
    return saveScreenshotResult(result, screenshotOutPath(tabId, step));
}

std::int64_t Replay::resolveReplayTabId(const UDSClient& client, const JSON& flow) const {
    // Any tab or glob on the command line overrides everything recorded in the flow.
    if (tab || match.matchUrl || match.matchTitle) return resolveTabId(client, tab, match);

    if (const JSON* recorded = member(flow, "match"); recorded && recorded->is_object()) {
        const auto url = textMember(*recorded, "url");
        const auto title = textMember(*recorded, "title");
        // A recorded url or title is matched again against open tabs, so a new tab id is found
        // even when the recorded id has gone.
        if (url || title) return resolveTabId(client, std::nullopt, url, title, isTrue(*recorded, "first"));
        // The recorded id is used only when the match object has neither url nor title.
        if (const auto id = integerMember(*recorded, "tabId")) return *id;
    }
    // A top-level tabId is the last recorded source.
    if (const auto id = integerMember(flow, "tabId")) return *id;

    reportError({
        {"error", "tab_required"},
        {"message", "flow has no match/tabId. Pass --tab or --match-url/--match-title."},
    });
}

void Replay::run() {
    // Read under the lock of a record that is writing it: the old flow or the new one, whole.
    ReadLimits limits = flowReadLimits(OtherFiles::read);
    // Waiting for the writer means a flow being saved by a record is read either before or after
    // the write, never half-written.
    limits.waitForWriter = true;
    JSON flow = parseJSONText(inFlowWords([&] { return readWholeFile(PLRConstants::expandTilde(file), limits); }),
                                    "The flow file " + file + " is not valid JSON");
    // A top-level array is valid JSON and gets past here, then fails the replayable check as
    // invalid_flow; a bare number or string is refused here instead.
    if (!flow.is_object() && !flow.is_array())
        throw FlowFileError("The flow file " + file + " is not valid JSON: the top-level value is not an object or array");
    if (!isReplayableFlow(flow))
        reportError({{"error", "invalid_flow"}, {"message", "flow JSON must contain steps array"}});

    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveReplayTabId(client, flow);
    // The checks above guarantee that "steps" exists and is an array, so this neither adds a key
    // nor changes a type.
    JSON& steps = flow["steps"];

    // Moved, not copied: copying a tree recurses once per level of nesting.
    if (dryRun) {
        JSON output = {{"tabId", tabId}};
        // flow is not used again after the dry run, so its steps can be taken instead of copied.
        output["steps"] = std::move(steps);
        return printJSON(std::move(output));
    }

    JSON results = JSON::array();
    // Steps run one at a time in file order; results are numbered from 1 and repeat each step's
    // op.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::optional<JSON> result = executeReplayStep(client, tabId, steps[i]);
        // at cannot throw here, because replayCall has already refused any step without a text op.
        results.push_back({{"index", i + 1}, {"op", steps[i].at("op")}, {"result", result.value_or(nullptr)}});
    }
    printJSON(JSON{{"ok", true}, {"tabId", tabId}, {"results", results}});
}

} // namespace plr
