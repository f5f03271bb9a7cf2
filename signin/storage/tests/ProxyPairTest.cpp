// The proxy user name and password saved as one pair by zol_storage processes that are killed at
// random moments or run side by side, and by saves that fail at each step: a reader gets a whole
// pair, both stores agree, and no temporary file outlives the next opening.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "signin/storage/DataStorage.h"
#include "signin/storage/FileHandlingUtilsWithLocking.h"
#include "signin/storage/StorageItemNames.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/tests/StorageTestSupport.h"
#include "testing/support/LockHolder.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the tool runs
// with the test's own environment.
extern char** environ;

namespace orvex::zol::internal {
namespace {

// Starts the storage tool in a process of its own to save one pair, and returns without waiting
// for it, so callers can kill it or run several side by side.
pid_t StartSaver(const std::string& user, const std::string& password) {
    std::vector<std::string> args = {LUMARIS_ZOL_STORAGE_TOOL, "proxy-save", user, password};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change or go away before the
    // spawn. The list has to end with a null pointer.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of setting errno.
    EXPECT_EQ(error, 0) << "cannot start " << argv[0];
    return error == 0 ? pid : -1;
}

int WaitFor(pid_t pid) {
    int status = 0;
    // Collects the child so that no zombie stays behind. The guard matters because waitpid with -1
    // would wait for any child. The result is the raw wait status: 0 for an exit with code 0,
    // nonzero after a kill.
    if (pid > 0) ::waitpid(pid, &status, 0);
    return status;
}

// The proxy cache is reached through static calls and outlives a test, so it is emptied on both
// sides of each one; a cached pair would hide what the stores really hold.
class ProxyPair : public ::testing::Test {
protected:
    void SetUp() override { StorageManager::ClearProxyCache(); }
    void TearDown() override { StorageManager::ClearProxyCache(); }

    // The pair as a new process reads it (the store opened afresh, no cache); the pair must be whole.
    void ExpectWholePair(std::string& user) {
        StorageManager::ClearProxyCache();
        testhooks::ResetDataStorageFs();
        // The scope's pointer must follow the reset, or the checks below would look through the
        // store object from before the reopening.
        scope_.fs = DataStorageFs::GetInstance();
        std::string password;
        // This read has to come before the stores are compared, since a reader completes a pair
        // that a stopped saver left recorded. A fatal failure here leaves only this helper, so
        // callers check HasFatalFailure themselves.
        ASSERT_EQ(StorageManager::Create(0, 1)->GetProxyCredentials(user, password), STORAGE_SUCCESS);
        // Tests for the prefix, which also guarantees that substr(4) below is in range.
        ASSERT_EQ(user.rfind("user", 0), 0u) << user;
        // The names are built so that a pair proves itself: user17 must come with pass17, so
        // user17 with pass16 is torn. No record of which saver won is needed.
        EXPECT_EQ(password, "pass" + user.substr(4)) << "a torn pair";
        // Both stores hold that pair.
        for (const auto& [service, account, value] :
             {std::tuple<const char*, const char*, std::string>{kProxyUsernameService, kProxyUsernameAccount, user},
              {kProxyPasswordService, kProxyPasswordAccount, password}}) {
            testsupport::kc::Match match;
            // Read beneath the fake, so this is what the file-backed keychain really holds.
            ASSERT_TRUE(scope_.Raw(service, account, match)) << service;
            EXPECT_EQ(match.data.value_or(""), value) << "keychain " << service;
            std::string fromFs;
            EXPECT_TRUE(scope_.FsHas(service, account, &fromFs)) << service;
            EXPECT_EQ(fromFs, value) << "file store " << service;
        }
        // Checked after the reopening above, which is when leftovers of a killed saver must be
        // gone.
        EXPECT_EQ(TemporaryFiles(), 0u);
    }
    size_t TemporaryFiles() {
        size_t count = 0;
        // Only the last part of each path is examined, so a folder higher up with such a name does
        // not count. Both folders must exist, as the iterator throws otherwise.
        for (const std::string& folder : {scope_.Home() + "/Library/Keychains", scope_.fs->GetFsStorageFolderLocation()})
            for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
                if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++count;
        return count;
    }

