/*
 * Encodes raw 8-bit RGB pixels as an uncompressed PNG file, and supplies the checksums and Base64
 * text that go with it. encodePng puts a filter byte before each row and wraps the rows in a zlib
 * stream of stored deflate blocks, ended by an Adler-32 sum. It then frames the signature, IHDR,
 * IDAT and IEND as chunks, each closed by a CRC-32 taken from a table built at compile time.
 * solidPixels makes input in the layout encodePng checks, and base64Encode turns the resulting
 * bytes into text after an optional prefix.
 */
#include "gateway/Png.hpp"

#include <array>
#include <stdexcept>

namespace plr::gateway {
namespace {

// Builds the byte-wise lookup for the reflected CRC-32: entry n is n shifted right through eight
// single-bit steps, xoring in the polynomial whenever the bit shifted out is 1, so crcUpdate can
// consume a whole byte per lookup instead of eight shifts.
constexpr std::array<std::uint32_t, 256> crcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

// Evaluated at compile time, so no table is built at startup and no initialisation order matters.
constexpr auto kCrcTable = crcTable();

// A stored deflate block carries at most this many bytes (its length field is 16 bits).
constexpr std::size_t kMaxStoredBlock = 65535;

// PNG lengths, dimensions and CRCs, and the zlib Adler-32 trailer, are all written most
// significant byte first.
void appendBigEndian(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

// Stored deflate block lengths are least significant byte first, unlike the rest of the format.
void appendLittleEndian16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Carries a running CRC across calls without the initial or final inversion, so appendChunk can
// cover type and data without joining them into one buffer.
std::uint32_t crcUpdate(std::uint32_t c, std::string_view bytes) {
    for (const char byte : bytes) c = kCrcTable[(c ^ static_cast<std::uint8_t>(byte)) & 0xFF] ^ (c >> 8);
    return c;
}

// Frames one PNG chunk: a 4-byte length counting only the data, the 4-byte type, the data, then a
// CRC over type and data but not the length; an empty chunk such as IEND is 12 bytes.
void appendChunk(std::string& out, std::string_view type, std::string_view data) {
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    out.append(type);
    out.append(data);
    appendBigEndian(out, crcUpdate(crcUpdate(0xFFFFFFFFu, type), data) ^ 0xFFFFFFFFu);
}

// A zlib stream (no preset dictionary, "fastest" level bits) of stored blocks.
std::string storedZlib(std::string_view data) {
    std::string out;
    // Two header bytes, five per block (one flag byte and two 16-bit lengths) and four for the
    // Adler-32; the block count is one too many when the size is an exact multiple of 65535.
    out.reserve(data.size() + (data.size() / kMaxStoredBlock + 1) * 5 + 6);
    out.push_back(static_cast<char>(0x78));
    out.push_back(static_cast<char>(0x01));  // 0x7801 is a multiple of 31, as the header check requires
    std::size_t offset = 0;
    // A do-while, so that empty input still yields one final block of length zero, since the
    // stream needs at least one block; 70000 bytes give a non-final block of 65535, then a final
    // one of 4465.
    do {
        const std::size_t length = std::min(kMaxStoredBlock, data.size() - offset);
        const bool final = offset + length == data.size();
        out.push_back(static_cast<char>(final ? 0x01 : 0x00));  // BFINAL, BTYPE 00
        appendLittleEndian16(out, static_cast<std::uint16_t>(length));
        // NLEN is the one's complement of LEN, which a decoder checks; for length 4465 it is
        // 61070.
        appendLittleEndian16(out, static_cast<std::uint16_t>(~length & 0xFFFF));
        out.append(data.data() + offset, length);
        offset += length;
    } while (offset < data.size());
    // The trailer sums the uncompressed data, not the block framing.
    appendBigEndian(out, adler32(data));
    return out;
}

} // namespace

std::uint32_t crc32(std::string_view bytes) {
    return crcUpdate(0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu;
}

// Both sums are reduced on every byte, so each stays below 65521 and b + a never overflows 32
// bits; empty input gives 1.
std::uint32_t adler32(std::string_view bytes) {
    constexpr std::uint32_t modulus = 65521;
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const char byte : bytes) {
        a = (a + static_cast<std::uint8_t>(byte)) % modulus;
        b = (b + a) % modulus;
    }
    return (b << 16) | a;
}

std::string encodePng(std::uint32_t width, std::uint32_t height, std::string_view rgb) {
    // Rejects a zero side and a buffer whose length is not width × 3 × height; width 2 and height
    // 3 need exactly 18 bytes.
    if (width == 0 || height == 0) throw std::invalid_argument("PNG dimensions must be positive");
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    if (rgb.size() != rowBytes * height) throw std::invalid_argument("PNG pixel data does not match its dimensions");

    // Every scanline starts with its filter type; 0 (None) keeps the pixels as they are.
    std::string scanlines;
    // Each row grows by one filter byte: width 2 and height 3 give 3 × 7 = 21 bytes.
    scanlines.reserve((rowBytes + 1) * height);
    for (std::uint32_t row = 0; row < height; ++row) {
        scanlines.push_back('\0');
        scanlines.append(rgb.substr(row * rowBytes, rowBytes));
    }

    // IHDR's data is exactly 13 bytes: two 4-byte dimensions and five one-byte fields.
    std::string header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    header.push_back(static_cast<char>(8));  // bit depth
    header.push_back(static_cast<char>(2));  // colour type: truecolour
    header.push_back('\0');                  // compression: deflate
    header.push_back('\0');                  // filter method 0
    header.push_back('\0');                  // no interlace

    const std::string idat = storedZlib(scanlines);
    // Releases the filtered rows before the output buffer is reserved, so they are not held
    // alongside both idat and the file.
    scanlines = std::string();
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // The signature, plus 12 bytes of framing for each of the three chunks, plus their data, so
    // the appends below need no reallocation.
    png.reserve(png.size() + 3 * 12 + header.size() + idat.size());
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", idat);
    appendChunk(png, "IEND", {});
    return png;
}

// Repeats the same three bytes, in red, green, blue order, for width × height pixels; it checks no
// dimension, so a zero side gives an empty string, which encodePng then refuses.
std::string solidPixels(std::uint32_t width, std::uint32_t height, std::uint8_t red, std::uint8_t green,
                        std::uint8_t blue) {
    std::string pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        pixels.push_back(static_cast<char>(red));
        pixels.push_back(static_cast<char>(green));
        pixels.push_back(static_cast<char>(blue));
    }
    return pixels;
}

// Turns each full 3-byte group into four 6-bit indexes, most significant first; one or two
// leftover bytes are zero-padded and ended with '=' signs, so "M" gives "TQ==" and "Ma" gives
// "TWE=".
std::string base64Encode(std::string_view bytes, std::string_view prefix) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The prefix plus four characters per started group of three; 4 bytes give 8.
    out.reserve(prefix.size() + (bytes.size() + 2) / 3 * 4);
    out.append(prefix);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                    (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                                    static_cast<std::uint8_t>(bytes[i + 2]);
        out.push_back(alphabet[(group >> 18) & 0x3F]);
        out.push_back(alphabet[(group >> 12) & 0x3F]);
        out.push_back(alphabet[(group >> 6) & 0x3F]);
        out.push_back(alphabet[group & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
        if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
        out.push_back(alphabet[(group >> 18) & 0x3F]);
        out.push_back(alphabet[(group >> 12) & 0x3F]);
        out.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

} // namespace plr::gateway
