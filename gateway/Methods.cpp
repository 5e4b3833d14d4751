#include "gateway/Methods.hpp"

#include "gateway/Png.hpp"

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

namespace {

// An answer of the "error" kind, thrown from inside a handler.
class MethodError {
public:
    explicit MethodError(ErrorPayload payload) : payload_(std::move(payload)) {}
    const ErrorPayload& payload() const { return payload_; }

private:
    ErrorPayload payload_;
};

[[noreturn]] void fail(const std::string& code, const std::string& message) {
    throw MethodError(ErrorPayload(code, message));
}

[[noreturn]] void badParams(const std::string& message) { fail("bad_params", message); }

// Audit entries kept in memory, and the most bytes they hold (an id may be long); the file
// keeps everything.
constexpr std::size_t kAuditMemory = 10000;
constexpr std::size_t kAuditMemoryBytes = 8 * 1024 * 1024;
// Describe's default listing size, which a click by id resolves against unless told otherwise.
constexpr std::int64_t kDefaultListingLimit = 80;
constexpr std::int64_t kDefaultNetworkLimit = 100;
constexpr std::int64_t kDefaultWaitTimeoutMs = 10000;
constexpr std::int64_t kDefaultDragSteps = 12;
constexpr double kMaxScreenshotSide = 2048;
// What handling a request line holds at its peak, measured on lines of every shape within the
// request limits (the two trees built from it, a reply echoing its text, and the allocator's
// own bytes): a few copies of its bytes and this much per JSON value.
constexpr std::size_t kHeldBytesPerLineByte = 4;
constexpr std::size_t kHeldBytesPerValue = 256;
// Building a reply of n bytes holds its result tree (n) and the reply line growing to n (up to
// one and a half times that while its buffer is moved), measured on pages of long texts.
constexpr std::size_t kBuildingCopies = 3;
// A reply's members beside the texts counted: its frame, ids, numbers and keys.
constexpr std::size_t kReplyFrameBytes = 512;
// What describe_tab adds to each element beside its scenario object.
constexpr std::size_t kListedElementBytes = 256;

// The bytes of `text` written as a JSON string, quotes included. Every text held is valid UTF-8
// (the parser checks what it reads), so only the escapes add to its length.
std::size_t jsonTextBytes(std::string_view text) {
    std::size_t bytes = text.size() + 2;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') bytes += 1;
        else if (byte < 0x20) bytes += (byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' || byte == '\t') ? 1 : 5;
    }
    return bytes;
}

std::size_t jsonBytes(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace).size(); }

const json* param(const json& params, const char* key) {
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> optText(const json& params, const char* key) {
    const json* value = param(params, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) badParams(std::string(key) + " must be a string");
    return value->get<std::string>();
}

std::string requireText(const json& params, const char* key) {
    auto value = optText(params, key);
    if (!value) badParams(std::string(key) + " is required");
    return *value;
}

std::optional<std::int64_t> optInt(const json& params, const char* key) {
    const json* value = param(params, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number_integer() ||
        (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        badParams(std::string(key) + " must be an integer");
    return value->get<std::int64_t>();
}

std::optional<double> optNumber(const json& params, const char* key) {
    const json* value = param(params, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number()) badParams(std::string(key) + " must be a number");
    return value->get<double>();
}

double requireNumber(const json& params, const char* key) {
    auto value = optNumber(params, key);
    if (!value) badParams(std::string(key) + " is required");
    return *value;
}

bool optBool(const json& params, const char* key, bool fallback) {
    const json* value = param(params, key);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) badParams(std::string(key) + " must be true or false");
    return value->get<bool>();
}

std::int64_t nonNegative(std::optional<std::int64_t> value, std::int64_t fallback, const char* key) {
    const std::int64_t result = value.value_or(fallback);
    if (result < 0) badParams(std::string(key) + " must not be negative");
    return result;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Drops the last UTF-8 character, as Backspace does.
void popCharacter(std::string& text) {
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty()) text.pop_back();
}

// Markdown images become their alternative text unless the caller keeps them.
std::string withoutImages(const std::string& markdown) {
    std::string out;
    std::size_t pos = 0;
    while (pos < markdown.size()) {
        const auto start = markdown.find("![", pos);
        if (start == std::string::npos) break;
        const auto altEnd = markdown.find("](", start + 2);
        const auto end = altEnd == std::string::npos ? std::string::npos : markdown.find(')', altEnd + 2);
        if (end == std::string::npos) break;
        out.append(markdown, pos, start - pos);
        out.append(markdown, start + 2, altEnd - start - 2);
        pos = end + 1;
    }
    out.append(markdown, pos);
    return out;
}

// "NxM": columns by rows.
std::pair<int, int> parseGrid(const std::string& grid) {
    const auto x = grid.find_first_of("xX");
    auto number = [&](std::string_view digits) {
        int value = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || value < 1 || value > 1000)
            badParams("grid must look like 10x10 (columns x rows, 1 to 1000 each)");
        return value;
    };
    if (x == std::string::npos) badParams("grid must look like 10x10 (columns x rows, 1 to 1000 each)");
    const std::string_view text(grid);
    return {number(text.substr(0, x)), number(text.substr(x + 1))};
}

json elementSummary(const Element& element) {
    return {{"id", element.id}, {"kind", element.kind}, {"selector", element.selector}, {"text", element.text}};
}

json point(double x, double y) { return {{"x", x}, {"y", y}}; }

void requireFieldRoom(const std::string& selector, std::size_t valueBytes) {
    if (valueBytes > maxFieldValueBytes)
        fail("value_too_long", "The value of " + selector + " would be " + std::to_string(valueBytes) +
                                   " bytes long; a field holds at most " + std::to_string(maxFieldValueBytes));
}

std::string appearance(bool hidden) { return hidden ? "disappear" : "appear"; }

// Checks a line against the request limits in one pass that builds nothing, stopping at the
// first value past them; the tree is built only for a line that fits. (A parser callback would
// do the same, but the parser looks through the parent for a discarded value at every object's
// end, which makes a line of many small objects cost the square of its length.)
class RequestShape final : public nlohmann::json_sax<json> {
public:
    bool tooDeep() const { return depth_ > GatewayCore::maxJSONNesting; }
    bool tooManyValues() const { return values_ > maxRequestValues; }
    std::size_t values() const { return values_; }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value() { return ++values_ <= maxRequestValues; }
    bool open() { return ++depth_ <= GatewayCore::maxJSONNesting && value(); }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    std::size_t values_ = 0;
};

} // namespace

