// The handlers that act in a shared tab: click, fill, replace, type, key, navigate, scroll,
// drag, upload, wait and revoke.
#include "gateway/Methods.hpp"

#include "gateway/MethodSupport.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

namespace plr::gateway {

using namespace handling;
using GatewayCore::ErrorPayload;
using nlohmann::json;

namespace {

// Applies only to selector waits; a plain sleep lasts sleepMs.
constexpr std::int64_t kDefaultWaitTimeoutMs = 10000;
// The step count is validated and echoed, and nothing else uses it.
constexpr std::int64_t kDefaultDragSteps = 12;

// Drops the last UTF-8 character, as Backspace does.
void popCharacter(std::string& text) {
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    // The loop above drops UTF-8 continuation bytes (10xxxxxx), and this removes the lead byte, so
    // a two-byte "é" at the end goes whole rather than leaving half a character.
    if (!text.empty()) text.pop_back();
}

json elementSummary(const Element& element) {
    return {{"id", element.id}, {"kind", element.kind}, {"selector", element.selector}, {"text", element.text}};
}

// Counts bytes, not characters, and is checked per field, apart from the page-wide room that
// requirePageRoom checks.
void requireFieldRoom(const std::string& selector, std::size_t valueBytes) {
    if (valueBytes > maxFieldValueBytes)
        fail("value_too_long", "The value of " + selector + " would be " + std::to_string(valueBytes) +
                                   " bytes long; a field holds at most " + std::to_string(maxFieldValueBytes));
}

// What the entry of `selector` holds in `entries` (values or replaced HTML).
std::size_t entryBytes(const std::map<std::string, std::string>& entries, const std::string& selector) {
    const auto it = entries.find(selector);
    // Counts key and value together, matching the new size callers pass (selector plus value), so
    // the entry being replaced is not counted twice; 0 when absent.
    return it == entries.end() ? 0 : selector.size() + it->second.size();
}

std::string appearance(bool hidden) { return hidden ? "disappear" : "appear"; }

} // namespace

// A grid is parsed only so a malformed one is refused; its cells are not used. selector wins over
// id, and id over coordinates.
json Gateway::clickTab(const json& params) {
    TabState& state = tabFor(params);
    const auto selector = optText(params, "selector");
    const auto id = optInt(params, "id");
    const auto x = optNumber(params, "x");
    const auto y = optNumber(params, "y");
    if (const auto grid = optText(params, "grid")) parseGrid(*grid);

    const Element* target = nullptr;
    double clickX = 0, clickY = 0;
    if (selector) {
        target = &requireElement(state, *selector);
    } else if (id) {
        // An id resolves against the same listing describe builds with these all and limit values,
        // but without a kind filter.
        const auto listed = listing(state, optBool(params, "all", false), std::nullopt,
                                    nonNegative(optInt(params, "limit"), kDefaultListingLimit, "limit"));
        const auto found = std::find_if(listed.begin(), listed.end(), [&](const Element* e) { return e->id == *id; });
        if (found == listed.end())
            fail("element_not_found", "No element with id " + std::to_string(*id) + " in the listing; run plr describe again");
        target = *found;
    } else if (x && y) {
        clickX = *x;
        clickY = *y;
        // A coordinate click picks the smallest visible element under the point. It may hit none,
        // and it still succeeds with element null and keeps the given coordinates, not an
        // element's center.
        for (const auto& candidate : state.content.elements) {
            if (!candidate.visible || !candidate.rect.contains(clickX, clickY)) continue;
            if (target == nullptr || candidate.rect.width * candidate.rect.height < target->rect.width * target->rect.height)
                target = &candidate;
        }
    } else {
        badParams("specify selector, id, or both x and y");
    }
    // Only targets named by selector or id must be visible, and they are clicked at their center.
    if (target != nullptr && (selector || id)) {
        if (!target->visible) fail("element_not_visible", "Element is not visible: " + target->selector);
        clickX = target->rect.centerX();
        clickY = target->rect.centerY();
    }
    // Clicking moves the focus: into a field, or away from the one that had it.
    if (target != nullptr && target->fillable()) state.focus = target->selector;
    else state.focus.reset();
    return {{"ok", true},
            {"tabId", state.tab.tabId()},
            {"x", clickX},
            {"y", clickY},
            {"element", target != nullptr ? elementSummary(*target) : json(nullptr)}};
}

// The checks run in order: able to take text, visible, field size, page room. The value replaces
// any earlier one in full and moves the focus to the field.
json Gateway::fillTab(const json& params) {
    TabState& state = tabFor(params);
    const std::string selector = requireText(params, "selector");
    const std::string value = requireText(params, "value");
    const Element& target = requireElement(state, selector);
    if (!target.fillable()) fail("element_not_fillable", "Element cannot take text: " + selector + " (" + target.kind + ")");
    if (!target.visible) fail("element_not_visible", "Element is not visible: " + selector);
    requireFieldRoom(selector, value.size());
    requirePageRoom(state, entryBytes(state.values, selector), selector.size() + value.size());
    state.values[selector] = value;
    state.focus = selector;
    return {{"ok", true}, {"tabId", state.tab.tabId()}, {"selector", selector}, {"value", value}};
}

// Only the element's existence is checked; a later call for the same selector overwrites the
// stored HTML, which readBody splices into the page.
json Gateway::replaceTab(const json& params) {
    TabState& state = tabFor(params);
    const std::string selector = requireText(params, "selector");
    const std::string html = requireText(params, "html");
    requireElement(state, selector);
    requirePageRoom(state, entryBytes(state.replacedHtml, selector), selector.size() + html.size());
    state.replacedHtml[selector] = html;
    return {{"ok", true}, {"tabId", state.tab.tabId()}, {"selector", selector}, {"replaced", 1}, {"length", html.size()}};
}

// Appends to the focused field's current value, which may come from the scenario or from earlier
// input. With no focus, or a focused element no longer on the page, nothing changes and the reply
// still says ok, with target null.
json Gateway::typeTab(const json& params) {
    TabState& state = tabFor(params);
    const std::string text = requireText(params, "text");
    json target = nullptr;
    if (state.focus) {
        if (const Element* focused = element(state, *state.focus)) {
            std::string value = elementValue(state, *focused);
            requireFieldRoom(*state.focus, value.size() + text.size());
            requirePageRoom(state, entryBytes(state.values, *state.focus), state.focus->size() + value.size() + text.size());
            state.values[*state.focus] = value + text;
            target = *state.focus;
        }
    }
    return {{"ok", true}, {"tabId", state.tab.tabId()}, {"text", text}, {"target", target}};
}

json Gateway::keyTab(const json& params) {
    TabState& state = tabFor(params);
    const std::string key = requireText(params, "key");
    if (key.empty()) badParams("key must not be empty");
    json modifiers = json::array();
    // An absent or null modifiers value means none; anything else must be an array of strings.
    if (const json* given = param(params, "modifiers")) {
        if (!given->is_array()) badParams("modifiers must be an array of strings");
        for (const auto& modifier : *given) {
            if (!modifier.is_string()) badParams("modifiers must be an array of strings");
            modifiers.push_back(modifier);
        }
    }
    json target = nullptr;
    if (state.focus) {
        if (const Element* focused = element(state, *state.focus)) {
            target = *state.focus;
            // Backspace without modifiers is the only key that edits a value; other keys and
            // combinations are only echoed.
            if (key == "Backspace" && modifiers.empty()) {
                std::string value = elementValue(state, *focused);
                popCharacter(value);
                // The scenario's value becomes an entered one.
                requirePageRoom(state, entryBytes(state.values, *state.focus), state.focus->size() + value.size());
                state.values[*state.focus] = value;
            }
        }
    }
    return {{"ok", true}, {"tabId", state.tab.tabId()}, {"key", key}, {"modifiers", modifiers}, {"target", target}};
}

json Gateway::navigateTab(const json& params) {
    TabState& state = tabFor(params);
    const std::string url = requireText(params, "url");
    if (url.empty()) badParams("url must not be empty");
    const std::string previous = state.tab.url();
    const std::string origin = originOf(url);
    // The person shared one origin: leaving it ends the sharing, as the extension does.
    const bool sharingEnded = origin != state.tab.origin();
    // Copied with the whole reply before the erase, because `state` refers into tabs_ and is no
    // longer valid once its tab is removed.
    const std::int64_t tabId = state.tab.tabId();
    json result{{"ok", true}, {"tabId", tabId}, {"url", url}, {"origin", origin}, {"previousUrl", previous},
                {"revoked", sharingEnded}};
    if (sharingEnded) {
        tabs_.erase(std::find_if(tabs_.begin(), tabs_.end(), [&](const TabState& s) { return s.tab.tabId() == tabId; }));
        return result;
    }
    state.tab.setUrl(url);
    resetPage(state);
    return result;
}

json Gateway::scrollTab(const json& params) {
    TabState& state = tabFor(params);
    const double deltaX = optNumber(params, "deltaX").value_or(0);
    const double deltaY = optNumber(params, "deltaY").value_or(0);
    const double atX = optNumber(params, "atX").value_or(state.content.viewportWidth / 2);
    const double atY = optNumber(params, "atY").value_or(state.content.viewportHeight / 2);
    // Scrolling clamps at 0 with no upper bound: scrollY 100 with deltaY -300 gives 0. atX and atY
    // default to the viewport center and are only echoed.
    const double scrollX = std::max(0.0, state.scrollX + deltaX);
    const double scrollY = std::max(0.0, state.scrollY + deltaY);
    // Checked before any assignment, so a refused scroll leaves the position unchanged; huge
    // deltas that add up to infinity land here.
    if (!std::isfinite(scrollX) || !std::isfinite(scrollY)) badParams("deltaX and deltaY must keep the page position finite");
    state.scrollX = scrollX;
    state.scrollY = scrollY;
    return {{"ok", true}, {"tabId", state.tab.tabId()}, {"deltaX", deltaX}, {"deltaY", deltaY},
            {"atX", atX}, {"atY", atY}, {"scrollX", scrollX}, {"scrollY", scrollY}};
}

// Nothing in the tab changes. The start is resolved before the end, so errors about the start are
// reported first.
json Gateway::dragTab(const json& params) {
    const TabState& state = tabFor(params);
    const std::int64_t steps = optInt(params, "steps").value_or(kDefaultDragSteps);
    if (steps < 1) badParams("steps must be at least 1");
    auto end = [&](const char* selectorKey, const char* xKey, const char* yKey) -> json {
        if (const auto selector = optText(params, selectorKey)) {
            const Element& target = requireElement(state, *selector);
            if (!target.visible) fail("element_not_visible", "Element is not visible: " + *selector);
            return {{"x", target.rect.centerX()}, {"y", target.rect.centerY()}, {"selector", *selector}};
        }
        const auto x = optNumber(params, xKey);
        const auto y = optNumber(params, yKey);
        if (!x || !y) badParams("Specify fromSelector/toSelector or fromX/fromY/toX/toY");
        return point(*x, *y);
    };
    json from = end("fromSelector", "fromX", "fromY");
    json to = end("toSelector", "toX", "toY");
    return {{"ok", true}, {"tabId", state.tab.tabId()}, {"steps", steps}, {"from", from}, {"to", to}};
}

json Gateway::uploadTab(const json& params) {
    TabState& state = tabFor(params);
    const std::string selector = requireText(params, "selector");
    const std::string file = requireText(params, "file");
    const Element& target = requireElement(state, selector);
    // Only the kind "input" is checked; the field need not be visible.
    if (target.kind != "input") fail("element_not_fillable", "Element is not a file input: " + selector);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) fail("file_not_found", "File does not exist: " + file);
    // file_size returns (uintmax_t)-1 on error and sets ec, which is why the reply sends 0 when ec
    // is set.
    const auto bytes = std::filesystem::file_size(file, ec);
    // Only the file's name is stored as the field's value, so readBody and describe show the name,
    // not the path.
    const std::string name = std::filesystem::path(file).filename().string();
    requirePageRoom(state, entryBytes(state.values, selector), selector.size() + name.size());
    state.values[selector] = name;
    return {{"ok", true}, {"tabId", state.tab.tabId()}, {"selector", selector}, {"file", file},
            {"fileName", name}, {"bytes", ec ? 0 : bytes}};
}

