#include "plr/Client/RawJSON.hpp"

#include "GatewayCore/JSONLimits.hpp"
#include "plr/Client/UDSClient.hpp"

#include <rapidjson/reader.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace plr {

// ---- ReplyBuffer -------------------------------------------------------------------------

namespace {

// Asks for a large block to be backed by huge pages where the system offers them: a block of
// tens of megabytes is then faulted in a few hundred times instead of thousands. Only a hint.
// It covers the pages the block touches in full: malloc maps a large block with its header
// on its own, and advice on part of that mapping would split it, so that growing it by
// realloc could no longer remap it and would copy it instead.
void adviseHugePages([[maybe_unused]] void* block, [[maybe_unused]] std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::size_t worthIt = 4 << 20;
    if (size < worthIt) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + size + page - 1) / page * page;
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

} // namespace

ReplyBuffer::~ReplyBuffer() { std::free(data_); }

ReplyBuffer::ReplyBuffer(ReplyBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), holdsZeroByte_(other.holdsZeroByte_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
    other.holdsZeroByte_ = false;
}

ReplyBuffer& ReplyBuffer::operator=(ReplyBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        holdsZeroByte_ = other.holdsZeroByte_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
        other.holdsZeroByte_ = false;
    }
    return *this;
}

char* ReplyBuffer::tail(std::size_t count) {
    if (capacity_ - size_ < count + padding) {
        const std::size_t wanted = std::max(size_ + count + padding, 2 * capacity_);
        auto* grown = static_cast<char*>(std::realloc(data_, wanted));
        if (grown == nullptr) throw std::bad_alloc();
        data_ = grown;
        capacity_ = wanted;
        adviseHugePages(data_, capacity_);
    }
    return data_ + size_;
}

void ReplyBuffer::commit(std::size_t count) {
    if (!holdsZeroByte_ && count > 0 && std::memchr(data_ + size_, '\0', count) != nullptr) holdsZeroByte_ = true;
    size_ += count;
    std::memset(data_ + size_, 0, padding);
}

void ReplyBuffer::append(const char* bytes, std::size_t count) {
    std::memcpy(tail(count), bytes, count);
    commit(count);
}

// ---- Reading -----------------------------------------------------------------------------

namespace {

using Node = RawJSON::Node;
using Type = RawJSON::Type;

constexpr const char* outOfRange = "a number is out of range";

const char* parseErrorText(rapidjson::ParseErrorCode code) {
    switch (code) {
    case rapidjson::kParseErrorDocumentEmpty: return "the reply is empty";
    case rapidjson::kParseErrorDocumentRootNotSingular: return "unexpected text after the JSON value";
    case rapidjson::kParseErrorValueInvalid: return "invalid value";
    case rapidjson::kParseErrorObjectMissName: return "an object member has no name";
    case rapidjson::kParseErrorObjectMissColon: return "missing ':' after an object member's name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket: return "missing ',' or '}' in an object";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket: return "missing ',' or ']' in an array";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: return "invalid \\u escape in a string";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid: return "invalid UTF-16 surrogate pair in a string";
    case rapidjson::kParseErrorStringEscapeInvalid: return "invalid escape or control character in a string";
    case rapidjson::kParseErrorStringMissQuotationMark: return "unterminated string";
    case rapidjson::kParseErrorStringInvalidEncoding: return "text that is not UTF-8";
    case rapidjson::kParseErrorNumberTooBig: return outOfRange;
    case rapidjson::kParseErrorNumberMissFraction: return "number without digits after its decimal point";
    case rapidjson::kParseErrorNumberMissExponent: return "number without digits in its exponent";
    default: return "syntax error";
    }
}

[[noreturn]] void rejectReply(const std::string& reason) {
    throw JSONReadError(std::string(notJSONPrefix) + reason);
}

struct ReplyStream;

// UTF-8 as RapidJSON reads it, with two additions for the in-place stream. Its loop decodes a
// string one character at a time; here, after each character it checks, what follows is decoded
// at once, exactly as the loop would decode it: ordinary characters and the one-letter escapes,
// up to the string's end, a \\u escape or anything the loop must judge, which it then meets and
// reports where it stands. And a \\u escape that decodes to a lone surrogate (no UTF-8 text) is
// noted for the string's handler.
struct ReplyEncoding : rapidjson::UTF8<char> {
    using rapidjson::UTF8<char>::Validate;
    using rapidjson::UTF8<char>::Encode;
    static bool Validate(ReplyStream& is, ReplyStream& os);
    static void Encode(ReplyStream& os, unsigned codepoint);
};

struct ReplyStream : rapidjson::GenericInsituStringStream<ReplyEncoding> {
    ReplyStream(char* text, bool& loneSurrogate)
        : GenericInsituStringStream<ReplyEncoding>(text), loneSurrogate(&loneSurrogate) {}
    bool* loneSurrogate;
};

} // namespace
} // namespace plr

