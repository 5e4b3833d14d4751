#include "plr/Plugins/ProcessRunner.hpp"

#include "plr/Client/Errors.hpp"

#include <utf8proc.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <array>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace plr {
namespace {

volatile std::sig_atomic_t notedSignal = 0;
// The process group of the child that runProcess waits for, else 0.
volatile std::sig_atomic_t runningGroup = 0;

// The writing end of the pipe that wakes runProcess when a child changes state, else -1.
volatile std::sig_atomic_t childChangeWriter = -1;

void noteInterrupt(int signal) {
    notedSignal = signal;
    if (runningGroup > 0) ::kill(-runningGroup, SIGKILL);
}

void noteChildChange(int) {
    const int savedErrno = errno;
    if (childChangeWriter >= 0) {
        const char change = 0;
        [[maybe_unused]] const ssize_t ignored = ::write(childChangeWriter, &change, 1);
    }
    errno = savedErrno;
}

// While one lives, the processes that a dying child leaves behind become this process's children
// (on Linux), so that they can be reaped too.
class AdoptedOrphans {
public:
#ifdef __linux__
    AdoptedOrphans() {
        ::prctl(PR_GET_CHILD_SUBREAPER, &previous_);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~AdoptedOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, previous_); }

private:
    int previous_ = 0;
#endif
};

// Kills the child's group and reaps every member of it that is this process's child: on Linux
// that is all of them, as this process is their subreaper, so none writes on after the return.
void killAndReapGroup(pid_t group) {
    ::kill(-group, SIGKILL);
    int status = 0;
    while (::waitpid(-group, &status, 0) > 0 || errno == EINTR) {
    }
}

bool trimmable(utf8proc_int32_t c) {
    if (c == '\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const utf8proc_category_t category = utf8proc_category(c);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

bool validUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &c);
        if (length <= 0) return false;
        bytes += length;
        remaining -= length;
    }
    return true;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct Pipe {
    Descriptor reading;
    Descriptor writing;
};

