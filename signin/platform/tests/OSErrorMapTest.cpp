/*
 * Pins the table that turns operating system statuses into library codes, and the short set of
 * statuses to ignore. Rows pair a status with its code, and -1 marks a status that has none.
 * Neighbours of mapped values are listed too, so a range taken too wide would show.
 */
#include <gtest/gtest.h>

#include "signin/platform/OSErrorMap.h"

using orvex::zol::internal::IgnoredOSStatusSet;
using orvex::zol::internal::MapOSErrorToZolError;

TEST(OSErrorMap, TableRowsAndUnmappedStatuses) {
    struct Case {
        int64_t status;
        int32_t code;
    };
    // Codes are not unique: -1005 and 302 both give 59, so a code cannot be turned back into its
    // status. The last row is 4294966291, whose low 32 bits equal -1005; narrowing the status
    // before the lookup would wrongly give 59 instead of -1.
    const Case cases[] = {
        // URL loading
        {-1001, 15},
        {-1002, 58},
        {-1003, 57},
        {-1004, 5},
        {-1005, 59},
        {-1006, 6},
        {-1007, 61},
        {-1008, 60},
        {-1009, 4},
        {-1010, -1},
        {-1013, -1},
        {-1016, -1},
        {-1017, 18},
        {-1200, 62},
        {-1201, 63},
        {-1202, 64},
        {-1203, 65},
        {-1204, 66},
        {-1205, 67},
        {-1206, 68},
        {-2000, 69},
        {-999, -1},
        {-1000, -1},
        // CFNetwork HTTP
        {299, -1},
        {300, 70},
        {301, 73},
        {302, 59},
        {303, -1},
        {304, -1},
        {305, 11},
        {306, -1},
        {307, 72},
        {308, -1},
        {309, -1},
        {310, 71},
        {311, 21},
        {312, -1},
        // Security and keychain
        {-34, 79},
        {-61, 78},
        {-108, 80},
        {-128, 81},
        {-25291, 82},
        {-25292, 83},
        {-25293, -1},
        {-25294, 84},
        {-25295, 85},
        {-25296, -1},
        {-25298, -1},
        {-25299, 92},
        {-25300, 91},
        {-25301, 86},
        {-25302, 87},
        {-25303, -1},
        {-25304, 93},
        {-25305, 94},
        {-25306, 95},
        {-25307, 88},
        {-25308, -1},
        {-25318, -1},
        {-25319, 90},
        {-25320, 89},
        // Others
        {0, -1},
        {1, -1},
        {-25321, -1},
        {INT64_MIN, -1},
        {INT64_MAX, -1},
        {int64_t{-1005} + (int64_t{1} << 32), -1},  // only the widened value maps
    };
    for (const auto& c : cases)
        EXPECT_EQ(MapOSErrorToZolError(c.status), c.code) << c.status;
}

TEST(OSErrorMap, IgnoredStatuses) {
    struct Case {
        int64_t status;
        bool ignored;
    };
    // Being ignored is separate from being mapped: -25300 and -25299 have codes in the table above
    // and are ignored, -25301 has one and is not, and 0 has none and is ignored.
    const Case cases[] = {{0, true},       {-25300, true}, {-25299, true},
                          {-25301, false}, {-1005, false}, {302, false}};
    for (const auto& c : cases)
        EXPECT_EQ(IgnoredOSStatusSet.count(c.status) == 1, c.ignored) << c.status;
    // Together with the three true rows this fixes the whole set, so an added status fails here.
    EXPECT_EQ(IgnoredOSStatusSet.size(), 3u);
}
