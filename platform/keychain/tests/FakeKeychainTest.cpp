/*
 * Checks that a FakeKeychain laid over a real FileKeychain gives its scripted answers first and
 * the inner store's answers after them. A test queues statuses, delays or a raise for one kind of
 * call, or pins an item's modification time, then calls through the fake and looks at the status,
 * the elapsed time or the attributes. The fixture's helpers go through the same fake, so a
 * helper's call also uses up a scripted answer of its kind.
 */
#include <gtest/gtest.h>

#include "platform/keychain/FakeKeychain.h"
#include "platform/keychain/FileKeychain.h"
#include "testing/support/TempDir.h"

namespace lumaris::platform::keychain {
namespace {

class FakeKeychainTest : public ::testing::Test {
protected:
    lumaris::testing::TempDir dir_;
    // Members are built in the order they are declared: the folder has to be there before the
    // store takes its path, and the store before the fake wraps it.
    std::shared_ptr<FileKeychain> inner_ = std::make_shared<FileKeychain>(dir_.Path() + "/user", "");
    FakeKeychain fake_{inner_};

    OSStatus CreateItem(const std::string& account) {
        KeychainRef ref;
        EXPECT_EQ(fake_.CopyDomainDefault(Domain::User, ref), errSecSuccess);
        AccessRef access;
        EXPECT_EQ(fake_.AccessCreate("l", nullptr, access), errSecSuccess);
        return fake_.ItemCreateFromContent(kClassGenericPassword, {kTypeNote, "svc", account}, "d", &ref, access,
                                           nullptr);
    }
    OSStatus Find(const std::string& account, std::vector<Match>& found) {
        Query q;
        q.service = "svc";
        q.account = account;
        q.returnAttributes = true;
        return fake_.ItemCopyMatching(q, found);
    }
};

TEST_F(FakeKeychainTest, ScriptedAnswersComeInTurnThenCallsPassThrough) {
    ASSERT_EQ(CreateItem("a"), errSecSuccess);
    // The first search is answered after 100 ms and the second after 700 ms; the third finds no
    // answer left and reaches the item created above.
    fake_.Script(KeychainCall::CopyMatching, {{errSecUserCanceled, std::chrono::milliseconds(100)},
                                              {errSecAuthFailed, std::chrono::milliseconds(700)}});
    std::vector<Match> found;
    auto start = SteadyNow();
    EXPECT_EQ(Find("a", found), errSecUserCanceled);
    EXPECT_GE(SteadyNow() - start, std::chrono::milliseconds(100));
    start = SteadyNow();
    EXPECT_EQ(Find("a", found), errSecAuthFailed);
    EXPECT_GE(SteadyNow() - start, std::chrono::milliseconds(700));
    EXPECT_EQ(Find("a", found), errSecSuccess);
    // Scripted and passed-through searches both count, so 2 + 1 = 3.
    EXPECT_EQ(fake_.Calls(KeychainCall::CopyMatching), 3);
    EXPECT_EQ(fake_.Calls(KeychainCall::Delete), 0);
}

TEST_F(FakeKeychainTest, ScriptedFailureLeavesTheInnerStoreUntouched) {
    fake_.Script(KeychainCall::Create, {{errSecDuplicateItem, {}}});
    EXPECT_EQ(CreateItem("a"), errSecDuplicateItem);
    std::vector<Match> found;
    // Not found means the scripted status took the place of the create, with nothing written
    // behind it.
    EXPECT_EQ(Find("a", found), errSecItemNotFound);
}

TEST_F(FakeKeychainTest, SetModificationTimeHoldsUntilTheItemIsWrittenAgain) {
    ASSERT_EQ(CreateItem("a"), errSecSuccess);
    fake_.SetModificationTime("svc", "a", 1700000000700000000LL);
    std::vector<Match> found;
    ASSERT_EQ(Find("a", found), errSecSuccess);
    EXPECT_EQ(found[0].attributes->modificationNs, 1700000000700000000LL);
    // Find asks for attributes only, so a second search fetches the reference that the modify call
    // needs.
    Query q;
    q.service = "svc";
    q.account = "a";
    q.returnRef = true;
    ASSERT_EQ(fake_.ItemCopyMatching(q, found), errSecSuccess);
    std::string data = "e";
    ASSERT_EQ(fake_.ItemModifyAttributesAndData(found[0].ref, nullptr, &data), errSecSuccess);
    ASSERT_EQ(Find("a", found), errSecSuccess);
    EXPECT_NE(found[0].attributes->modificationNs, 1700000000700000000LL);
}

}  // namespace
}  // namespace lumaris::platform::keychain

namespace lumaris::platform::keychain {
namespace {

TEST(FakeKeychainRaiseTest, ScriptedRaiseThrows) {
    lumaris::testing::TempDir dir;
    FakeKeychain fake(std::make_shared<FileKeychain>(dir.Path() + "/user", ""));
    // The third field makes the call throw although the status says success. It is used up by one
    // call, so the next search reaches the empty store.
    fake.Script(KeychainCall::CopyMatching, {{errSecSuccess, {}, true}});
    Query query;
    query.service = "s";
    query.account = "a";
    std::vector<Match> found;
    EXPECT_THROW(fake.ItemCopyMatching(query, found), std::runtime_error);
    EXPECT_EQ(fake.ItemCopyMatching(query, found), errSecItemNotFound);
}

}  // namespace
}  // namespace lumaris::platform::keychain