// The reader may keep its own copy of the stream while it reads a value, as it does for the
// stream this one extends; the flag is reached through the pointer either way.
namespace rapidjson {
template <>
struct StreamTraits<plr::ReplyStream> {
    enum { copyOptimization = 1 };
};
} // namespace rapidjson

namespace plr {
namespace {

// Bytes a string holds as they stand: printable ASCII but '"' and '\\'.
struct OrdinaryBytes {
    bool ordinary[256] = {};
    constexpr OrdinaryBytes() {
        for (int c = 0x20; c < 0x80; ++c) ordinary[c] = c != '"' && c != '\\';
    }
    bool operator()(char c) const { return ordinary[static_cast<unsigned char>(c)]; }
};
constexpr OrdinaryBytes ordinary;

// What each one-letter escape stands for; 0 for the rest.
struct SimpleEscapes {
    char decoded[256] = {};
    constexpr SimpleEscapes() {
        constexpr std::pair<char, char> named[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                                   {'f', '\f'}, {'n', '\n'},   {'r', '\r'}, {'t', '\t'}};
        for (const auto& [letter, c] : named) decoded[static_cast<unsigned char>(letter)] = c;
    }
};
constexpr SimpleEscapes simpleEscapes;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence of two to four bytes at `at`, or 0. Reads a byte
// only after a continuation byte, so the buffer's zero padding stops it at the end.
std::size_t sequenceLength(const char* at) {
    const auto lead = static_cast<unsigned char>(at[0]);
    const auto second = static_cast<unsigned char>(at[1]);
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(at[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return second >= low && second <= high && continuation(at[2]) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return second >= low && second <= high && continuation(at[2]) && continuation(at[3]) ? 4 : 0;
    }
    return 0;
}

bool ReplyEncoding::Validate(ReplyStream& is, ReplyStream& os) {
    if (!rapidjson::UTF8<char>::Validate(is, os)) return false;
    // The decoded text never runs ahead of the input: `to` <= `from`, equal until an escape.
    char* from = is.src_;
    char* to = os.dst_;
    for (;;) {
        // Ordinary bytes, four at a time while they last (memmove: the two may overlap).
        while (ordinary(from[0]) && ordinary(from[1]) && ordinary(from[2]) && ordinary(from[3])) {
            std::memmove(to, from, 4);
            from += 4;
            to += 4;
        }
        while (ordinary(*from)) *to++ = *from++;
        if (*from == '\\') {
            const char decoded = simpleEscapes.decoded[static_cast<unsigned char>(from[1])];
            if (decoded == 0) break;
            *to++ = decoded;
            from += 2;
            continue;
        }
        const std::size_t length = sequenceLength(from);
        if (length == 0) break;
        // Byte by byte and forward, which is safe with `to` just behind `from`; no call for a
        // copy of two to four bytes, and none at all before the string's first escape.
        if (to != from) {
            to[0] = from[0];
            to[1] = from[1];
            if (length > 2) to[2] = from[2];
            if (length > 3) to[3] = from[3];
        }
        from += length;
        to += length;
    }
    is.src_ = from;
    os.dst_ = to;
    return true;
}

void ReplyEncoding::Encode(ReplyStream& os, unsigned codepoint) {
    if (codepoint >= 0xD800 && codepoint <= 0xDFFF) *os.loneSurrogate = true;
    rapidjson::UTF8<char>::Encode(os, codepoint);
}

// Whether a number's text is already the writer's form of its value, so that it can be printed
// as it stands instead of through the double formatter: a fraction without exponent, with at
// most 15 significant digits, the last of them not 0, and 0.1 or more in size. Distinct decimals
// of up to 15 significant digits read as distinct doubles, so no shorter text reads back as this
// one's value, and at such sizes fixed notation is shorter than scientific. (The reader has
// checked the grammar: digits, at most one point, no leading zeros.)
bool writtenInShortestForm(const char* text, const char* end) {
    constexpr std::size_t mostSignificantDigits = 15;
    const char* const digits = text + (*text == '-' ? 1 : 0);
    const char* const point = std::find(digits, end, '.');
    if (point == end || end[-1] == '0') return false;
    if (std::any_of(point + 1, end, [](char c) { return c < '0' || c > '9'; })) return false;
    const bool belowOne = point - digits == 1 && *digits == '0';
    if (belowOne && point[1] == '0') return false;
    const auto significant = static_cast<std::size_t>(end - digits - 1 - (belowOne ? 1 : 0));
    return significant <= mostSignificantDigits;
}

// Builds the node list from the reader's events. Numbers arrive as text and are converted as
// the tree reader converts them (non-negative integers unsigned, negative ones signed, others
// double), so that both print the same digits.
class NodeBuilder {
public:
    explicit NodeBuilder(std::vector<Node>& nodes) : nodes_(nodes) {}

    const char* failure = nullptr;
    bool loneSurrogate = false;  // set by the stream while it decodes the current string

    bool Null() { return scalar(Type::null); }
    bool Bool(bool value) {
        Node& node = push(Type::boolean);
        node.flag = value;
        return true;
    }
    // Not called while numbers are read as text; the reader's handler concept needs them.
    bool Int(int value) { return Int64(value); }
    bool Uint(unsigned value) { return Uint64(value); }
    bool Int64(std::int64_t value) {
        push(Type::int64).i = value;
        return true;
    }
    bool Uint64(std::uint64_t value) {
        push(Type::uint64).u = value;
        return true;
    }
    bool Double(double value) {
        push(Type::real).d = value;
        return true;
    }

    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        const char* end = text + length;
        const bool integral = std::find_if(text, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end;
        if (integral) {
            if (*text == '-') {
                std::int64_t value = 0;
                if (std::from_chars(text, end, value).ec == std::errc{}) return Int64(value);
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(text, end, value).ec == std::errc{}) return Uint64(value);
            }
        }
        if (writtenInShortestForm(text, end)) {
            Node& node = push(Type::real);
            node.flag = true;
            node.text = text;
            node.length = length;
            return true;
        }
        double value = 0;
        const auto parsed = std::from_chars(text, end, value);
        if (parsed.ec != std::errc{} || parsed.ptr != end) {
            // Out of range either way: strtod tells overflow (infinite) from underflow (kept).
            const std::string copy(text, length);
            value = std::strtod(copy.c_str(), nullptr);
        }
        if (!std::isfinite(value)) {
            failure = outOfRange;
            return false;
        }
        return Double(value);
    }

    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (loneSurrogate) {
            failure = "invalid UTF-16 surrogate in a string";
            return false;
        }
        Node& node = push(Type::string);
        node.text = text;
        node.length = length;
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return String(text, length, copy); }

