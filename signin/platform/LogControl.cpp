/*
 * Converts a log instruction between JSON and typed settings, and reads and writes its stored
 * file. Deserialize derives the numeric level from the name; SaveLogControl stores the name only,
 * so a later Deserialize derives the number again. ReadLogControlText hands back raw text and
 * leaves the parsing to its caller. Both file functions work through the log folder's descriptor
 * and close it themselves.
 */
#include "signin/platform/LogControl.h"

#include <unistd.h>

#include <json/writer.h>

#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/RegularFile.h"
#include "signin/platform/ZolFileUtils.h"
#include "signin/platform/ZolStringUtils.h"

namespace orvex::zol::internal {
namespace {

struct NamedLevel {
    const char* name;
    int32_t level;
};

// The table is searched from start to end, so its order by name carries no meaning; the numbers
// give the severity.
constexpr NamedLevel kLevels[] = {
    {"ALL", 0},   {"DEBUG", 20}, {"ERROR", 50}, {"FATAL", 60},
    {"INFO", 30}, {"NONE", 70},  {"TRACE", 10}, {"WARN", 40},
};

}  // namespace

int32_t LogControl::LevelFromName(const std::string& name) {
    for (const auto& entry : kLevels) {
        if (ZolStringUtils::EqualsIgnoreCase(name, entry.name)) return entry.level;
    }
    return 30;
}

// levelName_ is not touched: a document with level "DEBUG" and a text for uploadInterval ends with
// the name "DEBUG" and level 30.
void LogControl::ResetToDefaults() {
    level_ = 30;
    minFileUploadSize_ = 500;
    maxFileUploadSize_ = 1000;
    uploadInterval_ = 86400000;
    uploadOnSessionStart_ = true;
    uploadOnError_ = true;
}

void LogControl::Deserialize(const Json::Value& doc) {
    try {
        // Each field's present value serves as the default for a missing key. A value that cannot
        // be converted, such as a negative number for asUInt64, throws. Fields read before that
        // have already changed, hence the reset of all of them in the handler.
        levelName_ = doc.get("level", levelName_).asString();
        level_ = LevelFromName(levelName_);
        minFileUploadSize_ = doc.get("minFileUploadSize", Json::UInt64(minFileUploadSize_)).asUInt64();
        maxFileUploadSize_ = doc.get("maxFileUploadSize", Json::UInt64(maxFileUploadSize_)).asUInt64();
        uploadInterval_ = doc.get("uploadInterval", Json::UInt64(uploadInterval_)).asUInt64();
        uploadOnSessionStart_ = doc.get("uploadOnSessionStart", uploadOnSessionStart_).asBool();
        uploadOnError_ = doc.get("uploadOnError", uploadOnError_).asBool();
    } catch (const Json::Exception&) {
        ResetToDefaults();
        WithLibraryLogger(componentName_,
                          [](Logger& log) { log.LogError("", "Exception thrown in %s", "Deserialize"); });
    }
}

bool ReadLogControlText(const std::string& applicationId, std::string& text) {
    bool owned = false;
    const int folder = OSUtils::OpenZolLogsFolder(nullptr, &owned);
    if (folder < 0) return false;
    // When the folder opens but owned stays false, the file is not read, text keeps its old value
    // and the result is false.
    if (owned) {
        // A file that is missing or refused gives "" and the function still returns true, so
        // callers must take an empty text as no instruction.
        text = ReadUsersFileAt(folder, "ZOLClient_" + applicationId + ".zollogcontrolconfig", kLogControlMaxBytes)
                   .value_or("");
    }
    ::close(folder);
    return owned;
}

void SaveLogControl(const std::string& applicationId, const LogControl& control) {
    constexpr char kComponent[] = "LogControl";
    WithLibraryLogger(kComponent, [](Logger& log) { log.LogDebug("%s invoked", "SaveLogControl"); });
    // The id forms part of the file name, so an empty one ends the call before the folder is
    // opened.
    if (applicationId.empty()) return;
    const int folder = OSUtils::OpenZolLogsFolder();
    if (folder < 0) return;
    Json::Value doc(Json::objectValue);
    doc["level"] = control.GetLevelName();
    doc["minFileUploadSize"] = Json::UInt64(control.GetMinFileUploadSize());
    doc["maxFileUploadSize"] = Json::UInt64(control.GetMaxFileUploadSize());
    doc["uploadInterval"] = Json::UInt64(control.GetUploadInterval());
    doc["uploadOnSessionStart"] = control.GetUploadOnSessionStart();
    doc["uploadOnError"] = control.GetUploadOnError();
    // Written through the folder's descriptor: the console user's folder never leads root elsewhere.
    const bool written = ZolFileUtils::WriteStringToFileAt(folder, "ZOLClient_" + applicationId + ".zollogcontrolconfig",
                                                           Json::writeString(Json::StreamWriterBuilder(), doc), true);
    ::close(folder);
    // A failed write is only logged; the caller gets no result to check.
    if (!written) {
        WithLibraryLogger(kComponent, [](Logger& log) {
            log.LogError("", "Failed in writing log control params to file in %s", "SaveLogControl");
        });
    }
}

}  // namespace orvex::zol::internal
