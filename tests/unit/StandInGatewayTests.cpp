// The stand-in gateway without sockets: its PNG writer, scenario loading and method handlers.
#include "gateway/Admission.hpp"
#include "gateway/Methods.hpp"
#include "gateway/Png.hpp"
#include "gateway/Scenario.hpp"

#include "tests/support/TempHome.hpp"

#include "GatewayCore/JSONLimits.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace plr::gateway;
using nlohmann::json;
namespace fs = std::filesystem;

// ---- PNG

std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
    // Reads four bytes from `at` as a big-endian unsigned 32-bit value, the byte order of PNG
    // chunk lengths and CRCs and of the zlib Adler-32 trailer. Each char goes through uint8_t
    // first, so bytes of 0x80 and above do not sign-extend into the high bits. `at()` throws
    // std::out_of_range when fewer than four bytes remain, so a truncated image ends the test with
    // an exception instead of a read past the end.
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.at(at))) << 24) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.at(at + 1))) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.at(at + 2))) << 8) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.at(at + 3)));
}

// Reads the LEN and NLEN fields of a stored deflate block, which are stored least significant byte
// first: the bytes 0x01 0x02 give 0x0201, that is 513.
std::uint16_t littleEndian16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes.at(at)) |
                                      (static_cast<std::uint8_t>(bytes.at(at + 1)) << 8));
}

// What decodePng recovers from an encoded image, so a test can compare it with the pixels it
// encoded and with the chunk and block layout it expects.
struct DecodedPng {
    // Taken from the first four bytes of the IHDR data; stays 0 if the image has no IHDR chunk.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Pixel bytes with each row's leading filter byte removed: three per pixel, rows top to
    // bottom, the same layout that gradient and solidPixels produce.
    std::string rgb;
    // Number of stored deflate blocks walked. It shows whether the scanlines had to be split,
    // since one stored block states its length in 16 bits and so holds at most 65535 bytes.
    std::size_t storedBlocks = 0;
    // Four-letter chunk types in file order, so a test can require exactly IHDR, IDAT, IEND with
    // nothing else.
    std::vector<std::string> chunkTypes;
};

// A reader for exactly what a PNG of stored deflate blocks must look like; every check that a
// decoder would make is an assertion here.
DecodedPng decodePng(const std::string& png) {
    DecodedPng decoded;
    // The first eight bytes must be the PNG signature; the length is passed explicitly so that
    // exactly these eight bytes are compared, whatever the escapes contain.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::string idat;
    std::size_t at = 8;
    // Each chunk is a 4-byte length, a 4-byte type, `length` data bytes and a 4-byte CRC, so the
    // walk advances by 12 + length. The CRC is recomputed with the crc32 under test.
    while (at < png.size()) {
        const std::uint32_t length = bigEndian(png, at);
        const std::string type = png.substr(at + 4, 4);
        const std::string data = png.substr(at + 8, length);
        // The CRC covers the type followed by the data, never the length field.
        EXPECT_EQ(bigEndian(png, at + 8 + length), crc32(type + data)) << "CRC of " << type;
        decoded.chunkTypes.push_back(type);
        if (type == "IHDR") {
            EXPECT_EQ(length, 13u);
            decoded.width = bigEndian(data, 0);
            decoded.height = bigEndian(data, 4);
            // The bytes after width and height must also give compression method 0 and filter
            // method 0.
            EXPECT_EQ(data.substr(8), std::string("\x08\x02\x00\x00\x00", 5));  // 8-bit RGB, no interlace
        } else if (type == "IDAT") {
            // IDAT data is concatenated, as a zlib stream may be split over several IDAT chunks.
            // The chunk-type check in the tests then requires a single one.
            idat += data;
        } else if (type == "IEND") {
            EXPECT_EQ(length, 0u);
            // A constant of the format, independent of the CRC routine under test.
            EXPECT_EQ(bigEndian(png, at + 8), 0xAE426082u);
        }
        // Moves to the next chunk. Because substr clamps the data at the end of the string, a
        // length that overshoots makes the CRC read throw.
        at += 12 + length;
    }
    // The walk must consume the whole string, leaving no stray bytes after the last chunk.
    EXPECT_EQ(at, png.size());

    // zlib: header, stored blocks, Adler-32 of the inflated bytes.
    const auto cmf = static_cast<std::uint8_t>(idat.at(0));
    // In the zlib header, the low nibble of CMF must be 8 (deflate), CMF*256+FLG must be a
    // multiple of 31, and bit 0x20 of FLG (a preset dictionary) must be clear. For example, CMF
    // 0x78 with FLG 0x01 gives 30721 = 31 * 991.
    const auto flg = static_cast<std::uint8_t>(idat.at(1));
    EXPECT_EQ(cmf & 0x0F, 8);
    EXPECT_EQ((cmf * 256 + flg) % 31, 0);
    EXPECT_EQ(flg & 0x20, 0) << "no preset dictionary";
    std::string inflated;
    std::size_t pos = 2;
    // Assumes each block header fills a whole byte followed at once by LEN and NLEN. This holds
    // when every block is stored: stored data ends on a byte boundary, so the next header starts
    // on one, and its 3 bits are padded to a byte. Bit 0 marks the final block, and bits 1 and 2
    // give the block type.
    for (bool final = false; !final;) {
        const auto header = static_cast<std::uint8_t>(idat.at(pos));
        final = (header & 1) != 0;
        EXPECT_EQ((header >> 1) & 3, 0) << "only stored blocks";
        const std::uint16_t len = littleEndian16(idat, pos + 1);
        const std::uint16_t nlen = littleEndian16(idat, pos + 3);
        // NLEN must be the one's complement of LEN. The cast back to 16 bits is needed because ~
        // promotes to int. For example, LEN 0x0005 requires NLEN 0xFFFA.
        EXPECT_EQ(static_cast<std::uint16_t>(~len), nlen);
        inflated += idat.substr(pos + 5, len);
        // Skips the header byte, LEN and NLEN (five bytes), then the block's data.
        pos += 5 + len;
        ++decoded.storedBlocks;
    }
    // After the final block exactly four bytes must remain: the big-endian Adler-32 of the
    // inflated bytes, not of the compressed stream.
    EXPECT_EQ(pos + 4, idat.size());
    EXPECT_EQ(bigEndian(idat, pos), adler32(inflated));

    // A scanline is one filter-type byte followed by width*3 RGB bytes. For 3x2 that is 10 bytes
    // per row and 20 in all. The cast to size_t comes before the multiply, so a large width cannot
    // overflow 32 bits.
    const std::size_t row = static_cast<std::size_t>(decoded.width) * 3;
    EXPECT_EQ(inflated.size(), (row + 1) * decoded.height);
    // The second bound stops the loop short of reading past `inflated` when its size is already
    // wrong, which the EXPECT above has reported.
    for (std::size_t y = 0; y < decoded.height && (y + 1) * (row + 1) <= inflated.size(); ++y) {
        // Filter type 0 means the row is stored unfiltered, so the bytes after it are the pixels
        // exactly as encoded.
        EXPECT_EQ(inflated[y * (row + 1)], '\0') << "filter type of row " << y;
        decoded.rgb += inflated.substr(y * (row + 1) + 1, row);
    }
    return decoded;
}

// Gives each pixel channels that depend on position: red x*7, green y*13 and blue (x+y)*3, each
// wrapped modulo 256 by the char cast. A transposed or shifted row therefore shows as a mismatch.
// Pixel (2,1), for example, is 14, 13, 9.
std::string gradient(std::uint32_t width, std::uint32_t height) {
    std::string pixels;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            pixels.push_back(static_cast<char>(x * 7));
            pixels.push_back(static_cast<char>(y * 13));
            pixels.push_back(static_cast<char>((x + y) * 3));
        }
    return pixels;
}

