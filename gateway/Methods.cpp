// The gateway's frame of a request: lines in, replies out, the shared tabs built from the
// extension's messages, the audit and what the handlers share.
#include "gateway/Methods.hpp"

#include "gateway/MethodSupport.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

namespace plr::gateway {

using GatewayCore::AnyCodable;
using GatewayCore::CLIRequest;
using GatewayCore::CLIResponse;
using GatewayCore::ErrorPayload;
using GatewayCore::ExtensionMessage;
using GatewayCore::PermittedTab;
using GatewayCore::TimePoint;
using nlohmann::json;

using namespace handling;

namespace {

// Audit entries kept in memory, and the most bytes they hold (an id may be long); the file
// keeps everything.
constexpr std::size_t kAuditMemory = 10000;
// Bounds the in-memory audit together with kAuditMemory: record drops the oldest entries until
// both bounds hold, but it always keeps the newest entry, even one that alone is larger than this
// byte bound.
constexpr std::size_t kAuditMemoryBytes = 8 * 1024 * 1024;

} // namespace

std::string originOf(std::string_view url) {
    const auto scheme = url.find("://");
    // Both a URL without "://" and one that starts with it ("://x") have no scheme.
    if (scheme == std::string_view::npos || scheme == 0) return "null";
    for (std::size_t i = 0; i < scheme; ++i) {
        const char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "null";
    }
    const auto hostStart = scheme + 3;
    // When none of "/?#" follows, npos minus hostStart is still larger than what remains, and
    // substr takes the rest of the URL.
    auto authority = url.substr(hostStart, url.find_first_of("/?#", hostStart) - hostStart);
    // rfind keeps only what follows the last '@', so "a@b@host" leaves "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return "null";
    std::string schemeText(url.substr(0, scheme));
    std::string host(authority);
    std::transform(schemeText.begin(), schemeText.end(), schemeText.begin(), lower);
    std::transform(host.begin(), host.end(), host.begin(), lower);
    if ((schemeText == "http" && host.ends_with(":80")) || (schemeText == "https" && host.ends_with(":443")))
        host.erase(host.rfind(':'));
    return schemeText + "://" + host;
}

// Greedy matching that backtracks only to the most recent '*'. Example: "a*c" against "abcbc"
// matches the first 'c', fails on the next 'b', then lets the star take one more character at a
// time until the final 'c' ends both strings.
bool globMatches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    // starP is npos until a star is seen; starT is where that star's run currently ends in the
    // text.
    std::size_t starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        // A '*' in the pattern is always a wildcard, never a literal; '?' takes any one character.
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && lower(pattern[p]) == lower(text[t])))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
            // The star swallows one more text character, and the pattern resumes just after it.
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Gateway::Gateway(Scenario scenario, GatewayOptions options)
    : scenario_(std::move(scenario)), options_(std::move(options)), startedAt_(std::chrono::floor<TimePoint::duration>(std::chrono::system_clock::now())) {
    // Every scenario message is replayed in order at the start time. Each TabPermitted copies its
    // content out of scenario_.tabs, so the clearing below must follow the replay.
    for (const auto& message : scenario_.messages) apply(message, startedAt_);
    // Each shared tab has its own copy of its content now.
    scenario_.tabs.clear();
    // Measured once here, so that estimating a reply does not serialise these each time.
    gatewayBytes_ = jsonBytes(scenario_.gateway);
    pluginsBytes_ = jsonBytes(scenario_.plugins);
}

