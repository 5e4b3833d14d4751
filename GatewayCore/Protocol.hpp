// Typed records of the gateway protocol: the request and reply lines, the reply's error
// object, the browser extension's messages and the gateway's record of a shared tab.
//
// Every record is a plain value. It encodes to one nlohmann::json value and decodes from one;
// turning the tree into text is left to the caller. Each JSON key is the member's name.
// Encoding writes required members always and optional members only when present (never as
// null); decoding stops at the first missing or mistyped required key, treats a missing or null
// optional key as absent and ignores keys it does not know.
#pragma once

#include <algorithm>
#include <any>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "GatewayCore/JSONLimits.hpp"

namespace GatewayCore {

// A decoding failure: what went wrong, where (keys from the top of the document, array
// indices as decimal text) and a description. For keyNotFound the path ends with the missing
// key.
class DecodingError : public std::exception {
public:
    enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted };

    DecodingError(Kind kind, std::vector<std::string> codingPath, std::string description);

    Kind kind() const noexcept { return kind_; }
    const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    Kind kind_;
    std::vector<std::string> codingPath_;
    std::string description_;
    std::string what_;
};

// A point in time at the precision of its JSON form. Milliseconds keep every instant of the
// years that the JSON form covers, where the system clock's nanoseconds end in 1677 and 2262.
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

// The instants that have a JSON form: 0001-01-01T00:00:00.000Z to 9999-12-31T23:59:59.999Z.
// Every one of them formats and parses back to itself.
inline constexpr TimePoint earliestTime =
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1};
inline constexpr TimePoint latestTime =
    std::chrono::sys_days{std::chrono::year{10000} / std::chrono::January / 1} -
    std::chrono::milliseconds{1};

// A value that has no JSON form (a point in time outside earliestTime...latestTime).
class EncodingError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// ISO 8601 in UTC, the JSON form of every point in time here: "YYYY-MM-DDTHH:MM:SSZ" when
// nothing is left below the second, else "YYYY-MM-DDTHH:MM:SS.mmmZ". Formatting a time outside
// the covered years throws EncodingError; a finer time is truncated to milliseconds. Parsing
// accepts both forms with a four-digit year from 0001, any number of fraction digits (kept up
// to milliseconds) and the trailing "Z", and yields nothing for any other text.
std::string formatISO8601(TimePoint time);
template <class Duration>
    requires(!std::same_as<Duration, TimePoint::duration>)
std::string formatISO8601(std::chrono::sys_time<Duration> time) {
    return formatISO8601(std::chrono::floor<TimePoint::duration>(time));
}
std::optional<TimePoint> parseISO8601(std::string_view text);

// A wrapper of an arbitrary JSON value.
class AnyCodable {
public:
    class Value;
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value>;

    // Any other C++ value (a date, a record, an unsigned number...). It is carried along but
    // has no JSON form: it encodes as null, at any depth, and never compares equal.
    struct Unsupported {
        std::any payload;

        friend bool operator==(const Unsupported&, const Unsupported&) noexcept { return false; }
    };

    class Value {
    public:
        using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array,
                                     Object, Unsupported>;

        Value() noexcept : storage_(nullptr) {}
        // Accepts a value of any kind and checks nothing. The seven JSON kinds are matched
        // exactly: null, bool, a signed integer of 64 bits, double, text (std::string, a string
        // view, a string literal or a C string), Array and Object. Anything else (an integer or
        // floating-point number of another width, an unsigned number, a date, a record, a
        // pointer) is held unchanged as Unsupported and encodes as null.
        template <class T>
            requires(!std::same_as<std::remove_cvref_t<T>, Value>)
        Value(T&& value) : storage_(held(std::forward<T>(value))) {}

        // Copying, comparing and destroying work without recursion, so that a value nested
        // deeper than the stack allows is still an ordinary value.
        Value(const Value& other);
        Value(Value&& other) noexcept : storage_(std::move(other.storage_)) {}
        Value& operator=(const Value& other);
        Value& operator=(Value&& other) noexcept;
        ~Value();

