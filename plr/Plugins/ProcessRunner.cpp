#include "plr/Plugins/ProcessRunner.hpp"

#include "plr/Client/Errors.hpp"
#include "plr/Files/FileDescriptor.hpp"

#include <utf8proc.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

extern char** environ;

namespace plr {
namespace {

using Clock = std::chrono::steady_clock;

// How long an interrupted child may take to end by the signal that this process got before it is
// killed: git needs a moment to remove its lock files.
constexpr auto childGrace = std::chrono::seconds(3);
// How often the children are listed while an interrupted child's processes are ended.
constexpr int adoptionCheckMs = 50;

volatile std::sig_atomic_t notedSignal = 0;
// The child that runProcess waits for, while it may still be signalled, else 0.
volatile std::sig_atomic_t runningChild = 0;
// The writing end of the pipe that wakes runProcess when a child changes state or an interrupt
// comes, else -1.
volatile std::sig_atomic_t wakeWriter = -1;

void wake() {
    if (wakeWriter < 0) return;
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeWriter, &byte, 1);
}

void noteInterrupt(int signal) {
    const int savedErrno = errno;
    notedSignal = signal;
    if (runningChild > 0) ::kill(runningChild, signal);
    wake();
    errno = savedErrno;
}

void noteChildChange(int) {
    const int savedErrno = errno;
    wake();
    errno = savedErrno;
}

// While one lives, the processes that a dying child leaves behind become this process's children
// (on Linux), so that they can be ended and reaped too.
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

struct Pipe {
    FileDescriptor reading;
    FileDescriptor writing;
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
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// While one lives, every SIGCHLD and every held interrupt writes a byte to a pipe, so that a wait
// for the child's output also sees the child end and the interrupt come; the previous SIGCHLD
// disposition comes back at the end.
class Wakeups {
public:
    Wakeups() : pipe_(makePipe(O_NONBLOCK)) {
        wakeWriter = pipe_.writing.get();
        struct sigaction note{};
        note.sa_handler = noteChildChange;
        sigemptyset(&note.sa_mask);
        ::sigaction(SIGCHLD, &note, &previous_);
    }
    ~Wakeups() {
        ::sigaction(SIGCHLD, &previous_, nullptr);
        wakeWriter = -1;
    }
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;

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

int millisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

// The processes whose parent is this process, as /proc lists them now.
std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> children;
#ifdef __linux__
    const pid_t self = ::getpid();
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return children;
    while (const dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const FileDescriptor stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        std::array<char, 512> text{};
        const ssize_t got = stat.get() < 0 ? -1 : ::read(stat.get(), text.data(), text.size() - 1);
        if (got <= 0) continue;
        // "pid (name) state ppid ...": the name may hold anything, so the fields after it are
        // found from its last ")".
        const std::string_view line(text.data(), static_cast<std::size_t>(got));
        const auto close = line.rfind(')');
        if (close == std::string_view::npos || close + 4 >= line.size()) continue;
        const long parent = std::strtol(text.data() + close + 4, nullptr, 10);
        if (parent == self) children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(processes);
#endif
    return children;
}

// A process that has been given the signal that this process got, and the moment from which it
// is killed instead.
struct Signalled {
    pid_t pid;
    Clock::time_point killAt;
    bool killed = false;

    explicit Signalled(pid_t process) : pid(process), killAt(Clock::now() + childGrace) {}

    void killIfOverdue() {
        if (killed || Clock::now() < killAt) return;
        ::kill(pid, SIGKILL);
        killed = true;
    }
    // How long until it is due to be killed (-1: killed already).
    int millisecondsLeft() const { return killed ? -1 : millisecondsUntil(killAt); }
};

// What an interrupted child left behind and this process adopted (git merge, when git pull has
// ended, and what it ran): each gets the signal that this process got as soon as it is seen, so
// that it can clean up as the child could (git's lock files), and SIGKILL once it has had the
// child's grace; what ends is reaped. The children that this process had before the child
// started (a launcher's, inherited through exec) are not the child's and are left alone; one that
// may not be signalled (another user's) is not waited for.
class Leftovers {
public:
    explicit Leftovers(std::vector<pid_t> earlier) : earlier_(std::move(earlier)) {
        std::sort(earlier_.begin(), earlier_.end());
    }

