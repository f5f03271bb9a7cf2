#pragma once
// The engine's own settings of one download: the client's preference, clamped, and the fields
// derived from the client's input (URL parts, file names, working flags).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/engine/DownloadPreference.h"
#include "download/engine/HttpHeader.h"
#include "download/engine/ResponseChecks.h"

namespace gde {

constexpr uint64_t kMinSegmentSize = 0x10000;
constexpr uint64_t kMaxSegmentSize = 0x400000;
constexpr uint64_t kDefaultConnectionCount = 12;
constexpr uint64_t kAdaptiveDefaultConnectionCount = 40;
constexpr uint64_t kAdaptiveMaxConnectionCount = 50;
constexpr uint64_t kMaxConnectionCount = 15;
// The segment size the engine uses for a preference's segment size.
constexpr uint64_t EffectiveSegmentSize(uint64_t segmentSize) {
    return segmentSize < kMinSegmentSize   ? kMinSegmentSize
           : segmentSize > kMaxSegmentSize ? kMaxSegmentSize
                                           : segmentSize;
}
constexpr const char* kTemporaryFileSuffix = ".okmdownload";
// After the temporary name: the file of a run that leaves an earlier run's partial file as it is.
constexpr const char* kOwnPartialSuffix = ".next";
constexpr const char* kDefaultUserAgent = "Lumaris";

struct EnginePreference {
    EnginePreference();

    DownloadPreference preference;  // segmentSize 0x200000 and connectionCount 12 by default

    std::string targetDirectoryPath;  // targetDirectory + "/", or ""
    // The caller's held target folder (null: reached by targetDirectoryPath).
    std::shared_ptr<const lumaris::platform::homefiles::HeldFolder> heldTargetFolder;
    std::string temporaryFileName;    // fileName + ".okmdownload"
    std::string fileName;
    std::string serverfullpath;
    std::string host;  // without the port
    std::string path;  // after the host, without the leading "/"
    std::string serverfullpathForHeadCall;
    std::string headCallPath;
    std::string userAgent;
    uint64_t port = 80;
    int32_t scheme = 0;  // 1 for "https"
    uint8_t keepResumeFile = 1;
    uint8_t adaptiveThreadActivation = 1;
    uint8_t singleStream = 0;
    uint8_t freshDownload = 1;
    uint8_t noRetryOnSpecificHttpErrors = 0;
    uint64_t maxRetryAfterValue = 60;
    std::vector<HTTPHeader> requestHeaders;
    FileVersion version;  // the run's version of the file (from the size request); GETs are tied to it

    // Clamps and copies a client preference; never fails.
    void applyPreference(const DownloadPreference& from);
    // Applies the input's preference, then derives the URL parts and names. False for an input
    // without URL or without any file name; why (when given) then says which.
    bool interpretInput(const DownloadInput& input, std::string* why = nullptr);
};

// The parts of a URL as the engine splits it.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string path;
    bool hasPort = false;
    uint64_t port = 0;
};
UrlParts splitUrl(const std::string& url);

}  // namespace gde
