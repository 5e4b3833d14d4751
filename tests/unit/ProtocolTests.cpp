/*
 * Tests the protocol layer's JSON encoding and decoding. It covers AnyCodable's dynamic values,
 * the request, command and response records, ErrorPayload, PermittedTab, the flat ExtensionMessage
 * union, and the ISO 8601 time helpers. Most suites are table-driven: a vector of case structs
 * feeds one TEST_P body, and a naming lambda turns each case's name into its test name. Failures
 * are checked by catching DecodingError and comparing its kind and codingPath, the list of keys
 * from the root to the rejected value. JSON is compared as dumped text so that 1 and 1.0 stay
 * distinct, and one fixed leap-day instant anchors the time cases.
 */
#include "GatewayCore/Protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace GatewayCore {
// Readable failure output for values.
void PrintTo(const AnyCodable::Value& value, std::ostream* os) {
    *os << AnyCodable(value).encode().dump();
}
}  // namespace GatewayCore

namespace {

using namespace GatewayCore;
using namespace std::chrono;
using nlohmann::json;
using Value = AnyCodable::Value;
using Array = AnyCodable::Array;
using Object = AnyCodable::Object;
using Kind = DecodingError::Kind;

// Yields a std::int64_t so that Value picks its integer kind. A plain int literal such as 1 is an
// int32, which the kinds test below expects to become Unsupported rather than an integer.
constexpr std::int64_t operator""_i64(unsigned long long n) {
    return static_cast<std::int64_t>(n);
}

// 2024-02-29T12:34:56Z, a leap day.
const TimePoint kLeapDay = sys_days{2024y / February / 29} + 12h + 34min + 56s;

// Compact text of a JSON tree: distinguishes 1 from 1.0, unlike json's operator==.
std::string text(const json& value) {
    // dump() with no indent gives compact text, and nlohmann's default object is ordered by key.
    // That is why the expected strings in this file list keys alphabetically, whatever order the
    // input used.
    return value.dump();
}

// Prefixes each key with "/": an empty path gives "" and {"type"} gives "/type". Used only to
// print or compare paths readably.
std::string pathText(const std::vector<std::string>& path) {
    std::string joined;
    for (const auto& component : path) joined += "/" + component;
    return joined;
}

// ---- AnyCodable

struct ValueCase {
    const char* name;
    const char* json;
    // Compared with the decoded value by Value's own equality, which also tells kinds apart.
    Value expected;
    const char* reencoded = nullptr;  // when not the input itself
};

// Found by gtest through argument-dependent lookup, so a failing case prints its name instead of
// the raw bytes of the struct.
void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.name;
}

class AnyCodableDecode : public testing::TestWithParam<ValueCase> {};

// Parses the text, decodes it, then checks two things: the held value, and the re-encoded text
// against either the case's own reencoded text or the parsed input dumped again.
TEST_P(AnyCodableDecode, HoldsTheExpectedKindAndEncodesBackUnchanged) {
    const auto& param = GetParam();
    const auto input = json::parse(param.json);
    const auto decoded = AnyCodable::decode(input);
    EXPECT_EQ(decoded.value(), param.expected);
    // Dumping the parsed input keeps its number form, so "5.0" must come back as 5.0 and not 5.
    // The unsigned maximum is the one case whose form changes: it is held as a double and is
    // written back in exponent form.
    EXPECT_EQ(text(decoded.encode()), param.reencoded ? param.reencoded : text(input));
}

// Sets the integer boundaries against the double fallback. Both int64 extremes stay integers.
// 18446744073709551615 fits only an unsigned 64-bit number, so it must become the double
// 1.8446744073709552e+19. An integral-looking 5.0 stays a double.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AnyCodableDecode,
    testing::Values(
        ValueCase{"Null", "null", Value(nullptr)}, ValueCase{"True", "true", Value(true)},
        ValueCase{"False", "false", Value(false)}, ValueCase{"Integer", "1", Value(1_i64)},
        ValueCase{"NegativeInteger", "-42", Value(-42_i64)},
        ValueCase{"Int64Max", "9223372036854775807",
                  Value(std::numeric_limits<std::int64_t>::max())},
        ValueCase{"Int64Min", "-9223372036854775808",
                  Value(std::numeric_limits<std::int64_t>::min())},
        ValueCase{"UnsignedBeyondInt64IsDouble", "18446744073709551615",
                  Value(18446744073709551615.0), "1.8446744073709552e+19"},
        ValueCase{"Double", "2.5", Value(2.5)},
        ValueCase{"IntegralDoubleStaysDouble", "5.0", Value(5.0)},
        ValueCase{"Text", "\"s\"", Value("s")}, ValueCase{"EmptyArray", "[]", Value(Array{})},
        ValueCase{"EmptyObject", "{}", Value(Object{})},
        ValueCase{"MixedArray", R"([1,2.5,"s",true,null,{"k":[]}])",
                  Value(Array{1_i64, 2.5, "s", true, nullptr, Object{{"k", Array{}}}})},
        ValueCase{"NestedObject", R"({"a":{"b":[1,{"c":null}]},"d":"e"})",
                  Value(Object{{"a", Object{{"b", Array{1_i64, Object{{"c", nullptr}}}}}},
                               {"d", "e"}})}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Equality must compare the kind before the contents, so integer 1 and double 1.0 differ, 0 and
// false differ, and null differs from an empty array.
TEST(AnyCodableValue, IntegerAndDoubleAreDistinctKinds) {
    EXPECT_NE(Value(1_i64), Value(1.0));
    EXPECT_NE(Value(0_i64), Value(false));
    EXPECT_NE(Value(nullptr), Value(Array{}));
}

// Encoding never fails on an Unsupported value: it turns into null wherever it sits, including two
// arrays deep inside an object.
TEST(AnyCodableEncode, UnsupportedValuesBecomeNullAtAnyDepth) {
    const Value date = AnyCodable::Unsupported{kLeapDay};
    EXPECT_EQ(text(AnyCodable(date).encode()), "null");
    EXPECT_EQ(text(AnyCodable(Array{1_i64, date, "x"}).encode()), R"([1,null,"x"])");
    EXPECT_EQ(text(AnyCodable(Object{{"at", date}, {"deep", Array{Value(Array{date, 2.5})}}}).encode()),
              R"({"at":null,"deep":[[null,2.5]]})");
    // The payload is carried, only its JSON form is null.
    EXPECT_EQ(std::any_cast<TimePoint>(date.getIf<AnyCodable::Unsupported>()->payload), kLeapDay);
}

// Value's constructor accepts exactly int64 (also given as long long), text given as a string,
// string_view, const char* or char array, plus bool, double, null, Array and Object. Every other
// type is wrapped as Unsupported.
TEST(AnyCodableValue, HoldsTheSevenKindsExactlyAndAnythingElseAsUnsupported) {
    EXPECT_EQ(Value(std::int64_t{-7}), Value(-7_i64));
    EXPECT_EQ(Value(static_cast<long long>(9)), Value(9_i64));
    EXPECT_EQ(Value(std::string_view("s")), Value("s"));
    EXPECT_EQ(Value(std::string("s")), Value("s"));
    const char* cString = "c";
    EXPECT_EQ(Value(cString), Value("c"));
    // A char array is read over its whole extent, so these two chars give "ab" even though no
    // terminator follows them.
    const char unterminated[2] = {'a', 'b'};
    EXPECT_EQ(Value(unterminated), Value("ab"));

    int numbers[3] = {1, 2, 3};
    const int* pointer = numbers;
    const char* noText = nullptr;
    const struct {
        const char* name;
        Value value;
    } others[] = {
        {"int32", Value(std::int32_t{-7})},
        {"int16", Value(std::int16_t{7})},
        {"char", Value('x')},
        {"unsigned 64", Value(std::uint64_t{7})},
        {"float", Value(0.1f)},
        {"long double", Value(0.5L)},
        {"pointer", Value(pointer)},
        {"C array", Value(numbers)},
        {"null C string", Value(noText)},
        {"date", Value(kLeapDay)},
        {"record", Value(ErrorPayload("c", "m"))},
        {"vector of another element type", Value(std::vector<int>{1})},
    };
    // Each type outside the accepted set must land in Unsupported and be written as null next to
    // an ordinary value in the same array.
    for (const auto& other : others) {
        EXPECT_TRUE(other.value.is<AnyCodable::Unsupported>()) << other.name;
        EXPECT_EQ(text(AnyCodable(Array{other.value, true}).encode()), "[null,true]") << other.name;
    }
    // Held unchanged.
    EXPECT_EQ(std::any_cast<std::int32_t>(others[0].value.getIf<AnyCodable::Unsupported>()->payload), -7);
    EXPECT_EQ(std::any_cast<float>(others[4].value.getIf<AnyCodable::Unsupported>()->payload), 0.1f);
    // The C array is stored as the int* it decays to, pointing at numbers. A payload of type
    // int[3] would not match this cast.
    EXPECT_EQ(std::any_cast<int*>(others[7].value.getIf<AnyCodable::Unsupported>()->payload), numbers);
}

// Builds [[[...]]] `depth` levels deep without recursion.
json nestedJSON(std::size_t depth) {
    // Builds the nesting in a loop, so very large depths need no deep call stack. Depth 1 gives []
    // and depth 3 gives [[[]]].
    json root = json::array();
    json* innermost = &root;
    // emplace_back returns a reference to the new empty array, which becomes the next parent.
    // Older pointers are never used again once a newer one is taken.
    for (std::size_t i = 1; i < depth; ++i) innermost = &innermost->emplace_back(json::array());
    return root;
}

// Builds the same shape bottom-up: each pass moves the current value into a new one-element Array,
// so depth 1 is Array{} and depth 3 is [[[]]].
Value nestedValue(std::size_t depth) {
    Value value = Array{};
    for (std::size_t i = 1; i < depth; ++i) {
        Array outer;
        outer.push_back(std::move(value));
        value = Value(std::move(outer));
    }
    return value;
}

// Exactly maxJSONNesting levels must decode to the same tree. Any deeper input, including 200000
// levels, must throw dataCorrupted and not overflow the stack.
TEST(AnyCodableNesting, DecodesUpToTheLimitAndRefusesDeeperWithoutCrashing) {
    EXPECT_EQ(AnyCodable::decode(nestedJSON(maxJSONNesting)).value(), nestedValue(maxJSONNesting));
    for (const std::size_t depth : {maxJSONNesting + 1, std::size_t{20000}, std::size_t{200000}}) {
        SCOPED_TRACE(depth);
        try {
            // Decoding through CLIRequest shows that the path names only the key of the wrapped
            // value, "params", and not any of the array levels inside it.
            CLIRequest::decode(json{{"id", "1"}, {"method", "m"}, {"params", nestedJSON(depth)}});
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), Kind::dataCorrupted);
            EXPECT_EQ(error.description(), "Unsupported AnyCodable value");
            EXPECT_EQ(error.codingPath(), std::vector<std::string>{"params"});
        }
    }
}

