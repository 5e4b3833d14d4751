// The gateway exchange as `plr status` makes it: request frame, reply reading, error reports.
#include "tests/support/FakeGateway.hpp"
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>

namespace plr::test {
namespace {

using nlohmann::json;

const char* const gatewayGuidance =
    "Gateway が起動していません。Pelorin.app を起動してから、もう一度コマンドを実行してください。";

// Each test gets its own TempHome. Its socketPath() is both where plr connects and where a
// FakeGateway listens.
class Client : public ::testing::Test {
protected:
    TempHome home;

    // The parsed report plr prints when no gateway answers. The message joins the socket path and
    // the system's error text, so the ENOENT and ECONNREFUSED cases differ only in systemText.
    json notRunning(const std::string& systemText) const {
        return {{"error", "gateway_not_running"},
                {"message", home.socketPath().string() + ": " + systemText},
                {"userMessage", gatewayGuidance},
                {"nextCommand", "open \"Pelorin.app\" && plr status"}};
    }
};

// The permission bits of path, with setuid, setgid and sticky kept by the 07777 mask. A failing
// stat is recorded as a test failure, and the zero-initialised struct then yields 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(Client, AbsentGatewayIsReportedWithGuidanceAndTheSupportDirIsPrivate) {
    const RunResult result = runPlr(home, {"status"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Comparing the parsed JSON first makes a wrong key or value show up as a readable diff before
    // the exact byte check below.
    EXPECT_EQ(json::parse(result.err), notRunning(std::strerror(ENOENT)));
    // Byte for byte: sorted keys, " : ", escaped slashes, Japanese as UTF-8.
    const std::string escapedPath = std::regex_replace(home.socketPath().string(), std::regex("/"), "\\/");
    // Keys are expected in sorted order (error, message, nextCommand, userMessage). Every '/' in
    // the path and in nothing else gets a backslash, which is why escapedPath is built with
    // regex_replace.
    EXPECT_EQ(result.err, "{\n  \"error\" : \"gateway_not_running\",\n  \"message\" : \"" + escapedPath +
                              ": No such file or directory\",\n  \"nextCommand\" : \"open \\\"Pelorin.app\\\" && plr "
                              "status\",\n  \"userMessage\" : \"" + gatewayGuidance + "\"\n}\n");
    // plr itself creates the support directory on this run, since nothing in the test made it.
    EXPECT_EQ(modeOf(home.supportDir()), 0700u);

    ::chmod(home.supportDir().c_str(), 0755);
    // The second run follows a chmod to 0755. Expecting 0700 again means plr tightens a directory
    // that already exists, not only one it creates.
    runPlr(home, {"status"});
    EXPECT_EQ(modeOf(home.supportDir()), 0700u);
}

// The socket file exists but has no listener, so connect fails with ECONNREFUSED. The report must
// match the absent-socket one in everything but the system text.
TEST_F(Client, RefusedConnectionIsTheSameReport) {
    std::filesystem::create_directories(home.supportDir());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, home.socketPath().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);  // bound, never listening
    // The bound socket stays open until plr has finished, so the endpoint exists for the whole
    // connection attempt.
    const RunResult result = runPlr(home, {"status"});
    ::close(fd);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(json::parse(result.err), notRunning(std::strerror(ECONNREFUSED)));
}

// Each frame must be compact JSON with id before method, an uppercase hex id in 8-4-4-4-12 groups,
// and exactly one trailing line feed. Two runs with different frames show the id is not reused.
TEST_F(Client, RequestIsOneCompactLineWithAFreshUpperCaseId) {
    FakeGateway gateway(home.socketPath());
    gateway.on("status", Reply::result({{"ok", true}}));
    ASSERT_EQ(runPlr(home, {"status"}).status, 0);
    ASSERT_EQ(runPlr(home, {"status"}).status, 0);
    const auto raw = gateway.rawRequests();
    ASSERT_EQ(raw.size(), 2u);
    const std::regex frame(R"(\{"id":"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}","method":"status"\}\n)");
    for (const auto& request : raw) EXPECT_TRUE(std::regex_match(request, frame)) << request;
    EXPECT_NE(raw[0], raw[1]);
}

// One reply the fake gateway gives to status, with the exact exit status, stdout and stderr
// expected from plr.
struct ReplyCase {
    const char* name;
    Reply reply;
    int status;
    std::string out;
    std::string err;  // exact; "*" prefix: stderr must start with the rest
};

// gtest prints a parameter through this overload, so failure messages show the case name instead
// of the Reply's contents.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Reuses the Client fixture, so each case has its own home and socket path.
class ReplyHandling : public Client, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyHandling, PrintsWhatTheReplyCalls) {
    const ReplyCase& c = GetParam();
    FakeGateway gateway(home.socketPath());
    gateway.on("status", c.reply);
    const RunResult result = runPlr(home, {"status"});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    // rfind(x, 0) only looks at position 0, so it returns 0 exactly when stderr starts with x.
    if (!c.err.empty() && c.err.front() == '*')
        EXPECT_EQ(result.err.rfind(c.err.substr(1), 0), 0u) << result.err;
    else
        EXPECT_EQ(result.err, c.err);
}

// The leading '*' makes these cases prefix matches, because the reader's detail after the colon is
// not pinned down.
const std::string jsonReaderError = "*Error: The gateway's reply is not valid JSON: ";

