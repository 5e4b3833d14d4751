/*
 * Turns the gateway's JSON messages into typed values and back, and reports each decoding failure
 * as a DecodingError that carries its kind, the member path and what was found. Typed readers go
 * through ObjectReader, which looks members up by key and hands each one to a converter: text,
 * 64-bit integer, ISO 8601 date, free-form AnyCodable or error object. ExtensionMessage picks its
 * case from the "type" member. A type's position in kMsgTypeTexts is also the index of its decoder
 * and of its payload alternative, so the three lists must stay in one order. AnyCodable values are
 * decoded, encoded, copied, compared and destroyed with heap worklists instead of recursion. Dates
 * are written and read in one form only: UTC, whole seconds, optional milliseconds and a trailing
 * Z.
 */
#include "GatewayCore/Protocol.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

namespace GatewayCore {

namespace {

using json = nlohmann::json;
using Path = std::vector<std::string>;
using Kind = DecodingError::Kind;

// Maps each failure kind to the words that open DecodingError's message; the final return covers a
// Kind value outside the four listed cases.
std::string_view kindWords(Kind kind) {
    switch (kind) {
    case Kind::keyNotFound: return "Key not found";
    case Kind::typeMismatch: return "Type mismatch";
    case Kind::valueNotFound: return "Value not found";
    case Kind::dataCorrupted: return "Data corrupted";
    }
    return "Decoding failed";
}

// Builds the dotted member path used in messages, so {"error", "tabId"} gives "error.tabId"; a
// path with no components means the failure is on the value passed in itself.
std::string joinedPath(const Path& path) {
    if (path.empty()) return "the top level";
    std::string joined;
    for (const auto& component : path) {
        if (!joined.empty()) joined += '.';
        joined += component;
    }
    return joined;
}

// Returns a new path so that the caller's path stays unchanged; each member read builds its own
// child path from the reader's base path.
Path appended(const Path& path, std::string component) {
    Path longer = path;
    longer.push_back(std::move(component));
    return longer;
}

// nlohmann::json keeps non-negative integers it parsed as unsigned, so those are checked against
// the signed maximum: 9223372036854775807 passes and 9223372036854775808 fails. Signed integers
// always fit; floating-point numbers and non-numbers never do.
bool fitsInt64(const json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return value.is_number_integer();
}

// Names the value actually met, for the "but found …" part of a mismatch message; an unsigned
// number too large for int64 gets its own words, so the message explains why an integer was
// refused.
std::string found(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a Boolean";
    case json::value_t::number_integer: return "an integer";
    case json::value_t::number_unsigned:
        return fitsInt64(value) ? "an integer" : "an integer beyond the 64-bit signed range";
    case json::value_t::number_float: return "a floating-point number";
    case json::value_t::string: return "text";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::binary: return "binary data";
    case json::value_t::discarded: return "a discarded value";
    }
    return "an unknown value";
}

// Every type mismatch reads "Expected <what the converter wants> but found <found(value)>.", e.g.
// "Expected text but found an integer."
[[noreturn]] void throwTypeMismatch(const Path& path, std::string_view expected, const json& value) {
    throw DecodingError(Kind::typeMismatch, path,
                        "Expected " + std::string(expected) + " but found " + found(value) + ".");
}

// Converters from one JSON value to a member's type. `name` is the expected type in failure
// descriptions; a converter is never handed null.
struct Text {
    // Also read by ObjectReader::required for its "but found null" message, so any converter used
    // with required must declare one.
    static constexpr std::string_view name = "text";
    std::string operator()(const json& value, const Path& path) const {
        if (!value.is_string()) throwTypeMismatch(path, name, value);
        return value.get<std::string>();
    }
};

// Only a number that is exactly a 64-bit integer in the tree; 5.0 is a floating-point number
// and is rejected like any other mismatch.
struct Int64 {
    static constexpr std::string_view name = "a 64-bit integer";
    // fitsInt64 is checked before the get, so an unsigned value above the signed maximum is
    // reported instead of being converted.
    std::int64_t operator()(const json& value, const Path& path) const {
        if (!fitsInt64(value)) throwTypeMismatch(path, name, value);
        return value.get<std::int64_t>();
    }
};

struct Date {
    // Two separate failures: a value that is not text is a type mismatch, while text that
    // parseISO8601 refuses is reported as corrupted data, quoting the text.
    static constexpr std::string_view name = "an ISO 8601 date";
    TimePoint operator()(const json& value, const Path& path) const {
        if (!value.is_string()) throwTypeMismatch(path, name, value);
        const auto& text = value.get_ref<const std::string&>();
        auto time = parseISO8601(text);
        if (!time)
            throw DecodingError(Kind::dataCorrupted, path,
                                "Expected an ISO 8601 date but found \"" + text + "\".");
        return *time;
    }
};

// JSON kinds are disjoint, so one switch gives the same answer as trying the kinds in turn:
// null, Boolean, 64-bit integer, double (also an unsigned integer beyond the signed range),
// text. Nothing accepts a non-finite number or a binary value. Arrays and objects are left
// empty here and filled by the caller.
std::optional<AnyCodable::Value> tryDecodeScalar(const json& value) {
    // Example: an unsigned 18446744073709551615 does not fit int64, so it becomes the double
    // 1.8446744073709552e19, which no longer holds the exact integer.
    switch (value.type()) {
    case json::value_t::null: return AnyCodable::Value(nullptr);
    case json::value_t::boolean: return AnyCodable::Value(value.get<bool>());
    case json::value_t::number_integer: return AnyCodable::Value(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
        if (fitsInt64(value)) return AnyCodable::Value(value.get<std::int64_t>());
        return AnyCodable::Value(value.get<double>());
    case json::value_t::number_float: {
        const double number = value.get<double>();
        if (!std::isfinite(number)) return std::nullopt;
        return AnyCodable::Value(number);
    }
    case json::value_t::string: return AnyCodable::Value(value.get<std::string>());
    case json::value_t::array: return AnyCodable::Value(AnyCodable::Array{});
    case json::value_t::object: return AnyCodable::Value(AnyCodable::Object{});
    case json::value_t::binary:
    case json::value_t::discarded: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Breadth of the tree is kept on the heap, so depth costs no stack; arrays and objects nested
// deeper than maxJSONNesting are refused like any other unsupported value.
std::optional<AnyCodable::Value> AnyCodable::tryDecode(const json& root) {
    // A container still to be filled: its JSON source, the empty Array or Object already placed in
    // the result to receive its members, and its nesting depth.
    struct Pending {
        const json* source;
        Value* target;
        std::size_t depth;  // containers from the root down to this one, itself included
    };
    // The root goes through the same scalar step as every member, so a root binary value fails at
    // once and a root container starts out empty.
    auto decoded = tryDecodeScalar(root);
    if (!decoded) return std::nullopt;
    std::vector<Pending> pending;
    // A scalar root has nothing to fill and skips the loop entirely.
    if (root.is_structured()) pending.push_back({&root, &*decoded, 1});
    while (!pending.empty()) {
        const Pending current = pending.back();
        pending.pop_back();
        // Depth is checked when a container is taken off the list, not when it is pushed. With the
        // root at depth 1, a chain of 10000 nested arrays decodes and a chain of 10001 returns
        // nullopt.
        if (current.depth > maxJSONNesting) return std::nullopt;
        // Writes one converted member into its slot and, when that member is a container, queues
        // it one level deeper than its parent. The slot's address is what gets queued, so the
        // parent must not grow after slots are handed out.
        auto fill = [&](const json& source, Value& target) {
            auto element = tryDecodeScalar(source);
            if (!element) return false;
            target = std::move(*element);
            if (source.is_structured()) pending.push_back({&source, &target, current.depth + 1});
            return true;
        };
        // The array is sized to its final length before any slot is filled, so the addresses
        // queued for child containers stay valid until those children are popped.
        if (auto* elements = std::get_if<Array>(&current.target->storage_)) {
            elements->resize(current.source->size());
            std::size_t index = 0;
            for (const auto& element : *current.source)
                if (!fill(element, (*elements)[index++])) return std::nullopt;
        } else {
            // Members are added in the JSON object's iteration order, so each new key is placed
            // with a hint at the end.
            auto& members = std::get<Object>(current.target->storage_);
            for (const auto& [key, member] : current.source->items())
                if (!fill(member, members.emplace_hint(members.end(), key, nullptr)->second))
                    return std::nullopt;
        }
    }
    // Reached only when every queued container was filled; any failure above has already dropped
    // the partial tree.
    return decoded;
}

// Follows the same plan as tryDecode. Each value is first written as a scalar or as an empty JSON
// container, and containers are queued to be filled later, so no call recurses into a child.
json AnyCodable::encode() const {
    struct Pending {
        const Value* source;
        json* target;
    };
    // Arrays and objects become empty JSON containers and the Unsupported alternative becomes
    // null; every other alternative converts directly to its JSON form.
    auto scalar = [](const Value& value) -> json {
        return std::visit(
            [](const auto& held) -> json {
                using T = std::decay_t<decltype(held)>;
                if constexpr (std::is_same_v<T, Array>) return json::array();
                else if constexpr (std::is_same_v<T, Object>) return json::object();
                else if constexpr (std::is_same_v<T, Unsupported>) return nullptr;
                else return held;
            },
            value.storage());
    };
    json root = scalar(value_);
    // The root is always queued; a scalar root matches neither branch below, so the loop ends
    // after one pass.
    std::vector<Pending> pending{{&value_, &root}};
    while (!pending.empty()) {
        const Pending current = pending.back();
        pending.pop_back();
        if (const auto* elements = current.source->getIf<Array>()) {
            // The JSON array is resized once to its final length before any element address is
            // queued, so those addresses stay valid.
            auto& target = current.target->get_ref<json::array_t&>();
            target.resize(elements->size());
            for (std::size_t i = 0; i < elements->size(); ++i) {
                target[i] = scalar((*elements)[i]);
                if (target[i].is_structured()) pending.push_back({&(*elements)[i], &target[i]});
            }
        } else if (const auto* members = current.source->getIf<Object>()) {
            // Only members that are themselves containers get their slot address queued; scalars
            // are complete once written.
            auto& target = current.target->get_ref<json::object_t&>();
            for (const auto& [key, member] : *members) {
                json& slot = target.emplace_hint(target.end(), key, scalar(member))->second;
                if (slot.is_structured()) pending.push_back({&member, &slot});
            }
        }
    }
    return root;
}

namespace {

// A value deep inside that no kind accepts fails the whole wrapped value, reported at the
// wrapped value's own position.
struct Any {
    // Any has no name member, so ObjectReader::required cannot take it. Free-form members are read
    // only through optional, where a missing key and a null both give nullopt.
    AnyCodable operator()(const json& value, const Path& path) const {
        return AnyCodable::decode(value, path);
    }
};

// Reads the members of one JSON object in the caller's order; the first failure ends the read.
class ObjectReader {
public:
    // A non-object is refused at once, so every later lookup runs on an object. The reader keeps a
    // reference to the JSON, which must outlive it. path_ is the object's own position, and member
    // failures are reported one component deeper.
    ObjectReader(const json& object, Path path) : object_(object), path_(std::move(path)) {
        if (!object_.is_object()) throwTypeMismatch(path_, "an object", object_);
    }

    // Three outcomes, in this order: a missing key is keyNotFound, a null is valueNotFound, and
    // anything else goes to the converter, which may still throw a mismatch. Example: {"code":
    // null} read as text fails with "Value not found at code: Expected text but found null."
    template <class Convert>
    auto required(const std::string& key, Convert convert) const {
        const auto it = object_.find(key);
        if (it == object_.end())
            throw DecodingError(Kind::keyNotFound, appended(path_, key),
                                "No value associated with key \"" + key + "\".");
        if (it->is_null())
            throw DecodingError(Kind::valueNotFound, appended(path_, key),
                                "Expected " + std::string(Convert::name) + " but found null.");
        return convert(*it, appended(path_, key));
    }

    // A missing key and a null both give nullopt, but a present value of the wrong type still
    // throws. For example, "tabId": "7" fails as a type mismatch instead of being dropped.
    template <class Convert>
    auto optional(const std::string& key, Convert convert) const
        -> std::optional<decltype(convert(std::declval<const json&>(), Path{}))> {
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return std::nullopt;
        return convert(*it, appended(path_, key));
    }

private:
    const json& object_;
    Path path_;
};

// Members are read in this order, so when several are wrong, the failure reported is the first one
// in the order code, message, userMessage, nextCommand, hint, tabId.
struct ErrorObject {
    ErrorPayload operator()(const json& value, const Path& path) const {
        const ObjectReader reader(value, path);
        auto code = reader.required("code", Text{});
        auto message = reader.required("message", Text{});
        auto userMessage = reader.optional("userMessage", Text{});
        auto nextCommand = reader.optional("nextCommand", Text{});
        auto hint = reader.optional("hint", Text{});
        auto tabId = reader.optional("tabId", Int64{});
        return ErrorPayload(std::move(code), std::move(message), std::move(userMessage),
                            std::move(nextCommand), std::move(hint), tabId);
    }
};

// Shared by CLIRequest and GatewayCommand. params is written only when present, so an absent
// params leaves no key at all rather than a null.
template <class Request>
json encodeRequest(const Request& request) {
    json object = json::object();
    object["id"] = request.id();
    object["method"] = request.method();
    if (request.params()) object["params"] = request.params()->encode();
    return object;
}

// Decoded from the top level with an empty base path. A null params reads as absent, and any
// params value that AnyCodable accepts is kept whole.
template <class Request>
Request decodeRequest(const json& value) {
    const ObjectReader reader(value, {});
    auto id = reader.required("id", Text{});
    auto method = reader.required("method", Text{});
    auto params = reader.optional("params", Any{});
    return Request(std::move(id), std::move(method), std::move(params));
}

// Folds one hash into a running seed. Because of the seed shifts, folding the same values in
// another order generally gives another result.
std::size_t combineHash(std::size_t seed, std::size_t value) {
    return seed ^ (value + static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) + (seed << 6) +
                   (seed >> 2));
}

// Hashes the tick count since the epoch, so two times with equal counts always hash alike.
std::size_t hashTime(TimePoint time) {
    return std::hash<TimePoint::rep>{}(time.time_since_epoch().count());
}

// Texts in the order of MsgType::Kind, which is also the order of the Payload alternatives.
constexpr std::array<std::string_view, 6> kMsgTypeTexts = {
    "hello", "tab_permitted", "tab_revoked", "tab_updated", "tab_closed", "response"};
// Fails the build when a payload alternative is added or removed without a matching type text; it
// cannot catch two entries listed in different orders.
static_assert(kMsgTypeTexts.size() == std::variant_size_v<ExtensionMessage::Payload>);

using CaseDecoder = ExtensionMessage::Payload (*)(const ObjectReader&);

// extensionId and version are required text; profileLabel and browserKind may be missing or null.
ExtensionMessage::Payload decodeHello(const ObjectReader& reader) {
    auto extensionId = reader.required("extensionId", Text{});
    auto version = reader.required("version", Text{});
    auto profileLabel = reader.optional("profileLabel", Text{});
    auto browserKind = reader.optional("browserKind", Text{});
    return ExtensionMessage::Hello{std::move(extensionId), std::move(version),
                                   std::move(profileLabel), std::move(browserKind)};
}

// expiresAt is optional, but when present it must be text in the exact form that parseISO8601
// takes.
ExtensionMessage::Payload decodeTabPermitted(const ObjectReader& reader) {
    const auto tabId = reader.required("tabId", Int64{});
    auto url = reader.required("url", Text{});
    auto title = reader.required("title", Text{});
    auto origin = reader.required("origin", Text{});
    const auto expiresAt = reader.optional("expiresAt", Date{});
    return ExtensionMessage::TabPermitted{tabId, std::move(url), std::move(title),
                                          std::move(origin), expiresAt};
}

ExtensionMessage::Payload decodeTabRevoked(const ObjectReader& reader) {
    const auto tabId = reader.required("tabId", Int64{});
    // reason falls back to "unknown" when missing or null, so a decoded TabRevoked always has a
    // reason for encode to write.
    auto reason = reader.optional("reason", Text{}).value_or("unknown");
    return ExtensionMessage::TabRevoked{tabId, std::move(reason)};
}

ExtensionMessage::Payload decodeTabUpdated(const ObjectReader& reader) {
    const auto tabId = reader.required("tabId", Int64{});
    auto url = reader.required("url", Text{});
    auto title = reader.required("title", Text{});
    auto origin = reader.required("origin", Text{});
    return ExtensionMessage::TabUpdated{tabId, std::move(url), std::move(title),
                                        std::move(origin)};
}

ExtensionMessage::Payload decodeTabClosed(const ObjectReader& reader) {
    return ExtensionMessage::TabClosed{reader.required("tabId", Int64{})};
}

// result and error are read independently: a response may carry both, either or neither, and
// nothing here checks that they agree.
ExtensionMessage::Payload decodeResponse(const ObjectReader& reader) {
    auto id = reader.required("id", Text{});
    auto result = reader.optional("result", Any{});
    auto error = reader.optional("error", ErrorObject{});
    return ExtensionMessage::Response{std::move(id), std::move(result), std::move(error)};
}

// Indexed by MsgType::Kind, so this list must follow kMsgTypeTexts entry for entry; decode calls
// the entry at the kind's position.
constexpr std::array<CaseDecoder, 6> kCaseDecoders = {decodeHello,      decodeTabPermitted,
                                                      decodeTabRevoked, decodeTabUpdated,
                                                      decodeTabClosed,  decodeResponse};

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> readDigits(std::string_view text, std::size_t& pos, std::size_t count) {
    // Assumes pos is at most text.size(), which the callers keep because they only advance past
    // characters they have checked. pos moves past each digit read even when a later one fails,
    // but every caller then gives up.
    if (text.size() - pos < count) return std::nullopt;
    int number = 0;
    for (std::size_t end = pos + count; pos < end; ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

// Consumes one expected character; at the end of the text, or on any other character, pos stays
// where it was.
bool readChar(std::string_view text, std::size_t& pos, char expected) {
    if (pos >= text.size() || text[pos] != expected) return false;
    ++pos;
    return true;
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::vector<std::string> codingPath,
                             std::string description)
    : kind_(kind), codingPath_(std::move(codingPath)), description_(std::move(description)) {
    // The full message is built once here, e.g. "Key not found at id: No value associated with key
    // "id"."
    what_ = std::string(kindWords(kind_)) + " at " + joinedPath(codingPath_) + ": " + description_;
}

std::string formatISO8601(TimePoint time) {
    using namespace std::chrono;
    // Times outside earliestTime to latestTime are refused before any calendar field is computed.
    if (time < earliestTime || time > latestTime)
        throw EncodingError("A point in time outside the years 0001 to 9999 has no ISO 8601 form.");
    // floor rather than a cast, so a time before the epoch still lands on the start of its own day
    // and clock holds a non-negative time of day.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};

    char text[48];
    int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d",
                               static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                               static_cast<unsigned>(date.day()),
                               static_cast<int>(clock.hours().count()),
                               static_cast<int>(clock.minutes().count()),
                               static_cast<int>(clock.seconds().count()));
    // Subseconds are zero-padded to three digits and printed only when not zero, so a whole second
    // ends ":SSZ" and 5 ms ends ".005Z"; parseISO8601 reads both forms back.
    const auto fraction = static_cast<int>(clock.subseconds().count());
    if (fraction != 0)
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                                ".%03d", fraction);
    return std::string(text, static_cast<std::size_t>(length)) + "Z";
}

std::optional<TimePoint> parseISO8601(std::string_view text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    const auto yearNumber = readDigits(text, pos, 4);
    // Year 0000 is refused, in line with the lower bound in formatISO8601.
    if (!yearNumber || *yearNumber < 1 || !readChar(text, pos, '-')) return std::nullopt;
    const auto monthNumber = readDigits(text, pos, 2);
    if (!monthNumber || !readChar(text, pos, '-')) return std::nullopt;
    const auto dayNumber = readDigits(text, pos, 2);
    if (!dayNumber || !readChar(text, pos, 'T')) return std::nullopt;
    const auto hourNumber = readDigits(text, pos, 2);
    if (!hourNumber || !readChar(text, pos, ':')) return std::nullopt;
    const auto minuteNumber = readDigits(text, pos, 2);
    if (!minuteNumber || !readChar(text, pos, ':')) return std::nullopt;
    const auto secondNumber = readDigits(text, pos, 2);
    if (!secondNumber) return std::nullopt;

    int fractionMillis = 0;
    // Any number of fraction digits is accepted, but only the first three count: ".5" gives 500
    // ms, ".123456" gives 123 ms (cut off, not rounded), and "." with no digit fails.
    if (readChar(text, pos, '.')) {
        std::size_t digits = 0;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits)
            if (digits < 3) fractionMillis = fractionMillis * 10 + (text[pos] - '0');
        if (digits == 0) return std::nullopt;
        for (; digits < 3; ++digits) fractionMillis *= 10;
    }
    // Only UTC with a literal Z is read; an offset such as +01:00, or anything after the Z, makes
    // the whole text invalid.
    if (!readChar(text, pos, 'Z') || pos != text.size()) return std::nullopt;

    const year_month_day date{year{*yearNumber}, month{static_cast<unsigned>(*monthNumber)},
                              day{static_cast<unsigned>(*dayNumber)}};
    // Field ranges are checked only after all the text is consumed. date.ok() refuses a day 30 in
    // month 2, and second 60 is refused, so a leap second never parses.
    if (!date.ok() || *hourNumber > 23 || *minuteNumber > 59 || *secondNumber > 59)
        return std::nullopt;
    return sys_days{date} + hours{*hourNumber} + minutes{*minuteNumber} + seconds{*secondNumber} +
           milliseconds{fractionMillis};
}

// ---- AnyCodable

namespace {

using Storage = AnyCodable::Value::Storage;

// True only for a non-empty Array or Object, the only values whose copy or destruction needs the
// worklist.
bool isFilledContainer(const Storage& storage) {
    if (const auto* elements = std::get_if<AnyCodable::Array>(&storage)) return !elements->empty();
    if (const auto* members = std::get_if<AnyCodable::Object>(&storage)) return !members->empty();
    return false;
}

// The value itself with arrays and objects left empty.
Storage shallowCopy(const Storage& storage) {
    // Scalars are copied whole here; containers start empty and are filled by the copy loop.
    if (std::holds_alternative<AnyCodable::Array>(storage)) return AnyCodable::Array{};
    if (std::holds_alternative<AnyCodable::Object>(storage)) return AnyCodable::Object{};
    return storage;
}

}  // namespace

// Copies level by level from a heap list. Each filled container is paired with its empty copy,
// then its members are copied shallowly and any filled ones are queued. The target array is
// resized before members are written, so queued addresses stay valid.
AnyCodable::Value::Value(const Value& other) : storage_(shallowCopy(other.storage_)) {
    std::vector<std::pair<const Value*, Value*>> pending;
    if (isFilledContainer(other.storage_)) pending.emplace_back(&other, this);
    while (!pending.empty()) {
        const auto [source, target] = pending.back();
        pending.pop_back();
        auto copy = [&pending](const Value& from, Value& to) {
            to.storage_ = shallowCopy(from.storage_);
            if (isFilledContainer(from.storage_)) pending.emplace_back(&from, &to);
        };
        if (const auto* elements = std::get_if<Array>(&source->storage_)) {
            auto& copied = std::get<Array>(target->storage_);
            copied.resize(elements->size());
            for (std::size_t i = 0; i < elements->size(); ++i) copy((*elements)[i], copied[i]);
        } else {
            auto& copied = std::get<Object>(target->storage_);
            for (const auto& [key, member] : std::get<Object>(source->storage_))
                copy(member, copied.emplace_hint(copied.end(), key, nullptr)->second);
        }
    }
}

AnyCodable::Value& AnyCodable::Value::operator=(const Value& other) {
    if (this != &other) {
        // Copy, then swap: if copying throws, this value is left as it was; the old contents are
        // released with copy at the end of the block.
        Value copy(other);
        storage_.swap(copy.storage_);
    }
    return *this;
}

// The old value is released only after the new one is in place: `other` may live inside it.
AnyCodable::Value& AnyCodable::Value::operator=(Value&& other) noexcept {
    Storage taken(std::move(other.storage_));
    storage_.swap(taken);
    return *this;
}

// Nested arrays and objects are moved onto a heap list and emptied there one by one, so that
// no destructor runs inside another.
AnyCodable::Value::~Value() {
    // A value whose members are all scalars or empty containers is destroyed without any nesting,
    // so this returns before allocating a list.
    auto hasFilledChild = [](const Storage& storage) {
        if (const auto* elements = std::get_if<Array>(&storage))
            return std::any_of(elements->begin(), elements->end(),
                               [](const Value& e) { return isFilledContainer(e.storage_); });
        if (const auto* members = std::get_if<Object>(&storage))
            return std::any_of(members->begin(), members->end(),
                               [](const auto& m) { return isFilledContainer(m.second.storage_); });
        return false;
    };
    if (!hasFilledChild(storage_)) return;
    std::vector<Value> pending;
    // Only filled members are moved out; the rest hold nothing nested, so clear can destroy them
    // directly.
    auto detachChildren = [&pending](Storage& storage) {
        if (auto* elements = std::get_if<Array>(&storage)) {
            for (auto& element : *elements)
                if (isFilledContainer(element.storage_)) pending.push_back(std::move(element));
            elements->clear();
        } else if (auto* members = std::get_if<Object>(&storage)) {
            for (auto& [key, member] : *members)
                if (isFilledContainer(member.storage_)) pending.push_back(std::move(member));
            members->clear();
        }
    };
    detachChildren(storage_);
    while (!pending.empty()) {
        // Moved off the list before its children are pushed, so a reallocation of pending cannot
        // move it. It is destroyed at the end of this pass with only shallow members left.
        Value current = std::move(pending.back());
        pending.pop_back();
        detachChildren(current.storage_);
    }
}

// Compares pairs from a heap list. A different alternative counts as unequal, so int64 1 and
// double 1.0 differ. Objects are equal only if their keys match position by position in iteration
// order.
bool operator==(const AnyCodable::Value& a, const AnyCodable::Value& b) {
    using Array = AnyCodable::Array;
    using Object = AnyCodable::Object;
    std::vector<std::pair<const AnyCodable::Value*, const AnyCodable::Value*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [left, right] = pending.back();
        pending.pop_back();
        const Storage& l = left->storage();
        const Storage& r = right->storage();
        if (l.index() != r.index()) return false;
        if (const auto* elements = std::get_if<Array>(&l)) {
            const auto& others = std::get<Array>(r);
            if (elements->size() != others.size()) return false;
            for (std::size_t i = 0; i < elements->size(); ++i)
                pending.emplace_back(&(*elements)[i], &others[i]);
        } else if (const auto* members = std::get_if<Object>(&l)) {
            const auto& others = std::get<Object>(r);
            if (members->size() != others.size()) return false;
            for (auto it = members->begin(), ot = others.begin(); it != members->end(); ++it, ++ot) {
                if (it->first != ot->first) return false;
                pending.emplace_back(&it->second, &ot->second);
            }
        } else if (l != r) {
            return false;
        }
    }
    return true;
}

AnyCodable AnyCodable::decode(const json& json) {
    return decode(json, {});
}

// tryDecode reports no position, so an unsupported value anywhere inside is reported at codingPath
// as corrupted data.
AnyCodable AnyCodable::decode(const json& json, const std::vector<std::string>& codingPath) {
    auto decoded = tryDecode(json);
    if (!decoded)
        throw DecodingError(Kind::dataCorrupted, codingPath, "Unsupported AnyCodable value");
    return AnyCodable(std::move(*decoded));
}

// ---- ErrorPayload

ErrorPayload::ErrorPayload(std::string code, std::string message,
                           std::optional<std::string> userMessage,
                           std::optional<std::string> nextCommand, std::optional<std::string> hint,
                           std::optional<std::int64_t> tabId)
    : code_(std::move(code)),
      message_(std::move(message)),
      userMessage_(std::move(userMessage)),
      nextCommand_(std::move(nextCommand)),
      hint_(std::move(hint)),
      tabId_(tabId) {}

// Absent optional members are left out rather than written as null; decoding treats missing and
// null alike, so the round trip gives the same payload.
json ErrorPayload::encode() const {
    json object = json::object();
    object["code"] = code_;
    object["message"] = message_;
    if (userMessage_) object["userMessage"] = *userMessage_;
    if (nextCommand_) object["nextCommand"] = *nextCommand_;
    if (hint_) object["hint"] = *hint_;
    if (tabId_) object["tabId"] = *tabId_;
    return object;
}

// Decoded as a top-level object, so member failures name just the member, such as "code".
ErrorPayload ErrorPayload::decode(const json& json) {
    return ErrorObject{}(json, {});
}

// ---- CLIRequest and GatewayCommand

CLIRequest::CLIRequest(std::string id, std::string method, std::optional<AnyCodable> params)
    : id_(std::move(id)), method_(std::move(method)), params_(std::move(params)) {}

json CLIRequest::encode() const {
    return encodeRequest(*this);
}

CLIRequest CLIRequest::decode(const json& json) {
    return decodeRequest<CLIRequest>(json);
}

GatewayCommand::GatewayCommand(std::string id, std::string method,
                               std::optional<AnyCodable> params)
    : id_(std::move(id)), method_(std::move(method)), params_(std::move(params)) {}

json GatewayCommand::encode() const {
    return encodeRequest(*this);
}

GatewayCommand GatewayCommand::decode(const json& json) {
    return decodeRequest<GatewayCommand>(json);
}

// ---- CLIResponse

CLIResponse::CLIResponse(std::string id, std::optional<AnyCodable> result,
                         std::optional<ErrorPayload> error)
    : id_(std::move(id)), result_(std::move(result)), error_(std::move(error)) {}

// As with the requests, an absent result or error is omitted, not written as null.
json CLIResponse::encode() const {
    json object = json::object();
    object["id"] = id_;
    if (result_) object["result"] = result_->encode();
    if (error_) object["error"] = error_->encode();
    return object;
}

CLIResponse CLIResponse::decode(const json& json) {
    const ObjectReader reader(json, {});
    auto id = reader.required("id", Text{});
    auto result = reader.optional("result", Any{});
    auto error = reader.optional("error", ErrorObject{});
    return CLIResponse(std::move(id), std::move(result), std::move(error));
}

// ---- PermittedTab

PermittedTab::PermittedTab(std::string extensionId, std::int64_t tabId, std::string url,
                           std::string title, std::string origin, TimePoint permittedAt,
                           std::optional<TimePoint> expiresAt)
    : extensionId_(std::move(extensionId)),
      tabId_(tabId),
      url_(std::move(url)),
      title_(std::move(title)),
      origin_(std::move(origin)),
      permittedAt_(permittedAt),
      expiresAt_(expiresAt) {}

// Reads the system clock on each call and passes it to the overload that takes a time.
bool PermittedTab::isExpired() const {
    return isExpired(std::chrono::system_clock::now());
}

json PermittedTab::encode() const {
    json object = json::object();
    object["extensionId"] = extensionId_;
    object["tabId"] = tabId_;
    object["url"] = url_;
    object["title"] = title_;
    object["origin"] = origin_;
    // formatISO8601 throws EncodingError for a time outside its range, so encoding such a tab
    // fails as a whole.
    object["permittedAt"] = formatISO8601(permittedAt_);
    if (expiresAt_) object["expiresAt"] = formatISO8601(*expiresAt_);
    return object;
}

// permittedAt is required here while expiresAt may be missing or null; both must be in the exact
// ISO 8601 form.
PermittedTab PermittedTab::decode(const json& json) {
    const ObjectReader reader(json, {});
    auto extensionId = reader.required("extensionId", Text{});
    const auto tabId = reader.required("tabId", Int64{});
    auto url = reader.required("url", Text{});
    auto title = reader.required("title", Text{});
    auto origin = reader.required("origin", Text{});
    const auto permittedAt = reader.required("permittedAt", Date{});
    const auto expiresAt = reader.optional("expiresAt", Date{});
    return PermittedTab(std::move(extensionId), tabId, std::move(url), std::move(title),
                        std::move(origin), permittedAt, expiresAt);
}

// ---- ExtensionMessage

std::string_view ExtensionMessage::MsgType::text() const noexcept {
    // Indexes by the kind's position, which is also its position in Payload.
    return kMsgTypeTexts[static_cast<std::size_t>(kind_)];
}

// Linear, exact and case-sensitive match over the type texts; any other text gives nullopt.
std::optional<ExtensionMessage::MsgType> ExtensionMessage::MsgType::fromText(
    std::string_view text) noexcept {
    for (std::size_t i = 0; i < kMsgTypeTexts.size(); ++i)
        if (kMsgTypeTexts[i] == text) return MsgType(static_cast<Kind>(i));
    return std::nullopt;
}

// The type is taken from the payload's alternative index, so the tag cannot disagree with the
// payload as long as Kind and Payload list their cases in one order.
ExtensionMessage::ExtensionMessage(Payload payload)
    : type_(static_cast<MsgType::Kind>(payload.index())), payload_(std::move(payload)) {}

ExtensionMessage ExtensionMessage::hello(std::string extensionId, std::string version,
                                         std::optional<std::string> profileLabel,
                                         std::optional<std::string> browserKind) {
    return ExtensionMessage(Hello{std::move(extensionId), std::move(version),
                                  std::move(profileLabel), std::move(browserKind)});
}

ExtensionMessage ExtensionMessage::tabPermitted(std::int64_t tabId, std::string url,
                                                std::string title, std::string origin,
                                                std::optional<TimePoint> expiresAt) {
    return ExtensionMessage(
        TabPermitted{tabId, std::move(url), std::move(title), std::move(origin), expiresAt});
}

ExtensionMessage ExtensionMessage::tabRevoked(std::int64_t tabId, std::string reason) {
    return ExtensionMessage(TabRevoked{tabId, std::move(reason)});
}

ExtensionMessage ExtensionMessage::tabUpdated(std::int64_t tabId, std::string url,
                                              std::string title, std::string origin) {
    return ExtensionMessage(
        TabUpdated{tabId, std::move(url), std::move(title), std::move(origin)});
}

ExtensionMessage ExtensionMessage::tabClosed(std::int64_t tabId) {
    return ExtensionMessage(TabClosed{tabId});
}

ExtensionMessage ExtensionMessage::response(std::string id, std::optional<AnyCodable> result,
                                            std::optional<ErrorPayload> error) {
    return ExtensionMessage(Response{std::move(id), std::move(result), std::move(error)});
}

// Writes "type" first, then the payload's own members. Absent optional members are omitted, and
// TabRevoked always writes reason.
json ExtensionMessage::encode() const {
    json object = json::object();
    object["type"] = std::string(type_.text());
    std::visit(
        [&object](const auto& values) {
            using T = std::decay_t<decltype(values)>;
            if constexpr (std::is_same_v<T, Hello>) {
                object["extensionId"] = values.extensionId;
                object["version"] = values.version;
                if (values.profileLabel) object["profileLabel"] = *values.profileLabel;
                if (values.browserKind) object["browserKind"] = *values.browserKind;
            } else if constexpr (std::is_same_v<T, TabPermitted>) {
                object["tabId"] = values.tabId;
                object["url"] = values.url;
                object["title"] = values.title;
                object["origin"] = values.origin;
                if (values.expiresAt) object["expiresAt"] = formatISO8601(*values.expiresAt);
            } else if constexpr (std::is_same_v<T, TabRevoked>) {
                object["tabId"] = values.tabId;
                object["reason"] = values.reason;
            } else if constexpr (std::is_same_v<T, TabUpdated>) {
                object["tabId"] = values.tabId;
                object["url"] = values.url;
                object["title"] = values.title;
                object["origin"] = values.origin;
            } else if constexpr (std::is_same_v<T, TabClosed>) {
                object["tabId"] = values.tabId;
            } else {
                static_assert(std::is_same_v<T, Response>);
                object["id"] = values.id;
                if (values.result) object["result"] = values.result->encode();
                if (values.error) object["error"] = values.error->encode();
            }
        },
        payload_);
    return object;
}

ExtensionMessage ExtensionMessage::decode(const json& json) {
    // The object check comes first, so a non-object fails as "Expected an object" before anything
    // about the type.
    const ObjectReader reader(json, {});
    // A "type" that is not text, null included, is a type mismatch.
    if (const auto type = json.find("type"); type != json.end() && type->is_null())
        throwTypeMismatch({"type"}, Text::name, *type);
    // A missing "type" fails here as keyNotFound; a number, array or object fails inside Text as a
    // type mismatch.
    const auto typeText = reader.required("type", Text{});
    // Known text that names no case, e.g. "TAB_CLOSED", is corrupted data reported at "type".
    const auto type = MsgType::fromText(typeText);
    if (!type)
        throw DecodingError(Kind::dataCorrupted, {"type"},
                            "Unknown extension message type \"" + typeText + "\".");
    // Case decoders read from the same top-level reader, so their member failures name the member
    // alone, like "tabId". Members that the case does not read are ignored.
    return ExtensionMessage(kCaseDecoders[static_cast<std::size_t>(type->kind())](reader));
}

}  // namespace GatewayCore

std::size_t std::hash<GatewayCore::PermittedTab>::operator()(
    const GatewayCore::PermittedTab& tab) const noexcept {
    using GatewayCore::combineHash;
    using GatewayCore::hashTime;
    // Folds every field in declaration order; permittedAt and expiresAt contribute their tick
    // counts through hashTime.
    std::size_t seed = std::hash<std::string>{}(tab.extensionId());
    seed = combineHash(seed, std::hash<std::int64_t>{}(tab.tabId()));
    seed = combineHash(seed, std::hash<std::string>{}(tab.url()));
    seed = combineHash(seed, std::hash<std::string>{}(tab.title()));
    seed = combineHash(seed, std::hash<std::string>{}(tab.origin()));
    seed = combineHash(seed, hashTime(tab.permittedAt()));
    // The presence flag goes in first so that an absent expiresAt never hashes like a present one.
    seed = combineHash(seed, tab.expiresAt().has_value() ? 1 : 0);
    if (tab.expiresAt()) seed = combineHash(seed, hashTime(*tab.expiresAt()));
    return seed;
}
