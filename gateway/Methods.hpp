// The stand-in gateway's request handling: the shared-tab list built from a scenario's
// extension messages, the per-tab page state that actions change, the audit log and one
// handler per gateway method (Inspection.cpp, Interaction.cpp, Drawing.cpp; what requests and
// replies cost in Costs.cpp). Sockets live in Server.cpp; everything here is callable directly.
#pragma once

#include "gateway/Scenario.hpp"

#include "GatewayCore/Protocol.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace plr::gateway {

// A request line holds at most this many JSON values (each costs a hundred bytes or so in the
// trees that handling builds from it), nested at most GatewayCore::maxJSONNesting levels deep;
// any other line gets "bad_request".
inline constexpr std::size_t maxRequestValues = 100000;

// Page state that requests build up is bounded; a request that would pass a bound is refused
// with the error named here and changes nothing.
// A field's value (fill_tab, type_tab): "value_too_long".
inline constexpr std::size_t maxFieldValueBytes = 1024 * 1024;
// Annotations kept per tab: "too_many_annotations" until they are cleared.
inline constexpr std::size_t maxAnnotations = 100;
// One annotation's comment: "bad_params".
inline constexpr std::size_t maxAnnotationCommentBytes = 4096;
// All a tab's page state together: the values entered (fill_tab, type_tab, key_tab, upload_tab),
// the HTML put in place (replace_tab) and the annotations' comments and texts, each with its
// selector: "page_state_too_large". So every reply made of a tab, its page of up to
// maxScenarioBytes with what was entered shown twice, fits under the memory bound alone.
inline constexpr std::size_t maxPageStateBytes = 2 * 1024 * 1024;

// A reply of up to this many bytes made of the gateway's state is counted with every request
// line; a larger one is counted before it is built (PendingReply).
inline constexpr std::size_t replyAllowanceBytes = 64 * 1024;

// A request line that has passed the first pass (no NUL byte, within the value and nesting
// limits), ready to be handled.
class MeasuredLine {
public:
    // What handling the line holds at its peak, the line itself included: the trees built from
    // it, a reply made of its values and a reply of up to replyAllowanceBytes made of the state.
    std::size_t heldBytes() const;

private:
    friend class Gateway;

    std::string line_;
    std::size_t values_ = 0;
};

// A request that is kept aside, holding no thread, until it can go on.
class PendingRequest {
public:
    // What it holds while it is kept aside.
    std::size_t heldBytes() const;

protected:
    friend class Gateway;

    std::string id_;
    std::string method_;
    std::int64_t tabId_ = 0;
    bool hasTab_ = true;  // tabId_ is the request's, for the audit
};

// A "wait_tab" request whose condition did not hold yet. Whoever holds it asks again with
// Gateway::resumeWait at its deadline, or as soon as changes() differs from changesSeen().
class PendingWait : public PendingRequest {
public:
    std::size_t heldBytes() const;
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    std::uint64_t changesSeen() const { return changesSeen_; }

private:
    friend class Gateway;

    std::optional<std::string> selector_;  // none: a plain sleep
    bool hidden_ = false;
    std::int64_t timeoutMs_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point deadline_;
    std::uint64_t changesSeen_ = 0;
};

// A "screenshot_tab" request planned from its tab and waiting for its turn: screenshots are
// drawn one at a time, each by Gateway::drawScreenshot.
class PendingScreenshot : public PendingRequest {
public:
    std::size_t heldBytes() const;
    // What drawing it holds at its peak: the pixels, the PNG, its Base64 text and the reply line.
    std::size_t drawingBytes() const;

private:
    friend class Gateway;

    Rect area_;  // in viewport pixels
    std::uint32_t width_ = 0;  // of the image
    std::uint32_t height_ = 0;
    std::array<std::uint8_t, 3> rgb_{};
    std::vector<Rect> shown_;  // the visible elements in the viewport, drawn darker
};

// A request whose reply is made of more of the gateway's state (a page, say) than its line
// was counted with: Gateway::buildReply builds it once there is room for buildingBytes().
class PendingReply : public PendingRequest {
public:
    // What building the reply holds at its peak, the request's trees included.
    std::size_t buildingBytes() const { return buildingBytes_; }

private:
    friend class Gateway;

    std::string params_;  // compact
    std::size_t requestBytes_ = 0;  // what the request's trees were counted with
    std::size_t buildingBytes_ = 0;
};

// A reply line (without its line feed), or a request that goes on.
using LineOutcome = std::variant<std::string, PendingWait, PendingScreenshot, PendingReply>;

