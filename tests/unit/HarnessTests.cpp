// Tests of the test harness itself: the scripted fake gateway, the temporary homes and the
// program runner. The gateway is driven with a raw socket client written here, not with plr.
#include "tests/support/FakeGateway.hpp"
#include "tests/support/PlrRunner.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/Unprivileged.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A minimal client of the fake gateway.
class RawClient {
public:
    // Connects a blocking Unix stream socket to socketPath, cutting the path to fit sun_path. Both
    // a socket failure and a connect failure throw, the latter with the errno text.
    explicit RawClient(const fs::path& socketPath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    // Closes the descriptor. Copying is deleted, so exactly one object owns it.
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Loops until every byte is out, because send may write less than asked. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE.
    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
            sent += static_cast<std::size_t>(n);
        }
    }
    // Half-closes the socket: the gateway sees end of stream, while replies can still be read.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Waits until the gateway has read all that was sent: what is sent next comes in a read of
    // its own. False when that has not happened within half a minute.
    bool waitUntilRead() const {
        // Checks every millisecond against a 30 s deadline on the steady clock, so changes to the
        // wall clock do not shorten or stretch the wait.
        for (const auto deadline = std::chrono::steady_clock::now() + 30s; !allReadByPeer(fd_);) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Waits until there is something to read. False when nothing came within half a minute.
    bool waitForBytes() const {
        // poll returns 1 once the socket is readable, which includes end of stream. A timeout
        // gives 0 and an error gives -1, and both become false.
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 30 * 1000) == 1;
    }

    // Every read up to the end of the stream, one entry per read that returned bytes.
    std::vector<std::string> readAll() {
        std::vector<std::string> reads;
        char buffer[65536];
        for (;;) {
            // Each successful read becomes its own entry, which lets tests see how replies were
            // split. EINTR retries, and 0 bytes means end of stream.
            ssize_t n = ::read(fd_, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(std::string("read failed: ") + std::strerror(errno));
            if (n == 0) return reads;
            reads.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

// Concatenates the reads so that content can be compared however it was split.
std::string join(const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& part : parts) all += part;
    return all;
}

// One request line, the whole reply.
std::string call(const fs::path& socketPath, const std::string& line) {
    // readAll returns only at end of stream, so this relies on the gateway closing the connection
    // after its reply.
    RawClient client(socketPath);
    client.send(line);
    return join(client.readAll());
}

// ---------------------------------------------------------------------------------------------
// FakeGateway

TEST(FakeGateway, CreatesTheSocketFolderAndReplacesAStaleSocketFile) {
    // A regular file at the socket path must be replaced by a socket, and the missing support
    // folder created. Leaving the scope removes the socket again.
    TempHome home;
    ASSERT_FALSE(fs::exists(home.supportDir()));
    writeFile(home.socketPath(), "stale");
    {
        FakeGateway gateway(home.socketPath());
        EXPECT_TRUE(fs::is_socket(home.socketPath()));
        EXPECT_EQ(gateway.socketPath(), home.socketPath());
        gateway.on("ping", Reply::result("pong"));
        EXPECT_EQ(json::parse(call(home.socketPath(), R"({"id":"1","method":"ping"})" "\n"))["result"], "pong");
    }
    EXPECT_FALSE(fs::exists(home.socketPath()));
}

TEST(FakeGateway, RecordsARequestLineSplitAcrossWritesWhole) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    gateway.on("tabs.list", Reply::result(json::array()));

    RawClient client(home.socketPath());
    // The request goes out in three pieces, each waited on until read. The gateway therefore
    // receives them in separate reads and must join them until the line feed ends the request.
    client.send(R"({"id":"abc","meth)");
    ASSERT_TRUE(client.waitUntilRead());
    client.send(R"(od":"tabs.list","params":{"x":1}})");
    ASSERT_TRUE(client.waitUntilRead());
    client.send("\n");
    const std::string reply = join(client.readAll());

    // rawRequests keeps the exact bytes, line feed included, while requests holds the parsed form.
    ASSERT_EQ(gateway.rawRequests().size(), 1u);
    EXPECT_EQ(gateway.rawRequests()[0], R"({"id":"abc","method":"tabs.list","params":{"x":1}})" "\n");
    ASSERT_EQ(gateway.requests().size(), 1u);
    EXPECT_EQ(gateway.requests()[0]["params"]["x"], 1);
    EXPECT_EQ(reply, R"({"id":"abc","result":[]})" "\n");
}