Pipe makePipe(int flags) {
    int ends[2];
#ifdef __APPLE__
    if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    for (const int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        if (flags & O_NONBLOCK) ::fcntl(end, F_SETFL, O_NONBLOCK);
    }
#else
    if (::pipe2(ends, O_CLOEXEC | flags) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
#endif
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// While one lives, every SIGCHLD writes a byte to a pipe, so that a wait for the child's output
// also sees the child stop; the previous SIGCHLD disposition comes back at the end.
class ChildChanges {
public:
    ChildChanges() : pipe_(makePipe(O_NONBLOCK)) {
        childChangeWriter = pipe_.writing.get();
        struct sigaction note{};
        note.sa_handler = noteChildChange;
        sigemptyset(&note.sa_mask);
        ::sigaction(SIGCHLD, &note, &previous_);
    }
    ~ChildChanges() {
        ::sigaction(SIGCHLD, &previous_, nullptr);
        childChangeWriter = -1;
    }
    ChildChanges(const ChildChanges&) = delete;
    ChildChanges& operator=(const ChildChanges&) = delete;

    int get() const { return pipe_.reading.get(); }
    void drain() const {
        std::array<char, 64> bytes;
        while (::read(pipe_.reading.get(), bytes.data(), bytes.size()) > 0) {
        }
    }

private:
    Pipe pipe_;
    struct sigaction previous_{};
};

// Makes `group` the foreground process group of `terminal`, with SIGTTOU blocked meanwhile: a
// process of a background group that sets the foreground is stopped otherwise.
void setForeground(int terminal, pid_t group) {
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, &previous);
    ::tcsetpgrp(terminal, group);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// When this process's group is the foreground of its controlling terminal, the child's group
// takes it over while the child runs, so that a question the child asks on the terminal (a user
// name and password, a passphrase, an unknown host key) reads what the user types instead of
// stopping the child with SIGTTIN; it comes back with giveBack() or at the end of scope.
class TerminalForeground {
public:
    explicit TerminalForeground(pid_t group)
        : group_(group), terminal_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (ours()) handOver();
    }
    ~TerminalForeground() { giveBack(); }
    TerminalForeground(const TerminalForeground&) = delete;
    TerminalForeground& operator=(const TerminalForeground&) = delete;

    // Whether the child's group holds the terminal now.
    bool handed() const { return handed_; }

    // Whether this process's group is the terminal's foreground.
    bool ours() const { return terminal_.get() >= 0 && ::tcgetpgrp(terminal_.get()) == ::getpgrp(); }

    void handOver() {
        setForeground(terminal_.get(), group_);
        handed_ = true;
        // A child that reached the terminal before it was handed over has been stopped.
        ::kill(-group_, SIGCONT);
    }

    void giveBack() {
        if (handed_) setForeground(terminal_.get(), ::getpgrp());
        handed_ = false;
    }

private:
    pid_t group_;
    Descriptor terminal_;
    bool handed_ = false;
};

// Stops this process by `signal`, with its default action, until it is continued. Where a stop
// signal is ignored all the same (valgrind ignores SIGTSTP, SIGTTIN and SIGTTOU), no SIGCONT
// follows the raise, and SIGSTOP stops the process instead.
void stopUntilContinued(int signal) {
    sigset_t continued;
    sigset_t previousMask;
    sigset_t pending;
    sigemptyset(&continued);
    sigaddset(&continued, SIGCONT);
    ::sigprocmask(SIG_BLOCK, &continued, &previousMask);
    const auto takeContinue = [&] {
        sigpending(&pending);
        if (!sigismember(&pending, SIGCONT)) return false;
        int taken = 0;
        sigwait(&continued, &taken);
        return true;
    };
    takeContinue();  // an earlier one
    struct sigaction stop{};
    struct sigaction previous{};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    ::sigaction(signal, &stop, &previous);
    ::raise(signal);
    ::sigaction(signal, &previous, nullptr);
    if (!takeContinue()) ::raise(SIGSTOP);
    ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
}

// The child's group was stopped while it held the terminal (Ctrl+Z typed there): this process
// stops too, by the same signal, as it would have in the same group, after taking the terminal
// back so that the shell gets it. Continued, it continues the child's group, and hands it the
// terminal again when it was continued in the foreground.
void stopWithChild(TerminalForeground& terminal, pid_t group, int signal) {
    terminal.giveBack();
    stopUntilContinued(signal);
    if (terminal.ours())
        terminal.handOver();
    else
        ::kill(-group, SIGCONT);
}

// When the child has stopped while its group holds the terminal, stops this process with it.
void followStop(TerminalForeground& terminal, pid_t child) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WNOHANG) != 0 || info.si_pid != child) return;
    if (terminal.handed()) stopWithChild(terminal, child, info.si_status);
}

[[noreturn]] void launchFailure(int error, const std::string& executable) {
    throw std::system_error(error, std::generic_category(), "cannot start " + executable);
}

// How the child ended: an error of its start, of the wait for it or of the read of its output,
// else its wait status, and the output that it wrote.
struct ChildEnding {
    int spawnError = 0;
    int waitError = 0;
    int readError = 0;
    int status = 0;
    std::string output;
};