// Only the kinds tested below change anything; any other message is ignored. find is a linear
// search of tabs_ by id.
void Gateway::apply(const ExtensionMessage& message, TimePoint now) {
    auto find = [this](std::int64_t tabId) {
        return std::find_if(tabs_.begin(), tabs_.end(), [tabId](const TabState& s) { return s.tab.tabId() == tabId; });
    };
    if (const auto* hello = message.getIf<ExtensionMessage::Hello>()) {
        auto same = std::find_if(extensions_.begin(), extensions_.end(),
                                 [&](const Extension& e) { return e.hello.extensionId == hello->extensionId; });
        // A repeated Hello from the same extension id replaces its record in place, keeping its
        // position and refreshing connectedAt.
        if (same != extensions_.end()) *same = {*hello, now};
        else extensions_.push_back({*hello, now});
    } else if (const auto* permitted = message.getIf<ExtensionMessage::TabPermitted>()) {
        // The tab belongs to the extension that greeted last, as messages arrive on its connection.
        const std::string extensionId = extensions_.empty() ? "" : extensions_.back().hello.extensionId;
        // Before any Hello, the tab gets an empty extension id.
        PermittedTab tab(extensionId, permitted->tabId, permitted->url, permitted->title, permitted->origin, now,
                         permitted->expiresAt);
        // A tab with no content in the scenario gets an empty TabContent.
        const auto content = scenario_.tabs.find(permitted->tabId);
        TabState state(std::move(tab), content != scenario_.tabs.end() ? content->second : TabContent{});
        resetPage(state);
        // Permitting an already shared tab id again replaces its whole state in place: page state
        // is reset and annotations are dropped, but its place in permit order stays.
        if (auto existing = find(permitted->tabId); existing != tabs_.end()) *existing = std::move(state);
        else tabs_.push_back(std::move(state));
    } else if (const auto* updated = message.getIf<ExtensionMessage::TabUpdated>()) {
        // Updates to a tab that is not shared are ignored. Only url, title and origin change;
        // entered values and annotations stay.
        if (auto existing = find(updated->tabId); existing != tabs_.end()) {
            existing->tab.setUrl(updated->url);
            existing->tab.setTitle(updated->title);
            existing->tab.setOrigin(updated->origin);
        }
    } else if (const auto* revoked = message.getIf<ExtensionMessage::TabRevoked>()) {
        // Revoking and closing both drop the tab with all of its page state.
        if (auto existing = find(revoked->tabId); existing != tabs_.end()) tabs_.erase(existing);
    } else if (const auto* closed = message.getIf<ExtensionMessage::TabClosed>()) {
        if (auto existing = find(closed->tabId); existing != tabs_.end()) tabs_.erase(existing);
    }
}

std::vector<PermittedTab> Gateway::permittedTabs() const {
    // Copied under the lock, so the caller gets one consistent snapshot.
    std::lock_guard lock(mutex_);
    std::vector<PermittedTab> tabs;
    for (const auto& state : tabs_) tabs.push_back(state.tab);
    return tabs;
}

void Gateway::shutdown() {
    {
        std::lock_guard lock(mutex_);
        // Both are set under mutex_, so a waiter evaluating its predicate under the same lock
        // cannot miss the change. Bumping changes_ makes every parked wait's predicate true, and
        // resumeWait then sees stopping_.
        stopping_ = true;
        ++changes_;
    }
    wakeWaiters_.notify_all();
}

LineOutcome Gateway::startLine(std::string_view line) {
    // measureLine takes its own string. A string result is already the "bad_request" reply line
    // and is returned as it is.
    auto measured = measureLine(std::string(line));
    if (auto* reply = std::get_if<std::string>(&measured)) return std::move(*reply);
    return startLine(std::get<MeasuredLine>(std::move(measured)));
}

// Each tree goes as soon as the next is built from it, so that no more than two are held at once.
LineOutcome Gateway::startLine(MeasuredLine line) {
    std::optional<CLIRequest> request;
    try {
        json tree = json::parse(line.line_);
        line.line_ = std::string();
        request = CLIRequest::decode(std::exchange(tree, json()));
    } catch (const GatewayCore::DecodingError& error) {
        // With no decoded request, the reply and the audit carry an empty id and method.
        return finish("", "", json::object(), std::nullopt,
                      ErrorPayload("bad_request", std::string("Request cannot be decoded: ") + error.what()));
    }
    const std::size_t admitted = line.heldBytes();
    return start(std::move(*request), admitted);
}

LineOutcome Gateway::start(CLIRequest request, std::size_t admittedBytes) {
    std::string id = request.id();
    std::string method = request.method();
    // id and method are copied out first, because the request is moved into this lambda. Absent
    // params become an empty object.
    json params = [](CLIRequest decoded) {
        return decoded.params() ? decoded.params()->encode() : json::object();
    }(std::move(request));
    std::optional<json> result;
    std::optional<ErrorPayload> error;
    try {
        // These two take their own paths only with object params. Otherwise they reach dispatch,
        // which answers "bad_params".
        if (method == "wait_tab" && params.is_object()) {
            PendingWait wait;
            {
                std::lock_guard lock(mutex_);
                // The condition is checked at once in resumeWait, so a wait whose condition
                // already holds is answered without being parked.
                wait = beginWait(id, params);
            }
            return resumeWait(std::move(wait));
        }
        if (method == "screenshot_tab" && params.is_object()) {
            PendingScreenshot screenshot;
            {
                std::lock_guard lock(mutex_);
                // Only planning happens under mutex_. The caller draws the image later through
                // drawScreenshot, one drawing at a time.
                screenshot = planScreenshot(id, params);
                ++changes_;
            }
            wakeWaiters_.notify_all();
            return screenshot;
        }
    } catch (const MethodError& failure) {
        error = failure.payload();
    } catch (const std::exception& failure) {
        error = ErrorPayload("internal_error", failure.what());
    }
    if (error) return finish(id, method, params, std::move(result), error);
    // The admitted bytes serve twice: as what the request's trees were counted with, and as the
    // budget for building the reply.
    return answerWithin(std::move(id), std::move(method), std::move(params), admittedBytes, admittedBytes);
}

