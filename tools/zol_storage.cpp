// Tries the sign-in library's storage from a shell, under the platform profile of
// LUMARIS_PLATFORM_PROFILE. Prints one JSON object: the status, what was read, the store's switches
// and the storage events recorded during the command.
//
//   zol_storage fs-save SERVICE ACCOUNT DATA [--attr NAME=VALUE]...
//   zol_storage fs-get SERVICE ACCOUNT [--attributes]
//   zol_storage fs-delete SERVICE ACCOUNT
//   zol_storage fs-clear PREFIX ACCOUNT
//   zol_storage fs-switches [--reload]        the switches (--reload: read the flags files again)
//   zol_storage fs-process-flags TEXT         store a server flags document
//   zol_storage fs-folder                     the store folder
//   zol_storage save SERVICE ACCOUNT DATA [--attr NAME=VALUE]...   through the facade, user domain
//   zol_storage get SERVICE ACCOUNT [--attributes]
//   zol_storage delete SERVICE ACCOUNT
//   zol_storage clear PREFIX ACCOUNT
//   zol_storage kc-get SERVICE ACCOUNT [--attributes]   the keychain alone
//   zol_storage kc-delete SERVICE ACCOUNT
//   zol_storage kc-date SERVICE ACCOUNT                  modification time in microseconds
//   zol_storage proxy-save USER PASSWORD [--no-persist]
//   zol_storage proxy-get                                the password is shown masked
//   zol_storage item-save principal|os-guid|profile-info VALUE
//   zol_storage item-get|item-remove principal|os-guid|profile-info
//   zol_storage sync [--post KEY]... [--wait-ms N]       start the mirror, post, wait until idle, stop
//   zol_storage principal-save DEVICE_TOKEN [IDENTIFIER] [--new-dt] [--profile TEXT]
//   zol_storage principal-get|principal-remove          the stored principal (token shown masked)
//   zol_storage profile-info-save INFO KEY | profile-info-get
//   zol_storage tav-identifier                          the identifier sent to the identity service
//   zol_storage helper-path                             both helper candidates and the one found
//   zol_storage helper-proxy USER PASSWORD | helper-signout GUID
//   zol_storage helper-identity DEVICE_TOKEN DEVICE_ID PROFILE [--new-dt]
//   zol_storage helper-get|helper-delete SERVICE ACCOUNT | helper-save SERVICE ACCOUNT DATA
//   zol_storage tav-status [--new-dt]                   write the identity-status file and wait for it
// Options anywhere: --environment E (configure the library for E), --route-mask M (server mask
// routing keychain work to the helper application: 1 save, 2 get, 4 delete).
//
// Exits with 0 when the status is 0, 1 for another status, 64 for a bad command line.
#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/ownfiles/ProgramStart.h"
#include "signin/platform/ZolTelemetryRecorder.h"
#include "signin/telemetry/ZolIngestTypes.h"
#include "signin/storage/DataStorageFs.h"
#include "tools/zol_storage_keychain.h"
#include "tools/zol_storage_principal.h"

using namespace orvex::zol::internal;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: zol_storage fs-save SERVICE ACCOUNT DATA [--attr NAME=VALUE]...\n"
                 "       zol_storage fs-get SERVICE ACCOUNT [--attributes]\n"
                 "       zol_storage fs-delete SERVICE ACCOUNT\n"
                 "       zol_storage fs-clear PREFIX ACCOUNT\n"
                 "       zol_storage fs-switches [--reload]\n"
                 "       zol_storage fs-process-flags TEXT\n"
                 "       zol_storage fs-folder\n"
                 "       zol_storage save SERVICE ACCOUNT DATA [--attr NAME=VALUE]...\n"
                 "       zol_storage get|kc-get SERVICE ACCOUNT [--attributes]\n"
                 "       zol_storage delete|kc-delete|kc-date SERVICE ACCOUNT\n"
                 "       zol_storage clear PREFIX ACCOUNT\n"
                 "       zol_storage proxy-save USER PASSWORD [--no-persist] | proxy-get\n"
                 "       zol_storage item-save principal|os-guid|profile-info VALUE\n"
                 "       zol_storage item-get|item-remove principal|os-guid|profile-info\n"
                 "       zol_storage principal-save DEVICE_TOKEN [IDENTIFIER] [--new-dt] [--profile TEXT]\n"
                 "       zol_storage principal-get|principal-remove|profile-info-get|tav-identifier|helper-path\n"
                 "       zol_storage profile-info-save INFO KEY\n"
                 "       zol_storage helper-proxy USER PASSWORD | helper-signout GUID\n"
                 "       zol_storage helper-identity DEVICE_TOKEN DEVICE_ID PROFILE [--new-dt]\n"
                 "       zol_storage helper-get|helper-delete SERVICE ACCOUNT | helper-save SERVICE ACCOUNT DATA\n"
                 "       zol_storage tav-status [--new-dt]\n"
                 "       zol_storage sync [--post KEY]... [--wait-ms N]\n"
                 "       options: --environment E, --route-mask M\n");
    return 64;
}

}  // namespace