// A minimal decoder for checking data URLs. Each character adds six bits to `buffer`, and once
// eight or more bits are pending the top eight are emitted. It stops at the first '=' and throws
// on any other character outside the alphabet, whitespace included. For "Zg==": 25 then 32 gives
// buffer 1632 with 12 bits; 1632 >> 4 = 102, which is 'f'; the 4 bits left over are dropped.
std::string base64Decode(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        const auto index = alphabet.find(c);
        if (index == std::string::npos) throw std::invalid_argument("not Base64");
        // Old bits shift out of the top of the 32-bit buffer. Only the low `bits` + 8 bits, at
        // most 14, are ever read, so the lost ones do not matter.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

TEST(StandInPng, ChecksumsMatchPublishedValues) {
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    // The empty input checks the start values: CRC-32 of nothing is 0, and Adler-32 starts with
    // its low sum at 1 and its high sum at 0.
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(adler32("Wikipedia"), 0x11E60398u);
    EXPECT_EQ(adler32(""), 1u);
    // Long enough for both sums to wrap their modulus many times.
    EXPECT_EQ(adler32(std::string(100000, '\xff')), 0x149a302cu);
    EXPECT_EQ(crc32(std::string(100000, '\xff')), 0x68c6cec4u);
}

TEST(StandInPng, Base64MatchesTheStandardVectors) {
    // Covers padding after one leftover byte ("=="), after two ("="), none when the length is a
    // multiple of 3, and bytes of 0xFF and NUL. The explicit length 3 keeps the trailing NUL in
    // the string.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [plain, encoded] : vectors) EXPECT_EQ(base64Encode(plain), encoded) << encoded;
}

TEST(StandInPng, DecodesBackToThePixels) {
    struct Size {
        std::uint32_t width, height;
        // The number of stored deflate blocks the encoder is expected to use for this size.
        std::size_t blocks;
    };
    // 200 x 120 needs 120 * 601 = 72120 bytes of scanlines: more than one stored block holds.
    for (const Size size : {Size{1, 1, 1}, Size{3, 2, 1}, Size{200, 120, 2}}) {
        const std::string pixels = gradient(size.width, size.height);
        // Encodes and then decodes with the strict reader above. The 200x120 case needs two blocks
        // because 72120 bytes exceed the 65535 that one stored block's 16-bit LEN can state.
        const DecodedPng png = decodePng(encodePng(size.width, size.height, pixels));
        EXPECT_EQ(png.width, size.width);
        EXPECT_EQ(png.height, size.height);
        EXPECT_EQ(png.storedBlocks, size.blocks);
        EXPECT_EQ(png.chunkTypes, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure prints only the size and not two
        // long byte strings.
        EXPECT_TRUE(png.rgb == pixels) << size.width << "x" << size.height;
    }
}

TEST(StandInPng, RefusesInconsistentImages) {
    // A zero width is refused, and a 2x2 image needs 12 RGB bytes, so 11 are refused. solidPixels
    // repeats one RGB triple width*height times: 2x1 of (1,2,3) gives six bytes.
    EXPECT_THROW(encodePng(0, 1, ""), std::invalid_argument);
    EXPECT_THROW(encodePng(2, 2, std::string(11, 'x')), std::invalid_argument);
    EXPECT_EQ(solidPixels(2, 1, 1, 2, 3), std::string("\x01\x02\x03\x01\x02\x03", 6));
}

// ---- Scenario

json baseScenario() {
    // Messages are replayed in order. Tab 1 follows ext-a's hello, and tabs 2 to 5 follow ext-b's.
    // Tab 3 has an expiry long past, tab 2 is later updated, the update for tab 77 names a tab
    // never permitted, tab 4 is revoked, and tab 5 is permitted then closed. Only tab 1 has
    // content. On its 1000x500 viewport, element 1 covers the top-left quarter, element 3 lies
    // below the viewport, element 4 is invisible, and element 6's html occurs in the page html.
    return json::parse(R"({
      "gateway": {"version": "1.0-test", "name": "unit"},
      "messages": [
        {"type": "hello", "extensionId": "ext-a", "version": "1.0.0"},
        {"type": "tab_permitted", "tabId": 1, "url": "https://a.example/", "title": "A", "origin": "https://a.example"},
        {"type": "hello", "extensionId": "ext-b", "version": "2.0.0", "browserKind": "chrome"},
        {"type": "tab_permitted", "tabId": 2, "url": "https://b.example/", "title": "B", "origin": "https://b.example"},
        {"type": "tab_permitted", "tabId": 3, "url": "https://c.example/", "title": "C", "origin": "https://c.example", "expiresAt": "2000-01-01T00:00:00Z"},
        {"type": "tab_permitted", "tabId": 4, "url": "https://d.example/", "title": "D", "origin": "https://d.example"},
        {"type": "tab_updated", "tabId": 2, "url": "https://b.example/next", "title": "B2", "origin": "https://b.example"},
        {"type": "tab_updated", "tabId": 77, "url": "https://x.example/", "title": "X", "origin": "https://x.example"},
        {"type": "tab_revoked", "tabId": 4},
        {"type": "tab_permitted", "tabId": 5, "url": "https://e.example/", "title": "E", "origin": "https://e.example"},
        {"type": "tab_closed", "tabId": 5}
      ],
      "tabs": {
        "1": {
          "viewport": {"width": 1000, "height": 500},
          "read": {"text": "Page text", "markdown": "# Page ![logo](https://a.example/l.png) end", "html": "<p>x</p><div class=\"box\">old</div>",
                   "sections": {"main": {"text": "Main text", "markdown": "# Main", "html": "<main></main>"}}},
          "tables": [{"selector": "table.a", "headers": ["H"], "rows": [["1"]]}, {"headers": ["K"], "rows": []}],
          "screenshot": {"width": 20, "height": 10, "rgb": [200, 100, 50]},
          "console": [{"level": "log", "text": "hi"}],
          "elements": [
            {"id": 1, "kind": "input", "selector": "#name", "value": "Ann", "rect": {"x": 0, "y": 0, "width": 500, "height": 250}},
            {"id": 2, "kind": "button", "selector": "button.go", "text": "Go", "rect": {"x": 600, "y": 300, "width": 100, "height": 50}},
            {"id": 3, "kind": "link", "selector": "a.far", "text": "Far", "rect": {"x": 0, "y": 2000, "width": 10, "height": 10}, "inViewport": false},
            {"id": 4, "kind": "clickable", "selector": ".spinner", "rect": {"x": 10, "y": 10, "width": 5, "height": 5}, "visible": false},
            {"id": 5, "kind": "input", "selector": "#file", "rect": {"x": 0, "y": 300, "width": 100, "height": 30}},
            {"id": 6, "kind": "clickable", "selector": "div.box", "html": "<div class=\"box\">old</div>", "rect": {"x": 700, "y": 0, "width": 200, "height": 100}}
          ],
          "network": [
            {"requestId": "r1", "url": "https://a.example/", "type": "document", "status": 200},
            {"requestId": "r2", "url": "https://a.example/api/items", "method": "POST", "type": "xhr", "status": 500, "body": "{\"error\":1}"},
            {"requestId": "r3", "url": "https://cdn.example/x.js", "type": "script", "status": 404},
            {"url": "https://a.example/api/more", "type": "fetch", "status": 201}
          ]
        }
      },
      "plugins": [{"name": "p1", "version": "0.1"}]
    })");
}

TEST(StandInScenario, MessagesAreAppliedInOrder) {
    // permittedTabs still holds expired tab 3, flagged as expired, whereas list_tabs and status
    // (below) leave it out. The update for tab 77 adds no tab, so only three remain.
    const Gateway gateway(parseScenario(baseScenario()));
    const auto tabs = gateway.permittedTabs();
    ASSERT_EQ(tabs.size(), 3u);  // 1, 2 and the expired 3; 4 revoked and 5 closed
    EXPECT_EQ(tabs[0].tabId(), 1);
    // Tab 1 was permitted after ext-a's hello, and tab 2 after ext-b's; each carries the extension
    // id that was current then.
    EXPECT_EQ(tabs[0].extensionId(), "ext-a");
    EXPECT_EQ(tabs[1].tabId(), 2);
    EXPECT_EQ(tabs[1].extensionId(), "ext-b");
    // The later tab_updated replaced both url and title of tab 2.
    EXPECT_EQ(tabs[1].url(), "https://b.example/next");
    EXPECT_EQ(tabs[1].title(), "B2");
    EXPECT_TRUE(tabs[2].isExpired());
}

TEST(StandInScenario, PermittingATabAgainReplacesItInPlace) {
    // A second tab_permitted for tab 1 is appended after all other messages. The tab must stay
    // first and the count must stay 3, so a repeat replaces the entry rather than adding one.
    json document = baseScenario();
    document["messages"].push_back(json::parse(
        R"({"type": "tab_permitted", "tabId": 1, "url": "https://a.example/again", "title": "A again", "origin": "https://a.example"})"));
    const auto tabs = Gateway(parseScenario(document)).permittedTabs();
    ASSERT_EQ(tabs.size(), 3u);
    EXPECT_EQ(tabs[0].tabId(), 1);
    EXPECT_EQ(tabs[0].title(), "A again");
}

TEST(StandInScenario, UnusableScenariosNameTheFault) {
    // Each case changes one spot of the valid scenario, and parseScenario must throw ScenarioError
    // whose message contains the path in `inMessage`, such as "tabs.1.elements[0].selector".
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* inMessage;
    };
    const std::vector<Case> cases = {
        {"no messages", [](json& d) { d.erase("messages"); }, "messages: missing"},
        {"unknown message type", [](json& d) { d["messages"][1]["type"] = "tab-permitted"; }, "messages[1]"},
        {"message missing a key", [](json& d) { d["messages"][1].erase("origin"); }, "messages[1]"},
        {"response message", [](json& d) { d["messages"].push_back({{"type", "response"}, {"id", "x"}}); }, "response"},
        {"tab key not a number", [](json& d) { d["tabs"]["one"] = json::object(); }, "tabs.one"},
        {"element without selector", [](json& d) { d["tabs"]["1"]["elements"][0].erase("selector"); }, "tabs.1.elements[0].selector"},
        {"duplicate element id", [](json& d) { d["tabs"]["1"]["elements"][1]["id"] = 1; }, "duplicate element id"},
        {"screenshot too small", [](json& d) { d["tabs"]["1"]["screenshot"]["width"] = 0; }, "tabs.1.screenshot.width"},
        {"colour out of range", [](json& d) { d["tabs"]["1"]["screenshot"]["rgb"] = {0, 256, 0}; }, "tabs.1.screenshot.rgb"},
        {"table cell not text", [](json& d) { d["tabs"]["1"]["tables"][0]["rows"] = {{1}}; }, "tables[0].rows[0]"},
        {"network entry without url", [](json& d) { d["tabs"]["1"]["network"][0].erase("url"); }, "network[0].url"},
        {"read text not text", [](json& d) { d["tabs"]["1"]["read"]["text"] = 5; }, "tabs.1.read.text"},
        {"console not objects", [](json& d) { d["tabs"]["1"]["console"] = {"x"}; }, "console[0]"},
    };
    for (const auto& c : cases) {
        json document = baseScenario();
        c.change(document);
        try {
            parseScenario(document);
            // ADD_FAILURE rather than FAIL, so the remaining cases still run after one is wrongly
            // accepted.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ScenarioError& error) {
            EXPECT_NE(std::string(error.what()).find(c.inMessage), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

TEST(StandInScenario, LoadingReportsTheFileAndWhy) {
    plr::test::TempHome home;
    const fs::path broken = home.root() / "broken.json";
    plr::test::writeFile(broken, "{");
    const fs::path folder = home.root() / "folder.json";
    fs::create_directory(folder);
    // Sparse: one byte past the bound is refused by its size, before anything is read; a file
    // exactly at the bound is read (and found not to be JSON).
    const fs::path large = home.root() / "large.json";
    const fs::path atTheBound = home.root() / "at-the-bound.json";
    // resize_file extends each empty file with zero bytes. The file one byte over the bound must
    // be refused by its size alone, and the file at the bound is read and fails at its first byte,
    // a NUL.
    for (const auto& [file, bytes] : {std::pair{large, maxScenarioBytes + 1}, std::pair{atTheBound, maxScenarioBytes}}) {
        plr::test::writeFile(file, "");
        fs::resize_file(file, bytes);
    }
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {broken, "not valid JSON"},
        {home.root() / "absent.json", "cannot be opened: No such file or directory"},
        {folder, "a folder, not a regular file"},
        {large, std::to_string(maxScenarioBytes + 1) + " bytes, more than the " + std::to_string(maxScenarioBytes)},
        {atTheBound, "not valid JSON (a NUL byte at offset 0)"},
    };
    // rfind(prefix, 0) == 0 means the message starts with "<path>: <why>", so the file name always
    // comes first.
    for (const auto& [file, why] : cases) {
        try {
            loadScenario(file);
            ADD_FAILURE() << file << " loaded";
        } catch (const ScenarioError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(file.string() + ": " + why, 0), 0u) << error.what();
        }
    }
}

// Every demo tab answers every content method: the shipped scenario must stay usable.
TEST(StandInScenario, DemoScenarioAnswersEveryMethodForEveryTab) {
    // Loads the demo scenario from the source directory named by PLR_SOURCE_DIR and drives it only
    // through call, as a client would.
    Gateway gateway(loadScenario(fs::path(PLR_SOURCE_DIR) / "gateway/scenarios/demo.json"));
    const json tabs = gateway.call("list_tabs")["result"];
    ASSERT_GE(tabs.size(), 2u);
    bool japaneseTitle = false;
    for (const auto& tab : tabs) {
        // At least one tab title must contain the Japanese text, so non-ASCII UTF-8 must survive
        // loading and listing.
        japaneseTitle = japaneseTitle || tab["title"].get<std::string>().find("管理") != std::string::npos;
        const json id = tab["tabId"];
        // The id is passed as the json value from list_tabs, so the integer type that the methods
        // require is kept.
        const json read = gateway.call("read_tab", {{"tabId", id}, {"asMarkdown", true}});
        ASSERT_TRUE(read.contains("result")) << read.dump();
        EXPECT_FALSE(read["result"]["text"].get<std::string>().empty());
        EXPECT_FALSE(read["result"]["markdown"].get<std::string>().empty());
        EXPECT_FALSE(read["result"]["html"].get<std::string>().empty());
        for (const char* method : {"table_tab", "describe_tab", "network_tab", "console_tab"}) {
            const json reply = gateway.call(method, {{"tabId", id}});
            EXPECT_TRUE(reply.contains("result")) << method << " " << id << ": " << reply.dump();
        }
        // Beyond answering, every demo tab must have at least one table, element and request, so
        // each listing shows something.
        EXPECT_FALSE(gateway.call("table_tab", {{"tabId", id}})["result"]["tables"].empty()) << id;
        EXPECT_FALSE(gateway.call("describe_tab", {{"tabId", id}})["result"]["elements"].empty()) << id;
        EXPECT_FALSE(gateway.call("network_tab", {{"tabId", id}})["result"]["requests"].empty()) << id;
        const json shot = gateway.call("screenshot_tab", {{"tabId", id}})["result"];
        const std::string dataUrl = shot["dataUrl"];
        // Everything after the first comma of the data URL is the Base64 PNG. The strict decoder
        // checks its structure, and its width must match the width the reply reports.
        const DecodedPng png = decodePng(base64Decode(dataUrl.substr(dataUrl.find(',') + 1)));
        EXPECT_EQ(png.width, shot["width"]);
    }
    EXPECT_TRUE(japaneseTitle);
    EXPECT_FALSE(gateway.call("plugins")["result"].empty());
}

// ---- Methods

class StandInMethods : public ::testing::Test {
protected:
    // Each test gets a fresh Gateway built from baseScenario, so fills, revokes and annotations in
    // one test never reach another.
    Gateway gateway{parseScenario(baseScenario())};

    // Flags an error reply and returns the result, or a null json when the reply has none; value()
    // supplies that default for a missing key.
    json ok(const std::string& method, const json& params = json::object()) {
        const json reply = gateway.call(method, params);
        EXPECT_FALSE(reply.contains("error")) << method << " " << params.dump() << ": " << reply.dump();
        return reply.value("result", json());
    }

    // The counterpart of ok: flags a reply that has a result and returns the error object, or
    // null.
    json error(const std::string& method, const json& params = json::object()) {
        const json reply = gateway.call(method, params);
        EXPECT_FALSE(reply.contains("result")) << method << ": " << reply.dump();
        return reply.value("error", json());
    }

    // Tab 1's text with no selector; after a field changes, this text includes a form-values
    // section.
    std::string pageText() { return ok("read_tab", {{"tabId", 1}})["text"]; }
};

TEST_F(StandInMethods, StatusCountsOnlyLiveTabsAndListsExtensions) {
    // Only tabs 1 and 2 count: 3 is expired, 4 revoked and 5 closed. Extensions are listed in
    // hello order, and browserKind appears only when the hello gave one.
    const json status = ok("status");
    EXPECT_EQ(status["version"], "1.0-test");
    EXPECT_EQ(status["name"], "unit");
    EXPECT_EQ(status["permittedTabCount"], 2);
    ASSERT_EQ(status["extensions"].size(), 2u);
    EXPECT_EQ(status["extensions"][1]["extensionId"], "ext-b");
    EXPECT_EQ(status["extensions"][1]["browserKind"], "chrome");
    EXPECT_FALSE(status["extensions"][0].contains("browserKind"));

    const json tabs = ok("list_tabs");
    ASSERT_EQ(tabs.size(), 2u);
    EXPECT_EQ(tabs[0]["tabId"], 1);
    EXPECT_EQ(tabs[1]["tabId"], 2);
    EXPECT_EQ(tabs[1]["title"], "B2");
    EXPECT_EQ(tabs[1]["origin"], "https://b.example");
    // permittedAt is reported as a string timestamp.
    EXPECT_TRUE(tabs[1]["permittedAt"].is_string());
}

TEST_F(StandInMethods, ErrorsCarryTheirCodes) {
    // The whole error object is compared, so an unknown method's error carries no keys beyond code
    // and message.
    EXPECT_EQ(error("fly_tab", {{"tabId", 1}}), json::parse(R"({"code": "unknown_method", "message": "Unknown method: fly_tab"})"));

    const json notShared = error("read_tab", {{"tabId", 99}});
    EXPECT_EQ(notShared["code"], "tab_not_found");
    EXPECT_EQ(notShared["tabId"], 99);
    // tab_not_found names the tab and a command to run next.
    EXPECT_EQ(notShared["nextCommand"], "plr tabs --compact");
    for (const int gone : {3, 4, 5}) {  // expired, revoked, closed
        const json reply = error("read_tab", {{"tabId", gone}});
        EXPECT_EQ(reply["code"], "tab_not_found") << gone;
        EXPECT_EQ(reply["tabId"], gone);
    }
    // Tab 3's message tells that its permission expired, rather than only that it is missing.
    EXPECT_NE(error("read_tab", {{"tabId", 3}})["message"].get<std::string>().find("expired"), std::string::npos);

    // Every tab method checks tabId before anything else: a missing tabId gives exactly this
    // error, and a string "1" is refused as well, so no coercion from text happens.
    for (const char* method :
         {"read_tab", "table_tab", "screenshot_tab", "annotate_tab", "console_tab", "describe_tab", "network_tab",
          "click_tab", "fill_tab", "replace_tab", "type_tab", "key_tab", "navigate_tab", "scroll_tab", "drag_tab",
          "upload_tab", "wait_tab", "revoke_tab"}) {
        EXPECT_EQ(error(method), json::parse(R"({"code": "bad_params", "message": "tabId is required"})")) << method;
        EXPECT_EQ(error(method, {{"tabId", "1"}})["code"], "bad_params") << method;
    }
    // Params that are an array are refused even by a method that takes none. For an unknown name,
    // the method lookup comes first and decides the code.
    EXPECT_EQ(error("status", json::array({1}))["code"], "bad_params");
    EXPECT_EQ(error("nope", json::array({1}))["code"], "unknown_method");
    // fill_tab needs both selector and value, and each must be a string.
    EXPECT_EQ(error("fill_tab", {{"tabId", 1}, {"selector", "#name"}})["message"], "value is required");
    EXPECT_EQ(error("fill_tab", {{"tabId", 1}, {"selector", 3}, {"value", "x"}})["message"], "selector must be a string");
}

TEST_F(StandInMethods, RequestLinesThatAreNotRequestsGetBadRequest) {
    // Lines that are not JSON, are empty, lack a method, carry a numeric id, or are not an object
    // all get bad_request with an empty id. The numeric 5 is not echoed back.
    for (const char* line : {"not json", "", R"({"id": "a"})", R"({"id": 5, "method": "status"})", "[1]"}) {
        const json reply = json::parse(gateway.handleLine(line));
        EXPECT_EQ(reply["id"], "") << line;
        EXPECT_EQ(reply["error"]["code"], "bad_request") << line;
    }
    const std::string answer = gateway.handleLine(R"({"id": "ABC", "method": "list_tabs"})");
    // The reply holds no newline, so it can be written as exactly one line.
    EXPECT_EQ(answer.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(answer)["id"], "ABC");
    EXPECT_EQ(json::parse(answer)["result"].size(), 2u);
}

TEST_F(StandInMethods, RequestLimitsCountEveryArrayAndObject) {
    // The request object, "id", "method", "params" and its list are five of the values and three
    // of the levels; keys count for neither.
    const std::string head = R"({"id":"b","method":"status","params":{"list":[)";
    // emptyObjects(3) gives "{},{},{}": one value each and no added depth.
    auto emptyObjects = [](std::size_t count) {
        std::string list;
        for (std::size_t i = 0; i < count; ++i) list += i == 0 ? "{}" : ",{}";
        return list;
    };
    // nestedObjects(2) gives {"a":{"a":0}}: two levels, and three values with the 0.
    auto nestedObjects = [](std::size_t depth) {
        std::string nested;
        for (std::size_t i = 0; i < depth; ++i) nested += R"({"a":)";
        return nested + "0" + std::string(depth, '}');
    };
    struct Case {
        const char* name;
        std::string list;
        const char* refusal;  // none: answered
    };
    const std::vector<Case> cases = {
        {"empty objects up to the value limit", emptyObjects(maxRequestValues - 5), nullptr},
        {"one more", emptyObjects(maxRequestValues - 4), "more than 100000 values"},
        {"objects nested to the depth limit", nestedObjects(GatewayCore::maxJSONNesting - 3), nullptr},
        {"one level deeper", nestedObjects(GatewayCore::maxJSONNesting - 2), "deeper than 10000 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "]}}" closes the list, params and the request object. Status ignores the extra params,
        // so an answer shows the line was accepted.
        const json reply = json::parse(gateway.handleLine(head + c.list + "]}}"));
        if (c.refusal == nullptr) {
            EXPECT_EQ(reply["result"]["permittedTabCount"], 2) << reply.dump().substr(0, 300);
        } else {
            EXPECT_EQ(reply["error"]["code"], "bad_request") << reply.dump();
            EXPECT_NE(reply["error"]["message"].get<std::string>().find(c.refusal), std::string::npos) << reply.dump();
        }
    }
}

TEST_F(StandInMethods, NavigateChangesTheListedUrlAndClearsThePage) {
    // The field is filled first, so the test can show that navigation drops entered values.
    ok("fill_tab", {{"tabId", 1}, {"selector", "#name"}, {"value", "Bob"}});
    const json result = ok("navigate_tab", {{"tabId", 1}, {"url", "HTTPS://A.example:443/x?y"}});
    // The listed URL is kept as given, while the origin is normalised: lower-case scheme and host,
    // with the default port 443 and the path and query dropped, so the origin stays the same and
    // sharing goes on.
    EXPECT_EQ(result["previousUrl"], "https://a.example/");
    EXPECT_EQ(result["revoked"], false);
    const json tab = ok("list_tabs")[0];
    EXPECT_EQ(tab["url"], "HTTPS://A.example:443/x?y");
    EXPECT_EQ(tab["origin"], "https://a.example");
    EXPECT_EQ(pageText().find("Bob"), std::string::npos);
    // An empty url is refused as bad params, not treated as a navigation.
    EXPECT_EQ(error("navigate_tab", {{"tabId", 1}, {"url", ""}})["code"], "bad_params");
}

TEST_F(StandInMethods, NavigateToAnotherOriginEndsTheSharing) {
    const std::size_t shared = ok("list_tabs").size();
    // Port 8080 makes the origin differ, so navigation revokes the tab. It disappears from the
    // listing, and later requests for it get tab_not_found.
    const json result = ok("navigate_tab", {{"tabId", 1}, {"url", "https://other.example:8080/x"}});
    EXPECT_EQ(result["revoked"], true);
    EXPECT_EQ(result["origin"], "https://other.example:8080");
    const json tabs = ok("list_tabs");
    EXPECT_EQ(tabs.size(), shared - 1);
    for (const json& tab : tabs) EXPECT_NE(tab["tabId"], 1);
    EXPECT_EQ(error("read_tab", {{"tabId", 1}})["code"], "tab_not_found");
}

TEST(StandInOrigin, FollowsTheBrowserRules) {
    // Scheme and host are lower-cased, default ports 80 and 443 are dropped, credentials, query
    // and fragment are removed, and anything without a scheme and host gives "null".
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"https://Example.COM/path", "https://example.com"},
        {"http://example.com:80/", "http://example.com"},
        {"https://example.com:443", "https://example.com"},
        {"https://example.com:8443/a", "https://example.com:8443"},
        {"https://user:pw@example.com/a", "https://example.com"},
        {"http://localhost:3000?q#f", "http://localhost:3000"},
        {"about:blank", "null"},
        {"example.com/a", "null"},
        {"https:///nohost", "null"},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(originOf(url), origin) << url;
}

TEST(StandInGlob, MatchesWholeStringsIgnoringCase) {
    // '*' matches any run of characters including none, and '?' exactly one character. The whole
    // string must match, ignoring case, which is why "API" matches "api" but a bare "api" pattern
    // does not.
    EXPECT_TRUE(globMatches("*api*", "https://a.example/API/items"));
    EXPECT_TRUE(globMatches("https://?.example/", "https://a.example/"));
    EXPECT_TRUE(globMatches("*", ""));
    EXPECT_FALSE(globMatches("api", "https://a.example/api"));
    EXPECT_FALSE(globMatches("?", ""));
    // The first "b" tried is not the one that leads to a match, so the matcher must try later
    // positions for each '*'.
    EXPECT_TRUE(globMatches("*a*b*c", "xxaxxbxxbxc"));
    EXPECT_FALSE(globMatches("*a*b*c", "xxaxxbxxbx"));
}

TEST_F(StandInMethods, RevokeRemovesTheTab) {
    // A revoke answers with exactly these keys. Afterwards the tab is gone from list and status,
    // and a second revoke gets tab_not_found.
    EXPECT_EQ(ok("revoke_tab", {{"tabId", 1}}), json::parse(R"({"ok": true, "revoked": true, "tabId": 1})"));
    EXPECT_EQ(ok("list_tabs").size(), 1u);
    EXPECT_EQ(ok("status")["permittedTabCount"], 1);
    EXPECT_EQ(error("revoke_tab", {{"tabId", 1}})["code"], "tab_not_found");
}

TEST_F(StandInMethods, EnteredTextShowsInWhatReadAnswers) {
    EXPECT_EQ(pageText(), "Page text");
    EXPECT_EQ(ok("read_tab", {{"tabId", 1}, {"selector", "#name"}})["text"], "Ann");  // the scenario's value

    // fill_tab sets the field to "Bob", typing "by" appends to give "Bobby", and Backspace removes
    // the last character to give "Bobb".
    ok("fill_tab", {{"tabId", 1}, {"selector", "#name"}, {"value", "Bob"}});
    EXPECT_EQ(ok("type_tab", {{"tabId", 1}, {"text", "by"}})["target"], "#name");  // fill focused it
    ok("key_tab", {{"tabId", 1}, {"key", "Backspace"}});
    EXPECT_EQ(ok("read_tab", {{"tabId", 1}, {"selector", "#name"}})["text"], "Bobb");
    // Once a field differs, the plain text gains a "Form values:" section with one "selector =
    // value" line, and the Markdown shows it too.
    EXPECT_EQ(pageText(), "Page text\n\nForm values:\n#name = Bobb");
    EXPECT_NE(ok("read_tab", {{"tabId", 1}, {"asMarkdown", true}})["markdown"].get<std::string>().find("#name = Bobb"),
              std::string::npos);

    // A click on a button takes the focus away: typing then reaches no field.
    ok("click_tab", {{"tabId", 1}, {"selector", "button.go"}});
    // With nothing focused, type_tab still succeeds, reports a null target and changes no value.
    EXPECT_EQ(ok("type_tab", {{"tabId", 1}, {"text", "zz"}})["target"], nullptr);
    EXPECT_EQ(ok("read_tab", {{"tabId", 1}, {"selector", "#name"}})["text"], "Bobb");
    // A click into the field gives it back.
    ok("click_tab", {{"tabId", 1}, {"x", 10}, {"y", 10}});
    ok("type_tab", {{"tabId", 1}, {"text", "!"}});
    EXPECT_EQ(ok("read_tab", {{"tabId", 1}, {"selector", "#name"}})["text"], "Bobb!");

    // A button is not fillable. An unknown selector is element_not_found for both fill and read,
    // while "main" resolves to the scenario's read section.
    EXPECT_EQ(error("fill_tab", {{"tabId", 1}, {"selector", "button.go"}, {"value", "x"}})["code"], "element_not_fillable");
    EXPECT_EQ(error("fill_tab", {{"tabId", 1}, {"selector", "#nope"}, {"value", "x"}})["code"], "element_not_found");
    EXPECT_EQ(error("read_tab", {{"tabId", 1}, {"selector", "#nope"}})["code"], "element_not_found");
    EXPECT_EQ(ok("read_tab", {{"tabId", 1}, {"selector", "main"}})["text"], "Main text");
}

TEST_F(StandInMethods, ReplaceChangesTheHtml) {
    // The new html must show both in the page html, where the element's old html stood, and in a
    // read by the element's selector.
    ok("replace_tab", {{"tabId", 1}, {"selector", "div.box"}, {"html", "<div class=\"box\">new</div>"}});
    EXPECT_EQ(ok("read_tab", {{"tabId", 1}})["html"], "<p>x</p><div class=\"box\">new</div>");
    EXPECT_EQ(ok("read_tab", {{"tabId", 1}, {"selector", "div.box"}})["html"], "<div class=\"box\">new</div>");
    // replace_tab without html is refused.
    EXPECT_EQ(error("replace_tab", {{"tabId", 1}, {"selector", "div.box"}})["code"], "bad_params");
}

TEST_F(StandInMethods, MarkdownOnlyWhenAskedAndImagesOnlyWhenKept) {
    // Markdown is returned only when asked for. With keepImages false, image syntax is cut to its
    // alt text: "![logo](…)" becomes "logo".
    EXPECT_FALSE(ok("read_tab", {{"tabId", 1}}).contains("markdown"));
    EXPECT_EQ(ok("read_tab", {{"tabId", 1}, {"asMarkdown", true}, {"keepImages", false}})["markdown"], "# Page logo end");
    EXPECT_EQ(ok("read_tab", {{"tabId", 1}, {"asMarkdown", true}, {"keepImages", true}})["markdown"],
              "# Page ![logo](https://a.example/l.png) end");
}

TEST_F(StandInMethods, TablesBySelector) {
    // Without a selector, all tables are counted. A selector keeps only matching tables, one that
    // matches none is element_not_found, and a tab without content gives an empty list rather than
    // an error.
    EXPECT_EQ(ok("table_tab", {{"tabId", 1}})["count"], 2);
    const json selected = ok("table_tab", {{"tabId", 1}, {"selector", "table.a"}});
    ASSERT_EQ(selected["tables"].size(), 1u);
    EXPECT_EQ(selected["tables"][0]["rows"], json::parse(R"([["1"]])"));
    EXPECT_EQ(error("table_tab", {{"tabId", 1}, {"selector", "table.b"}})["code"], "element_not_found");
    EXPECT_EQ(ok("table_tab", {{"tabId", 2}})["tables"], json::array());
}

TEST_F(StandInMethods, ScreenshotsAreRealPngsOfTheRequestedSize) {
    // Each capture must be a PNG data URL that decodes with the strict reader.
    auto capture = [&](const json& params) {
        const json result = ok("screenshot_tab", params);
        const std::string dataUrl = result["dataUrl"];
        EXPECT_EQ(dataUrl.rfind("data:image/png;base64,", 0), 0u);
        return decodePng(base64Decode(dataUrl.substr(dataUrl.find(',') + 1)));
    };
    const DecodedPng full = capture({{"tabId", 1}});
    EXPECT_EQ(full.width, 20u);
    EXPECT_EQ(full.height, 10u);
    // Background where no element is (bottom middle); the input field (top-left quarter) drawn darker.
    const std::size_t gap = (static_cast<std::size_t>(9) * 20 + 11) * 3;
    // Pixel (11, 9) is index 9*20 + 11 = 191, or byte 573. Each pixel stands for 50x50 viewport
    // points, and that spot lies beside the button, so it has the scenario colour 200, 100, 50.
    EXPECT_EQ(full.rgb.substr(gap, 3), std::string("\xc8\x64\x32", 3));
    // Pixel (0,0) lies in the input field and reads 120, 60, 30: each channel at 0.6 of the
    // background.
    EXPECT_EQ(full.rgb.substr(0, 3), std::string("\x78\x3c\x1e", 3));

    // A clip sets the image size, and 30.4 comes out as 30 whole pixels. A zero width or a missing
    // height is refused.
    const DecodedPng clip = capture({{"tabId", 1}, {"clip", {{"x", 10}, {"y", 20}, {"width", 30.4}, {"height", 7}}}});
    EXPECT_EQ(clip.width, 30u);
    EXPECT_EQ(clip.height, 7u);
    EXPECT_EQ(error("screenshot_tab", {{"tabId", 1}, {"clip", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 5}}}})["code"],
              "bad_params");
    EXPECT_EQ(error("screenshot_tab", {{"tabId", 1}, {"clip", {{"x", 0}, {"y", 0}, {"width", 5}}}})["code"], "bad_params");
    EXPECT_EQ(capture({{"tabId", 2}}).width, 64u);  // a tab without content gets the default
}

