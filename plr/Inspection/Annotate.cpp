/*
 * Implements the annotate command. It checks that the flags ask for at most one action, sends one
 * "annotate_tab" call to the gateway for the resolved tab, and prints the reply as JSON or as a
 * text listing. When a region is added with --out and the reply's last annotation is a screenshot,
 * a second "screenshot_tab" call captures that rectangle, and the saved result is attached under
 * "screenshot". The helpers accept replies of any shape and fall back to defaults instead of
 * failing on missing or mistyped members.
 */
#include "plr/Inspection/Annotate.hpp"

#include "GatewayCore/Constants.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Frame/CommandLine.hpp"
#include "plr/Inspection/Screenshot.hpp"

#include <algorithm>

namespace plr {
namespace {

// Declared noreturn, so the checks in run stop at the first failed rule.
[[noreturn]] void badParams(const char* message) { reportError({{"error", "bad_params"}, {"message", message}}); }

// Returns null both for a non-object and for a missing key, so lookups can be chained on replies
// of unknown shape.
const JSON* member(const JSON& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A text as itself, anything else as its compact JSON (numbers in their shortest decimal form).
std::string textualForm(const JSON& value) {
    if (value.is_string()) return value.get<std::string>();
    try {
        return writeJSON(value, JSONStyle::compact);
    } catch (const JSONWriteError&) {
        // Used when writeJSON throws; the replace handler turns invalid UTF-8 in strings into
        // U+FFFD instead of throwing again.
        return value.dump(-1, ' ', false, JSON::error_handler_t::replace);
    }
}

std::string fieldOrQuestionMark(const JSON& object, const char* key) {
    const JSON* value = member(object, key);
    return value != nullptr ? textualForm(*value) : "?";
}

} // namespace

// Returns the reply unchanged unless "annotations" is a non-empty array of objects whose last
// entry has kind "screenshot" and an object viewportRect; only that last entry is examined.
std::optional<JSON> attachRegionScreenshotIfNeeded(const UDSClient& client, std::int64_t tabId,
                                                   const std::optional<JSON>& result, const std::string& out) {
    if (!result || !result->is_object()) return result;
    const JSON* annotations = member(*result, "annotations");
    if (annotations == nullptr || !annotations->is_array() || annotations->empty()) return result;
    if (!std::all_of(annotations->begin(), annotations->end(), [](const JSON& a) { return a.is_object(); }))
        return result;
    const JSON& last = annotations->back();
    const JSON* kind = member(last, "kind");
    const JSON* rect = member(last, "viewportRect");
    if (kind == nullptr || *kind != "screenshot" || rect == nullptr || !rect->is_object()) return result;

    const std::string outPath = PLRConstants::expandTilde(out);
    JSON clip = JSON::object();
    // Absent coordinates become 0: a rect {x:10, y:20, width:100} gives a clip with height 0.
    for (const char* key : {"x", "y", "width", "height"}) {
        const JSON* value = member(*rect, key);
        clip[key] = value != nullptr ? *value : JSON(0);
    }
    const auto capture = client.call("screenshot_tab", JSON{{"tabId", tabId}, {"clip", clip}});
    // The reply is copied, so the result passed in stays as the gateway returned it.
    JSON withScreenshot = *result;
    withScreenshot["screenshot"] = saveScreenshotResult(capture, outPath);
    return withScreenshot;
}

std::string annotationListing(const std::optional<JSON>& result) {
    if (!result) return "nil\n";
    if (!result->is_object()) return textualForm(*result) + "\n";

    const JSON* enabled = member(*result, "enabled");
    const bool on = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
    const JSON* countValue = member(*result, "count");
    // An absent or non-integer count shows as 0; only a count of exactly 1 drops the plural "s".
    const std::int64_t count = countValue != nullptr ? exactInt64(*countValue).value_or(0) : 0;
    std::string text = std::string("annotation mode: ") + (on ? "on" : "off") + ", " + std::to_string(count) +
                       " annotation" + (count == 1 ? "" : "s") + "\n";

    const JSON* annotations = member(*result, "annotations");
    if (annotations == nullptr || !annotations->is_array() ||
        !std::all_of(annotations->begin(), annotations->end(), [](const JSON& a) { return a.is_object(); }))
        return text;
    std::size_t position = 0;
    // Each line looks like "[2] dom x=10 y=20 w=100 h=50 selector=#a - note".
    for (const JSON& annotation : *annotations) {
        ++position;
        const JSON* number = member(annotation, "displayNumber");
        const JSON* rect = member(annotation, "viewportRect");
        const JSON noRect = JSON::object();
        // An annotation without an object rect still prints, with "?" for every coordinate.
        const JSON& box = rect != nullptr && rect->is_object() ? *rect : noRect;
        // Uses displayNumber when present, else the 1-based position: the third annotation without
        // one prints "[3]".
        text += "[" + (number != nullptr ? textualForm(*number) : std::to_string(position)) + "] " +
                fieldOrQuestionMark(annotation, "kind") + " x=" + fieldOrQuestionMark(box, "x") +
                " y=" + fieldOrQuestionMark(box, "y") + " w=" + fieldOrQuestionMark(box, "width") +
                " h=" + fieldOrQuestionMark(box, "height");
        if (const JSON* selector = member(annotation, "selector"); selector != nullptr && selector->is_string())
            text += " selector=" + selector->get<std::string>();
        // An empty comment adds nothing, so no trailing " - " appears.
        if (const JSON* comment = member(annotation, "comment");
            comment != nullptr && comment->is_string() && !comment->get_ref<const std::string&>().empty())
            text += " - " + comment->get<std::string>();
        text += "\n";
    }
    return text;
}

void Annotate::declare(CLI::App& app) {
    target.declare(app);
    addFlag(app, "start", start, "注釈 overlay を開始");
    addFlag(app, "stop", stop, "注釈 overlay のキャプチャを停止 (既存注釈は残す)");
    addFlag(app, "clear", clear, "既存注釈を削除");
    addOption(app, "selector", selector, "DOM 注釈として追加する CSS selector");
    addOption(app, "comment", comment, "注釈コメント");
    addOption(app, "x", x, "自動分類する領域 X (viewport px)");
    addOption(app, "y", y, "自動分類する領域 Y (viewport px)");
    addOption(app, "width", width, "自動分類する領域幅 (viewport px)");
    addOption(app, "height", height, "自動分類する領域高さ (viewport px)");
    addOption(app, "out", out, "スクショ領域注釈だった場合に保存する PNG パス");
    addOption(app, "format", format, "出力形式: json / text");
}

void Annotate::run() {
    // All four coordinates make a region and none means no region; giving only --x and --y counts
    // 2 and is rejected.
    const int regionParts = int(x.has_value()) + int(y.has_value()) + int(width.has_value()) + int(height.has_value());
    const bool region = regionParts == 4;
    if (regionParts != 0 && !region)
        badParams("--x, --y, --width, and --height are all required for a region annotation.");
    // A complete region counts as one action alongside the flags and --selector; with none set,
    // the action falls through to "list".
    if (int(start) + int(stop) + int(clear) + int(selector.has_value()) + int(region) >= 2)
        badParams("Pass at most one of --start, --stop, --clear, --selector, or region coordinates.");
    if (comment && !selector && !region) badParams("--comment requires --selector or --x/--y/--width/--height.");

    const char* action = start ? "start" : stop ? "stop" : clear ? "clear" : selector ? "add_selector" : region ? "add_region" : "list";

    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);
    JSON params = {{"tabId", tabId}, {"action", action}};
    if (selector) params["selector"] = *selector;
    if (comment) params["comment"] = *comment;
    if (region) {
        params["x"] = *x;
        params["y"] = *y;
        params["width"] = *width;
        params["height"] = *height;
    }
    std::optional<JSON> result = client.call("annotate_tab", params);
    // The screenshot is tried only for a region annotation and only when --out was given.
    if (out && std::string_view(action) == "add_region") result = attachRegionScreenshotIfNeeded(client, tabId, result, *out);

    if (format == "json") return printJSON(result);
    if (format == "text") return printText(annotationListing(result));
    reportError({{"error", "bad_format"}, {"message", "--format must be json or text"}});
}

} // namespace plr
