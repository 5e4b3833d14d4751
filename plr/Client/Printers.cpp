#include "plr/Client/Printers.hpp"

#include "plr/Client/Errors.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace plr {
namespace {

// The text of a value that has no JSON text of its own (a scalar, or something the writer
// refuses): nlohmann's dump, with bad UTF-8 replaced rather than thrown.
std::string describe(const JSON& value) {
    return value.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The reason of the first write to standard output that failed, kept because errno is long
// overwritten by the time the output is flushed at the end.
int standardOutputError = 0;

void noteStandardOutputError() {
    if (standardOutputError == 0) standardOutputError = errno != 0 ? errno : EIO;
}

} // namespace

void printText(std::string_view text) {
    // An empty view may have no data pointer, which fwrite must not get.
    if (text.empty() || standardOutputError != 0) return;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) noteStandardOutputError();
}

void flushStandardOutput() {
    if (std::fflush(stdout) != 0) noteStandardOutputError();
    if (standardOutputError != 0)
        throw std::runtime_error(std::string("Cannot write standard output: ") + std::strerror(standardOutputError));
}

void printJSON(const std::optional<JSON>& value) {
    std::string text;
    if (!value) {
        text = "null";
    } else if (value->is_string()) {
        text = value->get_ref<const std::string&>();
    } else if (value->is_object() || value->is_array()) {
        try {
            text = writeJSON(*value, JSONStyle::pretty);
        } catch (const JSONWriteError&) {
            text = describe(*value);
        }
    } else {
        text = describe(*value);
    }
    text += '\n';
    printText(text);
}

void printJSON(const RawResult& result) {
    if (!result.present()) return printJSON(std::nullopt);
    const RawJSON::Type type = result.reply().type(result.node());
    // Scalars keep the tree printer's forms (text unquoted, others by description).
    if (type != RawJSON::Type::object && type != RawJSON::Type::array) return printJSON(result.toJSON());
    constexpr std::size_t chunkBytes = 1 << 20;
    result.reply().writePretty(result.node(), chunkBytes, [](std::string_view chunk) { printText(chunk); });
    printText("\n");
}

void printErrorJSON(const JSON& object) {
    std::string text;
    try {
        text = writeJSON(object, JSONStyle::pretty);
    } catch (const JSONWriteError&) {
        text = describe(object);
    }
    text += '\n';
    writeAll(STDERR_FILENO, text);
}

void reportError(const JSON& object) {
    printErrorJSON(object);
    throw ExitStatus{1};
}

void reportErrorLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    writeAll(STDERR_FILENO, text);
    throw ExitStatus{1};
}

} // namespace plr