PendingWait Gateway::beginWait(const std::string& id, const json& params) {
    PendingWait wait;
    wait.id_ = id;
    wait.method_ = "wait_tab";
    // Looking the tab up now refuses a wait on an unknown tab at once, before any timing starts.
    wait.tabId_ = tabFor(params).tab.tabId();
    // Longer waits are refused: they would overflow the clock's arithmetic, and no page takes a day.
    constexpr std::int64_t maxWaitMs = 24 * 60 * 60 * 1000;
    auto waitMs = [&](const char* key) {
        const auto value = optInt(params, key);
        if (value && *value > maxWaitMs) badParams(std::string(key) + " must be at most " + std::to_string(maxWaitMs));
        return value;
    };
    // A negative timeout counts as 0, meaning a single check.
    wait.timeoutMs_ = std::max<std::int64_t>(0, waitMs("timeoutMs").value_or(kDefaultWaitTimeoutMs));
    wait.selector_ = optText(params, "selector");
    wait.hidden_ = optBool(params, "hidden", false);
    const auto sleepMs = waitMs("sleepMs");
    if (!wait.selector_ && !sleepMs) badParams("specify selector or sleepMs");
    // A selector wait lasts timeoutMs; a sleep lasts sleepMs, clamped at 0. When both are given
    // the selector wins and sleepMs is only validated; with sleepMs 250 the deadline is 250 ms
    // after start.
    const std::int64_t lastsMs = wait.selector_ ? wait.timeoutMs_ : std::max<std::int64_t>(0, *sleepMs);
    wait.started_ = std::chrono::steady_clock::now();
    wait.deadline_ = wait.started_ + std::chrono::milliseconds(lastsMs);
    return wait;
}

