// Client failures that need the client in this process: signals and refused parameters.
#include "plr/Client/Errors.hpp"
#include "plr/Client/UDSClient.hpp"
#include "tests/support/FakeGateway.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace plr {
namespace {

using test::FakeGateway;
using test::Reply;
using test::TempHome;

// Accepts one connection and closes it at once without reading.
class SlammingGateway {
public:
    explicit SlammingGateway(const std::filesystem::path& path) : path_(path) {
        std::filesystem::create_directories(path.parent_path());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        thread_ = std::thread([this] {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection >= 0) ::close(connection);
        });
    }
    ~SlammingGateway() {
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }

private:
    std::filesystem::path path_;
    int listener_ = -1;
    std::thread thread_;
};

TEST(UDSClient, WriteToAClosedGatewayIsAnIOErrorNotASignal) {
    TempHome home;
    SlammingGateway gateway(home.socketPath());
    const UDSClient client(home.socketPath().string());
    // Far more than the socket buffers hold, so the writes go on after the peer has gone.
    const JSON params = {{"html", std::string(64 * 1024 * 1024, 'x')}};
    try {
        client.call("replace_tab", params);
        FAIL() << "the call should have failed";
    } catch (const CLIError& error) {
        EXPECT_EQ(error.kind(), CLIError::Kind::ioError);
        EXPECT_STREQ(error.what(), "I/O error: write failed");
    }
}

TEST(UDSClient, ParametersWithoutJSONTextAreRefusedBeforeConnecting) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    const UDSClient client(home.socketPath().string());
    EXPECT_THROW(client.call("scroll_tab", JSON{{"dy", std::nan("")}}), JSONWriteError);
    EXPECT_THROW(client.call("scroll_tab", JSON{{"dy", INFINITY}}), JSONWriteError);
    EXPECT_TRUE(gateway.rawRequests().empty());
}

TEST(UDSClient, ParamsAreSentUnchangedAndOnlyWhenGiven) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    gateway.on("audit", Reply::result(nullptr));
    gateway.on("status", Reply::result({{"a", 1}}));
    const UDSClient client(home.socketPath().string());

    const auto nullResult = client.call("audit", JSON::object());
    ASSERT_TRUE(nullResult.has_value());
    EXPECT_TRUE(nullResult->is_null());
    EXPECT_EQ(client.call("status"), JSON({{"a", 1}}));

    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["params"], JSON::object());
    EXPECT_EQ(requests[0].size(), 3u);
    EXPECT_EQ(requests[1].count("params"), 0u);
    EXPECT_EQ(gateway.rawRequests()[0].find("\"params\":{}"), gateway.rawRequests()[0].find("\"params\""));
}

// Writes `pieces` one write each into one end of a socket pair while readReplyLine reads the
// other, then closes its end.
std::string readAfterWrites(const std::vector<std::string>& pieces) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::thread writer([&] {
        for (const std::string& piece : pieces) {
            for (std::size_t sent = 0; sent < piece.size();) {
                const ssize_t count = ::send(ends[1], piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
                if (count <= 0) break;  // the reader stopped at its newline and closed
                sent += static_cast<std::size_t>(count);
            }
        }
        ::shutdown(ends[1], SHUT_WR);
    });
    const ReplyBuffer reply = UDSClient::readReplyLine(ends[0]);
    ::close(ends[0]);
    writer.join();
    ::close(ends[1]);
    EXPECT_FALSE(reply.holdsZeroByte());
    return std::string(reply.view());
}

// A line of `size` bytes, every byte part of its content (no newline), non-ASCII included.
std::string lineOf(std::size_t size) {
    const std::string pattern = R"({"t":"a\"b\/c\n日本 é"})";
    std::string line;
    while (line.size() < size) line += pattern;
    line.resize(size);
    return line;
}

TEST(UDSClient, AReplyLineIsReadWhateverItsPiecesAndSize) {
    // Split at every position of a small line, the newline alone, bytes after the newline.
    const std::string small = lineOf(40);
    for (std::size_t split = 0; split <= small.size(); ++split) {
        EXPECT_EQ(readAfterWrites({small.substr(0, split), small.substr(split) + "\n"}), small) << split;
        EXPECT_EQ(readAfterWrites({small.substr(0, split), small.substr(split), "\n{\"next\":1}\n"}), small) << split;
    }
    // Lines whose newline is the last byte, or next to it, of the first reads when the bytes are
    // there at once (reads fill the buffer: 16384 bytes, then to 32772 and 65548 in all),
    // written whole or in odd pieces, with more bytes after the newline.
    for (const std::size_t size : {16382u, 16383u, 16384u, 32770u, 32771u, 32772u, 65547u, 65548u, 1000000u}) {
        const std::string line = lineOf(size);
        EXPECT_EQ(readAfterWrites({line + "\nafter\n"}), line) << size;
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < line.size(); at += 4093) pieces.push_back(line.substr(at, 4093));
        pieces.push_back("\n");
        pieces.push_back("after");
        EXPECT_EQ(readAfterWrites(pieces), line) << size;
    }
    // No newline at all: everything up to the end of input.
    EXPECT_EQ(readAfterWrites({small, small}), small + small);
    EXPECT_EQ(readAfterWrites({}), "");
}

} // namespace
} // namespace plr