std::size_t MeasuredLine::heldBytes() const {
    return kHeldBytesPerLineByte * line_.size() + kHeldBytesPerValue * values_ + replyAllowanceBytes;
}

std::size_t PendingRequest::heldBytes() const { return id_.size() + method_.size() + 256; }

std::size_t PendingWait::heldBytes() const {
    return PendingRequest::heldBytes() + sizeof(PendingWait) + (selector_ ? selector_->size() : 0);
}

std::size_t PendingScreenshot::heldBytes() const {
    return PendingRequest::heldBytes() + sizeof(PendingScreenshot) + shown_.size() * sizeof(Rect);
}

std::size_t PendingScreenshot::drawingBytes() const {
    // Stored deflate blocks: each row and its filter byte, five bytes a block, and the chunks.
    const std::size_t raw = static_cast<std::size_t>(height_) * (3 * static_cast<std::size_t>(width_) + 1);
    const std::size_t png = raw + 5 * (raw / 65535 + 1) + 64;
    const std::size_t dataUrl = 4 * ((png + 2) / 3) + 32;
    // The Base64 text and the reply line made of it are the largest pair held at once.
    return 2 * dataUrl + 4096;
}

std::string originOf(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return "null";
    for (std::size_t i = 0; i < scheme; ++i) {
        const char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "null";
    }
    const auto hostStart = scheme + 3;
    auto authority = url.substr(hostStart, url.find_first_of("/?#", hostStart) - hostStart);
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

bool globMatches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && lower(pattern[p]) == lower(text[t])))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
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
    for (const auto& message : scenario_.messages) apply(message, startedAt_);
    // Each shared tab has its own copy of its content now.
    scenario_.tabs.clear();
    gatewayBytes_ = jsonBytes(scenario_.gateway);
    pluginsBytes_ = jsonBytes(scenario_.plugins);
}

Gateway::ContentBytes Gateway::measuredBytes(const TabContent& content) {
    ContentBytes bytes;
    bytes.tables = jsonBytes(content.tables);
    bytes.console = jsonBytes(content.console);
    bytes.network = jsonBytes(content.network);
    for (const auto& element : content.elements) {
        bytes.elements += jsonBytes(element.source) + jsonTextBytes(element.kind) + jsonTextBytes(element.selector) +
                          jsonTextBytes(element.text) + kListedElementBytes;
        bytes.largestElement = std::max(bytes.largestElement, jsonTextBytes(element.kind) +
                                                                  jsonTextBytes(element.selector) +
                                                                  jsonTextBytes(element.text));
    }
    return bytes;
}

