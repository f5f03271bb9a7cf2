/*
 * Compares the thread's file-system uid with its effective uid and refuses to start a thread when
 * they differ. StartThread runs the check first, so its exception leaves before any std::thread
 * exists.
 */
#include "platform/threads/ThreadStart.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace lumaris::platform {

bool ActsAsAnotherUser() noexcept {
    // An id of -1 changes nothing and answers the current one.
    const uid_t fsuid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    return fsuid != ::geteuid();
}

void CheckThreadStart(const char* what) {
    if (!ActsAsAnotherUser()) return;
    // Printed as well as thrown, so the refusal shows even when a caller catches the exception.
    std::fprintf(stderr,
                 "error: %s: no thread is started while acting as another user (file-system uid %u)\n",
                 what ? what : "thread", static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1))));
    throw std::system_error(EPERM, std::generic_category(), "thread start while acting as another user");
}

std::thread StartThread(const char* what, std::function<void()> body) {
    CheckThreadStart(what);
    return std::thread(std::move(body));
}

}  // namespace lumaris::platform
