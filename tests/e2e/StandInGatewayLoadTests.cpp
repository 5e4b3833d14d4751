// The stand-in gateway as its own process under long waits and overload: waits that hold no
// worker, waits whose clients are killed, busy answers, descriptors running out, many plr
// processes at once and clients that never read their replies.
#include "tests/e2e/BackgroundPlr.hpp"
#include "tests/support/GatewayProcess.hpp"
#include "tests/support/PlrRunner.hpp"
#include "tests/support/RawExchange.hpp"
#include "tests/support/Sanitizers.hpp"
#include "tests/support/TempHome.hpp"

#include "gateway/Server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plr::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kScenario = R"({
  "messages": [
    {"type": "hello", "extensionId": "ext-1", "version": "1.2.0"},
    {"type": "tab_permitted", "tabId": 11, "url": "https://shop.example/cart", "title": "Cart", "origin": "https://shop.example"},
    {"type": "tab_permitted", "tabId": 22, "url": "https://docs.example/a", "title": "A", "origin": "https://docs.example"}
  ],
  "tabs": {"11": {"read": {"text": "Cart"},
                  "elements": [{"kind": "button", "selector": "#buy", "rect": {"x": 0, "y": 0, "width": 100, "height": 40}}]}}
})";

// Polls until `condition` holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

fs::path procOf(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(procOf(pid) / "fd")) ++count;
    return count;
}

// The state letter of a stat file: 'S' while blocked in a system call such as poll or read.
char stateIn(const fs::path& statFile) {
    const std::string stat = readFile(statFile);
    return stat.at(stat.rfind(')') + 2);
}

bool asleep(pid_t pid) { return stateIn(procOf(pid) / "stat") == 'S'; }

// Every thread asleep: no request in hand, none that could be read, nothing spinning.
bool allThreadsAsleep(pid_t pid) {
    for (const auto& task : fs::directory_iterator(procOf(pid) / "task"))
        if (stateIn(task.path() / "stat") != 'S') return false;
    return true;
}

