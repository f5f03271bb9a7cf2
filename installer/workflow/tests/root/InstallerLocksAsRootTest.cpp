// Root's installer locks against semaphore sets that another local user (2002) made, holds or
// changed at the locks' keys, beside the sets of the console user's and root's own installers: a
// set of anyone else never stops root's install, and a lock a live installer holds still does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/SemaphoreLock.h"
#include "foundation/SystemLevelMutex.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/InstallerLocks.h"
#include "testing/support/ChildWait.h"
#include "testing/support/LockHolder.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/Wait.h"

namespace {

using lumaris::testing::LockHolder;
using lumaris::testing::ProfileScope;

constexpr uid_t kConsole = 1000;  // the profile's console user when root runs the tests
constexpr uid_t kOther = 2002;    // a second local user

enum class Lock { Bootstrapper, Pxb, Oqw, Molt, Vx, Okm };

struct LockInfo {
    const char* name;  // as lockholder names it
    uint32_t id;
    int count;      // semaphores in its set
    int freeValue;  // of the lock semaphore (number 0)
    bool taken;     // root takes it (otherwise root only probes it)
    uint32_t busyStatus;
};

LockInfo Info(Lock lock) {
    switch (lock) {
        case Lock::Bootstrapper:
            return {"bootstrapper", kBootstrapperLockId, 1, 1, true, kLockStatusBootstrapperBusy};
        case Lock::Pxb:
            return {"pxb", kPxbLockId, 2, 1, true, kLockStatusPxbBusy};
        case Lock::Oqw:
            return {"oqw", kOqwInstallationLockId, 2, 1, true, kLockStatusAcquired};
        case Lock::Molt:
            return {"molt", kMoltWorkflowLockId, 1, 1, false, kLockStatusMoltWorkflow};
        case Lock::Vx:
            return {"vx", kVxWorkflowLockId, 1, 1, false, kLockStatusVxWorkflow};
        case Lock::Okm:
            return {"okm", kOkmWorkflowLockId, 2, 255, false, kLockStatusOkmWorkflow};
    }
    return {};
}

// Who puts a set at the key before root's run, and how.
enum class Maker {
    Raw,        // a process of `user` makes it with semget and SETVAL and ends
    RawHeld,    // the same, then takes the lock (SEM_UNDO) and stays alive
    Installer,  // a live lockholder of `user` (the project's own lock code) holds the lock
    Ended,      // the same, killed before root runs: the set it left behind
};

// What another user does to the set at the key.
enum class Tamper { None, Take, Free };

struct Row {
    const char* name;
    Lock lock;
    Maker maker;
    uid_t user;
    int mode;       // of a Raw set
    bool free;      // a Raw set's lock is left free (else taken)
    Tamper tamper;  // by the other user, before root runs
    bool runs;      // root's install goes on (else: refused as "another installer runs")
};

// fork, become `uid`, run `body`, exit with its result.
template <typename Body>
pid_t Spawn(uid_t uid, int readyFd, Body body) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(90);
    ::_exit(body(readyFd));
}

