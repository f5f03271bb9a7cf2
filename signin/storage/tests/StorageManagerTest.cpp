/*
 * These tests check which stored items StorageManager writes, reads and deletes, and when its
 * proxy cache answers in place of storage. The fixture turns the file store off, so a test can
 * save through the manager and then look at the fake keychain with scope_.Raw. The environment
 * variable, the library configuration and the proxy cache outlive a single test, so they are reset
 * around each one. Tests that need storage to answer must clear the cache first, because a saved
 * user name is otherwise returned from memory.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/storage/StorageItemNames.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/tests/StorageTestSupport.h"

namespace orvex::zol::internal {
namespace {

class StorageManagerTest : public ::testing::Test {
protected:
    // scope_ is a member, so the fake keychain and the fresh file store already exist when this
    // runs.
    void SetUp() override {
        ::unsetenv("ZOL_ENVIRONMENT");
        ZolLibFactory::GetInstance()->SetLibConfig(nullptr);
        StorageManager::ClearProxyCache();
    }
    void TearDown() override {
        ZolLibFactory::GetInstance()->SetLibConfig(nullptr);
        StorageManager::ClearProxyCache();
    }
    // Only the environment varies between callers; the other arguments are fixed fillers.
    static void Configure(uint32_t environment) {
        ZolLibFactory::GetInstance()->SetLibConfig(std::make_shared<const ZolLibConfigInternal>(
            "", "", "", "app", "1.0", "1.35.0.19", "MAC", "13.0.0", environment, nullptr));
    }
    // Keychain only, so items are easy to look at.
    testsupport::StorageScope scope_{false, true};
};

TEST_F(StorageManagerTest, ItemNamesFollowTheEnvironment) {
    struct Case {
        uint32_t environment;
        const char* principal;
        const char* profile;
    };
    // The two names do not change together: environment 1 already gives the principal item its
    // suffix but keeps the plain profile name, and only 2 changes both.
    const Case cases[] = {{5, "Orvex User Info", "Orvex Profile Info"},
                          {1, "Orvex User Info (STG)", "Orvex Profile Info"},
                          {2, "Orvex User Info (STG)", "Orvex Profile Info (STG)"}};
    for (const Case& c : cases) {
        // Configured before the manager is created, so that everything the manager does in this
        // round falls under the row's environment.
        Configure(c.environment);
        auto manager = StorageManager::Create(0, 1);
        ASSERT_EQ(manager->SaveUserProfile("{\"dt\":1}", {}), STORAGE_SUCCESS);
        ASSERT_EQ(manager->SaveProfileInfo("info"), STORAGE_SUCCESS);
        testsupport::kc::Match match;
        EXPECT_TRUE(scope_.Raw(c.principal, "User DT", match)) << c.environment;
        EXPECT_TRUE(scope_.Raw(c.profile, "User Profile", match)) << c.environment;
        std::string text;
        EXPECT_EQ(manager->GetUserProfile(text, {}), STORAGE_SUCCESS);
        EXPECT_EQ(text, "{\"dt\":1}");
        EXPECT_EQ(manager->GetProfileInfo(text), STORAGE_SUCCESS);
        EXPECT_EQ(text, "info");
        // Each round must clean up after itself because neighbouring rows share names: 5 and 1
        // share the profile item, 1 and 2 the principal item. A leftover would let the next row's
        // Raw check pass without a write.
        EXPECT_EQ(manager->RemoveUserProfile(true), STORAGE_SUCCESS);
        EXPECT_EQ(manager->RemoveProfileInfo(), STORAGE_SUCCESS);
        EXPECT_FALSE(scope_.Raw(c.principal, "User DT", match));
    }
}

TEST_F(StorageManagerTest, EnvironmentWithoutConfigurationComesFromTheVariableElseProduction) {
    // With neither a configuration nor the variable the answer is 5; the value "stage" turns it
    // into 2.
    EXPECT_EQ(StorageManager::Create(0, 1)->Environment(), 5u);
    ::setenv("ZOL_ENVIRONMENT", "stage", 1);
    EXPECT_EQ(StorageManager::Create(0, 1)->Environment(), 2u);
    Configure(1);
    EXPECT_EQ(StorageManager::Create(0, 1)->Environment(), 1u);  // the configuration wins
    ::unsetenv("ZOL_ENVIRONMENT");
}

TEST_F(StorageManagerTest, OsUserGuidAndEmptyValues) {
    auto manager = StorageManager::Create(0, 1);
    // Empty values are refused before anything is stored, for the user profile as well as for the
    // guid.
    EXPECT_EQ(manager->SaveOSUserGuid("", {}), STORAGE_ERROR_INVALID_PARAM);
    EXPECT_EQ(manager->SaveUserProfile("", {}), STORAGE_ERROR_INVALID_PARAM);
    EXPECT_EQ(manager->SaveOSUserGuid("guid-1", {}), STORAGE_SUCCESS);
    testsupport::kc::Match match;
    // An ASSERT, because match.data is dereferenced next and holds the item only if it was found.
    ASSERT_TRUE(scope_.Raw("Orvex User OS Info", "User OS Info", match));
    EXPECT_EQ(*match.data, "guid-1");
    EXPECT_EQ(manager->RemoveOSUserGuid(), STORAGE_SUCCESS);
    // Removing is not idempotent in its status: the second call finds nothing and says so.
    EXPECT_EQ(manager->RemoveOSUserGuid(), STORAGE_ERROR_DATA_NOT_FOUND);
}

TEST_F(StorageManagerTest, ProxyCacheAnswersUntilCleared) {
    auto manager = StorageManager::Create(0, 1);
    ASSERT_EQ(manager->SaveProxyCredentials("alice", "secret", true), STORAGE_SUCCESS);
    // Saving has filled the cache. Clearing it forces the next read to go to the keychain, and
    // that read fills the cache again for the steps below.
    StorageManager::ClearProxyCache();
    std::string user, password;
    ASSERT_EQ(manager->GetProxyCredentials(user, password), STORAGE_SUCCESS);
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "secret");
    // The items go away behind the cache's back: the cache still answers, without storage.
    auto raw = DataStorage::Create(0, 0, 0);
    ASSERT_EQ(raw->Delete(kProxyUsernameService, kProxyUsernameAccount, true), STORAGE_SUCCESS);
    // Counted after the delete, so that lookups made by the delete itself cannot blur the
    // comparison.
    int readsBefore = scope_.fake->Calls(testsupport::kc::KeychainCall::CopyMatching);
    // Emptied so that "alice" below can only come from the next call.
    user.clear();
    // A second manager gets the answer too, since the cache belongs to the class and not to one
    // manager.
    EXPECT_EQ(StorageManager::Create(0, 1)->GetProxyCredentials(user, password), STORAGE_SUCCESS);
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(scope_.fake->Calls(testsupport::kc::KeychainCall::CopyMatching), readsBefore);
    EXPECT_TRUE(StorageManager::ClearProxyCache());
    // Only the user name item was deleted. The password item is still there, yet the pair as a
    // whole counts as not found.
    EXPECT_EQ(manager->GetProxyCredentials(user, password), STORAGE_ERROR_DATA_NOT_FOUND);
}

TEST_F(StorageManagerTest, EmptyUserNameDeletesBothItemsOrOnlyEmptiesTheCache) {
    auto manager = StorageManager::Create(0, 1);
    ASSERT_EQ(manager->SaveProxyCredentials("alice", "secret", true), STORAGE_SUCCESS);
    // Without persist, an empty user name leaves both items in place and only drops the cached
    // pair.
    EXPECT_EQ(manager->SaveProxyCredentials("", "", false), STORAGE_SUCCESS);
    testsupport::kc::Match match;
    EXPECT_TRUE(scope_.Raw(kProxyUsernameService, kProxyUsernameAccount, match));
    std::string user, password;
    ASSERT_EQ(manager->GetProxyCredentials(user, password), STORAGE_SUCCESS);  // read from storage again
    // With persist, the same empty name deletes the user name item and the password item.
    EXPECT_EQ(manager->SaveProxyCredentials("", "", true), STORAGE_SUCCESS);
    EXPECT_FALSE(scope_.Raw(kProxyUsernameService, kProxyUsernameAccount, match));
    EXPECT_FALSE(scope_.Raw(kProxyPasswordService, kProxyPasswordAccount, match));
    // Nothing to delete any more: the first delete's status, and the password item is not tried.
    EXPECT_EQ(manager->SaveProxyCredentials("", "", true), STORAGE_ERROR_DATA_NOT_FOUND);
}

TEST_F(StorageManagerTest, SaveProxyWithoutPersistOnlySetsTheCache) {
    auto manager = StorageManager::Create(0, 1);
    EXPECT_EQ(manager->SaveProxyCredentials("bob", "pw", false), STORAGE_SUCCESS);
    testsupport::kc::Match match;
    // The keychain holds no item, so the successful read below is answered by the cache alone.
    EXPECT_FALSE(scope_.Raw(kProxyUsernameService, kProxyUsernameAccount, match));
    std::string user, password;
    EXPECT_EQ(manager->GetProxyCredentials(user, password), STORAGE_SUCCESS);
    EXPECT_EQ(user, "bob");
}

}  // namespace
}  // namespace orvex::zol::internal
