/*
 * Runs a callback in a forked child, and under root first moves the child to a uid of its own that
 * owns the given tree. The child's exit status becomes the return value; failures to change users
 * come back as noUnprivilegedUser, and failures to fork or wait come back as -2.
 */
#include "tests/support/Unprivileged.hpp"

#include <cstdio>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plr::test {

namespace fs = std::filesystem;

int asUnprivileged(const fs::path& tree, const std::function<int()>& body) {
    // Flushing first keeps buffered output from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -2;
    if (child == 0) {
        if (::geteuid() == 0) {
            // The uid is derived from the parent's pid, so pid 1234 gives 3301234, and test
            // processes that run at the same time get different uids; the group uses the same
            // number.
            const uid_t uid = 3300000 + static_cast<uid_t>(::getppid());
            bool given = true;
            if (!tree.empty()) {
                std::error_code error;
                given = ::lchown(tree.c_str(), uid, uid) == 0;
                // lchown changes the owner of each symlink itself rather than its target.
                for (fs::recursive_directory_iterator entry(tree, error), end; given && !error && entry != end;
                     entry.increment(error))
                    given = ::lchown(entry->path().c_str(), uid, uid) == 0;
                given = given && !error;
            }
            // setgroups and setgid must come before setuid, because the process loses the right to
            // call them once it stops being root; exit status 255 reports any failure here.
            if (!given || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(255);
        }
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status) == 255 ? noUnprivilegedUser : WEXITSTATUS(status);
}

} // namespace plr::test