void Gateway::apply(const ExtensionMessage& message, TimePoint now) {
    auto find = [this](std::int64_t tabId) {
        return std::find_if(tabs_.begin(), tabs_.end(), [tabId](const TabState& s) { return s.tab.tabId() == tabId; });
    };
    if (const auto* hello = message.getIf<ExtensionMessage::Hello>()) {
        auto same = std::find_if(extensions_.begin(), extensions_.end(),
                                 [&](const Extension& e) { return e.hello.extensionId == hello->extensionId; });
        if (same != extensions_.end()) *same = {*hello, now};
        else extensions_.push_back({*hello, now});
    } else if (const auto* permitted = message.getIf<ExtensionMessage::TabPermitted>()) {
        // The tab belongs to the extension that greeted last, as messages arrive on its connection.
        const std::string extensionId = extensions_.empty() ? "" : extensions_.back().hello.extensionId;
        PermittedTab tab(extensionId, permitted->tabId, permitted->url, permitted->title, permitted->origin, now,
                         permitted->expiresAt);
        const auto content = scenario_.tabs.find(permitted->tabId);
        TabState state(std::move(tab), content != scenario_.tabs.end() ? content->second : TabContent{});
        resetPage(state);
        if (auto existing = find(permitted->tabId); existing != tabs_.end()) *existing = std::move(state);
        else tabs_.push_back(std::move(state));
    } else if (const auto* updated = message.getIf<ExtensionMessage::TabUpdated>()) {
        if (auto existing = find(updated->tabId); existing != tabs_.end()) {
            existing->tab.setUrl(updated->url);
            existing->tab.setTitle(updated->title);
            existing->tab.setOrigin(updated->origin);
        }
    } else if (const auto* revoked = message.getIf<ExtensionMessage::TabRevoked>()) {
        if (auto existing = find(revoked->tabId); existing != tabs_.end()) tabs_.erase(existing);
    } else if (const auto* closed = message.getIf<ExtensionMessage::TabClosed>()) {
        if (auto existing = find(closed->tabId); existing != tabs_.end()) tabs_.erase(existing);
    }
}

std::vector<PermittedTab> Gateway::permittedTabs() const {
    std::lock_guard lock(mutex_);
    std::vector<PermittedTab> tabs;
    for (const auto& state : tabs_) tabs.push_back(state.tab);
    return tabs;
}

void Gateway::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ++changes_;
    }
    wakeWaiters_.notify_all();
}

std::variant<std::string, MeasuredLine> Gateway::measureLine(std::string line) {
    std::string problem;
    RequestShape shape;
    // The reader would take a NUL byte for the end of the line and ignore what follows it.
    if (line.find('\0') != std::string::npos) {
        problem = "Request line holds a NUL byte";
    } else if (json::sax_parse(line.begin(), line.end(), &shape)) {
        MeasuredLine measured;
        measured.line_ = std::move(line);
        measured.values_ = shape.values();
        return measured;
    } else if (shape.tooDeep()) {
        problem = "Request nests arrays and objects deeper than " + std::to_string(GatewayCore::maxJSONNesting) +
                  " levels";
    } else if (shape.tooManyValues()) {
        problem = "Request holds more than " + std::to_string(maxRequestValues) + " values";
    } else {
        problem = "Request is not valid JSON";
    }
    return finish("", "", json::object(), std::nullopt, ErrorPayload("bad_request", problem));
}

LineOutcome Gateway::startLine(std::string_view line) {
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
        return finish("", "", json::object(), std::nullopt,
                      ErrorPayload("bad_request", std::string("Request cannot be decoded: ") + error.what()));
    }
    const std::size_t admitted = line.heldBytes();
    return start(std::move(*request), admitted);
}