// Copying, comparing, assigning over (which destroys the old tree), encoding and finally
// destroying a 200000-level value must all finish. A recursive walk over that depth could exhaust
// the stack.
TEST(AnyCodableNesting, DeepValuesCopyCompareEncodeAndDestroyWithoutRecursion) {
    constexpr std::size_t depth = 200000;
    const Value deep = nestedValue(depth);
    Value copy = deep;
    EXPECT_TRUE(copy == deep);
    // Depths differ by one, so equality must walk all the way down before finding that they
    // differ.
    copy = nestedValue(depth - 1);
    EXPECT_FALSE(copy == deep);
    const json encoded = AnyCodable(deep).encode();
    std::size_t levels = 1;
    // Counting starts at 1 for the innermost empty array and steps through front() until it
    // reaches it. For [[[]]] the count goes 1, 2, 3.
    for (const json* level = &encoded; !level->empty(); level = &level->front()) ++levels;
    EXPECT_EQ(levels, depth);
}

// Values that no kind accepts; the JSON text reader never produces them, other producers of a
// tree can.
std::vector<std::pair<const char*, json>> unsupportedJsonValues() {
    // Non-finite doubles and binary values can only be built in code, not parsed from JSON text,
    // and AnyCodable has no kind for them.
    const double inf = std::numeric_limits<double>::infinity();
    return {
        {"infinity", json(inf)},
        {"negative infinity", json(-inf)},
        {"NaN", json(std::numeric_limits<double>::quiet_NaN())},
        {"infinity deep in an array", json::array({1, "x", json::array({json::object({{"n", inf}})})})},
        {"infinity in an object", json::object({{"ok", 1}, {"bad", inf}})},
        {"binary value", json::binary({1, 2, 3})},
    };
}

// When decoding fails anywhere inside an AnyCodable, the error must point at the outermost wrapped
// value. Decoded alone that gives an empty path, even when the infinity sits three levels down.
// Inside a request it gives ["params"].
TEST(AnyCodableDecodeFailure, ReportsUnsupportedValueAtTheOutermostWrappedValue) {
    for (const auto& [name, bad] : unsupportedJsonValues()) {
        SCOPED_TRACE(name);
        try {
            AnyCodable::decode(bad);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), Kind::dataCorrupted);
            EXPECT_EQ(error.description(), "Unsupported AnyCodable value");
            // Printing the path on failure shows which deeper position was wrongly reported.
            EXPECT_TRUE(error.codingPath().empty()) << pathText(error.codingPath());
        }
        try {
            CLIRequest::decode(json{{"id", "1"}, {"method", "m"}, {"params", bad}});
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), Kind::dataCorrupted);
            EXPECT_EQ(error.description(), "Unsupported AnyCodable value");
            EXPECT_EQ(error.codingPath(), std::vector<std::string>{"params"});
        }
    }
}

// ---- CLIRequest and GatewayCommand share one JSON form.

static_assert(!std::is_convertible_v<CLIRequest, GatewayCommand>);
// The two request records share one JSON form but must stay separate types: neither converts to
// nor constructs from the other, in either direction.
static_assert(!std::is_convertible_v<GatewayCommand, CLIRequest>);
static_assert(!std::is_constructible_v<CLIRequest, GatewayCommand>);
static_assert(!std::is_constructible_v<GatewayCommand, CLIRequest>);

