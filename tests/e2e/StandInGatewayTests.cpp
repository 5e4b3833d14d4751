// The stand-in gateway run as its own process, with the built plr talking to it.
#include "tests/support/GatewayProcess.hpp"
#include "tests/support/PlrRunner.hpp"
#include "tests/support/RawExchange.hpp"
#include "tests/support/TempHome.hpp"

#include "GatewayCore/JSONLimits.hpp"
#include "gateway/Scenario.hpp"
#include "gateway/Server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace plr::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Two tabs stay shared: 11 as permitted, 22 as updated. 33 was closed, 55 revoked and 44 has expired.
const char* const kScenario = R"({
  "gateway": {"version": "9.8.7-test"},
  "messages": [
    {"type": "hello", "extensionId": "ext-1", "version": "1.2.0", "profileLabel": "Work", "browserKind": "chrome"},
    {"type": "tab_permitted", "tabId": 11, "url": "https://shop.example/cart", "title": "カート", "origin": "https://shop.example"},
    {"type": "tab_permitted", "tabId": 33, "url": "https://gone.example/", "title": "Gone", "origin": "https://gone.example"},
    {"type": "tab_permitted", "tabId": 22, "url": "https://docs.example/a", "title": "A", "origin": "https://docs.example"},
    {"type": "tab_permitted", "tabId": 44, "url": "https://old.example/", "title": "Old", "origin": "https://old.example", "expiresAt": "2000-01-01T00:00:00Z"},
    {"type": "tab_permitted", "tabId": 55, "url": "https://mail.example/", "title": "Mail", "origin": "https://mail.example"},
    {"type": "tab_updated", "tabId": 22, "url": "https://docs.example/b", "title": "B", "origin": "https://docs.example"},
    {"type": "tab_closed", "tabId": 33},
    {"type": "tab_revoked", "tabId": 55, "reason": "user"}
  ],
  "tabs": {"11": {"read": {"text": "Cart"}, "elements": [{"kind": "input", "selector": "#coupon"}]}}
})";

const json kCompactTabs = json::parse(R"([
  {"ref": "t1", "tabId": 11, "title": "カート", "url": "https://shop.example/cart"},
  {"ref": "t2", "tabId": 22, "title": "B", "url": "https://docs.example/b"}
])");

// The audit log path the gateway writes to, which the actions test reads back after stopping it:
// under the home's Library/Logs on macOS and under the state home's Logs elsewhere.
fs::path auditLogFile(const TempHome& home) {
#ifdef __APPLE__
    return home.home() / "Library/Logs/Pelorin/audit.jsonl";
#else
    return home.stateHome() / "Logs/Pelorin/audit.jsonl";
#endif
}

