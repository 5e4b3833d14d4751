// The in-place reader agrees with the tree reader on every text, and its chunked writer prints
// the bytes writeJSON prints for the same value.
#include "plr/Client/RawJSON.hpp"
#include "plr/Client/UDSClient.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const plr::JSON tree = plr::JSON::parse(text, nullptr, /*allow_exceptions=*/false);

    plr::ReplyBuffer buffer;
    buffer.append(text.data(), text.size());
    try {
        const plr::RawJSON raw(std::move(buffer));
        if (tree.is_discarded()) std::abort();  // accepted what the tree reader refuses
        if (raw.toJSON(plr::RawJSON::root) != tree) std::abort();
        std::string written;
        raw.writePretty(plr::RawJSON::root, 64, [&](std::string_view chunk) { written += chunk; });
        if (written != plr::writeJSON(tree, plr::JSONStyle::pretty)) std::abort();
    } catch (const plr::JSONReadError& error) {
        // Refusing what the tree reader takes is allowed only for the nesting limit, for a zero
        // byte (where the tree reader stops reading and ignores the rest) and for a zero
        // significand with an exponent beyond any double (0e400), which RapidJSON refuses.
        if (tree.is_discarded()) return 0;
        const std::string message = error.what();
        for (const char* allowed : {"nesting deeper", "zero byte", "out of range"})
            if (message.find(allowed) != std::string::npos) return 0;
        std::abort();
    }
    return 0;
}
