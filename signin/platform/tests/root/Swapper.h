#pragma once
// A child process, as the console user, that keeps exchanging the folder "ZOL" of an open folder with
// a link of the same folder to a target, until it is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace signin_tests {

constexpr uid_t kSwapperUid = 1000;  // the profile's console user when root runs the tests

class Swapper {
public:
    Swapper(const std::string& folder, const std::string& target) {
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(dir, 0) << folder;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on.
            if (::setresgid(kSwapperUid, kSwapperUid, kSwapperUid) != 0 ||
                ::setresuid(kSwapperUid, kSwapperUid, kSwapperUid) != 0)
                ::_exit(2);
            ::mkdirat(dir, "ZOL", 0700);
            if (::symlinkat(target.c_str(), dir, "ZOL.link") != 0) ::_exit(3);
            for (;;)
                ::syscall(SYS_renameat2, dir, "ZOL", dir, "ZOL.link", 2 /* RENAME_EXCHANGE */);
        }
        ::close(dir);
        EXPECT_GT(pid_, 0);
    }
    ~Swapper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // True while the child still runs (it did not fail to set itself up).
    bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace signin_tests
