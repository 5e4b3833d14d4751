/*
 * Finds the resource bundle directory, reads the skill document from it, checks that it is UTF-8
 * and pulls out the version it declares. module, markdown and version each keep their value in a
 * function-local static that is set on the first call, and they depend on each other in that
 * order: version reads markdown, which reads from module. If a static's initializer throws, the
 * language retries it on the next call. isValidUTF8, trimHorizontalSpace and declaredVersion all
 * decode through codepointAt, so "valid" and "space" mean the same thing everywhere in this file.
 */
#include "plr/Skill/SkillBundle.hpp"

#include "plr/Files/WholeFiles.hpp"

#include <utf8proc.h>

#include <stdexcept>
#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace fs = std::filesystem;

namespace plr::SkillBundle {
namespace {

constexpr std::string_view bundleName = "Pelorin_plr.bundle";
constexpr std::string_view documentName = "pelorin.md";
constexpr std::size_t examinedLines = 20;

// On Apple systems, the first _NSGetExecutablePath call with size 0 only reports the buffer size
// that is needed, the second fills the buffer, and canonical resolves links. Elsewhere the path is
// the target of the /proc/self/exe link. If any step fails, the result is nothing.
std::optional<fs::path> executableDirectory() {
    std::error_code error;
#ifdef __APPLE__
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    // Passing c_str() stops the path at the first NUL byte, so spare zero bytes at the end of the
    // buffer never become part of it.
    const fs::path executable = fs::canonical(buffer.c_str(), error);
#else
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
#endif
    if (error || executable.empty()) return std::nullopt;
    return executable.parent_path();
}

// Tab, or any character in Unicode category Zs, such as U+0020, U+00A0 or U+3000. Line feed and
// carriage return are not in Zs, so they are never trimmed.
bool isHorizontalSpace(utf8proc_int32_t codepoint) {
    return codepoint == '\t' || utf8proc_category(codepoint) == UTF8PROC_CATEGORY_ZS;
}

// The code point that starts at `text[offset]`, and its length; a length of 0 for bytes that
// are not valid UTF-8.
std::pair<utf8proc_int32_t, std::size_t> codepointAt(std::string_view text, std::size_t offset) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                         static_cast<utf8proc_ssize_t>(text.size() - offset), &codepoint);
    // utf8proc_iterate reports a bad sequence with a negative result. Every non-positive result
    // becomes length 0, which callers treat as "stop".
    if (length <= 0) return {0, 0};
    return {codepoint, static_cast<std::size_t>(length)};
}

} // namespace

fs::path findBundle(const std::optional<fs::path>& besideExecutable, const fs::path& fallback) {
    std::error_code error;
    if (besideExecutable && fs::is_directory(*besideExecutable, error)) return *besideExecutable;
    if (fs::is_directory(fallback, error)) return fallback;
    // When the executable's directory is unknown, the message shows a placeholder followed by the
    // bundle name, so that both candidates are still named.
    const std::string first =
        besideExecutable ? besideExecutable->string() : "(the executable's directory is unknown)/" + std::string(bundleName);
    throw std::runtime_error("could not load resource bundle: from " + first + " or " + fallback.string());
}

const fs::path& module() {
    static const fs::path bundle = [] {
        const std::optional<fs::path> directory = executableDirectory();
        std::optional<fs::path> beside;
        if (directory) beside = *directory / bundleName;
        // A bundle beside the executable wins. Otherwise the path from the PLR_BUNDLE_FALLBACK
        // macro is used.
        return findBundle(beside, PLR_BUNDLE_FALLBACK);
    }();
    return bundle;
}

const std::string& markdown() {
    static const std::string text = [] {
        const fs::path document = module() / documentName;
        std::string bytes = readWholeFile(document);
        if (!isValidUTF8(bytes)) throw std::runtime_error("the skill document " + document.string() + " is not valid UTF-8");
        return bytes;
    }();
    return text;
}

const std::string& version() {
    static const std::string declared = [] {
        // atStart is the strict rule for the shipped document. The installer checks installed
        // copies with anywhere instead.
        std::optional<std::string> found = declaredVersion(markdown(), VersionKey::atStart);
        if (!found)
            throw std::runtime_error("the skill document " + (module() / documentName).string() +
                                     " declares no version: no line beginning with \"version:\" among its first " +
                                     std::to_string(examinedLines) + " non-empty lines");
        return *found;
    }();
    return declared;
}

bool isValidUTF8(std::string_view bytes) {
    // Each step advances by the length of one decoded code point, so a single invalid byte
    // anywhere makes the whole text invalid.
    for (std::size_t offset = 0; offset < bytes.size();) {
        const auto [codepoint, length] = codepointAt(bytes, offset);
        if (length == 0) return false;
        offset += length;
    }
    return true;
}

// Example: "\t1.2 " → begin moves past the tab to 1, end moves back past the space to 4, giving
// "1.2".
std::string_view trimHorizontalSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [codepoint, length] = codepointAt(text, begin);
        if (length == 0 || !isHorizontalSpace(codepoint)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Back to the lead byte of the last code point (at most three continuation bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto [codepoint, length] = codepointAt(text, start);
        // The decode must end exactly at `end`; otherwise the bytes are invalid, or the backward
        // step landed inside a sequence. Example: "x" followed by E3 80 80 (U+3000): start walks
        // back from 3 to 1, the decode gives length 3 == 4 − 1, so end becomes 1 and the result is
        // "x".
        if (length != end - start || !isHorizontalSpace(codepoint)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::string> declaredVersion(std::string_view text, VersionKey key) {
    constexpr std::string_view versionKey = "version:";
    std::size_t examined = 0;
    std::size_t start = 0;
    // `start <= size` lets the part after the last line feed, and empty text, be examined. start =
    // end + 1 can pass size, which ends the loop.
    while (start <= text.size() && examined < examinedLines) {
        // A line feed directly after a carriage return belongs to it and does not end a line.
        std::size_t end = start;
        while (end < text.size() && !(text[end] == '\n' && (end == 0 || text[end - 1] != '\r'))) ++end;
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // A truly empty line does not count toward the 20. A line holding only spaces does count.
        if (line.empty()) continue;
        ++examined;

        const std::string_view trimmed = trimHorizontalSpace(line);
        // Example with anywhere: "# version: 1.4" → the key is found at 2, giving "1.4". With
        // atStart this line does not match.
        const std::size_t found = key == VersionKey::atStart ? (trimmed.starts_with(versionKey) ? 0 : std::string_view::npos)
                                                             : trimmed.find(versionKey);
        if (found != std::string_view::npos) return std::string(trimHorizontalSpace(trimmed.substr(found + versionKey.size())));
    }
    return std::nullopt;
}

} // namespace plr::SkillBundle