    // Reaps those that have ended first, so that what they left behind, adopted before they could
    // be reaped, is in the listing that follows; `child`, the runner's own child, is left to it.
    void advance(int signal, pid_t child) {
        std::erase_if(pending_, [](const Signalled& process) {
            int status = 0;
            pid_t reaped = 0;
            while ((reaped = ::waitpid(process.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
            }
            return reaped != 0;  // reaped, or no child of this process any longer
        });
        for (const pid_t pid : childrenOfThisProcess()) {
            if (pid == child || known(pid)) continue;
            if (::kill(pid, signal) == 0)
                pending_.emplace_back(pid);
            else if (errno == EPERM)
                unreachable_.push_back(pid);
        }
        for (Signalled& process : pending_) process.killIfOverdue();
    }

    bool done() const { return pending_.empty(); }

    // How long until the next one is due to be killed (-1: none is).
    int millisecondsLeft() const {
        int left = -1;
        for (const Signalled& process : pending_)
            if (const int due = process.millisecondsLeft(); due >= 0 && (left < 0 || due < left)) left = due;
        return left;
    }

private:
    bool known(pid_t pid) const {
        return std::binary_search(earlier_.begin(), earlier_.end(), pid) ||
               std::find(unreachable_.begin(), unreachable_.end(), pid) != unreachable_.end() ||
               std::any_of(pending_.begin(), pending_.end(), [&](const Signalled& process) { return process.pid == pid; });
    }

    std::vector<pid_t> earlier_;
    std::vector<pid_t> unreachable_;
    std::vector<Signalled> pending_;
};

[[noreturn]] void launchFailure(int error, const std::string& executable) {
    throw std::system_error(error, std::generic_category(), "cannot start " + executable);
}

// What the child runs between fork and its program: only async-signal-safe calls. Signals
// handled here are the child's by default (SIGPIPE and SIGXFSZ too, which this process ignores
// for itself), other ignored ones stay ignored; nothing is blocked once the program runs. When the program cannot run, its
// errno goes down `failure`.
[[noreturn]] void becomeChild(const char* executable, char* const* argv, char* const* environment, int output,
                              int failure, pid_t parent) {
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action{};
        if (signal == SIGKILL || signal == SIGSTOP || ::sigaction(signal, nullptr, &action) != 0) continue;
        if (action.sa_handler == SIG_DFL || (action.sa_handler == SIG_IGN && signal != SIGPIPE && signal != SIGXFSZ)) continue;
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        if (output == stream)
            ::fcntl(stream, F_SETFD, 0);
        else
            ::dup2(output, stream);
    }
#ifdef __linux__
    // Ended when this process dies, by a signal that git handles as an interrupt (it removes its
    // lock files), as SIGKILL leaves this process no way to pass one on. Had this process died
    // before this line, the child was adopted already and stops here.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
#else
    (void)parent;
#endif
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(executable, argv, environment);
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(failure, &error, sizeof error);
    ::_exit(127);
}

// Starts the child, with every signal blocked until it is `runningChild`, so that none is
// handled in the child or missed by it. Returns its process id, or -1 with `error` set.
pid_t startChild(const char* executable, char* const* argv, char* const* environment, int output,
                 Pipe& failure, int& error) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) becomeChild(executable, argv, environment, output, failure.writing.get(), parent);
    error = child < 0 ? errno : 0;
    if (child > 0) runningChild = child;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    failure.writing.reset();
    if (child < 0) return -1;

