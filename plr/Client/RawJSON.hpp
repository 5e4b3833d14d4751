#pragma once

#include "plr/Client/JSONWriter.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace plr {

// How every reader failure begins; the rest says what is wrong in the program's own words.
inline constexpr std::string_view notJSONPrefix = "The gateway's reply is not valid JSON: ";

// Bytes read from a socket, on malloc/realloc: large blocks grow by remapping pages instead of
// copying, so a reply never needs twice its size while it is read, and the capacity at least
// doubles each time, so that reads can be as large as the reply so far. Always followed by
// `padding` zero bytes: the in-place reader stops at a zero byte, and its UTF-8 check takes the
// whole of a multi-byte sequence before judging it, up to three bytes past a truncated one; the
// pretty writer copies short runs of a string as blocks of 16 bytes, up to 15 past its end.
class ReplyBuffer {
public:
    static constexpr std::size_t padding = 16;

    ReplyBuffer() = default;
    ~ReplyBuffer();
    ReplyBuffer(ReplyBuffer&& other) noexcept;
    ReplyBuffer& operator=(ReplyBuffer&& other) noexcept;
    ReplyBuffer(const ReplyBuffer&) = delete;
    ReplyBuffer& operator=(const ReplyBuffer&) = delete;

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_ ? data_ : "", size_}; }

    // Room for at least `count` more bytes after the end; room() says how many fit in all.
    // commit() what was filled in.
    char* tail(std::size_t count);
    std::size_t room() const { return capacity_ == 0 ? 0 : capacity_ - size_ - padding; }
    void commit(std::size_t count);
    void append(const char* bytes, std::size_t count);

    // Whether a committed byte is zero: noted as bytes arrive, while they are still in cache.
    bool holdsZeroByte() const { return holdsZeroByte_; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool holdsZeroByte_ = false;
};

// A JSON text parsed in place into a flat list of nodes in document order (a container is
// followed by its members; object members are key node, value node). Strings point into the
// buffer. Parsing is iterative and nesting is limited (GatewayCore::maxJSONNesting), so no
// reply can exhaust the stack here or later.
class RawJSON {
public:
    enum class Type : std::uint8_t { null, boolean, int64, uint64, real, string, array, object };

    // Throws JSONReadError with a description of what is wrong and where.
    explicit RawJSON(ReplyBuffer buffer);

    static constexpr std::size_t root = 0;

    Type type(std::size_t node) const { return nodes_[node].type; }
    std::string_view text(std::size_t node) const { return {nodes_[node].text, nodes_[node].length}; }
    // The value of the last member named `key` (as the tree reader keeps the last duplicate).
    std::optional<std::size_t> member(std::size_t object, std::string_view key) const;
    // The node after `node` and everything inside it.
    std::size_t next(std::size_t node) const;

    JSON toJSON(std::size_t node) const;

    // The pretty form of writeJSON, byte for byte, handed to `sink` in chunks of `chunkBytes`
    // (at least 16; the last one shorter) without building the whole text or a second tree.
    template <typename Sink>
    void writePretty(std::size_t node, std::size_t chunkBytes, Sink&& sink) const {
        writePrettyWith(
            node, chunkBytes,
            [](void* context, std::string_view chunk) { (*static_cast<std::remove_reference_t<Sink>*>(context))(chunk); },
            &sink);
    }

    struct Node {
        Type type;
        bool flag;             // boolean value; for a real, that `text` is its shortest form
        std::uint32_t length;  // string or number text length; member or element count of a container
        union {
            const char* text;  // a string, or a real printed as it was read
            double d;          // any other real
            std::int64_t i;
            std::uint64_t u;
            std::size_t end;  // a container's next()
        };
    };

private:
    static double realValue(const Node& node);
    void writePrettyWith(std::size_t node, std::size_t chunkBytes, void (*flush)(void*, std::string_view),
                         void* context) const;

    ReplyBuffer buffer_;
    std::vector<Node> nodes_;
};

// The "result" of a reply read whole by UDSClient::callRaw: absent, or one node of the reply.
class RawResult {
public:
    RawResult(RawJSON reply, std::optional<std::size_t> node) : reply_(std::move(reply)), node_(node) {}

    bool present() const { return node_.has_value(); }
    bool isObject() const { return node_ && reply_.type(*node_) == RawJSON::Type::object; }
    // A member that is a text, when the result is an object that has it.
    std::optional<std::string_view> textMember(std::string_view key) const;
    // The result as a tree value (for the few paths that are not large-reply paths).
    std::optional<JSON> toJSON() const;

    const RawJSON& reply() const { return reply_; }
    std::size_t node() const { return *node_; }

private:
    RawJSON reply_;
    std::optional<std::size_t> node_;
};

} // namespace plr