TEST(FakeGateway, ReadsARequestEndedByEndOfStream) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    gateway.on("m", Reply::result(nullptr));
    RawClient client(home.socketPath());
    client.send(R"({"id":"7","method":"m"})");
    // There is no line feed: the half-close alone ends the request, and the raw record has no line
    // feed either.
    client.shutdownWrite();
    EXPECT_EQ(join(client.readAll()), R"({"id":"7","result":null})" "\n");
    EXPECT_EQ(gateway.rawRequests(), std::vector<std::string>{R"({"id":"7","method":"m"})"});
}

TEST(FakeGateway, ResultAndErrorCarryTheRequestId) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    gateway.on("a", Reply::result({{"ok", true}}));
    // An error reply puts the given object under error and copies the request id.
    gateway.on("b", Reply::error({{"code", "tab_not_found"}, {"message", "gone"}}));

    const std::string a = call(home.socketPath(), R"({"id":"id-a","method":"a"})" "\n");
    EXPECT_EQ(a, R"({"id":"id-a","result":{"ok":true}})" "\n");
    const json b = json::parse(call(home.socketPath(), R"({"id":"id-b","method":"b"})" "\n"));
    EXPECT_EQ(b, json({{"id", "id-b"}, {"error", {{"code", "tab_not_found"}, {"message", "gone"}}}}));
}

TEST(FakeGateway, UnknownMethodGetsAGatewayError) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    // With no handler registered, the reply carries unknown_method and a message naming the
    // method.
    const std::string reply = call(home.socketPath(), R"({"id":"u1","method":"nope"})" "\n");
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), '\n');
    EXPECT_EQ(json::parse(reply),
              json({{"id", "u1"}, {"error", {{"code", "unknown_method"}, {"message", "Unknown method: nope"}}}}));
}

TEST(FakeGateway, KeepsALineThatIsNotJSONAsAString) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    // A line that is not JSON is recorded as a JSON string, and its reply has a null id because
    // none could be read.
    const json reply = json::parse(call(home.socketPath(), "hello there\n"));
    EXPECT_EQ(reply["id"], nullptr);
    EXPECT_EQ(reply["error"]["code"], "unknown_method");
    ASSERT_EQ(gateway.requests().size(), 1u);
    EXPECT_EQ(gateway.requests()[0], json("hello there"));
    EXPECT_EQ(gateway.rawRequests()[0], "hello there\n");
}

TEST(FakeGateway, ChunkedReplyArrivesInOrderOverSeparateWrites) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    // The chunk boundaries fall inside a key and inside a string value. readAll must return
    // exactly these four pieces, one per read.
    const std::vector<std::string> chunks = {R"({"id":"c",)", R"("result":{"te)", R"(xt":"é"}})", "\n"};
    gateway.on("m", Reply::chunked(chunks));

    RawClient client(home.socketPath());
    client.send(R"({"id":"c","method":"m"})" "\n");
    EXPECT_EQ(client.readAll(), chunks) << "not one chunk a read";
}

TEST(FakeGateway, RawReplyIsSentExactly) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    // Raw bytes go out untouched, with no line feed added. Reply::json sends the given object plus
    // a line feed, with its own id replacing the request's.
    gateway.on("m", Reply::raw("not json, no newline"));
    EXPECT_EQ(call(home.socketPath(), R"({"id":"1","method":"m"})" "\n"), "not json, no newline");
    gateway.on("m", Reply::json({{"id", "fixed"}, {"result", 1}}));
    EXPECT_EQ(call(home.socketPath(), R"({"id":"2","method":"m"})" "\n"), R"({"id":"fixed","result":1})" "\n");
}

TEST(FakeGateway, ClosingClosesWithoutBytes) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    gateway.on("m", Reply::result(1));
    // A queued closing reply comes before the method handler: the connection closes with no bytes,
    // but the request is still counted.
    gateway.enqueue(Reply::closing());
    RawClient client(home.socketPath());
    client.send(R"({"id":"1","method":"m"})" "\n");
    EXPECT_TRUE(client.readAll().empty());
    EXPECT_EQ(gateway.count("m"), 1u);
}