LineOutcome Gateway::answerWithin(std::string id, std::string method, json params, std::size_t requestBytes,
                                  std::size_t admittedBytes) {
    std::optional<json> result;
    std::optional<ErrorPayload> error;
    std::size_t needed = 0;
    try {
        {
            std::lock_guard lock(mutex_);
            // Estimated under the same lock as dispatch, so the estimate covers the state that
            // dispatch reads.
            needed = buildingBytes(replyBytes(method, params), requestBytes);
            // Example: a line admitted with 100 KB whose reply needs 300 KB is not handled. It
            // becomes a PendingReply with buildingBytes 300 KB. buildReply retries with that
            // budget, and if the page has grown to need 350 KB by then, it comes back pending
            // again.
            if (needed <= admittedBytes) {
                result = dispatch(method, params);
                ++changes_;
            }
        }
        // Waiters are woken only after the lock is released, and only when a request was actually
        // handled.
        if (result) wakeWaiters_.notify_all();
    } catch (const MethodError& failure) {
        error = failure.payload();
    } catch (const std::exception& failure) {
        error = ErrorPayload("internal_error", failure.what());
    }
    if (result || error) return finish(id, method, params, std::move(result), error);
    PendingReply reply;
    const auto tabId = params.is_object() ? params.find("tabId") : params.end();
    // hasTab_ defaults to true, so it is set explicitly. Only an integer tabId is kept for the
    // audit.
    reply.hasTab_ = params.is_object() && tabId != params.end() && tabId->is_number_integer();
    if (reply.hasTab_) reply.tabId_ = tabId->get<std::int64_t>();
    reply.id_ = std::move(id);
    reply.method_ = std::move(method);
    // As text while it waits: a tree of the same parameters may hold twenty times as much.
    reply.params_ = params.dump(-1, ' ', false, json::error_handler_t::replace);
    reply.requestBytes_ = requestBytes;
    reply.buildingBytes_ = needed;
    return reply;
}

LineOutcome Gateway::buildReply(PendingReply reply) {
    // The compact text is parsed back into a tree. The budget is now the building bytes counted
    // earlier, while requestBytes stays as it was first counted.
    json params = json::parse(std::exchange(reply.params_, std::string()));
    return answerWithin(std::move(reply.id_), std::move(reply.method_), std::move(params), reply.requestBytes_,
                        reply.buildingBytes_);
}