struct GatewayOptions {
    // Every request is also appended here as one JSON line (best effort); none: memory only.
    std::optional<std::filesystem::path> auditLogFile;
    // Shown by "status" when set.
    std::string socketPath;
};

// Thread-safe: requests may be handled from several threads at once.
class Gateway {
public:
    explicit Gateway(Scenario scenario, GatewayOptions options = {});

    // The first pass over a request line (without its line feed), which builds nothing: the line
    // measured, or the "bad_request" reply (with the id "") of a line that is not within the
    // request limits.
    std::variant<std::string, MeasuredLine> measureLine(std::string line);
    // One request line in, one compact reply line (without line feed) out, never blocking: a
    // "wait_tab" whose condition does not hold yet comes back as a PendingWait, a screenshot as
    // a PendingScreenshot. A line that is not a request gets a "bad_request" error with the id "".
    LineOutcome startLine(MeasuredLine line);
    // Both passes.
    LineOutcome startLine(std::string_view line);
    // Checks a wait again: its reply once it has ended (the condition holds, the time is up, the
    // tab has gone or the gateway is stopping), else the wait.
    LineOutcome resumeWait(PendingWait wait);
    // Builds the reply counted as reply.buildingBytes(): its line, or the request again with what
    // building it now needs when the page has grown meanwhile.
    LineOutcome buildReply(PendingReply reply);
    // Draws the screenshot, one at a time: its reply line ("gateway_stopping" once the gateway
    // has begun to stop).
    std::string drawScreenshot(const PendingScreenshot& screenshot);
    // The request's client has gone; it is audited as ended with "client_gone".
    void abandon(const PendingRequest& request);
    // Ends the request at once with `error`, audited as such: its reply line.
    std::string refuse(const PendingRequest& request, const GatewayCore::ErrorPayload& error);
    // Grows with every request handled and on shutdown: a parked wait need not be checked again
    // while this still equals its changesSeen().
    std::uint64_t changes() const noexcept { return changes_.load(); }

    // The same, a wait holding the calling thread until it ends.
    std::string handleLine(std::string_view line);
    GatewayCore::CLIResponse handle(const GatewayCore::CLIRequest& request);
    // Convenience for callers that hold plain JSON: the encoded reply.
    nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object());

    // Ends every wait in progress with a "gateway_stopping" error, and every later one at once;
    // so are the screenshots not yet drawn, and the one being drawn is abandoned.
    void shutdown();

    // Each tab's record as the extension's messages left it, expired ones included, in permit order.
    std::vector<GatewayCore::PermittedTab> permittedTabs() const;

