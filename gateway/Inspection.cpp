// The handlers that read a shared tab or the gateway: status, tabs, audit, page, tables,
// annotations, console, elements and network.
#include "gateway/Methods.hpp"

#include "gateway/MethodSupport.hpp"

#include <algorithm>

namespace plr::gateway {

using namespace handling;
using GatewayCore::ErrorPayload;
using nlohmann::json;

namespace {

// Used by networkTab when no limit is given; it counts the most recent matching requests that are
// kept, not the first ones.
constexpr std::int64_t kDefaultNetworkLimit = 100;

// Strips only spaces and tabs, not newlines; an empty or all-blank view gives an empty string,
// e.g. " xhr\t" becomes "xhr".
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Markdown images become their alternative text unless the caller keeps them.
std::string withoutImages(const std::string& markdown) {
    std::string out;
    std::size_t pos = 0;
    // Each pass needs "![", then "](" after it, then ")" after that; the text before the image and
    // its alt text are copied and scanning resumes past the ")". For example "a ![cat](c.png) b"
    // becomes "a cat b". The first ")" ends the image, so a link target holding ")" leaves its
    // tail in the output.
    while (pos < markdown.size()) {
        const auto start = markdown.find("![", pos);
        if (start == std::string::npos) break;
        const auto altEnd = markdown.find("](", start + 2);
        const auto end = altEnd == std::string::npos ? std::string::npos : markdown.find(')', altEnd + 2);
        // An image with no "](" or no closing ")" stops the scan; it and everything after it are
        // appended unchanged below.
        if (end == std::string::npos) break;
        out.append(markdown, pos, start - pos);
        out.append(markdown, start + 2, altEnd - start - 2);
        pos = end + 1;
    }
    out.append(markdown, pos);
    return out;
}

} // namespace

// With a selector, a named section wins over an element of that name; an element gives its current
// value if it takes text, or else its text, and its markdown is just that plain text. Its HTML is
// a replacement stored by replace_tab when there is one.
json Gateway::readBody(const TabState& state, const json& params) const {
    std::string text, markdown, html;
    if (const auto selector = optText(params, "selector")) {
        if (const auto section = state.content.sections.find(*selector); section != state.content.sections.end()) {
            text = section->second.text;
            markdown = section->second.markdown;
            html = section->second.html;
        } else {
            const Element& target = requireElement(state, *selector);
            text = target.fillable() ? elementValue(state, target) : target.text;
            markdown = text;
            const auto replaced = state.replacedHtml.find(*selector);
            html = replaced != state.replacedHtml.end() ? replaced->second : target.html.value_or("");
        }
    } else {
        text = state.content.text;
        markdown = state.content.markdown;
        html = state.content.html;
        // What the person (or agent) entered shows in the page's text.
        std::string entered;
        // Walks the page's elements rather than the stored values, so the listing follows page
        // order, and a value whose selector is not among the elements is left out. A value
        // {#email: "a@b"} adds "\n\nForm values:\n#email = a@b" to both text and markdown.
        for (const auto& field : state.content.elements) {
            const auto it = state.values.find(field.selector);
            if (it == state.values.end()) continue;
            entered += "\n" + field.selector + " = " + it->second;
        }
        if (!entered.empty()) {
            text += "\n\nForm values:" + entered;
            markdown += "\n\nForm values:\n" + entered.substr(1);
        }
        // Each stored replacement swaps only the first occurrence of the element's original HTML,
        // and each search runs on the HTML as earlier swaps left it. An element with no or empty
        // HTML is skipped, since an empty search would match at the very start.
        for (const auto& [selector, replacement] : state.replacedHtml) {
            const Element* target = element(state, selector);
            if (target == nullptr || !target->html || target->html->empty()) continue;
            if (const auto at = html.find(*target->html); at != std::string::npos)
                html.replace(at, target->html->size(), replacement);
        }
    }
    // The texts are moved in: a page's are most of the reply, and each copy counts.
    json body{{"tabId", state.tab.tabId()}, {"url", state.tab.url()}, {"title", state.tab.title()}};
    body["text"] = std::move(text);
    body["html"] = std::move(html);
    // Markdown is sent only on request, and its images are reduced to alt text unless keepImages
    // is true.
    if (optBool(params, "asMarkdown", false))
        body["markdown"] = optBool(params, "keepImages", false) ? std::move(markdown) : withoutImages(markdown);
    if (const auto selector = optText(params, "selector")) body["selector"] = *selector;
    return body;
}

// Starts from the scenario's gateway object, so its extra keys pass through, but running,
// extensions, permittedTabCount and startedAt always overwrite any it holds; socketPath does so
// only when one is configured.
json Gateway::status() {
    json result = scenario_.gateway;
    // A version from the scenario is kept; the default fills in only when it has none.
    if (!result.contains("version")) result["version"] = "0.0.0-standin";
    json extensions = json::array();
    for (const auto& extension : extensions_) {
        json entry{{"extensionId", extension.hello.extensionId},
                   {"version", extension.hello.version},
                   {"connectedAt", GatewayCore::formatISO8601(extension.connectedAt)}};
        if (extension.hello.profileLabel) entry["profileLabel"] = *extension.hello.profileLabel;
        if (extension.hello.browserKind) entry["browserKind"] = *extension.hello.browserKind;
        extensions.push_back(std::move(entry));
    }
    result["running"] = true;
    result["extensions"] = std::move(extensions);
    // Expired tabs stay in tabs_ and are only left out of the count, matching what listTabs
    // returns.
    result["permittedTabCount"] =
        std::count_if(tabs_.begin(), tabs_.end(), [](const TabState& s) { return !s.tab.isExpired(); });
    result["startedAt"] = GatewayCore::formatISO8601(startedAt_);
    if (!options_.socketPath.empty()) result["socketPath"] = options_.socketPath;
    return result;
}

// Expired tabs are skipped here but not removed.
json Gateway::listTabs() {
    json tabs = json::array();
    for (const auto& state : tabs_)
        if (!state.tab.isExpired()) tabs.push_back(state.tab.encode());
    return tabs;
}

// Returns the last `lines` entries, oldest first; with 120 entries and the default 50, entries 70
// to 119 are sent. Only the first member of each stored pair is sent.
json Gateway::audit(const json& params) {
    const std::int64_t lines = optInt(params, "lines").value_or(50);
    json entries = json::array();
    // Needed before the size_t cast: a negative count would wrap to a huge number, and the min
    // below would then return the whole log.
    if (lines <= 0) return entries;
    const std::size_t count = std::min(audit_.size(), static_cast<std::size_t>(lines));
    for (auto it = audit_.end() - static_cast<std::ptrdiff_t>(count); it != audit_.end(); ++it)
        entries.push_back(it->first);
    return entries;
}

json Gateway::readTab(const json& params) { return readBody(tabFor(params), params); }

// A table without a "selector" field compares as an empty string. A missing selector returns every
// table; a selector that matches none is an element_not_found error rather than an empty list.
json Gateway::tableTab(const json& params) {
    const TabState& state = tabFor(params);
    const auto selector = optText(params, "selector");
    json tables = json::array();
    for (const auto& table : state.content.tables)
        if (!selector || table.value("selector", std::string()) == *selector) tables.push_back(table);
    if (selector && tables.empty()) fail("element_not_found", "No table matches selector: " + *selector);
    return {{"tabId", state.tab.tabId()}, {"count", tables.size()}, {"tables", std::move(tables)}};
}

// pageRect adds the scroll held at the time of this reply to the stored viewport rect: a viewport
// y of 100 with scrollY 400 gives a page y of 500.
json Gateway::annotationsResult(const TabState& state, const std::string& action) const {
    json annotations = json::array();
    for (const auto& annotation : state.annotations) {
        json entry{{"displayNumber", annotation.displayNumber},
                   {"kind", annotation.kind},
                   {"comment", annotation.comment},
                   {"viewportRect", annotation.viewportRect.toJSON()},
                   {"pageRect", Rect{annotation.viewportRect.x + state.scrollX, annotation.viewportRect.y + state.scrollY,
                                     annotation.viewportRect.width, annotation.viewportRect.height}
                                    .toJSON()}};
        if (annotation.selector) entry["selector"] = *annotation.selector;
        if (!annotation.text.empty()) entry["text"] = annotation.text;
        annotations.push_back(std::move(entry));
    }
    return {{"tabId", state.tab.tabId()},
            {"action", action},
            {"enabled", state.annotating},
            {"count", state.annotations.size()},
            {"annotations", std::move(annotations)}};
}

// The comment length is checked for every action, list included. The annotation cap is checked
// only for the two adding actions, and before their own parameters are read. Display numbers keep
// rising across adds and restart at 1 only after clear.
json Gateway::annotateTab(const json& params) {
    TabState& state = tabFor(params);
    const std::string action = optText(params, "action").value_or("list");
    const std::string comment = optText(params, "comment").value_or("");
    if (comment.size() > maxAnnotationCommentBytes)
        badParams("comment must be at most " + std::to_string(maxAnnotationCommentBytes) + " bytes");
    const bool adds = action == "add_selector" || action == "add_region";
    if (adds && state.annotations.size() >= maxAnnotations)
        fail("too_many_annotations", "Tab " + std::to_string(state.tab.tabId()) + " holds " +
                                         std::to_string(maxAnnotations) +
                                         " annotations, the most it keeps; clear them to add more");
    if (action == "list") {
    } else if (action == "start") {
        state.annotating = true;
    } else if (action == "stop") {
        state.annotating = false;
    } else if (action == "clear") {
        state.annotations.clear();
        state.nextDisplayNumber = 1;
    } else if (action == "add_selector") {
        const Element& target = requireElement(state, requireText(params, "selector"));
        // Nothing stored is overwritten, so the first count is 0, where fill passes the bytes of
        // the value it replaces.
        requirePageRoom(state, 0, comment.size() + target.selector.size() + target.text.size());
        // A selector annotation records the element's own rect and text.
        state.annotations.push_back({state.nextDisplayNumber++, "dom", target.selector, comment, target.rect, target.text});
    } else if (action == "add_region") {
        const Rect region{requireNumber(params, "x"), requireNumber(params, "y"), requireNumber(params, "width"),
                          requireNumber(params, "height")};
        // Written as !(w > 0) so that a NaN is refused as well as zero and negatives.
        if (!(region.width > 0) || !(region.height > 0)) badParams("width and height must be positive");
        // A region inside one element is that element; anything else is a picture of the page.
        const Element* inside = nullptr;
        // The smallest visible element wholly holding the region wins, and the first one found
        // wins a tie: a region inside a button inside a form becomes the button. The annotation
        // keeps the drawn region, not the element's rect.
        for (const auto& candidate : state.content.elements) {
            if (!candidate.visible || !candidate.rect.contains(region)) continue;
            if (inside == nullptr || candidate.rect.width * candidate.rect.height < inside->rect.width * inside->rect.height)
                inside = &candidate;
        }
        requirePageRoom(state, 0,
                        comment.size() + (inside != nullptr ? inside->selector.size() + inside->text.size() : 0));
        if (inside != nullptr)
            state.annotations.push_back({state.nextDisplayNumber++, "dom", inside->selector, comment, region, inside->text});
        else
            state.annotations.push_back({state.nextDisplayNumber++, "screenshot", std::nullopt, comment, region, ""});
    } else {
        // The cap check above has already run, so an unknown action only reaches this point when
        // fewer than the maximum are held, or for a non-adding name.
        badParams("action must be one of list, start, stop, clear, add_selector, add_region");
    }
    return annotationsResult(state, action);
}

// Every console entry is returned; there is no limit or filter.
json Gateway::consoleTab(const json& params) {
    const TabState& state = tabFor(params);
    return {{"tabId", state.tab.tabId()}, {"count", state.content.console.size()}, {"entries", state.content.console}};
}

json Gateway::describeTab(const json& params) {
    const TabState& state = tabFor(params);
    const bool all = optBool(params, "all", false);
    // The grid is parsed before the listing is built, so a malformed grid fails the whole call.
    const std::int64_t limit = nonNegative(optInt(params, "limit"), kDefaultListingLimit, "limit");
    const auto kind = optText(params, "kind");
    std::optional<std::pair<int, int>> grid;
    if (const auto gridText = optText(params, "grid")) grid = parseGrid(*gridText);

    const double vw = state.content.viewportWidth;
    const double vh = state.content.viewportHeight;
    json elements = json::array();
    for (const Element* listed : listing(state, all, kind, limit)) {
        // Starts from the element's source JSON, so its other fields pass through, while the
        // normalised fields overwrite theirs and visible and focused are dropped.
        json entry = listed->source;
        entry["id"] = listed->id;
        entry["kind"] = listed->kind;
        entry["selector"] = listed->selector;
        entry["text"] = listed->text;
        entry["rect"] = listed->rect.toJSON();
        entry["center"] = point(listed->rect.centerX(), listed->rect.centerY());
        entry["inViewport"] = listed->inViewport;
        entry.erase("visible");
        entry.erase("focused");
        if (listed->fillable()) entry["value"] = elementValue(state, *listed);
        if (grid) {
            const double cx = listed->rect.centerX(), cy = listed->rect.centerY();
            // Only centers inside the viewport get a cell. Cells are 1-based: with width 1280 and
            // 10 columns each cell is 128 wide, so a center x of 300 gives 300 / 128 = 2.34,
            // column 3.
            if (cx >= 0 && cy >= 0 && cx < vw && cy < vh)
                entry["gridCell"] = {{"column", static_cast<int>(cx / (vw / grid->first)) + 1},
                                     {"row", static_cast<int>(cy / (vh / grid->second)) + 1}};
        }
        elements.push_back(std::move(entry));
    }
    json result{{"tabId", state.tab.tabId()},
                {"url", state.tab.url()},
                {"viewport", {{"width", vw}, {"height", vh}}},
                {"count", elements.size()},
                {"elements", std::move(elements)}};
    // A zero-sized viewport gives cells of width or height 0 here; no element gets a gridCell in
    // that case, since the bounds check above fails.
    if (grid)
        result["grid"] = {{"columns", grid->first}, {"rows", grid->second},
                          {"cellWidth", vw / grid->first}, {"cellHeight", vh / grid->second}};
    return result;
}

json Gateway::networkTab(const json& params) {
    const TabState& state = tabFor(params);
    const std::int64_t limit = nonNegative(optInt(params, "limit"), kDefaultNetworkLimit, "limit");
    const auto urlPattern = optText(params, "urlPattern");
    const auto method = optText(params, "method");
    const auto statusMin = optInt(params, "statusMin");
    const auto requestId = optText(params, "requestId");
    std::vector<std::string> types;
    if (const auto typeList = optText(params, "type")) {
        std::size_t start = 0;
        // Splits on commas, trims each piece and drops empty ones: "xhr, fetch," gives ["xhr",
        // "fetch"]. A missing comma clamps to the end, and start then passes the size, which ends
        // the loop; an empty list adds nothing and leaves the type filter off.
        while (start <= typeList->size()) {
            const auto comma = std::min(typeList->find(',', start), typeList->size());
            if (auto piece = trim(std::string_view(*typeList).substr(start, comma - start)); !piece.empty())
                types.push_back(std::move(piece));
            start = comma + 1;
        }
    }

    // Body mode ignores every other filter and the limit, and returns the first request with that
    // id. A kept body is sent as plain text, so base64Encoded is always false.
    if (optBool(params, "body", false)) {
        if (!requestId) badParams("body requires requestId");
        for (const auto& entry : state.content.network) {
            if (entry["requestId"] != *requestId) continue;
            if (!entry.contains("body")) fail("body_not_available", "No response body was kept for request " + *requestId);
            json result{{"tabId", state.tab.tabId()}, {"requestId", *requestId}, {"body", entry["body"]},
                        {"base64Encoded", false}};
            if (entry.contains("mimeType")) result["mimeType"] = entry["mimeType"];
            return result;
        }
        // fail never returns, so reaching here means no request had the id.
        fail("request_not_found", "No request with id " + *requestId);
    }

    std::vector<json> matching;
    // A request is listed only if it passes every filter given: URL glob, method without regard to
    // case, status at or above statusMin, exact requestId, and a type from the list without regard
    // to case.
    for (const auto& entry : state.content.network) {
        if (urlPattern && !globMatches(*urlPattern, entry["url"].get<std::string>())) continue;
        if (method && !equalsIgnoringCase(*method, entry["method"].get<std::string>())) continue;
        if (statusMin && entry["status"].get<std::int64_t>() < *statusMin) continue;
        if (requestId && entry["requestId"] != *requestId) continue;
        if (!types.empty() && std::none_of(types.begin(), types.end(), [&](const std::string& type) {
                return equalsIgnoringCase(type, entry["type"].get<std::string>());
            }))
            continue;
        // Listings never carry bodies, only hasBody; bodies are fetched one at a time through body
        // mode.
        json listed = entry;
        listed["hasBody"] = listed.contains("body");
        listed.erase("body");
        matching.push_back(std::move(listed));
    }
    // The most recent requests are the ones kept.
    const std::size_t keep = std::min(matching.size(), static_cast<std::size_t>(limit));
    json requests = json::array();
    for (auto it = matching.end() - static_cast<std::ptrdiff_t>(keep); it != matching.end(); ++it)
        requests.push_back(std::move(*it));
    return {{"tabId", state.tab.tabId()}, {"count", requests.size()}, {"total", matching.size()}, {"requests", requests}};
}

} // namespace plr::gateway
