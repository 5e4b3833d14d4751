// Flow text through the reader and the op table: parameters are built for every step without a
// gateway, never a crash, and every call names the replayed tab.
#include "plr/Client/Errors.hpp"
#include "plr/Flows/FlowFiles.hpp"
#include "plr/Flows/Replay.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    plr::JSON flow;
    try {
        flow = plr::parseJSONText(text, "flow");
    } catch (const std::exception&) {
        return 0;
    }
    if (!plr::isReplayableFlow(flow)) return 0;
    for (const plr::JSON& step : flow["steps"]) {
        try {
            const plr::ReplayCall call = plr::replayCall(42, step);
            if (call.method.empty() || call.params.value("tabId", plr::JSON()) != 42) std::abort();
            (void)plr::writeJSON(call.params, plr::JSONStyle::compact);
        } catch (const plr::ReplayStepError&) {
        } catch (const plr::JSONWriteError&) {
        }
    }
    return 0;
}
