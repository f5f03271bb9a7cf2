// Feeds arbitrary text to the sign-in library's readers of server-set controls: the log-control
// and throttling documents (through the guarded JSON reader, as read from their files and answers),
// the telemetry service's error answer, and the ingest settings file. Nothing may throw or crash;
// an error message is at most 256 bytes.
#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <string>

#include "FuzzProfile.h"
#include "platform/json/ReadJson.h"
#include "signin/platform/LogControl.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ThrottlingConfig.h"
#include "signin/telemetry/ZolIngestManager.h"

namespace {

lumaris_fuzz::FuzzProfile gProfile;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvex::zol::internal;
    const std::string text(reinterpret_cast<const char*>(data), size);

    Json::Value doc;
    if (lumaris::platform::ReadJson(text, doc)) {
        LogControl control;
        control.Deserialize(doc);
        LogControl::LevelFromName(control.GetLevelName());
        ThrottlingConfig::GetInstance().DeserialiseAndReset(doc);
        ThrottlingConfig::GetInstance().GetConfigFor(kThrottleContinueToken);
    }
    if (ZolIngestManager::ParseIngestErrorResponse(text).size() > 256) std::abort();

    std::string folder;
    if (OSUtils::GetLibraryZolFolderPath(folder) == 0) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        std::ofstream(folder + "/ZOLClient_Ingest.zolconfig", std::ios::binary | std::ios::trunc) << text;
        ZolIngestManager::LoadIngestSettings();
    }
    return 0;
}