// Starts the child and waits for its end with interrupts held. Nothing is thrown meanwhile, so
// that a noted signal is raised again when they end with no exception on its way.
ChildEnding runToEnd(const char* executable, const posix_spawn_file_actions_t& actions,
                     const posix_spawnattr_t& attributes, char* const* argv, char* const* environment,
                     Pipe& outputPipe) {
    const AdoptedOrphans adopted;
    const ChildChanges childChanges;
    const HeldInterrupts interrupts;
    ChildEnding ending;
    pid_t child = -1;
    ending.spawnError = ::posix_spawn(&child, executable, &actions, &attributes, argv, environment);
    if (ending.spawnError != 0) return ending;
    // The child has set its group itself; this makes sure of it before the terminal is handed to
    // that group. It fails with EACCES once the child runs its program and ESRCH once it has
    // ended, both with the group already set.
    ::setpgid(child, child);
    runningGroup = child;
    if (notedSignal != 0) ::kill(-child, SIGKILL);
    TerminalForeground terminal(child);
    outputPipe.writing.reset();  // the child's copies are the only writers left: end of file when it is done

    Descriptor& reading = outputPipe.reading;
    std::array<char, 65536> buffer;
    std::array<pollfd, 2> waits{{{reading.get(), POLLIN, 0}, {childChanges.get(), POLLIN, 0}}};
    for (;;) {
        const int ready = ::poll(waits.data(), waits.size(), -1);
        if (ready < 0 && errno != EINTR) {
            ending.readError = errno;
            break;
        }
        if (notedSignal != 0) break;  // the group is being killed: no need to wait for the end
        if (ready <= 0) continue;
        if (waits[1].revents != 0) {
            childChanges.drain();
            followStop(terminal, child);
        }
        if (waits[0].revents == 0) continue;
        const ssize_t count = ::read(reading.get(), buffer.data(), buffer.size());
        if (count > 0) {
            ending.output.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            if (count < 0) ending.readError = errno;
            break;
        }
    }
    reading.reset();

    while (::waitpid(child, &ending.status, 0) < 0) {
        if (errno != EINTR) {
            ending.waitError = errno;
            break;
        }
    }
    const bool heldTheTerminal = terminal.handed();
    terminal.giveBack();
    // While the child held the terminal, Ctrl+C and Ctrl+\ reached its group alone: they were
    // meant for this process as much, and end it as they end every command.
    const bool keyboardInterrupt =
        WIFSIGNALED(ending.status) && (WTERMSIG(ending.status) == SIGINT || WTERMSIG(ending.status) == SIGQUIT);
    if (ending.waitError == 0 && heldTheTerminal && keyboardInterrupt && notedSignal == 0)
        notedSignal = WTERMSIG(ending.status);
    if (notedSignal != 0) killAndReapGroup(child);
    runningGroup = 0;
    return ending;
}

std::string runProcessWith(const std::string& executable, const std::vector<std::string>& arguments,
                           char* const* environment) {
    Pipe outputPipe = makePipe(0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outputPipe.writing.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputPipe.writing.get(), STDERR_FILENO);

    // The child starts with nothing blocked and a default SIGPIPE, whatever this process has
    // set up for itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    const ChildEnding ending = runToEnd(executable.c_str(), actions, attributes, argv.data(), environment, outputPipe);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (ending.spawnError != 0) launchFailure(ending.spawnError, executable);
    if (ending.waitError != 0) throw std::system_error(ending.waitError, std::generic_category(), "waitpid");
    if (ending.readError != 0)
        throw std::system_error(ending.readError, std::generic_category(), "reading the output of " + executable);

    const std::string text = validUTF8(ending.output) ? trimmedText(ending.output) : std::string();
    if (!WIFEXITED(ending.status) || WEXITSTATUS(ending.status) != 0) throw CLIError::ioError(text);
    return text;
}

} // namespace

HeldInterrupts::HeldInterrupts() {
    struct sigaction note{};
    note.sa_handler = noteInterrupt;
    sigemptyset(&note.sa_mask);
    for (std::size_t i = 0; i < signals.size(); ++i) {
        ::sigaction(signals[i], nullptr, &previous_[i]);
        if (previous_[i].sa_handler != SIG_IGN) ::sigaction(signals[i], &note, nullptr);
    }
}

HeldInterrupts::~HeldInterrupts() {
    for (std::size_t i = 0; i < signals.size(); ++i) ::sigaction(signals[i], &previous_[i], nullptr);
    const int signal = notedSignal;
    notedSignal = 0;
    if (signal != 0) ::raise(signal);
}

int HeldInterrupts::noted() {
    return notedSignal;
}

std::string trimmedText(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t begin = 0;
    while (begin < text.size()) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t length =
            utf8proc_iterate(bytes + begin, static_cast<utf8proc_ssize_t>(text.size() - begin), &c);
        if (length <= 0 || !trimmable(c)) break;
        begin += static_cast<std::size_t>(length);
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes + start, static_cast<utf8proc_ssize_t>(end - start), &c);
        if (length != static_cast<utf8proc_ssize_t>(end - start) || !trimmable(c)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string runProcess(const std::string& executable, const std::vector<std::string>& arguments) {
    return runProcessWith(executable, arguments, environ);
}

std::string runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    return runProcessWith(executable, arguments, envp.data());
}

} // namespace plr
