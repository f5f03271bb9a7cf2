// The pending-call table: entries, their data and status, and waits that end by signal, time-out
// or the table's destruction.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/signin/ZOLApiManager.h"
#include "testing/support/Wait.h"

namespace {

// A name can have one entry at a time, while different names do not affect each other. Cleaning is
// what frees the name for its next call.
TEST(ZOLApiManager, SecondAddOfANameIsRefusedUntilCleaned) {
    ZOLApiManager table;
    EXPECT_TRUE(table.addElement("GetSUSIURL"));
    EXPECT_FALSE(table.addElement("GetSUSIURL"));
    EXPECT_TRUE(table.addElement("GetTAVProfile"));
    EXPECT_TRUE(table.cleanResponse("GetSUSIURL"));
    EXPECT_FALSE(table.checkEntry("GetSUSIURL"));
    EXPECT_TRUE(table.addElement("GetSUSIURL"));
}

// The event remembers a signal that comes before anyone waits, so a callback that is faster than
// its caller is not lost. The wait then returns 0 at once instead of using its 60000 ms.
TEST(ZOLApiManager, SignalBeforeTheWaitIsKept) {
    ZOLApiManager table;
    ASSERT_TRUE(table.addElement("GetTAVProfile"));
    EXPECT_TRUE(table.setData("GetTAVProfile", "{\"access_token\":\"a\"}"));
    // The status is stored apart from the signal: the wait below still returns 0 with io_error
    // set, so a caller has to read getError to learn whether the call itself succeeded.
    EXPECT_TRUE(table.setError("GetTAVProfile", std::make_error_code(std::errc::io_error)));
    EXPECT_TRUE(table.setEvent("GetTAVProfile"));
    EXPECT_EQ(table.waitForAPIEvent("GetTAVProfile", 60000), 0);
    EXPECT_EQ(table.getData("GetTAVProfile"), "{\"access_token\":\"a\"}");
    EXPECT_EQ(table.getError("GetTAVProfile"), std::make_error_code(std::errc::io_error));
    // Auto-reset: the next wait finds it unsignalled again.
    EXPECT_EQ(table.waitForAPIEvent("GetTAVProfile", 1), 1);
    EXPECT_TRUE(table.cleanResponse("GetTAVProfile"));
}

// A wait that times out returns 1 and leaves the entry in the table, so the caller has to clean it
// or the next addElement of that name is refused. A second clean finds nothing and returns false.
TEST(ZOLApiManager, UnsignalledWaitTimesOutAndTheEntryCanBeRemoved) {
    ZOLApiManager table;
    ASSERT_TRUE(table.addElement("StoreDeviceToken"));
    EXPECT_EQ(table.waitForAPIEvent("StoreDeviceToken", 5), 1);
    EXPECT_TRUE(table.checkEntry("StoreDeviceToken"));
    EXPECT_TRUE(table.cleanResponse("StoreDeviceToken"));
    EXPECT_FALSE(table.checkEntry("StoreDeviceToken"));
    EXPECT_FALSE(table.cleanResponse("StoreDeviceToken"));
}

// The setters do not create entries; they report false.
TEST(ZOLApiManager, OperationsOnAMissingNameChangeNothing) {
    ZOLApiManager table;
    EXPECT_FALSE(table.setData("GetSUSIURL", "x"));
    EXPECT_FALSE(table.setError("GetSUSIURL", std::make_error_code(std::errc::io_error)));
    EXPECT_FALSE(table.setEvent("GetSUSIURL"));
    EXPECT_FALSE(table.checkEntry("GetSUSIURL"));
    EXPECT_EQ(table.getData("GetSUSIURL"), "");
    // An error_code without an error converts to false, so getError gives the same answer for an
    // absent entry as for a call without an error. checkEntry tells the two apart.
    EXPECT_FALSE(table.getError("GetSUSIURL"));
}

// Unlike the setters, a wait creates the entry it does not find. The name is then taken, and a
// later addElement for it fails until it is cleaned.
TEST(ZOLApiManager, WaitOnAMissingNameAddsItsEntry) {
    ZOLApiManager table;
    EXPECT_EQ(table.waitForAPIEvent("InitializeProfile", 1), 1);
    EXPECT_TRUE(table.checkEntry("InitializeProfile"));
    EXPECT_FALSE(table.addElement("InitializeProfile"));
}

TEST(ZOLApiManager, CallbackThreadWakesTheWaiterWithItsData) {
    ZOLApiManager table;
    ASSERT_TRUE(table.addElement("GetTAVProfile"));
    std::thread callback([&] {
        if (table.checkEntry("GetTAVProfile")) {
            // The data goes in before the signal, because the waiter may read it as soon as it
            // wakes. In the opposite order it could read an empty string.
            table.setData("GetTAVProfile", "profile");
            table.setEvent("GetTAVProfile");
        }
    });
    // Either thread may get there first: a signal given before this wait starts is kept, so the
    // result is 0 in both orders.
    EXPECT_EQ(table.waitForAPIEvent("GetTAVProfile", 200000), 0);
    callback.join();
    EXPECT_EQ(table.getData("GetTAVProfile"), "profile");
    EXPECT_TRUE(table.cleanResponse("GetTAVProfile"));
}

// The waiter holds its share of the event: the destructor wakes it and it never reads freed memory
// (AddressSanitizer checks the latter).
TEST(ZOLApiManager, DestructionWakesAWaiterWithoutFreeingItsEvent) {
    ModuleLogCapture capture;
    auto table = std::make_unique<ZOLApiManager>();
    ASSERT_TRUE(table->addElement("GetSUSIURL"));
    // The lambda reaches the table through the unique_ptr itself, so reset() must not run until
    // the call has entered the table. The loop below waits for the log line that shows it has.
    auto waiter = std::async(std::launch::async, [&] { return table->waitForAPIEvent("GetSUSIURL", 600000); });
    // The deadline bounds the polling, so if the log line never comes the ASSERT after the loop
    // reports it instead of the loop running on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!capture.Has(30, "Inside waitForAPIEvent for API GetSUSIURL") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(capture.Has(30, "Inside waitForAPIEvent for API GetSUSIURL"));
    table.reset();
    // Destruction ends the wait like a signal: the result is 0, not the 1 of a time-out, and it
    // comes long before the 600000 ms are over.
    EXPECT_EQ(lumaris::testing::GetWithin(waiter, "the destroyed table to wake the waiter for GetSUSIURL"), 0);
}

// Removal differs from destruction: it does not wake the waiter, which runs out its own 50 ms and
// returns 1.
TEST(ZOLApiManager, RemovingAnEntryWhileItsWaiterWaitsLeavesTheEventToTheWaiter) {
    ModuleLogCapture capture;
    ZOLApiManager table;
    ASSERT_TRUE(table.addElement("StoreDeviceToken"));
    auto waiter = std::async(std::launch::async, [&] { return table.waitForAPIEvent("StoreDeviceToken", 50); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!capture.Has(30, "Inside waitForAPIEvent for API StoreDeviceToken") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(table.cleanResponse("StoreDeviceToken"));
    EXPECT_EQ(lumaris::testing::GetWithin(waiter, "the wait for StoreDeviceToken to end"), 1);
    // The waiter does not put the entry back when its wait ends.
    EXPECT_FALSE(table.checkEntry("StoreDeviceToken"));
}

TEST(ZOLApiManager, LogsEachOperationWithTheApiName) {
    ModuleLogCapture capture;
    {
        // The inner scope destroys the table before the log is checked, since the destructor's
        // line is one of those expected.
        ZOLApiManager table;
        table.addElement("GetSUSIURL");
        table.setEvent("GetSUSIURL");
        table.cleanResponse("GetSUSIURL");
    }
    for (const char* line : {"ZOLApiManager::ZOLApiManager", "Inside addElement for API GetSUSIURL",
                             "Inside setEvent for API GetSUSIURL", "Inside cleanResponse for API GetSUSIURL",
                             "ZOLApiManager::~ZOLApiManager"})
        EXPECT_TRUE(capture.Has(30, line)) << line;
}

}  // namespace