private:
    // Sizes of a tab's scenario content as replies write them, measured once.
    struct ContentBytes {
        std::size_t tables = 0;
        std::size_t console = 0;
        std::size_t elements = 0;        // with what describe_tab adds to each
        std::size_t largestListed = 0;   // the largest of those
        std::size_t largestElement = 0;  // its kind, selector and text
        std::size_t network = 0;
    };

    struct Annotation {
        std::int64_t displayNumber;
        std::string kind;  // "dom" or "screenshot"
        std::optional<std::string> selector;
        std::string comment;
        Rect viewportRect;
        std::string text;
    };

    struct TabState {
        TabState(GatewayCore::PermittedTab permitted, TabContent scenarioContent)
            : tab(std::move(permitted)), content(std::move(scenarioContent)), contentBytes(measuredBytes(content)) {}

        GatewayCore::PermittedTab tab;
        TabContent content;
        ContentBytes contentBytes;
        std::map<std::string, std::string> values;       // by selector, filled, typed or uploaded
        std::map<std::string, std::string> replacedHtml; // by selector
        std::optional<std::string> focus;                // selector of the focused element
        double scrollX = 0;
        double scrollY = 0;
        bool annotating = false;
        std::vector<Annotation> annotations;
        std::int64_t nextDisplayNumber = 1;
    };

    struct Extension {
        GatewayCore::ExtensionMessage::Hello hello;
        GatewayCore::TimePoint connectedAt;
    };

    void apply(const GatewayCore::ExtensionMessage& message, GatewayCore::TimePoint now);
    LineOutcome start(GatewayCore::CLIRequest request, std::size_t admittedBytes);
    // Handles the request when what building its reply holds is within `admittedBytes`, else
    // comes back as a PendingReply.
    LineOutcome answerWithin(std::string id, std::string method, nlohmann::json params, std::size_t requestBytes,
                             std::size_t admittedBytes);
    static ContentBytes measuredBytes(const TabContent& content);
    // The parameters that the audit of a request kept aside shows.
    static nlohmann::json auditedParams(const PendingRequest& request);
    // An upper bound on the bytes of the reply to `method` made of the gateway's state (scenario
    // content, page state, the audit), under mutex_; what the request itself holds is not counted.
    std::size_t replyBytes(const std::string& method, const nlohmann::json& params);
    // What building that reply holds at its peak: the result tree and the reply line as it grows.
    static std::size_t buildingBytes(std::size_t replyBytes, std::size_t requestBytes);
    std::string finish(const std::string& id, const std::string& method, const nlohmann::json& params,
                       std::optional<nlohmann::json> result, const std::optional<GatewayCore::ErrorPayload>& error);
    nlohmann::json dispatch(const std::string& method, const nlohmann::json& params);
    PendingWait beginWait(const std::string& id, const nlohmann::json& params);
    std::optional<nlohmann::json> waitOutcome(const PendingWait& wait, std::chrono::steady_clock::time_point now);
    void record(const std::string& id, const std::string& method, const nlohmann::json& params,
                const std::optional<GatewayCore::ErrorPayload>& error);

    TabState& tabFor(const nlohmann::json& params);
    void resetPage(TabState& state);
    // Fails with "page_state_too_large" unless the tab's page state, with `removed` bytes of it
    // replaced by `added`, stays within maxPageStateBytes.
    static void requirePageRoom(const TabState& state, std::size_t removed, std::size_t added);
    const Element* element(const TabState& state, const std::string& selector) const;
    const Element& requireElement(const TabState& state, const std::string& selector) const;
    std::vector<const Element*> listing(const TabState& state, bool all, std::optional<std::string> kind,
                                        std::int64_t limit) const;
    std::string elementValue(const TabState& state, const Element& element) const;
    nlohmann::json readBody(const TabState& state, const nlohmann::json& params) const;
    nlohmann::json annotationsResult(const TabState& state, const std::string& action) const;

    nlohmann::json status();
    nlohmann::json listTabs();
    nlohmann::json audit(const nlohmann::json& params);
    nlohmann::json readTab(const nlohmann::json& params);
    nlohmann::json tableTab(const nlohmann::json& params);
    PendingScreenshot planScreenshot(const std::string& id, const nlohmann::json& params);
    // Throws MethodError "gateway_stopping" as soon as the gateway begins to stop: a large
    // screenshot of many elements may take minutes to draw.
    nlohmann::json drawn(const PendingScreenshot& screenshot) const;
    nlohmann::json annotateTab(const nlohmann::json& params);
    nlohmann::json consoleTab(const nlohmann::json& params);
    nlohmann::json describeTab(const nlohmann::json& params);
    nlohmann::json networkTab(const nlohmann::json& params);
    nlohmann::json clickTab(const nlohmann::json& params);
    nlohmann::json fillTab(const nlohmann::json& params);
    nlohmann::json replaceTab(const nlohmann::json& params);
    nlohmann::json typeTab(const nlohmann::json& params);
    nlohmann::json keyTab(const nlohmann::json& params);
    nlohmann::json navigateTab(const nlohmann::json& params);
    nlohmann::json scrollTab(const nlohmann::json& params);
    nlohmann::json dragTab(const nlohmann::json& params);
    nlohmann::json uploadTab(const nlohmann::json& params);
    nlohmann::json revokeTab(const nlohmann::json& params);

    mutable std::mutex mutex_;
    // Screenshots are drawn and written out one at a time, outside mutex_: each holds several
    // copies of its image for a while, more than a request is allowed on its own.
    std::mutex drawing_;
    std::condition_variable wakeWaiters_;
    std::atomic<std::uint64_t> changes_{0};  // grows under mutex_
    std::atomic<bool> stopping_{false};  // set under mutex_, read by drawings outside it
    Scenario scenario_;
    GatewayOptions options_;
    GatewayCore::TimePoint startedAt_;
    std::vector<Extension> extensions_;
    std::vector<TabState> tabs_;  // permit order
    std::deque<std::pair<nlohmann::json, std::size_t>> audit_;  // each entry with its size as written
    std::size_t auditBytes_ = 0;
    std::size_t gatewayBytes_ = 0;  // of the scenario's "gateway" and "plugins", as written
    std::size_t pluginsBytes_ = 0;
};

// "scheme://host[:port]" of an absolute URL, "null" for anything else (as browsers do).
std::string originOf(std::string_view url);
// Whole-string, case-insensitive glob: "*" any run of characters, "?" one character.
bool globMatches(std::string_view pattern, std::string_view text);

} // namespace plr::gateway
