#pragma once

#include <array>
#include <csignal>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plr {

// While one lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT are only noted (the handler also ends a
// blocking system call early, and passes the signal on to a child that runProcess waits for), so
// that the caller can clean up first; on leaving, a noted signal is raised again and ends the
// process as it would have. Signals that were ignored stay ignored. They nest: an inner one hands
// its signal on to the outer one.
class HeldInterrupts {
public:
    HeldInterrupts();
    ~HeldInterrupts();
    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;

    // The signal noted so far, or 0.
    static int noted();

private:
    static constexpr std::array<int, 4> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    std::array<struct sigaction, signals.size()> previous_{};
};

// What stopIfInterrupted throws.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Throws Interrupted once a held interrupt has been noted, so that work in progress stops.
void stopIfInterrupted();

// Runs `executable` with `arguments` (no shell), inheriting the environment, the working
// directory and standard input; standard output and standard error share one pipe that is
// drained while the child runs. The child runs in this process's own process group, so the
// terminal's keys (Ctrl+C, Ctrl+Z) and the shell's job control reach it as they reach this
// process; where the kernel offers it, the child gets SIGTERM when this process is killed
// outright. Interrupts are held meanwhile: when this process gets SIGINT, SIGTERM, SIGHUP or
// SIGQUIT, the child gets the same signal, so that it can clean up after itself (git removes its
// lock files), and SIGKILL if it has not ended within a few seconds; so does every process that
// it leaves behind and this process adopts (on Linux), each in its turn. The children that this
// process had before the child started are left alone, and none that may not be signalled is
// waited for. The signal ends this process once the caller's hold ends. Returns the output as UTF-8 text (empty when it is not UTF-8) trimmed of
// white space and line breaks at both ends. Throws std::system_error when the child cannot be
// started and CLIError::ioError with the trimmed output when it does not exit with 0.
std::string runProcess(const std::string& executable, const std::vector<std::string>& arguments);

// The same with exactly `environment` ("NAME=value" entries) in place of this process's.
std::string runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment);

// Text without the white space and line breaks at its ends (Unicode space separators, tab,
// line feed to carriage return, next line, line and paragraph separators).
std::string trimmedText(std::string_view text);

} // namespace plr
