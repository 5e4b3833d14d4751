#include "plr/Inspection/Screenshot.hpp"

#include "GatewayCore/Constants.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Frame/CommandLine.hpp"
#include "plr/Inspection/RecordedStep.hpp"
#include "plr/Files/WholeFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace plr {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t latestMarkerLimit = 64 * 1024;

[[noreturn]] void failAt(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The user's own temporary folder for plr: "$TMPDIR/plr" (absolute, so that latest.txt names a
// file that exists from any directory), else one beside other users' in /tmp that carries our
// uid, so that nobody else's folder can stand in the way of ours. The paths below it are printed
// and kept, so repeated separators, "." components and a trailing "/" are left out; a ".." is
// kept, as a symbolic link before it decides where it leads.
fs::path privateTemporaryFolder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') {
        fs::path base;
        for (const fs::path& part : fs::absolute(tmpdir))
            if (!part.empty() && part != ".") base /= part;
        return base / "plr";
    }
    return "/tmp/plr-" + std::to_string(::geteuid());
}

fs::path screenshotDirectoryLocation() { return privateTemporaryFolder() / "screenshots"; }

// A path as one shell word.
std::string shellWord(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_./-+=,:@%") == std::string::npos;
    if (plain) return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Creates `path` with mode 0700 when missing; an existing entry must be a real directory (not
// a symbolic link) owned by the current user that nobody else can enter. One that others could
// write into may hold what they put there (a link to another file of ours, say), which narrowing
// its mode would not take away: it is refused until its owner removes it.
void ensurePrivateDirectory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) failAt("cannot create directory", path, errno);
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) failAt("cannot inspect directory", path, errno);
    if (S_ISLNK(info.st_mode)) failAt("cannot use directory", path, ELOOP);
    if (!S_ISDIR(info.st_mode)) failAt("cannot use directory", path, ENOTDIR);
    if (info.st_uid != ::geteuid())
        failAt("refusing a screenshot directory owned by another user", path, EPERM);
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw std::runtime_error("refusing " + path.string() + ": it is open to other users (mode " + mode +
                                 "), so what is in it cannot be trusted; remove it (rm -r " +
                                 shellWord(path.string()) + ") and plr makes a private one again");
    }
    if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        failAt("cannot make the directory private", path, errno);
}

bool isLabelCharacter(std::int32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

std::string localTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return std::string(text, length);
}

// A directory that anyone may write into but only owners may delete from, such as /tmp: a
// name there may have been planted as a symbolic link by another user.
bool isSharedStickyDirectory(const fs::path& directory) {
    struct stat info;
    if (::stat(directory.empty() ? "." : directory.c_str(), &info) != 0) return false;
    return (info.st_mode & S_ISVTX) != 0 && (info.st_mode & S_IWOTH) != 0;
}

void writeAllTo(int fd, const std::string& bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            ::close(fd);
            failAt("cannot write file", path, error);
        }
        done += static_cast<std::size_t>(written);
    }
}

// In place: an existing file is replaced, missing parents are not created. Where a name may
// have been planted by another user (a shared directory such as /tmp, or the screenshot
// directory, which may hold what was put there while it was open) the picture of someone's
// screen is private (0600), and a link, or anything but a regular file of ours alone (a hard
// link to another of our files has more than one name), is refused instead of written.
void writeFileInPlace(const std::string& pathText, const std::string& bytes) {
    const fs::path path(pathText);
    const bool guarded =
        isSharedStickyDirectory(path.parent_path()) || path.parent_path() == screenshotDirectoryLocation();
    // O_NONBLOCK there: a planted FIFO must not keep us waiting for a reader.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (guarded ? O_NOFOLLOW | O_NONBLOCK : O_TRUNC);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, guarded ? 0600 : 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) failAt("cannot write file", path, errno);
    if (guarded) {
        struct stat info;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
            ::close(fd);
            failAt("refusing a file that is not a regular file of ours alone", path, EPERM);
        }
        if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
            const int error = errno;
            ::close(fd);
            failAt("cannot write file", path, error);
        }
    }
    writeAllTo(fd, bytes, path);
    if (::close(fd) != 0) failAt("cannot write file", path, errno);
}

std::string describeResult(const std::optional<JSON>& result) {
    if (!result) return "nil";
    try {
        return writeJSON(*result, JSONStyle::compact);
    } catch (const JSONWriteError&) {
        return result->dump(-1, ' ', false, JSON::error_handler_t::replace);
    }
}

bool isTrimmed(std::int32_t c) {
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029)
        return true;
    return utf8proc_category(c) == UTF8PROC_CATEGORY_ZS;
}

// UTF-8 text without white space and line breaks at either end; empty for text that is not UTF-8.
std::string trimmedUTF8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t offset = 0;
    std::size_t first = std::string::npos;
    std::size_t end = 0;
    while (offset < text.size()) {
        utf8proc_int32_t c = 0;
        const auto length = utf8proc_iterate(bytes + offset, static_cast<utf8proc_ssize_t>(text.size() - offset), &c);
        if (length < 0) return "";
        if (!isTrimmed(c)) {
            if (first == std::string::npos) first = offset;
            end = offset + static_cast<std::size_t>(length);
        }
        offset += static_cast<std::size_t>(length);
    }
    if (first == std::string::npos) return "";
    return text.substr(first, end - first);
}

