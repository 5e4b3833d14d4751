// Process entry and the root command: the one table of subcommands, in help order.
#include "plr/Flows/Record.hpp"
#include "plr/Frame/Frame.hpp"
#include "plr/Inspection/GatewayState.hpp"
#include "plr/Inspection/Status.hpp"

namespace {

const plr::CommandEntry& rootCommand() {
    static const plr::CommandEntry root{
        .name = "plr",
        .abstract = "Pelorin CLI",
        .discussion = "",
        .declare = nullptr,
        .subcommands =
            {
                plr::command<plr::Status>(),
                plr::command<plr::Tabs>(),
                plr::command<plr::Inspect>(),
                plr::command<plr::Record>(),
                plr::command<plr::Audit>(),
            },
    };
    return root;
}

} // namespace

int main(int argc, char** argv) {
    return plr::runCommandLine(rootCommand(), argc, argv);
}
