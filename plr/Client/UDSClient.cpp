#include "plr/Client/UDSClient.hpp"

#include "GatewayCore/Constants.hpp"
#include "plr/Client/Errors.hpp"
#include "plr/Client/Printers.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

namespace plr {
namespace {

// The path field of the platform with the smallest one; the limit holds everywhere so that a
// path that works here works on every machine.
constexpr std::size_t maxSocketPathBytes = 104;

std::string freshRequestId() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

// Closes the socket on every way out of sendAndReceive.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

ssize_t sendNoSignal(int fd, const char* data, std::size_t size) {
#ifdef MSG_NOSIGNAL
    return ::send(fd, data, size, MSG_NOSIGNAL);
#else
    return ::write(fd, data, size);  // SO_NOSIGPIPE is set on the socket instead
#endif
}

JSON normalizedErrorObject(const JSON& gatewayError) {
    JSON printed = JSON::object();
    const auto code = gatewayError.find("code");
    printed["error"] = code != gatewayError.end() && code->is_string() ? *code : JSON("unknown_error");
    const auto message = gatewayError.find("message");
    printed["message"] = message != gatewayError.end() && message->is_string() ? *message : JSON("Unknown error");
    for (const char* key : {"userMessage", "nextCommand", "hint", "tabId"}) {
        const auto member = gatewayError.find(key);
        if (member != gatewayError.end()) printed[key] = *member;
    }
    return printed;
}

} // namespace

ReplyBuffer UDSClient::exchange(std::string_view method, const std::optional<JSON>& params) const {
    JSON request = {{"id", freshRequestId()}, {"method", std::string(method)}};
    if (params) request["params"] = *params;
    const std::string requestText = writeJSON(request, JSONStyle::compact);

    try {
        return sendAndReceive(requestText);
    } catch (const CLIError& error) {
        if (error.kind() != CLIError::Kind::gatewayNotRunning) throw;
        reportError({
            {"error", "gateway_not_running"},
            {"message", error.text()},
            {"userMessage", "Gateway が起動していません。Pelorin.app を起動してから、もう一度コマンドを実行してください。"},
            {"nextCommand", "open \"Pelorin.app\" && plr status"},
        });
    }
}

// One reader for every reply: the in-place reader, with its nesting limit and its own words for
// every failure; only then the tree that callers inspect.
std::optional<JSON> UDSClient::call(std::string_view method, const std::optional<JSON>& params) const {
    const RawResult result = callRaw(method, params);
    return result.toJSON();
}

RawResult UDSClient::callRaw(std::string_view method, const std::optional<JSON>& params) const {
    return interpretReply(exchange(method, params));
}

RawResult UDSClient::interpretReply(ReplyBuffer bytes) {
    RawJSON reply(std::move(bytes));
    const RawJSON::Type top = reply.type(RawJSON::root);
    if (top != RawJSON::Type::object && top != RawJSON::Type::array)
        throw JSONReadError(std::string(notJSONPrefix) + "the top-level value is not an object or array");
    if (top != RawJSON::Type::object) throw CLIError::decodeError("invalid JSON");

    if (const auto error = reply.member(RawJSON::root, "error"); error && reply.type(*error) == RawJSON::Type::object)
        reportError(normalizedErrorObject(reply.toJSON(*error)));
    const auto result = reply.member(RawJSON::root, "result");
    return RawResult(std::move(reply), result);
}

ReplyBuffer UDSClient::sendAndReceive(const std::string& request) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw CLIError::ioError("socket() failed");
    Socket socket(fd);
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif

    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (socketPath_.size() + 1 > maxSocketPathBytes || socketPath_.size() + 1 > sizeof address.sun_path)
        throw CLIError::ioError("socket path too long");
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());

    int connected;
    do {
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) throw CLIError::gatewayNotRunning(socketPath_ + ": " + std::strerror(errno));

    const std::string line = request + '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t written = sendNoSignal(fd, line.data() + sent, line.size() - sent);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw CLIError::ioError("write failed");
        sent += static_cast<std::size_t>(written);
    }

    return readReplyLine(fd);
}

ReplyBuffer UDSClient::readReplyLine(int fd) {
    // Read straight into the end of the reply, as much as it has room for: its capacity doubles,
    // so reads grow with the reply and no byte is moved. Only the new bytes are searched for the
    // line's end.
    constexpr std::size_t smallestRead = 16 * 1024;
    ReplyBuffer reply;
    for (;;) {
        char* block = reply.tail(smallestRead);
        const ssize_t count = ::read(fd, block, reply.room());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        const auto* end = static_cast<const char*>(std::memchr(block, '\n', static_cast<std::size_t>(count)));
        reply.commit(end ? static_cast<std::size_t>(end - block) : static_cast<std::size_t>(count));
        if (end) break;
    }
    return reply;
}

UDSClient gatewayClient() {
    return UDSClient((PLRConstants::supportDir() / "gateway.sock").string());
}

} // namespace plr