TEST(FakeGateway, QueuedRepliesComeFirstAndInOrderThenByMethod) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    // A second on() for the same method replaces the first. Queued replies answer the next calls
    // in order, whatever their method, and only then do handlers apply.
    gateway.on("a", Reply::result("by method"));
    gateway.on("a", Reply::result("by method, replaced"));
    gateway.enqueue(Reply::result("first"));
    gateway.enqueue(Reply::result("second"));

    auto resultOf = [&](const std::string& method) {
        return json::parse(call(home.socketPath(), json({{"id", "x"}, {"method", method}}).dump() + "\n"));
    };
    EXPECT_EQ(resultOf("b")["result"], "first");  // whatever it asks
    EXPECT_EQ(resultOf("a")["result"], "second");
    EXPECT_EQ(resultOf("a")["result"], "by method, replaced");
    EXPECT_EQ(resultOf("a")["result"], "by method, replaced");
    EXPECT_EQ(resultOf("b")["error"]["code"], "unknown_method");

    // Counts cover every request, including those answered from the queue and the unknown one: a
    // three times, b twice.
    EXPECT_EQ(gateway.count("a"), 3u);
    EXPECT_EQ(gateway.count("b"), 2u);
    EXPECT_EQ(gateway.count("c"), 0u);
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0]["method"], "b");
    EXPECT_EQ(requests[1]["method"], "a");
}

// A gateway that waited for such a client would hang the test that ends it.
TEST(FakeGateway, StopsWhileAClientSendsNothing) {
    TempHome home;
    // Held by unique_ptr so the test can destroy the gateway at a chosen moment with reset.
    auto gateway = std::make_unique<FakeGateway>(home.socketPath());
    RawClient idle(home.socketPath());
    // Waits until the gateway has accepted the idle connection, so destruction happens while that
    // connection is open and silent.
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; gateway->connections() == 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the connection was not accepted";
        std::this_thread::sleep_for(1ms);
    }
    gateway.reset();
    EXPECT_FALSE(fs::exists(home.socketPath()));
}

TEST(FakeGateway, StopsWhileAClientDoesNotReadALargeReply) {
    TempHome home;
    auto gateway = std::make_unique<FakeGateway>(home.socketPath());
    // The 8 MB reply is far larger than a socket buffer normally holds. Since the client never
    // reads it, the gateway is still sending when it is destroyed.
    gateway->on("big", Reply::raw(std::string(8 * 1024 * 1024, 'x')));
    RawClient client(home.socketPath());
    client.send(R"({"id":"1","method":"big"})" "\n");
    ASSERT_TRUE(client.waitForBytes()) << "the reply did not start";
    gateway.reset();
    EXPECT_FALSE(fs::exists(home.socketPath()));
}

TEST(FakeGateway, ServesManyConnectionsOneAfterAnother) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    gateway.on("m", Reply::result(1));
    // Fifty sequential connections, each with its own id, must each get their own answer and be
    // counted.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(call(home.socketPath(), json({{"id", std::to_string(i)}, {"method", "m"}}).dump() + "\n"),
                  json({{"id", std::to_string(i)}, {"result", 1}}).dump() + "\n");
    }
    EXPECT_EQ(gateway.count("m"), 50u);
}

// ---------------------------------------------------------------------------------------------
// TempHome, ScopedEnvironment, files

TEST(TempHome, MakesItsFoldersAndRemovesThemEvenWhenLocked) {
    auto home = std::make_unique<TempHome>();
    const fs::path root = home->root();
    // The root must sit directly under /tmp, and the socket path must stay short because sun_path
    // has a small fixed size.
    EXPECT_EQ(root.parent_path(), "/tmp");
    EXPECT_TRUE(fs::is_directory(home->home()));
    EXPECT_TRUE(fs::is_directory(home->tmp()));
    EXPECT_TRUE(fs::is_directory(home->dataHome()));
    EXPECT_TRUE(fs::is_directory(home->stateHome()));
    EXPECT_LT(home->socketPath().string().size(), 90u);
#ifdef __APPLE__
    EXPECT_EQ(home->supportDir(), home->home() / "Library/Application Support/Pelorin");
#else
    EXPECT_EQ(home->supportDir(), home->dataHome() / "Pelorin");
#endif
    EXPECT_EQ(home->stateDir(), home->home() / ".plr");
    writeFile(home->stateDir() / "locked" / "inner" / "file", "x");
    // Both levels lose every permission, so the test passes only if destroying the home still
    // removes everything beneath them.
    fs::permissions(home->stateDir() / "locked" / "inner", fs::perms::none);
    fs::permissions(home->stateDir() / "locked", fs::perms::none);
    // Removed by a user whom the locks bind, as the suite run by an ordinary user is bound.
    const int status = asUnprivileged(root, [&] {
        // The home is destroyed inside the unprivileged callback, and the return value reports
        // whether root remains.
        home.reset();
        return fs::exists(root) ? 1 : 0;
    });
    if (status == noUnprivilegedUser) GTEST_SKIP() << "no user here whom permission bits bind";
    EXPECT_EQ(status, 0) << "the home stayed";
    EXPECT_FALSE(fs::exists(root));
}