int Finish(pid_t pid) {
    int status = 0;
    if (lumaris::testing::WaitForExit(pid, &status, "a set maker") != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstallerLocksAsRoot : public ::testing::Test {
protected:
    void TearDown() override { EndRow(); }

    std::string Tmp() const { return scope_->Root() + "/tmp"; }
    key_t Key(Lock lock) const { return ::ftok(Tmp().c_str(), static_cast<int>(Info(lock).id)); }

    // A fresh profile whose key folder names no set yet (sets outlive the tests that made them).
    void StartRow() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            scope_.emplace();
            for (const std::string& folder : {scope_->Dir(), scope_->Root()})
                ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
            ASSERT_EQ(::chmod(scope_->ProfilePath().c_str(), 0644), 0);
            std::filesystem::create_directories(Tmp());
            ASSERT_EQ(::chmod(Tmp().c_str(), 01777), 0);
            bool unused = true;
            for (Lock lock : {Lock::Bootstrapper, Lock::Pxb, Lock::Oqw, Lock::Molt, Lock::Vx, Lock::Okm})
                unused = unused && ::semget(Key(lock), 0, 0) < 0;
            if (unused) return;
            scope_.reset();
        }
        FAIL() << "no temporary folder with unused semaphore keys";
    }

    void EndRow() {
        for (pid_t pid : live_) {
            ::kill(pid, SIGKILL);
            int status = 0;
            lumaris::testing::WaitForExitQuietly(pid, &status);
        }
        live_.clear();
        if (!scope_) return;
        for (Lock lock : {Lock::Bootstrapper, Lock::Pxb, Lock::Oqw, Lock::Molt, Lock::Vx, Lock::Okm}) {
            const int id = ::semget(Key(lock), 0, 0);
            if (id >= 0) ::semctl(id, 0, IPC_RMID);
        }
        scope_.reset();
    }

    // A process of `uid` makes the set at the lock's key itself; held: it takes the lock and lives on.
    void MakeRaw(Lock lock, uid_t uid, int mode, bool free, bool held) {
        const LockInfo info = Info(lock);
        const key_t key = Key(lock);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = Spawn(uid, ready[1], [&](int fd) {
            const int id = ::semget(key, info.count, IPC_CREAT | IPC_EXCL | mode);
            if (id < 0) return 1;
            if (::semctl(id, 0, SETVAL, free || held ? info.freeValue : info.freeValue - 1) != 0) return 2;
            // A user count (of a lock with one) that says somebody has the set open keeps it alive.
            if (info.count > 1 && ::semctl(id, 1, SETVAL, 1) != 0) return 3;
            if (held) {
                struct sembuf op {
                    0, -1, SEM_UNDO
                };
                if (::semop(id, &op, 1) != 0) return 4;
                if (::write(fd, "h", 1) != 1) return 5;
                for (;;)
                    ::pause();
            }
            return 0;
        });
        ::close(ready[1]);
        ASSERT_GT(pid, 0);
        if (held) {
            live_.push_back(pid);
            char c = 0;
            EXPECT_EQ(lumaris::testing::ReadWithin(ready[0], &c, 1, "the other user's holder"), 1);
        } else {
            EXPECT_EQ(Finish(pid), 0);
        }
        ::close(ready[0]);
    }

    // lockholder, run as `uid`, holds the lock with the project's own code.
    pid_t RunInstaller(Lock lock, uid_t uid) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        const std::string tool = lumaris::testing::LockHolderTool();
        const std::string name = Info(lock).name;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(90);
            ::execl(tool.c_str(), tool.c_str(), name.c_str(), static_cast<char*>(nullptr));
            ::_exit(91);
        }
        ::close(out[1]);
        live_.push_back(pid);
        char buffer[64] = {};
        const ssize_t n = lumaris::testing::ReadWithin(out[0], buffer, sizeof buffer - 1, "lockholder");
        ::close(out[0]);
        EXPECT_GT(n, 0) << "lockholder as " << uid << " did not hold " << name;
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0u).rfind("held ", 0), 0u);
        return pid;
    }

    void Kill(pid_t pid) {
        ::kill(pid, SIGKILL);
        int status = 0;
        lumaris::testing::WaitForExitQuietly(pid, &status);
        std::erase(live_, pid);
    }

    // The other user sets the lock of whatever set is at the key (failures are the point).
    void Change(Lock lock, Tamper tamper) {
        if (tamper == Tamper::None) return;
        const LockInfo info = Info(lock);
        const key_t key = Key(lock);
        const int value = tamper == Tamper::Free ? info.freeValue : 0;
        const pid_t pid = Spawn(kOther, -1, [&](int) {
            const int id = ::semget(key, 0, 0);
            return id >= 0 && ::semctl(id, 0, SETVAL, value) == 0 ? 0 : 1;
        });
        Finish(pid);
    }

    // Root's install: the lock steps of a windowed run, then the installation lock.
    struct Install {
        std::vector<std::string> events;
        std::unique_ptr<InstallerLocks> locks;
        bool runs = false;
        uint32_t status = 0;

        Install() {
            InstallerLockHooks hooks;
            hooks.setErrorDetail = [this](const std::string& d) { events.push_back("detail " + d); };
            hooks.handleError = [this](uint32_t code, int) {
                events.push_back("error " + std::to_string(code));
            };
            hooks.sleep = [](std::chrono::milliseconds) {};
            locks = std::make_unique<InstallerLocks>(hooks);
            const bool acquired = locks->acquire({false, false});
            status = locks->status();
            runs = acquired && locks->acquireOqwInstallationLock();
        }
        Install(const Install&) = delete;
        Install& operator=(const Install&) = delete;

        std::string Explain() const {
            std::string text = runs ? "runs" : "refused";
            text += " (status " + std::to_string(status) + ")";
            for (const auto& e : events)
                text += "; " + e;
            return text;
        }
    };

    std::optional<ProfileScope> scope_;
    std::vector<pid_t> live_;
};

