// Process entry and the root command: the one table of subcommands, in help order.
#include "plr/Flows/Record.hpp"
#include "plr/Flows/Replay.hpp"
#include "plr/Frame/Frame.hpp"
#include "plr/Inspection/Annotate.hpp"
#include "plr/Inspection/Console.hpp"
#include "plr/Inspection/Describe.hpp"
#include "plr/Inspection/GatewayState.hpp"
#include "plr/Inspection/Network.hpp"
#include "plr/Inspection/Read.hpp"
#include "plr/Inspection/Screenshot.hpp"
#include "plr/Inspection/Status.hpp"
#include "plr/Inspection/Table.hpp"
#include "plr/Interaction/Interaction.hpp"
#include "plr/Plugins/PluginCommands.hpp"
#include "plr/Skill/InstallSkill.hpp"

#include <csignal>

namespace {

// Builds the root entry once and returns a reference to it. The function-local static is
// initialised on the first call and lives until exit, so the reference stays valid for as long as
// runCommandLine uses it.
const plr::CommandEntry& rootCommand() {
    // The root has no declare callback of its own. Its subcommands are built by the command
    // template, except for the plugin group, whose entry comes from pluginCommand with its own
    // nested subcommands.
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
                plr::command<plr::Read>(),
                plr::command<plr::Screenshot>(),
                plr::command<plr::Annotate>(),
                plr::command<plr::Console>(),
                plr::command<plr::Table>(),
                plr::command<plr::Describe>(),
                plr::command<plr::Network>(),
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
                plr::command<plr::Record>(),
                plr::command<plr::Replay>(),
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
    // A write beyond the file-size limit (ulimit -f) fails with EFBIG and is reported, instead
    // of ending the process without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    // The signal disposition is set before any command is parsed or run, so every write a
    // subcommand makes sees it. The process exit status is the value runCommandLine returns.
    return plr::runCommandLine(rootCommand(), argc, argv);
}
