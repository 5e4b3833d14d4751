/*
 * Implements the upload command. It expands a tilde in the file path and checks locally that the
 * path exists and is not a directory. It then resolves the tab, sends upload_tab with the selector
 * and the path, and records the step from the same parameters.
 */
#include "GatewayCore/Constants.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Interaction/Action.hpp"
#include "plr/Interaction/Interaction.hpp"

#include <filesystem>
#include <system_error>

namespace plr {

void Upload::declare(CLI::App& app) {
    target.declare(app);
    addOption(app, "selector", selector, "対象の input[type=file] CSS selector");
    requireOption(app, "selector");
    addOption(app, "file", file, "添付するローカルファイル");
    requireOption(app, "file");
}

void Upload::run() {
    // Only the path goes to the gateway; relative paths stay relative to the current directory.
    const std::string path = PLRConstants::expandTilde(file);
    std::error_code error;
    // The error_code overload keeps status from throwing. Any error, such as a permission failure
    // on a parent folder, is reported as file_not_found.
    const auto status = std::filesystem::status(path, error);  // follows symbolic links
    // A broken symbolic link has no target and so counts as missing. A special file such as a FIFO
    // passes this check.
    if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
        reportError({{"error", "file_not_found"},
                     {"message", "File does not exist: " + path},
                     {"userMessage", "指定されたファイルが見つかりません。パスを確認してから再実行してください。"}});

    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);
    const JSON params{{"tabId", tabId}, {"selector", selector}, {"file", path}};
    performAndRecord(client, "upload_tab", params, stepFromParams("upload", params));
}

} // namespace plr
