/*
 * Checks InMemoryStorage: the principal text it holds, the status codes that count as a local
 * signout, and reads while another thread writes. The object is shared by the whole process, so a
 * principal set in one test is still there in the next, and the first test clears it before
 * expecting it to be empty.
 */
#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include "signin/storage/InMemoryStorage.h"

namespace orvex::zol::internal {
namespace {

TEST(InMemoryStorageTest, PrincipalIsEmptyAtFirstAndAfterFlushOrClear) {
    InMemoryStorage* storage = InMemoryStorage::GetInstance();
    ASSERT_EQ(storage, InMemoryStorage::GetInstance());
    storage->Clear();
    EXPECT_EQ(storage->GetPrincipal(), "");
    storage->SetPrincipal("token-1");
    EXPECT_EQ(storage->GetPrincipal(), "token-1");
    storage->Flush();
    EXPECT_EQ(storage->GetPrincipal(), "");
    storage->SetPrincipal("token-2");
    EXPECT_TRUE(storage->Clear());
    EXPECT_EQ(storage->GetPrincipal(), "");
    storage->SetPrincipal("token-3");
    storage->SetPrincipal("");
    EXPECT_EQ(storage->GetPrincipal(), "");
}

TEST(InMemoryStorageTest, LocalSignoutCodesAreOnlyTheLibraryCategorysListedValues) {
    struct Case {
        int value;
        bool library;
        bool expected;
    };
    // Value and category both count: 404 is accepted from the library category but not from the
    // system one. 401 and 409 lie just outside the accepted run from 402 to 408.
    const Case cases[] = {{0, true, true},    {402, true, true},  {403, true, true},  {404, true, true},
                          {405, true, true},  {406, true, true},  {407, true, true},  {408, true, true},
                          {401, true, false}, {409, true, false}, {10, true, false},  {404, false, false},
                          {0, false, false}};
    for (const Case& c : cases) {
        std::error_code code = c.library ? make_error_code(static_cast<ZolStatusCode>(c.value))
                                         : std::error_code(c.value, std::system_category());
        EXPECT_EQ(InMemoryStorage::IsLocalSignoutStatusCode(code), c.expected) << c.value << " " << c.library;
    }
}

TEST(InMemoryStorageTest, OverrideForLocalSignoutIs404) {
    EXPECT_EQ(static_cast<int>(InMemoryStorage::GetInstance()->GetOverrideStatusForLocalSignout()), 404);
}

TEST(InMemoryStorageTest, ReadersOnOtherThreadsSeeWholeValues) {
    InMemoryStorage* storage = InMemoryStorage::GetInstance();
    // Texts this long do not fit into a string's inner buffer, so a read without locking could
    // meet freed or half-written memory.
    const std::string a(4096, 'a'), b(4096, 'b');
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) storage->SetPrincipal(i % 2 ? a : b);
    });
    for (int i = 0; i < 2000; ++i) {
        std::string seen = storage->GetPrincipal();
        // Empty is allowed because the reader may come before the first write.
        EXPECT_TRUE(seen.empty() || seen == a || seen == b);
    }
    // The writer uses the local strings by reference, so it must end before they go.
    writer.join();
}

}  // namespace
}  // namespace orvex::zol::internal