// A connection whose reads give up after a while: a gateway that never answers fails the test
// instead of hanging it.
int connectWithReadLimit(const fs::path& socketPath) {
    // SO_RCVTIMEO makes a blocking receive on this socket return with an error after 30 seconds
    // without data. The setsockopt result is not checked, so a failure leaves reads unbounded.
    const int fd = connectTo(socketPath);
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Collects each entry's "method" in order. at() throws on an entry without one, which fails the
// test instead of yielding an empty name.
std::vector<std::string> methodsOf(const json& entries) {
    std::vector<std::string> methods;
    for (const auto& entry : entries) methods.push_back(entry.at("method").get<std::string>());
    return methods;
}

// Each test gets a fresh TempHome, so sockets, audit logs and scenario files never carry over
// between tests. The scenario file is written in SetUp, before any test body starts a gateway that
// reads it.
class StandInGateway : public ::testing::Test {
protected:
    TempHome home;
    // Initialised after home because it is declared after it, so home.root() is ready here;
    // swapping the two members would read an unconstructed home.
    fs::path scenario = home.root() / "scenario.json";

    void SetUp() override { writeFile(scenario, kScenario); }

    // Runs the built plr with this test's home, so it looks for the socket where home.socketPath()
    // points.
    RunResult plr(const std::vector<std::string>& args) { return runPlr(home, args); }

    // A non-zero status is recorded as a failure, but the output is still parsed. Output that is
    // not JSON makes json::parse throw, which gtest reports as a failure of the test.
    json plrJSON(const std::vector<std::string>& args) {
        const RunResult result = plr(args);
        EXPECT_EQ(result.status, 0) << result.err;
        return json::parse(result.out);
    }

    // A socket path in the home, exactly `bytes` long.
    std::string socketPathOfLength(std::size_t bytes) const {
        // The prefix already ends in '/', so with a root of "/tmp/h" and bytes 103 the name is 96
        // 's' characters. bytes must be at least the prefix length.
        const std::string folder = home.root().string() + "/";
        return folder + std::string(bytes - folder.size(), 's');
    }

    // symlink_status reports the socket file itself without following it. Any file left at the
    // path, even a dangling one, counts as left behind.
    static void expectStopsCleanly(GatewayProcess& gateway) {
        EXPECT_EQ(gateway.stop(), 0) << gateway.output();
        EXPECT_FALSE(fs::exists(fs::symlink_status(gateway.socketPath()))) << "socket file left behind";
        EXPECT_TRUE(gateway.processGroupGone());
    }
};

// With the scenario replayed, tabs 11 and 22 stay shared. Tab 33 was closed, 55 revoked and 44
// expired in 2000, hence a count of 2 in status and inspect.
TEST_F(StandInGateway, ServesTheStateCommandsWherePlrLooksAndStopsCleanly) {
    // No --socket: the gateway must compute the same location as plr.
    GatewayProcess gateway(home, {"--scenario", scenario.string()}, home.socketPath());
    EXPECT_NE(gateway.output().find("listening on " + home.socketPath().string()), std::string::npos);

    const json status = plrJSON({"status"});
    EXPECT_EQ(status["version"], "9.8.7-test");
    EXPECT_EQ(status["permittedTabCount"], 2);
    ASSERT_EQ(status["extensions"].size(), 1u);
    EXPECT_EQ(status["extensions"][0]["extensionId"], "ext-1");
    EXPECT_EQ(status["extensions"][0]["profileLabel"], "Work");

    // The full listing carries more fields than the compact one, such as extensionId and origin,
    // so it is compared field by field rather than as a whole.
    const json tabs = plrJSON({"tabs"});
    ASSERT_EQ(tabs.size(), 2u) << tabs.dump();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(tabs[i]["ref"], kCompactTabs[i]["ref"]);
        EXPECT_EQ(tabs[i]["tabId"], kCompactTabs[i]["tabId"]);
        EXPECT_EQ(tabs[i]["url"], kCompactTabs[i]["url"]);
        EXPECT_EQ(tabs[i]["extensionId"], "ext-1");
    }
    EXPECT_EQ(tabs[1]["origin"], "https://docs.example");

    EXPECT_EQ(plrJSON({"tabs", "--compact"}), kCompactTabs);

    const json inspect = plrJSON({"inspect"});
    EXPECT_EQ(inspect["extensionCount"], 1);
    EXPECT_EQ(inspect["permittedTabCount"], 2);
    EXPECT_EQ(inspect["tabs"], kCompactTabs);
    EXPECT_EQ(inspect["version"], "9.8.7-test");
    EXPECT_FALSE(inspect.contains("userMessage"));

    // Four plr commands left five entries: status, tabs and tabs --compact one each, and inspect
    // two (status then list_tabs). This audit request itself is not among them.
    const json audit = plrJSON({"audit", "--lines", "10"});
    EXPECT_EQ(methodsOf(audit),
              (std::vector<std::string>{"status", "list_tabs", "list_tabs", "status", "list_tabs"}));
    for (const auto& entry : audit) EXPECT_EQ(entry["ok"], true) << entry.dump();
    // The previous audit request now shows as the newest entry, so an audit request is logged only
    // after its own reply was built.
    EXPECT_EQ(methodsOf(plrJSON({"audit", "--lines", "2"})), (std::vector<std::string>{"list_tabs", "audit"}));

    expectStopsCleanly(gateway);
}

