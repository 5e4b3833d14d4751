/*
 * Runs programs for the tests with posix_spawnp and collects what they write. runProgram connects
 * the program's standard streams to pipes and spawns it through spawnProgram. It then polls in a
 * loop: it feeds the input, drains both outputs, checks for exit every 10 ms, and kills the
 * process group once the timeout passes. runPlr can run plr under a wrapper tool named in
 * PLR_TEST_WRAPPER. CopyForOtherUsers copies a program and its resource bundle into a fresh folder
 * under /tmp, opens their permissions, and records in unreachable_ what would still stop another
 * user from running it.
 */
#include "tests/support/PlrRunner.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plr::test {

namespace fs = std::filesystem;

namespace {

// Checks for the end of the program while its streams stay open (a process it started in the
// background may hold them).
constexpr int exitCheckMs = 10;

// The error is passed in explicitly because posix_spawnp returns its error code instead of setting
// errno.
[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A move-only owner of one descriptor. reset() closes it and stores -1, so runProgram can close an
// end early and the destructor never closes it twice.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes the descriptor this object already holds before taking the other one; a self-move
    // does nothing.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Both ends are close-on-exec. The child keeps only the ends that spawnProgram duplicates onto 0,
// 1 and 2, because the copy made by dup2 does not carry that flag.
void makePipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "runProgram: pipe2");
    pipe.read = Fd(fds[0]);
    pipe.write = Fd(fds[1]);
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throwErrno(errno, "runProgram: fcntl");
}

// SIGPIPE blocked on this thread while the program's standard input is written (a write to a
// closed pipe then fails with EPIPE); a SIGPIPE left pending is taken before restoring the mask.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        // The earlier mask is kept so the destructor can restore exactly what was blocked before.
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SigpipeBlock() {
        sigset_t pending;
        sigemptyset(&pending);
        // A pending SIGPIPE is consumed only when SIGPIPE was not blocked beforehand. Otherwise
        // restoring the mask would deliver it, and its default action ends the process; one that
        // was already blocked stays pending.
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 &&
            sigismember(&previous_, SIGPIPE) == 0) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            int signal = 0;
            sigwait(&set, &signal);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t previous_;
};

// Appends what can be read now. False at end of stream (or on an error).
bool readSome(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        // Reads until the pipe is empty. This relies on the descriptor being non-blocking, or the
        // loop would block once the data runs out.
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// plr finds its resources beside its executable.
constexpr const char* bundleName = "Pelorin_plr.bundle";

// Readable by everyone, and folders and programs searchable or runnable; writable still by the
// owner alone.
void openToOthers(const fs::path& path) {
    // symlink_status does not follow links, so a link is left alone rather than changing its
    // target's permissions.
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) return;
    constexpr auto read = fs::perms::group_read | fs::perms::others_read;
    constexpr auto search = fs::perms::group_exec | fs::perms::others_exec;
    // Folders and files the owner may execute get search or run bits for the group and others. For
    // example, a 0700 program becomes 0755 and a 0600 data file becomes 0644.
    const bool runnable = fs::is_directory(status) || (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    // perm_options::add only adds bits, so the write bits stay as they were.
    fs::permissions(path, runnable ? read | search : read, fs::perm_options::add);
}

// What keeps another user from running `program`: a folder on the way that others may not
// search, the file itself, or a file system that runs no programs.
std::string closedToOthers(const fs::path& program) {
    // Walks from the program up to the root. The program needs read and execute for others, and
    // each folder above it needs only execute. For /tmp/plr-ab12/plr that means checking plr,
    // /tmp/plr-ab12, /tmp and /.
    for (fs::path at = program;; at = at.parent_path()) {
        struct stat info{};
        if (::stat(at.c_str(), &info) != 0) return at.string() + ": " + std::strerror(errno);
        const mode_t needed = at == program ? S_IROTH | S_IXOTH : S_IXOTH;
        if ((info.st_mode & needed) != needed) return at.string() + " is closed to other users";
        // The root is its own parent, which ends the walk.
        if (at == at.parent_path()) break;
    }
    struct statvfs fileSystem{};
    // Even with open permissions, a file system mounted noexec refuses to run the program.
    if (::statvfs(program.c_str(), &fileSystem) == 0 && (fileSystem.f_flag & ST_NOEXEC) != 0)
        return program.string() + " lies on a file system mounted noexec";
    // An empty string means no obstacle was found.
    return "";
}

} // namespace

