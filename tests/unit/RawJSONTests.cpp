// The in-place reader and chunked writer of large replies against the tree reader and writeJSON.
#include "plr/Client/RawJSON.hpp"
#include "plr/Client/UDSClient.hpp"

#include "GatewayCore/JSONLimits.hpp"

#include <gtest/gtest.h>
#include <rapidjson/reader.h>

#include <random>

namespace plr {
namespace {

// Copies the text into a ReplyBuffer and hands it to RawJSON, whose constructor reads it, so a bad
// text throws JSONReadError from this call.
RawJSON parsed(std::string_view text) {
    ReplyBuffer buffer;
    buffer.append(text.data(), text.size());
    return RawJSON(std::move(buffer));
}

// The default chunk size is 1 << 20 = 1048576 bytes, far more than any text here, so the output
// usually arrives as one chunk; the callback joins whatever chunks arrive.
std::string written(const RawJSON& json, std::size_t chunkBytes = 1 << 20) {
    std::string out;
    json.writePretty(RawJSON::root, chunkBytes, [&](std::string_view chunk) { out += chunk; });
    return out;
}

// Both readers agree and both writers print the same bytes, whatever the chunk size.
void expectSameAsTreePath(const std::string& text) {
    // The tree reader and writeJSON are the reference; every RawJSON result below is compared with
    // what they produce.
    const JSON tree = JSON::parse(text);
    const RawJSON raw = parsed(text);
    const std::string expected = writeJSON(tree, JSONStyle::pretty);
    EXPECT_EQ(written(raw), expected) << text;
    // A chunk size of one puts chunk ends as often as the writer allows, yet the joined text must
    // still match.
    EXPECT_EQ(written(raw, 1), expected) << text;
    // Converting back to a tree must give an equal value, and writing that tree must give the same
    // bytes as well, since bytes can differ where values compare equal.
    EXPECT_EQ(raw.toJSON(RawJSON::root), tree) << text;
    EXPECT_EQ(writeJSON(raw.toJSON(RawJSON::root), JSONStyle::pretty), expected) << text;
}

TEST(RawJSON, PrintsWhatTheTreeWriterPrints) {
    // Covers empty containers, key order, escapes, surrogate pairs, integers just past the int64
    // and uint64 limits, out-of-range reals, duplicate keys, surrounding whitespace and a leading
    // byte-order mark.
    const std::vector<std::string> texts = {
        R"({})",
        R"([])",
        R"({"b":1,"a":[],"c":{},"":null,"B":true,"ab":false})",
        R"({"url":"https://x.example/a?b=c","q":"say \"hi\"\\ \b\f\n\r\t \u0001 \u001f \u0000 end"})",
        R"({"ja":"日本語","emoji":"\ud83d\ude00 😀","e":"\u00e9","mixed":"a\/b"})",
        R"([1, -1, 0, -0, 1.0, -0.0, 0.1, 1e2, 1E+2, 2.5e-3, 1e300, 5e-324, 1e-400, 123456789012345678901234567890])",
        R"([9223372036854775807, 9223372036854775808, 18446744073709551615, 18446744073709551616,
            -9223372036854775808, -9223372036854775809, 0.30000000000000004, 3.141592653589793])",
        R"({"dup":1,"other":2,"dup":{"x":[1,{"dup":3,"dup":4}]}})",
        R"({"\u00e9":1,"e":2,"z":3,"é\u0000":4,"\u007f":5,"é":6})",
        " \t\r {\"a\" : [ 1 , 2 ] } \t",
        "\xEF\xBB\xBF{\"bom\":1}",
        R"({"nested":[[[[{"a":[[]]}]]]],"s":[{"k":"v"},[],{}]})",
    };
    for (const auto& text : texts) expectSameAsTreePath(text);
}