    bool StartObject() { return open(Type::object); }
    bool EndObject(rapidjson::SizeType members) { return close(members); }
    bool StartArray() { return open(Type::array); }
    bool EndArray(rapidjson::SizeType elements) { return close(elements); }

private:
    Node& push(Type type) {
        Node& node = nodes_.emplace_back();
        node.type = type;
        node.flag = false;
        node.length = 0;
        node.u = 0;
        return node;
    }
    bool scalar(Type type) {
        push(type);
        return true;
    }
    bool open(Type type) {
        if (open_.size() >= GatewayCore::maxJSONNesting) {
            failure = "nesting deeper than the limit";
            return false;
        }
        open_.push_back(nodes_.size());
        push(type);
        return true;
    }
    bool close(rapidjson::SizeType count) {
        Node& node = nodes_[open_.back()];
        open_.pop_back();
        node.length = count;
        node.end = nodes_.size();
        return true;
    }

    std::vector<Node>& nodes_;
    std::vector<std::size_t> open_;
};

} // namespace

RawJSON::RawJSON(ReplyBuffer buffer) : buffer_(std::move(buffer)) {
    // A zero byte would end the in-place reader early; it never belongs in JSON text.
    if (buffer_.holdsZeroByte()) rejectReply("a zero byte in the reply");
    if (buffer_.size() == 0) rejectReply(parseErrorText(rapidjson::kParseErrorDocumentEmpty));

    char* start = buffer_.data();
    if (buffer_.size() >= 3 && std::memcmp(start, "\xEF\xBB\xBF", 3) == 0) start += 3;  // byte order mark

    // Every node but the first takes at least two bytes (itself and a separator), so this never
    // grows: no copy of the list at twice its size. Pages that stay unused are never touched.
    nodes_.reserve(buffer_.size() / 2 + 2);
    adviseHugePages(nodes_.data(), nodes_.capacity() * sizeof(Node));
    NodeBuilder builder(nodes_);
    ReplyStream stream(start, builder.loneSurrogate);
    rapidjson::GenericReader<ReplyEncoding, ReplyEncoding> reader;
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                               rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult parsed = reader.Parse<flags>(stream, builder);
    if (parsed.IsError()) {
        const std::string reason = builder.failure != nullptr && parsed.Code() == rapidjson::kParseErrorTermination
                                       ? builder.failure
                                       : parseErrorText(parsed.Code());
        if (reason == outOfRange || parsed.Code() == rapidjson::kParseErrorDocumentEmpty) rejectReply(reason);
        rejectReply(reason + " at byte " + std::to_string(parsed.Offset() + (start - buffer_.data())));
    }
}

