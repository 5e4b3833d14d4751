#pragma once

#include <array>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

namespace plr {

// While one lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT are only noted (the handler also ends a
// blocking system call early, and kills the group of a child that runProcess runs), so that the
// caller can clean up first; on leaving, a noted signal is raised again and ends the process as
// it would have. Signals that were ignored stay ignored. They nest: an inner one hands its signal on to
// the outer one.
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

// Runs `executable` with `arguments` (no shell), inheriting the environment, the working
// directory and standard input; standard output and standard error share one pipe that is
// drained while the child runs. The child runs in a process group of its own, and interrupts are
// held meanwhile: when this process gets SIGINT, SIGTERM, SIGHUP or SIGQUIT, the whole group is
// killed and reaped before the signal ends this process, so no child outlives it. When this
// process is in the foreground of its controlling terminal, the child's group takes the
// foreground until the child ends, so that the child can ask the user on the terminal; a child
// ended by SIGINT or SIGQUIT meanwhile (Ctrl+C, Ctrl+\ typed there) counts as that signal sent
// to this process, and a child stopped meanwhile (Ctrl+Z) stops this process too, with the
// terminal back in its group's hands, until the shell continues it. Returns the output as UTF-8
// text (empty when it is not UTF-8) trimmed of white space and line breaks at both ends. Throws
// std::system_error when the child cannot be started and CLIError::ioError with the trimmed
// output when it does not exit with 0.
std::string runProcess(const std::string& executable, const std::vector<std::string>& arguments);

// The same with exactly `environment` ("NAME=value" entries) in place of this process's.
std::string runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment);

// Text without the white space and line breaks at its ends (Unicode space separators, tab,
// line feed to carriage return, next line, line and paragraph separators).
std::string trimmedText(std::string_view text);

} // namespace plr
