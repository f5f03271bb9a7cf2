/*
 * Pins the texts and numbers that the ingest enums turn into, by casting plain integers to an enum
 * and comparing what the converters return. The cast also lets a test pass numbers that have no
 * mapping, such as 431 or 9. Two kinds of fallback are kept apart: some converters return a
 * default text silently, while others also write an error line, which the tests read back through
 * LogScope.
 */
#include "signin/telemetry/ZolIngestTypes.h"

#include <gtest/gtest.h>

#include "signin/platform/tests/LogScope.h"

namespace orvex::zol::internal {
namespace {

using signin_tests::LinesWith;
using signin_tests::LogScope;

TEST(IngestTypes, SubTypeNamesByGroup) {
    // The mapping is not one to one: 1 and 104 both give GetProfile, so a sub-type cannot be
    // recovered from its text.
    const std::pair<int32_t, const char*> cases[] = {
        {1, "GetProfile"},          {13, "GetExternalBrowserSusiWorkflow"},
        {50, "SystemParamDeviceInformation"}, {52, "SystemParamCryptoInformation"},
        {100, "GetTavAccessToken"}, {104, "GetProfile"},
        {114, "GetTAVDeviceTokenFromAuthCodeForSysBrowserAuth"}, {300, "GetErrorWF"},
        {303, "GetAdhocWF"},        {400, "StorageGenericError"},
        {430, "DeleteProxyPassword"}, {448, "DeviceIdChange"},
        {459, "DeleteCertFromUserOrvexCertStore"}, {480, "StorageSyncUserOsGuid"},
        {482, "StorageFsSynchronousWrite"}, {500, "ZoluGlobalLock"},
        {601, "WebViewStatus"},     {606, "BrowserFallback"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(ConvertEnumToStr(IngestEventSubType(value)), text) << value;
}

TEST(IngestTypes, SilentConvertersFallBack) {
    EXPECT_EQ(ConvertEnumToStr(IngestEventType(0)), "info");
    EXPECT_EQ(ConvertEnumToStr(IngestEventType(-1)), "error");
    EXPECT_EQ(ConvertEnumToStr(IngestEventType(3)), "unknown");
    EXPECT_EQ(ConvertEnumToStr(IngestEventMessageKind(0)), "notifcation");
    EXPECT_EQ(ConvertEnumToStr(IngestEventMessageKind(1)), "response");
    EXPECT_EQ(ConvertEnumToStr(IngestEventMessageKind(2)), "unknown");
    // The rows cover 0 to 6 and one number on either side. 5 and 6 share one text, while -1 and 7
    // fall back to RESPONSE_UNDEFINED.
    const std::pair<int32_t, const char*> responses[] = {
        {0, "RESPONSE_PROVISIONAL"}, {1, "RESPONSE_INITIAL"}, {2, "RESPONSE_UPDATE"}, {3, "RESPONSE_SILENT"},
        {4, "RESPONSE_SIGNIN"},      {5, "RESPONSE_SIGNOUT"}, {6, "RESPONSE_SIGNOUT"}, {-1, "RESPONSE_UNDEFINED"},
        {7, "RESPONSE_UNDEFINED"}};
    for (auto [value, text] : responses) EXPECT_EQ(ConvertEnumToStr(IngestResponseType(value)), text) << value;
    const std::pair<int32_t, const char*> operations[] = {
        {0, "NOT_DEFINE"}, {1, "CREATE"},      {2, "GET"},
        {3, "SAVE"},       {4, "DELETE_KEY"},  {5, "COPY_DOMAIN"},
        {9, "ZolIngestStorageOp_UNDEFINED"},   {-1, "ZolIngestStorageOp_UNDEFINED"}};
    for (auto [value, text] : operations) EXPECT_EQ(ConvertEnumToStr(ZolIngestStorageOp(value)), text) << value;
    EXPECT_EQ(ConvertEnumToStr(IngestStorageKind(1)), "FILESYSTEM");
    EXPECT_EQ(ConvertEnumToStr(IngestStorageKind(2)), "KEYCHAIN");
    EXPECT_EQ(ConvertEnumToStr(IngestStorageKind(0)), "NONE");
}

TEST(IngestTypes, WorkflowAndValueTextsAreDistinct) {
    EXPECT_EQ(ConvertEnumToStr(IngestEventWorkflow(2)), "Workflow Notification");
    EXPECT_EQ(ConvertEnumToStr(IngestEventWorkflow(3)), "Network Access");
    EXPECT_EQ(ConvertEnumToStr(IngestEventWorkflow(4)), "Storage Access");
    // The text of workflow 1 is not pinned here; it just has to be non-empty and differ from the
    // texts of 2, 3 and 4.
    const std::string profile = ConvertEnumToStr(IngestEventWorkflow(1));
    EXPECT_FALSE(profile.empty());
    for (int32_t other : {2, 3, 4}) EXPECT_NE(profile, ConvertEnumToStr(IngestEventWorkflow(other)));
    const char* values[] = {"", "Proxy", "Principal", "OsUserId", "Certificate", "Other", "Inital", "Subsequent"};
    // The array is offset by one: v = 2 reads values[1], Proxy, and v = 8 reads values[7],
    // Subsequent. The first entry is a filler that is not compared.
    for (int32_t v = 2; v <= 8; ++v) EXPECT_EQ(ConvertEnumToStr(IngestEventValue(v)), values[v - 1]);
    const std::string general = ConvertEnumToStr(IngestEventValue(1));
    EXPECT_FALSE(general.empty());
    for (int32_t v = 2; v <= 8; ++v) EXPECT_NE(general, ConvertEnumToStr(IngestEventValue(v)));
}

TEST(IngestTypes, StorageValueKinds) {
    // Some pairs straddle the edges of the mapped numbers: 482 gives 1 but 483 gives 0, and 602
    // gives 6 but 603 gives 0.
    const std::pair<int32_t, int32_t> cases[] = {
        {410, 3}, {52, 3},  {112, 3}, {474, 3}, {402, 2}, {476, 2}, {405, 5}, {456, 5}, {459, 5}, {416, 4},
        {480, 4}, {601, 6}, {602, 6}, {6, 6},   {403, 1}, {445, 1}, {482, 1}, {500, 1}, {483, 0}, {1, 0},
        {603, 0}, {399, 0}};
    for (auto [subType, kind] : cases) EXPECT_EQ(GetStorageValueKind(subType), kind) << subType;
}

TEST(IngestTypes, UnknownValuesAreLoggedByThreeConvertersAndTheEnvironment) {
    LogScope scope;
    EXPECT_EQ(ConvertEnumToStr(IngestEventSubType(431)), "NotDefine");
    // 431 has no name, yet it gets kind 1, the same as 403 or 445. The kind therefore does not
    // depend on a sub-type having a text.
    EXPECT_EQ(GetStorageValueKind(431), 1);
    EXPECT_EQ(ConvertEnumToStr(IngestEventValue(0)), "NotDefine");
    EXPECT_EQ(ConvertEnumToStr(IngestEventWorkflow(0)), "NotDefine");
    EXPECT_EQ(EnvironmentText(6), "unspecified");
    EXPECT_EQ(ConvertEnumToStr(ZolIngestStorageOp(9)), "ZolIngestStorageOp_UNDEFINED");
    const std::string log = scope.DefaultLog();
    EXPECT_EQ(LinesWith(log, "ConvertEnumToStr : Error - Ingest Event SubType: 431 Mapping Not Found").size(), 1u);
    EXPECT_EQ(LinesWith(log, "ConvertEnumToStr : Error - Ingest Event Value: 0 Mapping Not Found").size(), 1u);
    EXPECT_EQ(LinesWith(log, "ConvertEnumToStr : Error - Ingest Event Workflow: 0 Mapping Not Found").size(), 1u);
    EXPECT_EQ(LinesWith(log, "GetEnvironmentStr : Error - Environment: 6 Mapping Not Found").size(), 1u);
    // Four different error lines are expected above but three lines carry this tag, so not all
    // four are written with it.
    EXPECT_EQ(LinesWith(log, "ZolIngestConfig").size(), 3u);
    // Operation 9 has no mapping either, but its converter is a silent one: it returns the
    // fallback text and logs nothing.
    EXPECT_TRUE(LinesWith(log, "ZolIngestStorageOp").empty());
}

TEST(IngestTypes, EnvironmentTexts) {
    const std::pair<int32_t, const char*> cases[] = {{1, "dev"}, {2, "stage"}, {3, "qa"}, {4, "ppd"}, {5, "prod"}};
    for (auto [value, text] : cases) EXPECT_EQ(EnvironmentText(value), text);
}

}  // namespace
}  // namespace orvex::zol::internal
