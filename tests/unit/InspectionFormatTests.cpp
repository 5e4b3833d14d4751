// The pure pieces of the inspection commands: Markdown tables, the annotation listing, screenshot
// labels and strict Base64.
#include "plr/Inspection/Annotate.hpp"
#include "plr/Inspection/Screenshot.hpp"
#include "plr/Inspection/Table.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace plr {
namespace {

// tablesOf wraps one table object in the {"tables": [table]} shape that tableMarkdown reads. The
// Shapes cases show that only the first element of that array is ever rendered.
JSON tablesOf(JSON table) { return JSON{{"tables", JSON::array({std::move(table)})}}; }

// The column count comes from the longest row, not from the headers. Two headers and a three-cell
// row give three columns, so the missing header becomes "Column 3" and shorter rows are padded
// with empty cells. A pipe is escaped as "\|", a newline in a cell becomes a space ("a\nb" gives
// "a b"), and the last row has no trailing newline.
TEST(TableMarkdown, WorkedExample) {
    const JSON result = tablesOf({{"headers", {"Name", "Qty|Unit"}},
                                  {"rows", {{"apple", "3"}, {"pear"}, {"a\nb", "x|y", "extra"}}}});
    EXPECT_EQ(tableMarkdown(result), "| Name | Qty\\|Unit | Column 3 |\n"
                                     "| --- | --- | --- |\n"
                                     "| apple | 3 |  |\n"
                                     "| pear |  |  |\n"
                                     "| a b | x\\|y | extra |");
}

TEST(TableMarkdown, Shapes) {
    struct Case {
        const char* name;
        // The result is optional so that the "absent" case can pass std::nullopt exactly as a
        // caller would.
        std::optional<JSON> result;
        std::string markdown;
    };
    // This second table exists only to show that a later table is ignored.
    const JSON second = {{"headers", {"Other"}}, {"rows", JSON::array()}};
    // An empty header is replaced by "Column N" for its position. A single non-string cell drops
    // every row but keeps the headers. A single null header drops all headers and numbers every
    // column. A header of spaces is not empty and stays. Backslash and tab pass through unescaped.
    // Every malformed shape renders as the empty string rather than failing.
    const std::vector<Case> cases = {
        {"headers only, one empty", tablesOf({{"headers", {"A", ""}}}), "| A | Column 2 |\n| --- | --- |"},
        {"rows only", tablesOf({{"rows", {{"1", "2", "3"}}}}), "| Column 1 | Column 2 | Column 3 |\n| --- | --- | --- |\n| 1 | 2 | 3 |"},
        {"number among cells drops every row", tablesOf({{"headers", {"A"}}, {"rows", {{"1"}, {"2", 3}}}}), "| A |\n| --- |"},
        {"null among headers names every column",
         tablesOf(JSON::parse(R"({"headers": ["A", null], "rows": [["1", "2"]]})")),
         "| Column 1 | Column 2 |\n| --- | --- |\n| 1 | 2 |"},
        {"spaces-only header is kept, backslash and tab stay", tablesOf({{"headers", {" "}}, {"rows", {{"a\\\tb "}}}}),
         "|   |\n| --- |\n| a\\\tb  |"},
        {"only the first table", JSON{{"tables", {{{"headers", {"First"}}}, second}}}, "| First |\n| --- |"},
        {"empty tables", JSON{{"tables", JSON::array()}}, ""},
        {"neither headers nor rows", tablesOf(JSON::object()), ""},
        {"a table that is not an object", JSON{{"tables", {{{"headers", {"A"}}}, 5}}}, ""},
        {"tables not an array", JSON{{"tables", JSON::object()}}, ""},
        {"not an object", JSON::array(), ""},
        {"absent", std::nullopt, ""},
    };
    // Streaming c.name into the assertion names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(tableMarkdown(c.result), c.markdown) << c.name;
}

TEST(AnnotationListing, HeaderAndLines) {
    const JSON one = {{"enabled", true},
                      {"count", 1},
                      {"annotations",
                       {{{"displayNumber", 1},
                         {"kind", "dom"},
                         {"selector", "button.save"},
                         {"comment", "保存ボタン"},
                         {"viewportRect", {{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}}}}}}};
    // A count of 1 gives the singular "annotation". Each line reads "[number] kind x= y= w= h=
    // selector=", followed by " - comment" when the comment is non-empty.
    EXPECT_EQ(annotationListing(one),
              "annotation mode: on, 1 annotation\n[1] dom x=10 y=20 w=30 h=40 selector=button.save - 保存ボタン\n");
    // Without annotations, only the header line is printed. Its "off" comes from false and the
    // plural from 0.
    EXPECT_EQ(annotationListing(JSON{{"enabled", false}, {"count", 0}}), "annotation mode: off, 0 annotations\n");

    // "yes" is not the boolean true, so the mode reads off. Because count is missing, the header
    // says 0 even though three annotations follow.
    const JSON uncounted = {{"enabled", "yes"},
                            {"annotations",
                             {{{"kind", "screenshot"}, {"viewportRect", {{"x", 120.5}, {"y", 0}}}, {"comment", ""}, {"selector", ""}},
                              {{"displayNumber", "7"}, {"viewportRect", 3}},
                              JSON::object()}}};
    // An entry without displayNumber gets its 1-based position ([1], [3]), while the string "7" is
    // printed as given. Missing rect members print "?", and a rect that is not an object makes all
    // four "?". An empty selector still prints "selector=", a missing one prints nothing, and an
    // empty comment adds no " - ".
    EXPECT_EQ(annotationListing(uncounted), "annotation mode: off, 0 annotations\n"
                                            "[1] screenshot x=120.5 y=0 w=? h=? selector=\n"
                                            "[7] ? x=? y=? w=? h=?\n"
                                            "[3] ? x=? y=? w=? h=?\n");
    // A whole double such as 2.0 counts as 2. An annotations entry that is not an object, like 1,
    // prints no line at all.
    EXPECT_EQ(annotationListing(JSON{{"count", 2.0}, {"annotations", {1}}}), "annotation mode: off, 2 annotations\n");
    // A count that is not a whole number, such as 1.5, falls back to 0.
    EXPECT_EQ(annotationListing(JSON{{"count", 1.5}}), "annotation mode: off, 0 annotations\n");
    // Counts out of range (1e300, the largest uint64) and numeric strings also fall back to 0. A
    // negative count, as the next check shows, is printed as it stands.
    for (const JSON& huge : {JSON(1e300), JSON(18446744073709551615u), JSON("3")})
        EXPECT_EQ(annotationListing(JSON{{"count", huge}}), "annotation mode: off, 0 annotations\n") << huge.dump();
    EXPECT_EQ(annotationListing(JSON{{"count", -1}}), "annotation mode: off, -1 annotations\n");
    // A non-object result is printed on its own line: text raw, a number as its JSON form, and an
    // absent result as "nil".
    EXPECT_EQ(annotationListing(JSON("done")), "done\n");
    EXPECT_EQ(annotationListing(JSON(120.5)), "120.5\n");
    EXPECT_EQ(annotationListing(std::nullopt), "nil\n");
}

// Each code point outside ASCII letters, digits, ".", "_" and "-" becomes exactly one "-". So the
// two-character "日本" gives "--", and the single emoji code point gives one "-". Leading dots and
// the empty label are kept unchanged.
TEST(ScreenshotFiles, LabelsAreSanitisedPerCodePoint) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"t1", "t1"}, {"a/b c", "a-b-c"}, {"日本", "--"}, {"..a", "..a"}, {"", ""}, {"A_z.9-", "A_z.9-"}, {"🙂x", "-x"},
    };
    for (const auto& [label, sanitised] : cases) EXPECT_EQ(sanitizedScreenshotLabel(label), sanitised) << label;
}

// Only the standard alphabet with "+" and "/" is accepted, and the length must be a multiple of 4.
// "=" may appear only as one or two trailing pad characters, with nothing after it. Whitespace and
// the URL-safe "-" are rejected. Empty input decodes to an empty string, not to std::nullopt.
TEST(ScreenshotFiles, Base64IsStrict) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::string()},
        {"aGVsbG8=", std::string("hello")},
        {"aGVsbA==", std::string("hell")},
        {"aGVs", std::string("hel")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"aGVs\nbG8=", std::nullopt},
        {"aGVs bG8=", std::nullopt},
        {"aGVsbG8", std::nullopt},
        {"aG=sbG8=", std::nullopt},
        {"aGVsb===", std::nullopt},
        {"aGV-bG8=", std::nullopt},
        {"aGVsbG8=aGVs", std::nullopt},
    };
    for (const auto& [text, decoded] : cases) EXPECT_EQ(decodeBase64(text), decoded) << text;
}

} // namespace
} // namespace plr
