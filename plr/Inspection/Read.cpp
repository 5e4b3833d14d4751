/*
 * Reads a shared tab's content through read_tab, records the step in the active recording when it
 * targets that tab, then prints either the whole reply as JSON or one of its text members.
 */
#include "plr/Inspection/Read.hpp"

#include "plr/Client/Printers.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Frame/CommandLine.hpp"
#include "plr/Inspection/RecordedStep.hpp"

namespace plr {

void Read::declare(CLI::App& app) {
    target.declare(app);
    addOption(app, "selector", selector, "対象を絞る CSS selector (例: \"main\", \"#content\")");
    addFlag(app, "asMarkdown", asMarkdown, "HTML を Markdown に変換 (token 効率)");
    addOption(app, "format", format, "出力形式: json / markdown / text / html");
    addFlag(app, "keepImages", keepImages, "Markdown 出力で画像 URL を残す");
}

void Read::run() {
    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);
    JSON params = {{"tabId", tabId}};
    if (selector) params["selector"] = *selector;
    // --format markdown asks for Markdown just as --asMarkdown does; keepImages is sent only along
    // with Markdown, and then even when false.
    if (asMarkdown || format == "markdown") {
        params["asMarkdown"] = true;
        params["keepImages"] = keepImages;
    }
    // Pages can be long: the reply is printed from its raw form, never made into a tree.
    const RawResult result = client.callRaw("read_tab", params);

    // The step records the options as given, not the derived request: asMarkdown comes only from
    // the flag, and since it is written before the format is checked, a bad format is still
    // recorded.
    JSON step = {{"op", "read"}, {"tabId", tabId}, {"format", format}};
    if (selector) step["selector"] = *selector;
    if (asMarkdown) step["asMarkdown"] = true;
    if (keepImages) step["keepImages"] = true;
    appendRecordedStep(step);

    // A reply that is not an object is printed as JSON whatever the format.
    if (!result.isObject() || format == "json") return printJSON(result);
    if (format == "markdown" || format == "text" || format == "html") {
        // A missing or non-text member prints as an empty line.
        printText(result.textMember(format).value_or(std::string_view()));
        printText("\n");
        return;
    }
    reportError({{"error", "bad_format"}, {"message", "--format must be json, markdown, text, or html"}});
}

} // namespace plr
