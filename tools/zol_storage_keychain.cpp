// The facade, keychain, named-item and mirror commands of zol_storage (see zol_storage.cpp).
#include "tools/zol_storage_keychain.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/keychain/FileKeychain.h"
#include "signin/base/ZolEnvironment.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/platform/FolderChain.h"
#include "signin/platform/ServerConfiguredControlProfile.h"
#include "signin/storage/DataStorage.h"
#include "signin/storage/DataStorageFs.h"
#include "signin/storage/StorageItemNames.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/SyncManager.h"

namespace orvex::zol::internal {
namespace {

namespace kc = lumaris::platform::keychain;

// Returns the sorted names of visible entries that are not folders, or only those ending in
// ".item" when records is set. Any failure gives an empty list, so a listing problem never changes
// the command's status.
std::vector<std::string> FilesIn(const std::string& folder, bool records) {
    std::vector<std::string> names;
    if (folder.empty()) return names;
    // Listed on a descriptor opened to read: the walk may hold a folder only to pass through it.
    std::string why;
    const lumaris::platform::homefiles::HeldFolder held = HoldFolderByPath(folder, &why);
    const int fd = held.ok() ? lumaris::platform::homefiles::OpenFolderToRead(held.fd(), folder, &why, held.user()) : -1;
    // errno is read here, before fdopendir can overwrite it.
    const bool missing = fd < 0 && errno == ENOENT;
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        // fdopendir takes over the descriptor only when it succeeds, and closedir then closes it.
        // On failure it still belongs to this function.
        if (fd >= 0) ::close(fd);
        // A missing folder is passed over quietly and listed as empty. Other reasons go to stderr,
        // which leaves the JSON on stdout intact.
        if (!missing && !why.empty()) std::fprintf(stderr, "zol_storage: not listed: %s\n", why.c_str());
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.' || entry->d_type == DT_DIR) continue;
        // The size test comes first because size() - 5 would wrap around for shorter names. For
        // "ab.item" the comparison starts at position 2.
        if (records && (name.size() < 5 || name.compare(name.size() - 5, 5, ".item") != 0)) continue;
        names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes the output of two runs comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Starts from an explicit array, so an empty list prints as [] and not as null.
Json::Value ListOf(const std::vector<std::string>& names) {
    Json::Value out(Json::arrayValue);
    for (const auto& name : names) out.append(name);
    return out;
}

// Reads "--attr NAME=VALUE" pairs from args[from...]; false on anything else.
bool ParseAttributes(const std::vector<std::string>& args, size_t from, KeyValueList& list, bool& given) {
    for (size_t i = from; i < args.size(); ++i) {
        // Only the first '=' splits, so "color=a=b" gives the name "color" and the value "a=b". An
        // option at the end without a value yields npos and is refused below.
        const size_t equals = i + 1 < args.size() ? args[i + 1].find('=') : std::string::npos;
        if (args[i] != "--attr" || equals == std::string::npos) return false;
        list.emplace_back(args[i + 1].substr(0, equals), args[i + 1].substr(equals + 1));
        // Lets the caller pass a null list when no attribute was named, instead of an empty one.
        given = true;
        ++i;
    }
    return true;
}

struct ItemKind {
    bool valid = false;
    std::string name;
};

// The callers test for "principal" and "os-guid" and treat whatever remains as profile info. A new
// kind therefore needs its own branch in the save, get and remove chains as well.
ItemKind KindOf(const std::string& text) {
    if (text == "principal" || text == "os-guid" || text == "profile-info") return {true, text};
    return {};
}

}  // namespace

// Takes the global options out of args wherever they stand and applies each one as it is met,
// keeping the other arguments in order. On false, args is unchanged, but options handled before
// the bad one have already taken effect. An option in last place has no value and stays in args as
// an ordinary argument.
bool TakeGlobalStorageOptions(std::vector<std::string>& args) {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--environment" || args[i] == "--route-mask") && i + 1 < args.size()) {
            char* end = nullptr;
            unsigned long value = std::strtoul(args[i + 1].c_str(), &end, 10);
            // strtoul turns an empty text into 0 with end at the terminator, so emptiness is
            // tested separately. "12x" stops at the 'x' and is refused.
            if (args[i + 1].empty() || *end != '\0') return false;
            if (args[i] == "--environment") {
                ZolLibFactory::GetInstance()->SetLibConfig(std::make_shared<const ZolLibConfigInternal>(
                    "", "", "", "zol_storage", "1.0", "1.35.0.19", "MAC", "13.0.0",
                    ResolveEnvironment(static_cast<uint32_t>(value)), nullptr));
            } else {
                ServerConfiguredControlProfile::GetInstance().SetKeychainRouteToZOLU(static_cast<uint32_t>(value));
            }
            ++i;
            continue;
        }
        rest.push_back(args[i]);
    }
    args.swap(rest);
    return true;
}