static int Main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (!TakeGlobalStorageOptions(args)) return Usage();
    DataStorageFs& store = *DataStorageFs::GetInstance();
    ClearRecordedStorageEvents();
    Json::Value out(Json::objectValue);
    out["command"] = command;
    int status = 0;
    KeychainCommandResult keychainCommand = RunKeychainCommand(command, args, out, status);
    if (keychainCommand == KeychainCommandResult::NotMine)
        keychainCommand = RunPrincipalCommand(command, args, out, status);
    if (keychainCommand == KeychainCommandResult::BadUsage) return Usage();
    if (keychainCommand == KeychainCommandResult::Done) {
    } else if (command == "fs-save" && args.size() >= 3) {
        KeyValueList attributes;
        bool withAttributes = false;
        for (size_t i = 3; i < args.size(); ++i) {
            const size_t equals = i + 1 < args.size() ? args[i + 1].find('=') : std::string::npos;
            if (args[i] != "--attr" || equals == std::string::npos) return Usage();
            attributes.emplace_back(args[i + 1].substr(0, equals), args[i + 1].substr(equals + 1));
            withAttributes = true;
            ++i;
        }
        status = store.SaveItemToFsStorage(args[0], args[1], args[2], withAttributes ? &attributes : nullptr);
    } else if (command == "fs-get" && (args.size() == 2 || (args.size() == 3 && args[2] == "--attributes"))) {
        std::string data;
        KeyValueList attributes;
        status = store.GetItemFromFsStorage(args[0], args[1], data, args.size() == 3 ? &attributes : nullptr);
        if (status == 0) out["data"] = data;
        if (args.size() == 3 && status == 0) out["attributes"] = PairsOf(attributes);
    } else if (command == "fs-delete" && args.size() == 2) {
        status = store.DeleteItemFromFsStorage(args[0], args[1]);
    } else if (command == "fs-clear" && args.size() == 2) {
        status = store.ClearUserStorageHavingInputKey(args[0], args[1]);
    } else if (command == "fs-switches" && (args.empty() || (args.size() == 1 && args[0] == "--reload"))) {
        if (!args.empty()) status = store.SetFsFlagsFromConfigFile();
    } else if (command == "fs-process-flags" && args.size() == 1) {
        store.ProcessFsFlags(args[0]);
    } else if (command == "fs-folder" && args.empty()) {
        if (store.GetFsStorageFolderLocation().empty()) status = 4;
    } else {
        return Usage();
    }
    out["status"] = status;
    out["folder"] = store.GetFsStorageFolderLocation();
    out["featureSupported"] = store.IsFeatureSupported();
    out["legacyStorageSupported"] = store.IsLegacyStorageSupported();
    out["events"] = Json::Value(Json::arrayValue);
    for (const RecordedStorageEvent& event : RecordedStorageEvents()) {
        Json::Value item(Json::objectValue);
        item["subType"] = event.subType;
        item["subTypeName"] = ConvertEnumToStr(IngestEventSubType(event.subType));
        item["status"] = event.status;
        item["osError"] = event.osErrorText;
        item["description"] = event.errorDescription;
        item["storageKind"] = event.details.storageKind;
        out["events"].append(item);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    std::cout << Json::writeString(builder, out) << std::endl;
    return status == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"zol_storage", 1}, argc, argv, Main);
}
