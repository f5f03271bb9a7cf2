#pragma once
// Bounded waits on a child process: for its end (past the bound the child is killed and reaped, so
// that no process outlives the test that started it) and for what it writes to a pipe.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "testing/support/Wait.h"

namespace lumaris::testing {

// waitpid(pid, status, 0) with a bound: returns what waitpid returned; throws WaitTimeout naming
// `what` when the child has not ended in time.
pid_t WaitForExit(pid_t pid, int* status, std::string_view what, std::chrono::milliseconds bound = kWaitBound);

// The same for threads other than the test's own and for destructors: false when the bound passed
// (the child is then killed and reaped, and *status says so).
bool WaitForExitQuietly(pid_t pid, int* status, std::chrono::milliseconds bound = kWaitBound);

// One read(fd, buffer, size) that waits at most the bound for something to read (or the end of the
// stream): returns what read returned; throws WaitTimeout naming `what` when nothing came in time.
ssize_t ReadWithin(int fd, void* buffer, size_t size, std::string_view what,
                   std::chrono::milliseconds bound = kWaitBound);

}  // namespace lumaris::testing