// Random documents: many shapes at once, the same seed every run.
TEST(RawJSON, RandomDocumentsMatchTheTreePath) {
    // A fixed seed makes a failing document come back on every run.
    std::mt19937_64 random(20261215);
    // Includes the empty string, characters the writer must escape, multi-byte text, and keys that
    // differ only in case.
    const std::vector<std::string> strings = {"", "a", "/", "\"", "\\", "\n", "é", "日本", "\x01", "k", "K", "ab", "a/b"};
    std::function<JSON(int)> make = [&](int depth) -> JSON {
        // Past depth 4 the kind is drawn from 0 to 5, so only scalars come out and the recursion
        // stops; for example at depth 5, random() % 6 can never reach the array or object cases.
        const int kind = static_cast<int>(random() % (depth > 4 ? 6 : 8));
        switch (kind) {
        case 0: return nullptr;
        case 1: return random() % 2 == 0;
        // Shifting right by 0 to 63 bits spreads the integers over every bit length.
        case 2: return static_cast<std::int64_t>(random()) >> (random() % 64);
        // A mantissa from -500000 to 499999 scaled by 2 to a power from -100 to 99 gives reals of
        // many sizes and digit counts.
        case 3: return std::ldexp(static_cast<double>(random() % 1000000) - 500000, static_cast<int>(random() % 200) - 100);
        // An unsigned 64-bit value, often above the int64 maximum.
        case 4: return random();
        // Joining two strings gives pairs such as a quote next to a backslash or an empty result.
        case 5: return strings[random() % strings.size()] + strings[random() % strings.size()];
        case 6: {
            JSON array = JSON::array();
            for (int i = static_cast<int>(random() % 5); i > 0; --i) array.push_back(make(depth + 1));
            return array;
        }
        default: {
            JSON object = JSON::object();
            // Keys repeat, and assigning to an existing key replaces its value, so an object can
            // end with fewer members than were drawn.
            for (int i = static_cast<int>(random() % 5); i > 0; --i)
                object[strings[random() % strings.size()]] = make(depth + 1);
            return object;
        }
        }
    };
    std::size_t bytes = 0;
    for (int i = 0; i < 300; ++i) {
        // Wrapping the value under "v" makes every document an object even when make returns a
        // scalar.
        JSON document = JSON::object();
        document["v"] = make(0);
        const std::string text = document.dump();
        bytes += text.size();
        expectSameAsTreePath(text);
    }
    // Guards against a generator that only makes tiny documents: the 300 texts must average more
    // than 20 bytes.
    EXPECT_GT(bytes, 300u * 20);
}

// A real whose text is already the writer's shortest form is printed as it was read, the others
// through the formatter: both as the tree writer prints them, at the edges of that rule (digit
// counts, zeros, signs, sizes below one, exponents) and for random decimals of every length.
TEST(RawJSON, RealsPrintAsTheTreeWriterPrintsThem) {
    const std::vector<std::string> edges = {
        "120.5", "-120.5", "0.1", "0.5", "-0.25", "0.05", "0.001", "0.0001", "-0.00012", "-0.0999", "1.10", "1.0", "-0.0", "0.0", "10.50",
        "12345678901234.5", "123456789012345.5", "99999999999999.9", "0.123456789012345", "0.1234567890123456",
        "0.999999999999999", "0.9999999999999999", "9.000000000000001", "0.30000000000000004", "1.5e3", "1.5E-3",
        "2.5e+1", "100000000000000.5", "1.7976931348623157e308", "4.9e-324"};
    // Builds one array of all edge values; the trailing comma is then replaced by the closing
    // bracket.
    std::string list = "[";
    for (const auto& number : edges) list += number + ",";
    list.back() = ']';
    expectSameAsTreePath(list);

    std::mt19937_64 random(1812);
    const auto digit = [&] { return static_cast<char>('0' + random() % 10); };
    for (int round = 0; round < 300; ++round) {
        std::string text = "[";
        for (int value = 0; value < 20; ++value) {
            if (random() % 2 == 0) text += '-';
            // Zero to 16 whole digits; with none a single 0 is written, and otherwise the first
            // digit is 1 to 9, since a leading zero such as 01 is refused.
            const int whole = static_cast<int>(random() % 17);
            if (whole == 0) text += '0';
            for (int i = 0; i < whole; ++i) text += i == 0 ? static_cast<char>('1' + random() % 9) : digit();
            text += '.';
            // One to 17 fraction digits, around the 15 to 17 significant digits where the shortest
            // form changes.
            for (int i = 1 + static_cast<int>(random() % 17); i > 0; --i) text += digit();
            // One value in eight gets a trailing zero, a text the shortest form would not have, so
            // it must go through the formatter.
            if (random() % 8 == 0) text += "0";
            text += ',';
        }
        text.back() = ']';
        expectSameAsTreePath(text);
    }
}

