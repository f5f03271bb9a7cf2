/*
 * Gives storage tests a known starting state and ways to look behind the storage classes.
 * StorageScope builds on the keychain scope, rebuilds the process-wide singletons and installs a
 * RecordingRoute, which answers in place of the helper and keeps a list of what it was asked.
 * Tests then read the file store directly with FsHas and pick recorded events by number with
 * EventsOf. Only one scope should live at a time, since its state is shared by the whole process.
 */
#pragma once
// The whole storage under one test: a keychain scope, a fresh file store with its switches set, a
// fresh synchronisation manager, a recording helper route, no routing file and a zero server mask.
#include <filesystem>
#include <mutex>
#include <vector>

#include "signin/platform/ServerConfiguredControlProfile.h"
#include "signin/storage/DataStorage.h"
#include "signin/storage/DataStorageFs.h"
#include "signin/storage/SyncManager.h"
#include "signin/storage/ZoluStorageRoute.h"
#include "signin/storage/tests/KeychainTestSupport.h"

namespace orvex::zol::internal::testsupport {

// Each call is noted as text, such as "get svc/acct", before it is answered, so failing calls are
// recorded too. All three operations return the same settable answer.
class RecordingRoute : public ZoluStorageRoute {
public:
    SecureStorageStatus GetItem(const std::string& service, const std::string& account, std::string& data,
                                KeyValueList*) override {
        Note("get " + service + "/" + account);
        // On any other answer the caller's data is left as it was.
        if (answer == STORAGE_SUCCESS) data = "from helper";
        return answer;
    }
    SecureStorageStatus SaveItem(const std::string& service, const std::string& account, const std::string&) override {
        Note("save " + service + "/" + account);
        return answer;
    }
    SecureStorageStatus DeleteItem(const std::string& service, const std::string& account) override {
        Note("delete " + service + "/" + account);
        return answer;
    }
    // Returns a copy made under the lock, so a test can look at it while another thread is still
    // calling the route.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    SecureStorageStatus answer = STORAGE_SUCCESS;

private:
    void Note(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

class StorageScope : public KeychainScope {
public:
    StorageScope(bool feature, bool legacy) {
        // The synchronisation manager goes before the file store it copies into. Both resets must
        // come before GetInstance below, or fs would point to the old store.
        testhooks::ResetSyncManager();
        testhooks::ResetDataStorageFs();
        fs = DataStorageFs::GetInstance();
        fs->SetFeatureSupported(feature);
        fs->SetLegacyStorageSupported(legacy);
        route = std::make_shared<RecordingRoute>();
        SetZoluStorageRoute(route);
        ServerConfiguredControlProfile::GetInstance().SetKeychainRouteToZOLU(0);
        ClearRecordedStorageEvents();
        ClearCountedStorageCallSuccesses();
    }
    // The base class is destroyed after this body, so the fake keychain is still in place while
    // the synchronisation manager is reset.
    ~StorageScope() {
        testhooks::ResetSyncManager();
        testhooks::ResetDataStorageFs();
        SetZoluStorageRoute(nullptr);
        ServerConfiguredControlProfile::GetInstance().SetKeychainRouteToZOLU(0);
    }
    void WriteRouteFile() {
        // Existing directories are no error here, so the call can be repeated.
        std::filesystem::create_directories(OperatingConfigs());
        lumaris::testing::WriteFile(OperatingConfigs() + "/KeychainRouteToZOLU.CONFIG", "");
    }
    // Asks the file store itself, past DataStorage and its choice of store. Any status but success
    // counts as absent, and data is overwritten even then.
    bool FsHas(const std::string& service, const std::string& account, std::string* data = nullptr) {
        std::string value;
        bool found = fs->GetItemFromFsStorage(service, account, value, nullptr) == STORAGE_SUCCESS;
        if (data) *data = value;
        return found;
    }
    // Keeps the order in which the events were recorded.
    std::vector<RecordedStorageEvent> EventsOf(int32_t subType) {
        std::vector<RecordedStorageEvent> out;
        for (const auto& event : RecordedStorageEvents())
            if (event.subType == subType) out.push_back(event);
        return out;
    }

    DataStorageFs* fs = nullptr;
    std::shared_ptr<RecordingRoute> route;
};

}  // namespace orvex::zol::internal::testsupport