TEST(ScopedEnvironment, SetsUnsetsAndRestores) {
    ::setenv("PLR_HARNESS_EXISTING", "before", 1);
    ::setenv("PLR_HARNESS_REMOVED", "kept", 1);
    ::unsetenv("PLR_HARNESS_NEW");
    {
        // One object sets an existing variable and a new one and unsets a third. On scope exit
        // each returns to its prior value or its absence.
        ScopedEnvironment scoped({{"PLR_HARNESS_EXISTING", "during"}, {"PLR_HARNESS_NEW", "new"}},
                                 {"PLR_HARNESS_REMOVED"});
        EXPECT_STREQ(std::getenv("PLR_HARNESS_EXISTING"), "during");
        EXPECT_STREQ(std::getenv("PLR_HARNESS_NEW"), "new");
        EXPECT_EQ(std::getenv("PLR_HARNESS_REMOVED"), nullptr);
    }
    EXPECT_STREQ(std::getenv("PLR_HARNESS_EXISTING"), "before");
    EXPECT_EQ(std::getenv("PLR_HARNESS_NEW"), nullptr);
    EXPECT_STREQ(std::getenv("PLR_HARNESS_REMOVED"), "kept");
    {
        // Set and unset in one object: the value from before is what comes back.
        ScopedEnvironment both({{"PLR_HARNESS_EXISTING", "set"}}, {"PLR_HARNESS_EXISTING"});
        EXPECT_EQ(std::getenv("PLR_HARNESS_EXISTING"), nullptr);
    }
    EXPECT_STREQ(std::getenv("PLR_HARNESS_EXISTING"), "before");
    {
        // One or two pairs in braces (ambiguous without the initializer-list constructor).
        ScopedEnvironment one({{"PLR_HARNESS_EXISTING", "one"}});
        EXPECT_STREQ(std::getenv("PLR_HARNESS_EXISTING"), "one");
        ScopedEnvironment two({{"PLR_HARNESS_NEW", "2"}, {"PLR_HARNESS_REMOVED", "2"}});
        EXPECT_STREQ(std::getenv("PLR_HARNESS_NEW"), "2");
    }
    EXPECT_STREQ(std::getenv("PLR_HARNESS_EXISTING"), "before");
    EXPECT_EQ(std::getenv("PLR_HARNESS_NEW"), nullptr);
    EXPECT_STREQ(std::getenv("PLR_HARNESS_REMOVED"), "kept");
    ::unsetenv("PLR_HARNESS_EXISTING");
    ::unsetenv("PLR_HARNESS_REMOVED");
}

TEST(Files, RoundTripBinaryContent) {
    TempHome home;
    // The content holds a NUL, CR LF and a 0xff byte followed by 100000 bytes, so a text-mode or
    // C-string read would alter it. The second write is shorter, so the file must be truncated.
    const std::string content = std::string("a\0b\r\nc\xff", 7) + std::string(100000, 'z');
    writeFile(home.tmp() / "f.bin", content);
    EXPECT_EQ(readFile(home.tmp() / "f.bin"), content);
    writeFile(home.tmp() / "f.bin", "short");
    EXPECT_EQ(readFile(home.tmp() / "f.bin"), "short");
}

TEST(Files, ReadingAMissingFileNamesIt) {
    TempHome home;
    const fs::path missing = home.tmp() / "missing.txt";
    try {
        readFile(missing);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        // Only checks that the message contains the missing path.
        EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos) << error.what();
    }
}

// ---------------------------------------------------------------------------------------------
// runProgram

std::map<std::string, std::string> parseEnv(const std::string& text) {
    // Splits each line at its first '=' so values containing '=' stay whole. Lines without '=' are
    // skipped.
    std::map<std::string, std::string> variables;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return variables;
}

