/*
 * Turns a scenario JSON document into a Scenario, checking every part and naming the offending
 * path in each error. loadScenario reads the file through readScenarioFile, which bounds it by
 * file type and size, and refuses NUL bytes and parse failures. It then hands the tree to
 * parseScenario and puts the file name before any ScenarioError. parseScenario decodes the
 * extension messages and passes each tab's content to parseTab, whose helpers check the viewport,
 * read texts, tables, screenshot, console, elements and network, filling in defaults that later
 * code relies on. The accessors treat a null member like an absent one and throw through fail with
 * a path such as tabs.7.elements[2].selector.
 */
#include "gateway/Scenario.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plr::gateway {
namespace {

using nlohmann::json;

// Every check's error goes through here, joining the path and the reason as "where: what".
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw ScenarioError(where + ": " + what);
}

// A member set to null counts as absent, so "html": null gives the same result as leaving html
// out.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const json& requireObject(const json& value, const std::string& where) {
    if (!value.is_object()) fail(where, "expected an object");
    return value;
}

const json& requireArray(const json& value, const std::string& where) {
    if (!value.is_array()) fail(where, "expected an array");
    return value;
}

// An absent or null member yields fallback; one that is present but not a string fails, with the
// key added to the path.
std::string optText(const json& object, const char* key, const std::string& where, std::string fallback = {}) {
    const json* value = member(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_string()) fail(where + "." + key, "expected text");
    return value->get<std::string>();
}

// Tells absent from empty text, which optText cannot: absent or null gives nullopt, while "" gives
// an empty string.
std::optional<std::string> maybeText(const json& object, const char* key, const std::string& where) {
    if (member(object, key) == nullptr) return std::nullopt;
    return optText(object, key, where);
}

double optNumber(const json& object, const char* key, const std::string& where, double fallback) {
    const json* value = member(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_number()) fail(where + "." + key, "expected a number");
    return value->get<double>();
}

bool optBool(const json& object, const char* key, const std::string& where, bool fallback) {
    const json* value = member(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) fail(where + "." + key, "expected true or false");
    return value->get<bool>();
}

// Screenshots are generated uncompressed, so their size is kept modest.
constexpr std::int64_t kMaxScreenshotSide = 2048;

// Accepts only integers from 1 to 2048, so 0, 2049, 64.5 or "64" fail; the bound keeps an
// uncompressed screenshot to at most 12 MiB of pixels.
std::uint32_t screenshotSide(const json& object, const char* key, const std::string& where, std::uint32_t fallback) {
    const json* value = member(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_number_integer() || value->get<std::int64_t>() < 1 || value->get<std::int64_t>() > kMaxScreenshotSide)
        fail(where + "." + key, "expected an integer from 1 to " + std::to_string(kMaxScreenshotSide));
    return static_cast<std::uint32_t>(value->get<std::int64_t>());
}

// An empty array counts as an array of texts.
bool isTextArray(const json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_string()) return false;
    return true;
}

Section parseSection(const json& value, const std::string& where) {
    requireObject(value, where);
    return {optText(value, "text", where), optText(value, "markdown", where), optText(value, "html", where)};
}

// Sections are keyed by selector; a section that leaves out a member gets empty text for it.
void parseRead(const json& value, const std::string& where, TabContent& content) {
    requireObject(value, where);
    content.text = optText(value, "text", where);
    content.markdown = optText(value, "markdown", where);
    content.html = optText(value, "html", where);
    if (const json* sections = member(value, "sections")) {
        requireObject(*sections, where + ".sections");
        for (const auto& [selector, section] : sections->items())
            content.sections[selector] = parseSection(section, where + ".sections." + selector);
    }
}

