// Both version rules on any text: never a crash, the version found is trimmed and within one
// line (a line feed after a carriage return does not end one), and a line that holds the key at
// its start also counts for the anywhere rule.
#include "plr/Skill/SkillBundle.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using plr::SkillBundle::VersionKey;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto atStart = plr::SkillBundle::declaredVersion(text, VersionKey::atStart);
    const auto anywhere = plr::SkillBundle::declaredVersion(text, VersionKey::anywhere);
    for (const auto& found : {atStart, anywhere}) {
        if (!found) continue;
        if (plr::SkillBundle::trimHorizontalSpace(*found) != *found) std::abort();
        for (std::size_t at = found->find('\n'); at != std::string::npos; at = found->find('\n', at + 1))
            if (at == 0 || (*found)[at - 1] != '\r') std::abort();
    }
    if (atStart && !anywhere) std::abort();
    return 0;
}