TEST(RunProgram, CapturesLargeOutputOnBothStreamsAtOnce) {
    TempHome home;
    // 1 MB to stderr, then 1 MB to stdout, then more to stderr: a runner reading the streams
    // one after the other (in either order) deadlocks on this.
    const std::string script =
        "head -c 1048576 /dev/zero | tr '\\0' e >&2; "
        "head -c 1048576 /dev/zero | tr '\\0' o; "
        "printf END >&2";
    RunOptions options;
    // The 20 s timeout bounds the test if the runner does deadlock.
    options.timeout = std::chrono::seconds(20);
    const RunResult result = runProgram("/bin/sh", {"-c", script}, home, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string(1048576, 'o'));
    EXPECT_EQ(result.err.size(), 1048576u + 3);
    EXPECT_EQ(result.err, std::string(1048576, 'e') + "END");
}

TEST(RunProgram, WritesInputWhileReadingOutput) {
    TempHome home;
    std::string input;
    // 200000 numbered lines are far more than a pipe buffer holds. Input must therefore be written
    // while output is read, or cat blocks on a full output pipe.
    for (int i = 0; i < 200000; ++i) input += std::to_string(i) + "\n";  // about 1.3 MB
    RunOptions options;
    options.input = input;
    options.timeout = std::chrono::seconds(20);
    const RunResult result = runProgram("/bin/cat", {}, home, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.size(), input.size());
    EXPECT_TRUE(result.out == input);
}

TEST(RunProgram, InputThatIsNotReadDoesNotKillTheTests) {
    TempHome home;
    RunOptions options;
    // 4 MB of input goes to a shell that closes its stdin. Writes then fail, and the test process
    // must not die of SIGPIPE, whose default action ends a process.
    options.input = std::string(4 * 1024 * 1024, 'i');
    const RunResult result = runProgram("/bin/sh", {"-c", "exec 0<&-; echo done"}, home, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "done\n");
}

TEST(RunProgram, EmptyInputIsEndOfFile) {
    TempHome home;
    // With no input option, stdin gives end of file at once, so cat exits immediately with empty
    // output.
    const RunResult result = runProgram("/bin/cat", {}, home);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
}

TEST(RunProgram, ReportsExitStatusAndSignals) {
    TempHome home;
    // A normal exit reports its code. Death by a signal reports 128 plus the signal number, as a
    // shell does.
    EXPECT_EQ(runProgram("/bin/sh", {"-c", "exit 3"}, home).status, 3);
    EXPECT_EQ(runProgram("/bin/sh", {"-c", "kill -TERM $$"}, home).status, 128 + SIGTERM);
    // SIGPIPE is at its default in the program whatever the test process does with it.
    EXPECT_EQ(runProgram("/bin/sh", {"-c", "kill -PIPE $$"}, home).status, 128 + SIGPIPE);
}

TEST(RunProgram, KillsAProgramThatRunsTooLong) {
    TempHome home;
    RunOptions options;
    // After the 1 s timeout the program is killed with SIGKILL. Output written before that point
    // is kept.
    options.timeout = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    // The shell forks sleep, which holds the streams open too.
    const RunResult result = runProgram("/bin/sh", {"-c", "echo started; sleep 30; echo never"}, home, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.status, 128 + SIGKILL);
    EXPECT_EQ(result.out, "started\n");
    // The lower bound sits slightly under 1 s to allow for clock granularity.
    EXPECT_GE(elapsed, 900ms);
}

// It returns while the process that holds the streams still runs; one that waited for it would
// have ended it with its timeout.
TEST(RunProgram, DoesNotWaitForABackgroundProcessHoldingTheStreams) {
    TempHome home;
    // $! prints the pid of the background sleep. The runner must return once the shell exits, even
    // though sleep still holds the output pipe open.
    const RunResult result = runProgram("/bin/sh", {"-c", "sleep 600 & echo $!"}, home);
    EXPECT_EQ(result.status, 0);
    const pid_t background = static_cast<pid_t>(std::atoi(result.out.c_str()));
    ASSERT_GT(background, 0) << result.out;
    // Signal 0 only checks that the process exists. It is then killed so it does not outlive the
    // test.
    EXPECT_EQ(::kill(background, 0), 0) << "the background process is gone";
    ::kill(background, SIGKILL);
}

