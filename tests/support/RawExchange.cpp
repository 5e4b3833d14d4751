/*
 * Talks to a gateway socket with no plr in between: exchange connects, writes one request line,
 * reads until the peer closes, and parses the reply. Tests can also call connectTo, sendText and
 * readAll on their own to send bytes that are not a well-formed request.
 */
#include "tests/support/RawExchange.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace plr::test {

namespace fs = std::filesystem;
using nlohmann::json;

int connectTo(const fs::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of sun_path, so the zero-filled address stays terminated; a
    // longer path is cut short rather than rejected.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot connect to " + socketPath.string());
    }
    return fd;
}

void sendText(int fd, const std::string& text) {
    // MSG_NOSIGNAL makes a peer that already closed give an error here instead of a SIGPIPE that
    // would end the whole test process.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::string readAll(int fd) {
    std::string reply;
    char buffer[8192];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    return reply;
}

json exchange(const fs::path& socketPath, const json& request) {
    const int fd = connectTo(socketPath);
    sendText(fd, request.dump() + "\n");
    const std::string reply = readAll(fd);
    ::close(fd);
    // Exactly one line feed, and it comes last: "{}\n" passes, while "{}\n{}\n" or a reply with no
    // line feed fails the test before parsing.
    EXPECT_TRUE(!reply.empty() && reply.back() == '\n' && reply.find('\n') == reply.size() - 1) << reply;
    return json::parse(reply);
}

} // namespace plr::test