    // Both stores are in use: the file store and the keychain beside it.
    testsupport::StorageScope scope_{true, true};
};

TEST_F(ProxyPair, KilledSaversLeaveTheOldPairOrTheNewOne) {
    // Gives the first round an old pair to fall back on, since its saver may be killed before it
    // writes anything.
    ASSERT_EQ(StorageManager::Create(0, 1)->SaveProxyCredentials("user-first", "pass-first", true), STORAGE_SUCCESS);
    // How long one save takes here: kills are spread over that time.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(WaitFor(StartSaver("user-timed", "pass-timed")), 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // The fixed seed repeats the same random sequence on every run, though the moments still scale
    // with the save time just measured.
    std::mt19937 random(68);
    std::uniform_int_distribution<long long> moment(0, whole.count());
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t saver = StartSaver("user" + std::to_string(round), "pass" + std::to_string(round));
        // With a measured time of 8000 microseconds the sleep is drawn from 0 to 8000, so a kill
        // may come before the first write or after the last.
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));  // the moment of the kill
        ::kill(saver, SIGKILL);
        // Must follow the kill: until the child is collected its process number cannot be given to
        // another process, even if it has already finished.
        WaitFor(saver);
        std::string user;
        ExpectWholePair(user);
        if (HasFatalFailure()) return;
    }
}

TEST_F(ProxyPair, ConcurrentSaversEndWithOneWholePair) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<pid_t> savers;
        // All six are started before the first is waited for, so that their saves overlap.
        for (int saver = 0; saver < 6; ++saver) {
            const std::string suffix = std::to_string(round) + "-" + std::to_string(saver);
            // The suffix names round and saver, as in user2-4 with pass2-4, so a mix of two savers
            // shows up as unequal suffixes.
            savers.push_back(StartSaver("user" + suffix, "pass" + suffix));
        }
        // Losing the race is no error: every saver must report success, whichever pair remains.
        for (pid_t saver : savers) EXPECT_EQ(WaitFor(saver), 0);
        std::string user;
        ExpectWholePair(user);
        if (HasFatalFailure()) return;
    }
}

using testsupport::StorageScope;
using testsupport::kc::KeychainCall;
using testsupport::kc::ScriptedAnswer;

struct Pair {
    std::string user, password;
    bool operator==(const Pair&) const = default;
};

// Lets GoogleTest print both halves when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Pair& pair) {
    return out << pair.user << "/" << pair.password;
}

// The pair as a reader of a new process gets it (no cache).
Pair ReadAfresh(int32_t& status) {
    // Drops only the cache. The file store object stays as it is, unlike in ExpectWholePair, which
    // reopens it.
    StorageManager::ClearProxyCache();
    Pair pair;
    status = StorageManager::Create(0, 1)->GetProxyCredentials(pair.user, pair.password);
    return pair;
}

// Each store in use holds the pair.
void ExpectStoresHold(StorageScope& scope, const Pair& pair) {
    for (const auto& [service, account, value] :
         {std::tuple<const char*, const char*, std::string>{kProxyUsernameService, kProxyUsernameAccount, pair.user},
          {kProxyPasswordService, kProxyPasswordAccount, pair.password}}) {
        // The keychain counts as in use when the file store is off or when it is kept beside it.
        // So feature without legacy checks the file store alone, and legacy without feature the
        // keychain alone.
        if (!scope.fs->IsFeatureSupported() || scope.fs->IsLegacyStorageSupported()) {
            testsupport::kc::Match match;
            EXPECT_TRUE(scope.Raw(service, account, match)) << "keychain " << service;
            EXPECT_EQ(match.data.value_or(""), value) << "keychain " << service;
        }
        if (scope.fs->IsFeatureSupported()) {
            std::string fromFs;
            EXPECT_TRUE(scope.FsHas(service, account, &fromFs)) << "file store " << service;
            EXPECT_EQ(fromFs, value) << "file store " << service;
        }
    }
}

