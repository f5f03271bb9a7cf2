/*
 * Pins the numbers that internal statuses turn into at the library's public surface. Connector,
 * principal and storage statuses each have their own mapping, and the last two map differently for
 * reading and saving. Each table also tries values outside the known range, which must fall back
 * to a general code. Other tests compare these public numbers directly, so a changed mapping shows
 * up there too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "signin/api/ZolStatusTables.h"
#include "signin/http/ZolInternalStatus.h"

namespace orvex::zol::internal {
namespace {

TEST(StatusTables, ConnectorStatusesAndTheUnsignedBound) {
    // The index is the connector status: 18 gives 317 and 20 gives 303. The order is not regular,
    // as 38 gives 323 and 39 gives 322.
    const int32_t expected[44] = {0,   5,   238, 301, 105, 501, 101, 102, 106, 103, 108, 104, 501, 501, 239,
                                  240, 241, 242, 317, 302, 303, 304, 305, 306, 307, 503, 308, 309, 311, 312,
                                  313, 314, 315, 316, 318, 319, 320, 321, 323, 322, 324, 326, 327, 328};
    for (uint32_t status = 0; status < 44; ++status)
        EXPECT_EQ(static_cast<int32_t>(MapInternalStatusToZolStatusCode(status)), expected[status]) << status;
    // 44 is the first value past the table. The parameter is unsigned, so -1 arrives as the
    // largest value, and one upper bound covers negative input too.
    for (uint32_t status : {44u, 45u, 1000u, std::numeric_limits<uint32_t>::max(), static_cast<uint32_t>(-1)})
        EXPECT_EQ(static_cast<int32_t>(MapInternalStatusToZolStatusCode(status)), 503) << status;
}

TEST(StatusTables, PrincipalReadAndSave) {
    struct Row {
        int32_t status;
        int32_t read;
        int32_t save;
    };
    // Status 6 is the only row where the columns differ: 218 on a read, 242 on a save. Values
    // outside the table, such as -1 and 1000, give 501, not the 503 of the connector mapping.
    const Row rows[] = {{0, 0, 0},     {1, 240, 240}, {2, 239, 239}, {3, 237, 237},  {4, 238, 238},
                        {5, 238, 238}, {6, 218, 242}, {7, 102, 102}, {8, 5, 5},      {9, 106, 106},
                        {10, 104, 104}, {11, 103, 103}, {12, 501, 501}, {-1, 501, 501}, {1000, 501, 501}};
    for (const Row& row : rows) {
        EXPECT_EQ(static_cast<int32_t>(MapPrincipalReadStatus(row.status)), row.read) << row.status;
        EXPECT_EQ(static_cast<int32_t>(MapPrincipalSaveStatus(row.status)), row.save) << row.status;
    }
}

TEST(StatusTables, StorageSaveAndRead) {
    struct Row {
        int32_t status;
        int32_t save;
        int32_t read;
    };
    // The columns are save, then read, the reverse of the principal table above. Statuses 2, 3, 5,
    // 6 and 7 have codes of their own only for a save; a read reports them as 503.
    const Row rows[] = {{0, 0, 0},     {1, 503, 503}, {2, 245, 503},  {3, 246, 503},  {4, 503, 503},
                        {5, 5, 503},   {6, 243, 503}, {7, 244, 503},  {8, 242, 242},  {9, 238, 238},
                        {10, 503, 503}, {11, 251, 251}, {12, 503, 503}, {-1, 503, 503}};
    for (const Row& row : rows) {
        EXPECT_EQ(static_cast<int32_t>(MapStorageSaveStatus(row.status)), row.save) << row.status;
        EXPECT_EQ(static_cast<int32_t>(MapStorageReadStatus(row.status)), row.read) << row.status;
    }
}

TEST(StatusTables, StatusText) {
    // The text carries the number, not a name. Log checks in other tests search for this exact
    // form.
    EXPECT_EQ(ZolStatusToString(220), "ZolStatusCode:220");
    EXPECT_EQ(ZolStatusToString(0), "ZolStatusCode:0");
}

}  // namespace
}  // namespace orvex::zol::internal
