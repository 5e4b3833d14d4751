// Any bytes as a recording log: the reader gives steps (all objects) or one of its errors.
#include "plr/Client/Errors.hpp"
#include "plr/Flows/FlowFiles.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a path: an unnamed temporary file, reached through its descriptor, leaves
    // nothing behind however the run ends.
    static std::FILE* const file = std::tmpfile();
    if (file == nullptr) std::abort();
    static const int fd = ::fileno(file);
    static const std::filesystem::path log = "/dev/fd/" + std::to_string(fd);
    if (::ftruncate(fd, 0) != 0) std::abort();
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    // Where opening /dev/fd/N duplicates the descriptor, the reader starts at its offset.
    if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    try {
        for (const plr::JSON& step : plr::readRecordedSteps(log))
            if (!step.is_object()) std::abort();
    } catch (const plr::CLIError&) {
    } catch (const std::exception&) {
        // FlowFileError: a line that is not JSON
    }
    return 0;
}
