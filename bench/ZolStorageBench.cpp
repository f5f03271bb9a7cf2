// Sign-in storage throughput: 200 items of 1 KiB saved through the facade with both stores on and
// the mirror thread running, then facade reads (served by the file store, sync check included),
// with file-store-only and keychain-only reads as baselines. Under a temporary profile.
// Run pinned to two cores: taskset -c 0,1 build/release/bench/zol_storage_bench
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/folders/Profile.h"
#include "signin/storage/DataStorage.h"
#include "signin/storage/DataStorageFs.h"
#include "signin/storage/SyncManager.h"

using namespace orvex::zol::internal;

namespace {

// Each read measurement covers 200 * 10 = 2000 reads, while the save measurement covers 200
// writes.
constexpr int kItems = 200;
constexpr int kReadRounds = 10;

// Service and Account build the same names from the same index, so each read loop asks for exactly
// the items that were saved.
std::string Service(int i) { return "Bench Item " + std::to_string(i); }
std::string Account(int i) { return "key-" + std::to_string(i); }

// Times one call of body and divides count by the seconds taken. The count must match the
// operations that body performs, as nothing checks it.
template <typename Body>
double PerSecond(int count, Body body) {
    auto start = std::chrono::steady_clock::now();
    body();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return count / elapsed.count();
}

}  // namespace

int main() {
    char pattern[] = "/tmp/zol_storage_bench.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    const std::string home = dir + "/root/Users/me";
    std::filesystem::create_directories(home);
    {
        // The stream must be closed before Reload, hence the block. processHome and the console
        // user's home both point into the temporary folder.
        std::ofstream profile(dir + "/profile.json");
        profile << "{\"systemRoot\": \"" << dir << "/root\", \"processHome\": \"" << home
                << "\", \"consoleUser\": {\"name\": \"me\", \"uid\": " << (getuid() == 0 ? 1000 : getuid())
                << ", \"gid\": " << (getuid() == 0 ? 1000 : getgid()) << ", \"home\": \"" << home << "\"}}";
    }
    setenv("LUMARIS_PLATFORM_PROFILE", (dir + "/profile.json").c_str(), 1);
    lumaris::platform::Profile::Reload();

    DataStorageFs& fs = *DataStorageFs::GetInstance();
    // With either store off, the facade figures and the two baselines would no longer compare the
    // same setup, so the bench stops here.
    if (!fs.IsFeatureSupported() || !fs.IsLegacyStorageSupported()) {
        std::fprintf(stderr, "both stores must be on\n");
        return 1;
    }
    SyncManager& sync = SyncManager::GetInstance();
    // Started before the first save, so the mirror thread runs during the save measurement.
    sync.StartAndSyncAll();
    const std::string value(1024, 'v');
    auto storage = DataStorage::Create(0, 0, 0);

    // Counts non-zero statuses across all four loops: each comparison adds 0 or 1.
    int failures = 0;
    double saves = PerSecond(kItems, [&] {
        for (int i = 0; i < kItems; ++i) failures += storage->Save(Service(i), Account(i), value, nullptr, {}) != 0;
    });
    // The wait lies outside both timed spans, so saves are measured without the mirror's backlog
    // and facade reads don't compete with it. After 120 s the bench only warns and goes on.
    if (!sync.WaitUntilIdle(std::chrono::seconds(120))) std::fprintf(stderr, "mirror did not catch up\n");
    std::string data;
    // The counter may already have moved, so only its increase over the facade loop is used. The
    // second reading comes before the direct file-store loop, which keeps that loop out of the
    // figure.
    uint32_t fsReadsBefore = sync.FileStoreReads();
    double facadeReads = PerSecond(kItems * kReadRounds, [&] {
        for (int r = 0; r < kReadRounds; ++r)
            for (int i = 0; i < kItems; ++i) failures += storage->Get(Service(i), Account(i), data, nullptr, {}) != 0;
    });
    uint32_t servedByStore = sync.FileStoreReads() - fsReadsBefore;
    // Goes straight to the file store, so the gap to the facade figure shows what the facade and
    // its sync check add.
    double storeReads = PerSecond(kItems * kReadRounds, [&] {
        for (int r = 0; r < kReadRounds; ++r)
            for (int i = 0; i < kItems; ++i)
                failures += fs.GetItemFromFsStorage(Service(i), Account(i), data, nullptr) != 0;
    });
    // Reads the same items from the keychain side, skipping the file store.
    double keychainReads = PerSecond(kItems * kReadRounds, [&] {
        for (int r = 0; r < kReadRounds; ++r)
            for (int i = 0; i < kItems; ++i)
                failures += storage->GetItemFromKcStorage(kUserDomain, Service(i), Account(i), data, nullptr, nullptr,
                                                          false) != 0;
    });
    // Stops the mirror before its files are deleted below.
    sync.stop();

    std::printf("| operation | per second |\n|---|---|\n");
    std::printf("| facade save (keychain, mirror posted) | %.0f |\n", saves);
    std::printf("| facade read (file store, sync check included) | %.0f |\n", facadeReads);
    std::printf("| file-store read alone | %.0f |\n", storeReads);
    std::printf("| keychain read alone | %.0f |\n", keychainReads);
    std::printf("\nfacade reads served by the file store: %u of %d; failed operations: %d\n", servedByStore,
                kItems * kReadRounds, failures);
    std::filesystem::remove_all(dir);
    // Only failed operations change the exit status. Facade reads not served by the file store
    // show up in the printed count alone.
    return failures == 0 ? 0 : 1;
}