// Runs one command and sets status. NotMine lets the caller try its other command groups, and a
// known command with a wrong argument count also ends there. BadUsage makes the caller print the
// usage text in place of out. Every command handled here, even one with a failing status, ends
// with the listings at the bottom.
KeychainCommandResult RunKeychainCommand(const std::string& command, const std::vector<std::string>& args,
                                         Json::Value& out, int& status) {
    auto storage = DataStorage::Create(0, 0, 0);
    const bool withAttributes = args.size() == 3 && args[2] == "--attributes";
    if (command == "save" && args.size() >= 3) {
        KeyValueList attributes;
        bool given = false;
        if (!ParseAttributes(args, 3, attributes, given)) return KeychainCommandResult::BadUsage;
        status = storage->Save(args[0], args[1], args[2], given ? &attributes : nullptr, {});
    } else if ((command == "get" || command == "kc-get") && (args.size() == 2 || withAttributes)) {
        std::string data;
        KeyValueList attributes;
        KeyValueList* list = withAttributes ? &attributes : nullptr;
        // "get" asks the facade, while "kc-get" reads the keychain item directly in the user
        // domain. Comparing the two shows which storage an answer came from.
        status = command == "get" ? storage->Get(args[0], args[1], data, list, {})
                                  : storage->GetItemFromKcStorage(kUserDomain, args[0], args[1], data, list, nullptr,
                                                                  false);
        if (status == 0) out["data"] = data;
        if (status == 0 && list) out["attributes"] = PairsOf(attributes);
    } else if (command == "delete" && args.size() == 2) {
        status = storage->Delete(args[0], args[1], true);
    } else if (command == "clear" && args.size() == 2) {
        status = storage->ClearUserStorageHavingInputKey(args[0], args[1]);
    } else if (command == "kc-delete" && args.size() == 2) {
        status = storage->DeleteItemFromKcStorage(kUserDomain, args[0], args[1], false);
    } else if (command == "kc-date" && args.size() == 2) {
        uint64_t time = 0;
        status = storage->GetItemModificationDate(args[0], args[1], time);
        if (status == 0) out["timeMicros"] = Json::UInt64(time);
    } else if (command == "proxy-save" && (args.size() == 2 || (args.size() == 3 && args[2] == "--no-persist"))) {
        // The last argument is true exactly when --no-persist is absent, since the condition above
        // allows only two or three arguments.
        status = StorageManager::Create(0, 1)->SaveProxyCredentials(args[0], args[1], args.size() == 2);
    } else if (command == "proxy-get" && args.empty()) {
        std::string user, password;
        status = StorageManager::Create(0, 1)->GetProxyCredentials(user, password);
        if (status == 0) {
            out["user"] = user;
            // An empty password stays empty and any other becomes four asterisks, so the two can
            // be told apart without revealing the length.
            out["password"] = password.empty() ? "" : "****";  // never shown
        }
    } else if ((command == "item-save" && args.size() == 2) ||
               ((command == "item-get" || command == "item-remove") && args.size() == 1)) {
        ItemKind kind = KindOf(args[0]);
        if (!kind.valid) return KeychainCommandResult::BadUsage;
        auto manager = StorageManager::Create(0, 1);
        out["environment"] = manager->Environment();
        std::string value;
        if (command == "item-save") {
            // The conditional chain ends in profile info, which is sound only because KindOf has
            // already refused other names.
            status = kind.name == "principal" ? manager->SaveUserProfile(args[1], {})
                     : kind.name == "os-guid" ? manager->SaveOSUserGuid(args[1], {})
                                              : manager->SaveProfileInfo(args[1]);
        } else if (command == "item-get") {
            // The manager has no read of the OS user item: the facade reads it under the same names.
            status = kind.name == "principal" ? manager->GetUserProfile(value, {})
                     : kind.name == "os-guid" ? static_cast<int32_t>(storage->Get(kOsUserGuidService, kOsUserGuidAccount, value, nullptr, {}))
                                              : manager->GetProfileInfo(value);
            if (status == 0) out["data"] = value;
        } else {
            status = kind.name == "principal" ? manager->RemoveUserProfile(true)
                     : kind.name == "os-guid" ? manager->RemoveOSUserGuid()
                                              : manager->RemoveProfileInfo();
        }
    } else if (command == "sync") {
        std::vector<std::string> posts;
        long waitMs = 10000;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--post" && i + 1 < args.size()) {
                // The increment consumes the value, so the loop does not read a key as an option.
                // The same holds for --wait-ms.
                posts.push_back(args[++i]);
            } else if (args[i] == "--wait-ms" && i + 1 < args.size()) {
                char* end = nullptr;
                waitMs = std::strtol(args[++i].c_str(), &end, 10);
                if (*end != '\0' || waitMs < 0) return KeychainCommandResult::BadUsage;
            } else {
                return KeychainCommandResult::BadUsage;
            }
        }
        SyncManager& sync = SyncManager::GetInstance();
        sync.StartAndSyncAll();
        // Recorded while the mirror should be running; after stop() the answer would say nothing
        // about the start.
        out["started"] = sync.IsThreadRunning();
        for (const auto& key : posts) sync.postSyncTask(key, "");
        // Posting comes before this wait, so the posted keys are part of the work waited for. The
        // wait is bounded by --wait-ms, 10000 by default.
        bool idle = sync.WaitUntilIdle(std::chrono::milliseconds(waitMs));
        out["idle"] = idle;
        // Runs whether or not the wait ended idle, so a timeout does not skip the stop.
        sync.stop();
        out["keys"] = ListOf(sync.KeyList());
        // Groups as (started && idle) ? 0 : 4, so a failed start and a timeout give the same
        // status; "started" and "idle" in the output tell them apart.
        status = out["started"].asBool() && idle ? 0 : 4;
    } else {
        return KeychainCommandResult::NotMine;
    }
    kc::FileKeychain keychain;
    // Collected after the command, so the listings show its effect. Without a folder the path is
    // "", for which FilesIn returns an empty list.
    out["keychainFolder"] = keychain.FolderOf(kc::Domain::User).value_or("");
    out["keychainRecords"] = ListOf(FilesIn(out["keychainFolder"].asString(), true));
    out["storeFiles"] = ListOf(FilesIn(DataStorageFs::GetInstance()->GetFsStorageFolderLocation(), false));
    return KeychainCommandResult::Done;
}

// Each pair becomes a two-element array rather than an object member, which keeps the list's order
// and repeated names: a=1 and a=2 give [["a","1"],["a","2"]].
Json::Value PairsOf(const KeyValueList& list) {
    Json::Value out(Json::arrayValue);
    for (const auto& [name, value] : list) {
        Json::Value pair(Json::arrayValue);
        pair.append(name);
        pair.append(value);
        out.append(pair);
    }
    return out;
}

}  // namespace orvex::zol::internal
