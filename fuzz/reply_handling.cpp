// A reply line's bytes through the client's handling: parse, error normalisation, result
// extraction and printing end in a result or one of the client's own failures, never a crash.
// Run with -close_fd_mask=3: reports and results go to the standard streams.
#include "plr/Client/Errors.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Client/RawJSON.hpp"
#include "plr/Client/UDSClient.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    plr::ReplyBuffer buffer;
    buffer.append(reinterpret_cast<const char*>(data), size);
    try {
        const plr::RawResult result = plr::UDSClient::interpretReply(std::move(buffer));
        const auto tree = result.toJSON();
        if (tree) (void)plr::writeJSON(*tree, plr::JSONStyle::compact);
        plr::printJSON(result);
    } catch (const plr::JSONReadError&) {
    } catch (const plr::CLIError&) {
    } catch (const plr::ExitStatus& status) {
        if (status.code != 1) std::abort();
    }
    return 0;
}