TEST(RawJSON, MembersAndTextsAsTheTreeSeesThem) {
    // "html" appears twice at the root and once inside "o"; member must pick the last root one, as
    // the tree does.
    const RawJSON raw = parsed(R"({"html":"<p>a\/b</p>","n":1,"html":"last","o":{"html":"inner"}})");
    const auto html = raw.member(RawJSON::root, "html");
    ASSERT_TRUE(html.has_value());
    EXPECT_EQ(raw.text(*html), "last");
    EXPECT_FALSE(raw.member(RawJSON::root, "missing").has_value());
    // Asking a number for a member gives no value rather than an error.
    EXPECT_FALSE(raw.member(*raw.member(RawJSON::root, "n"), "x").has_value());

    // A RawResult pairs the parsed reply with the node it stands for; textMember yields decoded
    // text only for string members.
    const RawResult result(parsed(R"({"a":"x\ny","b":2})"), RawJSON::root);
    EXPECT_EQ(result.textMember("a"), std::optional<std::string_view>("x\ny"));
    EXPECT_FALSE(result.textMember("b").has_value());
    // With no node the result is not present, even though the reply itself parsed.
    EXPECT_FALSE(RawResult(parsed("[1]"), std::nullopt).present());
}

TEST(RawJSON, BadTextIsRefusedInItsOwnWords) {
    // Exactly the nesting limit of opening brackets; one more must be refused.
    const std::string deepest(GatewayCore::maxJSONNesting, '[');
    // Each bad text is paired with words its error message must contain.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "the reply is empty"},
        {"   ", "the reply is empty"},
        {"{", "has no name"},
        {"[1,]", "invalid value"},
        {"{\"a\":1}x", "unexpected text after the JSON value"},
        {"{\"a\" 1}", "missing ':'"},
        {"[1 2]", "missing ',' or ']'"},
        {"{\"result\":1e400}", "a number is out of range"},
        {"[-1e400]", "a number is out of range"},
        {"[100e307]", "a number is out of range"},
        {"[01]", "missing ',' or ']'"},
        {"[1.]", "decimal point"},
        {"[1e]", "exponent"},
        {"[\"\\uDC00\"]", "surrogate"},
        {"[\"\\uD800\"]", "surrogate"},
        {"{\"\\uDFFF\":1}", "surrogate"},
        {"[\"a\\n\\uDC00b\"]", "surrogate"},
        {"[\"\\uZZZZ\"]", "\\u escape"},
        {"[\"\\x\"]", "invalid escape"},
        {"[\"a\nb\"]", "control character"},
        {"[\"\xff\"]", "not UTF-8"},
        {"[\"\xed\xa0\x80\"]", "not UTF-8"},
        {"[\"abc", "unterminated string"},
        {"{\"a\":\"x\",\"\xf2", "not UTF-8"},  // a sequence cut short by the end of the reply
        {"[\"\xe6\x97", "not UTF-8"},
        {std::string("[1]\0[2]", 7), "zero byte"},
        {deepest + "[", "nesting deeper than the limit"},
        {std::string(100000, '[') + std::string(100000, ']'), "nesting deeper than the limit"},
        {"{\"result\":" + std::string(100000, '['), "nesting deeper than the limit"},
    };
    for (const auto& [text, words] : cases) {
        try {
            parsed(text);
            ADD_FAILURE() << "accepted: " << text.substr(0, 40);
        } catch (const JSONReadError& error) {
            const std::string message = error.what();
            // rfind at position 0 checks that the message starts with this prefix.
            EXPECT_EQ(message.rfind("The gateway's reply is not valid JSON: ", 0), 0u) << message;
            EXPECT_NE(message.find(words), std::string::npos) << text.substr(0, 40) << " -> " << message;
        }
    }
    // The limit itself is allowed.
    const RawJSON limit = parsed(deepest + std::string(GatewayCore::maxJSONNesting, ']'));
    EXPECT_EQ(limit.next(RawJSON::root), GatewayCore::maxJSONNesting);
}

