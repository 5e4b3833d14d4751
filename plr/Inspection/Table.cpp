/*
 * Renders the gateway's "table_tab" result either as raw JSON or as a Markdown table.
 * tableMarkdown uses only the first table, reads its text headers and text rows, and widens every
 * row to the widest of the header list and the rows. Blank or missing headers become "Column N".
 * Cells are escaped so that a pipe or a newline cannot break the layout.
 */
#include "plr/Inspection/Table.hpp"

#include "plr/Client/Printers.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Frame/CommandLine.hpp"

#include <algorithm>
#include <vector>

namespace plr {
namespace {

using Texts = std::vector<std::string>;

// The value as a list of texts when it is an array whose every element is a text.
std::optional<Texts> textArray(const JSON* value) {
    // A null pointer stands for a missing member, so the result of member() can be passed straight
    // in.
    if (value == nullptr || !value->is_array()) return std::nullopt;
    Texts texts;
    for (const auto& element : *value) {
        // One non-text element voids the whole array.
        if (!element.is_string()) return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

const JSON* member(const JSON& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string escapedCell(std::string cell) {
    std::string out;
    for (const char c : cell) {
        if (c == '|') out += "\\|";
        else if (c == '\n') out += ' ';
        else out += c;
    }
    return out;
}

// For example, {"a","b"} gives "| a | b |".
std::string markdownLine(const Texts& cells) {
    std::string line = "| ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line += " | ";
        line += escapedCell(cells[i]);
    }
    return line + " |";
}

} // namespace

std::string tableMarkdown(const std::optional<JSON>& result) {
    if (!result || !result->is_object()) return "";
    const JSON* tables = member(*result, "tables");
    // The empty text stands for every unusable shape. A non-object anywhere in "tables"
    // disqualifies the result, even when the first table is fine.
    if (tables == nullptr || !tables->is_array() || tables->empty()) return "";
    if (!std::all_of(tables->begin(), tables->end(), [](const JSON& t) { return t.is_object(); })) return "";
    const JSON& table = tables->front();

    // Non-text or missing headers count as none, and columns are then named only by position.
    const Texts headers = textArray(member(table, "headers")).value_or(Texts{});
    std::vector<Texts> rows;
    if (const JSON* given = member(table, "rows"); given != nullptr && given->is_array()) {
        for (const auto& row : *given) {
            auto cells = textArray(&row);
            // One malformed row drops every row, leaving just the header lines rather than a
            // partial table.
            if (!cells) {
                rows.clear();
                break;
            }
            rows.push_back(std::move(*cells));
        }
    }

    // For example, headers {"A"} with one row of three cells give three columns named "A", "Column
    // 2" and "Column 3".
    std::size_t columns = headers.size();
    for (const auto& row : rows) columns = std::max(columns, row.size());
    // With no headers and no cells there is nothing to print.
    if (columns == 0) return "";

    Texts headerCells;
    for (std::size_t k = 1; k <= columns; ++k)
        headerCells.push_back(k <= headers.size() && !headers[k - 1].empty() ? headers[k - 1]
                                                                             : "Column " + std::to_string(k));
    std::string text = markdownLine(headerCells) + "\n" + markdownLine(Texts(columns, "---"));
    for (auto row : rows) {
        // Short rows are padded with empty cells to the full width.
        row.resize(columns);
        text += "\n" + markdownLine(row);
    }
    return text;
}

void Table::declare(CLI::App& app) {
    target.declare(app);
    addOption(app, "selector", selector, "対象 table または table を含む CSS selector");
    addOption(app, "format", format, "出力形式: json / markdown");
}

void Table::run() {
    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);
    JSON params = {{"tabId", tabId}};
    if (selector) params["selector"] = *selector;
    // The raw result is printed as it comes for json and converted with toJSON only for markdown.
    const RawResult result = client.callRaw("table_tab", params);

    if (format == "json") return printJSON(result);
    if (format == "markdown") return printText(tableMarkdown(result.toJSON()) + "\n");
    // An unknown format is reported only after the gateway call has already run.
    reportError({{"error", "bad_format"}, {"message", "--format must be json or markdown"}});
}

} // namespace plr