double RawJSON::realValue(const Node& node) {
    if (!node.flag) return node.d;
    double value = 0;
    std::from_chars(node.text, node.text + node.length, value);
    return value;
}

std::size_t RawJSON::next(std::size_t node) const {
    const Type t = nodes_[node].type;
    return t == Type::array || t == Type::object ? nodes_[node].end : node + 1;
}

std::optional<std::size_t> RawJSON::member(std::size_t object, std::string_view key) const {
    if (type(object) != Type::object) return std::nullopt;
    std::optional<std::size_t> found;
    for (std::size_t at = object + 1; at < nodes_[object].end; at = next(at + 1))
        if (text(at) == key) found = at + 1;
    return found;
}

namespace {

bool keyLess(std::string_view a, std::string_view b) {
    // Keys mostly differ in their first byte: decided there, without a call.
    if (!a.empty() && !b.empty() && a[0] != b[0])
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    const int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return order != 0 ? order < 0 : a.size() < b.size();
}

// Key node indexes of an object in byte order of their keys, the last of duplicates only.
void sortedMembers(const RawJSON& json, std::size_t object, std::vector<std::size_t>& keys) {
    keys.clear();
    for (std::size_t at = object + 1; at < json.next(object); at = json.next(at + 1)) keys.push_back(at);
    const auto less = [&](std::size_t a, std::size_t b) { return keyLess(json.text(a), json.text(b)); };
    // Most objects have a few members: an insertion sort (stable, as duplicates need) takes no
    // buffer there and few comparisons.
    constexpr std::size_t fewMembers = 16;
    if (keys.size() <= fewMembers) {
        for (std::size_t i = 1; i < keys.size(); ++i) {
            const std::size_t key = keys[i];
            std::size_t j = i;
            for (; j > 0 && less(key, keys[j - 1]); --j) keys[j] = keys[j - 1];
            keys[j] = key;
        }
    } else {
        std::stable_sort(keys.begin(), keys.end(), less);
    }
    // Sorted, so a key equals the next one unless it is less.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i + 1 < keys.size() && !less(keys[i], keys[i + 1])) continue;
        keys[kept++] = keys[i];
    }
    keys.resize(kept);
}

} // namespace

