// Takes one cross-process lock and holds it until killed, or shows the set at an installer lock's key.
//
//   lockholder <lock>
//   lockholder show <installer lock name>   the set at its key: creator, owner, mode, lock value and
//                                            the last process to change it; "no set" when none
//   lockholder --help
//     bootstrapper | pxb | oqw    the installer lock of that name
//     molt | vx                   the workflow lock that the installer probes
//     okm                         takes one unit of the counting semaphore that the installer probes
//     mutex:<id>                  a SystemLevelMutex with that id
//     sem:<id>:<initialValue>     a SemaphoreLock with that id and initial value (default location)
//     folder:<path>               an exclusive flock on the folder (or file) itself
//
// Uses the platform profile of LUMARIS_PLATFORM_PROFILE, like the installer. Prints "held <lock>"
// on standard output once the lock is held, then waits; exits with 2 when the lock cannot be taken
// (saying why on standard error: "lockholder: <lock> is taken or cannot be made: <why>", after the
// lock code's own lines, "lockholder: <line>") and 64 for a bad argument.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/FoundationLog.h"
#include "foundation/SemaphoreLock.h"
#include "foundation/SysVSemaphore.h"
#include "foundation/SystemLevelMutex.h"
#include "installer/workflow/InstallerLocks.h"
#include "platform/homefiles/ShownPath.h"

namespace {

bool ParseNumber(const std::string& text, uint32_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || value > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

const char kUsage[] =
    "usage: lockholder bootstrapper|pxb|oqw|molt|vx|okm|mutex:<id>|sem:<id>:<initialValue>|folder:<path>\n"
    "       lockholder show bootstrapper|pxb|oqw|molt|vx|okm\n"
    "Takes the lock, prints \"held <lock>\" and waits until killed (exit 2: taken or not made).\n"
    "show: the semaphore set at the lock's key (ftok of the profile's temporary folder): its\n"
    "creator, owner, mode, lock value and the last process that changed it.\n"
    "Uses the platform profile of LUMARIS_PLATFORM_PROFILE.\n";

// The lock code's own lines (a folder refused for the lock's key, ...), one line each on standard error.
int SayOnStderr(int32_t /*level*/, const char* /*module*/, const char* /*className*/, const char* /*file*/,
                const char* /*function*/, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "lockholder: %s\n", lumaris::platform::homefiles::OneLine(text).c_str());
    return 0;
}

// Why a semaphore lock was not taken.
std::string WhyNotTaken(const OOBEUtils::SemaphoreLock& lock, int error) {
    using OOBEUtils::sysv::NotTaken;
    if (lock.Path().empty()) return OOBEUtils::sysv::NotTakenReason(NotTaken::NoKeyFolder, "");
    if (!lock.IsOpen() && lock.MetForeignSet())
        return OOBEUtils::sysv::NotTakenReason(NotTaken::ForeignSet, lock.Path(), lock.ForeignOwner());
    if (!lock.IsOpen())
        return OOBEUtils::sysv::NotTakenReason(NotTaken::CannotOpen, lock.Path(), -1,
                                               error != 0 ? error : lock.OpenError());
    return OOBEUtils::sysv::NotTakenReason(NotTaken::Held, lock.Path());
}

int Usage() {
    std::fputs(kUsage, stderr);
    return 64;
}

bool InstallerLockId(const std::string& name, uint32_t& id) {
    const struct {
        const char* name;
        uint32_t id;
    } locks[] = {
        {"bootstrapper", kBootstrapperLockId}, {"pxb", kPxbLockId},       {"oqw", kOqwInstallationLockId},
        {"molt", kMoltWorkflowLockId},         {"vx", kVxWorkflowLockId}, {"okm", kOkmWorkflowLockId}};
    for (const auto& lock : locks) {
        if (name == lock.name) {
            id = lock.id;
            return true;
        }
    }
    return false;
}

int Show(const std::string& name) {
    uint32_t id = 0;
    if (!InstallerLockId(name, id)) return Usage();
    const std::string folder = OOBEUtils::sysv::LockKeyFolderPath();
    const key_t key = ::ftok(folder.c_str(), static_cast<int>(id));
    const int semId = key == -1 ? -1 : ::semget(key, 0, 0);
    if (semId < 0) {
        std::printf("%s: no set\n", name.c_str());
        return 0;
    }
    struct semid_ds ds {};
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &ds;
    if (::semctl(semId, 0, IPC_STAT, arg) != 0) {
        std::printf("%s: set %d, not readable by this user\n", name.c_str(), semId);
        return 0;
    }
    std::printf("%s: set %d creator %u owner %u mode %03o value %d last changed by pid %d\n", name.c_str(),
                semId, static_cast<unsigned>(ds.sem_perm.cuid), static_cast<unsigned>(ds.sem_perm.uid),
                static_cast<unsigned>(ds.sem_perm.mode & 0777), ::semctl(semId, 0, GETVAL),
                ::semctl(semId, 0, GETPID));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "show") return Show(argv[2]);
    if (argc != 2) return Usage();
    const std::string lock = argv[1];
    OOBEUtils::SetLogger(&SayOnStderr, nullptr);
    std::unique_ptr<OOBEUtils::SystemLevelMutex> mutex;
    std::unique_ptr<OOBEUtils::SemaphoreLock> semaphore;
    std::string why;
    auto takeMutex = [&](uint32_t id) {
        mutex = std::make_unique<OOBEUtils::SystemLevelMutex>(id);
        const bool taken = mutex->Create();
        if (!taken) why = mutex->WhyNotHeld();
        return taken;
    };
    auto takeSemaphore = [&](uint32_t id, uint32_t initialValue) {
        semaphore = std::make_unique<OOBEUtils::SemaphoreLock>(id, initialValue, kInstallerLockFolderKind, "",
                                                               kInstallerLockIndex);
        errno = 0;
        const bool taken = semaphore->TryLock();
        if (!taken) why = WhyNotTaken(*semaphore, errno);
        return taken;
    };

