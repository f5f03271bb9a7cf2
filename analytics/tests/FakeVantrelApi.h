/*
 * Each call takes one mutex, notes its arguments or raises a counter, and the scripted ones return
 * the result field a test has set. With holdFlush set, flush() blocks until releaseFlush() or
 * exit() clears the flag, and both wake it through the same condition variable. The counters then
 * show whether a flush had ended before exit().
 */
#pragma once
// A telemetry SDK that records what the installer asks of it and answers as scripted.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/VantrelApi.h"
#include "testing/support/Wait.h"

namespace analytics::testing {

class FakeVantrelApi : public VantrelApi {
public:
    vantrel_error setIngestConfig(const VantrelIngestConfig& config) override {
        std::lock_guard<std::mutex> lock(mutex);
        configs.push_back(config);
        return configResult;
    }
    vantrel_error ingestStart(const std::string& configGuid, const std::string& commonData, StatusCallback,
                              Handle& handle) override {
        std::lock_guard<std::mutex> lock(mutex);
        started.push_back(configGuid + " " + commonData);
        // The handle is written only on success, so a refused start leaves the caller's value
        // alone. 0x51 is the one handle the other calls accept.
        if (startResult == 0) handle = 0x51;
        return startResult;
    }
    vantrel_error online() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++onlineCalls;
        return onlineResult;
    }
    vantrel_error addCommonAttribute(Handle handle, const std::string& key,
                                     const std::string& value) override {
        std::lock_guard<std::mutex> lock(mutex);
        // A wrong handle still gets 0, so it shows up only as an attribute missing from common.
        if (handle == 0x51) common[key] = value;
        return 0;
    }
    vantrel_error submitEvent(Handle handle, const std::string& json, bool batch, bool auth,
                              bool validate) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Only batched events with auth and validate off are kept. They are kept whatever
        // submitResult says, so a refused event still appears here.
        if (handle == 0x51 && batch && !auth && !validate) submitted.push_back(json);
        return submitResult;
    }
    vantrel_error flush(Handle) override {
        std::unique_lock<std::mutex> lock(mutex);
        ++flushCalls;
        // Wakes a waiter watching flushCalls. The wait below gives up the mutex, so other calls,
        // exit() among them, can run while a flush is held.
        released.notify_all();
        // Runs on the wrapper's flushing thread: a hang is recorded and the flush ends.
        if (!released.wait_for(lock, lumaris::testing::kWaitBound, [this] { return !holdFlush; }))
            ADD_FAILURE() << "gave up waiting for the SDK's end to let the held flush end";
        ++flushesEnded;
        released.notify_all();
        return 0;
    }
    void ingestRelease(Handle) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++releaseCalls;
    }
    // As the SDK's end, lets a held flush end.
    vantrel_error exit() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++exitCalls;
            // Taken before the hold is lifted, so a flush that exit() itself sets free is not
            // counted.
            flushesEndedBeforeExit = flushesEnded;
            holdFlush = false;
        }
        released.notify_all();
        return 0;
    }
    void releaseFlush() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            holdFlush = false;
        }
        released.notify_all();
    }

    std::mutex mutex;
    std::condition_variable released;
    bool holdFlush = false;
    vantrel_error configResult = 0, startResult = 0, onlineResult = 0, submitResult = 0;
    std::vector<VantrelIngestConfig> configs;
    std::vector<std::string> started;
    std::map<std::string, std::string> common;
    std::vector<std::string> submitted;
    int onlineCalls = 0, flushCalls = 0, flushesEnded = 0, releaseCalls = 0, exitCalls = 0;
    // -1 means exit() was never called; 0 means it was called before any flush had ended.
    int flushesEndedBeforeExit = -1;
};

}  // namespace analytics::testing