TEST_F(InstallerLocksAsRoot, OnlyInstallersOfRootOrTheConsoleUserStopAnInstall) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the sets belong to other users";
    std::vector<Row> rows;
    for (Lock lock : {Lock::Bootstrapper, Lock::Pxb, Lock::Oqw, Lock::Molt, Lock::Vx, Lock::Okm}) {
        rows.push_back({"another user's set, open to all, free", lock, Maker::Raw, kOther, 0666, true,
                        Tamper::None, true});
        rows.push_back({"another user's set, its lock held by a live process", lock, Maker::RawHeld, kOther,
                        0600, false, Tamper::None, true});
        rows.push_back({"another user's set, its lock left taken", lock, Maker::Raw, kOther, 0666, false,
                        Tamper::None, true});
        rows.push_back({"root's set left by an ended installer; another user takes its lock", lock,
                        Maker::Ended, 0, 0, true, Tamper::Take, true});
        rows.push_back({"a live installer of root holds it; another user frees it", lock, Maker::Installer, 0,
                        0, true, Tamper::Free, false});
        rows.push_back({"a live installer of the console user holds it; another user frees it", lock,
                        Maker::Installer, kConsole, 0, true, Tamper::Free, false});
    }
    for (Lock lock : {Lock::Bootstrapper, Lock::Pxb}) {
        rows.push_back({"root's set of an earlier build, open to all; another user takes its lock", lock,
                        Maker::Raw, 0, 0666, true, Tamper::Take, true});
        rows.push_back({"the console user's set left by its ended installer; another user takes its lock",
                        lock, Maker::Ended, kConsole, 0, true, Tamper::Take, true});
        rows.push_back({"the console user's own private set, free", lock, Maker::Raw, kConsole, 0600, true,
                        Tamper::None, true});
        rows.push_back({"root's private set, its lock left taken by a process that is gone", lock, Maker::Raw,
                        0, 0600, false, Tamper::None, true});
    }

    for (const Row& row : rows) {
        const LockInfo info = Info(row.lock);
        SCOPED_TRACE(std::string(info.name) + ": " + row.name);
        StartRow();
        if (HasFatalFailure()) return;
        switch (row.maker) {
            case Maker::Raw:
                MakeRaw(row.lock, row.user, row.mode, row.free, false);
                break;
            case Maker::RawHeld:
                MakeRaw(row.lock, row.user, row.mode, false, true);
                break;
            case Maker::Installer:
                RunInstaller(row.lock, row.user);
                break;
            case Maker::Ended:
                Kill(RunInstaller(row.lock, row.user));
                break;
        }
        Change(row.lock, row.tamper);

        const int before = ::semget(Key(row.lock), 0, 0);
        ModuleLogCapture log;
        auto first = std::make_unique<Install>();
        if (row.runs) {
            EXPECT_TRUE(first->runs) << first->Explain();
        } else {
            EXPECT_FALSE(first->runs) << first->Explain();
            EXPECT_EQ(first->status, info.busyStatus) << first->Explain();
        }
        // Root says whose set it replaced.
        if (info.taken && row.user == kOther) {
            bool named = false;
            for (const auto& line : log.All())
                named = named || (line.level == 40 && line.message.find("uid 2002") != std::string::npos);
            EXPECT_TRUE(named) << "no log line names the other user";
        }
        // A set of root or the console user that nobody tampered with is used as it is.
        if (row.maker == Maker::Raw && row.user == kConsole) {
            EXPECT_EQ(::semget(Key(row.lock), 0, 0), before) << "the console user's set was replaced";
        }
        if (first->runs) {
            // Nobody else can undo it: a lock root holds stays held against another user freeing
            // it, and a probe's set another user takes afterwards does not stop the next install.
            if (info.taken) {
                Change(row.lock, Tamper::Free);
                EXPECT_FALSE(LockHolder(info.name).Held()) << "another installer took the lock root holds";
            } else {
                Change(row.lock, Tamper::Take);
                first.reset();
                Install next;
                EXPECT_TRUE(next.runs) << "the next install: " << next.Explain();
            }
        }
        first.reset();
        EndRow();
    }
}

}  // namespace

