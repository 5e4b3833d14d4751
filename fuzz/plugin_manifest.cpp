// The manifest decoder takes any bytes; a decoded manifest written back decodes to itself.
#include "plr/Plugins/PluginStore.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = plr::decodePluginManifest(text);
    if (!manifest) return 0;
    std::string written;
    try {
        written = plr::writeJSON(plr::encodePluginManifest(*manifest), plr::JSONStyle::compact);
    } catch (const plr::JSONWriteError&) {
        return 0;  // text that is not UTF-8 has no JSON form
    }
    if (plr::decodePluginManifest(written) != manifest) std::abort();
    return 0;
}