// The reply is written straight from the handler's answer: a screenshot's is many megabytes,
// and each copy of it counts against the memory bound.
std::string Gateway::finish(const std::string& id, const std::string& method, const json& params,
                            std::optional<json> result, const std::optional<ErrorPayload>& error) {
    // record takes mutex_ itself, so finish is only ever reached after every lock here has been
    // released. The audit entry is written before the reply is built.
    record(id, method, params, error);
    json reply{{"id", id}};
    // An error takes precedence over a result. With neither, the reply carries only its id.
    if (error) reply["error"] = error->encode();
    else if (result) reply["result"] = std::move(*result);
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

LineOutcome Gateway::resumeWait(PendingWait wait) {
    std::optional<json> result;
    std::optional<ErrorPayload> error;
    try {
        std::lock_guard lock(mutex_);
        // changesSeen_ is refreshed under the same lock as the check, so any change made after
        // this moment makes the predicate in handleLine true.
        wait.changesSeen_ = changes_;
        result = waitOutcome(wait, std::chrono::steady_clock::now());
        if (!result) return wait;
    } catch (const MethodError& failure) {
        error = failure.payload();
    }
    // The audit of a wait shows only its tabId.
    return finish(wait.id_, wait.method_, {{"tabId", wait.tabId_}}, std::move(result), error);
}

json Gateway::auditedParams(const PendingRequest& request) {
    // Requests kept aside hold no parameter tree, only their tabId, if they had one.
    return request.hasTab_ ? json{{"tabId", request.tabId_}} : json::object();
}

void Gateway::abandon(const PendingRequest& request) {
    // Audited without producing any reply line.
    record(request.id_, request.method_, auditedParams(request),
           ErrorPayload("client_gone", "The client closed its connection before the request ended"));
}

std::string Gateway::refuse(const PendingRequest& request, const ErrorPayload& error) {
    return finish(request.id_, request.method_, auditedParams(request), std::nullopt, error);
}

std::string Gateway::handleLine(std::string_view line) {
    // Unlike startLine, this loop blocks the calling thread until a reply line exists.
    LineOutcome outcome = startLine(line);
    for (;;) {
        if (auto* wait = std::get_if<PendingWait>(&outcome)) {
            {
                std::unique_lock lock(mutex_);
                // The predicate absorbs spurious wakeups. Whether the wait ends by timeout or by
                // change, resumeWait decides the outcome.
                wakeWaiters_.wait_until(lock, wait->deadline(), [&] { return changes_ != wait->changesSeen(); });
            }
            outcome = resumeWait(std::move(*wait));
        } else if (auto* screenshot = std::get_if<PendingScreenshot>(&outcome)) {
            outcome = drawScreenshot(*screenshot);
        } else if (auto* reply = std::get_if<PendingReply>(&outcome)) {
            outcome = buildReply(std::move(*reply));
        } else {
            return std::get<std::string>(std::move(outcome));
        }
    }
}

CLIResponse Gateway::handle(const CLIRequest& request) {
    // Goes through the line form, so direct callers take the same path, limits and audit as socket
    // clients.
    return CLIResponse::decode(json::parse(handleLine(request.encode().dump())));
}

json Gateway::call(const std::string& method, const json& params) {
    // Every such request carries the id "call".
    return handle(CLIRequest("call", method, AnyCodable::decode(params))).encode();
}

json Gateway::dispatch(const std::string& method, const json& params) {
    using Handler = json (Gateway::*)(const json&);
    // Built once, on first use; the initialisation of a function-local static is thread-safe.
    static const std::map<std::string, Handler, std::less<>> handlers{
        {"audit", &Gateway::audit},
        {"read_tab", &Gateway::readTab},
        {"table_tab", &Gateway::tableTab},
        {"annotate_tab", &Gateway::annotateTab},
        {"console_tab", &Gateway::consoleTab},
        {"describe_tab", &Gateway::describeTab},
        {"network_tab", &Gateway::networkTab},
        {"click_tab", &Gateway::clickTab},
        {"fill_tab", &Gateway::fillTab},
        {"replace_tab", &Gateway::replaceTab},
        {"type_tab", &Gateway::typeTab},
        {"key_tab", &Gateway::keyTab},
        {"navigate_tab", &Gateway::navigateTab},
        {"scroll_tab", &Gateway::scrollTab},
        {"drag_tab", &Gateway::dragTab},
        {"upload_tab", &Gateway::uploadTab},
        {"revoke_tab", &Gateway::revokeTab},
    };
    // wait_tab and screenshot_tab are known but have no handler. They reach this point only with
    // non-object params, and so get "bad_params" rather than "unknown_method".
    const bool known = method == "status" || method == "list_tabs" || method == "plugins" || method == "wait_tab" ||
                       method == "screenshot_tab" || handlers.count(method) != 0;
    if (!known) fail("unknown_method", "Unknown method: " + method);
    if (!params.is_object()) badParams("params must be an object");
    if (method == "status") return status();
    if (method == "list_tabs") return listTabs();
    // The scenario's plugins JSON is returned as it is.
    if (method == "plugins") return scenario_.plugins;
    return (this->*handlers.at(method))(params);
}

void Gateway::record(const std::string& id, const std::string& method, const json& params,
                     const std::optional<ErrorPayload>& error) {
    // Built outside the lock. Of the params, only an integer tabId is ever kept.
    json entry{{"time", GatewayCore::formatISO8601(std::chrono::system_clock::now())},
               {"id", id},
               {"method", method},
               {"ok", !error}};
    if (params.is_object()) {
        if (const auto it = params.find("tabId"); it != params.end() && it->is_number_integer()) entry["tabId"] = *it;
    }
    if (error) entry["error"] = error->code();

    // auditBytes_ sums the sizes of these lines, without their line feeds.
    const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    auditBytes_ += line.size();
    audit_.emplace_back(std::move(entry), line.size());
    // Example: adding the 10001st entry drops the oldest. Entries then keep being dropped while
    // the bytes exceed 8 MiB, but never the newest.
    while (audit_.size() > kAuditMemory || (audit_.size() > 1 && auditBytes_ > kAuditMemoryBytes)) {
        auditBytes_ -= audit_.front().second;
        audit_.pop_front();
    }
    // Written under mutex_, so lines from concurrent requests do not interleave. Directory
    // creation errors are ignored, and a file that fails to open is skipped silently.
    if (options_.auditLogFile) {
        std::error_code ignored;
        std::filesystem::create_directories(options_.auditLogFile->parent_path(), ignored);
        std::ofstream out(*options_.auditLogFile, std::ios::app | std::ios::binary);
        if (out) out << line << '\n';
    }
}

Gateway::TabState& Gateway::tabFor(const json& params) {
    // An expired tab stays in tabs_ but is refused here. The message tells an expired tab apart
    // from one that was never shared.
    const auto tabId = optInt(params, "tabId");
    if (!tabId) badParams("tabId is required");
    const auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const TabState& s) { return s.tab.tabId() == *tabId; });
    if (it == tabs_.end() || it->tab.isExpired()) {
        const bool expired = it != tabs_.end();
        throw MethodError(ErrorPayload(
            "tab_not_found",
            expired ? "The permission for tab " + std::to_string(*tabId) + " has expired"
                    : "Tab " + std::to_string(*tabId) + " is not shared with the gateway",
            "このタブは共有されていません。plr tabs --compact で共有中のタブを確認してください。", "plr tabs --compact",
            std::nullopt, *tabId));
    }
    return *it;
}