        const Storage& storage() const noexcept { return storage_; }

        template <class T>
        bool is() const noexcept {
            return std::holds_alternative<T>(storage_);
        }
        template <class T>
        const T* getIf() const noexcept {
            return std::get_if<T>(&storage_);
        }

        friend bool operator==(const Value& a, const Value& b);

    private:
        friend class AnyCodable;

        template <class T>
        static Storage held(T&& value) {
            using D = std::remove_cvref_t<T>;
            using Decayed = std::decay_t<T>;
            if constexpr (std::is_same_v<D, std::nullptr_t>) {
                return nullptr;
            } else if constexpr (std::is_same_v<D, bool>) {
                return value;
            } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D> &&
                                 sizeof(D) == sizeof(std::int64_t)) {
                return static_cast<std::int64_t>(value);
            } else if constexpr (std::is_same_v<D, double>) {
                return value;
            } else if constexpr (std::is_same_v<D, std::string>) {
                return std::string(std::forward<T>(value));
            } else if constexpr (std::is_same_v<D, std::string_view>) {
                return std::string(value);
            } else if constexpr (std::is_array_v<D> &&
                                 std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
                // Up to the first NUL, never past the array.
                return std::string(value, std::find(value, value + std::extent_v<D>, '\0'));
            } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
                if (value == nullptr) return Unsupported{value};
                return std::string(value);
            } else if constexpr (std::is_same_v<D, Array> || std::is_same_v<D, Object> ||
                                 std::is_same_v<D, Unsupported>) {
                return D(std::forward<T>(value));
            } else {
                return Unsupported{std::any(Decayed(std::forward<T>(value)))};
            }
        }

        Storage storage_;
    };

    explicit AnyCodable(Value value) : value_(std::move(value)) {}

    const Value& value() const noexcept { return value_; }

    // Iterative at any depth. Decoding refuses arrays and objects nested deeper than
    // maxJSONNesting with the same "Unsupported AnyCodable value" as any value of no kind.
    nlohmann::json encode() const;
    static AnyCodable decode(const nlohmann::json& json);
    // The same, for a value at `codingPath` inside a larger document (the failure's position).
    static AnyCodable decode(const nlohmann::json& json, const std::vector<std::string>& codingPath);

private:
    static std::optional<Value> tryDecode(const nlohmann::json& json);

    Value value_;
};

// The error object of a reply.
class ErrorPayload {
public:
    ErrorPayload(std::string code, std::string message,
                 std::optional<std::string> userMessage = std::nullopt,
                 std::optional<std::string> nextCommand = std::nullopt,
                 std::optional<std::string> hint = std::nullopt,
                 std::optional<std::int64_t> tabId = std::nullopt);

    const std::string& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const std::optional<std::string>& userMessage() const noexcept { return userMessage_; }
    const std::optional<std::string>& nextCommand() const noexcept { return nextCommand_; }
    const std::optional<std::string>& hint() const noexcept { return hint_; }
    const std::optional<std::int64_t>& tabId() const noexcept { return tabId_; }

    nlohmann::json encode() const;
    static ErrorPayload decode(const nlohmann::json& json);

private:
    std::string code_;
    std::string message_;
    std::optional<std::string> userMessage_;
    std::optional<std::string> nextCommand_;
    std::optional<std::string> hint_;
    std::optional<std::int64_t> tabId_;
};

// A request line as the gateway decodes it.
class CLIRequest {
public:
    CLIRequest(std::string id, std::string method, std::optional<AnyCodable> params = std::nullopt);

    const std::string& id() const noexcept { return id_; }
    const std::string& method() const noexcept { return method_; }
    const std::optional<AnyCodable>& params() const noexcept { return params_; }

    nlohmann::json encode() const;
    static CLIRequest decode(const nlohmann::json& json);

private:
    std::string id_;
    std::string method_;
    std::optional<AnyCodable> params_;
};