    int childError = 0;
    ssize_t got = 0;
    while ((got = ::read(failure.reading.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof childError)) return child;  // closed by the start of its program
    runningChild = 0;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    error = childError;
    return -1;
}

// How the child ended: an error of its start, of the wait for it or of the read of its output,
// else its wait status, and the output that it wrote.
struct ChildEnding {
    int startError = 0;
    int waitError = 0;
    int readError = 0;
    int status = 0;
    std::string output;
};

// Whether the child has ended; then it is reaped into `ending`. It stops being `runningChild`
// before it is reaped, so that an interrupt never signals another process that takes its id.
bool reapedIfEnded(pid_t child, ChildEnding& ending) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) return false;
        ending.waitError = errno;
        runningChild = 0;
        return true;
    }
    if (info.si_pid != child) return false;
    runningChild = 0;
    while (::waitpid(child, &ending.status, 0) < 0) {
        if (errno != EINTR) {
            ending.waitError = errno;
            break;
        }
    }
    return true;
}

// Starts the child and waits for its end with interrupts held. Nothing is thrown meanwhile, so
// that a noted signal is raised again when they end with no exception on its way.
ChildEnding runToEnd(const char* executable, char* const* argv, char* const* environment, Pipe& outputPipe,
                     Pipe& failurePipe) {
    const AdoptedOrphans adopted;
    const Wakeups wakeups;
    const HeldInterrupts interrupts;
    // Listed before the child starts: none of them is the child's to end.
    Leftovers leftovers(childrenOfThisProcess());
    ChildEnding ending;
    const pid_t child =
        startChild(executable, argv, environment, outputPipe.writing.get(), failurePipe, ending.startError);
    outputPipe.writing.reset();  // the child's copies are the only writers left: end of file when it is done
    if (child < 0) return ending;

    FileDescriptor& reading = outputPipe.reading;
    std::array<char, 65536> buffer;
    bool childEnded = false;
    bool outputEnded = false;
    std::optional<Signalled> interrupted;  // the child's, once the handler has passed an interrupt on
    for (;;) {
        if (!childEnded) childEnded = reapedIfEnded(child, ending);
        const int signal = notedSignal;
        int waitMs = -1;
        if (signal == 0) {
            if (childEnded && outputEnded) break;
        } else {
            if (!childEnded) {
                if (!interrupted) interrupted.emplace(child);
                interrupted->killIfOverdue();
                waitMs = interrupted->millisecondsLeft();
            }
            leftovers.advance(signal, childEnded ? 0 : child);
            // Output that only an unreachable one may still write is not waited for.
            if (childEnded && leftovers.done()) break;
            // Adoptions send no SIGCHLD: the children are listed again a moment later.
            for (const int due : {leftovers.millisecondsLeft(), adoptionCheckMs})
                if (due >= 0 && (waitMs < 0 || due < waitMs)) waitMs = due;
        }
        std::array<pollfd, 2> waits{{{outputEnded ? -1 : reading.get(), POLLIN, 0}, {wakeups.get(), POLLIN, 0}}};
        if (::poll(waits.data(), waits.size(), waitMs) < 0) {
            if (errno == EINTR) continue;
            ending.readError = errno;
            outputEnded = true;
            continue;
        }
        if (waits[1].revents != 0) wakeups.drain();
        if (waits[0].revents == 0) continue;
        const ssize_t count = ::read(reading.get(), buffer.data(), buffer.size());
        if (count > 0) {
            ending.output.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            if (count < 0) ending.readError = errno;
            outputEnded = true;
        }
    }
    reading.reset();
    return ending;
}

std::string runProcessWith(const std::string& executable, const std::vector<std::string>& arguments,
                           char* const* environment) {
    Pipe outputPipe = makePipe(0);
    Pipe failurePipe = makePipe(0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const ChildEnding ending =
        runToEnd(executable.c_str(), argv.data(), environment, outputPipe, failurePipe);
    if (ending.startError != 0) launchFailure(ending.startError, executable);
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

void stopIfInterrupted() {
    if (notedSignal != 0) throw Interrupted();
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