TEST_F(StandInMethods, AnnotationsAreKeptPerTab) {
    // A fresh tab has no annotations and annotating off; the list reply carries exactly these
    // keys. "start" turns annotating on.
    EXPECT_EQ(ok("annotate_tab", {{"tabId", 1}, {"action", "list"}}),
              json::parse(R"({"action": "list", "annotations": [], "count": 0, "enabled": false, "tabId": 1})"));
    EXPECT_EQ(ok("annotate_tab", {{"tabId", 1}, {"action", "start"}})["enabled"], true);

    const json dom = ok("annotate_tab", {{"tabId", 1}, {"action", "add_selector"}, {"selector", "button.go"}, {"comment", "保存"}});
    ASSERT_EQ(dom["count"], 1);
    const json& first = dom["annotations"][0];
    EXPECT_EQ(first["displayNumber"], 1);
    EXPECT_EQ(first["kind"], "dom");
    EXPECT_EQ(first["selector"], "button.go");
    EXPECT_EQ(first["comment"], "保存");
    // A selector annotation records the element's rect in viewport coordinates, here the button's
    // 600, 300, 100, 50, and keeps the UTF-8 comment as given.
    EXPECT_EQ(first["viewportRect"], json::parse(R"({"x": 600.0, "y": 300.0, "width": 100.0, "height": 50.0})"));

    // Inside one element: that element; across several: a screenshot region.
    auto region = [](double x, double y, double w, double h) {
        return json{{"tabId", 1}, {"action", "add_region"}, {"x", x}, {"y", y}, {"width", w}, {"height", h}};
    };
    // The region 10..30 by 10..30 lies in #name's rect, so it is recorded as that element and
    // numbered 2.
    EXPECT_EQ(ok("annotate_tab", region(10, 10, 20, 20))["annotations"][1]["selector"], "#name");
    // The region 400..700 by 200..400 overlaps several elements, so it becomes a screenshot
    // annotation without a selector, numbered 3.
    const json shot = ok("annotate_tab", region(400, 200, 300, 200))["annotations"][2];
    EXPECT_EQ(shot["kind"], "screenshot");
    EXPECT_FALSE(shot.contains("selector"));
    EXPECT_EQ(shot["displayNumber"], 3);

    EXPECT_EQ(ok("annotate_tab", {{"tabId", 1}, {"action", "stop"}})["count"], 3);  // stopping keeps them
    // Annotations are kept per tab; tab 2 has none. Without an action the list is returned.
    EXPECT_EQ(ok("annotate_tab", {{"tabId", 2}})["count"], 0);
    ok("annotate_tab", {{"tabId", 1}, {"action", "clear"}});
    // After a clear, numbering restarts at 1. Adding works after stop, so adding does not depend
    // on the enabled flag.
    EXPECT_EQ(ok("annotate_tab", region(10, 10, 5, 5))["annotations"][0]["displayNumber"], 1);

    // An unknown action, add_selector without a selector, and a region without all four numbers
    // are bad params. A selector that matches nothing is element_not_found.
    EXPECT_EQ(error("annotate_tab", {{"tabId", 1}, {"action", "paint"}})["code"], "bad_params");
    EXPECT_EQ(error("annotate_tab", {{"tabId", 1}, {"action", "add_selector"}})["code"], "bad_params");
    EXPECT_EQ(error("annotate_tab", {{"tabId", 1}, {"action", "add_region"}, {"x", 1}})["code"], "bad_params");
    EXPECT_EQ(error("annotate_tab", {{"tabId", 1}, {"action", "add_selector"}, {"selector", "#x"}})["code"], "element_not_found");
}