JSON RawJSON::toJSON(std::size_t node) const {
    JSON result;
    struct Pending {
        JSON* target;
        std::size_t node;
    };
    std::vector<Pending> pending{{&result, node}};
    std::vector<std::size_t> keys;
    while (!pending.empty()) {
        const Pending item = pending.back();
        pending.pop_back();
        const Node& n = nodes_[item.node];
        JSON& target = *item.target;
        switch (n.type) {
        case Type::null: target = nullptr; break;
        case Type::boolean: target = n.flag; break;
        case Type::int64: target = n.i; break;
        case Type::uint64: target = n.u; break;
        case Type::real: target = realValue(n); break;
        case Type::string: target = std::string(n.text, n.length); break;
        case Type::array: {
            target = JSON::array();
            auto& elements = target.get_ref<JSON::array_t&>();
            elements.resize(n.length);  // sized once, so the element addresses stay put
            std::size_t at = item.node + 1;
            for (auto& element : elements) {
                pending.push_back({&element, at});
                at = next(at);
            }
            break;
        }
        case Type::object: {
            target = JSON::object();
            sortedMembers(*this, item.node, keys);
            for (const std::size_t key : keys) pending.push_back({&target[std::string(text(key))], key + 1});
            break;
        }
        }
    }
    return result;
}

std::optional<std::string_view> RawResult::textMember(std::string_view key) const {
    if (!isObject()) return std::nullopt;
    const auto value = reply_.member(*node_, key);
    if (!value || reply_.type(*value) != RawJSON::Type::string) return std::nullopt;
    return reply_.text(*value);
}

std::optional<JSON> RawResult::toJSON() const {
    if (!node_) return std::nullopt;
    return reply_.toJSON(*node_);
}

// ---- Writing -----------------------------------------------------------------------------

namespace {

// The pretty form's bytes, collected in one buffer of fixed size that is handed on each time it
// is full: a long text passes through it in pieces and never needs room of its own size.
class ChunkOutput {
public:
    ChunkOutput(std::size_t capacity, void (*flush)(void*, std::string_view), void* context)
        : capacity_(std::max<std::size_t>(capacity, 16)),
          bytes_(std::make_unique_for_overwrite<char[]>(capacity_)),
          flush_(flush),
          context_(context) {}

    // `bytes` must be readable for shortRun bytes even when `count` is less: the reply's text is
    // (ReplyBuffer::padding), and so are the writer's own number and indent texts. A short run,
    // as most runs between escapes are, then is one copy of fixed size, without a call.
    static constexpr std::size_t shortRun = 16;
    void appendRun(const char* bytes, std::size_t count) {
        if (count <= shortRun && capacity_ - used_ >= shortRun) {
            std::memcpy(bytes_.get() + used_, bytes, shortRun);
            used_ += count;
            return;
        }
        appendBytes(bytes, count);
    }
    void appendEscape(unsigned char c) {
        if (capacity_ - used_ < sizeof jsonEscapes.text[c]) flush();
        std::memcpy(bytes_.get() + used_, jsonEscapes.text[c], sizeof jsonEscapes.text[c]);
        used_ += jsonEscapes.length[c];
    }
    template <std::size_t size>
    void append(const char (&literal)[size]) {
        appendBytes(literal, size - 1);
    }
    void append(char c) {
        if (used_ == capacity_) flush();
        bytes_[used_++] = c;
    }
    void appendString(std::string_view text) {
        append('"');
        appendEscapedText(*this, text);
        append('"');
    }
    template <typename Number>
    void appendNumber(Number number) {
        char text[64];
        const auto result = std::to_chars(text, text + sizeof text, number);
        appendRun(text, static_cast<std::size_t>(result.ptr - text));
    }
    void appendNewline(std::size_t depth) {
        static constexpr std::string_view newline = "\n                                                                ";
        const std::size_t indent = depth * 2;
        if (indent < newline.size()) return appendRun(newline.data(), 1 + indent);
        appendRun(newline.data(), 1);
        for (std::size_t left = indent; left > 0;) {
            const std::size_t count = std::min(left, newline.size() - 1);
            appendRun(newline.data() + 1, count);
            left -= count;
        }
    }
    void flush() {
        if (used_ > 0) flush_(context_, std::string_view(bytes_.get(), used_));
        used_ = 0;
    }

private:
    void appendBytes(const char* bytes, std::size_t count) {
        while (count > capacity_ - used_) {
            const std::size_t fits = capacity_ - used_;
            std::memcpy(bytes_.get() + used_, bytes, fits);
            used_ = capacity_;
            bytes += fits;
            count -= fits;
            flush();
        }
        std::memcpy(bytes_.get() + used_, bytes, count);
        used_ += count;
    }

