// Process entry and the root command: the one table of subcommands, in help order.
#include "plr/Frame/Frame.hpp"
#include "plr/Inspection/GatewayState.hpp"
#include "plr/Inspection/Status.hpp"
#include "plr/Interaction/Interaction.hpp"
#include "plr/Plugins/PluginCommands.hpp"
#include "plr/Skill/InstallSkill.hpp"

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
                plr::command<plr::Click>(),
                plr::command<plr::Fill>(),
                plr::command<plr::Replace>(),
                plr::command<plr::Type>(),
                plr::command<plr::Key>(),
                plr::command<plr::Navigate>(),
                plr::command<plr::Scroll>(),
                plr::command<plr::Drag>(),
                plr::command<plr::Upload>(),
                plr::command<plr::Wait>(),
                plr::command<plr::Revoke>(),
                plr::command<plr::Audit>(),
                plr::pluginCommand(),
                plr::command<plr::InstallSkill>(),
            },
    };
    return root;
}

} // namespace

int main(int argc, char** argv) {
    return plr::runCommandLine(rootCommand(), argc, argv);
}