void parseTables(const json& value, const std::string& where, TabContent& content) {
    requireArray(value, where);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string place = where + "[" + std::to_string(i) + "]";
        const json& table = requireObject(value[i], place);
        const json* headers = member(table, "headers");
        if (headers != nullptr && !isTextArray(*headers)) fail(place + ".headers", "expected an array of texts");
        const json* rows = member(table, "rows");
        if (rows != nullptr) {
            requireArray(*rows, place + ".rows");
            for (std::size_t r = 0; r < rows->size(); ++r)
                if (!isTextArray((*rows)[r]))
                    fail(place + ".rows[" + std::to_string(r) + "]", "expected an array of texts");
        }
        // Checked only for its type; the table is kept as written, with any other members such as
        // a caption.
        optText(table, "selector", place);
        // The stored copy always carries headers and rows, as empty arrays when absent, so readers
        // of tables need not test for them.
        json normalised = table;
        if (headers == nullptr) normalised["headers"] = json::array();
        if (rows == nullptr) normalised["rows"] = json::array();
        content.tables.push_back(std::move(normalised));
    }
}

void parseScreenshot(const json& value, const std::string& where, TabContent& content) {
    requireObject(value, where);
    ScreenshotSpec& spec = content.screenshot;
    // Each side falls back to what the spec already holds, 64 by 40 by default.
    spec.width = screenshotSide(value, "width", where, spec.width);
    spec.height = screenshotSide(value, "height", where, spec.height);
    if (const json* rgb = member(value, "rgb")) {
        // The colour replaces the default grey only when all three channels are integers from 0 to
        // 255; any bad channel throws, and the whole scenario is refused.
        if (!rgb->is_array() || rgb->size() != 3) fail(where + ".rgb", "expected three integers from 0 to 255");
        for (std::size_t i = 0; i < 3; ++i) {
            const json& channel = (*rgb)[i];
            if (!channel.is_number_integer() || channel.get<std::int64_t>() < 0 || channel.get<std::int64_t>() > 255)
                fail(where + ".rgb", "expected three integers from 0 to 255");
            spec.rgb[i] = static_cast<std::uint8_t>(channel.get<std::int64_t>());
        }
    }
}

Rect parseRect(const json& value, const std::string& where) {
    requireObject(value, where);
    Rect rect{optNumber(value, "x", where, 0), optNumber(value, "y", where, 0), optNumber(value, "width", where, 0),
              optNumber(value, "height", where, 0)};
    // Only the size is checked; x and y may be negative, and absent members default to 0.
    if (rect.width < 0 || rect.height < 0) fail(where, "width and height must not be negative");
    return rect;
}

void parseElements(const json& value, const std::string& where, TabContent& content) {
    requireArray(value, where);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string place = where + "[" + std::to_string(i) + "]";
        const json& object = requireObject(value[i], place);
        Element element;
        const json* id = member(object, "id");
        if (id != nullptr && !id->is_number_integer()) fail(place + ".id", "expected an integer");
        // Without an explicit id, an element takes its 1-based position, so an element at index 1
        // with no id collides with an earlier element whose id is 2.
        element.id = id != nullptr ? id->get<std::int64_t>() : static_cast<std::int64_t>(i + 1);
        // Kind defaults to clickable; Element::fillable accepts only input, textarea and select.
        element.kind = optText(object, "kind", place, "clickable");
        element.selector = optText(object, "selector", place);
        if (element.selector.empty()) fail(place + ".selector", "expected a non-empty selector");
        element.text = optText(object, "text", place);
        element.html = maybeText(object, "html", place);
        element.value = maybeText(object, "value", place);
        if (const json* rect = member(object, "rect")) element.rect = parseRect(*rect, place + ".rect");
        element.inViewport = optBool(object, "inViewport", place, true);
        element.visible = optBool(object, "visible", place, true);
        element.focused = optBool(object, "focused", place, false);
        // The whole object is kept, so members not read here can still be reported.
        element.source = object;
        // Each element is compared with all earlier ones, so ids and selectors are unique within a
        // tab and the error names the later duplicate.
        for (const Element& earlier : content.elements) {
            if (earlier.id == element.id) fail(place + ".id", "duplicate element id " + std::to_string(element.id));
            if (earlier.selector == element.selector) fail(place + ".selector", "duplicate selector " + element.selector);
        }
        content.elements.push_back(std::move(element));
    }
}

