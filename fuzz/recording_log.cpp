// Any bytes as a recording log: the reader gives steps (all objects) or one of its errors.
#include "plr/Client/Errors.hpp"
#include "plr/Flows/FlowFiles.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path log =
        std::filesystem::temp_directory_path() / ("plr-fuzz-log-" + std::to_string(::getpid()) + ".jsonl");
    {
        std::ofstream file(log, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        for (const plr::JSON& step : plr::readRecordedSteps(log))
            if (!step.is_object()) std::abort();
    } catch (const plr::CLIError&) {
    } catch (const std::exception&) {
        // FlowFileError: a line that is not JSON
    }
    return 0;
}
