/*
 * Runs DataStorage's keychain calls against a fake keychain that counts calls, gives scripted
 * answers and lets a test look at the raw items. A typical test saves or reads through the
 * fixture's helpers, then compares the mapped status, the raw item and the number of calls.
 * Scripted answers belong to one kind of call and are used up in order, after which the fake
 * answers normally, so a test scripts them just before the operation that should meet them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "signin/base/ZolLibFactory.h"
#include "signin/storage/DataStorage.h"
#include "signin/storage/tests/KeychainTestSupport.h"
#include "testing/support/LockHolder.h"

namespace orvex::zol::internal {
namespace {

using namespace std::chrono_literals;
using testsupport::kc::KeychainCall;

class KeychainBackendTest : public ::testing::Test {
protected:
    // Declared before the storage object, so the fake keychain is in place when Create runs and is
    // destroyed after the object that uses it.
    testsupport::KeychainScope scope_;
    std::unique_ptr<DataStorage> storage_ = DataStorage::Create(0, 0, 0);

    SecureStorageStatus Save(const std::string& account, const std::string& data, const KeyValueList* attributes = nullptr,
                             StorageDomain domain = kUserDomain) {
        return storage_->SaveItemToKcStorage(domain, "svc", account, data, attributes, false);
    }
    // Reads from the user domain whatever domain the item was saved to, so the test for the system
    // domain looks at the raw item instead.
    SecureStorageStatus Read(const std::string& account, std::string& data, KeyValueList* attributes = nullptr) {
        return storage_->GetItemFromKcStorage(kUserDomain, "svc", account, data, attributes, nullptr, false);
    }
};

// Many system codes share one storage status, and a code without an entry, such as 12345, becomes
// the generic error. Other tests here rest on two of these rows: -25299, the duplicate item, is
// generic, and -128, the user's cancel, is access denied.
TEST(KeychainStatusMapTest, OSStatusesMapToStorageStatuses) {
    const std::pair<int64_t, SecureStorageStatus> cases[] = {
        {0, STORAGE_SUCCESS},
        {-25300, STORAGE_ERROR_DATA_NOT_FOUND},
        {-25306, STORAGE_ERROR_DATA_NOT_FOUND},
        {-25303, STORAGE_ERROR_DATA_NOT_FOUND},
        {-25320, STORAGE_ERROR_ACCESS_DENIED},
        {-25309, STORAGE_ERROR_ACCESS_DENIED},
        {-25293, STORAGE_ERROR_ACCESS_DENIED},
        {-25292, STORAGE_ERROR_ACCESS_DENIED},
        {-128, STORAGE_ERROR_ACCESS_DENIED},
        {-61, STORAGE_ERROR_ACCESS_DENIED},
        {-67726, STORAGE_ERROR_ACCESS_DENIED},
        {-50, STORAGE_ERROR_INVALID_PARAM},
        {-909, STORAGE_ERROR_INVALID_PARAM},
        {-67767, STORAGE_ERROR_INVALID_PARAM},
        {-67764, STORAGE_ERROR_INVALID_PARAM},
        {-25311, STORAGE_ERROR_INSUFFICIENT_MEMORY},
        {-108, STORAGE_ERROR_INSUFFICIENT_MEMORY},
        {-34, STORAGE_ERROR_INSUFFICIENT_MEMORY},
        {-67735, STORAGE_ERROR_INSUFFICIENT_MEMORY},
        {-67596, STORAGE_ERROR_INSUFFICIENT_MEMORY},
        {-25312, STORAGE_ERROR_INSUFFICIENT_STORAGE},
        {-25302, STORAGE_ERROR_INSUFFICIENT_STORAGE},
        {-25301, STORAGE_ERROR_INSUFFICIENT_STORAGE},
        {-25317, STORAGE_ERROR_DATA_RETRIEVAL},
        {-25316, STORAGE_ERROR_DATA_RETRIEVAL},
        {-67594, STORAGE_ERROR_DATA_CONVERSION},
        {-25299, STORAGE_ERROR_GENERIC},
        {-25308, STORAGE_ERROR_GENERIC},
        {-26275, STORAGE_ERROR_GENERIC},
        {12345, STORAGE_ERROR_GENERIC},
    };
    for (auto [os, expected] : cases) EXPECT_EQ(DataStorage::MapOSErrorToSecureStorageError(os), expected) << os;
}

TEST_F(KeychainBackendTest, NewItemIsANoteWithAnyApplicationAclEntries) {
    ASSERT_EQ(Save("acct", "value"), STORAGE_SUCCESS);
    testsupport::kc::Match match;
    ASSERT_TRUE(scope_.Raw("svc", "acct", match));
    EXPECT_EQ(*match.data, "value");
    EXPECT_EQ(match.attributes->type, testsupport::kc::kTypeNote);
    EXPECT_EQ(match.attributes->domain, testsupport::kc::Domain::User);
    // Without this check an empty list would pass, since the loop below would then test nothing.
    ASSERT_FALSE(match.attributes->acl.empty());
    for (const auto& entry : match.attributes->acl) {
        // A missing application list means any application, whereas a list that is present but
        // empty would admit none without asking.
        EXPECT_FALSE(entry.applications.has_value());
        EXPECT_EQ(entry.promptSelector, 0x40);
    }
    EXPECT_TRUE(std::filesystem::exists(scope_.Home() + "/Library/Keychains"));
    EXPECT_EQ(CountedStorageCallSuccesses(409), 1u);  // access created
    EXPECT_EQ(CountedStorageCallSuccesses(443), 1u);  // user domain keychain
}

TEST_F(KeychainBackendTest, SystemDomainItemsGoToTheSystemKeychain) {
    ASSERT_EQ(Save("acct", "value", nullptr, kSystemDomain), STORAGE_SUCCESS);
    testsupport::kc::Match match;
    ASSERT_TRUE(scope_.Raw("svc", "acct", match));
    // The raw lookup names no domain, so this attribute and the counter for 444, in place of 443,
    // are what show where the item went.
    EXPECT_EQ(match.attributes->domain, testsupport::kc::Domain::System);
    EXPECT_EQ(CountedStorageCallSuccesses(444), 1u);
}

TEST_F(KeychainBackendTest, SavingAgainUpdatesTheSameItem) {
    ASSERT_EQ(Save("acct", "one"), STORAGE_SUCCESS);
    testsupport::kc::Match first;
    ASSERT_TRUE(scope_.Raw("svc", "acct", first));
    ASSERT_EQ(Save("acct", "two"), STORAGE_SUCCESS);
    testsupport::kc::Match second;
    ASSERT_TRUE(scope_.Raw("svc", "acct", second));
    EXPECT_EQ(*second.data, "two");
    // The same creation time shows that the item was changed in place and not deleted and written
    // anew.
    EXPECT_EQ(second.attributes->creationNs, first.attributes->creationNs);
    // These counts cover both saves: the first creates the item, and the second reads its access
    // object and modifies it.
    EXPECT_EQ(scope_.fake->Calls(KeychainCall::Create), 1);
    EXPECT_EQ(scope_.fake->Calls(KeychainCall::Modify), 1);
    EXPECT_EQ(scope_.fake->Calls(KeychainCall::CopyAccess), 1);
}

TEST_F(KeychainBackendTest, DuplicateOnUpdateDeletesAndWritesOnce) {
    ASSERT_EQ(Save("acct", "one"), STORAGE_SUCCESS);
    // The update is told once that the item is a duplicate, which makes the save fall back to
    // deleting the item and creating it again.
    scope_.fake->Script(KeychainCall::Modify, {{testsupport::kc::errSecDuplicateItem, {}}});
    EXPECT_EQ(Save("acct", "two"), STORAGE_SUCCESS);
    testsupport::kc::Match match;
    ASSERT_TRUE(scope_.Raw("svc", "acct", match));
    EXPECT_EQ(*match.data, "two");
    EXPECT_EQ(scope_.fake->Calls(KeychainCall::Delete), 1);
    // One creation comes from the first save and one from the fallback.
    EXPECT_EQ(scope_.fake->Calls(KeychainCall::Create), 2);
}

TEST_F(KeychainBackendTest, DuplicateWhoseDeleteFailsGivesTheMappedDuplicate) {
    ASSERT_EQ(Save("acct", "one"), STORAGE_SUCCESS);
    scope_.fake->Script(KeychainCall::Modify, {{testsupport::kc::errSecDuplicateItem, {}}});
    // The delete fails with a code that maps to access denied. The generic result below therefore
    // shows that the save reports the duplicate error and not that of the delete.
    scope_.fake->Script(KeychainCall::Delete, {{testsupport::kc::errSecWrPerm, {}}});
    EXPECT_EQ(Save("acct", "two"), STORAGE_ERROR_GENERIC);
    testsupport::kc::Match match;
    ASSERT_TRUE(scope_.Raw("svc", "acct", match));
    // Nothing was deleted, so the old value must still be there after the failed save.
    EXPECT_EQ(*match.data, "one");
}

TEST_F(KeychainBackendTest, AttributesLiveInTheirOwnItemAndReadBackInOrderThenTheTime) {
    KeyValueList attributes{{"k", "v"}, {"n", "2 3"}};
    ASSERT_EQ(Save("acct", "value", &attributes), STORAGE_SUCCESS);
    testsupport::kc::Match raw;
    ASSERT_TRUE(scope_.Raw("svc", std::string("acct") + kAttributesAccountSuffix, raw));
    // The pairs are form-encoded in their order, with the blank in "2 3" written as a plus sign.
    EXPECT_EQ(*raw.data, "k=v&n=2+3");
    // This is 1700000000.7 s in nanoseconds. OrvexTime below is 1700000000000 ms, so the part
    // below a second is dropped there.
    scope_.fake->SetModificationTime("svc", "acct", 1700000000700000000LL);
    std::string data;
    KeyValueList read;
    ASSERT_EQ(Read("acct", data, &read), STORAGE_SUCCESS);
    EXPECT_EQ(data, "value");
    EXPECT_EQ(read, (KeyValueList{{"k", "v"}, {"n", "2 3"}, {"OrvexTime", "1700000000000"}}));
}

TEST_F(KeychainBackendTest, AccountLengthLimitWithAttributes) {
    KeyValueList attributes{{"a", "1"}};
    // The attribute item's account is this account plus a suffix, so with attributes the limit is
    // 500 characters.
    std::string ok(500, 'a'), tooLong(501, 'b');
    EXPECT_EQ(Save(ok, "value", &attributes), STORAGE_SUCCESS);
    testsupport::kc::Match match;
    EXPECT_TRUE(scope_.Raw("svc", ok + kAttributesAccountSuffix, match));
    EXPECT_EQ(Save(tooLong, "value", &attributes), STORAGE_ERROR_INVALID_PARAM);
    // The refusal must come before either item is written, or an item would be left without its
    // attributes.
    EXPECT_FALSE(scope_.Raw("svc", tooLong, match));
    EXPECT_FALSE(scope_.Raw("svc", tooLong + kAttributesAccountSuffix, match));
}

TEST_F(KeychainBackendTest, InvalidParametersAreRefusedBeforeTheKeychain) {
    std::string data;
    // One pair more than the 64 that are allowed, with valid content, so only the number can be
    // the reason for the refusal.
    KeyValueList tooMany(65, {"a", "b"});
    EXPECT_EQ(storage_->SaveItemToKcStorage(kUserDomain, "", "acct", "v", nullptr, false), STORAGE_ERROR_INVALID_PARAM);
    EXPECT_EQ(storage_->SaveItemToKcStorage(kUserDomain, "svc", "acct", "", nullptr, false), STORAGE_ERROR_INVALID_PARAM);
    EXPECT_EQ(storage_->SaveItemToKcStorage(kUserDomain, "svc", "acct", "v", &tooMany, false),
              STORAGE_ERROR_INVALID_PARAM);
    EXPECT_EQ(Read("", data), STORAGE_ERROR_INVALID_PARAM);
    EXPECT_EQ(storage_->DeleteItemFromKcStorage(kUserDomain, std::string(256, 's'), "acct", false),
              STORAGE_ERROR_INVALID_PARAM);
    // Zero calls show that the parameters were checked before the keychain was asked.
    EXPECT_EQ(scope_.fake->Calls(KeychainCall::CopyMatching), 0);
    EXPECT_EQ(scope_.fake->Calls(KeychainCall::Delete), 0);
}

TEST_F(KeychainBackendTest, EmptyStoredValueReadsAsEmptyText) {
    // Another program may store an empty value; the caller's text does not survive the read.
    auto& inner = scope_.fake->Inner();
    testsupport::kc::KeychainRef keychain;
    ASSERT_EQ(inner.CopyDomainDefault(testsupport::kc::Domain::User, keychain), 0);
    testsupport::kc::AccessRef access;
    ASSERT_EQ(inner.AccessCreate("l", nullptr, access), 0);
    // The item is created directly in the fake's inner keychain because a save through the storage
    // layer refuses empty data.
    ASSERT_EQ(inner.ItemCreateFromContent(testsupport::kc::kClassGenericPassword, {testsupport::kc::kTypeNote, "svc", "e"},
                                          "", &keychain, access, nullptr),
              0);
    // The old text shows whether the read really sets the output to empty or merely leaves it
    // alone.
    std::string data = "stale text";
    EXPECT_EQ(Read("e", data), STORAGE_SUCCESS);
    EXPECT_EQ(data, "");
}

TEST_F(KeychainBackendTest, QuickRefusalIsAskedAgainOncePerObject) {
    ASSERT_EQ(Save("acct", "value"), STORAGE_SUCCESS);
    int before = scope_.fake->Calls(KeychainCall::CopyMatching);
    // The first refusal comes back after 100 ms and is asked again, and the second ends the read,
    // which makes two calls.
    scope_.fake->Script(KeychainCall::CopyMatching,
                        {{testsupport::kc::errSecUserCanceled, 100ms}, {testsupport::kc::errSecUserCanceled, 100ms}});
    std::string data;
    EXPECT_EQ(Read("acct", data), STORAGE_ERROR_ACCESS_DENIED);
    EXPECT_EQ(scope_.fake->Calls(KeychainCall::CopyMatching) - before, 2);
    EXPECT_TRUE(storage_->UnlockRetried());
    // The object has used up its one retry, so this refusal ends the read after a single call, the
    // third in all.
    scope_.fake->Script(KeychainCall::CopyMatching, {{testsupport::kc::errSecUserCanceled, 100ms}});
    EXPECT_EQ(Read("acct", data), STORAGE_ERROR_ACCESS_DENIED);
    EXPECT_EQ(scope_.fake->Calls(KeychainCall::CopyMatching) - before, 3);
    // A refusal answered by the retry reads the item.
    auto fresh = DataStorage::Create(0, 0, 0);
    // A new object has a retry of its own. Only one refusal is scripted, so the second try reaches
    // the stored item.
    scope_.fake->Script(KeychainCall::CopyMatching, {{testsupport::kc::errSecUserCanceled, 100ms}});
    EXPECT_EQ(fresh->GetItemFromKcStorage(kUserDomain, "svc", "acct", data, nullptr, nullptr, false), STORAGE_SUCCESS);
    EXPECT_EQ(data, "value");
}

TEST_F(KeychainBackendTest, SlowRefusalAnswersAtOnceAndIsRegisteredForTheThread) {
    ASSERT_EQ(Save("acct", "value"), STORAGE_SUCCESS);
    int before = scope_.fake->Calls(KeychainCall::CopyMatching);
    // This refusal takes 700 ms, against 100 ms in the test before, and is not asked again.
    scope_.fake->Script(KeychainCall::CopyMatching, {{testsupport::kc::errSecAuthFailed, 700ms}});
    std::string data;
    EXPECT_EQ(Read("acct", data), STORAGE_ERROR_ACCESS_DENIED);
    EXPECT_EQ(scope_.fake->Calls(KeychainCall::CopyMatching) - before, 1);
    EXPECT_FALSE(storage_->UnlockRetried());
    // Errors are registered per thread, and the read ran on this one, so its own thread id finds
    // them.
    ZolPlatformErrorList errors =
        ZolPlatformErrorRegistry::GetInstance()->GetFirstErrors(GetCurrentThreadId(), false);
    ASSERT_FALSE(errors.Empty());
    EXPECT_EQ(errors.First().category, kZolPlatformErrorStorage);
    // The caller gets only the mapped status, while the registry and the recorded event keep the
    // original system code.
    EXPECT_EQ(errors.First().osStatus, -25293);
    // The failed read is reported as an item event.
    bool reported = false;
    for (const auto& event : RecordedStorageEvents()) reported = reported || event.osErrorText == "-25293";
    EXPECT_TRUE(reported);
}

TEST_F(KeychainBackendTest, MissingItemsGiveNotFoundWithoutRegisteredErrors) {
    std::string data;
    EXPECT_EQ(Read("nobody", data), STORAGE_ERROR_DATA_NOT_FOUND);
    EXPECT_EQ(storage_->DeleteItemFromKcStorage(kUserDomain, "svc", "nobody", false), STORAGE_ERROR_DATA_NOT_FOUND);
    EXPECT_EQ(scope_.fake->Calls(KeychainCall::Delete), 2);  // the attribute item is still tried
    // An absent item is an ordinary answer, so it must not leave an error in the object's list.
    EXPECT_TRUE(storage_->Errors().Empty());
}

TEST_F(KeychainBackendTest, DeleteRemovesTheItemAndItsAttributes) {
    KeyValueList attributes{{"a", "1"}};
    ASSERT_EQ(Save("acct", "value", &attributes), STORAGE_SUCCESS);
    // The caller names only the item itself. Removing the attribute item with it keeps old
    // attributes from showing up on a later item of the same account.
    EXPECT_EQ(storage_->DeleteItemFromKcStorage(kUserDomain, "svc", "acct", false), STORAGE_SUCCESS);
    testsupport::kc::Match match;
    EXPECT_FALSE(scope_.Raw("svc", "acct", match));
    EXPECT_FALSE(scope_.Raw("svc", std::string("acct") + kAttributesAccountSuffix, match));
}

TEST_F(KeychainBackendTest, ModificationDateKeepsTheSubSecondPart) {
    ASSERT_EQ(Save("acct", "value"), STORAGE_SUCCESS);
    scope_.fake->SetModificationTime("svc", "acct", 1700000000700000000LL);
    uint64_t time = 0;
    ASSERT_EQ(storage_->GetItemModificationDate("svc", "acct", time), STORAGE_SUCCESS);
    // Nanoseconds become microseconds, 1700000000700000000 / 1000, so the 0.7 s survives here,
    // unlike in the OrvexTime attribute.
    EXPECT_EQ(time, 1700000000700000ULL);
    EXPECT_EQ(storage_->GetItemModificationDate("svc", "none", time), STORAGE_ERROR_DATA_NOT_FOUND);
}

TEST_F(KeychainBackendTest, LockFilesWhenSwitchedOnAndALockNotHadDoesNotStopTheOperation) {
    std::filesystem::create_directories(scope_.OperatingConfigs());
    lumaris::testing::WriteFile(scope_.OperatingConfigs() + "/ZolKcOpsSyncroEnable.config", "1000");
    // The switch may have been read already, so the cached settings are dropped after the file is
    // written. The file's content is the wait time.
    testhooks::ResetKcOpsSyncro();
    ASSERT_TRUE(ZolLibFactory::GetInstance()->GetIsKcOpsSyncroEnabled());
    EXPECT_EQ(ZolLibFactory::GetInstance()->GetKcOpsSyncroWaitTime(), 1000u);
    // The first save creates the lock file, named after the service, which the holder needs to
    // exist.
    ASSERT_EQ(Save("acct", "one"), STORAGE_SUCCESS);
    std::string lockFile =
        scope_.Home() + "/Library/Group Containers/K7RW4PX9TB.com.orvex.ZOL/.KcOpsSyncronisationLocks/svc";
    ASSERT_TRUE(std::filesystem::exists(lockFile));
    lumaris::testing::LockHolder holder("folder:" + lockFile);
    // If the lock were not really held, the next save would succeed without showing anything.
    ASSERT_TRUE(holder.Held());
    // The lock cannot be had, yet the save must go on after waiting and succeed, since the lock
    // only orders operations and does not decide whether they run.
    EXPECT_EQ(Save("acct", "two"), STORAGE_SUCCESS);
    std::string data;
    EXPECT_EQ(Read("acct", data), STORAGE_SUCCESS);
    EXPECT_EQ(data, "two");
}

}  // namespace
}  // namespace orvex::zol::internal
