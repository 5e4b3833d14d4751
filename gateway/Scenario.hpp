// The scenario that the stand-in gateway serves: a JSON file a person can read and edit.
//
//   {
//     "gateway":  {"version": "0.3.0-standin", ...},   every member is shown by "status"
//     "messages": [ extension messages, applied in order at load time:
//                   {"type": "hello", "extensionId", "version", "profileLabel"?, "browserKind"?},
//                   {"type": "tab_permitted", "tabId", "url", "title", "origin", "expiresAt"?},
//                   {"type": "tab_updated", "tabId", "url", "title", "origin"},
//                   {"type": "tab_revoked", "tabId", "reason"?}, {"type": "tab_closed", "tabId"} ],
//     "tabs": { "<tabId>": {
//         "viewport":   {"width": 1280, "height": 800},
//         "read":       {"text", "markdown", "html",
//                        "sections": {"<selector>": {"text", "markdown", "html"}}},
//         "tables":     [{"selector"?, "caption"?, "headers": [texts], "rows": [[texts]]}],
//         "screenshot": {"width": 64, "height": 40, "rgb": [r, g, b]},
//         "console":    [objects, shown as they are],
//         "elements":   [{"id"?, "kind", "selector", "text"?, "html"?, "value"?,
//                         "rect": {"x", "y", "width", "height"}, "inViewport"?, "visible"?,
//                         "focused"?, more members are shown by "describe_tab" as they are}],
//         "network":    [{"requestId"?, "url", "method"?, "status"?, "type"?, "mimeType"?, "body"?, ...}]
//     }},
//     "plugins":  [objects, the answer of "plugins"]
//   }
//
// Everything but "messages" is optional. Content keyed by a tab id that no message shares is
// kept but unused; a shared tab without content gets empty content.
//
// Limits (gateway/Server.hpp, gateway/Admission.hpp and gateway/Methods.hpp hold the numbers):
// - The scenario file is a regular file of at most 48 MiB; a FIFO, a device, a folder or a
//   larger file is refused before anything is read from it.
// - A request line may hold at most 1 MiB and 100000 JSON values, nested at most 10000 levels
//   deep, and no NUL byte (other lines get a "bad_request" error), so that handling one takes at
//   most about 30 MiB (counted by its size and value count), and time in proportion to its length.
// - 64 connections are served at once; one more gets 5 s to send its request line and is then
//   answered "gateway_busy". 8 requests are handled at a time. A "wait_tab" waits at most a day,
//   holds neither a worker nor one of the 64 connections while it waits and ends when its client
//   disconnects; 256 waits are kept at once, and one more is answered "gateway_busy".
// - Screenshots are drawn one at a time, in the order they came, without holding up the other
//   requests: one waiting for its turn holds no worker and none of the 64 connections; 64 wait
//   at once, and one more is answered "gateway_busy". The waits and screenshots kept aside hold
//   at most 32 MiB together (a wait its selector, say); one more is answered "gateway_busy".
// - Memory: the requests being handled (each by what its trees hold), the replies being built
//   (one made of a page by three times the page, counted before it is built), the screenshot
//   being drawn, the waits and screenshots kept aside and the replies not yet sent hold at most
//   160 MiB together. A request, a reply or a screenshot waits its turn until it fits; one that
//   fits goes ahead of one that does not fit yet, and when nothing is being handled, built,
//   drawn or sent the first in line goes whatever its cost (beside the 32 MiB kept aside at
//   most), so every request is answered in the end; one that would take more than 160 MiB on
//   its own gets "reply_too_large" at once. Requests waiting for their turn hold only their
//   line. No request line is read while the others hold 160 MiB, and a reply left unread for
//   30 s (or the time given with --client-timeout) is dropped with its connection. With the
//   lines being read or waiting (64 x 1 MiB) the gateway stays within about 250 MiB, also when
//   clients never read their replies (a 2048x2048 screenshot, the largest, is a reply of about
//   17 MB). Freed memory goes back to the system when the gateway falls idle.
// - Stop (SIGINT, SIGTERM, SIGHUP): new clients are refused; every client that connected before
//   gets one line, "gateway_stopping" for a request not begun and for a screenshot being drawn
//   (the drawing is abandoned), the whole reply for one under way; the gateway ends within 30 s.
// - Page state: a field's value (fill_tab, type_tab) holds at most 1 MiB, or the request fails
//   with "value_too_long"; a tab keeps at most 100 annotations ("too_many_annotations" until they
//   are cleared), each comment at most 4096 bytes ("bad_params"). All of a tab's page state, its
//   entered values, replaced HTML and annotations (comments and the texts of their elements)
//   with their selectors, holds at most 2 MiB; a change past it fails with
//   "page_state_too_large" and changes nothing. So a tab's largest reply, its page (at most the
//   48 MiB of the scenario) with the entered values shown twice, is built within 160 MiB.
#pragma once

#include "GatewayCore/Protocol.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace plr::gateway {

// A scenario that cannot be used; the message names the offending place ("tabs.101.elements[2]: ...").
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
    bool contains(const Rect& other) const {
        return other.x >= x && other.y >= y && other.x + other.width <= x + width &&
               other.y + other.height <= y + height;
    }
    double centerX() const { return x + width / 2; }
    double centerY() const { return y + height / 2; }
    nlohmann::json toJSON() const { return {{"x", x}, {"y", y}, {"width", width}, {"height", height}}; }
};

struct Element {
    std::int64_t id = 0;  // the scenario's "id", else the 1-based position in the list
    std::string kind;
    std::string selector;
    std::string text;
    std::optional<std::string> html;
    std::optional<std::string> value;
    Rect rect;
    bool inViewport = true;
    bool visible = true;
    bool focused = false;
    nlohmann::json source;  // the scenario's object, for members the stand-in does not interpret

    bool fillable() const { return kind == "input" || kind == "textarea" || kind == "select"; }
};

struct Section {
    std::string text;
    std::string markdown;
    std::string html;
};

struct ScreenshotSpec {
    std::uint32_t width = 64;
    std::uint32_t height = 40;
    std::array<std::uint8_t, 3> rgb{128, 128, 128};
};

struct TabContent {
    double viewportWidth = 1280;
    double viewportHeight = 800;
    std::string text;
    std::string markdown;
    std::string html;
    std::map<std::string, Section> sections;
    nlohmann::json tables = nlohmann::json::array();
    ScreenshotSpec screenshot;
    nlohmann::json console = nlohmann::json::array();
    std::vector<Element> elements;
    nlohmann::json network = nlohmann::json::array();  // objects, "requestId" always filled in
};

struct Scenario {
    nlohmann::json gateway = nlohmann::json::object();
    std::vector<GatewayCore::ExtensionMessage> messages;
    std::map<std::int64_t, TabContent> tabs;
    nlohmann::json plugins = nlohmann::json::array();
};

// The largest scenario file that is read: a page of some tens of megabytes, whose parsed tree
// still leaves room for the requests it is read by.
inline constexpr std::uintmax_t maxScenarioBytes = 48 * 1024 * 1024;

// Throws ScenarioError.
Scenario parseScenario(const nlohmann::json& document);
// Reads only a regular file of at most maxScenarioBytes; anything else is refused before it is
// read, with the file's name and why.
Scenario loadScenario(const std::filesystem::path& file);

} // namespace plr::gateway