// Taken together: an error object beats any result. Only code, message and the guidance keys
// survive, with any JSON type; a non-text code becomes unknown_error and a non-text message
// becomes Unknown error. A non-object error is ignored. The reply ends at the first line feed or
// at close, across any number of reads.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyHandling,
    ::testing::Values(
        ReplyCase{"objectResult", Reply::result({{"b", "x/y"}, {"a", json::array({1, 2.5})}}), 0,
                  "{\n  \"a\" : [\n    1,\n    2.5\n  ],\n  \"b\" : \"x\\/y\"\n}\n", ""},
        ReplyCase{"noResult", Reply::raw("{\"id\":\"other\"}\n"), 0, "null\n", ""},
        ReplyCase{"nullResult", Reply::raw("{\"result\":null}\n"), 0, "null\n", ""},
        ReplyCase{"textResultUnquoted", Reply::result("ready / set"), 0, "ready / set\n", ""},
        ReplyCase{"numberResult", Reply::result(5), 0, "5\n", ""},
        ReplyCase{"nonObjectErrorIgnored", Reply::raw("{\"error\":null,\"result\":{\"a\":1}}\n"), 0,
                  "{\n  \"a\" : 1\n}\n", ""},
        ReplyCase{"textErrorIgnored", Reply::raw("{\"error\":\"bad\",\"result\":[]}\n"), 0, "[]\n", ""},
        ReplyCase{"errorBeatsResult", Reply::raw("{\"error\":{\"code\":\"x\",\"extra\":1},\"result\":5}\n"), 1, "",
                  "{\n  \"error\" : \"x\",\n  \"message\" : \"Unknown error\"\n}\n"},
        ReplyCase{"nonTextCode", Reply::raw("{\"error\":{\"code\":7,\"message\":\"m\"}}\n"), 1, "",
                  "{\n  \"error\" : \"unknown_error\",\n  \"message\" : \"m\"\n}\n"},
        ReplyCase{"emptyCodeKept", Reply::raw("{\"error\":{\"code\":\"\",\"message\":3}}\n"), 1, "",
                  "{\n  \"error\" : \"\",\n  \"message\" : \"Unknown error\"\n}\n"},
        ReplyCase{"guidanceKeysCopiedAnyType",
                  Reply::error({{"code", "tab_gone"}, {"message", "gone"}, {"userMessage", nullptr},
                                {"nextCommand", "plr tabs"}, {"hint", json::array({1})}, {"tabId", 7}, {"other", 1}}),
                  1, "",
                  "{\n  \"error\" : \"tab_gone\",\n  \"hint\" : [\n    1\n  ],\n  \"message\" : \"gone\",\n  "
                  "\"nextCommand\" : \"plr tabs\",\n  \"tabId\" : 7,\n  \"userMessage\" : null\n}\n"},
        ReplyCase{"arrayReply", Reply::raw("[1, 2]\n"), 1, "", "Error: Decode error: invalid JSON\n"},
        ReplyCase{"emptyReply", Reply::closing(), 1, "", jsonReaderError},
        ReplyCase{"notJSON", Reply::raw("hello\n"), 1, "", jsonReaderError},
        ReplyCase{"bareScalar", Reply::raw("5\n"), 1, "", jsonReaderError},
        ReplyCase{"invalidUTF8", Reply::raw("{\"result\":\"\xff\"}\n"), 1, "", jsonReaderError},
        ReplyCase{"numberOverflow", Reply::raw("{\"result\":1e400}\n"), 1, "",
                  "Error: The gateway's reply is not valid JSON: a number is out of range\n"},
        ReplyCase{"noLineFeedUntilClose", Reply::raw("{\"result\":1}"), 0, "1\n", ""},
        ReplyCase{"bytesAfterLineFeedIgnored", Reply::raw("{\"result\":1}\n{garbage"), 0, "1\n", ""},
        ReplyCase{"lineFeedInThirdRead", Reply::chunked({"{\"resu", "lt\":{\"k\":", "2}}\nnot json"}), 0,
                  "{\n  \"k\" : 2\n}\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A 100000-character result must come out whole with a single line feed, so plr must not stop at
// the first partial read.
TEST_F(Client, LargeReplyOverManyReads) {
    FakeGateway gateway(home.socketPath());
    const std::string big(100000, 'x');
    gateway.on("status", Reply::result(big));
    const RunResult result = runPlr(home, {"status"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, big + "\n");
}

// The path limit is the smallest platform's: 103 bytes plus the terminator.
TEST_F(Client, SocketPathOf103BytesConnectsAnd104IsTooLong) {
    // dataHomeFor pads base with 'd's so that dataHome + suffix is exactly pathBytes long. With a
    // 40-byte base and the 21-byte suffix, 103 gives 42 'd's.
    const std::string base = home.root().string() + "/";
    const std::string suffix = "/Pelorin/gateway.sock";
    auto dataHomeFor = [&](std::size_t pathBytes) {
        return base + std::string(pathBytes - base.size() - suffix.size(), 'd');
    };
    // Overriding XDG_DATA_HOME moves the socket plr uses to dataHome + suffix, as the 103-byte
    // check below relies on.
    auto withDataHome = [](const std::string& dataHome) {
        RunOptions options;
        options.env["XDG_DATA_HOME"] = dataHome;
        return options;
    };

    const std::string fits = dataHomeFor(103);
    ASSERT_EQ((fits + suffix).size(), 103u);
    // The gateway listens at the 103-byte path, so success proves plr connects at the limit.
    FakeGateway gateway(fits + suffix);
    gateway.on("status", Reply::result("ok"));
    const RunResult accepted = runPlr(home, {"status"}, withDataHome(fits));
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(accepted.out, "ok\n");

    // One byte more is refused as an I/O error with status 1, not as a usage error, and nothing
    // reaches stdout.
    const RunResult rejected = runPlr(home, {"status"}, withDataHome(dataHomeFor(104)));
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(rejected.out, "");
    EXPECT_EQ(rejected.err, "Error: I/O error: socket path too long\n");
}

} // namespace
} // namespace plr::test