TEST(ProxyPairFailure, AFailedStepLeavesTheOldPairOrTheNewOneAndIsReported) {
    struct Case {
        const char* step;
        bool feature, legacy;  // the stores in use
        const char* password;
        std::function<void(StorageScope&)> inject;
    };
    // Each answer is used up by one keychain change, in order. The user name is written first, so
    // {pass, full} lets it through and fails the password. The list is captured by value because
    // the closure runs after the argument is gone.
    const auto keychainWrite = [](std::vector<ScriptedAnswer> answers) {
        return [answers](StorageScope& scope) {
            for (const ScriptedAnswer& answer : answers) scope.fake->Script(KeychainCall::Modify, {answer});
        };
    };
    const auto fileWrite = [](const char* service) {
        // The file store puts an item in place by a rename, so failing the rename for one service
        // fails just that half of the pair.
        return [service](StorageScope&) { testhooks::FailNextRename(service, ENOSPC); };
    };
    const ScriptedAnswer pass{}, full{testsupport::kc::errSecDskFull};
    const Case cases[] = {
        {"keychain user step", true, true, "pass-new", keychainWrite({full})},
        {"keychain password step", true, true, "pass-new", keychainWrite({pass, full})},
        {"file store user step", true, true, "pass-new", fileWrite(kProxyUsernameService)},
        {"file store password step", true, true, "pass-new", fileWrite(kProxyPasswordService)},
        {"empty password", true, true, "", [](StorageScope&) {}},
        {"keychain alone, password step", false, true, "pass-new", keychainWrite({pass, full})},
        {"file store alone, password step", true, false, "pass-new", fileWrite(kProxyPasswordService)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        StorageManager::ClearProxyCache();
        StorageScope scope(c.feature, c.legacy);
        const Pair old{"user-old", "pass-old"}, wanted{"user-new", c.password};
        // Saved before the injection; otherwise this save would use up the scripted failure.
        ASSERT_EQ(StorageManager::Create(0, 1)->SaveProxyCredentials(old.user, old.password, true), STORAGE_SUCCESS);
        c.inject(scope);
        const int32_t saved = StorageManager::Create(0, 1)->SaveProxyCredentials(wanted.user, wanted.password, true);
        int32_t read = -1;
        const Pair got = ReadAfresh(read);
        EXPECT_EQ(read, STORAGE_SUCCESS);
        // user-new with pass-old equals neither pair and is reported as torn.
        EXPECT_TRUE(got == old || got == wanted) << "a torn pair: " << got;
        // The demand goes one way: if the old pair is still there, the save must have reported a
        // failure. A new pair is accepted with any status.
        if (got == old) {
            EXPECT_NE(saved, STORAGE_SUCCESS) << "the pair was not stored";
        }
        ExpectStoresHold(scope, got);
        // An injection the row did not reach goes with it.
        testhooks::FailNextRename(kProxyUsernameService, 0);
        testhooks::FailNextRename(kProxyPasswordService, 0);
    }
    StorageManager::ClearProxyCache();
}

// A save that answers a failure leaves the old pair, also for every later reader: when the old pair
// cannot be read nothing is written, and a failed save leaves no record of its pair to complete.
TEST(ProxyPairFailure, ASaveThatFailsLeavesTheOldPairNowAndLater) {
    struct Case {
        const char* what;
        bool legacy;  // the keychain in use beside the file store
        // Run after the old pair is saved; the closure it gives runs once the save has answered.
        std::function<std::function<void()>(StorageScope&)> inject;
        bool passwordKept;  // else the old state had a user name alone
    };
    const ScriptedAnswer pass{}, full{testsupport::kc::errSecDskFull};
    const Case cases[] = {
        {"the keychain's password record a link to /dev/null", true,
         [&](StorageScope& scope) -> std::function<void()> {
             testsupport::kc::Match match;
             EXPECT_TRUE(scope.Raw(kProxyPasswordService, kProxyPasswordAccount, match));
             // The match tells where the record lies on disk, which allows it to be replaced
             // behind the keychain's back. The file store's copy is not touched, so the last
             // checks can still find pass-old there.
             const std::string record = match.ref->folder + "/" + match.ref->record;
             EXPECT_EQ(::unlink(record.c_str()), 0) << record;
             EXPECT_EQ(::symlink("/dev/null", record.c_str()), 0) << record;
             return [] {};
         },
         true},
        {"the file store alone, its password item locked by another process", false,
         [](StorageScope& scope) -> std::function<void()> {
             // Shared ownership because the holder must outlive this function, and because
             // std::function can only keep a closure that can be copied.
             auto holder = std::make_shared<lumaris::testing::LockHolder>(
                 "folder:" + scope.fs->GetFsStorageFolderLocation() + "/" + kProxyPasswordService);
             EXPECT_TRUE(holder->Held());
             return [holder] { holder->Kill(); };
         },
         true},
        {"the password step and its undoing fail, and so does the record of the old pair", true,
         [&](StorageScope& scope) -> std::function<void()> {
             // The first two answers fail the password step; the other two do the same to the
             // attempt to put the old pair back.
             scope.fake->Script(KeychainCall::Modify, {pass, full, pass, full});
             auto once = std::make_shared<bool>(true);
             // Arming the failure from the hook delays it until the save is between the stores, so
             // a record written before that point is not affected. The shared flag makes it fire
             // on the first call only.
             testhooks::SetBetweenStoresHook([once] {
                 if (*once) testhooks::FailNextRename(kPendingProxyService, ENOSPC);
                 *once = false;
             });
             return [] { testhooks::SetBetweenStoresHook(nullptr); };
         },
         true},
        {"a user name alone, the password step fails", true,
         [](StorageScope& scope) -> std::function<void()> {
             // Leaves a user name without a password as the old state.
             EXPECT_EQ(DataStorage::Create(0, 0, 0)->Delete(kProxyPasswordService, kProxyPasswordAccount, true),
                       STORAGE_SUCCESS);
             testhooks::FailNextRename(kProxyPasswordService, ENOSPC);
             return [] {};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StorageManager::ClearProxyCache();
        StorageScope scope(true, c.legacy);
        ASSERT_EQ(StorageManager::Create(0, 1)->SaveProxyCredentials("user-old", "pass-old", true), STORAGE_SUCCESS);
        const std::function<void()> after = c.inject(scope);
        EXPECT_NE(StorageManager::Create(0, 1)->SaveProxyCredentials("user-new", "pass-new", true), STORAGE_SUCCESS);
        // Has to run before the readers, for instance to end the process that holds the lock.
        after();
        EXPECT_FALSE(scope.FsHas(kPendingProxyService, kPendingProxyAccount)) << "a record left to complete";
        // Later readers, twice: the first would complete a recorded pair.
        for (int reader = 0; reader < 2; ++reader) {
            int32_t read = -1;
            const Pair got = ReadAfresh(read);
            // A reader may fail, as the damage of some rows stays in place, but it must never be
            // given the new user name.
            EXPECT_NE(got.user, "user-new") << "reader " << reader;
            // A read that succeeds must give the complete old pair. In the row with a user name
            // alone it therefore may not succeed at all.
            if (read == STORAGE_SUCCESS) {
                EXPECT_EQ(got, (Pair{"user-old", "pass-old"})) << "reader " << reader;
            }
        }
        std::string user, password;
        EXPECT_TRUE(scope.FsHas(kProxyUsernameService, kProxyUsernameAccount, &user));
        EXPECT_EQ(user, "user-old");
        // Where the old state had no password, the failed save must not have left one behind
        // either.
        EXPECT_EQ(scope.FsHas(kProxyPasswordService, kProxyPasswordAccount, &password), c.passwordKept);
        EXPECT_EQ(password, c.passwordKept ? "pass-old" : "");
        testhooks::FailNextRename(kProxyPasswordService, 0);
        testhooks::FailNextRename(kPendingProxyService, 0);
    }
    StorageManager::ClearProxyCache();
}

// With the file store switched off the pair lives in the keychain, and so does the record of a pair
// being written: a saver that stops between the two items leaves nothing in the file store.
TEST(ProxyPairFailure, WithTheFileStoreOffThePendingPairStaysInTheKeychain) {
    StorageManager::ClearProxyCache();
    StorageScope scope(true, true);
    // The marker is looked for when the store is opened, so the store is reset and fetched again;
    // the assertion below confirms that it is now off.
    lumaris::testing::WriteFile(scope.fs->GetFsStorageFolderLocation() + "/" + kLegacyFallbackMarker, "");
    testhooks::ResetDataStorageFs();
    scope.fs = DataStorageFs::GetInstance();
    ASSERT_FALSE(scope.fs->IsFeatureSupported());
    ASSERT_EQ(StorageManager::Create(0, 1)->SaveProxyCredentials("user-old", "pass-old", true), STORAGE_SUCCESS);
    // The saver stops (as if killed) when it writes the password.
    scope.fake->Script(KeychainCall::Modify, {ScriptedAnswer{}, ScriptedAnswer{0, {}, true}});
    // The third field of the scripted answer makes the fake throw in place of writing the
    // password, so the save is left between its two items.
    EXPECT_THROW(StorageManager::Create(0, 1)->SaveProxyCredentials("user-new", "pass-new", true), std::runtime_error);
    EXPECT_FALSE(scope.FsHas(kPendingProxyService, kPendingProxyAccount)) << "recorded in the switched-off store";
    testsupport::kc::Match match;
    // The record in the keychain is all that can turn the half-written state into a whole pair,
    // which the next read does.
    EXPECT_TRUE(scope.Raw(kPendingProxyService, kPendingProxyAccount, match));
    // The next reader completes the recorded pair.
    int32_t read = -1;
    EXPECT_EQ(ReadAfresh(read), (Pair{"user-new", "pass-new"}));
    EXPECT_EQ(read, STORAGE_SUCCESS);
    // With the file store off this looks at the keychain only.
    ExpectStoresHold(scope, {"user-new", "pass-new"});
    // Completing the pair also removes its record, so no later reader finds it again.
    EXPECT_FALSE(scope.Raw(kPendingProxyService, kPendingProxyAccount, match));
    StorageManager::ClearProxyCache();
}

}  // namespace
}  // namespace orvex::zol::internal