// Element ids in the order the reply lists them, so a case can compare both membership and order.
std::vector<std::int64_t> idsOf(const json& elements) {
    std::vector<std::int64_t> ids;
    for (const auto& element : elements) ids.push_back(element["id"]);
    return ids;
}

TEST_F(StandInMethods, DescribeListsVisibleElementsUnderItsOptions) {
    using Ids = std::vector<std::int64_t>;
    struct Case {
        json params;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {json::object(), {1, 2, 5, 6}},
        {{{"all", true}}, {1, 2, 3, 5, 6}},
        {{{"kind", "input"}}, {1, 5}},
        {{{"limit", 2}}, {1, 2}},
        {{{"limit", 0}}, {}},
        {{{"all", true}, {"kind", "link"}}, {3}},
    };
    for (const auto& c : cases) {
        json params = c.params;
        params["tabId"] = 1;
        const json result = ok("describe_tab", params);
        EXPECT_EQ(idsOf(result["elements"]), c.ids) << params.dump();
        EXPECT_EQ(result["count"], c.ids.size());
    }
    // A 4x2 grid over the 1000x500 viewport makes cells 250 wide and 250 high. The button's centre
    // (650, 325) falls in column 650/250 = 2.6 and row 325/250 = 1.3, reported 1-based as column
    // 3, row 2.
    const json gridded = ok("describe_tab", {{"tabId", 1}, {"grid", "4x2"}, {"all", true}});
    EXPECT_EQ(gridded["elements"][1]["gridCell"], json::parse(R"({"column": 3, "row": 2})"));  // center 650,325
    EXPECT_FALSE(gridded["elements"][2].contains("gridCell"));  // outside the viewport
    EXPECT_EQ(gridded["grid"]["cellWidth"], 250.0);
    // An input's current value is part of its description.
    EXPECT_EQ(gridded["elements"][0]["value"], "Ann");
    // The grid must be "<columns>x<rows>" with positive whole numbers; a negative limit is refused
    // too.
    for (const char* grid : {"10", "0x3", "axb", "3x"})
        EXPECT_EQ(error("describe_tab", {{"tabId", 1}, {"grid", grid}})["code"], "bad_params") << grid;
    EXPECT_EQ(error("describe_tab", {{"tabId", 1}, {"limit", -1}})["code"], "bad_params");
}

