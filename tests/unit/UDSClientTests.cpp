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

} // namespace
} // namespace plr