// Scroll returns to the top left. Focus goes to the first element the content marks as focused, or
// nowhere. Annotations are left as they are.
void Gateway::resetPage(TabState& state) {
    state.values.clear();
    state.replacedHtml.clear();
    state.focus.reset();
    state.scrollX = 0;
    state.scrollY = 0;
    for (const auto& element : state.content.elements) {
        if (element.focused) {
            state.focus = element.selector;
            break;
        }
    }
}

void Gateway::requirePageRoom(const TabState& state, std::size_t removed, std::size_t added) {
    std::size_t held = 0;
    // Counts each entered value and each replaced HTML with its selector, plus each annotation's
    // comment, text and selector.
    for (const auto* entries : {&state.values, &state.replacedHtml})
        for (const auto& [selector, text] : *entries) held += selector.size() + text.size();
    for (const auto& annotation : state.annotations)
        held += annotation.comment.size() + annotation.text.size() + annotation.selector.value_or("").size();
    // removed is clamped to held, so the subtraction cannot wrap. Example: held 2,000,000, removed
    // 100, added 200,000 gives 2,199,900, which is over 2,097,152 and is refused.
    const std::size_t after = held - std::min(held, removed) + added;
    if (after > maxPageStateBytes)
        fail("page_state_too_large", "Tab " + std::to_string(state.tab.tabId()) + " would hold " +
                                         std::to_string(after) + " bytes of entered values, replaced HTML and " +
                                         "annotations; a tab holds at most " + std::to_string(maxPageStateBytes));
}

const Element* Gateway::element(const TabState& state, const std::string& selector) const {
    // A linear search for an exact selector match. The pointer is into the tab's content and stays
    // valid only while that TabState does.
    for (const auto& candidate : state.content.elements)
        if (candidate.selector == selector) return &candidate;
    return nullptr;
}

const Element& Gateway::requireElement(const TabState& state, const std::string& selector) const {
    const Element* found = element(state, selector);
    if (found == nullptr) fail("element_not_found", "No element matches selector: " + selector);
    return *found;
}

std::vector<const Element*> Gateway::listing(const TabState& state, bool all, std::optional<std::string> kind,
                                             std::int64_t limit) const {
    std::vector<const Element*> listed;
    for (const auto& candidate : state.content.elements) {
        // The limit is checked before filtering, so a limit of zero or below lists nothing.
        if (static_cast<std::int64_t>(listed.size()) >= limit) break;
        // Invisible elements are never listed. Elements outside the viewport are listed only with
        // `all`, and kind must match exactly when it is given.
        if (!candidate.visible || (!all && !candidate.inViewport) || (kind && candidate.kind != *kind)) continue;
        listed.push_back(&candidate);
    }
    return listed;
}

std::string Gateway::elementValue(const TabState& state, const Element& element) const {
    // A value entered into the tab takes precedence over the scenario's value. With neither, the
    // result is empty.
    if (const auto it = state.values.find(element.selector); it != state.values.end()) return it->second;
    return element.value.value_or("");
}

} // namespace plr::gateway