    std::size_t capacity_;
    std::unique_ptr<char[]> bytes_;
    std::size_t used_ = 0;
    void (*flush_)(void*, std::string_view);
    void* context_;
};

} // namespace

void RawJSON::writePrettyWith(std::size_t node, std::size_t chunkBytes, void (*flush)(void*, std::string_view),
                              void* context) const {
    struct Frame {
        std::size_t container = 0;
        std::vector<std::size_t> keys;  // objects: key nodes in output order
        std::size_t position = 0;       // objects: index into keys; arrays: next element node
        std::size_t done = 0;
    };
    std::vector<Frame> frames;
    std::size_t depth = 0;  // frames in use
    ChunkOutput out(chunkBytes, flush, context);

    // Writes a scalar or an empty container, or opens a frame for a container with members.
    auto begin = [&](std::size_t at) {
        const Node& n = nodes_[at];
        switch (n.type) {
        case Type::null: out.append("null"); return;
        case Type::boolean:
            if (n.flag)
                out.append("true");
            else
                out.append("false");
            return;
        case Type::int64: out.appendNumber(n.i); return;
        case Type::uint64: out.appendNumber(n.u); return;
        case Type::real:
            if (n.flag)
                out.appendRun(n.text, n.length);
            else
                out.appendNumber(n.d);
            return;
        case Type::string: out.appendString({n.text, n.length}); return;
        case Type::array:
        case Type::object: break;
        }
        if (n.length == 0) {
            if (n.type == Type::array)
                out.append("[]");
            else
                out.append("{}");
            return;
        }
        if (frames.size() == depth) frames.emplace_back();
        Frame& frame = frames[depth++];
        frame.container = at;
        frame.done = 0;
        if (n.type == Type::object) {
            sortedMembers(*this, at, frame.keys);
            frame.position = 0;
            out.append('{');
        } else {
            frame.position = at + 1;
            out.append('[');
        }
    };

    begin(node);
    while (depth > 0) {
        Frame& frame = frames[depth - 1];
        const Node& container = nodes_[frame.container];
        const bool isObject = container.type == Type::object;
        const std::size_t count = isObject ? frame.keys.size() : container.length;
        if (frame.done == count) {
            out.appendNewline(depth - 1);
            out.append(isObject ? '}' : ']');
            --depth;
            continue;
        }
        if (frame.done > 0) out.append(',');
        out.appendNewline(depth);
        ++frame.done;
        std::size_t value;
        if (isObject) {
            const std::size_t key = frame.keys[frame.position++];
            out.appendString(text(key));
            out.append(" : ");
            value = key + 1;
        } else {
            value = frame.position;
            frame.position = next(value);
        }
        begin(value);  // may add a frame; `frame` is not used after this
    }
    out.flush();
}

} // namespace plr