// An exit by code gives that code; a death by signal gives 128 plus the signal, so SIGTERM (15)
// gives 143. Anything else gives -1.
int exitStatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::map<std::string, std::string> environmentOf(const TempHome& home, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> environment = home.environment();
    // Entries in extra replace the home's values of the same name.
    for (const auto& [name, value] : extra) environment.insert_or_assign(name, value);
    return environment;
}

pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& environment, const std::filesystem::path& cwd, int in,
                   int out, int err) {
    // envp points into the buffers of envStrings, so both must live until posix_spawnp returns.
    // The entries come in the map's name order.
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings;
    // argv[0] is the program as it was given, followed by args.
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The same descriptor may be given for out and err; GatewayProcess passes its log for both.
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Whatever the test process left open without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // Only the child changes to cwd; the test process keeps its own working folder.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t noSignals, allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    // An empty mask and default actions for every signal, so the child does not inherit the
    // SIGPIPE that runProgram blocks or any signal the test process ignores.
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &allSignals);
    // A process group of its own, so that a timeout also ends what the program started.
    posix_spawnattr_setpgroup(&attributes, 0);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = -1;
    // posix_spawnp searches PATH when the program name contains no slash.
    const int spawnError = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Both spawn objects are destroyed before an error is thrown.
    if (spawnError != 0) throwErrno(spawnError, "cannot start " + program + " in " + cwd.string());
    return pid;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const TempHome& home,
                     const RunOptions& options) {
    // With no folder given, the program runs in the home's root.
    const std::filesystem::path cwd = options.cwd.empty() ? home.root() : options.cwd;

    Pipe in, out, err;
    makePipe(in);
    makePipe(err);
    // The file is opened without O_CREAT, so it must already exist. There is then no output pipe,
    // and out.read stays closed.
    if (!options.stdoutFile.empty()) {
        out.write = Fd(::open(options.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC));
        if (!out.write.open()) throwErrno(errno, "runProgram: open " + options.stdoutFile.string());
    } else {
        makePipe(out);
        // Nothing collects standard output; the program writes into a pipe whose read end is
        // already closed.
        if (options.stdoutUnread) out.read.reset();
    }

    // Stays in force for the rest of the function, which covers every write to the program's
    // input.
    SigpipeBlock sigpipeBlock;
    const pid_t pid = spawnProgram(program, args, environmentOf(home, options.env), cwd, in.read.get(),
                                   out.write.get(), err.write.get());

    // The parent closes the child's ends. While the parent still held the write ends of the output
    // pipes, reads would never reach end of stream.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    setNonBlocking(in.write.get());
    if (out.read.open()) setNonBlocking(out.read.get());
    setNonBlocking(err.read.get());

    RunResult result;
    std::size_t inputSent = 0;
    // Empty input closes standard input at once, so the program sees end of file on its first
    // read.
    if (options.input.empty()) in.write.reset();

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool exited = false;
    bool timedOut = false;
    int waitStatus = 0;

    // Only the output streams keep the loop going; input that is still unsent does not.
    while (out.read.open() || err.read.open()) {
        if (!exited) {
            pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
            if (done == pid) exited = true;
        }
        if (exited) {
            // The program has ended: take what it wrote and stop even when a process it left
            // behind still holds the streams open.
            if (out.read.open()) readSome(out.read.get(), result.out);
            if (err.read.open()) readSome(err.read.get(), result.err);
            break;
        }

        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        // One extra millisecond keeps a remainder rounded down to 0 from turning poll into a busy
        // loop. The poll waits at most 10 ms, so an exit is noticed even while the streams stay
        // open.
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;

        pollfd fds[3];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (out.read.open()) {
            outIndex = static_cast<int>(count);
            fds[count++] = {out.read.get(), POLLIN, 0};
        }
        if (err.read.open()) {
            errIndex = static_cast<int>(count);
            fds[count++] = {err.read.get(), POLLIN, 0};
        }
        if (in.write.open()) {
            inIndex = static_cast<int>(count);
            fds[count++] = {in.write.get(), POLLOUT, 0};
        }
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(remaining, exitCheckMs)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "runProgram: poll");
        }
        if (ready == 0) continue;

        // At end of stream readSome returns false and that stream is closed, which drops it from
        // the next poll.
        if (outIndex >= 0 && fds[outIndex].revents != 0 && !readSome(out.read.get(), result.out)) out.read.reset();
        if (errIndex >= 0 && fds[errIndex].revents != 0 && !readSome(err.read.get(), result.err)) err.read.reset();
        if (inIndex >= 0 && fds[inIndex].revents != 0) {
            for (;;) {
                // Writes as much as the pipe will take. EAGAIN leaves the rest for the next
                // POLLOUT, and inputSent remembers where to resume.
                ssize_t n = ::write(in.write.get(), options.input.data() + inputSent, options.input.size() - inputSent);
                if (n > 0) {
                    inputSent += static_cast<std::size_t>(n);
                    if (inputSent == options.input.size()) {
                        in.write.reset();
                        break;
                    }
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                in.write.reset();  // EPIPE: the program does not read its input
                break;
            }
        }
    }
    // Closing the input here gives the program end of file if it is still reading.
    in.write.reset();
    out.read.reset();
    err.read.reset();

    // The group kill also ends children the program started. The direct kill reaches the program
    // even when it is no longer in that group.
    if (timedOut) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    if (!exited) {
        // A blocking wait reaps the program; after SIGKILL it returns promptly.
        while (::waitpid(pid, &waitStatus, 0) < 0) {
            if (errno != EINTR) throwErrno(errno, "runProgram: waitpid");
        }
    }
    // A timeout always reports 137 (128 + SIGKILL), whatever the actual wait status was.
    result.status = timedOut ? 128 + SIGKILL : exitStatusOf(waitStatus);
    return result;
}