LineOutcome Gateway::start(CLIRequest request, std::size_t admittedBytes) {
    std::string id = request.id();
    std::string method = request.method();
    json params = [](CLIRequest decoded) {
        return decoded.params() ? decoded.params()->encode() : json::object();
    }(std::move(request));
    std::optional<json> result;
    std::optional<ErrorPayload> error;
    try {
        if (method == "wait_tab" && params.is_object()) {
            PendingWait wait;
            {
                std::lock_guard lock(mutex_);
                wait = beginWait(id, params);
            }
            return resumeWait(std::move(wait));
        }
        if (method == "screenshot_tab" && params.is_object()) {
            PendingScreenshot screenshot;
            {
                std::lock_guard lock(mutex_);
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
    return answerWithin(std::move(id), std::move(method), std::move(params), admittedBytes, admittedBytes);
}

LineOutcome Gateway::answerWithin(std::string id, std::string method, json params, std::size_t requestBytes,
                                  std::size_t admittedBytes) {
    std::optional<json> result;
    std::optional<ErrorPayload> error;
    try {
        {
            std::lock_guard lock(mutex_);
            const std::size_t needed = buildingBytes(replyBytes(method, params), requestBytes);
            if (needed > admittedBytes) {
                PendingReply reply;
                const auto tabId = params.is_object() ? params.find("tabId") : params.end();
                reply.hasTab_ = params.is_object() && tabId != params.end() && tabId->is_number_integer();
                if (reply.hasTab_) reply.tabId_ = tabId->get<std::int64_t>();
                reply.id_ = std::move(id);
                reply.method_ = std::move(method);
                reply.params_ = std::move(params);
                reply.requestBytes_ = requestBytes;
                reply.buildingBytes_ = needed;
                return reply;
            }
            result = dispatch(method, params);
            ++changes_;
        }
        wakeWaiters_.notify_all();
    } catch (const MethodError& failure) {
        error = failure.payload();
    } catch (const std::exception& failure) {
        error = ErrorPayload("internal_error", failure.what());
    }
    return finish(id, method, params, std::move(result), error);
}

LineOutcome Gateway::buildReply(PendingReply reply) {
    return answerWithin(std::move(reply.id_), std::move(reply.method_), std::move(reply.params_), reply.requestBytes_,
                        reply.buildingBytes_);
}

std::size_t Gateway::buildingBytes(std::size_t replyBytes, std::size_t requestBytes) {
    if (replyBytes <= replyAllowanceBytes) return requestBytes;
    return requestBytes + kBuildingCopies * replyBytes;
}

std::string Gateway::drawScreenshot(const PendingScreenshot& screenshot) {
    std::optional<json> result;
    std::optional<ErrorPayload> error;
    {
        std::lock_guard drawing(drawing_);
        try {
            result = drawn(screenshot);
        } catch (const MethodError& stopped) {
            error = stopped.payload();
        }
    }
    return finish(screenshot.id_, screenshot.method_, {{"tabId", screenshot.tabId_}}, std::move(result), error);
}

// The reply is written straight from the handler's answer: a screenshot's is many megabytes,
// and each copy of it counts against the memory bound.
std::string Gateway::finish(const std::string& id, const std::string& method, const json& params,
                            std::optional<json> result, const std::optional<ErrorPayload>& error) {
    record(id, method, params, error);
    json reply{{"id", id}};
    if (error) reply["error"] = error->encode();
    else if (result) reply["result"] = std::move(*result);
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

LineOutcome Gateway::resumeWait(PendingWait wait) {
    std::optional<json> result;
    std::optional<ErrorPayload> error;
    try {
        std::lock_guard lock(mutex_);
        wait.changesSeen_ = changes_;
        result = waitOutcome(wait, std::chrono::steady_clock::now());
        if (!result) return wait;
    } catch (const MethodError& failure) {
        error = failure.payload();
    }
    return finish(wait.id_, wait.method_, {{"tabId", wait.tabId_}}, std::move(result), error);
}

json Gateway::auditedParams(const PendingRequest& request) {
    return request.hasTab_ ? json{{"tabId", request.tabId_}} : json::object();
}

void Gateway::abandon(const PendingRequest& request) {
    record(request.id_, request.method_, auditedParams(request),
           ErrorPayload("client_gone", "The client closed its connection before the request ended"));
}

std::string Gateway::refuse(const PendingRequest& request, const ErrorPayload& error) {
    return finish(request.id_, request.method_, auditedParams(request), std::nullopt, error);
}

std::string Gateway::handleLine(std::string_view line) {
    LineOutcome outcome = startLine(line);
    for (;;) {
        if (auto* wait = std::get_if<PendingWait>(&outcome)) {
            {
                std::unique_lock lock(mutex_);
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
    return CLIResponse::decode(json::parse(handleLine(request.encode().dump())));
}

json Gateway::call(const std::string& method, const json& params) {
    return handle(CLIRequest("call", method, AnyCodable::decode(params))).encode();
}

json Gateway::dispatch(const std::string& method, const json& params) {
    using Handler = json (Gateway::*)(const json&);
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
    const bool known = method == "status" || method == "list_tabs" || method == "plugins" || method == "wait_tab" ||
                       method == "screenshot_tab" || handlers.count(method) != 0;
    if (!known) fail("unknown_method", "Unknown method: " + method);
    if (!params.is_object()) badParams("params must be an object");
    if (method == "status") return status();
    if (method == "list_tabs") return listTabs();
    if (method == "plugins") return scenario_.plugins;
    return (this->*handlers.at(method))(params);
}

void Gateway::record(const std::string& id, const std::string& method, const json& params,
                     const std::optional<ErrorPayload>& error) {
    json entry{{"time", GatewayCore::formatISO8601(std::chrono::system_clock::now())},
               {"id", id},
               {"method", method},
               {"ok", !error}};
    if (params.is_object()) {
        if (const auto it = params.find("tabId"); it != params.end() && it->is_number_integer()) entry["tabId"] = *it;
    }
    if (error) entry["error"] = error->code();

    const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    auditBytes_ += line.size();
    audit_.emplace_back(std::move(entry), line.size());
    while (audit_.size() > kAuditMemory || (audit_.size() > 1 && auditBytes_ > kAuditMemoryBytes)) {
        auditBytes_ -= audit_.front().second;
        audit_.pop_front();
    }
    if (options_.auditLogFile) {
        std::error_code ignored;
        std::filesystem::create_directories(options_.auditLogFile->parent_path(), ignored);
        std::ofstream out(*options_.auditLogFile, std::ios::app | std::ios::binary);
        if (out) out << line << '\n';
    }
}

Gateway::TabState& Gateway::tabFor(const json& params) {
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

const Element* Gateway::element(const TabState& state, const std::string& selector) const {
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
        if (static_cast<std::int64_t>(listed.size()) >= limit) break;
        if (!candidate.visible || (!all && !candidate.inViewport) || (kind && candidate.kind != *kind)) continue;
        listed.push_back(&candidate);
    }
    return listed;
}

std::string Gateway::elementValue(const TabState& state, const Element& element) const {
    if (const auto it = state.values.find(element.selector); it != state.values.end()) return it->second;
    return element.value.value_or("");
}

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
        for (const auto& field : state.content.elements) {
            const auto it = state.values.find(field.selector);
            if (it == state.values.end()) continue;
            entered += "\n" + field.selector + " = " + it->second;
        }
        if (!entered.empty()) {
            text += "\n\nForm values:" + entered;
            markdown += "\n\nForm values:\n" + entered.substr(1);
        }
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
    if (optBool(params, "asMarkdown", false))
        body["markdown"] = optBool(params, "keepImages", false) ? std::move(markdown) : withoutImages(markdown);
    if (const auto selector = optText(params, "selector")) body["selector"] = *selector;
    return body;
}

std::size_t Gateway::replyBytes(const std::string& method, const json& params) {
    std::size_t bytes = kReplyFrameBytes;
    if (method == "status") {
        bytes += gatewayBytes_ + jsonTextBytes(options_.socketPath);
        for (const auto& extension : extensions_)
            bytes += kReplyFrameBytes + jsonTextBytes(extension.hello.extensionId) +
                     jsonTextBytes(extension.hello.version) + jsonTextBytes(extension.hello.profileLabel.value_or("")) +
                     jsonTextBytes(extension.hello.browserKind.value_or(""));
        return bytes;
    }
    if (method == "list_tabs") {
        for (const auto& state : tabs_)
            bytes += kReplyFrameBytes + jsonTextBytes(state.tab.url()) + jsonTextBytes(state.tab.title()) +
                     jsonTextBytes(state.tab.origin()) + jsonTextBytes(state.tab.extensionId());
        return bytes;
    }
    if (method == "plugins") return bytes + pluginsBytes_;
    if (method == "audit") return bytes + auditBytes_;
    // The rest answer from one tab; one that is not shared gets an error.
    const auto tabId = params.is_object() ? params.find("tabId") : params.end();
    if (tabId == params.end() || !tabId->is_number_integer()) return bytes;
    const auto tab = std::find_if(tabs_.begin(), tabs_.end(),
                                  [&](const TabState& s) { return s.tab.tabId() == tabId->get<std::int64_t>(); });
    if (tab == tabs_.end()) return bytes;
    const TabState& state = *tab;
    const TabContent& content = state.content;
    const ContentBytes& sizes = state.contentBytes;
    bytes += jsonTextBytes(state.tab.url()) + jsonTextBytes(state.tab.title());
    std::size_t valueBytes = 0;
    for (const auto& [selector, value] : state.values) valueBytes += jsonTextBytes(selector) + jsonTextBytes(value);
    if (method == "read_tab") {
        const auto selector = params.find("selector");
        if (selector != params.end() && selector->is_string()) {
            const std::string& wanted = selector->get_ref<const std::string&>();
            if (const auto section = content.sections.find(wanted); section != content.sections.end())
                return bytes + jsonTextBytes(section->second.text) + jsonTextBytes(section->second.markdown) +
                       jsonTextBytes(section->second.html);
            const Element* target = element(state, wanted);
            if (target == nullptr) return bytes;
            const auto replaced = state.replacedHtml.find(wanted);
            // The text twice: as text and as Markdown.
            return bytes + 2 * (jsonTextBytes(target->text) + jsonTextBytes(elementValue(state, *target))) +
                   jsonTextBytes(target->html.value_or("")) +
                   (replaced != state.replacedHtml.end() ? jsonTextBytes(replaced->second) : 0);
        }
        // The entered values show in the text and in the Markdown, replacements in the HTML.
        std::size_t replacements = 0;
        for (const auto& [replacedSelector, html] : state.replacedHtml) replacements += jsonTextBytes(html);
        return bytes + jsonTextBytes(content.text) + jsonTextBytes(content.markdown) + jsonTextBytes(content.html) +
               2 * valueBytes + replacements;
    }
    if (method == "table_tab") return bytes + sizes.tables;
    if (method == "console_tab") return bytes + sizes.console;
    if (method == "describe_tab") return bytes + sizes.elements + valueBytes;
    if (method == "network_tab") return bytes + sizes.network;
    if (method == "click_tab") return bytes + sizes.largestElement;
    if (method == "annotate_tab") {
        bytes += sizes.largestElement;
        for (const auto& annotation : state.annotations)
            bytes += kReplyFrameBytes + jsonTextBytes(annotation.comment) + jsonTextBytes(annotation.text) +
                     jsonTextBytes(annotation.selector.value_or(""));
        return bytes;
    }
    // The others answer with what the request holds, and a few numbers.
    return bytes;
}

json Gateway::status() {
    json result = scenario_.gateway;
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
    result["permittedTabCount"] =
        std::count_if(tabs_.begin(), tabs_.end(), [](const TabState& s) { return !s.tab.isExpired(); });
    result["startedAt"] = GatewayCore::formatISO8601(startedAt_);
    if (!options_.socketPath.empty()) result["socketPath"] = options_.socketPath;
    return result;
}

json Gateway::listTabs() {
    json tabs = json::array();
    for (const auto& state : tabs_)
        if (!state.tab.isExpired()) tabs.push_back(state.tab.encode());
    return tabs;
}

json Gateway::audit(const json& params) {
    const std::int64_t lines = optInt(params, "lines").value_or(50);
    json entries = json::array();
    if (lines <= 0) return entries;
    const std::size_t count = std::min(audit_.size(), static_cast<std::size_t>(lines));
    for (auto it = audit_.end() - static_cast<std::ptrdiff_t>(count); it != audit_.end(); ++it)
        entries.push_back(it->first);
    return entries;
}

json Gateway::readTab(const json& params) { return readBody(tabFor(params), params); }

json Gateway::tableTab(const json& params) {
    const TabState& state = tabFor(params);
    const auto selector = optText(params, "selector");
    json tables = json::array();
    for (const auto& table : state.content.tables)
        if (!selector || table.value("selector", std::string()) == *selector) tables.push_back(table);
    if (selector && tables.empty()) fail("element_not_found", "No table matches selector: " + *selector);
    return {{"tabId", state.tab.tabId()}, {"count", tables.size()}, {"tables", std::move(tables)}};
}

PendingScreenshot Gateway::planScreenshot(const std::string& id, const json& params) {
    const TabState& state = tabFor(params);
    const TabContent& content = state.content;
    PendingScreenshot plan;
    plan.id_ = id;
    plan.method_ = "screenshot_tab";
    plan.tabId_ = state.tab.tabId();
    plan.area_ = {0, 0, content.viewportWidth, content.viewportHeight};
    plan.width_ = content.screenshot.width;
    plan.height_ = content.screenshot.height;
    plan.rgb_ = content.screenshot.rgb;
    if (const json* clip = param(params, "clip")) {
        if (!clip->is_object()) badParams("clip must be an object with x, y, width and height");
        plan.area_ = {requireNumber(*clip, "x"), requireNumber(*clip, "y"), requireNumber(*clip, "width"),
                      requireNumber(*clip, "height")};
        if (!(plan.area_.width >= 1) || !(plan.area_.height >= 1)) badParams("clip width and height must be at least 1");
        plan.width_ = static_cast<std::uint32_t>(std::lround(std::min(plan.area_.width, kMaxScreenshotSide)));
        plan.height_ = static_cast<std::uint32_t>(std::lround(std::min(plan.area_.height, kMaxScreenshotSide)));
    }
    for (const auto& shown : content.elements)
        if (shown.visible && shown.inViewport) plan.shown_.push_back(shown.rect);
    return plan;
}

// The pixel columns (or rows) whose centres may fall in [start, start + length) of the area,
// one more on each side for rounding; the exact test is made for each pixel.
static std::pair<std::uint32_t, std::uint32_t> pixelSpan(double start, double length, double areaStart, double scale,
                                                  std::uint32_t pixels) {
    const double first = std::floor((start - areaStart) / scale - 0.5) - 1;
    const double last = std::ceil((start + length - areaStart) / scale) + 1;
    const auto clamp = [&](double at) {
        return static_cast<std::uint32_t>(std::clamp(at, 0.0, static_cast<double>(pixels)));
    };
    if (!(first <= last)) return {0, pixels};  // NaN: every pixel is tested
    return {clamp(first), clamp(last)};
}

// The page's background with its visible elements drawn darker, so a capture shows the layout.
json Gateway::drawn(const PendingScreenshot& plan) const {
    const auto checkNotStopping = [this] {
        if (stopping_.load(std::memory_order_relaxed)) fail("gateway_stopping", "The gateway is stopping");
    };
    checkNotStopping();
    const std::uint32_t width = plan.width_;
    const std::uint32_t height = plan.height_;
    const auto& rgb = plan.rgb_;
    std::string pixels = solidPixels(width, height, rgb[0], rgb[1], rgb[2]);
    const double scaleX = plan.area_.width / width;
    const double scaleY = plan.area_.height / height;
    for (const Rect& shown : plan.shown_) {
        checkNotStopping();
        const auto [left, right] = pixelSpan(shown.x, shown.width, plan.area_.x, scaleX, width);
        const auto [top, bottom] = pixelSpan(shown.y, shown.height, plan.area_.y, scaleY, height);
        for (std::uint32_t py = top; py < bottom; ++py) {
            for (std::uint32_t px = left; px < right; ++px) {
                if (!shown.contains(plan.area_.x + (px + 0.5) * scaleX, plan.area_.y + (py + 0.5) * scaleY)) continue;
                const std::size_t at = (static_cast<std::size_t>(py) * width + px) * 3;
                for (std::size_t c = 0; c < 3; ++c) pixels[at + c] = static_cast<char>(rgb[c] * 3 / 5);
            }
            if (py % 64 == 0) checkNotStopping();
        }
    }
    checkNotStopping();
    std::string png = encodePng(width, height, pixels);
    pixels = std::string();
    checkNotStopping();
    json result{{"tabId", plan.tabId_}, {"width", width}, {"height", height}, {"mimeType", "image/png"}};
    // Moved in, not copied: the text is most of the reply.
    result["dataUrl"] = base64Encode(png, "data:image/png;base64,");
    return result;
}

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
        state.annotations.push_back({state.nextDisplayNumber++, "dom", target.selector, comment, target.rect, target.text});
    } else if (action == "add_region") {
        const Rect region{requireNumber(params, "x"), requireNumber(params, "y"), requireNumber(params, "width"),
                          requireNumber(params, "height")};
        if (!(region.width > 0) || !(region.height > 0)) badParams("width and height must be positive");
        // A region inside one element is that element; anything else is a picture of the page.
        const Element* inside = nullptr;
        for (const auto& candidate : state.content.elements) {
            if (!candidate.visible || !candidate.rect.contains(region)) continue;
            if (inside == nullptr || candidate.rect.width * candidate.rect.height < inside->rect.width * inside->rect.height)
                inside = &candidate;
        }
        if (inside != nullptr)
            state.annotations.push_back({state.nextDisplayNumber++, "dom", inside->selector, comment, region, inside->text});
        else
            state.annotations.push_back({state.nextDisplayNumber++, "screenshot", std::nullopt, comment, region, ""});
    } else {
        badParams("action must be one of list, start, stop, clear, add_selector, add_region");
    }
    return annotationsResult(state, action);
}

json Gateway::consoleTab(const json& params) {
    const TabState& state = tabFor(params);
    return {{"tabId", state.tab.tabId()}, {"count", state.content.console.size()}, {"entries", state.content.console}};
}

json Gateway::describeTab(const json& params) {
    const TabState& state = tabFor(params);
    const bool all = optBool(params, "all", false);
    const std::int64_t limit = nonNegative(optInt(params, "limit"), kDefaultListingLimit, "limit");
    const auto kind = optText(params, "kind");
    std::optional<std::pair<int, int>> grid;
    if (const auto gridText = optText(params, "grid")) grid = parseGrid(*gridText);

    const double vw = state.content.viewportWidth;
    const double vh = state.content.viewportHeight;
    json elements = json::array();
    for (const Element* listed : listing(state, all, kind, limit)) {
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
        while (start <= typeList->size()) {
            const auto comma = std::min(typeList->find(',', start), typeList->size());
            if (auto piece = trim(std::string_view(*typeList).substr(start, comma - start)); !piece.empty())
                types.push_back(std::move(piece));
            start = comma + 1;
        }
    }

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
        fail("request_not_found", "No request with id " + *requestId);
    }

    std::vector<json> matching;
    for (const auto& entry : state.content.network) {
        if (urlPattern && !globMatches(*urlPattern, entry["url"].get<std::string>())) continue;
        if (method && !equalsIgnoringCase(*method, entry["method"].get<std::string>())) continue;
        if (statusMin && entry["status"].get<std::int64_t>() < *statusMin) continue;
        if (requestId && entry["requestId"] != *requestId) continue;
        if (!types.empty() && std::none_of(types.begin(), types.end(), [&](const std::string& type) {
                return equalsIgnoringCase(type, entry["type"].get<std::string>());
            }))
            continue;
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
        const auto listed = listing(state, optBool(params, "all", false), std::nullopt,
                                    nonNegative(optInt(params, "limit"), kDefaultListingLimit, "limit"));
        const auto found = std::find_if(listed.begin(), listed.end(), [&](const Element* e) { return e->id == *id; });
        if (found == listed.end())
            fail("element_not_found", "No element with id " + std::to_string(*id) + " in the listing; run plr describe again");
        target = *found;
    } else if (x && y) {
        clickX = *x;
        clickY = *y;
        for (const auto& candidate : state.content.elements) {
            if (!candidate.visible || !candidate.rect.contains(clickX, clickY)) continue;
            if (target == nullptr || candidate.rect.width * candidate.rect.height < target->rect.width * target->rect.height)
                target = &candidate;
        }
    } else {
        badParams("specify selector, id, or both x and y");
    }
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

json Gateway::fillTab(const json& params) {
    TabState& state = tabFor(params);
    const std::string selector = requireText(params, "selector");
    const std::string value = requireText(params, "value");
    const Element& target = requireElement(state, selector);
    if (!target.fillable()) fail("element_not_fillable", "Element cannot take text: " + selector + " (" + target.kind + ")");
    if (!target.visible) fail("element_not_visible", "Element is not visible: " + selector);
    requireFieldRoom(selector, value.size());
    state.values[selector] = value;
    state.focus = selector;
    return {{"ok", true}, {"tabId", state.tab.tabId()}, {"selector", selector}, {"value", value}};
}

json Gateway::replaceTab(const json& params) {
    TabState& state = tabFor(params);
    const std::string selector = requireText(params, "selector");
    const std::string html = requireText(params, "html");
    requireElement(state, selector);
    state.replacedHtml[selector] = html;
    return {{"ok", true}, {"tabId", state.tab.tabId()}, {"selector", selector}, {"replaced", 1}, {"length", html.size()}};
}

json Gateway::typeTab(const json& params) {
    TabState& state = tabFor(params);
    const std::string text = requireText(params, "text");
    json target = nullptr;
    if (state.focus) {
        if (const Element* focused = element(state, *state.focus)) {
            std::string value = elementValue(state, *focused);
            requireFieldRoom(*state.focus, value.size() + text.size());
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
            if (key == "Backspace" && modifiers.empty()) {
                std::string value = elementValue(state, *focused);
                popCharacter(value);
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
    const double scrollX = std::max(0.0, state.scrollX + deltaX);
    const double scrollY = std::max(0.0, state.scrollY + deltaY);
    if (!std::isfinite(scrollX) || !std::isfinite(scrollY)) badParams("deltaX and deltaY must keep the page position finite");
    state.scrollX = scrollX;
    state.scrollY = scrollY;
    return {{"ok", true}, {"tabId", state.tab.tabId()}, {"deltaX", deltaX}, {"deltaY", deltaY},
            {"atX", atX}, {"atY", atY}, {"scrollX", scrollX}, {"scrollY", scrollY}};
}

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
    if (target.kind != "input") fail("element_not_fillable", "Element is not a file input: " + selector);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) fail("file_not_found", "File does not exist: " + file);
    const auto bytes = std::filesystem::file_size(file, ec);
    const std::string name = std::filesystem::path(file).filename().string();
    state.values[selector] = name;
    return {{"ok", true}, {"tabId", state.tab.tabId()}, {"selector", selector}, {"file", file},
            {"fileName", name}, {"bytes", ec ? 0 : bytes}};
}

PendingWait Gateway::beginWait(const std::string& id, const json& params) {
    PendingWait wait;
    wait.id_ = id;
    wait.method_ = "wait_tab";
    wait.tabId_ = tabFor(params).tab.tabId();
    // Longer waits are refused: they would overflow the clock's arithmetic, and no page takes a day.
    constexpr std::int64_t maxWaitMs = 24 * 60 * 60 * 1000;
    auto waitMs = [&](const char* key) {
        const auto value = optInt(params, key);
        if (value && *value > maxWaitMs) badParams(std::string(key) + " must be at most " + std::to_string(maxWaitMs));
        return value;
    };
    wait.timeoutMs_ = std::max<std::int64_t>(0, waitMs("timeoutMs").value_or(kDefaultWaitTimeoutMs));
    wait.selector_ = optText(params, "selector");
    wait.hidden_ = optBool(params, "hidden", false);
    const auto sleepMs = waitMs("sleepMs");
    if (!wait.selector_ && !sleepMs) badParams("specify selector or sleepMs");
    const std::int64_t lastsMs = wait.selector_ ? wait.timeoutMs_ : std::max<std::int64_t>(0, *sleepMs);
    wait.started_ = std::chrono::steady_clock::now();
    wait.deadline_ = wait.started_ + std::chrono::milliseconds(lastsMs);
    return wait;
}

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
    const bool shown = state.content.sections.count(*wait.selector_) != 0 || (target != nullptr && target->visible);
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
    tabs_.erase(std::find_if(tabs_.begin(), tabs_.end(), [&](const TabState& s) { return s.tab.tabId() == tabId; }));
    return {{"ok", true}, {"tabId", tabId}, {"revoked", true}};
}

} // namespace plr::gateway