namespace {

// The console user's own installer (without root) may not remove another user's set: it refuses
// the lock, names the set's user, and leaves the set; its own set it uses.
TEST_F(InstallerLocksAsRoot, TheConsoleUsersOwnInstallerRefusesAnotherUsersSetAndSaysWhose) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the sets belong to other users";
    for (Lock lock : {Lock::Bootstrapper, Lock::Pxb}) {
        const LockInfo info = Info(lock);
        SCOPED_TRACE(info.name);
        StartRow();
        if (HasFatalFailure()) return;
        MakeRaw(lock, kOther, 0600, true, false);
        const int foreign = ::semget(Key(lock), 0, 0);
        ASSERT_GE(foreign, 0);
        const pid_t pid = Spawn(kConsole, -1, [&](int) {
            if (lock == Lock::Bootstrapper) {
                OOBEUtils::SystemLevelMutex mutex(info.id);
                if (mutex.Create()) return 1;
                if (!mutex.MetForeignSet() || mutex.ReplacedForeignSet()) return 2;
                return mutex.ForeignOwner() == kOther ? 0 : 3;
            }
            OOBEUtils::SemaphoreLock semaphore(info.id, 1, kInstallerLockFolderKind, "", kInstallerLockIndex);
            if (semaphore.TryLock()) return 1;
            if (!semaphore.MetForeignSet() || semaphore.ReplacedForeignSet()) return 2;
            return semaphore.ForeignOwner() == kOther ? 0 : 3;
        });
        EXPECT_EQ(Finish(pid), 0);
        EXPECT_EQ(::semget(Key(lock), 0, 0), foreign) << "the other user's set was changed";
        EndRow();
    }
}

}  // namespace

namespace {

// The lock objects of one of root's installers, in this process.
class RootHolder {
public:
    explicit RootHolder(Lock lock) {
        const LockInfo info = Info(lock);
        if (lock == Lock::Bootstrapper) {
            mutex_ = std::make_unique<OOBEUtils::SystemLevelMutex>(info.id);
            held_ = mutex_->Create();
        } else {
            semaphore_ = std::make_unique<OOBEUtils::SemaphoreLock>(info.id, 1, kInstallerLockFolderKind, "",
                                                                    kInstallerLockIndex);
            held_ = semaphore_->TryLock();
        }
    }
    bool Held() const { return held_; }
    bool Release() {
        if (!held_) return true;
        held_ = false;
        return mutex_ ? mutex_->Release() : semaphore_->Unlock();
    }

private:
    std::unique_ptr<OOBEUtils::SystemLevelMutex> mutex_;
    std::unique_ptr<OOBEUtils::SemaphoreLock> semaphore_;
    bool held_ = false;
};

// The creator and owner of the set at key; false when there is none.
bool SetUsers(key_t key, uid_t& creator, uid_t& owner) {
    const int id = ::semget(key, 0, 0);
    struct semid_ds ds {};
    if (id < 0 || ::semctl(id, 0, IPC_STAT, &ds) != 0) return false;
    creator = ds.sem_perm.cuid;
    owner = ds.sem_perm.uid;
    return true;
}

}  // namespace

// Nothing another user does to a set lets two of root's holders hold at once: root's holder never
// holds through another user's private (0600) free set at the key (the set there is then one of
// root or the console user), and the console user, who may change root's sets, setting a held lock
// free lets no second holder of root's in.
TEST_F(InstallerLocksAsRoot, NoSetAnotherUserLaysOutOrFreesLetsTwoOfRootsHoldersIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the sets belong to other users";
    struct Row {
        const char* name;
        bool privateSetFirst;  // the other user lays out its private free set before root
        uid_t freedBy;         // who then sets the held lock free
    };
    const Row rows[] = {
        {"another user's private free set, that user frees it", true, kOther},
        {"root's set, the console user frees it", false, kConsole},
    };
    for (const Row& row : rows) {
        for (Lock lock : {Lock::Bootstrapper, Lock::Pxb, Lock::Oqw}) {
            const LockInfo info = Info(lock);
            SCOPED_TRACE(std::string(info.name) + ": " + row.name);
            StartRow();
            if (HasFatalFailure()) return;
            if (row.privateSetFirst) MakeRaw(lock, kOther, 0600, true, false);
            RootHolder first(lock);
            ASSERT_TRUE(first.Held());
            uid_t creator = 0;
            uid_t owner = 0;
            ASSERT_TRUE(SetUsers(Key(lock), creator, owner));
            EXPECT_NE(creator, kOther) << "root holds the lock in another user's set";
            EXPECT_NE(owner, kOther) << "root holds the lock in another user's set";
            const key_t key = Key(lock);
            const pid_t freer = Spawn(row.freedBy, -1, [&](int) {
                const int id = ::semget(key, 0, 0);
                return id >= 0 && ::semctl(id, 0, SETVAL, info.freeValue) == 0 ? 0 : 1;
            });
            // The console user shares root's sets and may change them; nobody else may.
            EXPECT_EQ(Finish(freer), row.freedBy == kConsole ? 0 : 1);
            RootHolder second(lock);
            EXPECT_FALSE(second.Held()) << "two of root's holders at once";
            EXPECT_TRUE(first.Release());
            EndRow();
        }
    }
}

