/*
 * Drag command. It resolves the tab, sends "drag_tab" with either a selector pair or a point pair,
 * and journals the drag as a step.
 */
#include "plr/Client/Printers.hpp"
#include "plr/Interaction/Action.hpp"
#include "plr/Interaction/Interaction.hpp"

namespace plr {

void Drag::declare(CLI::App& app) {
    target.declare(app);
    addOption(app, "fromSelector", fromSelector, "ドラッグ元 CSS selector");
    addOption(app, "toSelector", toSelector, "ドロップ先 CSS selector");
    addOption(app, "fromX", fromX, "ドラッグ元 X");
    addOption(app, "fromY", fromY, "ドラッグ元 Y");
    addOption(app, "toX", toX, "ドロップ先 X");
    addOption(app, "toY", toY, "ドロップ先 Y");
    addOption(app, "steps", steps, "mousemove 補間ステップ数 (デフォルト 12)");
}

void Drag::run() {
    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);

    // steps is always sent, 12 unless given, so the recorded step carries the same interpolation
    // count.
    JSON params{{"tabId", tabId}, {"steps", steps}};
    if (fromSelector) params["fromSelector"] = *fromSelector;
    if (toSelector) params["toSelector"] = *toSelector;
    if (fromX) params["fromX"] = *fromX;
    if (fromY) params["fromY"] = *fromY;
    if (toX) params["toX"] = *toX;
    if (toY) params["toY"] = *toY;

    const bool bySelectors = fromSelector && toSelector;
    const bool byPoints = fromX && fromY && toX && toY;
    // A complete selector pair or a complete point pair is required. Something like
    // --from-selector with --to-x and --to-y is neither and is refused. When both pairs are
    // complete, all six values are sent.
    if (!bySelectors && !byPoints)
        reportError({{"error", "bad_params"},
                     {"message", "Specify --from-selector/--to-selector or --from-x/--from-y/--to-x/--to-y."}});

    performAndRecord(client, "drag_tab", params, stepFromParams("drag", params));
}

} // namespace plr
