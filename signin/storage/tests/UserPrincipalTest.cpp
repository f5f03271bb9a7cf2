/*
 * These tests follow a user principal from saving to removal: how it is stored as JSON, how its
 * identifier and the profile information are encrypted, and what the helper is told.
 * UserPrincipalManager is the way in; below it UserPrincipalDao reads the stored text, and
 * StorageManager lets a test see or plant that text directly. Profile information can be read back
 * only while a principal is stored, because the key comes from there. The helper reports with a
 * delay, so its reports are polled for.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>

#include "signin/base/ZolLibFactory.h"
#include "signin/platform/DeviceIdentifier.h"
#include "signin/platform/Encoding.h"
#include "signin/platform/OSUtils.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/UserPrincipal.h"
#include "signin/storage/UserPrincipalManager.h"
#include "signin/storage/tests/ZoluHelperTestSupport.h"

namespace orvex::zol::internal {
namespace {

using testsupport::HelperScope;

// Builds a token of three parts joined by dots, where only the middle one, the encoded JSON, means
// anything here. The same user id gives the same string each time, so tests can call it again to
// compare. The id is put into the JSON as it is and must need no escaping.
std::string Token(const std::string& userId) {
    const std::string payload = "{\"device_id\":\"dev\",\"user_id\":\"" + userId + "\",\"id\":\"i\",\"client_id\":\"c\"}";
    return "h." + Base64UrlEncode(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), false) +
           ".s";
}

// The parser's error text is discarded, so a failed parse shows only in the members that a test
// checks afterwards.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr);
    return v;
}

class UserPrincipalTest : public ::testing::Test {
protected:
    void SetUp() override {
        scope_.InstallHelper();
        // Reset before and after each test, so that an identifier the library has handed out does
        // not carry over to another test.
        testhooks::ResetIdentifierForTAVInteraction();
    }
    void TearDown() override { testhooks::ResetIdentifierForTAVInteraction(); }
    // Reads the stored text past UserPrincipalManager, so that a test sees the encrypted form.
    std::string StoredPrincipal() {
        std::string text;
        StorageManager::Create(0, 1)->GetUserProfile(text, {});
        return text;
    }
    HelperScope scope_;
};

TEST_F(UserPrincipalTest, SaveStoresFiveMembersWithTheIdentifierEncryptedByTheDeviceIdentifier) {
    auto manager = UserPrincipalManager::Create();
    ASSERT_EQ(manager->SavePrincipal(Token("U1"), "ID-1", false, "{\"refresh_token\":\"R\"}"), 0);
    const Json::Value stored = Parse(StoredPrincipal());
    // Member names come back sorted, hence the alphabetical list. Comparing the whole list also
    // catches a sixth member.
    EXPECT_EQ(stored.getMemberNames(),
              (std::vector<std::string>{"creationTimestamp", "creatorId", "deviceToken", "identifierForTAVInteraction",
                                        "modificationTimestamp"}));
    EXPECT_EQ(stored["creatorId"].asString(), "ZOL_CREATOR_ID");
    EXPECT_EQ(stored["deviceToken"].asString(), Token("U1"));
    EXPECT_GT(stored["creationTimestamp"].asUInt64(), 0u);
    std::string key;
    // The key is not stored with the principal; it is fetched anew from the device identifier.
    // Undoing the stored value takes two steps in this order: Base64 first, then decryption.
    ASSERT_EQ(DeviceIdentifierFactory::GetIdentifier(0, key), 0);
    std::string encrypted, plain;
    Base64DecodeTo(encrypted, stored["identifierForTAVInteraction"].asString());
    const int32_t rc4 = 0;
    ASSERT_EQ(OSUtils::DecryptDataWithKey(encrypted, key, false, plain, &rc4), 0);
    EXPECT_EQ(plain, "ID-1");

    // Starts at -1, so that a status of 0 must have been set by the call.
    int32_t status = -1;
    auto principal = manager->GetUserPrincipal(status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(principal);
    EXPECT_EQ(principal->GetUserGuid(), "U1");
    EXPECT_EQ(principal->GetIdentifierForTavInteraction(), "ID-1");
    EXPECT_EQ(principal->GetDeviceToken(), Token("U1"));
    // The helper was told of the new identity with the stored identifier.
    ASSERT_TRUE(HelperScope::Eventually([&] { return scope_.Report()["argv"][2].asString() == "--updateidentity"; }));
    EXPECT_NE(scope_.Report()["command"].asString().find("<deviceid>ID-1</deviceid>"), std::string::npos);
}

TEST_F(UserPrincipalTest, AnEmptyIdentifierStoresTheLibrarysOne) {
    // Taken before the save. The library keeps giving the same identifier until it is reset, which
    // is what makes the comparison at the end possible.
    const std::string library = GetIdentifierForTAVInteraction();
    EXPECT_EQ(library.size(), 36u);
    auto manager = UserPrincipalManager::Create();
    ASSERT_EQ(manager->SavePrincipal(Token("U1"), "", false, "{}"), 0);
    int32_t status = -1;
    auto principal = manager->GetUserPrincipal(status);
    ASSERT_TRUE(principal);
    EXPECT_EQ(principal->GetIdentifierForTavInteraction(), library);
}

TEST_F(UserPrincipalTest, UnusableStoredPrincipalsMapToTheirStatuses) {
    auto storage = StorageManager::Create(0, 1);
    // A principal that the DAO accepts. Each variant below changes one member, so a failure can be
    // put down to that member.
    Json::Value complete(Json::objectValue);
    complete["creationTimestamp"] = 1;
    complete["modificationTimestamp"] = 1;
    complete["creatorId"] = "ZOL_CREATOR_ID";
    complete["deviceToken"] = Token("U1");
    // Not a real encrypted identifier. This does not disturb the rows about other members, since
    // those are refused by the DAO before decryption.
    complete["identifierForTAVInteraction"] = "AAAA";
    // A null value removes the member and any other value replaces it, so Json::Value() means
    // missing and "" means present but empty.
    auto variant = [&](const char* member, const Json::Value& value) {
        Json::Value v = complete;
        if (value.isNull())
            v.removeMember(member);
        else
            v[member] = value;
        return Json::writeString(Json::StreamWriterBuilder(), v);
    };
    // The manager folds the DAO's statuses: 3, 4 and 5 all become 3, while 9, nothing stored,
    // becomes 6. A principal that the DAO accepts but whose identifier cannot be used also ends as
    // 6.
    struct Case {
        std::string text;  // "" : nothing stored
        int32_t dao;
        int32_t manager;
    } cases[] = {
        {"", 9, 6},
        {"not json", 3, 3},
        {"[1]", 3, 3},
        {variant("creatorId", ""), 5, 3},
        {variant("creationTimestamp", 0), 5, 3},
        {variant("deviceToken", Json::Value()), 5, 3},
        {variant("deviceToken", "no-token"), 4, 3},
        {variant("identifierForTAVInteraction", "AAAA"), 0, 6},  // does not decrypt into an identifier
        {variant("identifierForTAVInteraction", ""), 0, 6},
    };
    for (const Case& c : cases) {
        // The status is ignored because the first round has nothing to remove.
        storage->RemoveUserProfile(true);
        // An empty text cannot be saved, as SaveUserProfile refuses it, so that row just leaves
        // the storage empty.
        if (!c.text.empty()) {
            ASSERT_EQ(storage->SaveUserProfile(c.text, {}), 0);
        }
        UserPrincipalDao dao;
        UserPrincipalDaoStatus daoStatus = PRINCIPAL_DAO_SUCCESS;
        auto entity = dao.GetUserPrincipal("ZOL_GROUP_ID", daoStatus);
        EXPECT_EQ(daoStatus, c.dao) << c.text;
        // An entity comes back exactly when the status is 0.
        EXPECT_EQ(entity != nullptr, c.dao == 0) << c.text;
        int32_t status = -1;
        EXPECT_FALSE(UserPrincipalManager::Create()->GetUserPrincipal(status)) << c.text;
        EXPECT_EQ(status, c.manager) << c.text;
    }
}

TEST_F(UserPrincipalTest, ProfileInformationRoundTripsUnderTheIdentifiersKey) {
    auto manager = UserPrincipalManager::Create();
    // Both the information and the key are required; either one empty gives 12.
    EXPECT_EQ(manager->SaveProfileInfo("info", ""), 12);
    EXPECT_EQ(manager->SaveProfileInfo("", "key"), 12);
    std::string info;
    EXPECT_EQ(manager->FetchProfileInfo(info), 12);  // nothing stored

    // Stored information without a principal is deleted.
    ASSERT_EQ(manager->SaveProfileInfo("orphan", "ID-1"), 0);
    // The fetch finds the information but no principal to take the key from. It gives the same 12
    // as for nothing stored, and deletes the orphan.
    EXPECT_EQ(manager->FetchProfileInfo(info), 12);
    std::string raw;
    EXPECT_NE(StorageManager::Create(0, 1)->GetProfileInfo(raw), 0);

    // Saves both under one identifier. FetchProfileInfo takes no key argument and relies on the
    // identifier in the stored principal, so the two have to match.
    ASSERT_EQ(manager->SaveUserPrincipalAndProfile(Token("U1"), "{\"email\":\"a@b\"}", "ID-1"), 0);
    ASSERT_EQ(StorageManager::Create(0, 1)->GetProfileInfo(raw), 0);
    EXPECT_EQ(raw.find("email"), std::string::npos);  // stored encrypted
    EXPECT_EQ(manager->FetchProfileInfo(info), 0);
    EXPECT_EQ(info, "{\"email\":\"a@b\"}");
    EXPECT_EQ(manager->RemoveProfileInfo(), 0);
    EXPECT_EQ(manager->FetchProfileInfo(info), 12);
}

// Needs no fixture: the entity goes to JSON and back in memory, without storage or helper.
TEST(UserPrincipalStoredEntity, EveryByteReadsBackAsSaved) {
    // The last text is given its length, 11, because it contains a zero byte; without the length
    // the string would end after "nul".
    const std::string texts[] = {
        "A\x86",                    // not UTF-8
        "\xff\xfe",
        "caf\xc3\xa9 \xe2\x82\xac",  // UTF-8 stays as it is
        "\xc3",                    // a cut sequence
        std::string("nul\0and\x01\x1f\"\\", 11),
    };
    for (const auto& text : texts) {
        UserPrincipalStoredEntity saved;
        saved.creatorId = text;
        // The added letters make the three fields differ, so a mix-up between them would show.
        // They also move the odd bytes: the cut sequence is followed by a letter here and ends the
        // text in the other two fields.
        saved.deviceToken = text + "t";
        saved.identifierForTAVInteraction = "i" + text;
        // The largest 64-bit unsigned value, 2^64 - 1, which would not survive a detour through a
        // signed integer or a double.
        saved.creationTimestamp = 18446744073709551615u;
        saved.modificationTimestamp = 1;
        std::string json;
        ASSERT_TRUE(saved.Serialize(json)) << text;
        const auto back = UserPrincipalStoredEntity::FromJson(Parse(json));
        EXPECT_EQ(back.creatorId, saved.creatorId) << json;
        EXPECT_EQ(back.deviceToken, saved.deviceToken) << json;
        EXPECT_EQ(back.identifierForTAVInteraction, saved.identifierForTAVInteraction) << json;
        EXPECT_EQ(back.creationTimestamp, saved.creationTimestamp) << json;
        EXPECT_EQ(back.modificationTimestamp, saved.modificationTimestamp) << json;
    }
}

TEST_F(UserPrincipalTest, RemovePrincipalSignsTheUserOutAtTheHelper) {
    auto manager = UserPrincipalManager::Create();
    ASSERT_EQ(manager->SavePrincipal(Token("GUID-7"), "ID-1", false, "{}"), 0);
    // Waits for the first report before going on, so that it cannot arrive late and be taken for
    // the answer to the removal.
    ASSERT_TRUE(HelperScope::Eventually([&] { return scope_.Report()["argv"][2].asString() == "--updateidentity"; }));
    ASSERT_EQ(manager->RemovePrincipal(), 0);
    ASSERT_TRUE(HelperScope::Eventually([&] { return scope_.Report()["argv"][2].asString() == "--signout"; }));
    // GUID-7 was never passed on its own; it comes from the user_id inside the saved token.
    EXPECT_NE(scope_.Report()["command"].asString().find("<userguid>GUID-7</userguid>"), std::string::npos);
    int32_t status = -1;
    EXPECT_FALSE(manager->GetUserPrincipal(status));
    // The same status as when no principal was ever stored.
    EXPECT_EQ(status, 6);
}

}  // namespace
}  // namespace orvex::zol::internal