RunResult runPlr(const TempHome& home, const std::vector<std::string>& args, const RunOptions& options) {
    // PLR_TEST_WRAPPER (words split at spaces) runs plr under a tool such as valgrind, which
    // needs the dynamically linked build of the same program.
    const char* wrapper = std::getenv("PLR_TEST_WRAPPER");
    // An unset or empty variable runs the plain binary directly.
    if (!wrapper || !*wrapper) return runProgram(PLR_BINARY, args, home, options);
    std::vector<std::string> words;
    std::istringstream stream(wrapper);
    // Splits at whitespace. For example, "valgrind --error-exitcode=9" runs valgrind with
    // --error-exitcode=9, the dynamic binary, and then the given arguments.
    for (std::string word; stream >> word;) words.push_back(word);
    std::vector<std::string> wrappedArgs(words.begin() + 1, words.end());
    wrappedArgs.push_back(PLR_DYNAMIC_BINARY);
    wrappedArgs.insert(wrappedArgs.end(), args.begin(), args.end());
    RunOptions slower = options;  // a wrapped plr runs many times slower
    // Scales the whole limit: a 30 s timeout becomes 300 s.
    slower.timeout *= 10;
    return runProgram(words.front(), wrappedArgs, home, slower);
}

CopyForOtherUsers::CopyForOtherUsers(const fs::path& program) {
    // mkdtemp replaces the Xs and creates the folder with mode 0700, which openToOthers opens
    // afterwards.
    char pattern[] = "/tmp/plr-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::system_error(errno, std::generic_category(), "CopyForOtherUsers: mkdtemp");
    folder_ = pattern;
    try {
        program_ = folder_ / program.filename();
        fs::copy_file(program, program_);
        const fs::path bundle = program.parent_path() / bundleName;
        // The bundle is copied only when such a folder sits beside the program.
        if (fs::is_directory(bundle)) fs::copy(bundle, folder_ / bundleName, fs::copy_options::recursive);
        openToOthers(folder_);
        for (const auto& entry : fs::recursive_directory_iterator(folder_)) openToOthers(entry.path());
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        throw;
    }
    // Left empty when other users can run the copy.
    unreachable_ = closedToOthers(program_);
}

CopyForOtherUsers::~CopyForOtherUsers() {
    std::error_code ignored;
    // Removal errors are ignored so that the destructor never throws.
    fs::remove_all(folder_, ignored);
}

} // namespace plr::test
