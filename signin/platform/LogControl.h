#pragma once
// The server's log instruction for one application: level and log-upload settings, read from a JSON
// document and stored as the application's log-control file in the library log folder.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex::zol::internal {

class LogControl {
public:
    LogControl() = default;

    // Fills the level and upload fields; missing keys keep their values. A key of the wrong type
    // resets them (not the level name) to the defaults and logs an error.
    void Deserialize(const Json::Value& doc);

    int32_t GetLogLevel() const { return level_; }
    const std::string& GetLevelName() const { return levelName_; }
    uint64_t GetMinFileUploadSize() const { return minFileUploadSize_; }
    uint64_t GetMaxFileUploadSize() const { return maxFileUploadSize_; }
    uint64_t GetUploadInterval() const { return uploadInterval_; }
    bool GetUploadOnSessionStart() const { return uploadOnSessionStart_; }
    bool GetUploadOnError() const { return uploadOnError_; }
    // Bounds the consumer applies to the upload settings (never read from a document).
    uint64_t GetUploadIntervalFloor() const { return uploadIntervalFloor_; }
    uint64_t GetMinimumSizeFloor() const { return minimumSizeFloor_; }
    uint64_t GetMaximumSizeCeiling() const { return maximumSizeCeiling_; }

    // The level of a name, matched without regard to case; 30 for an unknown name.
    static int32_t LevelFromName(const std::string& name);

private:
    void ResetToDefaults();

    uint64_t uploadIntervalFloor_ = 1800000;
    uint64_t minimumSizeFloor_ = 0;
    uint64_t maximumSizeCeiling_ = 2000;
    int32_t level_ = 30;
    std::string levelName_ = "INFO";
    uint64_t minFileUploadSize_ = 500;
    uint64_t maxFileUploadSize_ = 1000;
    uint64_t uploadInterval_ = 86400000;
    bool uploadOnSessionStart_ = true;
    bool uploadOnError_ = true;
    const char* componentName_ = "LogControl";
};

// The text of an application's log-control file, read through the library log folder's descriptor:
// only a regular file of the user with a single link (IsUsersFile), not a link, of at most
// kLogControlMaxBytes; anything else reads as "" (no file). False when the library log folder cannot
// be opened.
constexpr size_t kLogControlMaxBytes = 64 * 1024;
bool ReadLogControlText(const std::string& applicationId, std::string& text);
// Writes the application's log-control file (all six keys). Nothing for an empty id.
void SaveLogControl(const std::string& applicationId, const LogControl& control);

}  // namespace orvex::zol::internal
