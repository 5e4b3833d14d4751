// Any value the reader accepts, written compact and pretty, reads back as the same value.
#include "plr/Client/JSONWriter.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const plr::JSON value = plr::JSON::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
    for (const auto style : {plr::JSONStyle::compact, plr::JSONStyle::pretty}) {
        std::string written;
        try {
            written = plr::writeJSON(value, style);
        } catch (const plr::JSONWriteError&) {
            continue;  // text that is not UTF-8 has no JSON form; refusing it is the contract
        }
        const plr::JSON back = plr::JSON::parse(written, nullptr, false);
        if (back.is_discarded() || back != value) std::abort();
    }
    return 0;
}
