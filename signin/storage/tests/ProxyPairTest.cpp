// The proxy user name and password saved as one pair by zol_storage processes that are killed at
// random moments or run side by side: a reader gets a whole pair, both stores agree, and no
// temporary file outlives the next opening.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "signin/storage/StorageItemNames.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/tests/StorageTestSupport.h"

extern char** environ;

namespace orvex::zol::internal {
namespace {

pid_t StartSaver(const std::string& user, const std::string& password) {
    std::vector<std::string> args = {LUMARIS_ZOL_STORAGE_TOOL, "proxy-save", user, password};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << "cannot start " << argv[0];
    return error == 0 ? pid : -1;
}

int WaitFor(pid_t pid) {
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return status;
}

class ProxyPair : public ::testing::Test {
protected:
    void SetUp() override { StorageManager::ClearProxyCache(); }
    void TearDown() override { StorageManager::ClearProxyCache(); }

    // The pair as a new process reads it (the store opened afresh, no cache); the pair must be whole.
    void ExpectWholePair(std::string& user) {
        StorageManager::ClearProxyCache();
        testhooks::ResetDataStorageFs();
        scope_.fs = DataStorageFs::GetInstance();
        std::string password;
        ASSERT_EQ(StorageManager::Create(0, 1)->GetProxyCredentials(user, password), STORAGE_SUCCESS);
        ASSERT_EQ(user.rfind("user", 0), 0u) << user;
        EXPECT_EQ(password, "pass" + user.substr(4)) << "a torn pair";
        // Both stores hold that pair.
        for (const auto& [service, account, value] :
             {std::tuple<const char*, const char*, std::string>{kProxyUsernameService, kProxyUsernameAccount, user},
              {kProxyPasswordService, kProxyPasswordAccount, password}}) {
            testsupport::kc::Match match;
            ASSERT_TRUE(scope_.Raw(service, account, match)) << service;
            EXPECT_EQ(match.data.value_or(""), value) << "keychain " << service;
            std::string fromFs;
            EXPECT_TRUE(scope_.FsHas(service, account, &fromFs)) << service;
            EXPECT_EQ(fromFs, value) << "file store " << service;
        }
        EXPECT_EQ(TemporaryFiles(), 0u);
    }
    size_t TemporaryFiles() {
        size_t count = 0;
        for (const std::string folder : {scope_.Home() + "/Library/Keychains", scope_.fs->GetFsStorageFolderLocation()})
            for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
                if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++count;
        return count;
    }

    testsupport::StorageScope scope_{true, true};
};

TEST_F(ProxyPair, KilledSaversLeaveTheOldPairOrTheNewOne) {
    ASSERT_EQ(StorageManager::Create(0, 1)->SaveProxyCredentials("user-first", "pass-first", true), STORAGE_SUCCESS);
    // How long one save takes here: kills are spread over that time.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(WaitFor(StartSaver("user-timed", "pass-timed")), 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::mt19937 random(68);
    std::uniform_int_distribution<long long> moment(0, whole.count());
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t saver = StartSaver("user" + std::to_string(round), "pass" + std::to_string(round));
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));  // the moment of the kill
        ::kill(saver, SIGKILL);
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
        for (int saver = 0; saver < 6; ++saver) {
            const std::string suffix = std::to_string(round) + "-" + std::to_string(saver);
            savers.push_back(StartSaver("user" + suffix, "pass" + suffix));
        }
        for (pid_t saver : savers) EXPECT_EQ(WaitFor(saver), 0);
        std::string user;
        ExpectWholePair(user);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace orvex::zol::internal