void parseNetwork(const json& value, const std::string& where, TabContent& content) {
    requireArray(value, where);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string place = where + "[" + std::to_string(i) + "]";
        // A copy, so defaults can be written into it while the document stays unchanged.
        json entry = requireObject(value[i], place);
        if (optText(entry, "url", place).empty()) fail(place + ".url", "expected a non-empty URL");
        // Missing members are filled in: a third entry without requestId gets "req-3", along with
        // GET, fetch and status 200; a body is only checked to be text.
        entry["requestId"] = optText(entry, "requestId", place, "req-" + std::to_string(i + 1));
        entry["method"] = optText(entry, "method", place, "GET");
        entry["type"] = optText(entry, "type", place, "fetch");
        const json* status = member(entry, "status");
        if (status != nullptr && !status->is_number_integer()) fail(place + ".status", "expected an integer");
        if (status == nullptr) entry["status"] = 200;
        optText(entry, "body", place);
        content.network.push_back(std::move(entry));
    }
}

// Only checks that each element is an object; the array is then stored as written.
void parseObjectsArray(const json& value, const std::string& where, json& into) {
    requireArray(value, where);
    for (std::size_t i = 0; i < value.size(); ++i) requireObject(value[i], where + "[" + std::to_string(i) + "]");
    into = value;
}

TabContent parseTab(const json& value, const std::string& where) {
    requireObject(value, where);
    TabContent content;
    if (const json* viewport = member(value, "viewport")) {
        requireObject(*viewport, where + ".viewport");
        // Either side may be left out and keeps its default, but both must end up positive.
        content.viewportWidth = optNumber(*viewport, "width", where + ".viewport", content.viewportWidth);
        content.viewportHeight = optNumber(*viewport, "height", where + ".viewport", content.viewportHeight);
        if (content.viewportWidth <= 0 || content.viewportHeight <= 0)
            fail(where + ".viewport", "width and height must be positive");
    }
    // Each part is optional; an absent one leaves TabContent's defaults in place.
    if (const json* read = member(value, "read")) parseRead(*read, where + ".read", content);
    if (const json* tables = member(value, "tables")) parseTables(*tables, where + ".tables", content);
    if (const json* shot = member(value, "screenshot")) parseScreenshot(*shot, where + ".screenshot", content);
    if (const json* console = member(value, "console")) parseObjectsArray(*console, where + ".console", content.console);
    if (const json* elements = member(value, "elements")) parseElements(*elements, where + ".elements", content);
    if (const json* network = member(value, "network")) parseNetwork(*network, where + ".network", content);
    return content;
}

// std::from_chars must consume the whole key, so "12" and "-3" parse while "+3", " 3", "3a" and ""
// fail; "07" parses as 7.
std::int64_t parseTabKey(const std::string& key, const std::string& where) {
    std::int64_t id = 0;
    const char* end = key.data() + key.size();
    const auto [ptr, ec] = std::from_chars(key.data(), end, id);
    if (key.empty() || ec != std::errc() || ptr != end) fail(where, "tab keys must be decimal tab ids");
    return id;
}

} // namespace

