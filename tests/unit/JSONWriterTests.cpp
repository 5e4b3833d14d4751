/*
 * Pins writeJSON's compact and pretty output byte for byte, its refusal of values that have no
 * JSON text, and the exact round trip of the doubles it writes. It also checks exactInt64's
 * conversion of JSON numbers. Each WriterCase carries a value and both expected texts. Its name
 * serves as the parameterized test's suffix and as its printed form through PrintTo.
 */
#include "plr/Client/JSONWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace plr {
namespace {

// The name must be a unique C++ identifier, because the suite's name generator turns it into the
// test name.
struct WriterCase {
    const char* name;
    JSON value;
    const char* compact;
    const char* pretty;
};

// GoogleTest finds PrintTo by argument-dependent lookup. It prints the case name in failure
// messages instead of a raw byte dump of the struct.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class JSONWriterCases : public ::testing::TestWithParam<WriterCase> {};

TEST_P(JSONWriterCases, WritesBothStylesByteForByte) {
    const auto& c = GetParam();
    EXPECT_EQ(writeJSON(c.value, JSONStyle::compact), c.compact);
    EXPECT_EQ(writeJSON(c.value, JSONStyle::pretty), c.pretty);
}

INSTANTIATE_TEST_SUITE_P(
    Values, JSONWriterCases,
    ::testing::Values(
        WriterCase{"sortedKeysNested",
                   JSON::parse(R"({"b":[1,{"d":true,"c":null}],"a":"x"})"),
                   R"({"a":"x","b":[1,{"c":null,"d":true}]})",
                   "{\n  \"a\" : \"x\",\n  \"b\" : [\n    1,\n    {\n      \"c\" : null,\n      \"d\" : true\n    }\n  ]\n}"},
        WriterCase{"keysInByteOrder", JSON::parse(R"({"b":1,"B":2,"é":3,"a":4})"), "{\"B\":2,\"a\":4,\"b\":1,\"é\":3}",
                   "{\n  \"B\" : 2,\n  \"a\" : 4,\n  \"b\" : 1,\n  \"é\" : 3\n}"},
        WriterCase{"slashEscapedEverywhere", JSON{{"u/rl", "https://a.example/x"}},
                   R"({"u\/rl":"https:\/\/a.example\/x"})", "{\n  \"u\\/rl\" : \"https:\\/\\/a.example\\/x\"\n}"},
        WriterCase{"escapesAndUTF8", JSON::array({"q\"b\\\n\t\r\b\f\x01\x1f", "日本語 ✓", "\x7f"}),
                   "[\"q\\\"b\\\\\\n\\t\\r\\b\\f\\u0001\\u001f\",\"日本語 ✓\",\"\x7f\"]",
                   "[\n  \"q\\\"b\\\\\\n\\t\\r\\b\\f\\u0001\\u001f\",\n  \"日本語 ✓\",\n  \"\x7f\"\n]"},
        WriterCase{"numbers", JSON::array({800, -3, 0.5, 800.0, 1e300, -0.25, 18446744073709551615ull, 0.1}),
                   "[800,-3,0.5,800,1e+300,-0.25,18446744073709551615,0.1]",
                   "[\n  800,\n  -3,\n  0.5,\n  800,\n  1e+300,\n  -0.25,\n  18446744073709551615,\n  0.1\n]"},
        WriterCase{"emptyContainers", JSON{{"a", JSON::array()}, {"o", JSON::object()}}, R"({"a":[],"o":{}})",
                   "{\n  \"a\" : [],\n  \"o\" : {}\n}"},
        WriterCase{"scalarTopLevel", JSON("a/b"), R"("a\/b")", R"("a\/b")"}),
    [](const auto& info) { return std::string(info.param.name); });

// NaN, infinity, and invalid UTF-8 in either a string value or a key must all throw
// JSONWriteError. The failure message uses dump with the replace error handler because nlohmann's
// default strict dump would itself throw on these bytes.
TEST(JSONWriter, RefusesValuesWithoutJSONText) {
    for (const JSON& value : {JSON::array({std::nan("")}), JSON{{"x", std::numeric_limits<double>::infinity()}},
                              JSON::array({std::string("\xff\xfe")}), JSON{{std::string("\xc3"), 1}}}) {
        EXPECT_THROW(writeJSON(value, JSONStyle::compact), JSONWriteError) << value.dump(-1, ' ', false,
                                                                                      JSON::error_handler_t::replace);
    }
}

// Each text must parse back to the identical double. This covers a sum with rounding error, the
// smallest subnormal and the largest finite double.
TEST(JSONWriter, ShortestDoublesReadBackExactly) {
    for (const double value : {0.1 + 0.2, 1.0 / 3.0, 123456789.125, 5e-324, 1.7976931348623157e308}) {
        const std::string text = writeJSON(JSON(value), JSONStyle::compact);
        EXPECT_EQ(JSON::parse(text).get<double>(), value) << text;
    }
}

// Only integers and whole doubles inside the int64 range convert, and both range ends are
// accepted. 2^63, as unsigned or as double, is one past the top and is refused. Strings, booleans,
// null and arrays are refused even when they hold 5.
TEST(ExactInt64, AcceptsOnlyNumbersWithAnExactIntegerValue) {
    EXPECT_EQ(exactInt64(JSON(5)), 5);
    EXPECT_EQ(exactInt64(JSON(-5)), -5);
    EXPECT_EQ(exactInt64(JSON(5.0)), 5);
    EXPECT_EQ(exactInt64(JSON(9223372036854775807ull)), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(exactInt64(JSON(-9223372036854775807ll - 1)), std::numeric_limits<std::int64_t>::min());
    for (const JSON& value : {JSON(5.5), JSON(9223372036854775808ull), JSON(9223372036854775808.0), JSON("5"),
                              JSON(true), JSON(nullptr), JSON::array({5})})
        EXPECT_EQ(exactInt64(value), std::nullopt) << value.dump();
}

} // namespace
} // namespace plr