TEST(RunProgram, EnvironmentIsExactlyTheHomesPlusExtras) {
    TempHome home;
    // Variables set in the test process must not reach the program. Its environment is
    // home.environment() plus options.env, with the extras overriding HOME.
    ScopedEnvironment leaky({{"PLR_DISABLE_RECORDING", "1"}, {"CODEX_HOME", "/somewhere"}});
    RunOptions options;
    options.env = {{"PLR_EXTRA", "a=b c"}, {"HOME", "/replaced"}};
    const RunResult result = runProgram("/usr/bin/env", {}, home, options);
    ASSERT_EQ(result.status, 0) << result.err;
    auto expected = home.environment();
    expected["PLR_EXTRA"] = "a=b c";
    expected["HOME"] = "/replaced";
    EXPECT_EQ(parseEnv(result.out), expected);
}

TEST(RunProgram, RunsInTheHomeRootOrTheGivenFolder) {
    TempHome home;
    // pwd -P prints the physical path and root is canonicalised, so a symlinked temporary folder
    // still compares equal.
    EXPECT_EQ(runProgram("/bin/sh", {"-c", "pwd -P"}, home).out, fs::canonical(home.root()).string() + "\n");
    RunOptions options;
    options.cwd = home.home();
    EXPECT_EQ(runProgram("/bin/sh", {"-c", "pwd -P"}, home, options).out, fs::canonical(home.home()).string() + "\n");
}

TEST(RunProgram, PassesArgumentsUnchanged) {
    TempHome home;
    const RunResult result =
        runProgram("/bin/sh", {"-c", "printf '[%s]' \"$0\" \"$@\"", "zero", "a b", "", "*", "$HOME"}, home);
    EXPECT_EQ(result.out, "[zero][a b][][*][$HOME]");
}

#ifdef __linux__
TEST(RunProgram, ArgumentZeroIsTheProgram) {
    TempHome home;
    const RunResult result = runProgram("/bin/cat", {"/proc/self/cmdline"}, home);
    // cmdline lists NUL-separated arguments with argv[0] as the program path; 9 + 19 = 28 bytes
    // keeps both NULs.
    EXPECT_EQ(result.out, std::string("/bin/cat\0/proc/self/cmdline\0", 28));
}

TEST(RunProgram, DoesNotPassOnOtherDescriptors) {
    TempHome home;
    FakeGateway gateway(home.socketPath());
    const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    // The shell lists its own descriptors. Only 0, 1 and 2 may appear, neither the descriptor
    // opened above nor any the gateway holds.
    const RunResult result = runProgram("/bin/sh", {"-c", "ls /proc/$$/fd"}, home);
    ::close(leaky);
    EXPECT_EQ(result.out, "0\n1\n2\n");
}
#endif

TEST(RunProgram, ThrowsWhenTheProgramCannotBeStarted) {
    TempHome home;
    // A missing program and a missing working folder must both throw in the caller rather than
    // produce an exit status.
    EXPECT_THROW(runProgram("/nonexistent/program", {}, home), std::exception);
    RunOptions options;
    options.cwd = home.root() / "no-such-folder";
    EXPECT_THROW(runProgram("/bin/true", {}, home, options), std::exception);
}

TEST(RunProgram, WorksAgainstTheFakeGatewayFromAChildProcess) {
    // The gateway thread answers while the test thread waits for the program.
    TempHome home;
    FakeGateway gateway(home.socketPath());
    // The reply is split into two chunks, which the client's loop to end of stream joins back
    // together.
    gateway.on("ping", Reply::chunked({R"({"id":"1",)", R"("result":"pong"})" "\n"}));
    const std::string python = "/usr/bin/python3";
    if (!fs::exists(python)) GTEST_SKIP() << "no python3 for a socket client";
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "s.sendall(b'{\"id\":\"1\",\"method\":\"ping\"}\\n')\n"
        "d=b''\n"
        "while True:\n"
        "  c=s.recv(100)\n"
        "  if not c: break\n"
        "  d+=c\n"
        "sys.stdout.write(d.decode())\n";
    // The socket path is passed as argv[1]. The script sends one ping line and writes everything
    // it receives to stdout, so out must equal the joined chunks.
    const RunResult result = runProgram(python, {"-c", script, home.socketPath().string()}, home);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, R"({"id":"1","result":"pong"})" "\n");
    EXPECT_EQ(gateway.count("ping"), 1u);
}

} // namespace
} // namespace plr::test