Scenario parseScenario(const json& document) {
    requireObject(document, "scenario");
    Scenario scenario;
    // Kept as given, once it is known to be an object.
    if (const json* gateway = member(document, "gateway")) scenario.gateway = requireObject(*gateway, "gateway");

    const json* messages = member(document, "messages");
    // Messages are the one required member; an empty array is accepted.
    if (messages == nullptr) fail("messages", "missing; a scenario lists the extension's messages");
    requireArray(*messages, "messages");
    for (std::size_t i = 0; i < messages->size(); ++i) {
        const std::string place = "messages[" + std::to_string(i) + "]";
        try {
            // Messages are decoded and kept in document order; a decoding failure is thrown again
            // as a ScenarioError that carries the message's index.
            auto message = GatewayCore::ExtensionMessage::decode((*messages)[i]);
            if (message.getIf<GatewayCore::ExtensionMessage::Response>() != nullptr)
                fail(place, "a \"response\" message answers a request and has no place in a scenario");
            scenario.messages.push_back(std::move(message));
        } catch (const GatewayCore::DecodingError& error) {
            fail(place, error.what());
        }
    }

    if (const json* tabs = member(document, "tabs")) {
        requireObject(*tabs, "tabs");
        // Keys that parse to the same id, such as "7" and "07", write the same entry, so only one
        // of their contents is kept.
        for (const auto& [key, value] : tabs->items())
            scenario.tabs[parseTabKey(key, "tabs." + key)] = parseTab(value, "tabs." + key);
    }
    if (const json* plugins = member(document, "plugins")) parseObjectsArray(*plugins, "plugins", scenario.plugins);
    return scenario;
}

namespace {

// Says why a non-regular file is refused, for the error message.
const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The whole of a regular file of at most maxScenarioBytes. Opened without blocking, so that a
// FIFO without a writer is refused rather than waited for; a file that grows past the bound
// while it is read is refused too.
std::string readScenarioFile(const std::filesystem::path& file) {
    const std::string name = file.string();
    // O_NONBLOCK lets opening a FIFO return at once instead of waiting for a writer, and O_CLOEXEC
    // keeps the descriptor out of child processes.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw ScenarioError(name + ": cannot be opened: " + std::strerror(errno));
    // Closes the descriptor on every exit, including each throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Checked on the open descriptor, so the type and size belong to the file actually read.
    struct stat info{};
    if (::fstat(fd, &info) != 0) throw ScenarioError(name + ": cannot be examined: " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw ScenarioError(name + ": " + fileKind(info.st_mode) + ", not a regular file; a scenario is a JSON file");
    const auto tooLarge = [&](std::uintmax_t bytes) {
        return ScenarioError(name + ": " + std::to_string(bytes) + " bytes, more than the " +
                             std::to_string(maxScenarioBytes) + " a scenario may hold");
    };
    // A file already over the bound is refused before any byte is read.
    if (static_cast<std::uintmax_t>(info.st_size) > maxScenarioBytes) throw tooLarge(info.st_size);
    // One byte more than the reported size, so a file of that size ends with a read returning 0
    // into spare room rather than a resize: a 10-byte file fills 10 of 11 bytes, and the next read
    // ends the loop.
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t size = 0;
    for (;;) {
        // A full buffer means the file grew after fstat: the buffer doubles, capped at
        // maxScenarioBytes + 1, and once that many bytes have been read the file is refused as too
        // large.
        if (size == text.size()) {
            if (size > maxScenarioBytes) throw tooLarge(size);
            text.resize(std::min<std::size_t>(2 * size, maxScenarioBytes + 1));
        }
        const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
        if (n < 0) {
            // An interrupted read is retried, keeping what was already read.
            if (errno == EINTR) continue;
            throw ScenarioError(name + ": cannot be read: " + std::strerror(errno));
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    // Trims the spare room, so the text holds exactly the bytes read.
    text.resize(size);
    return text;
}

} // namespace

Scenario loadScenario(const std::filesystem::path& file) {
    const std::string text = readScenarioFile(file);
    // The reader would take a NUL byte for the end of the text and serve what comes before it.
    if (const auto nul = text.find('\0'); nul != std::string::npos)
        throw ScenarioError(file.string() + ": not valid JSON (a NUL byte at offset " + std::to_string(nul) + ")");
    // Parsing without exceptions turns any syntax error into one discarded value, reported with
    // the file name.
    json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) throw ScenarioError(file.string() + ": not valid JSON");
    try {
        return parseScenario(document);
    } catch (const ScenarioError& error) {
        throw ScenarioError(file.string() + ": " + error.what());
    }
}

} // namespace plr::gateway
