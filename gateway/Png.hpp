// A minimal PNG writer for the stand-in's screenshots: 8-bit RGB, no interlacing, the image
// data in stored (uncompressed) deflate blocks, so nothing beyond the standard library is needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plr::gateway {

// CRC-32 as PNG chunks use it (ISO 3309, reflected polynomial 0xEDB88320).
std::uint32_t crc32(std::string_view bytes);
// The zlib stream checksum.
std::uint32_t adler32(std::string_view bytes);

// `rgb` holds height rows of width pixels, three bytes each, top row first. Throws
// std::invalid_argument when a dimension is zero or the pixel count does not match.
std::string encodePng(std::uint32_t width, std::uint32_t height, std::string_view rgb);

// Pixels of one colour, in the layout encodePng takes.
std::string solidPixels(std::uint32_t width, std::uint32_t height, std::uint8_t red, std::uint8_t green,
                        std::uint8_t blue);

// Standard Base64 alphabet with "=" padding, after `prefix` (a data URL's head, so that the
// many megabytes of a screenshot are not copied once more to put it in front).
std::string base64Encode(std::string_view bytes, std::string_view prefix = {});

} // namespace plr::gateway