// Strings as RapidJSON's own validating reader decodes them, or the offset where it stops.
struct PlainReading {
    std::vector<std::string> strings;
    std::optional<std::size_t> errorOffset;
};

PlainReading readPlainly(const std::string& text) {
    // Records every string and key as decoded; raw numbers are ignored, and the other events keep
    // BaseReaderHandler's behaviour.
    struct Collector : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Collector> {
        std::vector<std::string>* strings;
        bool String(const char* bytes, rapidjson::SizeType length, bool) {
            strings->emplace_back(bytes, length);
            return true;
        }
        bool Key(const char* bytes, rapidjson::SizeType length, bool copy) { return String(bytes, length, copy); }
        bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }
    };
    PlainReading reading;
    // The in-situ stream writes into its input, so it works on a copy, padded with zero bytes as
    // ReplyBuffer pads a reply, so a cut text ends at a zero byte as it does for RawJSON.
    std::vector<char> bytes(text.begin(), text.end());
    bytes.resize(text.size() + ReplyBuffer::padding, '\0');
    Collector collector;
    collector.strings = &reading.strings;
    rapidjson::InsituStringStream stream(bytes.data());
    rapidjson::Reader reader;
    // Numbers are read as strings, so the number range does not produce the errors here; encoding
    // checks and iterative parsing are on.
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                               rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult parsed = reader.Parse<flags>(stream, collector);
    // Offset is the byte where RapidJSON stopped, compared below with the byte in RawJSON's
    // message.
    if (parsed.IsError()) reading.errorOffset = parsed.Offset();
    return reading;
}

// The reader decodes runs of a string at once; it must decode every string as RapidJSON's
// character-at-a-time loop does, and stop at the same byte when a string is bad: escapes,
// multi-byte sequences and bad bytes at every position of a run, and texts cut anywhere.
TEST(RawJSON, StringsDecodeAndFailAsTheCharacterLoopDoes) {
    const std::vector<std::string> good = {"a", "abc", "abcd", "abcdefg", "\\\"", "\\\\", "\\/", "\\n", "\\t",
                                           "\\b", "\\u00e9", "\\u0041", "\\ud83d\\ude00", "é", "日", "😀", "\x7f",
                                           "<a href=\\\"/x\\\">", " "};
    const std::vector<std::string> bad = {"\xff", "\xc3", "\xc3(", "\xed\xa0\x80", "\xe6\x97", "\xf0\x9f\x98",
                                          "\xf4\x90\x80\x80", "\xc0\x80", "\x01", "\\x", "\\u12", "\\uD800"};
    std::mt19937 random(18);
    std::size_t accepted = 0, refused = 0;
    for (int round = 0; round < 4000; ++round) {
        // Zero to three extra key characters shift where the following strings start in memory.
        std::string text = "{\"k" + std::string(random() % 4, 'x') + "\":[";
        for (int value = static_cast<int>(random() % 3); value >= 0; --value) {
            text += '"';
            for (int piece = static_cast<int>(random() % 12); piece > 0; --piece)
                text += random() % 40 == 0 ? bad[random() % bad.size()] : good[random() % good.size()];
            text += "\",";
        }
        text += "1]}";
        // One text in eight is cut at a random length, possibly zero, which gives an empty reply.
        if (random() % 8 == 0) text.resize(random() % text.size());  // cut short: the padding ends it

        const PlainReading expected = readPlainly(text);
        try {
            const RawJSON raw = parsed(text);
            std::vector<std::string> strings;
            // Nodes are numbered in document order up to next(root), so this visits every string
            // once in the order RapidJSON reports them.
            for (std::size_t node = 0; node < raw.next(RawJSON::root); ++node)
                if (raw.type(node) == RawJSON::Type::string) strings.emplace_back(raw.text(node));
            EXPECT_FALSE(expected.errorOffset.has_value()) << text;
            EXPECT_EQ(strings, expected.strings) << text;
            ++accepted;
        } catch (const JSONReadError& error) {
            const std::string message = error.what();
            ASSERT_TRUE(expected.errorOffset.has_value()) << text << " -> " << message;
            // The empty-reply message names no byte, so only the other messages are checked for
            // the offset.
            if (message.find("the reply is empty") == std::string::npos) {
                EXPECT_NE(message.find("at byte " + std::to_string(*expected.errorOffset)), std::string::npos)
                    << text << " -> " << message;
            }
            ++refused;
        }
    }
    // Both counts must be large so that neither the decoding nor the failure path goes untested.
    EXPECT_GT(accepted, 1000u);
    EXPECT_GT(refused, 500u);
}

