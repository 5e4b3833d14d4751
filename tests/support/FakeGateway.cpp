#include "tests/support/FakeGateway.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace plr::test {

namespace {

using nlohmann::json;

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The request line as JSON, or the text itself as a JSON string when it is not JSON.
json parseRequest(const std::string& raw) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    json parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return json(line);
    return parsed;
}

std::string methodOf(const json& request) {
    if (request.is_object()) {
        auto it = request.find("method");
        if (it != request.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

json idOf(const json& request) {
    if (request.is_object()) {
        auto it = request.find("id");
        if (it != request.end()) return *it;
    }
    return nullptr;
}

Reply envelopeReply(json envelope) {
    Reply reply;
    reply.chunks.push_back(envelope.dump() + "\n");
    reply.envelope = std::move(envelope);
    return reply;
}

// Waits until `fd` is ready for `events` or the wake pipe is readable. True when `fd` is ready
// (or in error, which the following call reports), false when the gateway is stopping.
bool waitFor(int fd, short events, int wakeRead, int timeoutMs = -1) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeRead, POLLIN, 0}};
        int n = ::poll(fds, 2, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents != 0) return false;
        if (n == 0) return false;  // timed out
        return true;
    }
}

// Sleeps for `ms` unless the gateway is stopping. False when it is.
bool pause(int wakeRead, int ms) {
    pollfd fd{wakeRead, POLLIN, 0};
    for (;;) {
        int n = ::poll(&fd, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        return n == 0;
    }
}

// Waits until the client has read all that was written to `connection`, or has gone. False when
// the gateway is stopping.
bool waitUntilRead(int connection, int wakeRead) {
    while (!allReadByPeer(connection))
        if (!pause(wakeRead, 1)) return false;
    return true;
}

} // namespace

bool allReadByPeer(int socket) {
#ifdef SIOCOUTQ
    int unread = 0;
    return ::ioctl(socket, SIOCOUTQ, &unread) != 0 || unread == 0;
#else
    // Where the kernel does not tell, a pause long enough for a reader that is not held up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
#endif
}

Reply Reply::json(const nlohmann::json& reply) { return raw(reply.dump() + "\n"); }

Reply Reply::result(const nlohmann::json& result) {
    return envelopeReply(nlohmann::json{{"id", nullptr}, {"result", result}});
}

Reply Reply::error(const nlohmann::json& errorObject) {
    return envelopeReply(nlohmann::json{{"id", nullptr}, {"error", errorObject}});
}

Reply Reply::raw(std::string bytes) {
    Reply reply;
    reply.chunks.push_back(std::move(bytes));
    return reply;
}

Reply Reply::chunked(std::vector<std::string> chunks) {
    Reply reply;
    reply.chunks = std::move(chunks);
    return reply;
}

Reply Reply::closing() {
    Reply reply;
    reply.closeWithoutAnswer = true;
    return reply;
}

FakeGateway::FakeGateway(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string pathText = socketPath_.string();
    if (pathText.size() >= sizeof(address.sun_path))
        throw std::runtime_error("FakeGateway: socket path too long: " + pathText);
    std::memcpy(address.sun_path, pathText.c_str(), pathText.size() + 1);

    if (socketPath_.has_parent_path()) std::filesystem::create_directories(socketPath_.parent_path());
    std::error_code ignored;
    std::filesystem::remove(socketPath_, ignored);

    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throwErrno("FakeGateway: socket");
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 64) != 0) {
        int saved = errno;
        ::close(listener_);
        errno = saved;
        throwErrno("FakeGateway: bind/listen " + pathText);
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        int saved = errno;
        ::close(listener_);
        ::unlink(pathText.c_str());
        errno = saved;
        throwErrno("FakeGateway: pipe2");
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    thread_ = std::thread([this] { serve(); });
}

FakeGateway::~FakeGateway() {
    const char byte = 'x';
    while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    ::unlink(socketPath_.c_str());
}

void FakeGateway::on(const std::string& method, Reply reply) {
    std::lock_guard lock(mutex_);
    byMethod_.insert_or_assign(method, std::move(reply));
}

void FakeGateway::onEveryMethod(Reply reply) {
    std::lock_guard lock(mutex_);
    everyMethod_ = std::move(reply);
}

void FakeGateway::enqueue(Reply reply) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(reply));
}

std::vector<nlohmann::json> FakeGateway::requests() const {
    std::lock_guard lock(mutex_);
    return parsed_;
}

std::vector<std::string> FakeGateway::rawRequests() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

std::size_t FakeGateway::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::size_t FakeGateway::count(std::string_view method) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& request : parsed_)
        if (methodOf(request) == method) ++n;
    return n;
}

void FakeGateway::serve() {
    for (;;) {
        if (!waitFor(listener_, POLLIN, wakeRead_)) return;
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) continue;  // EAGAIN, ECONNABORTED, EINTR...
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        answer(connection);
        ::close(connection);
    }
}

void FakeGateway::answer(int connection) {
    // The request line: everything up to and including the first line feed, or up to EOF.
    std::string raw;
    bool complete = false;
    while (!complete) {
        if (!waitFor(connection, POLLIN, wakeRead_)) return;
        char buffer[65536];
        ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;  // reset: keep what has arrived
        }
        if (n == 0) break;
        const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
        if (newline != nullptr) {
            raw.append(buffer, static_cast<std::size_t>(newline - buffer + 1));
            complete = true;
        } else {
            raw.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (raw.empty() && !complete) return;  // connected and went away without a word

    const json request = parseRequest(raw);
    const std::string method = methodOf(request);
    Reply reply;
    {
        std::lock_guard lock(mutex_);
        raw_.push_back(raw);
        parsed_.push_back(request);
        if (!queued_.empty()) {
            reply = std::move(queued_.front());
            queued_.pop_front();
        } else if (auto it = byMethod_.find(method); it != byMethod_.end()) {
            reply = it->second;
        } else if (everyMethod_) {
            reply = *everyMethod_;
        } else {
            reply = Reply::json(json{{"id", idOf(request)},
                                     {"error", {{"code", "unknown_method"},
                                                {"message", "Unknown method: " + method}}}});
        }
    }
    if (reply.closeWithoutAnswer) return;
    if (reply.envelope) {
        json envelope = *reply.envelope;
        envelope["id"] = idOf(request);
        reply.chunks = {envelope.dump() + "\n"};
    }

    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
        // Each chunk once the one before has been read, so that it reaches the client in a read
        // of its own however slowly the client runs.
        if (i > 0 && !waitUntilRead(connection, wakeRead_)) return;
        const std::string& chunk = reply.chunks[i];
        std::size_t sent = 0;
        while (sent < chunk.size()) {
            if (!waitFor(connection, POLLOUT, wakeRead_)) return;
            ssize_t n = ::send(connection, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return;  // EPIPE, ECONNRESET: the client has gone
            }
            sent += static_cast<std::size_t>(n);
        }
    }
}

} // namespace plr::test
