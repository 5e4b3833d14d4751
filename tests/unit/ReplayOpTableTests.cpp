/*
 * Tests for `replayCall`, which turns a recorded step object and a tab id into a method name and a
 * parameter object. Each op maps to one `*_tab` method. Parameters are copied or derived from step
 * keys only when they have the expected JSON type, defaults are filled in, and `tabId` always
 * comes from the argument rather than from the step. Steps without a usable `op`, with an unknown
 * op or without a required key throw a `ReplayStepError` whose `object()` carries an error code
 * and a message. The file also tests the numeric readers `doubleValue` and `intValue`, and the
 * flow shape check `isReplayableFlow`.
 */
#include "plr/Flows/Replay.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace plr {
namespace {

// One row of the op table: the step's JSON text, the method it must map to, and the expected
// parameters without `tabId`.
struct OpCase {
    const char* name;
    const char* step;
    const char* method;
    const char* params;  // besides "tabId" 7
};

// Makes gtest print a failing row by its name rather than by its pointers.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class ReplayOpTable : public ::testing::TestWithParam<OpCase> {};

TEST_P(ReplayOpTable, BuildsTheMethodAndParameters) {
    const OpCase& c = GetParam();
    // The tab id is passed separately as 7. Whatever `tabId` the step holds is ignored, as the
    // `StepTabIdIgnored` row shows.
    const ReplayCall call = replayCall(7, JSON::parse(c.step));
    EXPECT_EQ(call.method, c.method);
    // Wait rows: a text selector wins and `ms` is ignored. `hidden` is sent only when true.
    // `timeoutMs` defaults to 10000, and a number outside the 64-bit range (1e300) also falls back
    // to it. Fractions are truncated, so 2500.7 gives 2500 and 250.9 gives 250.
    JSON expected = JSON::parse(c.params);
    // Added here so that each row can omit the tab id, which is the same for every call.
    expected["tabId"] = 7;
    // Whole-object equality, so any extra or missing key fails. Keys a step has but an op does not
    // use, such as `other`, `to` or `out`, must be dropped.
    EXPECT_EQ(call.params, expected);
}

// Read: `format` `"markdown"` or a boolean `asMarkdown` true gives `asMarkdown`, `keepImages`
// false is left out, and a non-text `selector` is dropped. Click and drag pass their known keys
// through with any JSON value, including null, false and text numbers. Fill defaults `value` to
// `""` when it is absent or not text. Key modifiers are split on commas with blanks trimmed and
// empty entries dropped, and a non-text list is left out. Scroll maps `dx`/`dy` to
// `deltaX`/`deltaY` with default 0, and ignores text and booleans.
INSTANTIATE_TEST_SUITE_P(
    Ops, ReplayOpTable,
    ::testing::Values(
        OpCase{"ReadMarkdownByFormat", R"({"op":"read","format":"markdown","selector":"main","keepImages":false})",
               "read_tab", R"({"selector":"main","asMarkdown":true})"},
        OpCase{"ReadFlags", R"({"op":"read","format":"json","asMarkdown":true,"keepImages":true,"selector":5})",
               "read_tab", R"({"asMarkdown":true,"keepImages":true})"},
        OpCase{"ReadFormatNotText", R"({"op":"read","format":1,"asMarkdown":"true"})", "read_tab", R"({})"},
        OpCase{"ScreenshotClip", R"({"op":"screenshot","clip":{"x":1,"y":2},"out":"a.png"})", "screenshot_tab",
               R"({"clip":{"x":1,"y":2}})"},
        OpCase{"ScreenshotClipNotObject", R"({"op":"screenshot","clip":[1]})", "screenshot_tab", R"({})"},
        OpCase{"ClickPassThrough", R"({"op":"click","selector":null,"id":"3","all":false,"grid":"2x2","limit":9,"x":1.5,"y":-2,"other":1})",
               "click_tab", R"({"selector":null,"id":"3","all":false,"grid":"2x2","limit":9,"x":1.5,"y":-2})"},
        OpCase{"ClickWithoutTarget", R"({"op":"click"})", "click_tab", R"({})"},
        OpCase{"FillWithoutValue", R"({"op":"fill","selector":"#q"})", "fill_tab", R"({"selector":"#q","value":""})"},
        OpCase{"FillValueNotText", R"({"op":"fill","selector":"","value":3})", "fill_tab", R"({"selector":"","value":""})"},
        OpCase{"Replace", R"({"op":"replace","selector":"#a","html":"<b>x<\/b>"})", "replace_tab",
               R"({"selector":"#a","html":"<b>x</b>"})"},
        OpCase{"Type", R"({"op":"type","text":"hello world"})", "type_tab", R"({"text":"hello world"})"},
        OpCase{"KeyModifiersSplit", R"({"op":"key","key":"Enter","modifiers":" ctrl,,shift ,"})", "key_tab",
               R"({"key":"Enter","modifiers":["ctrl","shift"]})"},
        OpCase{"KeyModifiersNotText", R"({"op":"key","key":"a","modifiers":["ctrl"]})", "key_tab", R"({"key":"a"})"},
        OpCase{"Navigate", R"({"op":"navigate","url":"https://x.example/"})", "navigate_tab",
               R"({"url":"https://x.example/"})"},
        OpCase{"ScrollDefaults", R"({"op":"scroll"})", "scroll_tab", R"({"deltaX":0,"deltaY":0})"},
        OpCase{"ScrollValues", R"({"op":"scroll","dx":-1.5,"dy":800,"atX":10,"atY":"5"})", "scroll_tab",
               R"({"deltaX":-1.5,"deltaY":800,"atX":10})"},
        OpCase{"ScrollBooleansAreAbsent", R"({"op":"scroll","dx":true,"atY":false})", "scroll_tab",
               R"({"deltaX":0,"deltaY":0})"},
        OpCase{"DragPassThrough", R"({"op":"drag","fromSelector":"#a","toX":3,"steps":"12","to":1})", "drag_tab",
               R"({"fromSelector":"#a","toX":3,"steps":"12"})"},
        OpCase{"UploadPathAsStored", R"({"op":"upload","selector":"#f","file":"~/missing.txt"})", "upload_tab",
               R"({"selector":"#f","file":"~/missing.txt"})"},
        OpCase{"WaitSelectorIgnoresMs", R"({"op":"wait","selector":"#s","ms":300})", "wait_tab",
               R"({"selector":"#s","timeoutMs":10000})"},
        OpCase{"WaitHiddenOnlyWhenTrue", R"({"op":"wait","selector":"#s","hidden":true,"timeout":2500.7})", "wait_tab",
               R"({"selector":"#s","hidden":true,"timeoutMs":2500})"},
        OpCase{"WaitHiddenFalseNotSent", R"({"op":"wait","selector":"#s","hidden":false})", "wait_tab",
               R"({"selector":"#s","timeoutMs":10000})"},
        OpCase{"WaitSleep", R"({"op":"wait","ms":250.9,"timeout":1e300})", "wait_tab",
               R"({"sleepMs":250,"timeoutMs":10000})"},
        OpCase{"WaitNothing", R"({"op":"wait","selector":1,"ms":"5"})", "wait_tab", R"({"timeoutMs":10000})"},
        OpCase{"StepTabIdIgnored", R"({"op":"type","text":"x","tabId":99})", "type_tab", R"({"text":"x"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// One rejected step and the `error` code and `message` its exception must carry.
struct BadStep {
    const char* name;
    const char* step;
    const char* error;
    const char* message;
};

void PrintTo(const BadStep& c, std::ostream* os) { *os << c.name; }

class ReplayBadStep : public ::testing::TestWithParam<BadStep> {};

TEST_P(ReplayBadStep, IsRefusedWithItsErrorObject) {
    const BadStep& c = GetParam();
    // Only a `ReplayStepError` is caught. Any other exception escapes the test body and fails it,
    // as does a call that returns normally.
    try {
        replayCall(7, JSON::parse(c.step));
        ADD_FAILURE() << "accepted";
    } catch (const ReplayStepError& error) {
        EXPECT_EQ(error.object(), JSON({{"error", c.error}, {"message", c.message}}));
    }
}

// A missing or non-text `op` is `invalid_step`, and op names match case-sensitively. An unknown op
// is reported before any key of the step is checked. Required keys are checked in order, so a
// replace step with neither key names `selector`, not `html`.
INSTANTIATE_TEST_SUITE_P(
    Steps, ReplayBadStep,
    ::testing::Values(BadStep{"Empty", "{}", "invalid_step", "step is missing op"},
                      BadStep{"OpNotText", R"({"op":1})", "invalid_step", "step is missing op"},
                      BadStep{"CapitalOp", R"({"op":"READ"})", "unknown_replay_op", "Unknown replay op: READ"},
                      BadStep{"Revoke", R"({"op":"revoke"})", "unknown_replay_op", "Unknown replay op: revoke"},
                      BadStep{"UnknownBeforeKeys", R"({"op":"nope","selector":1})", "unknown_replay_op",
                              "Unknown replay op: nope"},
                      BadStep{"FillNoSelector", R"({"op":"fill","value":"v"})", "invalid_step",
                              "fill step requires selector"},
                      BadStep{"ReplaceNoHtml", R"({"op":"replace","selector":"#a"})", "invalid_step",
                              "replace step requires html"},
                      BadStep{"ReplaceNeitherNamesSelector", R"({"op":"replace"})", "invalid_step",
                              "replace step requires selector"},
                      BadStep{"TypeTextNotText", R"({"op":"type","text":5})", "invalid_step", "type step requires text"},
                      BadStep{"KeyNull", R"({"op":"key","key":null})", "invalid_step", "key step requires key"},
                      BadStep{"NavigateNoUrl", R"({"op":"navigate"})", "invalid_step", "navigate step requires url"},
                      BadStep{"UploadNoFile", R"({"op":"upload","selector":"#f"})", "invalid_step",
                              "upload step requires file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Integer, unsigned and floating JSON numbers are accepted. The unsigned 18446744073709551615
// becomes its nearest double, 2^64. Booleans, text, null and a missing key give no value.
TEST(ReplayNumbers, DoubleValueTakesNumbersOnly) {
    const JSON object = JSON::parse(R"({"i":3,"u":18446744073709551615,"f":-0.25,"b":true,"t":"1","n":null})");
    EXPECT_EQ(doubleValue(object, "i"), 3.0);
    EXPECT_EQ(doubleValue(object, "u"), 18446744073709551615.0);
    EXPECT_EQ(doubleValue(object, "f"), -0.25);
    for (const char* key : {"b", "t", "n", "missing"}) EXPECT_EQ(doubleValue(object, key), std::nullopt) << key;
}

// Truncates toward zero, so 2500.7 gives 2500 and -2.9 gives -2, and it accepts only results
// inside the signed 64-bit range. The limits are 2^63 (`over`), 1e300 and -9.3e18, which lies
// below -9223372036854775808.
TEST(ReplayNumbers, IntValueTruncatesFiniteNumbersInRange) {
    const JSON object = JSON::parse(R"({"i":-42,"f":2500.7,"g":-2.9,"big":1e300,"edge":9223372036854775807,
                                        "over":9223372036854775808,"low":-9223372036854775808,"lowf":-9.3e18,
                                        "b":false,"t":"7"})");
    EXPECT_EQ(intValue(object, "i"), -42);
    EXPECT_EQ(intValue(object, "f"), 2500);
    EXPECT_EQ(intValue(object, "g"), -2);
    EXPECT_EQ(intValue(object, "edge"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(intValue(object, "low"), std::numeric_limits<std::int64_t>::min());
    for (const char* key : {"big", "over", "lowf", "b", "t", "missing"})
        EXPECT_EQ(intValue(object, key), std::nullopt) << key;
    // 9223372036854774784 is 2^63 − 1024, the largest double below 2^63, so it fits. The double
    // 2^63 itself is one past the maximum.
    EXPECT_EQ(intValue(JSON{{"x", 9223372036854774784.0}}, "x"), 9223372036854774784);
    EXPECT_EQ(intValue(JSON{{"x", 9223372036854775808.0}}, "x"), std::nullopt);
}

// A replayable flow is a top-level object whose `steps` is an array in which every element is an
// object. An empty array and extra top-level keys are allowed.
TEST(ReplayFlowShape, StepsMustBeAnArrayOfObjects) {
    for (const char* flow : {R"({"steps":[]})", R"({"steps":[{}],"x":1})"}) EXPECT_TRUE(isReplayableFlow(JSON::parse(flow)));
    for (const char* flow : {R"([{"steps":[]}])", R"({})", R"({"steps":{}})", R"({"steps":[{},"x"]})", R"({"steps":null})"})
        EXPECT_FALSE(isReplayableFlow(JSON::parse(flow))) << flow;
}

} // namespace
} // namespace plr