    bool held = false;
    uint32_t id = 0;
    uint32_t initialValue = 0;
    if (lock == "bootstrapper") {
        held = takeMutex(kBootstrapperLockId);
    } else if (lock == "molt") {
        held = takeMutex(kMoltWorkflowLockId);
    } else if (lock == "vx") {
        held = takeMutex(kVxWorkflowLockId);
    } else if (lock == "pxb") {
        held = takeSemaphore(kPxbLockId, kPxbLockInitialValue);
    } else if (lock == "oqw") {
        held = takeSemaphore(kOqwInstallationLockId, kOqwInstallationLockInitialValue);
    } else if (lock == "okm") {
        held = takeSemaphore(kOkmWorkflowLockId, kOkmWorkflowInitialValue);
    } else if (lock.rfind("mutex:", 0) == 0 && ParseNumber(lock.substr(6), id)) {
        held = takeMutex(id);
    } else if (lock.rfind("sem:", 0) == 0) {
        const std::string rest = lock.substr(4);
        const size_t colon = rest.find(':');
        if (colon == std::string::npos || !ParseNumber(rest.substr(0, colon), id) ||
            !ParseNumber(rest.substr(colon + 1), initialValue))
            return Usage();
        held = takeSemaphore(id, initialValue);
    } else if (lock.rfind("folder:", 0) == 0 && lock.size() > 7) {
        const int descriptor = ::open(lock.substr(7).c_str(), O_RDONLY | O_CLOEXEC);
        held = descriptor != -1 && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
        if (!held) why = std::strerror(errno);
    } else {
        return Usage();
    }
    if (!held) {
        std::fprintf(stderr, "lockholder: %s is taken or cannot be made%s\n", lock.c_str(),
                     why.empty() ? "" : (": " + lumaris::platform::homefiles::OneLine(why)).c_str());
        return 2;
    }
    std::printf("held %s\n", lock.c_str());
    std::fflush(stdout);
    for (;;)
        ::pause();
}