TEST_F(StandInMethods, ClickFindsItsTarget) {
    // A click on a selector lands on the element's centre: x = 600 + 100/2 = 650.
    EXPECT_EQ(ok("click_tab", {{"tabId", 1}, {"selector", "button.go"}})["x"], 650.0);
    EXPECT_EQ(ok("click_tab", {{"tabId", 1}, {"id", 2}})["element"]["selector"], "button.go");
    // An id from a listing with --all resolves only against that listing.
    EXPECT_EQ(error("click_tab", {{"tabId", 1}, {"id", 3}})["code"], "element_not_found");
    // An id resolves against the listing that the same options would produce: with "all", element
    // 3 is found, while "limit" 1 leaves only element 1, so id 2 is not found.
    EXPECT_EQ(ok("click_tab", {{"tabId", 1}, {"id", 3}, {"all", true}})["element"]["selector"], "a.far");
    EXPECT_EQ(error("click_tab", {{"tabId", 1}, {"id", 2}, {"limit", 1}})["code"], "element_not_found");
    // A click by point reports the element whose rect holds the point. (650, 320) is inside the
    // button, and (950, 450) hits nothing, which still succeeds with a null element.
    EXPECT_EQ(ok("click_tab", {{"tabId", 1}, {"x", 650}, {"y", 320}})["element"]["id"], 2);
    EXPECT_EQ(ok("click_tab", {{"tabId", 1}, {"x", 950}, {"y", 450}})["element"], nullptr);
    // An invisible element cannot be clicked by selector.
    EXPECT_EQ(error("click_tab", {{"tabId", 1}, {"selector", ".spinner"}})["code"], "element_not_visible");
    // A click needs a selector, an id, or both x and y; one coordinate alone, or only "all", is
    // refused.
    for (const json& partial : {json{{"tabId", 1}}, json{{"tabId", 1}, {"x", 3}}, json{{"tabId", 1}, {"all", true}}})
        EXPECT_EQ(error("click_tab", partial)["code"], "bad_params") << partial.dump();
}

