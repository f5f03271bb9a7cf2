#pragma once
// The project's thread starts. Linux gives a new thread its creator's credentials: a thread started
// while its creator acts as a person (platform/homefiles ActAs: the person's file-system ids and
// groups, root's capabilities lowered) would keep them for good, with no scope to give them back.
// So no thread is started from such a thread: the start is refused, loudly.
#include <functional>
#include <thread>

namespace lumaris::platform {

// True when the calling thread does its file work as another user than the process's effective
// one (its file-system user id differs, as inside an ActAs scope or in a thread started from one).
bool ActsAsAnotherUser() noexcept;

// For every thread-start helper, on the starting thread before the thread is made: nothing when the
// thread may start one; else writes an error line naming `what` on standard error and throws
// std::system_error (EPERM), which a failed thread start throws too.
void CheckThreadStart(const char* what);

// Starts body on a new thread after CheckThreadStart(what).
std::thread StartThread(const char* what, std::function<void()> body);

}  // namespace lumaris::platform