// Another user making a 0666 set at the key again whenever it is gone never costs root its lock:
// each of root's takes succeeds, and two of root's holders never hold at once.
TEST_F(InstallerLocksAsRoot, AnotherUserRemakingASetInALoopNeverCostsRootItsLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the sets belong to other users";
    for (Lock lock : {Lock::Bootstrapper, Lock::Pxb, Lock::Oqw}) {
        const LockInfo info = Info(lock);
        SCOPED_TRACE(info.name);
        StartRow();
        if (HasFatalFailure()) return;
        const key_t key = Key(lock);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t squatter = Spawn(kOther, ready[1], [&](int fd) {
            bool told = false;
            for (;;) {
                if (::semget(key, 0, 0) >= 0) continue;
                const int id = ::semget(key, info.count, IPC_CREAT | IPC_EXCL | 0666);
                if (id >= 0) ::semctl(id, 0, SETVAL, info.freeValue);
                if (!told && id >= 0) told = ::write(fd, "s", 1) == 1;
            }
            return 0;
        });
        ASSERT_GT(squatter, 0);
        live_.push_back(squatter);
        ::close(ready[1]);
        char c = 0;
        EXPECT_EQ(lumaris::testing::ReadWithin(ready[0], &c, 1, "the squatter"), 1);
        ::close(ready[0]);
        int refused = 0;
        int together = 0;
        for (int i = 0; i < 100; ++i) {
            RootHolder first(lock);
            if (!first.Held()) {
                ++refused;
                continue;
            }
            RootHolder second(lock);
            if (second.Held()) ++together;
            first.Release();
        }
        EXPECT_EQ(refused, 0) << "root's takes refused while another user remade the set";
        EXPECT_EQ(together, 0) << "two of root's holders at once";
        Kill(squatter);
        EndRow();
    }
}

// lockholder that cannot take its lock says why on standard error, naming the key's folder: the
// semaphore kind and the three mutexes alike.
TEST_F(InstallerLocksAsRoot, ALockholderThatCannotTakeItsLockSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: root's holder of the lock";
    struct Row {
        const char* name;
        std::function<void(Lock)> plant;
        const char* why;
    };
    const Row rows[] = {
        {"another user's link at the key's folder",
         [&](Lock) {
             std::filesystem::rename(Tmp(), Tmp() + ".real");
             ASSERT_EQ(::symlink((Tmp() + ".real").c_str(), Tmp().c_str()), 0);
             ASSERT_EQ(::lchown(Tmp().c_str(), kOther, kOther), 0);
         },
         "the folder of its key is not reached"},
        {"held by root's other holder", [&](Lock lock) { RunInstaller(lock, 0); }, "is held by another process"},
    };
    for (const Lock lock : {Lock::Pxb, Lock::Bootstrapper, Lock::Molt, Lock::Vx}) {
        const std::string name = Info(lock).name;
        for (const Row& row : rows) {
            SCOPED_TRACE(name + ": " + row.name);
            StartRow();
            row.plant(lock);
            // One that holds the lock waits until killed: it must end at once.
            const auto run = lumaris::testing::RunProcess({lumaris::testing::LockHolderTool(), name}, {},
                                                          lumaris::testing::kPromptBound);
            EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
            EXPECT_NE(run.err.find("lockholder: " + name + " is taken or cannot be made: "), std::string::npos)
                << run.err;
            EXPECT_NE(run.err.find(row.why), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(Tmp()), std::string::npos) << "the key's folder is not named: " << run.err;
            EndRow();
        }
    }
}