TEST_F(StandInMethods, NetworkFiltersAndBodies) {
    using Ids = std::vector<std::string>;
    struct Case {
        json params;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {json::object(), {"r1", "r2", "r3", "req-4"}},
        {{{"urlPattern", "*/api/*"}}, {"r2", "req-4"}},
        {{{"method", "post"}}, {"r2"}},
        {{{"statusMin", 404}}, {"r2", "r3"}},
        {{{"type", "xhr, Fetch"}}, {"r2", "req-4"}},
        {{{"requestId", "r3"}}, {"r3"}},
        {{{"limit", 2}}, {"r3", "req-4"}},
        {{{"limit", 0}}, {}},
        {{{"urlPattern", "*example/*"}, {"statusMin", 300}}, {"r2", "r3"}},
    };
    for (const auto& c : cases) {
        json params = c.params;
        params["tabId"] = 1;
        Ids ids;
        const json result = ok("network_tab", params);
        for (const auto& request : result["requests"]) {
            ids.push_back(request["requestId"]);
            // Listings never carry bodies, whatever the filters.
            EXPECT_FALSE(request.contains("body"));
        }
        EXPECT_EQ(ids, c.ids) << params.dump();
    }
    // A body needs a requestId. A known request without a body is body_not_available, and an
    // unknown id is request_not_found.
    EXPECT_EQ(ok("network_tab", {{"tabId", 1}, {"requestId", "r2"}, {"body", true}})["body"], "{\"error\":1}");
    EXPECT_EQ(error("network_tab", {{"tabId", 1}, {"body", true}})["code"], "bad_params");
    EXPECT_EQ(error("network_tab", {{"tabId", 1}, {"requestId", "r1"}, {"body", true}})["code"], "body_not_available");
    EXPECT_EQ(error("network_tab", {{"tabId", 1}, {"requestId", "zz"}, {"body", true}})["code"], "request_not_found");
}

TEST_F(StandInMethods, WaitsEndWhenTheirConditionHoldsOrTimeOut) {
    // A plain sleep ends when its time is up. "hidden": false waits until the selector is visible,
    // and "hidden": true until it is invisible or matches nothing, as with "#gone".
    EXPECT_EQ(ok("wait_tab", {{"tabId", 1}, {"timeoutMs", 10000}, {"sleepMs", 1}})["ok"], true);
    EXPECT_EQ(ok("wait_tab", {{"tabId", 1}, {"timeoutMs", 10000}, {"selector", "button.go"}, {"hidden", false}})["ok"], true);
    EXPECT_EQ(ok("wait_tab", {{"tabId", 1}, {"timeoutMs", 10000}, {"selector", ".spinner"}, {"hidden", true}})["ok"], true);
    EXPECT_EQ(ok("wait_tab", {{"tabId", 1}, {"timeoutMs", 10000}, {"selector", "#gone"}, {"hidden", true}})["ok"], true);
    // The timeout error names the selector it waited for, and timeoutMs alone, with nothing to
    // wait for, is refused.
    const json timedOut = error("wait_tab", {{"tabId", 1}, {"timeoutMs", 1}, {"selector", ".spinner"}, {"hidden", false}});
    EXPECT_EQ(timedOut["code"], "timeout");
    EXPECT_NE(timedOut["message"].get<std::string>().find(".spinner"), std::string::npos);
    EXPECT_EQ(error("wait_tab", {{"tabId", 1}, {"timeoutMs", 1}})["code"], "bad_params");
}

TEST_F(StandInMethods, ShutdownEndsAWaitInProgress) {
    json reply;
    // The wait runs on its own thread, as it would block the caller for ten minutes.
    std::thread waiter([&] { reply = gateway.call("wait_tab", {{"tabId", 1}, {"sleepMs", 600000}}); });
    // Whether the wait has begun or not, it must end with the stopping error.
    gateway.shutdown();
    waiter.join();
    EXPECT_EQ(reply["error"]["code"], "gateway_stopping");
    // After shutdown, any new wait is refused at once, while other methods still answer.
    EXPECT_EQ(gateway.call("wait_tab", {{"tabId", 1}, {"selector", ".spinner"}})["error"]["code"], "gateway_stopping");
    EXPECT_EQ(gateway.call("status")["result"]["permittedTabCount"], 2);  // the rest still answers
}

TEST_F(StandInMethods, ScrollDragAndUpload) {
    // Scrolling is clamped at zero: 300 - 500 gives scrollY 0, and -5 gives scrollX 0. atX is
    // echoed back, and atY defaults to the viewport centre, 500/2.
    EXPECT_EQ(ok("scroll_tab", {{"tabId", 1}, {"deltaX", 0}, {"deltaY", 300}})["scrollY"], 300.0);
    const json back = ok("scroll_tab", {{"tabId", 1}, {"deltaX", -5}, {"deltaY", -500}, {"atX", 1}});
    EXPECT_EQ(back["scrollY"], 0.0);
    EXPECT_EQ(back["scrollX"], 0.0);
    EXPECT_EQ(back["atX"], 1.0);
    EXPECT_EQ(back["atY"], 250.0);  // the viewport's centre

    // A drag by selector starts at #name's centre, (500/2, 250/2) = (250, 125), and ends at the
    // button's centre x of 650. Without steps it uses 12.
    const json drag = ok("drag_tab", {{"tabId", 1}, {"steps", 12}, {"fromSelector", "#name"}, {"toSelector", "button.go"}});
    EXPECT_EQ(drag["from"], json::parse(R"({"x": 250.0, "y": 125.0, "selector": "#name"})"));
    EXPECT_EQ(drag["to"]["x"], 650.0);
    EXPECT_EQ(ok("drag_tab", {{"tabId", 1}, {"fromX", 1}, {"fromY", 2}, {"toX", 3}, {"toY", 4}})["steps"], 12);
    // A drag needs both ends, each given fully by selector or by both coordinates, and a steps
    // value of 0 is refused.
    EXPECT_EQ(error("drag_tab", {{"tabId", 1}, {"fromSelector", "#name"}})["code"], "bad_params");
    EXPECT_EQ(error("drag_tab", {{"tabId", 1}, {"fromX", 1}, {"fromY", 2}, {"toX", 3}})["code"], "bad_params");
    EXPECT_EQ(error("drag_tab", {{"tabId", 1}, {"steps", 0}, {"fromX", 1}, {"fromY", 2}, {"toX", 3}, {"toY", 4}})["code"],
              "bad_params");

    plr::test::TempHome home;
    const fs::path file = home.root() / "receipt.pdf";
    plr::test::writeFile(file, "12345");
    // An upload reports the file's base name and its size in bytes, and the page text gains "#file
    // = <name>". A missing path and a directory are both file_not_found.
    const json upload = ok("upload_tab", {{"tabId", 1}, {"selector", "#file"}, {"file", file.string()}});
    EXPECT_EQ(upload["fileName"], "receipt.pdf");
    EXPECT_EQ(upload["bytes"], 5);
    EXPECT_NE(pageText().find("#file = receipt.pdf"), std::string::npos);
    EXPECT_EQ(error("upload_tab", {{"tabId", 1}, {"selector", "#file"}, {"file", (home.root() / "no").string()}})["code"],
              "file_not_found");
    EXPECT_EQ(error("upload_tab", {{"tabId", 1}, {"selector", "#file"}, {"file", home.root().string()}})["code"],
              "file_not_found");
}

TEST_F(StandInMethods, KeyAndConsolePassTheirValues) {
    // Modifiers must be an array and are echoed back as given; a bare string is refused.
    EXPECT_EQ(ok("key_tab", {{"tabId", 1}, {"key", "Enter"}, {"modifiers", {"cmd", "shift"}}})["modifiers"],
              json::parse(R"(["cmd", "shift"])"));
    EXPECT_EQ(error("key_tab", {{"tabId", 1}, {"key", "a"}, {"modifiers", "cmd"}})["code"], "bad_params");
    // Console entries and plugins come back exactly as the scenario states them.
    EXPECT_EQ(ok("console_tab", {{"tabId", 1}})["entries"], json::parse(R"([{"level": "log", "text": "hi"}])"));
    EXPECT_EQ(ok("plugins"), json::parse(R"([{"name": "p1", "version": "0.1"}])"));
}

TEST_F(StandInMethods, AuditKeepsEveryRequestInOrder) {
    ok("status");
    error("read_tab", {{"tabId", 42}});
    gateway.handleLine("junk");
    // Every request is audited, even a line that is not JSON. The last two entries are the failed
    // read_tab, with its error code and tabId, and the junk line's bad_request with a string time.
    const json last = ok("audit", {{"lines", 2}});
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0]["method"], "read_tab");
    EXPECT_EQ(last[0]["ok"], false);
    EXPECT_EQ(last[0]["error"], "tab_not_found");
    EXPECT_EQ(last[0]["tabId"], 42);
    EXPECT_EQ(last[1]["error"], "bad_request");
    EXPECT_TRUE(last[1]["time"].is_string());

    const json all = ok("audit");
    // Four entries: status, read_tab, the junk line, and the earlier audit. The current audit is
    // not in its own answer, so a request is recorded only after its result is built. A status
    // entry carries no tabId.
    ASSERT_EQ(all.size(), 4u);  // the earlier audit request included
    EXPECT_EQ(all[0]["method"], "status");
    EXPECT_EQ(all[0]["ok"], true);
    EXPECT_FALSE(all[0].contains("tabId"));
    EXPECT_EQ(all[3]["method"], "audit");
    // Zero or negative lines give an empty list, while a string is bad params.
    EXPECT_EQ(ok("audit", {{"lines", 0}}), json::array());
    EXPECT_EQ(ok("audit", {{"lines", -3}}), json::array());
    EXPECT_EQ(error("audit", {{"lines", "5"}})["code"], "bad_params");
}

TEST_F(StandInMethods, ExpiryHoldsForYearsOutsideTheNanosecondClock) {
    json document = baseScenario();
    // A signed 64-bit count of nanoseconds from 1970 spans roughly the years 1677 to 2262, so both
    // dates lie outside it. Tab 8 must stay listed and readable, and tab 9 must read as expired.
    for (const auto& [tabId, expiresAt] : {std::pair{8, "9999-12-31T23:59:59Z"}, std::pair{9, "1500-01-01T00:00:00Z"}})
        document["messages"].push_back({{"type", "tab_permitted"}, {"tabId", tabId}, {"url", "https://f.example/"},
                                        {"title", "F"}, {"origin", "https://f.example"}, {"expiresAt", expiresAt}});
    Gateway far(parseScenario(document));
    std::vector<std::int64_t> listed;
    const json reply = far.call("list_tabs");
    for (const auto& tab : reply["result"]) listed.push_back(tab["tabId"]);
    EXPECT_EQ(listed, (std::vector<std::int64_t>{1, 2, 8})) << reply.dump();
    EXPECT_EQ(far.call("read_tab", {{"tabId", 8}})["result"]["tabId"], 8);
    EXPECT_EQ(far.call("read_tab", {{"tabId", 9}})["error"]["message"], "The permission for tab 9 has expired");
}

