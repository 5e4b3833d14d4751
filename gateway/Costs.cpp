// The request limits and what requests and replies cost: the numbers the memory bound counts.
#include "gateway/Methods.hpp"

#include "gateway/MethodSupport.hpp"

#include <algorithm>

namespace plr::gateway {

using namespace handling;
using GatewayCore::ErrorPayload;
using nlohmann::json;

namespace {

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

namespace handling {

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

} // namespace handling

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

Gateway::ContentBytes Gateway::measuredBytes(const TabContent& content) {
    ContentBytes bytes;
    bytes.tables = jsonBytes(content.tables);
    bytes.console = jsonBytes(content.console);
    bytes.network = jsonBytes(content.network);
    for (const auto& element : content.elements) {
        const std::size_t listed = jsonBytes(element.source) + jsonTextBytes(element.kind) +
                                   jsonTextBytes(element.selector) + jsonTextBytes(element.text) + kListedElementBytes;
        bytes.elements += listed;
        bytes.largestListed = std::max(bytes.largestListed, listed);
        bytes.largestElement = std::max(bytes.largestElement, jsonTextBytes(element.kind) +
                                                                  jsonTextBytes(element.selector) +
                                                                  jsonTextBytes(element.text));
    }
    return bytes;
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

std::size_t Gateway::buildingBytes(std::size_t replyBytes, std::size_t requestBytes) {
    if (replyBytes <= replyAllowanceBytes) return requestBytes;
    return requestBytes + kBuildingCopies * replyBytes;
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
    if (method == "describe_tab") {
        // At most `limit` elements are listed (a negative limit is refused).
        const auto limit = params.find("limit");
        std::uint64_t count = static_cast<std::uint64_t>(kDefaultListingLimit);
        if (limit != params.end() && limit->is_number_unsigned()) count = limit->get<std::uint64_t>();
        else if (limit != params.end() && !limit->is_null()) count = 0;
        const bool fewer = sizes.largestListed != 0 && count < sizes.elements / sizes.largestListed;
        return bytes + (fewer ? count * sizes.largestListed : sizes.elements) + valueBytes;
    }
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

} // namespace plr::gateway