// The same members and JSON form as CLIRequest, deliberately a type of its own with no
// conversion in either direction.
class GatewayCommand {
public:
    GatewayCommand(std::string id, std::string method,
                   std::optional<AnyCodable> params = std::nullopt);

    const std::string& id() const noexcept { return id_; }
    const std::string& method() const noexcept { return method_; }
    const std::optional<AnyCodable>& params() const noexcept { return params_; }

    nlohmann::json encode() const;
    static GatewayCommand decode(const nlohmann::json& json);

private:
    std::string id_;
    std::string method_;
    std::optional<AnyCodable> params_;
};

// A reply line as the gateway encodes it. A null "result" decodes as absent: the typed reply
// does not tell a null result from a missing one.
class CLIResponse {
public:
    CLIResponse(std::string id, std::optional<AnyCodable> result = std::nullopt,
                std::optional<ErrorPayload> error = std::nullopt);

    const std::string& id() const noexcept { return id_; }
    const std::optional<AnyCodable>& result() const noexcept { return result_; }
    const std::optional<ErrorPayload>& error() const noexcept { return error_; }

    nlohmann::json encode() const;
    static CLIResponse decode(const nlohmann::json& json);

private:
    std::string id_;
    std::optional<AnyCodable> result_;
    std::optional<ErrorPayload> error_;
};

// The gateway's record of a tab that a person has shared.
class PermittedTab {
public:
    PermittedTab(std::string extensionId, std::int64_t tabId, std::string url, std::string title,
                 std::string origin, TimePoint permittedAt,
                 std::optional<TimePoint> expiresAt = std::nullopt);

    const std::string& extensionId() const noexcept { return extensionId_; }
    std::int64_t tabId() const noexcept { return tabId_; }
    const std::string& url() const noexcept { return url_; }
    const std::string& title() const noexcept { return title_; }
    const std::string& origin() const noexcept { return origin_; }
    TimePoint permittedAt() const noexcept { return permittedAt_; }
    const std::optional<TimePoint>& expiresAt() const noexcept { return expiresAt_; }

    void setUrl(std::string url) { url_ = std::move(url); }
    void setTitle(std::string title) { title_ = std::move(title); }
    void setOrigin(std::string origin) { origin_ = std::move(origin); }
    void setPermittedAt(TimePoint permittedAt) noexcept { permittedAt_ = permittedAt; }
    void setExpiresAt(std::optional<TimePoint> expiresAt) noexcept { expiresAt_ = expiresAt; }

    // True from the instant expiresAt is reached; a tab without expiresAt never expires. The
    // comparison is made in milliseconds: a finer `now` is floored to them (which gives the same
    // answer), as converting expiresAt to nanoseconds would overflow outside 1677...2262.
    bool isExpired() const;
    template <class Duration>
    bool isExpired(std::chrono::sys_time<Duration> now) const noexcept {
        return expiresAt_ && std::chrono::floor<TimePoint::duration>(now) >= *expiresAt_;
    }

    bool operator==(const PermittedTab&) const = default;

    nlohmann::json encode() const;
    static PermittedTab decode(const nlohmann::json& json);

private:
    std::string extensionId_;
    std::int64_t tabId_;
    std::string url_;
    std::string title_;
    std::string origin_;
    TimePoint permittedAt_;
    std::optional<TimePoint> expiresAt_;
};

// A message of the browser extension: one flat JSON object whose "type" names the case and
// whose other members are the case's values.
class ExtensionMessage {
public:
    struct Hello {
        std::string extensionId;
        std::string version;
        std::optional<std::string> profileLabel;
        std::optional<std::string> browserKind;
    };
    struct TabPermitted {
        std::int64_t tabId;
        std::string url;
        std::string title;
        std::string origin;
        std::optional<TimePoint> expiresAt;
    };
    struct TabRevoked {
        std::int64_t tabId;
        std::string reason;
    };
    struct TabUpdated {
        std::int64_t tabId;
        std::string url;
        std::string title;
        std::string origin;
    };
    struct TabClosed {
        std::int64_t tabId;
    };
    struct Response {
        std::string id;
        std::optional<AnyCodable> result;
        std::optional<ErrorPayload> error;
    };
    // One alternative per case, in the order above.
    using Payload = std::variant<Hello, TabPermitted, TabRevoked, TabUpdated, TabClosed, Response>;

