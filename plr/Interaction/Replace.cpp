/*
 * Implements the replace command, which sends a tab, a CSS selector and replacement HTML to the
 * gateway as replace_tab and records the step. The HTML comes from --html or from a file that
 * readUTF8File reads whole. That function rejects bytes that are not valid UTF-8 before anything
 * is sent.
 */
#include "GatewayCore/Constants.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Interaction/Action.hpp"
#include "plr/Interaction/Interaction.hpp"

#include <utf8proc.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace plr {
namespace {

// The whole file as UTF-8 text, exactly as stored. A file that cannot be read, or whose bytes
// are not UTF-8, is an error naming the path.
std::string readUTF8File(const std::string& path) {
    int fd;
    do {
        // Retried while a signal interrupts the call, so a signal arriving during open is not
        // reported as a failure.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::runtime_error("The file " + path + " could not be opened: " + std::strerror(errno));

    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved before close, which may overwrite errno, so the message names the read's own
            // error.
            const int error = errno;
            ::close(fd);
            throw std::runtime_error("The file " + path + " could not be read: " + std::strerror(error));
        }
    }
    ::close(fd);

    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(content.data());
    auto remaining = static_cast<utf8proc_ssize_t>(content.size());
    // Walks the content one character at a time. utf8proc_iterate returns a negative length for a
    // malformed or truncated sequence, and that ends the check with an error. An empty file
    // passes.
    while (remaining > 0) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &c);
        if (length < 0) throw std::runtime_error("The file " + path + " is not valid UTF-8 text");
        bytes += length;
        remaining -= length;
    }
    return content;
}

} // namespace

void Replace::declare(CLI::App& app) {
    target.declare(app);
    addOption(app, "selector", selector, "置換対象の CSS selector");
    requireOption(app, "selector");
    addOption(app, "html", html, "差し替え HTML");
    addOption(app, "htmlFile", htmlFile, "差し替え HTML を読むファイルパス");
}

void Replace::run() {
    // Giving both options and giving neither are caught by the same comparison: true == true or
    // false == false.
    if (html.has_value() == htmlFile.has_value())
        reportError({{"error", "bad_params"}, {"message", "Pass exactly one of --html or --html-file."}});
    // A leading tilde in the file path is expanded. Text given with --html is sent as it stands,
    // with no UTF-8 check here.
    const std::string content = html ? *html : readUTF8File(PLRConstants::expandTilde(*htmlFile));

    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);
    const JSON params{{"tabId", tabId}, {"selector", selector}, {"html", content}};
    performAndRecord(client, "replace_tab", params, stepFromParams("replace", params));
}

} // namespace plr