// Returns nothing while the wait should go on, a reply once it is done, and throws when the
// gateway is stopping, the tab is gone or a selector wait times out.
std::optional<json> Gateway::waitOutcome(const PendingWait& wait, std::chrono::steady_clock::time_point now) {
    if (stopping_) fail("gateway_stopping", "The gateway is stopping");
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - wait.started_).count();
    if (!wait.selector_) {
        if (now < wait.deadline_) return std::nullopt;
        return json{{"ok", true}, {"tabId", wait.tabId_}, {"sleptMs", elapsedMs}};
    }
    // The tab may be revoked while waiting, so it is looked up afresh on every check.
    const TabState& state = tabFor({{"tabId", wait.tabId_}});
    const Element* target = element(state, *wait.selector_);
    // A selector counts as shown if it names a content section or a visible element.
    const bool shown = state.content.sections.count(*wait.selector_) != 0 || (target != nullptr && target->visible);
    // The condition is checked before the deadline, so a wait whose condition holds at the
    // deadline succeeds rather than timing out.
    if (shown != wait.hidden_)
        return json{{"ok", true}, {"tabId", wait.tabId_}, {"selector", *wait.selector_}, {"hidden", wait.hidden_},
                    {"waitedMs", elapsedMs}};
    if (now >= wait.deadline_)
        fail("timeout", "Timed out after " + std::to_string(wait.timeoutMs_) + " ms waiting for " + *wait.selector_ +
                            " to " + appearance(wait.hidden_));
    return std::nullopt;
}

json Gateway::revokeTab(const json& params) {
    const std::int64_t tabId = tabFor(params).tab.tabId();
    // Removes the tab's whole state, values and annotations included; tabId is copied first
    // because the erase removes the tab it came from.
    tabs_.erase(std::find_if(tabs_.begin(), tabs_.end(), [&](const TabState& s) { return s.tab.tabId() == tabId; }));
    return {{"ok", true}, {"tabId", tabId}, {"revoked", true}};
}

} // namespace plr::gateway