    static ExtensionMessage hello(std::string extensionId, std::string version,
                                  std::optional<std::string> profileLabel = std::nullopt,
                                  std::optional<std::string> browserKind = std::nullopt);
    static ExtensionMessage tabPermitted(std::int64_t tabId, std::string url, std::string title,
                                         std::string origin,
                                         std::optional<TimePoint> expiresAt = std::nullopt);
    static ExtensionMessage tabRevoked(std::int64_t tabId, std::string reason);
    static ExtensionMessage tabUpdated(std::int64_t tabId, std::string url, std::string title,
                                       std::string origin);
    static ExtensionMessage tabClosed(std::int64_t tabId);
    static ExtensionMessage response(std::string id, std::optional<AnyCodable> result = std::nullopt,
                                     std::optional<ErrorPayload> error = std::nullopt);

    // The case is the alternative that the payload holds.
    const Payload& payload() const noexcept { return payload_; }
    // The case's values, or null when the message is another case.
    template <class Case>
    const Case* getIf() const noexcept {
        return std::get_if<Case>(&payload_);
    }

    nlohmann::json encode() const;
    static ExtensionMessage decode(const nlohmann::json& json);

private:
    // The discriminator, written in JSON as its text. Internal to the wire format:
    // callers tell the cases apart by the payload.
    class MsgType {
    public:
        enum class Kind { hello, tabPermitted, tabRevoked, tabUpdated, tabClosed, response };

        static const MsgType hello;
        static const MsgType tabPermitted;
        static const MsgType tabRevoked;
        static const MsgType tabUpdated;
        static const MsgType tabClosed;
        static const MsgType response;

        constexpr explicit MsgType(Kind kind) noexcept : kind_(kind) {}

        constexpr Kind kind() const noexcept { return kind_; }
        std::string_view text() const noexcept;
        // Exact, case-sensitive match of one of the six texts.
        static std::optional<MsgType> fromText(std::string_view text) noexcept;

        friend constexpr bool operator==(MsgType, MsgType) noexcept = default;

    private:
        Kind kind_;
    };

    friend struct std::hash<MsgType>;

    explicit ExtensionMessage(Payload payload);

    MsgType type_;
    Payload payload_;
};

inline constexpr ExtensionMessage::MsgType ExtensionMessage::MsgType::hello{Kind::hello};
inline constexpr ExtensionMessage::MsgType ExtensionMessage::MsgType::tabPermitted{
    Kind::tabPermitted};
inline constexpr ExtensionMessage::MsgType ExtensionMessage::MsgType::tabRevoked{Kind::tabRevoked};
inline constexpr ExtensionMessage::MsgType ExtensionMessage::MsgType::tabUpdated{Kind::tabUpdated};
inline constexpr ExtensionMessage::MsgType ExtensionMessage::MsgType::tabClosed{Kind::tabClosed};
inline constexpr ExtensionMessage::MsgType ExtensionMessage::MsgType::response{Kind::response};

}  // namespace GatewayCore

template <>
struct std::hash<GatewayCore::PermittedTab> {
    std::size_t operator()(const GatewayCore::PermittedTab& tab) const noexcept;
};

// A MsgType hashes as its text.
template <>
struct std::hash<GatewayCore::ExtensionMessage::MsgType> {
    std::size_t operator()(GatewayCore::ExtensionMessage::MsgType type) const noexcept {
        return std::hash<std::string_view>{}(type.text());
    }
};