// Typed suite: every TYPED_TEST below runs once for CLIRequest and once for GatewayCommand, since
// their JSON form is the same.
template <class Request>
class RequestRecord : public testing::Test {};
using RequestTypes = testing::Types<CLIRequest, GatewayCommand>;
TYPED_TEST_SUITE(RequestRecord, RequestTypes);

// The constructor takes id, method and optional params. The expected text shows the params keys
// sorted by the json map, not kept in the order they were built.
TYPED_TEST(RequestRecord, RoundTripsWithParams) {
    const TypeParam request("r-1", "click",
                            AnyCodable(Object{{"tabId", 7_i64}, {"selector", "#go"}, {"x", 1.5}}));
    const auto encoded = request.encode();
    EXPECT_EQ(text(encoded), R"({"id":"r-1","method":"click","params":{"selector":"#go","tabId":7,"x":1.5}})");
    const auto decoded = TypeParam::decode(encoded);
    EXPECT_EQ(decoded.id(), "r-1");
    EXPECT_EQ(decoded.method(), "click");
    ASSERT_TRUE(decoded.params());
    EXPECT_EQ(decoded.params()->value(), request.params()->value());
}

// A missing params key and an explicit null must both decode to no params. Encoding then leaves
// the key out, so a null does not survive a round trip.
TYPED_TEST(RequestRecord, MissingOrNullParamsIsAbsentAndNotWrittenBack) {
    for (const char* input : {R"({"id":"1","method":"status"})",
                              R"({"id":"1","method":"status","params":null})"}) {
        SCOPED_TRACE(input);
        const auto decoded = TypeParam::decode(json::parse(input));
        EXPECT_FALSE(decoded.params());
        EXPECT_EQ(text(decoded.encode()), R"({"id":"1","method":"status"})");
    }
}

// An empty object is a present value, unlike null, and must be written back as {}.
TYPED_TEST(RequestRecord, EmptyObjectParamsStaysAnEmptyObject) {
    const auto decoded = TypeParam::decode(json::parse(R"({"id":"1","method":"m","params":{}})"));
    ASSERT_TRUE(decoded.params());
    EXPECT_EQ(decoded.params()->value(), Value(Object{}));
    EXPECT_EQ(text(decoded.encode()), R"({"id":"1","method":"m","params":{}})");
}

// Keys outside id, method and params are dropped silently rather than rejected. The empty params
// array is kept.
TYPED_TEST(RequestRecord, UnknownKeysAreDropped) {
    const auto decoded =
        TypeParam::decode(json::parse(R"({"id":"1","method":"m","extra":[1],"params":[]})"));
    EXPECT_EQ(text(decoded.encode()), R"({"id":"1","method":"m","params":[]})");
}

// Encoding turns an unsupported inner value into null instead of throwing, so a request can always
// be written.
TYPED_TEST(RequestRecord, EncodesUnsupportedParamsAsNullRatherThanFailing) {
    const TypeParam request("1", "m", AnyCodable(Object{{"at", AnyCodable::Unsupported{kLeapDay}}}));
    EXPECT_EQ(text(request.encode()), R"({"id":"1","method":"m","params":{"at":null}})");
}

// ---- CLIResponse and ErrorPayload

TEST(ErrorPayloadRecord, RoundTripsAllMembers) {
    // Argument order is code, message, userMessage, nextCommand, hint and tabId. The non-ASCII
    // text checks that UTF-8 passes through unchanged.
    const ErrorPayload full("tab_not_found", "No such tab", "タブが見つかりません",
                            "plr tabs", "share the tab first", 42);
    const auto encoded = full.encode();
    // Compares json trees, not text, so key order and spacing in the literal do not matter here.
    EXPECT_EQ(encoded, json::parse(R"({"code":"tab_not_found","message":"No such tab",
        "userMessage":"タブが見つかりません","nextCommand":"plr tabs",
        "hint":"share the tab first","tabId":42})"));
    const auto decoded = ErrorPayload::decode(encoded);
    EXPECT_EQ(decoded.code(), full.code());
    EXPECT_EQ(decoded.message(), full.message());
    EXPECT_EQ(decoded.userMessage(), full.userMessage());
    EXPECT_EQ(decoded.nextCommand(), full.nextCommand());
    EXPECT_EQ(decoded.hint(), full.hint());
    EXPECT_EQ(decoded.tabId(), std::optional<std::int64_t>(42));
}

// Nulls in the four optional members count as absent, and encoding writes only code and message.
TEST(ErrorPayloadRecord, NullOptionalsAreAbsentAndNotWrittenBack) {
    const auto decoded = ErrorPayload::decode(json::parse(
        R"({"code":"c","message":"m","userMessage":null,"nextCommand":null,"hint":null,"tabId":null})"));
    EXPECT_FALSE(decoded.userMessage());
    EXPECT_FALSE(decoded.nextCommand());
    EXPECT_FALSE(decoded.hint());
    EXPECT_FALSE(decoded.tabId());
    EXPECT_EQ(text(decoded.encode()), R"({"code":"c","message":"m"})");
}

// A response may carry both result and error at once: decoding does not treat them as mutually
// exclusive.
TEST(CLIResponseRecord, RoundTripsResultAndError) {
    const CLIResponse reply("9", AnyCodable(Array{1_i64, "two"}), ErrorPayload("busy", "Try later"));
    const auto encoded = reply.encode();
    EXPECT_EQ(text(encoded),
              R"({"error":{"code":"busy","message":"Try later"},"id":"9","result":[1,"two"]})");
    const auto decoded = CLIResponse::decode(encoded);
    EXPECT_EQ(decoded.id(), "9");
    ASSERT_TRUE(decoded.result());
    EXPECT_EQ(decoded.result()->value(), Value(Array{1_i64, "two"}));
    ASSERT_TRUE(decoded.error());
    EXPECT_EQ(decoded.error()->code(), "busy");
    EXPECT_EQ(decoded.error()->message(), "Try later");
}

// A null result counts as absent, an error is optional, and the encoded reply keeps only the id.
TEST(CLIResponseRecord, NullResultIsAbsent) {
    const auto decoded = CLIResponse::decode(json::parse(R"({"id":"1","result":null})"));
    EXPECT_FALSE(decoded.result());
    EXPECT_FALSE(decoded.error());
    EXPECT_EQ(text(decoded.encode()), R"({"id":"1"})");
}

// ---- Decoding failures of every record

struct FailureCase {
    const char* name;
    // Each decoder is wrapped to return nothing, so records of different types fit in one table. A
    // successful call falls through to the FAIL after it.
    std::function<void(const json&)> decode;
    json input;
    Kind kind;
    // Expected coding path: the keys from the root to the rejected value, such as
    // {"error","message"} for a nested member.
    std::vector<std::string> path;
};

void PrintTo(const FailureCase& failure, std::ostream* os) {
    *os << failure.name;
}

// Each lambda throws away the decoded record, so all six fit std::function<void(const json&)>.
const auto decodeRequest = [](const json& j) { CLIRequest::decode(j); };
const auto decodeCommand = [](const json& j) { GatewayCommand::decode(j); };
const auto decodeResponse = [](const json& j) { CLIResponse::decode(j); };
const auto decodeErrorPayload = [](const json& j) { ErrorPayload::decode(j); };
const auto decodeTab = [](const json& j) { PermittedTab::decode(j); };
const auto decodeMessage = [](const json& j) { ExtensionMessage::decode(j); };

// A valid tab record. tabWith and tabWithout change one key of it, so only that key can be the
// cause of a failure.
const char* const kTabJson =
    R"({"extensionId":"ext","tabId":1,"url":"u","title":"t","origin":"o","permittedAt":"2024-01-01T00:00:00Z"})";

json tabWith(const std::string& key, json value) {
    auto tab = json::parse(kTabJson);
    // operator[] replaces the key's value, or adds the key if the base record lacks it, as with
    // expiresAt.
    tab[key] = std::move(value);
    return tab;
}

json tabWithout(const std::string& key) {
    auto tab = json::parse(kTabJson);
    tab.erase(key);
    return tab;
}

class DecodingFailure : public testing::TestWithParam<FailureCase> {};

// Besides kind and path, the description must not be empty. Printing what() on a mismatch shows
// the actual error.
TEST_P(DecodingFailure, ReportsKindAndPosition) {
    const auto& param = GetParam();
    try {
        param.decode(param.input);
        FAIL() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), param.kind) << error.what();
        EXPECT_EQ(error.codingPath(), param.path) << error.what();
        EXPECT_FALSE(error.description().empty());
    }
}

