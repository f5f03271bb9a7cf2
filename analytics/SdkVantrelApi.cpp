/*
 * Carries the ingest calls over to the SDK's C functions and keeps each started instance as an
 * owned vantrel::Ingest, whose handle, cast to an integer, is the key for the later calls. Status
 * reports enter through one free function, onStatus, which finds the live callbacks in a
 * process-wide registry. mutex_ guards the two maps of an object and gStatusMutex guards the
 * registry; where both are held, mutex_ is taken first, and new code has to keep that order.
 */
#include "analytics/SdkVantrelApi.h"

#include <system_error>
#include <vector>

#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/ingest/main/Ingest.h"
#include "vantrel/vantrel.h"

namespace analytics {

namespace {

// The status callbacks of the live instances of every SdkVantrelApi, by registration number
// (registered before the start, so that the instance's first report finds its callback).
std::mutex gStatusMutex;
// Numbers begin at 1, so that 0 in a Registration can mean that nothing is registered yet.
uint64_t gNextRegistration = 1;
std::map<uint64_t, std::weak_ptr<VantrelApi::StatusCallback>>& statusCallbacks() {
    // Allocated once and not deleted, so a report that arrives while the process is exiting still
    // finds a valid map.
    static auto* callbacks = new std::map<uint64_t, std::weak_ptr<VantrelApi::StatusCallback>>();
    return *callbacks;
}

uint64_t registerStatus(const std::shared_ptr<VantrelApi::StatusCallback>& callback) {
    std::lock_guard<std::mutex> lock(gStatusMutex);
    const uint64_t number = gNextRegistration++;
    statusCallbacks()[number] = callback;
    return number;
}

void unregisterStatus(uint64_t number) {
    std::lock_guard<std::mutex> lock(gStatusMutex);
    statusCallbacks().erase(number);
}

void onStatus(vantrel_error status) {
    // Strong references taken under the lock keep each callback alive through its call, even if
    // its instance is released meanwhile. Calling them after the lock is gone lets a callback
    // register or unregister without deadlocking on gStatusMutex.
    std::vector<std::shared_ptr<VantrelApi::StatusCallback>> live;
    {
        std::lock_guard<std::mutex> lock(gStatusMutex);
        for (const auto& [handle, weak] : statusCallbacks())
            if (auto callback = weak.lock()) live.push_back(std::move(callback));
    }
    for (const auto& callback : live) {
        // A callback that throws must neither keep the report from the others nor unwind into the
        // SDK code that called onStatus.
        try {
            if (*callback) (*callback)(status);
        } catch (...) {
        }
    }
}

vantrel_ingest_handle toSdk(VantrelApi::Handle handle) {
    return reinterpret_cast<vantrel_ingest_handle>(static_cast<uintptr_t>(handle));
}

}  // namespace

SdkVantrelApi::SdkVantrelApi() = default;

SdkVantrelApi::~SdkVantrelApi() {
    for (const auto& [handle, registration] : callbacks_) unregisterStatus(registration.number);
}

vantrel_error SdkVantrelApi::setIngestConfig(const VantrelIngestConfig& config) {
    return vantrel_setIngestConfig(config.configGuid.c_str(), config.environment, config.project.c_str(),
                                   config.apiKey.c_str(), config.sourceType, config.sourceCategory, config.consent);
}

vantrel_error SdkVantrelApi::ingestStart(const std::string& configGuid, const std::string& commonData,
                                         StatusCallback status, Handle& handle) {
    // The registry holds only a weak reference, so this local one keeps the callback alive during
    // the start, until callbacks_ takes its share.
    auto callback = std::make_shared<StatusCallback>(std::move(status));
    const uint64_t number = registerStatus(callback);
    std::unique_ptr<vantrel::Ingest> ingest;
    try {
        ingest = std::make_unique<vantrel::Ingest>(configGuid, commonData, &onStatus);
    } catch (const std::system_error& e) {
        unregisterStatus(number);
        // The category separates the SDK's codes from other system errors, such as a failed mutex
        // lock, whose numbers the caller would misread as SDK results.
        if (e.code().category() != vantrel::vantrelCategory()) throw;
        return e.code().value();
    } catch (...) {
        unregisterStatus(number);
        throw;
    }
    const Handle started = reinterpret_cast<uintptr_t>(ingest->handle());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        instances_[started] = std::move(ingest);
        auto& registration = callbacks_[started];
        if (registration.number) unregisterStatus(registration.number);  // a second start of the same one
        registration = {number, callback};
    }
    handle = started;
    return vantrel::errc::none;
}

vantrel_error SdkVantrelApi::online() { return vantrel_online(); }

vantrel_error SdkVantrelApi::addCommonAttribute(Handle handle, const std::string& key, const std::string& value) {
    return vantrel_ingest_addCommonAttribute(toSdk(handle), key.c_str(), value.c_str());
}

vantrel_error SdkVantrelApi::submitEvent(Handle handle, const std::string& json, bool batch, bool auth,
                                         bool validate) {
    return vantrel_ingest_submitEvent(toSdk(handle), json.c_str(), batch ? 1 : 0, auth ? 1 : 0,
                                      validate ? VANTREL_TRIBOOL_TRUE : VANTREL_TRIBOOL_FALSE);
}

vantrel_error SdkVantrelApi::flush(Handle handle) { return vantrel_ingest_flush(toSdk(handle), nullptr, nullptr); }

void SdkVantrelApi::ingestRelease(Handle handle) {
    // Declared outside the locked block, so that the instance is destroyed after mutex_ is free
    // and its end cannot hold up other calls. An unknown handle leaves it null and nothing
    // happens.
    std::unique_ptr<vantrel::Ingest> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = instances_.find(handle);
        if (found != instances_.end()) {
            dropped = std::move(found->second);
            instances_.erase(found);
        }
        auto registration = callbacks_.find(handle);
        if (registration != callbacks_.end()) {
            unregisterStatus(registration->second.number);
            callbacks_.erase(registration);
        }
    }
}

vantrel_error SdkVantrelApi::exit() { return vantrel_exit(); }

}  // namespace analytics