// latest.txt holds one path. Like a missing one, anything else there (a link, a FIFO, a file
// far larger than a path) names no screenshot.
std::string readLatestMarker(const fs::path& path) {
    try {
        return readWholeFile(path, {.followLinks = false, .maxBytes = latestMarkerLimit});
    } catch (const std::exception&) {
        return "";
    }
}

} // namespace

fs::path screenshotDirectory() {
    const fs::path directory = screenshotDirectoryLocation();
    const fs::path mine = directory.parent_path();
    fs::create_directories(mine.parent_path());
    ensurePrivateDirectory(mine);
    ensurePrivateDirectory(directory);
    return directory;
}

std::string sanitizedScreenshotLabel(std::string_view label) {
    std::string out;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(label.data());
    std::size_t offset = 0;
    while (offset < label.size()) {
        utf8proc_int32_t c = 0;
        auto length = utf8proc_iterate(bytes + offset, static_cast<utf8proc_ssize_t>(label.size() - offset), &c);
        if (length < 0) length = 1;  // a stray byte is a character of its own
        out += length == 1 && isLabelCharacter(c) ? static_cast<char>(c) : '-';
        offset += static_cast<std::size_t>(length);
    }
    return out;
}

std::string defaultScreenshotPath(const std::string& tabLabel) {
    const std::string stamp = localTimeStamp();
    const std::string label = sanitizedScreenshotLabel(tabLabel);
    return (screenshotDirectory() / (label + "-" + stamp + ".png")).string();
}

std::optional<std::string> decodeBase64(std::string_view text) {
    static const std::array<signed char, 256> values = [] {
        std::array<signed char, 256> table{};
        table.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return table;
    }();
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = text[at + i];
            int value;
            if (last && i >= 4 - padding) {
                value = 0;  // "=" stands only at the end of the last group
            } else {
                value = values[static_cast<unsigned char>(c)];
                if (value < 0) return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        out += static_cast<char>(group >> 16 & 0xFF);
        if (!last || padding < 2) out += static_cast<char>(group >> 8 & 0xFF);
        if (!last || padding < 1) out += static_cast<char>(group & 0xFF);
    }
    return out;
}

JSON saveScreenshotResult(const std::optional<JSON>& result, const std::string& outPath) {
    const JSON* dataUrl = nullptr;
    if (result && result->is_object()) {
        const auto member = result->find("dataUrl");
        if (member != result->end() && member->is_string()) dataUrl = &*member;
    }
    if (dataUrl == nullptr) reportErrorLine("unexpected response: " + describeResult(result));

    const std::string& url = dataUrl->get_ref<const std::string&>();
    const auto comma = url.find(',');
    if (comma == std::string::npos) reportErrorLine("invalid dataUrl");
    const auto png = decodeBase64(std::string_view(url).substr(comma + 1));
    if (!png) reportErrorLine("base64 decode failed");

    writeFileInPlace(outPath, *png);
    placeWholeFile(screenshotDirectory() / "latest.txt", outPath);
    return {{"path", outPath}, {"bytes", png->size()}};
}

void Screenshot::declare(CLI::App& app) {
    target.declare(app);
    addOption(app, "out", out, "出力 PNG パス (省略時 $TMPDIR/plr/screenshots/<tab>-<ts>.png)");
    addFlag(app, "latest", latest, "最後に保存したスクリーンショットのパスだけを表示");
    addOption(app, "x", x, "部分キャプチャ X (px)");
    addOption(app, "y", y, "部分キャプチャ Y (px)");
    addOption(app, "width", width, "部分キャプチャ幅 (px)");
    addOption(app, "height", height, "部分キャプチャ高さ (px)");
}

void Screenshot::run() {
    if (latest) {
        const std::string path = trimmedUTF8(readLatestMarker(screenshotDirectory() / "latest.txt"));
        if (path.empty())
            reportError({
                {"error", "latest_screenshot_not_found"},
                {"message", "No latest screenshot marker exists."},
                {"userMessage", "まだスクリーンショットが保存されていません。先に `plr screenshot <tab>` を実行してください。"},
            });
        return printJSON(JSON{{"path", path}});
    }

    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);
    JSON params = {{"tabId", tabId}};
    const int clipParts = int(x.has_value()) + int(y.has_value()) + int(width.has_value()) + int(height.has_value());
    if (clipParts != 0 && clipParts != 4)
        reportErrorLine("--x, --y, --width, --height are all required when clipping");
    if (clipParts == 4) params["clip"] = {{"x", *x}, {"y", *y}, {"width", *width}, {"height", *height}};

    const auto result = client.call("screenshot_tab", params);

    std::string outPath;
    if (out) {
        outPath = PLRConstants::expandTilde(*out);
    } else {
        try {
            outPath = defaultScreenshotPath(target.tab ? *target.tab : "tab-" + std::to_string(tabId));
        } catch (const std::exception&) {
            outPath = "/tmp/plr-screenshot-" + std::to_string(tabId) + "-" + std::to_string(std::time(nullptr)) + ".png";
        }
    }
    const JSON saved = saveScreenshotResult(result, outPath);

    JSON step = {{"op", "screenshot"}, {"tabId", tabId}};
    if (out) step["out"] = *out;
    if (params.contains("clip")) step["clip"] = params["clip"];
    appendRecordedStep(step);
    printJSON(saved);
}

} // namespace plr