// Infinity cases are built as json trees, since JSON text has no way to write it.
const double kInfinity = std::numeric_limits<double>::infinity();

// The cases separate the three kinds for a member: missing is keyNotFound, null is valueNotFound,
// wrong type is typeMismatch. A message's null type is the exception and is a typeMismatch. An
// empty request fails at id, so id is checked before method. Integral-looking 7.0 and values
// beyond int64 are wrong types for tabId. A date given as a number is a typeMismatch, while badly
// formed date text is dataCorrupted. Message paths are flat, like {"origin"}, except inside a
// response's error.
INSTANTIATE_TEST_SUITE_P(
    Records, DecodingFailure,
    testing::Values(
        // Top level
        FailureCase{"RequestFromArray", decodeRequest, json::array(), Kind::typeMismatch, {}},
        FailureCase{"CommandFromText", decodeCommand, "x", Kind::typeMismatch, {}},
        FailureCase{"ResponseFromNull", decodeResponse, nullptr, Kind::typeMismatch, {}},
        FailureCase{"ErrorFromNumber", decodeErrorPayload, 3, Kind::typeMismatch, {}},
        FailureCase{"TabFromArray", decodeTab, json::array(), Kind::typeMismatch, {}},
        FailureCase{"MessageFromText", decodeMessage, "hello", Kind::typeMismatch, {}},
        // Requests
        FailureCase{"RequestWithoutId", decodeRequest, json::parse(R"({"method":"m"})"),
                    Kind::keyNotFound, {"id"}},
        FailureCase{"RequestWithNothingFailsAtId", decodeRequest, json::object(),
                    Kind::keyNotFound, {"id"}},
        FailureCase{"RequestWithNullId", decodeRequest, json::parse(R"({"id":null,"method":"m"})"),
                    Kind::valueNotFound, {"id"}},
        FailureCase{"RequestWithNumericId", decodeRequest, json::parse(R"({"id":5,"method":"m"})"),
                    Kind::typeMismatch, {"id"}},
        FailureCase{"CommandWithoutMethod", decodeCommand, json::parse(R"({"id":"1"})"),
                    Kind::keyNotFound, {"method"}},
        FailureCase{"CommandWithInfiniteParams", decodeCommand,
                    json{{"id", "1"}, {"method", "m"}, {"params", {{"a", {1, kInfinity}}}}},
                    Kind::dataCorrupted, {"params"}},
        // Replies and error objects
        FailureCase{"ResponseWithoutId", decodeResponse, json::parse(R"({"result":1})"),
                    Kind::keyNotFound, {"id"}},
        FailureCase{"ResponseWithErrorText", decodeResponse,
                    json::parse(R"({"id":"1","error":"oops"})"), Kind::typeMismatch, {"error"}},
        FailureCase{"ResponseWithErrorWithoutMessage", decodeResponse,
                    json::parse(R"({"id":"1","error":{"code":"c"}})"), Kind::keyNotFound,
                    {"error", "message"}},
        FailureCase{"ResponseWithInfiniteResult", decodeResponse,
                    json{{"id", "1"}, {"result", {kInfinity}}}, Kind::dataCorrupted, {"result"}},
        FailureCase{"ErrorWithTextTabId", decodeErrorPayload,
                    json::parse(R"({"code":"c","message":"m","tabId":"7"})"), Kind::typeMismatch,
                    {"tabId"}},
        FailureCase{"ErrorWithFractionalLookingTabId", decodeErrorPayload,
                    json::parse(R"({"code":"c","message":"m","tabId":7.0})"), Kind::typeMismatch,
                    {"tabId"}},
        FailureCase{"ErrorWithTabIdBeyondInt64", decodeErrorPayload,
                    json::parse(R"({"code":"c","message":"m","tabId":9223372036854775808})"),
                    Kind::typeMismatch, {"tabId"}},
        FailureCase{"ErrorWithNumericHint", decodeErrorPayload,
                    json::parse(R"({"code":"c","message":"m","hint":3})"), Kind::typeMismatch,
                    {"hint"}},
        FailureCase{"ErrorWithNullCode", decodeErrorPayload,
                    json::parse(R"({"code":null,"message":"m"})"), Kind::valueNotFound, {"code"}},
        // Permitted tabs
        FailureCase{"TabWithoutPermittedAt", decodeTab, tabWithout("permittedAt"),
                    Kind::keyNotFound, {"permittedAt"}},
        FailureCase{"TabWithoutExtensionId", decodeTab, tabWithout("extensionId"),
                    Kind::keyNotFound, {"extensionId"}},
        FailureCase{"TabWithTextTabId", decodeTab, tabWith("tabId", "1"), Kind::typeMismatch,
                    {"tabId"}},
        FailureCase{"TabWithNullTitle", decodeTab, tabWith("title", nullptr), Kind::valueNotFound,
                    {"title"}},
        FailureCase{"TabWithNumericPermittedAt", decodeTab, tabWith("permittedAt", 1700000000),
                    Kind::typeMismatch, {"permittedAt"}},
        FailureCase{"TabWithProsePermittedAt", decodeTab, tabWith("permittedAt", "yesterday"),
                    Kind::dataCorrupted, {"permittedAt"}},
        FailureCase{"TabWithDateOnlyExpiresAt", decodeTab, tabWith("expiresAt", "2024-01-01"),
                    Kind::dataCorrupted, {"expiresAt"}},
        FailureCase{"TabWithNumericExpiresAt", decodeTab, tabWith("expiresAt", 5),
                    Kind::typeMismatch, {"expiresAt"}},
        // Extension messages
        FailureCase{"MessageWithoutType", decodeMessage, json::parse(R"({"tabId":7})"),
                    Kind::keyNotFound, {"type"}},
        FailureCase{"MessageWithNullType", decodeMessage, json::parse(R"({"type":null})"),
                    Kind::typeMismatch, {"type"}},
        FailureCase{"MessageWithNumericType", decodeMessage, json::parse(R"({"type":3})"),
                    Kind::typeMismatch, {"type"}},
        FailureCase{"MessageTypeInOtherCase", decodeMessage,
                    json::parse(R"({"type":"Tab_Closed","tabId":7})"), Kind::dataCorrupted,
                    {"type"}},
        FailureCase{"MessageTypeWithHyphen", decodeMessage,
                    json::parse(R"({"type":"tab-closed","tabId":7})"), Kind::dataCorrupted,
                    {"type"}},
        FailureCase{"MessageTypeInCamelCase", decodeMessage,
                    json::parse(R"({"type":"tabClosed","tabId":7})"), Kind::dataCorrupted,
                    {"type"}},
        FailureCase{"MessageTypeEmpty", decodeMessage, json::parse(R"({"type":""})"),
                    Kind::dataCorrupted, {"type"}},
        FailureCase{"TabUpdatedWithoutOrigin", decodeMessage,
                    json::parse(R"({"type":"tab_updated","tabId":1,"url":"u","title":"t"})"),
                    Kind::keyNotFound, {"origin"}},
        FailureCase{"TabClosedWithoutTabId", decodeMessage, json::parse(R"({"type":"tab_closed"})"),
                    Kind::keyNotFound, {"tabId"}},
        FailureCase{"TabClosedWithFractionalTabId", decodeMessage,
                    json::parse(R"({"type":"tab_closed","tabId":7.5})"), Kind::typeMismatch,
                    {"tabId"}},
        FailureCase{"TabRevokedWithNumericReason", decodeMessage,
                    json::parse(R"({"type":"tab_revoked","tabId":1,"reason":5})"),
                    Kind::typeMismatch, {"reason"}},
        FailureCase{"HelloWithoutVersion", decodeMessage,
                    json::parse(R"({"type":"hello","extensionId":"e"})"), Kind::keyNotFound,
                    {"version"}},
        FailureCase{"HelloWithNumericProfileLabel", decodeMessage,
                    json::parse(R"({"type":"hello","extensionId":"e","version":"1","profileLabel":1})"),
                    Kind::typeMismatch, {"profileLabel"}},
        FailureCase{"TabPermittedWithBadExpiresAt", decodeMessage,
                    json::parse(R"({"type":"tab_permitted","tabId":1,"url":"u","title":"t","origin":"o","expiresAt":"2024-01-01T00:00:00"})"),
                    Kind::dataCorrupted, {"expiresAt"}},
        FailureCase{"ResponseMessageWithoutId", decodeMessage, json::parse(R"({"type":"response"})"),
                    Kind::keyNotFound, {"id"}},
        FailureCase{"ResponseWithTextTabIdInError", decodeMessage,
                    json::parse(R"({"type":"response","id":"1","error":{"code":"c","message":"m","tabId":"7"}})"),
                    Kind::typeMismatch, {"error", "tabId"}},
        FailureCase{"ResponseMessageWithInfiniteResult", decodeMessage,
                    json{{"type", "response"}, {"id", "1"}, {"result", {{"x", {kInfinity}}}}},
                    Kind::dataCorrupted, {"result"}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The description must quote the missing key, and what() must contain both the dotted path
// "error.message" and that description.
TEST(DecodingErrorText, NamesTheKeyAndThePosition) {
    try {
        CLIResponse::decode(json::parse(R"({"id":"1","error":{"code":"c"}})"));
        FAIL() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_NE(error.description().find("\"message\""), std::string::npos)
            << error.description();
        const std::string what = error.what();
        EXPECT_NE(what.find("error.message"), std::string::npos) << what;
        EXPECT_NE(what.find(error.description()), std::string::npos) << what;
    }
}

// ---- ISO 8601

struct FormatCase {
    const char* name;
    sys_time<microseconds> time;  // finer than a TimePoint, to show the truncation
    const char* expected;
};

class ISO8601Format : public testing::TestWithParam<FormatCase> {};

// Formatting must give the expected text. Parsing that text must give the time floored to
// milliseconds, since a TimePoint holds nothing finer.
TEST_P(ISO8601Format, WritesUTCAndReadsBackToTheMillisecond) {
    const auto& param = GetParam();
    EXPECT_EQ(formatISO8601(param.time), param.expected);
    EXPECT_EQ(parseISO8601(param.expected), floor<milliseconds>(param.time));
}

// Each case traces a rounding or range rule. 999999us floors to .999 and does not round up to the
// next second. 500us floors to zero, and a zero fraction is left out entirely. One millisecond
// before the epoch floors to 23:59:59.999 of the previous day. The two range limits print as year
// 0001 and as 9999 with .999. The year 1600 lies before 1677, outside a signed 64-bit nanosecond
// count, so the formatter must not go through nanoseconds.
INSTANTIATE_TEST_SUITE_P(
    Times, ISO8601Format,
    testing::Values(
        FormatCase{"Epoch", TimePoint{}, "1970-01-01T00:00:00Z"},
        FormatCase{"WholeSecond", kLeapDay, "2024-02-29T12:34:56Z"},
        FormatCase{"HalfSecond", kLeapDay + 500ms, "2024-02-29T12:34:56.500Z"},
        FormatCase{"OneMillisecond", kLeapDay + 1ms, "2024-02-29T12:34:56.001Z"},
        FormatCase{"TruncatesBelowMilliseconds", kLeapDay + 999999us, "2024-02-29T12:34:56.999Z"},
        FormatCase{"LessThanAMillisecondIsAWholeSecond", kLeapDay + 500us, "2024-02-29T12:34:56Z"},
        FormatCase{"BeforeEpoch", TimePoint{} - 1ms, "1969-12-31T23:59:59.999Z"},
        FormatCase{"EndOfYear", sys_days{2023y / December / 31} + 23h + 59min + 59s,
                   "2023-12-31T23:59:59Z"},
        FormatCase{"FirstInstant", earliestTime, "0001-01-01T00:00:00Z"},
        FormatCase{"LastInstant", latestTime, "9999-12-31T23:59:59.999Z"},
        FormatCase{"BeforeTheNanosecondClock", sys_days{1600y / March / 1} + 1ms,
                   "1600-03-01T00:00:00.001Z"},
        FormatCase{"FarFutureExpiry", sys_days{3000y / January / 1}, "3000-01-01T00:00:00Z"}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Times whose year falls outside 0001 to 9999 cannot be written with four digits, so formatting
// must throw EncodingError. PermittedTab's encode passes that error on rather than writing a bad
// date.
TEST(ISO8601Format, RefusesTimesWithoutAFourDigitYear) {
    for (const TimePoint outside : {TimePoint::min(), TimePoint::max(), earliestTime - 1ms,
                                    latestTime + 1ms}) {
        EXPECT_THROW(formatISO8601(outside), EncodingError) << outside.time_since_epoch().count();
    }
    EXPECT_THROW(PermittedTab("e", 1, "u", "t", "o", TimePoint::min()).encode(), EncodingError);
}

TEST(ISO8601Format, EveryCoveredMillisecondReadsBackToItself) {
    // The range length in milliseconds, the unit of TimePoint.
    const std::int64_t span = (latestTime - earliestTime).count();
    std::vector<TimePoint> times = {earliestTime, latestTime, TimePoint{}};
    // A deterministic spread over the whole range, with arbitrary milliseconds.
    for (std::int64_t i = 1; i < 2000; ++i)
        times.push_back(earliestTime + milliseconds{(span / 2000) * i + (i * 7919) % 1000});
    for (const TimePoint time : times) {
        const std::string formatted = formatISO8601(time);
        // ASSERT stops at the first mismatch rather than reporting up to two thousand of them.
        ASSERT_EQ(parseISO8601(formatted), time) << formatted;
    }
}

// Any number of fraction digits is accepted and cut down to milliseconds: .5 is 500 ms, .05 is 50
// ms, and .123456789 is 123 ms, not rounded.
TEST(ISO8601Parse, AcceptsAnyNumberOfFractionDigits) {
    const struct {
        const char* text;
        TimePoint expected;
    } cases[] = {
        {"2024-02-29T12:34:56.5Z", kLeapDay + 500ms},
        {"2024-02-29T12:34:56.05Z", kLeapDay + 50ms},
        {"2024-02-29T12:34:56.123456789Z", kLeapDay + 123ms},
        {"2024-02-29T12:34:56.000Z", kLeapDay},
    };
    for (const auto& c : cases) EXPECT_EQ(parseISO8601(c.text), c.expected) << c.text;
}

// Parsing returns nullopt instead of throwing. It needs the exact form YYYY-MM-DDTHH:MM:SS, an
// optional fraction with at least one digit, and an uppercase Z, with nothing before or after.
// Years must have four digits and lie from 0001 up, with no sign. Calendar checks reject February
// 29 in a non-leap year and April 31. Hour 24, minute 60 and second 60 are all refused.
TEST(ISO8601Parse, RejectsOtherText) {
    for (const char* bad : {"", "yesterday", "2024-02-29", "2024-02-29T12:34:56",
                            "2024-02-29T12:34:56+00:00", "2024-02-29T12:34:56z",
                            "2024-02-29 12:34:56Z", " 2024-02-29T12:34:56Z",
                            "2024-02-29T12:34:56Z ", "2024-02-29T12:34:56.Z",
                            "2024-02-29T12:34Z", "24-02-29T12:34:56Z", "2024-2-29T12:34:56Z",
                            "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
                            "2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z",
                            "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
                            "2024-01-01T00:00:60Z", "99999-01-01T00:00:00Z",
                            "2024-01-01T0a:00:00Z", "0000-12-31T23:59:59Z",
                            "-0001-01-01T00:00:00Z", "10000-01-01T00:00:00Z",
                            "+2024-01-01T00:00:00Z"}) {
        EXPECT_EQ(parseISO8601(bad), std::nullopt) << '"' << bad << '"';
    }
}

// ---- PermittedTab

PermittedTab sampleTab(std::optional<TimePoint> expiresAt = std::nullopt) {
    // Fixed members with permittedAt on a whole second. Only the expiry varies, and it is absent
    // by default.
    return PermittedTab("ext-1", 42, "https://example.com/a", "Example", "https://example.com",
                        kLeapDay, expiresAt);
}

TEST(PermittedTabRecord, RoundTripsWithAndWithoutExpiry) {
    // 12:34:56 plus 90 minutes and 250 ms gives 14:04:56.250. permittedAt has no milliseconds, so
    // its text carries no fraction.
    const auto withExpiry = sampleTab(kLeapDay + 90min + 250ms);
    const auto encoded = withExpiry.encode();
    EXPECT_EQ(encoded, json::parse(R"({"extensionId":"ext-1","tabId":42,
        "url":"https://example.com/a","title":"Example","origin":"https://example.com",
        "permittedAt":"2024-02-29T12:34:56Z","expiresAt":"2024-02-29T14:04:56.250Z"})"));
    // Equality covers every member, so a decoded record equal to the original shows that nothing
    // was lost.
    EXPECT_EQ(PermittedTab::decode(encoded), withExpiry);

    const auto withoutExpiry = sampleTab();
    EXPECT_FALSE(withoutExpiry.encode().contains("expiresAt"));
    EXPECT_EQ(PermittedTab::decode(withoutExpiry.encode()), withoutExpiry);
}

TEST(PermittedTabRecord, MissingOrNullExpiryIsAbsentAndNotWrittenBack) {
    // Both inputs must give no expiry, and encoding must leave the key out rather than write null.
    for (const auto& input : {tabWithout("expiresAt"), tabWith("expiresAt", nullptr)}) {
        const auto decoded = PermittedTab::decode(input);
        EXPECT_FALSE(decoded.expiresAt());
        EXPECT_FALSE(decoded.encode().contains("expiresAt")) << decoded.encode().dump();
    }
}

TEST(PermittedTabRecord, UnknownKeysAreDropped) {
    // An unknown key is not an error, and it must not be carried into the encoded form.
    const auto decoded = PermittedTab::decode(tabWith("favicon", "x.png"));
    EXPECT_FALSE(decoded.encode().contains("favicon"));
}

// A copy must not share state with its source: after five setters change it, the original still
// equals a fresh sampleTab.
TEST(PermittedTabRecord, SettersChangeOnlyTheirCopy) {
    const auto original = sampleTab();
    auto changed = original;
    changed.setUrl("https://example.org/");
    changed.setTitle("Other");
    changed.setOrigin("https://example.org");
    changed.setPermittedAt(kLeapDay + 1s);
    changed.setExpiresAt(kLeapDay + 1h);
    // permittedAt + 1s gives 12:34:57, and kLeapDay + 1h gives the expiry 13:34:56.
    EXPECT_EQ(changed.encode(), json::parse(R"({"extensionId":"ext-1","tabId":42,
        "url":"https://example.org/","title":"Other","origin":"https://example.org",
        "permittedAt":"2024-02-29T12:34:57Z","expiresAt":"2024-02-29T13:34:56Z"})"));
    EXPECT_EQ(original, sampleTab());
    // Setting nullopt must clear the expiry, not leave the old value.
    changed.setExpiresAt(std::nullopt);
    EXPECT_FALSE(changed.expiresAt());
}

// A tab counts as expired once now has reached expiresAt: expiry equal to now is expired, one
// millisecond later is not, and no expiry never expires.
TEST(PermittedTabExpiry, ComparesWithTheGivenNow) {
    const TimePoint now = kLeapDay;
    const struct {
        const char* name;
        std::optional<TimePoint> expiresAt;
        bool expired;
    } cases[] = {
        {"no expiry", std::nullopt, false},
        {"expires exactly now", now, true},
        {"expired a millisecond ago", now - 1ms, true},
        {"expired long ago", now - 24h, true},
        {"expires in a millisecond", now + 1ms, false},
        {"expires tomorrow", now + 24h, false},
    };
    for (const auto& c : cases) EXPECT_EQ(sampleTab(c.expiresAt).isExpired(now), c.expired) << c.name;
    // The clock may be finer than the record.
    const sys_time<nanoseconds> fineNow = now;
    EXPECT_FALSE(sampleTab(now).isExpired(fineNow - 1ns));
    EXPECT_TRUE(sampleTab(now).isExpired(fineNow + 1ns));
}

// Flooring now keeps it in the record's millisecond unit. The one-hour margins leave room for the
// clock to move between this line and the call.
TEST(PermittedTabExpiry, WithoutArgumentUsesTheClock) {
    const auto now = floor<milliseconds>(system_clock::now());
    EXPECT_TRUE(sampleTab(now - 1h).isExpired());
    EXPECT_FALSE(sampleTab(now + 1h).isExpired());
    EXPECT_FALSE(sampleTab().isExpired());
}

// Expiries years outside a nanosecond clock's range must still compare correctly. Cases after 2262
// stay unexpired and cases before 1677 are expired, whether now is the default,
// system_clock::now(), or the nanosecond epoch. Converting such an expiry to nanoseconds would
// overflow.
TEST(PermittedTabExpiry, HoldsForEveryYearAgainstTheNanosecondClock) {
    // The system clock counts nanoseconds, which end in 1677 and 2262; the record's years do not.
    const struct {
        const char* name;
        TimePoint expiresAt;
        bool expired;
    } cases[] = {
        {"the last instant", latestTime, false},
        {"9999", sys_days{9999y / January / 1}, false},
        {"2263", sys_days{2263y / January / 1}, false},
        {"1676", sys_days{1676y / December / 31}, true},
        {"1500", sys_days{1500y / June / 1}, true},
        {"the first instant", earliestTime, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sampleTab(c.expiresAt).isExpired(), c.expired) << c.name;
        EXPECT_EQ(sampleTab(c.expiresAt).isExpired(system_clock::now()), c.expired) << c.name;
        EXPECT_EQ(sampleTab(c.expiresAt).isExpired(sys_time<nanoseconds>{}), c.expired) << c.name;
    }
}

// Changing any single member must break equality and, for these values, also change the hash. The
// two members without setters are varied through the constructor, the rest on copies of base.
TEST(PermittedTabIdentity, EveryMemberTakesPartInEquality) {
    const auto base = sampleTab(kLeapDay + 1h);
    const std::vector<std::pair<const char*, PermittedTab>> variants = {
        {"extensionId", PermittedTab("ext-2", 42, base.url(), base.title(), base.origin(),
                                     base.permittedAt(), base.expiresAt())},
        {"tabId", PermittedTab("ext-1", 43, base.url(), base.title(), base.origin(),
                               base.permittedAt(), base.expiresAt())},
        {"url", [&] { auto t = base; t.setUrl("https://example.com/b"); return t; }()},
        {"title", [&] { auto t = base; t.setTitle("Other"); return t; }()},
        {"origin", [&] { auto t = base; t.setOrigin("https://example.org"); return t; }()},
        {"permittedAt", [&] { auto t = base; t.setPermittedAt(kLeapDay + 1ms); return t; }()},
        {"expiresAt", [&] { auto t = base; t.setExpiresAt(kLeapDay + 2h); return t; }()},
        {"expiresAt absent", [&] { auto t = base; t.setExpiresAt(std::nullopt); return t; }()},
    };
    for (const auto& [member, other] : variants) {
        EXPECT_FALSE(base == other) << member;
        // Asks for different hashes for these particular values, so a hash that ignored any member
        // would fail here.
        EXPECT_NE(std::hash<PermittedTab>{}(base), std::hash<PermittedTab>{}(other)) << member;
    }
}

TEST(PermittedTabIdentity, EqualRecordsHashAlike) {
    const auto a = sampleTab();
    const auto b = PermittedTab::decode(sampleTab().encode());
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<PermittedTab>{}(a), std::hash<PermittedTab>{}(b));
    // a and b are equal and so count once, while the tab with an expiry is a separate element,
    // giving 2.
    const std::unordered_set<PermittedTab> set = {a, b, sampleTab(kLeapDay)};
    EXPECT_EQ(set.size(), 2u);
}

// An absent expiry must differ from an expiry at the epoch, both in equality and in hash.
TEST(PermittedTabIdentity, AbsentExpiryHashesUnlikeTheEpoch) {
    // An absent value must not be folded into the same number as a present zero.
    EXPECT_NE(std::hash<PermittedTab>{}(sampleTab()),
              std::hash<PermittedTab>{}(sampleTab(TimePoint{})));
    EXPECT_NE(sampleTab(), sampleTab(TimePoint{}));
}

// ---- ExtensionMessage

// The case that a message holds, as its payload's alternative.
template <class Case>
std::size_t caseIndex() {
    // Builds a Payload holding a default-built Case and reads its index(), so tests need not
    // hard-code alternative positions. It needs Case to be default-constructible.
    return ExtensionMessage::Payload(std::in_place_type<Case>).index();
}

// One object carries the members of every case, so only "type" can decide the outcome. Each exact
// text must select its case and be written back unchanged. Variants in case, separator or spacing,
// an empty text and a prefix must fail as dataCorrupted at "/type".
TEST(ExtensionMessageType, OnlyTheExactTextOfACaseDecodes) {
    // The values of every case, so that only "type" can be what fails.
    json values = json::parse(R"({"extensionId":"e","version":"1","tabId":7,"url":"u","title":"t",
        "origin":"o","reason":"r","id":"1"})");
    const std::pair<const char*, std::size_t> texts[] = {
        {"hello", caseIndex<ExtensionMessage::Hello>()},
        {"tab_permitted", caseIndex<ExtensionMessage::TabPermitted>()},
        {"tab_revoked", caseIndex<ExtensionMessage::TabRevoked>()},
        {"tab_updated", caseIndex<ExtensionMessage::TabUpdated>()},
        {"tab_closed", caseIndex<ExtensionMessage::TabClosed>()},
        {"response", caseIndex<ExtensionMessage::Response>()},
    };
    for (const auto& [name, index] : texts) {
        // The same object is reused and its "type" overwritten on each pass, so every case sees
        // the same other members.
        values["type"] = name;
        const auto message = ExtensionMessage::decode(values);
        EXPECT_EQ(message.payload().index(), index) << name;
        EXPECT_EQ(message.encode()["type"], name);
    }
    for (const char* other : {"Hello", "HELLO", "tab-closed", "tabClosed", "tab_closed ", "", "res"}) {
        values["type"] = other;
        try {
            ExtensionMessage::decode(values);
            ADD_FAILURE() << '"' << other << "\" decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), Kind::dataCorrupted) << other;
            EXPECT_EQ(pathText(error.codingPath()), "/type") << other;
        }
    }
}

struct MessageCase {
    const char* name;
    ExtensionMessage message;
    std::size_t caseIndex;
    const char* json;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.name;
}

class ExtensionMessageRoundTrip : public testing::TestWithParam<MessageCase> {};

TEST_P(ExtensionMessageRoundTrip, EncodesFlatAndDecodesBack) {
    const auto& param = GetParam();
    // First checks that the factory built the intended case, then that encoding gives the expected
    // text. Comparing dumped text makes the literal's key order irrelevant.
    EXPECT_EQ(param.message.payload().index(), param.caseIndex);
    const auto expected = json::parse(param.json);
    EXPECT_EQ(text(param.message.encode()), text(expected));
    // Decoding the expected JSON must pick the same case and encode back to the same text, which
    // closes the round trip.
    const auto decoded = ExtensionMessage::decode(expected);
    EXPECT_EQ(decoded.payload().index(), param.caseIndex);
    EXPECT_EQ(text(decoded.encode()), text(expected));
}

// The messages are flat: type sits beside the case's members, not wrapped around them. Optional
// members such as profileLabel, expiresAt, result and error are left out when absent. The expiry
// kLeapDay + 5ms is written as .005Z.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionMessageRoundTrip,
    testing::Values(
        MessageCase{"HelloFull", ExtensionMessage::hello("ext", "1.2.0", "Work", "chrome"),
                    caseIndex<ExtensionMessage::Hello>(),
                    R"({"type":"hello","extensionId":"ext","version":"1.2.0","profileLabel":"Work","browserKind":"chrome"})"},
        MessageCase{"HelloMinimal", ExtensionMessage::hello("ext", "1.2.0"), caseIndex<ExtensionMessage::Hello>(),
                    R"({"type":"hello","extensionId":"ext","version":"1.2.0"})"},
        MessageCase{"TabPermittedWithExpiry",
                    ExtensionMessage::tabPermitted(3, "https://a/", "A", "https://a",
                                                   kLeapDay + 5ms),
                    caseIndex<ExtensionMessage::TabPermitted>(),
                    R"({"type":"tab_permitted","tabId":3,"url":"https://a/","title":"A","origin":"https://a","expiresAt":"2024-02-29T12:34:56.005Z"})"},
        MessageCase{"TabPermittedWithoutExpiry",
                    ExtensionMessage::tabPermitted(3, "https://a/", "A", "https://a"),
                    caseIndex<ExtensionMessage::TabPermitted>(),
                    R"({"type":"tab_permitted","tabId":3,"url":"https://a/","title":"A","origin":"https://a"})"},
        MessageCase{"TabRevoked", ExtensionMessage::tabRevoked(4, "user"), caseIndex<ExtensionMessage::TabRevoked>(),
                    R"({"type":"tab_revoked","tabId":4,"reason":"user"})"},
        MessageCase{"TabUpdated", ExtensionMessage::tabUpdated(5, "https://b/", "B", "https://b"),
                    caseIndex<ExtensionMessage::TabUpdated>(),
                    R"({"type":"tab_updated","tabId":5,"url":"https://b/","title":"B","origin":"https://b"})"},
        MessageCase{"TabClosed", ExtensionMessage::tabClosed(7), caseIndex<ExtensionMessage::TabClosed>(),
                    R"({"type":"tab_closed","tabId":7})"},
        MessageCase{"ResponseBare", ExtensionMessage::response("r1"), caseIndex<ExtensionMessage::Response>(),
                    R"({"type":"response","id":"r1"})"},
        MessageCase{"ResponseFull",
                    ExtensionMessage::response("r2", AnyCodable(Object{{"ok", true}}),
                                               ErrorPayload("c", "m", std::nullopt,
                                                            std::nullopt, std::nullopt, 9)),
                    caseIndex<ExtensionMessage::Response>(),
                    R"({"type":"response","id":"r2","result":{"ok":true},"error":{"code":"c","message":"m","tabId":9}})"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

TEST(ExtensionMessageDecode, TabClosedCarriesItsTabId) {
    const auto message = ExtensionMessage::decode(json::parse(R"({"type":"tab_closed","tabId":7})"));
    // getIf gives a pointer to the held case, or null when asked for any other case.
    ASSERT_NE(message.getIf<ExtensionMessage::TabClosed>(), nullptr);
    EXPECT_EQ(message.getIf<ExtensionMessage::TabClosed>()->tabId, 7);
    EXPECT_EQ(message.getIf<ExtensionMessage::Hello>(), nullptr);
}

// A missing or null reason must become "unknown" and be written back. Unlike the other optionals,
// it is never absent after decoding.
TEST(ExtensionMessageDecode, MissingOrNullReasonIsUnknown) {
    for (const char* input : {R"({"type":"tab_revoked","tabId":2})",
                              R"({"type":"tab_revoked","tabId":2,"reason":null})"}) {
        const auto message = ExtensionMessage::decode(json::parse(input));
        const auto* revoked = message.getIf<ExtensionMessage::TabRevoked>();
        ASSERT_NE(revoked, nullptr) << input;
        EXPECT_EQ(revoked->tabId, 2);
        EXPECT_EQ(revoked->reason, "unknown");
        EXPECT_EQ(text(message.encode()), R"({"reason":"unknown","tabId":2,"type":"tab_revoked"})");
    }
}

// Nulls in Hello's two optionals and in a Response's result and error count as absent. The
// response then encodes to only id and type.
TEST(ExtensionMessageDecode, NullOptionalsAreAbsent) {
    const auto hello = ExtensionMessage::decode(json::parse(
        R"({"type":"hello","extensionId":"e","version":"1","profileLabel":null,"browserKind":null})"));
    const auto* values = hello.getIf<ExtensionMessage::Hello>();
    ASSERT_NE(values, nullptr);
    EXPECT_FALSE(values->profileLabel);
    EXPECT_FALSE(values->browserKind);

    const auto response = ExtensionMessage::decode(
        json::parse(R"({"type":"response","id":"1","result":null,"error":null})"));
    const auto* reply = response.getIf<ExtensionMessage::Response>();
    ASSERT_NE(reply, nullptr);
    EXPECT_FALSE(reply->result);
    EXPECT_FALSE(reply->error);
    EXPECT_EQ(text(response.encode()), R"({"id":"1","type":"response"})");
}

// Members that belong to other cases, here extensionId and reason, are ignored on decode and left
// out on encode.
TEST(ExtensionMessageDecode, KeysOfOtherCasesAreIgnoredAndNotWrittenBack) {
    const auto message = ExtensionMessage::decode(json::parse(
        R"({"type":"tab_permitted","extensionId":"ext","reason":"x","tabId":1,"url":"u","title":"t","origin":"o"})"));
    EXPECT_NE(message.getIf<ExtensionMessage::TabPermitted>(), nullptr);
    EXPECT_EQ(text(message.encode()),
              R"({"origin":"o","tabId":1,"title":"t","type":"tab_permitted","url":"u"})");
}

// result must decode to an AnyCodable that keeps 1 as an integer and 2.5 as a double. error must
// become an ErrorPayload whose unset tabId stays absent.
TEST(ExtensionMessageDecode, ResponseValuesAreTyped) {
    const auto message = ExtensionMessage::decode(json::parse(
        R"({"type":"response","id":"7","result":[1,2.5],"error":{"code":"c","message":"m","hint":"h"}})"));
    const auto* reply = message.getIf<ExtensionMessage::Response>();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->id, "7");
    ASSERT_TRUE(reply->result);
    EXPECT_EQ(reply->result->value(), Value(Array{1_i64, 2.5}));
    ASSERT_TRUE(reply->error);
    EXPECT_EQ(reply->error->hint(), std::optional<std::string>("h"));
    EXPECT_FALSE(reply->error->tabId());
}

// The expiry text is parsed into a TimePoint: ".5Z" gives kLeapDay + 500ms.
TEST(ExtensionMessageDecode, TabPermittedExpiryIsAPointInTime) {
    const auto message = ExtensionMessage::decode(json::parse(
        R"({"type":"tab_permitted","tabId":1,"url":"u","title":"t","origin":"o","expiresAt":"2024-02-29T12:34:56.5Z"})"));
    const auto* permitted = message.getIf<ExtensionMessage::TabPermitted>();
    ASSERT_NE(permitted, nullptr);
    EXPECT_EQ(permitted->expiresAt, kLeapDay + 500ms);
}

}  // namespace
