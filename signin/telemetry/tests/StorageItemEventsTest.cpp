/*
 * Checks how a storage item and an operation number become an event subtype and status, and what a
 * submit for an item then leaves behind. A failed call ends up in the recorded event list, a
 * successful one in a counter keyed by subtype. Both stores are shared by the whole process and
 * have to be cleared before a test counts on their contents. The last test covers the names
 * printed for subtypes.
 */
#include <gtest/gtest.h>

#include "signin/telemetry/ZolStorageItemEvents.h"

namespace {

using namespace orvex::zol::internal;

struct ItemCase {
    const char* item;
    int32_t operation;
    int32_t subType;
    int32_t status;
};

TEST(StorageItemEvents, SubTypeAndStatusByItemAndOperation) {
    // Matching is not plain equality: "com.x User DT" with operation 3 still gives a User DT
    // subtype, 419. It is not a loose search either, since "My Username" gets 400 and 503, the
    // same pair as the unknown "other".
    const ItemCase cases[] = {
        {"User DT", 2, 410, 239},      {"com.x User DT", 3, 419, 240}, {"User DT", 4, 428, 241},
        {"User DT", 5, 401, 219},      {"User DT", 7, 467, 257},       {"User DT", 8, 474, 258},
        {"Username", 2, 411, 239},     {"Username", 8, 475, 258},      {"My Username", 2, 400, 503},
        {"Password", 4, 430, 241},     {"Password", 6, 402, 103},      {"User OS Info", 3, 425, 240},
        {"User OS Info", 7, 473, 257}, {"User Profile", 2, 415, 239},  {"User Profile", 9, 404, 242},
        {"Config", 2, 461, 239},       {"Config", 3, 462, 240},        {"Config", 4, 463, 241},
        {"Config", 7, 460, 503},       {"Fallback", 2, 465, 239},      {"Fallback", 3, 466, 240},
        {"Fallback", 4, 464, 503},     {"Fallback", 1, 464, 503},      {"other", 2, 400, 503},
    };
    for (const ItemCase& c : cases) {
        auto kind = StorageItemEventKindOf(c.item, c.operation);
        EXPECT_EQ(kind.subType, c.subType) << c.item << " " << c.operation;
        EXPECT_EQ(kind.status, c.status) << c.item << " " << c.operation;
    }
}

TEST(StorageItemEvents, FailuresAreRecordedSuccessesCounted) {
    ClearRecordedStorageEvents();
    ClearRecordedStorageSuccesses();
    SubmitZolStorageIngestEventForItem("Config", 3, "", true, "SecureStorageStatus:16|x", ZolStorageEventDetails(1),
                                       false);
    SubmitZolStorageIngestEventForItem("User DT", 2, "", false, "", ZolStorageEventDetails(1), false);
    SubmitZolStorageIngestEventForItem("User DT", 2, "", false, "", ZolStorageEventDetails(1), false);
    // The fourth argument marks failure: the Config call passes true and leaves the one event,
    // while the two User DT calls pass false and leave none.
    auto events = RecordedStorageEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].subType, 462);
    EXPECT_EQ(events[0].status, 240);
    EXPECT_EQ(events[0].osErrorText, "-1");
    EXPECT_EQ(events[0].errorDescription, "SecureStorageStatus:16|x");
    EXPECT_EQ(events[0].type, -1);
    EXPECT_EQ(events[0].details.storageKind, 1);
    auto successes = RecordedStorageSuccesses();
    // The size is checked before the lookup, because indexing a map adds a missing key. Both
    // successes share subtype 410, hence one entry with count 2.
    EXPECT_EQ(successes.size(), 1u);
    EXPECT_EQ(successes[410], 2u);
}

TEST(StorageItemEvents, SubTypeNames) {
    EXPECT_EQ(ConvertEnumToStr(IngestEventSubType(1)), "GetProfile");
    // 1 and 104 share a name, so a name cannot be turned back into its number.
    EXPECT_EQ(ConvertEnumToStr(IngestEventSubType(104)), "GetProfile");
    EXPECT_EQ(ConvertEnumToStr(IngestEventSubType(465)), "StorageReadFallback");
    EXPECT_EQ(ConvertEnumToStr(StorageFsSynchronousWrite), "StorageFsSynchronousWrite");
    EXPECT_EQ(ConvertEnumToStr(IngestEventSubType(114)), "GetTAVDeviceTokenFromAuthCodeForSysBrowserAuth");
    // Numbers without a name of their own give "NotDefine".
    EXPECT_EQ(ConvertEnumToStr(IngestEventSubType(403)), "NotDefine");
    EXPECT_EQ(ConvertEnumToStr(IngestEventSubType(483)), "NotDefine");
    EXPECT_EQ(ConvertEnumToStr(IngestEventSubType(606)), "BrowserFallback");
}

}  // namespace