TEST_F(StandInMethods, PageStateIsBounded) {
    // A field grows by typing up to its bound, and a request past it changes nothing.
    ok("click_tab", {{"tabId", 1}, {"selector", "#name"}});
    ok("fill_tab", {{"tabId", 1}, {"selector", "#name"}, {"value", std::string(maxFieldValueBytes - 1, 'a')}});
    ok("type_tab", {{"tabId", 1}, {"text", "b"}});
    const json tooLong = error("type_tab", {{"tabId", 1}, {"text", "c"}});
    EXPECT_EQ(tooLong["code"], "value_too_long");
    // The refusal names the field, and the stored value keeps exactly maxFieldValueBytes.
    EXPECT_NE(tooLong["message"].get<std::string>().find("#name"), std::string::npos) << tooLong.dump();
    EXPECT_EQ(ok("read_tab", {{"tabId", 1}, {"selector", "#name"}})["text"].get<std::string>().size(),
              maxFieldValueBytes);
    // A fill one byte over the bound is refused outright rather than cut to fit.
    EXPECT_EQ(error("fill_tab", {{"tabId", 1}, {"selector", "#name"}, {"value", std::string(maxFieldValueBytes + 1, 'a')}})["code"],
              "value_too_long");

    // Annotations up to their bound, then none until they are cleared.
    const json add{{"tabId", 1}, {"action", "add_selector"}, {"selector", "button.go"}, {"comment", "c"}};
    // maxAnnotations adds succeed and the next one is refused with a message pointing at clear.
    // The count stays at the bound, and after a clear adding works again.
    for (std::size_t i = 0; i < maxAnnotations; ++i) ok("annotate_tab", add);
    const json full = error("annotate_tab", add);
    EXPECT_EQ(full["code"], "too_many_annotations");
    EXPECT_NE(full["message"].get<std::string>().find("clear"), std::string::npos) << full.dump();
    EXPECT_EQ(ok("annotate_tab", {{"tabId", 1}})["count"], maxAnnotations);
    ok("annotate_tab", {{"tabId", 1}, {"action", "clear"}});
    ok("annotate_tab", add);

    json longComment = add;
    longComment["comment"] = std::string(maxAnnotationCommentBytes + 1, 'x');
    // The comment bound is inclusive: one byte over is bad params, and exactly the bound is
    // accepted, making the count 2.
    EXPECT_EQ(error("annotate_tab", longComment)["code"], "bad_params");
    longComment["comment"] = std::string(maxAnnotationCommentBytes, 'x');
    EXPECT_EQ(ok("annotate_tab", longComment)["count"], 2);
}

// ---- Admission

TEST(StandInAdmission, EveryRequestInLineIsServedInTheEnd) {
    // The first Holdings value is what requests already under way hold, as the case names use it,
    // and the second, keptAside, is what is kept aside. Each case lists the ids expected to be
    // admitted and refused in the first admit call.
    constexpr std::size_t MiB = 1024 * 1024;
    struct Case {
        std::string name;
        Holdings held;
        std::vector<std::size_t> costs;  // the line, in the order the requests came (ids 1, 2, ...)
        std::vector<std::uint64_t> admitted;
        std::vector<std::uint64_t> refused;
    };
    const std::vector<Case> cases = {
        {"those that fit go in the order they came", {0, 0}, {10 * MiB, 10 * MiB, 10 * MiB}, {1, 2, 3}, {}},
        {"one that fits goes ahead of one that does not fit yet", {100 * MiB, 0}, {100 * MiB, MiB, 60 * MiB}, {2}, {}},
        {"nothing under way: the first goes whatever its cost, beside what is kept aside",
         {0, maxParkedBytes}, {150 * MiB, 20 * MiB, MiB}, {1}, {}},
        {"what is kept aside holds back those that would pass the bound beside it",
         {MiB, maxParkedBytes}, {maxHeldBytes - maxParkedBytes, 64 * MiB}, {2}, {}},
        {"one that could never fit is answered at once", {10 * MiB, 0}, {maxHeldBytes + 1, MiB}, {2}, {1}},
        {"the bound itself can fit", {0, 0}, {maxHeldBytes}, {1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionLine line;
        for (std::uint64_t id = 1; id <= c.costs.size(); ++id) line.push(id);
        std::vector<std::uint64_t> admitted, refused;
        // Ids are 1-based positions in `costs`; every request here still exists, so a cost is
        // always returned.
        const auto cost = [&](std::uint64_t id) -> std::optional<std::size_t> { return c.costs.at(id - 1); };
        line.admit(c.held, cost, [&](std::uint64_t id) { admitted.push_back(id); },
                   [&](std::uint64_t id) { refused.push_back(id); });
        EXPECT_EQ(admitted, c.admitted);
        EXPECT_EQ(refused, c.refused);
        // Once nothing is under way any more, the next one still waiting goes, and so on.
        for (std::size_t round = 0; round < c.costs.size() && !line.empty(); ++round) {
            std::vector<std::uint64_t> later;
            line.admit({0, c.held.keptAside}, cost, [&](std::uint64_t id) { later.push_back(id); },
                       [&](std::uint64_t id) { refused.push_back(id); });
            EXPECT_FALSE(later.empty());
            admitted.insert(admitted.end(), later.begin(), later.end());
        }
        EXPECT_TRUE(line.empty());
        // Each request ends up either admitted or refused exactly once, none lost.
        EXPECT_EQ(admitted.size() + refused.size(), c.costs.size());
    }
}

TEST(StandInAdmission, RequestsGoneOrMovedOnLeaveTheLineAndOnesBackInLineKeepTheirPlace) {
    AdmissionLine line;
    for (std::uint64_t id : {1, 3, 5}) line.push(id);
    // insertInOrder puts 2 between 1 and 3 and 6 after 5, rather than at the end.
    line.insertInOrder(2);
    line.insertInOrder(6);
    std::vector<std::uint64_t> admitted;
    line.admit({0, 0},
               [](std::uint64_t id) -> std::optional<std::size_t> {
                   // A nullopt cost marks a request that has left: id 3 leaves the line without
                   // being admitted or refused.
                   if (id == 3) return std::nullopt;
                   return 1;
               },
               [&](std::uint64_t id) { admitted.push_back(id); }, [](std::uint64_t) { FAIL() << "refused"; });
    EXPECT_EQ(admitted, (std::vector<std::uint64_t>{1, 2, 5, 6}));
    EXPECT_TRUE(line.empty());
}

// A tab of fields, blocks and one element of a long text, each change 1 MB: two of them fit in
// a tab's page state, a third does not. Each case a test of its own, as 1 MB texts take long
// under the sanitizers.
const char* const pageStateCaseNames[] = {"FieldsFilled", "BlocksReplaced", "AFieldAndABlockThenAnAnnotationOfALongText",
                                          "AnnotationsOfALongTextThenAField", "AFieldTypedInto"};

// Parameterised by case index, so each page-state case runs as a test of its own.
class StandInPageState : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StandInPageState, ChangesPastTheTabsBoundAreRefusedAndChangeNothing) {
    // Two 1,000,000-byte changes must fit under maxPageStateBytes and three must not, which is
    // what every case relies on.
    static_assert(2 * 1000 * 1000 < maxPageStateBytes && 3 * 1000 * 1000 > maxPageStateBytes);
    // Tab 1 holds three empty fields, three small blocks and #long with a 1,000,000-character
    // text. Tab 2 has one field, to show that the bound belongs to each tab.
    json document = json::parse(R"({
      "messages": [{"type": "hello", "extensionId": "e", "version": "1"},
                   {"type": "tab_permitted", "tabId": 1, "url": "https://a.example/", "title": "A", "origin": "https://a.example"},
                   {"type": "tab_permitted", "tabId": 2, "url": "https://b.example/", "title": "B", "origin": "https://b.example"}],
      "tabs": {"1": {"read": {"text": "Page", "html": "<p>page</p>"}, "elements": []},
               "2": {"elements": [{"kind": "input", "selector": "#f"}]}}
    })");
    auto& elements = document["tabs"]["1"]["elements"];
    for (const char* field : {"#f0", "#f1", "#f2"}) elements.push_back({{"kind", "input"}, {"selector", field}});
    for (const char* block : {"#d0", "#d1", "#d2"})
        elements.push_back({{"kind", "div"}, {"selector", block}, {"html", std::string("<div>") + block + "</div>"}});
    elements.push_back({{"kind", "div"}, {"selector", "#long"}, {"text", std::string(1000 * 1000, 't')}});
    const std::string megabyte(1000 * 1000, 'v');
    const auto fill = [&](const char* field) { return json{{"tabId", 1}, {"selector", field}, {"value", megabyte}}; };
    const auto replace = [&](const char* block) { return json{{"tabId", 1}, {"selector", block}, {"html", megabyte}}; };
    const json annotateLong{{"tabId", 1}, {"action", "add_selector"}, {"selector", "#long"}};
    struct Step {
        std::string method;
        json params;
    };
    struct Case {
        std::vector<Step> fitting;
        Step refused;
    };
    // In the order of pageStateCaseNames.
    const std::vector<Case> cases = {
        {{{"fill_tab", fill("#f0")}, {"fill_tab", fill("#f1")}}, {"fill_tab", fill("#f2")}},
        {{{"replace_tab", replace("#d0")}, {"replace_tab", replace("#d1")}}, {"replace_tab", replace("#d2")}},
        {{{"fill_tab", fill("#f0")}, {"replace_tab", replace("#d0")}}, {"annotate_tab", annotateLong}},
        {{{"annotate_tab", annotateLong}, {"annotate_tab", annotateLong}}, {"fill_tab", fill("#f0")}},
        {{{"fill_tab", fill("#f0")}, {"fill_tab", fill("#f1")}, {"click_tab", {{"tabId", 1}, {"selector", "#f2"}}}},
         {"type_tab", {{"tabId", 1}, {"text", megabyte}}}},
    };
    // Names and cases are matched by index, so both lists must stay the same length and in the
    // same order.
    ASSERT_EQ(cases.size(), std::size(pageStateCaseNames));
    const Case& c = cases[GetParam()];
    Gateway gateway(parseScenario(document));
    for (const auto& step : c.fitting) {
        const json reply = gateway.call(step.method, step.params);
        ASSERT_TRUE(reply.contains("result")) << step.method << ": " << reply.dump().substr(0, 300);
    }
    // Snapshots of the page and of the annotations, taken just before the refused step, must equal
    // what is read after it: a refusal changes nothing.
    const json before = gateway.call("read_tab", {{"tabId", 1}, {"asMarkdown", true}});
    const json annotationsBefore = gateway.call("annotate_tab", {{"tabId", 1}});
    const json refused = gateway.call(c.refused.method, c.refused.params);
    EXPECT_EQ(refused["error"]["code"], "page_state_too_large") << refused.dump().substr(0, 300);
    // The refusal's message states the bound in bytes.
    EXPECT_NE(refused["error"]["message"].get<std::string>().find(std::to_string(maxPageStateBytes)),
              std::string::npos) << refused.dump().substr(0, 300);
    EXPECT_EQ(gateway.call("read_tab", {{"tabId", 1}, {"asMarkdown", true}}), before) << "the page changed";
    EXPECT_EQ(gateway.call("annotate_tab", {{"tabId", 1}}), annotationsBefore) << "the annotations changed";
    // The bound is the tab's: another tab takes its own changes.
    EXPECT_TRUE(gateway.call("fill_tab", {{"tabId", 2}, {"selector", "#f"}, {"value", megabyte}}).contains("result"));
}