TEST_F(StandInGateway, ActionsChangeWhatLaterCommandsSeeAndFailuresAreAudited) {
    // Passing --socket with the same path plr uses must work just as leaving it out does.
    GatewayProcess gateway(home, {"--scenario", scenario.string(), "--socket", home.socketPath().string()},
                           home.socketPath());
    // These raw requests change the gateway's state. Tab 22 moves to /c and tab 11 is revoked, so
    // the read of 11 that follows fails with tab_not_found and names the tab.
    const json navigated = exchange(home.socketPath(), {{"id", "N1"}, {"method", "navigate_tab"},
                                                        {"params", {{"tabId", 22}, {"url", "https://docs.example/c"}}}});
    EXPECT_EQ(navigated["id"], "N1");
    EXPECT_EQ(navigated["result"]["url"], "https://docs.example/c");
    const json revoked = exchange(home.socketPath(), {{"id", "R1"}, {"method", "revoke_tab"}, {"params", {{"tabId", 11}}}});
    EXPECT_EQ(revoked["result"]["revoked"], true);
    const json missing = exchange(home.socketPath(), {{"id", "R2"}, {"method", "read_tab"}, {"params", {{"tabId", 11}}}});
    EXPECT_EQ(missing["error"]["code"], "tab_not_found");
    EXPECT_EQ(missing["error"]["tabId"], 11);

    // Only tab 22 is left, and refs are numbered by position, so it becomes t1.
    EXPECT_EQ(plrJSON({"tabs", "--compact"}),
              json::parse(R"([{"ref": "t1", "tabId": 22, "title": "B", "url": "https://docs.example/c"}])"));

    const json audit = plrJSON({"audit"});
    // Three raw exchanges plus the list_tabs from plr tabs. The failed read is logged with ok
    // false, its error code and the tab it named.
    ASSERT_EQ(audit.size(), 4u) << audit.dump();
    EXPECT_EQ(methodsOf(audit), (std::vector<std::string>{"navigate_tab", "revoke_tab", "read_tab", "list_tabs"}));
    EXPECT_EQ(audit[2]["ok"], false);
    EXPECT_EQ(audit[2]["error"], "tab_not_found");
    EXPECT_EQ(audit[2]["tabId"], 11);

    // Stopping first means the file holds everything written, including the audit request made
    // just above.
    EXPECT_EQ(gateway.stop(), 0);
    // The file holds the same entries, one JSON line each, the final audit request included.
    std::istringstream lines(readFile(auditLogFile(home)));
    std::vector<std::string> fileMethods;
    // at("method") converts implicitly to std::string for push_back.
    for (std::string line; std::getline(lines, line);) fileMethods.push_back(json::parse(line).at("method"));
    EXPECT_EQ(fileMethods,
              (std::vector<std::string>{"navigate_tab", "revoke_tab", "read_tab", "list_tabs", "audit"}));
}

TEST_F(StandInGateway, ServesTheDemoScenarioByDefault) {
    // No arguments at all: the gateway serves its built-in demo scenario of three tabs at the
    // default socket path.
    GatewayProcess gateway(home, {}, home.socketPath());
    const json tabs = plrJSON({"tabs", "--compact"});
    ASSERT_EQ(tabs.size(), 3u) << tabs.dump();
    EXPECT_EQ(tabs[2]["title"], "ユーザー管理 - 管理画面");
    EXPECT_EQ(plrJSON({"inspect"})["extensionCount"], 1);
    expectStopsCleanly(gateway);
}

TEST_F(StandInGateway, ReplacesAStaleSocketButNotALiveOne) {
    // A socket file whose server went away without removing it.
    {
        // Binding creates the socket file. Closing without listen or unlink leaves a file that
        // nobody accepts on, the state a crashed server leaves behind.
        fs::create_directories(home.socketPath().parent_path());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address was zero-filled and at most size-1 bytes are copied, so sun_path stays
        // terminated.
        std::strncpy(address.sun_path, home.socketPath().c_str(), sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        ASSERT_TRUE(fs::exists(fs::symlink_status(home.socketPath())));
        ASSERT_FALSE(socketAccepts(home.socketPath()));
    }
    // The first gateway must take over the stale path, not refuse it as taken.
    GatewayProcess first(home, {"--scenario", scenario.string()}, home.socketPath());
    EXPECT_EQ(plrJSON({"status"})["permittedTabCount"], 2);

    // A second gateway finds a live listener at the same path. It must exit with status 1 and
    // leave the first one's socket file in place, which the next status call checks.
    const RunResult second = runProgram(PLR_GATEWAY_BINARY, {"--scenario", scenario.string()}, home);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("already listening"), std::string::npos) << second.err;
    EXPECT_EQ(plrJSON({"status"})["permittedTabCount"], 2) << "the first gateway lost its socket";
    expectStopsCleanly(first);
}

TEST_F(StandInGateway, SurvivesClientsThatLeaveEarlyAndCutsPendingWaitsShortOnStop) {
    GatewayProcess gateway(home, {"--scenario", scenario.string()}, home.socketPath());
    // A reply to nobody: the client closes before reading (the gateway must not die of SIGPIPE).
    for (int i = 0; i < 3; ++i) {
        // Each client closes before the reply is written. Writing to such a peer raises SIGPIPE by
        // default, so surviving three of these shows the gateway does not die of it.
        const int fd = connectTo(home.socketPath());
        sendText(fd, R"({"id":"x","method":"screenshot_tab","params":{"tabId":11}})" "\n");
        ::close(fd);
    }
    // A client that connects and never writes must not hold up others either.
    const int silent = connectTo(home.socketPath());
    // The wait is 600000 ms, ten minutes, so it is still pending when the gateway is stopped
    // below.
    const int waiting = connectTo(home.socketPath());
    sendText(waiting, R"({"id":"w","method":"wait_tab","params":{"tabId":11,"sleepMs":600000}})" "\n");

    // Neither the silent nor the waiting connection may keep this plr exchange from being served.
    EXPECT_EQ(plrJSON({"status"})["permittedTabCount"], 2);

    expectStopsCleanly(gateway);
    // The silent client too connected before the stop: it is told, as the waiting one is.
    for (const int fd : {waiting, silent}) {
        const std::string reply = readAll(fd);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(json::parse(reply)["error"]["code"], "gateway_stopping");
        ::close(fd);
    }
}

TEST_F(StandInGateway, EndsOnEachStopSignalRemovingItsSocketAndTellingItsClients) {
    // SIGHUP: the terminal that started it has closed.
    for (const int stopSignal : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(::strsignal(stopSignal));
        GatewayProcess gateway(home, {"--scenario", scenario.string()}, home.socketPath());
        // The read limit turns a gateway that never answers the wait into a failed check rather
        // than a hung test.
        const int waiting = connectWithReadLimit(home.socketPath());
        sendText(waiting, R"({"id":"w","method":"wait_tab","params":{"tabId":11,"sleepMs":600000}})" "\n");
        ASSERT_EQ(::kill(gateway.pid(), stopSignal), 0);
        const std::string reply = readAll(waiting);
        ::close(waiting);
        // The non-throwing parse yields a discarded value on a cut or garbled reply, which the
        // is_object check then reports together with the raw text.
        const json parsed = json::parse(reply, nullptr, false);
        ASSERT_TRUE(parsed.is_object() && parsed.contains("error")) << "not an error line: " << reply;
        EXPECT_EQ(parsed["error"].value("code", ""), "gateway_stopping") << reply;
        // The signal must end the process with status 0 within a minute, with the socket file
        // removed.
        const auto status = gateway.waitForExit(std::chrono::seconds(60));
        ASSERT_TRUE(status.has_value()) << "still running after the signal";
        EXPECT_EQ(*status, 0) << gateway.output();
        EXPECT_FALSE(fs::exists(fs::symlink_status(gateway.socketPath()))) << "socket file left behind";
    }
}

// The bytes as they are, and everything until the gateway closes; the reply must be one line.
json rawExchange(const fs::path& socketPath, const std::string& bytes) {
    // The bytes are sent untouched, with no newline added. The reply is whatever arrives until the
    // gateway closes or the 30-second read limit ends it.
    const int fd = connectWithReadLimit(socketPath);
    sendText(fd, bytes);
    const std::string reply = readAll(fd);
    ::close(fd);
    // The reply must hold exactly one newline, as its last byte.
    EXPECT_TRUE(!reply.empty() && reply.find('\n') == reply.size() - 1) << reply.substr(0, 200);
    return json::parse(reply, nullptr, /*allow_exceptions=*/false);
}

std::string nestedArrays(std::size_t depth) {
    // Depth 3 gives "[[[]]]", a line of 2 × depth bytes.
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(StandInGateway, AnswersEveryBadRequestLineWithAnErrorAndKeepsServing) {
    GatewayProcess gateway(home, {"--scenario", scenario.string()}, home.socketPath());
    // A 0 followed by 100000 more zeros: 100001 numbers plus the array itself, past the
    // 100000-value bound.
    std::string manyValues = "[0";
    for (int i = 0; i < 100000; ++i) manyValues += ",0";
    manyValues += "]";
    // Each case splices its value in as params and closes the object itself.
    const std::string request = R"({"id":"b","method":"status","params":)";
    struct Case {
        const char* name;
        std::string line;
        const char* code;
        const char* inMessage;
    };
    const std::vector<Case> cases = {
        {"not JSON", "junk\n", "bad_request", "not valid JSON"},
        {"empty line", "\n", "bad_request", "not valid JSON"},
        {"not UTF-8", "{\"id\":\"\xff\",\"method\":\"status\"}\n", "bad_request", "not valid JSON"},
        {"not an object", "[1,2]\n", "bad_request", "cannot be decoded"},
        // A request that would revoke tab 11 if the line ended at the NUL.
        {"a NUL byte after a request",
         R"({"id":"a","method":"revoke_tab","params":{"tabId":11}})" + std::string(1, '\0') + " this is not JSON\n",
         "bad_request", "NUL byte"},
        {"no method", R"({"id":"b"})" "\n", "bad_request", "\"method\""},
        {"nested past the limit", request + nestedArrays(20000) + "}\n", "bad_request",
         "deeper than 10000 levels"},
        // The request object is the first level.
        {"nested to the limit", request + nestedArrays(GatewayCore::maxJSONNesting - 1) + "}\n", "bad_params",
         "params must be an object"},
        {"too many values", request + manyValues + "}\n", "bad_request", "more than 100000 values"},
        {"line over the bound", std::string(plr::gateway::maxRequestBytes + 1, ' ') + "\n", "bad_request",
         "longer than 1048576 bytes"},
        {"line over the bound, the client still writing",
         request + "\"" + std::string(3 * plr::gateway::maxRequestBytes, 'x') + "\"}\n", "bad_request",
         "longer than 1048576 bytes"},
        {"sleep beyond a day", R"({"id":"w","method":"wait_tab","params":{"tabId":11,"sleepMs":9223372036854775807}})" "\n",
         "bad_params", "sleepMs must be at most 86400000"},
        {"time-out beyond a day",
         R"({"id":"w","method":"wait_tab","params":{"tabId":11,"selector":"#x","timeoutMs":86400001}})" "\n",
         "bad_params", "timeoutMs must be at most 86400000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json reply = rawExchange(home.socketPath(), c.line);
        // A missing or unparsable reply becomes an empty error object, so the checks fail with the
        // reply dumped instead of throwing.
        const json error = reply.is_object() ? reply.value("error", json::object()) : json::object();
        EXPECT_EQ(error.value("code", ""), c.code) << reply.dump();
        EXPECT_NE(error.value("message", "").find(c.inMessage), std::string::npos) << reply.dump();
        // After every bad line, a fresh connection is still served and no tab has gone, so the bad
        // line neither stopped the gateway nor acted on anything.
        EXPECT_EQ(exchange(home.socketPath(), {{"id", "s"}, {"method", "status"}})["result"]["permittedTabCount"], 2);
    }
    EXPECT_EQ(plrJSON({"status"})["permittedTabCount"], 2);
    expectStopsCleanly(gateway);
}

// {"aaa":{},"aab":{},...}: `count` members, each an empty object under a key of its own.
std::string emptyObjectMembers(std::size_t count) {
    // Keys are three base-62 digits of the index: i = 0 gives "000" and i = 63 gives "011". That
    // allows 62³ = 238328 distinct keys, more than either count used here.
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr std::size_t base = sizeof digits - 1;
    std::string members = "{";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) members += ',';
        // Each member is 8 bytes plus a comma, so 99000 members take about 891000 bytes.
        members += {'"', digits[i / base / base % base], digits[i / base % base], digits[i % base], '"', ':', '{', '}'};
    }
    return members + "}";
}

// Many objects in a row cost no more than as many other values: these lines would take minutes
// if each object's end cost as much as the objects before it, and the read gives up long before.
TEST_F(StandInGateway, AnswersALineOfManyEmptyObjectsAsSoonAsAnyOther) {
    GatewayProcess gateway(home, {"--scenario", scenario.string()}, home.socketPath());
    const std::string request = R"({"id":"e","method":"status","params":)";
    // 99000 objects plus the request's own values stay under 100000 values, and the line stays
    // under the byte bound, so only the value count is tested.
    const std::string within = request + emptyObjectMembers(99000) + "}\n";
    ASSERT_LT(within.size(), plr::gateway::maxRequestBytes);
    const json answered = rawExchange(home.socketPath(), within);
    ASSERT_TRUE(answered.is_object()) << "no reply";
    EXPECT_EQ(answered.value("result", json())["permittedTabCount"], 2) << answered.dump().substr(0, 300);

    // 100000 empty objects plus the request object and its id and method pass 100000 values, so
    // this must be refused with exactly the message below.
    const json refused = rawExchange(home.socketPath(), request + emptyObjectMembers(100000) + "}\n");
    ASSERT_TRUE(refused.is_object()) << "no reply";
    EXPECT_EQ(refused.value("error", json()), json({{"code", "bad_request"}, {"message", "Request holds more than 100000 values"}}))
        << refused.dump().substr(0, 300);
    expectStopsCleanly(gateway);
}

TEST_F(StandInGateway, SendsALargeReplyUnderWayWholeWhenItStops) {
    // An 8 MiB read text for tab 11 makes the read_tab reply far larger than the socket buffers.
    // It is written into the scenario before the gateway starts.
    json content = json::parse(kScenario);
    const std::string page(8 * 1024 * 1024, 'x');
    content["tabs"]["11"]["read"]["text"] = page;
    writeFile(scenario, content.dump());
    GatewayProcess gateway(home, {"--scenario", scenario.string()}, home.socketPath());
    const int stalled = connectWithReadLimit(home.socketPath());
    sendText(stalled, R"({"id":"big","method":"read_tab","params":{"tabId":11}})" "\n");
    // The reply has begun; far larger than the socket's buffers, it cannot be finished yet.
    pollfd ready{stalled, POLLIN, 0};
    // Waits up to 20 s for the first reply bytes, so the reply is under way before the stop.
    ASSERT_EQ(::poll(&ready, 1, 20000), 1);
    EXPECT_EQ(plrJSON({"status"})["permittedTabCount"], 2) << "one stalled client held up another";
    const int silent = connectWithReadLimit(home.socketPath());

    // The silent client is read first while the stalled one still reads nothing, so the stopping
    // notice must go out while the large reply is blocked.
    ASSERT_EQ(::kill(gateway.pid(), SIGTERM), 0);
    // The silent client is told, and closed once the grace for a request still being written is
    // over: the reply under way goes on past it.
    const std::string told = readAll(silent);
    ::close(silent);
    EXPECT_NE(told.find(R"("code":"gateway_stopping")"), std::string::npos) << told;
    const std::string reply = readAll(stalled);
    ::close(stalled);
    const json parsed = json::parse(reply, nullptr, false);
    // A discarded parse means the reply was cut short at the stop. Its size is shown to tell how
    // far it got.
    ASSERT_FALSE(parsed.is_discarded()) << reply.size() << " bytes, cut short";
    EXPECT_EQ(parsed["result"]["text"], page);
    expectStopsCleanly(gateway);
}

TEST_F(StandInGateway, DropsAReplyLeftUnreadForTheClientTimeGiven) {
    json content = json::parse(kScenario);
    content["tabs"]["11"]["read"]["text"] = std::string(8 * 1024 * 1024, 'x');
    writeFile(scenario, content.dump());
    // One second is all a client gets to take its reply, so the 8 MiB reply left unread must be
    // dropped.
    GatewayProcess gateway(home, {"--scenario", scenario.string(), "--client-timeout", "1"}, home.socketPath());
    ASSERT_EQ(plrJSON({"status"})["permittedTabCount"], 2);
    // Counts the gateway's open descriptors through /proc/<pid>/fd, which exists on Linux.
    const auto descriptors = [&] {
        return std::distance(fs::directory_iterator(fs::path("/proc") / std::to_string(gateway.pid()) / "fd"),
                             fs::directory_iterator());
    };
    // Taken after a full plr exchange, so the baseline holds no client connection.
    const auto idle = descriptors();
    const int stalled = connectWithReadLimit(home.socketPath());
    sendText(stalled, R"({"id":"big","method":"read_tab","params":{"tabId":11}})" "\n");
    pollfd ready{stalled, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "the reply has not begun";
    // Read nothing until the gateway has let the connection go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 10 ms for up to a minute until the gateway has closed the stalled connection.
    while (descriptors() > idle && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(descriptors(), idle) << "the unread reply was kept";
    const std::string reply = readAll(stalled);
    ::close(stalled);
    // Fewer bytes than the page and no newline: the reply was cut off, not finished late.
    EXPECT_LT(reply.size(), content["tabs"]["11"]["read"]["text"].get_ref<const std::string&>().size());
    EXPECT_EQ(reply.find('\n'), std::string::npos) << "the reply came whole";
    EXPECT_EQ(plrJSON({"status"})["permittedTabCount"], 2);
    expectStopsCleanly(gateway);
}

TEST_F(StandInGateway, AnswersConnectionsOverTheBoundAsBusyAndServesAgainWhenOnesClose) {
    GatewayProcess gateway(home, {"--scenario", scenario.string()}, home.socketPath());
    // A whole exchange first: by its end the gateway has closed every earlier connection (the
    // start-up probe's too), so the bound is all the test's own.
    EXPECT_EQ(plrJSON({"status"})["permittedTabCount"], 2);
    std::vector<int> idle;
    // Fills the connection bound with clients that never write.
    for (std::size_t i = 0; i < plr::gateway::maxConnections; ++i) idle.push_back(connectTo(home.socketPath()));
    // Connections are accepted in the order they were made, so each of these is one too many.
    // The first never writes and is answered when its time for a request line is up; the others
    // are answered once their line is in.
    for (int extra = 0; extra < 3; ++extra) {
        const int fd = connectWithReadLimit(home.socketPath());
        // The first extra sends nothing and is answered only when its request-line time runs out.
        // The others send a request and are answered once it has arrived.
        if (extra > 0) sendText(fd, R"({"id":"s","method":"status"})" "\n");
        const std::string reply = readAll(fd);
        ::close(fd);
        const json busy = json::parse(reply, nullptr, false);
        EXPECT_EQ(busy["error"]["code"], "gateway_busy") << reply;
    }

    ::close(idle.back());
    idle.pop_back();
    // Served again as soon as the gateway has seen that close.
    RunResult status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        status = plr({"status"});
    } while (status.status != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(status.status, 0) << status.err;

    for (const int fd : idle) ::close(fd);
    expectStopsCleanly(gateway);
}

TEST_F(StandInGateway, RefusesUnusableStartsWithoutCreatingTheSocket) {
    // "tab-closed" is not a message type the scenario format takes, and the error must point at
    // messages[0].
    writeFile(home.root() / "bad-type.json", R"({"messages": [{"type": "tab-closed", "tabId": 1}]})");
    writeFile(home.root() / "not-json.json", "{\"messages\": [");
    // What comes before the NUL is a whole scenario.
    const fs::path withNul = home.root() / "nul.json";
    const std::string usable = R"({"messages": []})";
    // A complete scenario, a NUL, then "{". The error offset equals usable.size(), where the NUL
    // sits.
    writeFile(withNul, usable + std::string(1, '\0') + "{");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string inMessage;
    };
    // Files that are no scenario are refused before anything is read from them, named and with why.
    const fs::path fifo = home.root() / "fifo.json";
    // A FIFO with no writer would block an open for reading, so it must be refused by type, as
    // /dev/zero is.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = home.root() / "folder.json";
    fs::create_directory(folder);
    const fs::path sparse = home.root() / "sparse.json";
    writeFile(sparse, "");
    // 2 << 30 is 2147483648 bytes of sparse file, over maxScenarioBytes without writing any data.
    fs::resize_file(sparse, std::uintmax_t{2} << 30);
    const fs::path missing = home.root() / "missing.json";
    // Status 64 marks argument errors and 1 marks everything else. In every case no socket file
    // may appear.
    const std::vector<Case> cases = {
        {{"--scenario", missing.string()}, 1, missing.string() + ": cannot be opened: No such file or directory"},
        {{"--scenario", fifo.string()}, 1, fifo.string() + ": a FIFO, not a regular file"},
        {{"--scenario", "/dev/zero"}, 1, "/dev/zero: a character device, not a regular file"},
        {{"--scenario", folder.string()}, 1, folder.string() + ": a folder, not a regular file"},
        {{"--scenario", sparse.string()}, 1,
         sparse.string() + ": 2147483648 bytes, more than the " + std::to_string(plr::gateway::maxScenarioBytes) +
             " a scenario may hold"},
        {{"--scenario", (home.root() / "not-json.json").string()}, 1, "not valid JSON"},
        {{"--scenario", withNul.string()}, 1,
         withNul.string() + ": not valid JSON (a NUL byte at offset " + std::to_string(usable.size()) + ")"},
        {{"--scenario", (home.root() / "bad-type.json").string()}, 1, "messages[0]"},
        {{"--scenario"}, 64, "needs a value"},
        {{"--port", "1"}, 64, "unknown argument --port"},
        {{"--client-timeout", "0"}, 64, "--client-timeout takes whole seconds from 1 to 86400, not 0"},
        {{"--client-timeout", "86401"}, 64, "not 86401"},
        {{"--client-timeout", "1.5"}, 64, "not 1.5"},
        {{"--client-timeout"}, 64, "needs a value"},
        {{"--socket", socketPathOfLength(104)}, 1, "socket path too long (104 bytes, at most 103)"},
    };
    for (const auto& c : cases) {
        const RunResult result = runProgram(PLR_GATEWAY_BINARY, c.args, home);
        EXPECT_EQ(result.status, c.status) << c.args.back() << "\n" << result.err;
        EXPECT_NE(result.err.find(c.inMessage), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(home.socketPath())));
    }
    // The 104-byte path was refused before anything was created at it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketPathOfLength(104))));
}

TEST_F(StandInGateway, ListensOnASocketPathOfPlrsLongestLength) {
    // 103 bytes, the largest the 104-byte case's message allows, must be accepted and served.
    GatewayProcess gateway(home, {"--scenario", scenario.string(), "--socket", socketPathOfLength(103)},
                           socketPathOfLength(103));
    EXPECT_EQ(exchange(gateway.socketPath(), {{"id", "s"}, {"method", "status"}})["result"]["permittedTabCount"], 2);
    expectStopsCleanly(gateway);
}

} // namespace
} // namespace plr::test