// The writer hands on full chunks: escapes, multi-byte text and long runs fall on every position
// of a chunk's end.
TEST(RawJSON, ChunksOfEverySizeJoinToTheTreeWritersText) {
    std::string text;
    // Zero to six leading characters per piece move each escape and multi-byte character across
    // every position relative to a chunk's end.
    for (int i = 0; i < 40; ++i) text += std::string(static_cast<std::size_t>(i % 7), 'r') + "\"/\\\n\x01é日" + "\t";
    // The same text also serves as a key, so keys are split across chunks too.
    const JSON tree = {{"long", text}, {"list", JSON::array({text, 1, "a/b", JSON::object()})}, {text, nullptr}};
    const std::string expected = writeJSON(tree, JSONStyle::pretty);
    // The input is the compact dump; the output is pretty, so the writer's indentation falls on
    // chunk ends as well.
    const RawJSON raw = parsed(tree.dump());
    for (std::size_t chunkBytes = 16; chunkBytes < 80; ++chunkBytes) {
        std::string out;
        std::size_t chunks = 0;
        raw.writePretty(RawJSON::root, chunkBytes, [&](std::string_view chunk) {
            // No chunk may exceed the size asked for.
            EXPECT_LE(chunk.size(), chunkBytes);
            out += chunk;
            ++chunks;
        });
        EXPECT_EQ(out, expected) << chunkBytes;
        EXPECT_GE(chunks, expected.size() / chunkBytes) << chunkBytes;
    }
}

// A zero byte is noted whichever piece of the reply brings it.
TEST(RawJSON, AZeroByteInAnyPieceOfTheReplyIsRefused) {
    // The zero byte goes into the first, second or third appended piece in turn.
    for (std::size_t piece = 0; piece < 3; ++piece) {
        ReplyBuffer buffer;
        for (std::size_t i = 0; i < 3; ++i) {
            // The explicit length keeps the zero byte, which a plain literal would end at.
            const std::string bytes = i == piece ? std::string("[1,\0", 4) : std::string("[1,");
            buffer.append(bytes.data(), bytes.size());
        }
        // The joined text is also unbalanced, yet the message must name the zero byte, not the
        // structure.
        buffer.append("2]", 2);
        // The buffer notes the zero byte as it appends each piece, wherever it lands.
        EXPECT_TRUE(buffer.holdsZeroByte());
        try {
            RawJSON raw(std::move(buffer));
            ADD_FAILURE() << "accepted a zero byte in piece " << piece;
        } catch (const JSONReadError& error) {
            EXPECT_NE(std::string(error.what()).find("zero byte"), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace plr