// User and system time that the process has spent so far.
double cpuSeconds(pid_t pid) {
    const std::string stat = readFile(procOf(pid) / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // The state is the third field of the line, user and system time the 14th and 15th.
    return static_cast<double>(std::stoull(field.at(11)) + std::stoull(field.at(12))) / ::sysconf(_SC_CLK_TCK);
}

std::size_t statusKiB(pid_t pid, const std::string& key) {
    std::istringstream lines(readFile(procOf(pid) / "status"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
    throw std::runtime_error("no " + key + " in the status of " + std::to_string(pid));
}

fs::path auditLogFile(const TempHome& home) {
#ifdef __APPLE__
    return home.home() / "Library/Logs/Pelorin/audit.jsonl";
#else
    return home.stateHome() / "Logs/Pelorin/audit.jsonl";
#endif
}

// Audit lines of `method`, and of those the ones that ended with `error` when it is given.
std::size_t audited(const TempHome& home, const std::string& method, const std::string& error = "") {
    std::string text;
    try {
        text = readFile(auditLogFile(home));
    } catch (const std::exception&) {
        return 0;
    }
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        const json entry = json::parse(line, nullptr, false);
        if (entry.is_discarded() || entry.value("method", "") != method) continue;
        if (error.empty() || entry.value("error", "") == error) ++count;
    }
    return count;
}

// A connection whose reads give up after a while, so that a gateway that never answers fails
// the test instead of hanging it.
int connectWithReadLimit(const fs::path& socketPath) {
    const int fd = connectTo(socketPath);
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// One exchange that may fail: the reply, or nothing when the write or the read did not work.
std::optional<json> tryExchange(const fs::path& socketPath, const json& request) {
    const int fd = connectWithReadLimit(socketPath);
    const std::string line = request.dump() + "\n";
    const bool sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    const std::string reply = sent ? readAll(fd) : std::string();
    ::close(fd);
    const json parsed = json::parse(reply, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

const json kStatusRequest = {{"id", "s"}, {"method", "status"}};
const std::string kLargestScreenshot =
    json{{"id", "big"}, {"method", "screenshot_tab"},
         {"params", {{"tabId", 11}, {"clip", {{"x", 0}, {"y", 0}, {"width", 2048}, {"height", 2048}}}}}}
        .dump() + "\n";
const std::string kDayLongWait =
    json{{"id", "w"}, {"method", "wait_tab"}, {"params", {{"tabId", 11}, {"sleepMs", 86400000}}}}.dump() + "\n";

// The error code of a reply, "" when there is none.
std::string errorCodeOf(const std::string& reply) {
    const json parsed = json::parse(reply, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("error")) return "";
    return parsed["error"].value("code", "");
}

// Connections with something to read (a reply, or the end of the stream).
std::size_t answered(const std::vector<int>& fds) {
    std::vector<pollfd> polled;
    for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
    ::poll(polled.data(), polled.size(), 0);
    return static_cast<std::size_t>(
        std::count_if(polled.begin(), polled.end(), [](const pollfd& p) { return p.revents != 0; }));
}

std::vector<std::unique_ptr<BackgroundPlr>> startPlrs(const TempHome& home, std::size_t count,
                                                      const std::vector<std::string>& args) {
    std::vector<std::unique_ptr<BackgroundPlr>> started;
    for (std::size_t i = 0; i < count; ++i) started.push_back(std::make_unique<BackgroundPlr>(home, args));
    return started;
}

class StandInGatewayLoad : public ::testing::Test {
protected:
    TempHome home;
    fs::path scenario = home.root() / "scenario.json";

    void SetUp() override { writeFile(scenario, kScenario); }

    // Clients get ten minutes to read their replies: a test that leaves replies unread while it
    // reads others in turn must not see them dropped when two busy cores run it slowly.
    std::unique_ptr<GatewayProcess> startGateway() {
        auto gateway = std::make_unique<GatewayProcess>(
            home, std::vector<std::string>{"--scenario", scenario.string(), "--client-timeout", "600"}, home.socketPath());
        // A whole exchange, and the gateway quiet after it: by then it has closed every earlier
        // connection (the start-up probe's, and this one, which plr may leave before the gateway
        // has closed its end), so what it holds from here on is the test's own.
        const RunResult status = runPlr(home, {"status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_TRUE(eventually([&] { return allThreadsAsleep(gateway->pid()); }));
        return gateway;
    }

    // The scenario with `count` elements over the whole page of tab 11: each makes a screenshot
    // of it take longer to draw.
    void writeScenarioWithCoveringElements(int count) const {
        json content = json::parse(kScenario);
        for (int i = 0; i < count; ++i)
            content["tabs"]["11"]["elements"].push_back(
                {{"kind", "div"}, {"selector", "#cover" + std::to_string(i)},
                 {"rect", {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}}}});
        writeFile(scenario, content.dump());
    }

    // Blocked in their read of the reply, so their requests have been written.
    static bool allWaitingForTheirReply(const std::vector<std::unique_ptr<BackgroundPlr>>& plrs) {
        return std::all_of(plrs.begin(), plrs.end(), [](const auto& plr) { return asleep(plr->pid()); });
    }
};

TEST_F(StandInGatewayLoad, MoreWaitsThanWorkersLeaveTheOthersServed) {
    const auto gateway = startGateway();
    const std::size_t baseline = openDescriptors(gateway->pid());
    const auto waits = startPlrs(home, plr::gateway::workerThreads + 4, {"wait", "11", "--ms", "86400000"});
    ASSERT_TRUE(eventually([&] {
        return openDescriptors(gateway->pid()) >= baseline + waits.size() && allWaitingForTheirReply(waits);
    }));
    // A wait for a selector is looked at again when a request changes the pages.
    const int watcher = connectWithReadLimit(home.socketPath());
    sendText(watcher, json{{"id", "w"}, {"method", "wait_tab"},
                           {"params", {{"tabId", 22}, {"selector", "#never"}, {"timeoutMs", 86400000}}}}
                              .dump() + "\n");

    for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"tabs", "--compact"}, {"read", "11"}}) {
        const RunResult result = runPlr(home, args);
        ASSERT_EQ(result.status, 0) << args[0] << ": " << result.err;
    }
    auto readers = startPlrs(home, plr::gateway::workerThreads, {"read", "11"});
    for (auto& reader : readers) {
        const RunResult result = reader->finish();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("Cart"), std::string::npos) << result.out;
    }

    const auto revoked = tryExchange(home.socketPath(), {{"id", "r"}, {"method", "revoke_tab"}, {"params", {{"tabId", 22}}}});
    ASSERT_TRUE(revoked);
    EXPECT_EQ((*revoked)["result"]["revoked"], true) << revoked->dump();
    const json ended = json::parse(readAll(watcher), nullptr, false);
    ::close(watcher);
    EXPECT_EQ(ended["error"]["code"], "tab_not_found") << ended.dump();

    for (const auto& wait : waits) EXPECT_EQ(::kill(wait->pid(), 0), 0) << "a day's wait ended early";
    for (const auto& wait : waits) wait->sendSignal(SIGKILL);
    for (const auto& wait : waits) wait->finish();
}

TEST_F(StandInGatewayLoad, WaitsWhoseClientsWereKilledAreDropped) {
    const auto gateway = startGateway();
    const std::size_t baseline = openDescriptors(gateway->pid());
    const auto waits = startPlrs(home, plr::gateway::workerThreads + 2, {"wait", "11", "--ms", "86400000"});
    ASSERT_TRUE(eventually([&] {
        return openDescriptors(gateway->pid()) >= baseline + waits.size() && allWaitingForTheirReply(waits);
    }));
    for (const auto& wait : waits) wait->sendSignal(SIGKILL);
    for (const auto& wait : waits) wait->finish();

    const RunResult status = runPlr(home, {"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    // Each wait ends with its client, and its connection with it.
    EXPECT_TRUE(eventually([&] { return audited(home, "wait_tab", "client_gone") == waits.size(); }))
        << audited(home, "wait_tab", "client_gone") << " of " << waits.size() << " waits ended";
    EXPECT_TRUE(eventually([&] { return openDescriptors(gateway->pid()) == baseline; }));
    auto shortWaits = startPlrs(home, plr::gateway::workerThreads + 2, {"wait", "11", "--ms", "1"});
    for (auto& wait : shortWaits) {
        const RunResult result = wait->finish();
        EXPECT_EQ(result.status, 0) << result.err;
    }
}

TEST_F(StandInGatewayLoad, ClientsOverTheBoundThatWriteAfterConnectingSeeTheBusyAnswer) {
    const auto gateway = startGateway();
    std::vector<int> idle;
    for (std::size_t i = 0; i < plr::gateway::maxConnections; ++i) idle.push_back(connectTo(home.socketPath()));
    std::vector<int> late;
    for (int i = 0; i < 3; ++i) late.push_back(connectWithReadLimit(home.socketPath()));

    // Connections are accepted in order: once a later one has been served, the gateway has
    // taken these in (and, before, closed them at once).
    ::close(idle.back());
    idle.pop_back();
    ASSERT_TRUE(eventually([&] {
        const auto reply = tryExchange(home.socketPath(), kStatusRequest);
        return reply && reply->contains("result");
    }));

    for (const int fd : late) {
        sendText(fd, kStatusRequest.dump() + "\n");
        const std::string reply = readAll(fd);
        ::close(fd);
        EXPECT_EQ(json::parse(reply, nullptr, false)["error"]["code"], "gateway_busy") << reply;
    }
    for (const int fd : idle) ::close(fd);
}

TEST_F(StandInGatewayLoad, ManyPlrProcessesAreAllAnsweredOrToldBusy) {
    const auto gateway = startGateway();
    const std::vector<std::vector<std::string>> commands = {{"status"}, {"tabs", "--compact"}, {"read", "11"}};
    std::vector<std::unique_ptr<BackgroundPlr>> clients;
    for (std::size_t i = 0; i < plr::gateway::maxConnections + 16; ++i)
        clients.push_back(std::make_unique<BackgroundPlr>(home, commands[i % commands.size()]));
    std::size_t served = 0;
    for (auto& client : clients) {
        const RunResult result = client->finish();
        if (result.status == 0) {
            ++served;
            continue;
        }
        EXPECT_NE((result.out + result.err).find("gateway_busy"), std::string::npos) << result.out << result.err;
    }
    EXPECT_GT(served, 0u);
    const RunResult status = runPlr(home, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
}

TEST_F(StandInGatewayLoad, RestsInsteadOfSpinningWhenOutOfDescriptors) {
    const auto gateway = startGateway();
    const std::size_t baseline = openDescriptors(gateway->pid());
    rlimit original{};
    ASSERT_EQ(::prlimit(gateway->pid(), RLIMIT_NOFILE, nullptr, &original), 0);
    const rlimit tight{baseline + 2, original.rlim_max};
    ASSERT_EQ(::prlimit(gateway->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    // Two are taken in; the rest wait in the backlog, the listener readable all along.
    std::vector<int> silent;
    for (int i = 0; i < 6; ++i) silent.push_back(connectTo(home.socketPath()));
    ASSERT_TRUE(eventually([&] { return openDescriptors(gateway->pid()) == baseline + 2; }));
    // A gateway that retried accept at once would never be found asleep.
    EXPECT_TRUE(eventually([&] { return allThreadsAsleep(gateway->pid()); }, 20s));

    ASSERT_EQ(::prlimit(gateway->pid(), RLIMIT_NOFILE, &original, nullptr), 0);
    for (const int fd : silent) ::close(fd);
    const RunResult status = runPlr(home, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
}

TEST_F(StandInGatewayLoad, ParkedWaitsHaveABoundOfTheirOwnAndLeaveTheConnectionsToOtherRequests) {
    const auto gateway = startGateway();
    std::vector<int> waits;
    // In batches, each one parked before the next comes, so that the waits on their way in never
    // fill the connection bound themselves.
    auto park = [&](std::size_t count) {
        while (count > 0) {
            const std::size_t batch = std::min(count, plr::gateway::maxConnections / 2);
            for (std::size_t i = 0; i < batch; ++i) {
                waits.push_back(connectWithReadLimit(home.socketPath()));
                sendText(waits.back(), kDayLongWait);
            }
            count -= batch;
            if (!eventually([&] { return allThreadsAsleep(gateway->pid()); })) return false;
        }
        return true;
    };
    ASSERT_TRUE(park(plr::gateway::maxConnections + 16));
    for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"read", "11"}}) {
        const RunResult result = runPlr(home, args);
        EXPECT_EQ(result.status, 0) << args[0] << ": " << result.err;
    }

    constexpr std::size_t pastTheBound = 4;
    ASSERT_TRUE(park(plr::gateway::maxParkedWaits + pastTheBound - waits.size()));
    // Those past the bound are answered at once, the others when the gateway stops.
    ASSERT_TRUE(eventually([&] { return answered(waits) == pastTheBound; }));
    EXPECT_EQ(gateway->stop(), 0) << gateway->output();
    std::map<std::string, std::size_t> codes;
    for (const int fd : waits) {
        ++codes[errorCodeOf(readAll(fd))];
        ::close(fd);
    }
    EXPECT_EQ(codes, (std::map<std::string, std::size_t>{{"gateway_busy", pastTheBound},
                                                         {"gateway_stopping", plr::gateway::maxParkedWaits}}));
    EXPECT_EQ(audited(home, "wait_tab", "gateway_busy"), pastTheBound);
}

TEST_F(StandInGatewayLoad, EveryParkedWaitIsAnsweredWhenTheGatewayStopsWhileDrawingScreenshots) {
    // Elements over the whole page make each screenshot of 2048x2048 take a while to draw.
    writeScenarioWithCoveringElements(8);
    const auto gateway = startGateway();

    const auto plrWaits = startPlrs(home, 4, {"wait", "11", "--ms", "86400000"});
    std::vector<int> waits;
    for (int i = 0; i < 26; ++i) {
        waits.push_back(connectWithReadLimit(home.socketPath()));
        sendText(waits.back(), kDayLongWait);
    }
    ASSERT_TRUE(eventually([&] { return allWaitingForTheirReply(plrWaits) && allThreadsAsleep(gateway->pid()); }));

    const std::string screenshot =
        json{{"id", "big"}, {"method", "screenshot_tab"},
             {"params", {{"tabId", 11}, {"clip", {{"x", 0}, {"y", 0}, {"width", 2048}, {"height", 2048}}}}}}
            .dump() + "\n";
    std::vector<int> unread;
    const double idle = cpuSeconds(gateway->pid());
    for (std::size_t i = 0; i < 2 * plr::gateway::workerThreads; ++i) {
        unread.push_back(connectTo(home.socketPath()));
        sendText(unread.back(), screenshot);
    }
    // Reading and decoding the lines is quick: a gateway this busy is drawing.
    ASSERT_TRUE(eventually([&] { return cpuSeconds(gateway->pid()) >= idle + 0.2; }));

    ASSERT_EQ(::kill(gateway->pid(), SIGTERM), 0);
    // Every screenshot client gets one whole line: the stopping error (a drawing under way is
    // abandoned), or the picture of one finished before the stop.
    std::map<std::string, std::size_t> screenshotCodes;
    for (const int fd : unread) {
        const std::string reply = readAll(fd);
        ::close(fd);
        const json parsed = json::parse(reply, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << reply.size() << " bytes";
        if (parsed.contains("result")) {
            EXPECT_EQ(parsed["result"]["width"], 2048);
        }
        ++screenshotCodes[errorCodeOf(reply)];
    }
    EXPECT_EQ(screenshotCodes[""] + screenshotCodes["gateway_stopping"], unread.size());
    EXPECT_EQ(gateway->stop(), 0) << gateway->output();
    for (const int fd : waits) {
        EXPECT_EQ(errorCodeOf(readAll(fd)), "gateway_stopping");
        ::close(fd);
    }
    for (const auto& wait : plrWaits) {
        const RunResult result = wait->finish();
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("\"gateway_stopping\""), std::string::npos) << result.err;
    }
    EXPECT_EQ(audited(home, "wait_tab", "gateway_stopping"), waits.size() + plrWaits.size());
    EXPECT_EQ(audited(home, "screenshot_tab", "gateway_stopping"), screenshotCodes["gateway_stopping"]);
}

TEST_F(StandInGatewayLoad, AStopAbandonsAScreenshotBeingDrawnAndTellsItsClient) {
    // A page of 16,000 elements over the whole viewport: its largest screenshot takes minutes.
    writeScenarioWithCoveringElements(16000);
    const auto gateway = startGateway();
    const int drawing = connectWithReadLimit(home.socketPath());
    const double idle = cpuSeconds(gateway->pid());
    sendText(drawing, kLargestScreenshot);
    // Reading and planning the request is quick: a gateway this busy is drawing.
    ASSERT_TRUE(eventually([&] { return cpuSeconds(gateway->pid()) >= idle + 0.5; }));

    ASSERT_EQ(::kill(gateway->pid(), SIGTERM), 0);
    const std::string reply = readAll(drawing);
    ::close(drawing);
    EXPECT_TRUE(!reply.empty() && reply.find('\n') == reply.size() - 1) << "not one line: " << reply.size() << " bytes";
    EXPECT_EQ(errorCodeOf(reply), "gateway_stopping") << reply.substr(0, 200);
    const auto status = gateway->waitForExit(120s);
    ASSERT_TRUE(status.has_value()) << "still drawing after the stop";
    EXPECT_EQ(*status, 0) << gateway->output();
    EXPECT_EQ(audited(home, "screenshot_tab", "gateway_stopping"), 1u);
}

TEST_F(StandInGatewayLoad, ScreenshotsWaitingForTheirTurnLeaveTheOtherRequestsServed) {
    // Pages whose replies, left unread, take most of the memory bound: what is left is too little
    // to draw the largest screenshot in (some 32 MiB), but plenty for small requests. Each is
    // built when there is room for three times its size beside the replies made before it.
    json content = json::parse(kScenario);
    content["tabs"]["11"]["read"]["text"] = std::string(12 * 1024 * 1024, 'x');
    writeFile(scenario, content.dump());
    const auto gateway = startGateway();
    std::vector<int> pages;
    for (int i = 0; i < 11; ++i) {
        pages.push_back(connectTo(home.socketPath()));
        sendText(pages.back(), R"({"id":"p","method":"read_tab","params":{"tabId":11}})" "\n");
    }
    ASSERT_TRUE(eventually([&] { return audited(home, "read_tab") == pages.size() && allThreadsAsleep(gateway->pid()); }));

    std::vector<int> screenshots;
    for (std::size_t i = 0; i < plr::gateway::workerThreads + 8; ++i) {
        screenshots.push_back(connectTo(home.socketPath()));
        sendText(screenshots.back(), kLargestScreenshot);
    }
    ASSERT_TRUE(eventually([&] { return allThreadsAsleep(gateway->pid()); }));
    for (const json& request : {kStatusRequest, json{{"id", "t"}, {"method", "list_tabs"}}}) {
        const auto reply = tryExchange(home.socketPath(), request);
        ASSERT_TRUE(reply && reply->contains("result")) << request.dump() << " was not answered";
    }
    EXPECT_EQ(answered(screenshots), 0u) << "screenshots were drawn past the memory bound";

    // Screenshots past the bound on those kept aside are told at once, in batches so that the
    // ones on their way in never fill the connection bound.
    const std::size_t waiting = screenshots.size();
    constexpr std::size_t pastTheBound = 2;
    std::vector<int> more;
    for (std::size_t left = plr::gateway::maxQueuedScreenshots - waiting + pastTheBound; left > 0;) {
        const std::size_t batch = std::min(left, plr::gateway::maxConnections / 2);
        for (std::size_t i = 0; i < batch; ++i) {
            more.push_back(connectWithReadLimit(home.socketPath()));
            sendText(more.back(), kLargestScreenshot);
        }
        left -= batch;
        ASSERT_TRUE(eventually([&] { return allThreadsAsleep(gateway->pid()); }));
    }
    ASSERT_TRUE(eventually([&] { return answered(more) == pastTheBound; }));
    for (int& fd : more) {
        if (answered({fd}) == 0) continue;
        const std::string reply = readAll(fd);
        EXPECT_EQ(errorCodeOf(reply), "gateway_busy") << reply;
        EXPECT_NE(reply.find("screenshots"), std::string::npos) << reply;
    }
    EXPECT_EQ(audited(home, "screenshot_tab", "gateway_busy"), pastTheBound);
    for (const auto* group : {&pages, &screenshots, &more})
        for (const int fd : *group) ::close(fd);
}

TEST_F(StandInGatewayLoad, EveryClientThatConnectedBeforeTheStopGetsOneWholeLine) {
    const auto gateway = startGateway();
    const std::size_t baseline = openDescriptors(gateway->pid());
    // As many as the gateway takes in; those past the connection bound are waiting to send.
    std::vector<int> silent;
    for (std::size_t i = 0; i < plr::gateway::maxConnections + plr::gateway::maxBusyConnections; ++i)
        silent.push_back(connectWithReadLimit(home.socketPath()));
    ASSERT_TRUE(eventually([&] { return openDescriptors(gateway->pid()) == baseline + silent.size(); }));
    // Half a request line, the rest still to come.
    sendText(silent.front(), R"({"id":"h","method":)");
    // These wait in the listen backlog, one with its whole request written.
    std::vector<int> backlog;
    for (int i = 0; i < 4; ++i) backlog.push_back(connectWithReadLimit(home.socketPath()));
    sendText(backlog.front(), kStatusRequest.dump() + "\n");
    ASSERT_TRUE(eventually([&] { return allThreadsAsleep(gateway->pid()); }));

    ASSERT_EQ(::kill(gateway->pid(), SIGTERM), 0);
    std::map<std::string, std::size_t> codes;
    for (const auto* group : {&silent, &backlog}) {
        for (const int fd : *group) {
            const std::string reply = readAll(fd);
            ::close(fd);
            EXPECT_TRUE(!reply.empty() && reply.find('\n') == reply.size() - 1) << "not one line: " << reply;
            ++codes[errorCodeOf(reply)];
        }
    }
    // Those past the connection bound may have been told they were too many before the stop.
    EXPECT_EQ(codes["gateway_stopping"] + codes["gateway_busy"], silent.size() + backlog.size());
    EXPECT_LE(codes["gateway_busy"], plr::gateway::maxBusyConnections);
    EXPECT_EQ(gateway->stop(), 0) << gateway->output();
}

TEST_F(StandInGatewayLoad, ClientsThatNeverReadKeepTheGatewayWithinItsMemoryBound) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' own memory would be measured";
    const auto gateway = startGateway();
    // Each reply is a 2048x2048 screenshot of about 17 MB; together they are far over the bound.
    const std::string request =
        json{{"id", "big"}, {"method", "screenshot_tab"},
             {"params", {{"tabId", 11}, {"clip", {{"x", 0}, {"y", 0}, {"width", 2048}, {"height", 2048}}}}}}
            .dump() + "\n";
    std::vector<int> stalled;
    for (int i = 0; i < 24; ++i) {
        stalled.push_back(connectTo(home.socketPath()));
        sendText(stalled.back(), request);
    }
    // Quiet once it has made as many replies as the bound lets it hold.
    ASSERT_TRUE(eventually([&] {
        return audited(home, "screenshot_tab") >= plr::gateway::workerThreads && allThreadsAsleep(gateway->pid());
    }, 100s));
    // The bound that the scenario documentation gives for the whole gateway.
    EXPECT_LE(statusKiB(gateway->pid(), "VmHWM"), 300u * 1024) << audited(home, "screenshot_tab") << " screenshots made";

    for (const int fd : stalled) ::close(fd);
    const RunResult status = runPlr(home, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
}

// Waits until the gateway has begun a reply on `fd` (which the test leaves unread) and is quiet.
bool replyBegun(int fd, pid_t gateway) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 60000) == 1 && eventually([&] { return allThreadsAsleep(gateway); });
}

// One reply is left unread (far larger than the socket's buffers, it stays under way) while a
// request whose reply is large comes, and a "status" behind it: the status is answered while
// the reply waits, the large reply once nothing is under way any more.
struct LargeReplyCase {
    std::string name;
    std::function<void(json& tab22)> tab22;
    // What is done first, with the connections it leaves open.
    std::function<void(const fs::path& socketPath, std::vector<int>& open)> before;
    std::function<void(const json& reply)> check;
};

void PrintTo(const LargeReplyCase& c, std::ostream* out) { *out << c.name; }

std::string pageOf47MiB() { return std::string(47 * 1024 * 1024, 'p'); }
std::string megabyte() { return std::string(1000 * 1000, 'v'); }

const std::vector<LargeReplyCase> kLargeReplyCases = {
    {"APageOf47MiBBesideWaitsOf1MBKeptAside",
     [](json& tab) { tab["read"]["text"] = pageOf47MiB(); },
     [](const fs::path& socketPath, std::vector<int>& open) {
         const std::string wait =
             json{{"id", "w"}, {"method", "wait_tab"},
                  {"params", {{"tabId", 11}, {"selector", std::string(1000 * 1000, 's')}, {"timeoutMs", 86400000}}}}
                 .dump() + "\n";
         for (int i = 0; i < 25; ++i) {
             open.push_back(connectWithReadLimit(socketPath));
             sendText(open.back(), wait);
         }
     },
     [](const json& reply) { EXPECT_TRUE(reply["result"]["text"] == pageOf47MiB()) << "not the page"; }},
    {"APageOf60FieldsFilledWith1MBEach",
     [](json& tab) {
         for (int i = 0; i < 60; ++i) tab["elements"].push_back({{"kind", "input"}, {"selector", "#f" + std::to_string(i)}});
     },
     [](const fs::path& socketPath, std::vector<int>&) {
         std::map<std::string, std::size_t> codes;
         for (int i = 0; i < 60; ++i) {
             const auto reply = tryExchange(socketPath, {{"id", "f"}, {"method", "fill_tab"},
                                                         {"params", {{"tabId", 22}, {"selector", "#f" + std::to_string(i)},
                                                                     {"value", megabyte()}}}});
             ASSERT_TRUE(reply) << "fill " << i << " was not answered";
             ++codes[reply->contains("result") ? "" : (*reply)["error"].value("code", "?")];
         }
         // As many as the tab's page state holds.
         EXPECT_EQ(codes[""], plr::gateway::maxPageStateBytes / megabyte().size());
         EXPECT_EQ(codes[""] + codes["page_state_too_large"], 60u);
     },
     [](const json& reply) {
         const std::string text = reply["result"]["text"];
         EXPECT_NE(text.find("#f0 = " + megabyte()), std::string::npos);
     }},
};

class LargeReplyWaitingForRoom : public StandInGatewayLoad, public ::testing::WithParamInterface<LargeReplyCase> {};

TEST_P(LargeReplyWaitingForRoom, HoldsUpNoOtherRequestAndIsBuiltOnceNothingIsUnderWay) {
    const LargeReplyCase& c = GetParam();
    json content = json::parse(kScenario);
    c.tab22(content["tabs"]["22"]);
    writeFile(scenario, content.dump());
    content = json();
    const auto gateway = startGateway();
    std::vector<int> open;
    c.before(home.socketPath(), open);
    ASSERT_TRUE(eventually([&] { return allThreadsAsleep(gateway->pid()); }));

    const int unread = connectWithReadLimit(home.socketPath());
    sendText(unread, kLargestScreenshot);
    ASSERT_TRUE(replyBegun(unread, gateway->pid()));
    const int large = connectWithReadLimit(home.socketPath());
    sendText(large, R"({"id":"p","method":"read_tab","params":{"tabId":22}})" "\n");
    // Planned, and built or waiting for room: the status comes behind it.
    ASSERT_TRUE(eventually([&] { return allThreadsAsleep(gateway->pid()); }));
    const auto status = tryExchange(home.socketPath(), kStatusRequest);
    EXPECT_TRUE(status && status->contains("result")) << "the status waited behind the large reply";

    const std::string screenshot = readAll(unread);
    ::close(unread);
    EXPECT_EQ(json::parse(screenshot, nullptr, false)["result"]["width"], 2048) << screenshot.size() << " bytes";
    const json reply = json::parse(readAll(large), nullptr, false);
    ::close(large);
    EXPECT_TRUE(reply.is_object()) << "the large reply did not come whole";
    if (reply.is_object()) c.check(reply);
    for (const int fd : open) ::close(fd);
    EXPECT_EQ(gateway->stop(), 0) << gateway->output();
}

INSTANTIATE_TEST_SUITE_P(StandInGatewayLoad, LargeReplyWaitingForRoom, ::testing::ValuesIn(kLargeReplyCases),
                         [](const ::testing::TestParamInfo<LargeReplyCase>& info) { return info.param.name; });

// Clients that ask for a page of 16 MiB and read it late fill the memory bound with their
// replies; a small request of another client does not wait behind the pages still to be built.
TEST_F(StandInGatewayLoad, ASmallRequestGoesAheadOfPagesWaitingForRoom) {
    json content = json::parse(kScenario);
    content["tabs"]["22"]["read"]["text"] = std::string(16 * 1024 * 1024, 'p');
    writeFile(scenario, content.dump());
    const auto gateway = startGateway();
    std::vector<int> pages;
    for (int i = 0; i < 60; ++i) {
        pages.push_back(connectWithReadLimit(home.socketPath()));
        sendText(pages.back(), R"({"id":"p","method":"read_tab","params":{"tabId":22}})" "\n");
    }
    ASSERT_TRUE(eventually([&] { return audited(home, "read_tab") >= 3 && allThreadsAsleep(gateway->pid()); }));
    for (int i = 0; i < 3; ++i) {
        const json page = json::parse(readAll(pages[i]), nullptr, false);
        EXPECT_EQ(page["result"]["text"].get_ref<const std::string&>().size(), 16u * 1024 * 1024);
    }
    ASSERT_LT(audited(home, "read_tab"), pages.size()) << "every page was built: nothing waits for room";
    const auto small = tryExchange(home.socketPath(), {{"id", "c"}, {"method", "read_tab"}, {"params", {{"tabId", 11}}}});
    ASSERT_TRUE(small) << "the small request waited behind the pages";
    EXPECT_EQ((*small)["result"]["text"], "Cart");
    for (const int fd : pages) ::close(fd);
}

// Every connection read to its end at once, as clients that read as soon as they can.
std::vector<std::string> readAllTogether(const std::vector<int>& fds) {
    std::vector<std::string> replies(fds.size());
    std::vector<bool> open(fds.size(), true);
    for (std::size_t left = fds.size(); left > 0;) {
        std::vector<pollfd> polled;
        for (std::size_t i = 0; i < fds.size(); ++i) polled.push_back({open[i] ? fds[i] : -1, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), 30000) <= 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (polled[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                replies[i].append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                open[i] = false;
                --left;
            }
        }
    }
    return replies;
}

TEST_F(StandInGatewayLoad, ALargePageReadByEveryClientAtOnceKeepsTheGatewayWithinItsMemoryBound) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' own memory would be measured";
    // Made at once for every client, the page's replies would hold 384 MiB.
    json content = json::parse(kScenario);
    const std::string page(6 * 1024 * 1024, 'x');
    content["tabs"]["11"]["read"]["text"] = page;
    writeFile(scenario, content.dump());
    const std::string request = R"({"id":"p","method":"read_tab","params":{"tabId":11}})" "\n";
    for (const bool readLate : {true, false}) {
        SCOPED_TRACE(readLate ? "clients that read late" : "clients that read at once");
        const auto gateway = startGateway();
        std::vector<int> readers;
        for (std::size_t i = 0; i < plr::gateway::maxConnections; ++i) {
            readers.push_back(connectWithReadLimit(home.socketPath()));
            sendText(readers.back(), request);
        }
        std::vector<std::string> replies;
        if (readLate) {
            // Quiet once it has made as many replies as the bound lets it hold.
            ASSERT_TRUE(eventually([&] { return audited(home, "read_tab") >= 4 && allThreadsAsleep(gateway->pid()); }));
            for (const int fd : readers) replies.push_back(readAll(fd));
        } else {
            replies = readAllTogether(readers);
        }
        for (const int fd : readers) ::close(fd);
        // The bound that the scenario documentation gives for the whole gateway.
        EXPECT_LE(statusKiB(gateway->pid(), "VmHWM"), 300u * 1024);
        const json first = json::parse(replies.front(), nullptr, false);
        ASSERT_TRUE(first.is_object()) << replies.front().size() << " bytes";
        EXPECT_EQ(first["result"]["text"], page);
        EXPECT_EQ(std::count(replies.begin(), replies.end(), replies.front()), static_cast<std::ptrdiff_t>(replies.size()))
            << "some clients got another reply, or none";
        EXPECT_EQ(gateway->stop(), 0) << gateway->output();
    }
}

TEST_F(StandInGatewayLoad, WaitsKeptAsideCountWhatTheyHoldAndThoseThatDoNotFitAreToldBusy) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' own memory would be measured";
    const auto gateway = startGateway();
    const std::size_t startKiB = statusKiB(gateway->pid(), "VmRSS");
    // Each wait holds its selector of 1 MB for as long as it is kept.
    const std::string selector(1000 * 1000, 's');
    const std::string wait =
        json{{"id", "w"}, {"method", "wait_tab"}, {"params", {{"tabId", 11}, {"selector", selector}, {"timeoutMs", 86400000}}}}
            .dump() + "\n";
    ASSERT_LE(wait.size(), plr::gateway::maxRequestBytes);
    std::vector<int> waits;
    // In batches, each one handled before the next comes, so that the waits on their way in never
    // fill the connection bound themselves.
    while (waits.size() < plr::gateway::maxParkedWaits) {
        for (std::size_t i = 0; i < plr::gateway::maxConnections / 2; ++i) {
            waits.push_back(connectWithReadLimit(home.socketPath()));
            sendText(waits.back(), wait);
        }
        ASSERT_TRUE(eventually([&] { return allThreadsAsleep(gateway->pid()); }));
    }
    // Those kept hold at most what the bound on waits and screenshots kept aside lets them.
    EXPECT_TRUE(eventually([&] {
        return allThreadsAsleep(gateway->pid()) &&
               statusKiB(gateway->pid(), "VmRSS") <= startKiB + plr::gateway::maxParkedBytes / 1024 + 16 * 1024;
    })) << statusKiB(gateway->pid(), "VmRSS") << " KiB held after " << startKiB << " KiB at the start";
    EXPECT_LE(statusKiB(gateway->pid(), "VmHWM"),
              startKiB + (plr::gateway::maxHeldBytes + plr::gateway::maxConnections * plr::gateway::maxRequestBytes) / 1024 +
                  8 * 1024);
    const RunResult status = runPlr(home, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;

    EXPECT_EQ(gateway->stop(), 0) << gateway->output();
    std::map<std::string, std::size_t> codes;
    for (const int fd : waits) {
        ++codes[errorCodeOf(readAll(fd))];
        ::close(fd);
    }
    EXPECT_GT(codes["gateway_busy"], 0u);
    EXPECT_GT(codes["gateway_stopping"], 0u);
    EXPECT_EQ(codes["gateway_busy"] + codes["gateway_stopping"], waits.size());
    EXPECT_EQ(audited(home, "wait_tab", "gateway_busy"), codes["gateway_busy"]);
}

// An object of 87,000 keys in about 1 MB: a line far within the limits whose trees hold
// twenty times its size.
std::string wideRequest() {
    std::string line = R"({"id":"w","method":"status","params":{)";
    for (int key = 0; key < 87000; ++key) {
        const std::string digits = std::to_string(key);
        line += (key == 0 ? "\"k" : ",\"k") + std::string(5 - digits.size(), '0') + digits + "\":0";
    }
    return line + "}}\n";
}

TEST_F(StandInGatewayLoad, WideRequestsKeepTheGatewayWithinItsMemoryBoundAndTheMemoryGoesBackWhenIdle) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' own memory would be measured";
    const auto gateway = startGateway();
    const std::size_t startKiB = statusKiB(gateway->pid(), "VmRSS");
    const std::string line = wideRequest();
    ASSERT_LE(line.size(), plr::gateway::maxRequestBytes);
    constexpr std::size_t clients = 16;
    std::vector<int> fds;
    for (std::size_t i = 0; i < clients; ++i) {
        fds.push_back(connectWithReadLimit(home.socketPath()));
        sendText(fds.back(), line);
    }
    for (const int fd : fds) {
        const json reply = json::parse(readAll(fd), nullptr, false);
        ::close(fd);
        EXPECT_EQ(reply.value("result", json::object()).value("permittedTabCount", 0), 2) << reply.dump().substr(0, 200);
    }
    // What requests and replies hold, the lines being read, and a little of the allocator's own.
    const std::size_t boundKiB =
        startKiB + (plr::gateway::maxHeldBytes + clients * plr::gateway::maxRequestBytes) / 1024 + 8 * 1024;
    EXPECT_LE(statusKiB(gateway->pid(), "VmHWM"), boundKiB);
    EXPECT_TRUE(eventually([&] {
        return allThreadsAsleep(gateway->pid()) && statusKiB(gateway->pid(), "VmRSS") <= startKiB + 16 * 1024;
    })) << statusKiB(gateway->pid(), "VmRSS") << " KiB kept after " << startKiB << " KiB at the start";
}

} // namespace
} // namespace plr::test
