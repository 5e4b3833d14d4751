/*
 * Helpers shared by the tab action commands. performAndRecord sends one gateway call, journals its
 * step and prints the result. stepFromParams builds that step from the parameters that were sent.
 * splitTabWords divides positional words between a tab token and the payload.
 */
#include "plr/Interaction/Action.hpp"

#include "plr/Client/Printers.hpp"
#include "plr/Frame/CommandLine.hpp"
#include "plr/Inspection/RecordedStep.hpp"

namespace plr {

void performAndRecord(const UDSClient& client, std::string_view method, const JSON& params, const JSON& step) {
    // The step is appended only after the call has returned, and before the result is printed.
    const std::optional<JSON> result = client.call(method, params);
    appendRecordedStep(step);
    printJSON(result);
}

JSON stepFromParams(std::string_view op, const JSON& params) {
    // For example, op "click" with {"tabId":5,"x":1} gives {"tabId":5,"x":1,"op":"click"}; an "op"
    // key already in params would be replaced.
    JSON step = params;
    step["op"] = std::string(op);
    return step;
}

TabWords splitTabWords(const TabMatchOptions& match, const std::vector<std::string>& args,
                       const TabWordsMessages& messages) {
    TabWords words;
    // Without a glob, the first word must be the tab token; with a glob, every word is payload and
    // the tab comes from matching.
    if (!(match.matchUrl || match.matchTitle)) {
        if (args.empty()) reportError({{"error", "tab_required"}, {"message", messages.usage}});
        words.tabToken = args.front();
        words.start = 1;
    }
    // Covers both remaining cases: no words at all under a glob, or a tab token with nothing after
    // it.
    if (words.start >= args.size())
        reportError({{"error", messages.missingCode}, {"message", messages.missingMessage}});
    return words;
}

} // namespace plr