// Runs one instance per index, each named by pageStateCaseNames so a failure shows which case
// broke.
INSTANTIATE_TEST_SUITE_P(StandInGateway, StandInPageState, ::testing::Range<std::size_t>(0, std::size(pageStateCaseNames)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(pageStateCaseNames[info.param]);
                         });

// A wait as the server starts it: nothing may block, and it must not have ended yet.
PendingWait pendingWait(Gateway& gateway, const json& params) {
    // startLine returns a PendingWait when the wait cannot end yet, and a reply string when it
    // already has; the string is thrown so the test shows why.
    LineOutcome outcome = gateway.startLine(json{{"id", "w"}, {"method", "wait_tab"}, {"params", params}}.dump());
    if (!std::holds_alternative<PendingWait>(outcome))
        throw std::runtime_error("the wait ended at once: " + std::get<std::string>(outcome));
    // Moving out of the variant hands over the pending wait without a copy.
    return std::get<PendingWait>(std::move(outcome));
}

json endedWait(LineOutcome outcome) {
    // Requires a finished reply and parses it; a wait still pending throws.
    if (!std::holds_alternative<std::string>(outcome)) throw std::runtime_error("the wait goes on");
    return json::parse(std::get<std::string>(outcome));
}

TEST_F(StandInMethods, WaitsComeBackWithoutBlockingAndEndOnChanges) {
    // 86400000 ms is 24 hours, so the deadline lies more than 23 hours ahead. A new wait starts
    // from the gateway's current change count.
    PendingWait sleeping = pendingWait(gateway, {{"tabId", 1}, {"sleepMs", 86400000}});
    PendingWait watching = pendingWait(gateway, {{"tabId", 1}, {"selector", "#name"}, {"hidden", true}, {"timeoutMs", 86400000}});
    EXPECT_GT(sleeping.deadline(), std::chrono::steady_clock::now() + std::chrono::hours(23));
    EXPECT_EQ(watching.changesSeen(), gateway.changes());

    // A request that may change the page moves the count; the selector wait then sees its tab gone.
    ok("revoke_tab", {{"tabId", 1}});
    EXPECT_NE(watching.changesSeen(), gateway.changes());
    // resumeWait checks again once the count moved. The tab is now revoked, so the wait ends with
    // tab_not_found under its own id "w".
    const json gone = endedWait(gateway.resumeWait(std::move(watching)));
    EXPECT_EQ(gone["id"], "w");
    EXPECT_EQ(gone["error"]["code"], "tab_not_found");

    // A sleep goes on until its time is up, or the gateway stops.
    LineOutcome still = gateway.resumeWait(std::move(sleeping));
    // A change does not end a plain sleep: it is handed back pending.
    ASSERT_TRUE(std::holds_alternative<PendingWait>(still));
    gateway.shutdown();
    // shutdown moves the change count as well, so a pending wait is checked again and ends with
    // gateway_stopping.
    EXPECT_NE(std::get<PendingWait>(still).changesSeen(), gateway.changes());
    EXPECT_EQ(endedWait(gateway.resumeWait(std::get<PendingWait>(std::move(still))))["error"]["code"], "gateway_stopping");

    const json audit = gateway.call("audit")["result"];
    ASSERT_GE(audit.size(), 2u);
    // Both ended waits are audited when they end, in the order they ended.
    EXPECT_EQ(audit[audit.size() - 2]["error"], "tab_not_found");
    EXPECT_EQ(audit[audit.size() - 1]["error"], "gateway_stopping");
    EXPECT_EQ(audit[audit.size() - 1]["method"], "wait_tab");
}

// A page's reply is counted before it is built: the request comes back with what building it
// holds, and again with more when the page has grown meanwhile.
TEST(StandInReplies, APageReplyIsCountedBeforeItIsBuiltAndAgainWhenThePageGrew) {
    // Tab 1's text is made 1 MiB and its Markdown empty, so the size of the reply comes mostly
    // from the text.
    json content = baseScenario();
    const std::string page(1024 * 1024, 'p');
    content["tabs"]["1"]["read"]["text"] = page;
    content["tabs"]["1"]["read"]["markdown"] = "";
    Gateway gateway(parseScenario(content));
    const std::string readLine = R"({"id":"r","method":"read_tab","params":{"tabId":1}})";

    LineOutcome outcome = gateway.startLine(readLine);
    ASSERT_TRUE(std::holds_alternative<PendingReply>(outcome)) << "built before it was counted";
    // The first outcome is a PendingReply whose count lies between 3 times the page and that plus
    // 256 KiB.
    const std::size_t first = std::get<PendingReply>(outcome).buildingBytes();
    EXPECT_GE(first, 3 * page.size());
    EXPECT_LE(first, 3 * page.size() + 256 * 1024);

    // A field filled meanwhile shows in the page's text and Markdown.
    const std::string value(200 * 1024, 'v');
    // The 200 KiB fill made meanwhile enlarges both the text and the Markdown.
    EXPECT_EQ(gateway.call("fill_tab", {{"tabId", 1}, {"selector", "#name"}, {"value", value}})["result"]["ok"], true);
    // buildReply counts again. As the page grew, it hands back a PendingReply asking for at least
    // first + 3 * 2 * value.size().
    outcome = gateway.buildReply(std::get<PendingReply>(std::move(outcome)));
    ASSERT_TRUE(std::holds_alternative<PendingReply>(outcome)) << "built past what it was counted with";
    EXPECT_GE(std::get<PendingReply>(outcome).buildingBytes(), first + 3 * 2 * value.size());

    // With no further growth, the reply is built as a string, and the text carries the form-values
    // section.
    outcome = gateway.buildReply(std::get<PendingReply>(std::move(outcome)));
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    const json reply = json::parse(std::get<std::string>(outcome));
    EXPECT_EQ(reply["id"], "r");
    EXPECT_EQ(reply["result"]["text"], page + "\n\nForm values:\n#name = " + value);

    // What its line is counted with covers a small reply: it is answered at once.
    const LineOutcome small =
        gateway.startLine(std::string(R"({"id":"s","method":"read_tab","params":{"tabId":2}})"));
    ASSERT_TRUE(std::holds_alternative<std::string>(small));
    EXPECT_EQ(json::parse(std::get<std::string>(small))["result"]["tabId"], 2);
    // Refused at a stop, it is audited with its tab.
    outcome = gateway.startLine(readLine);
    ASSERT_TRUE(std::holds_alternative<PendingReply>(outcome));
    // refuse turns a pending reply into an error with the given code and message, and audits it
    // with its method and tabId.
    const json refused = json::parse(gateway.refuse(std::get<PendingReply>(outcome), {"gateway_stopping", "stopping"}));
    EXPECT_EQ(refused["error"]["code"], "gateway_stopping");
    const json audited = gateway.call("audit", {{"lines", 1}})["result"][0];
    EXPECT_EQ(audited["method"], "read_tab");
    EXPECT_EQ(audited["tabId"], 1);
    EXPECT_EQ(audited["error"], "gateway_stopping");
}

TEST_F(StandInMethods, AWaitWhoseClientLeftIsAuditedAsSuch) {
    // Abandoning a pending wait audits it as client_gone with its tab, and no reply is produced
    // for it.
    const PendingWait wait = pendingWait(gateway, {{"tabId", 2}, {"sleepMs", 600000}});
    gateway.abandon(wait);
    const json last = ok("audit", {{"lines", 2}})[0];
    EXPECT_EQ(last["method"], "wait_tab");
    EXPECT_EQ(last["tabId"], 2);
    EXPECT_EQ(last["ok"], false);
    EXPECT_EQ(last["error"], "client_gone");
}

TEST(StandInAuditFile, EveryRequestIsAppendedAsOneLine) {
    plr::test::TempHome home;
    // The audit file already holds one line. The gateway appends one JSON line for each request,
    // after the existing one, without rewriting the file.
    const fs::path file = home.root() / "logs/audit.jsonl";
    plr::test::writeFile(file, "{\"method\":\"earlier\"}\n");
    Gateway gateway(parseScenario(baseScenario()), {file, ""});
    gateway.call("list_tabs");
    // A click with no target fails, and it is still written with ok false and its tabId.
    gateway.call("click_tab", {{"tabId", 1}});
    std::istringstream lines(plr::test::readFile(file));
    std::vector<json> entries;
    for (std::string line; std::getline(lines, line);) entries.push_back(json::parse(line));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1]["method"], "list_tabs");
    EXPECT_EQ(entries[2]["method"], "click_tab");
    EXPECT_EQ(entries[2]["ok"], false);
    EXPECT_EQ(entries[2]["tabId"], 1);
}

} // namespace
