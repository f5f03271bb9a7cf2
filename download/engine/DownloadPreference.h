#pragma once
// The records with which a client describes one download: what to fetch and how.
// Both have value semantics; the engine copies what it needs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace lumaris::platform::homefiles {
class HeldFolder;
}

namespace gde {

struct DownloadPreference {
    uint8_t useAdaptiveAlgorithm = 0;
    uint8_t GreyfinDownload = 0;  // whole-read mode: no pause between reads, one write per segment
    uint8_t tailSegmentsFirst = 0;
    uint64_t greyfinReadSize = 0x20000;
    std::string proxyUserName;  // NTLM: may carry "DOMAIN\" in front
    std::string proxyPassword;
    std::string serverUserName;
    std::string serverPassword;
    uint64_t segmentSize = 0x200000;
    uint64_t connectionCount = 0;
    uint64_t startAddress = 0;
    uint64_t bytesToDownload = 0;  // 0 with startAddress 0: the whole file
    uint8_t isSingleStreamFileDownload = 0;
    uint8_t addCompressionHeader = 1;
    std::map<std::string, std::string> extraHeaders;  // sent in key order
    uint8_t noRetryOnSpecificHttpErrors = 0;
    uint64_t maxRetryAfterValue = 60;
    uint8_t replaceExtraHeaders = 0;
    uint8_t urlAlreadyEscaped = 0;
    // The most bytes the file may have (0: no bound). In single-stream mode an answer, or what a
    // gzip answer inflates to, that would be longer fails the download (kFileTooLargeCode).
    uint64_t maxFileSize = 0;
    // The size the file must have (0: not known). An announced length or a finished file of another
    // size fails the download (-60, kFileTooLargeCode when longer, kSegmentSizeMismatchCode when
    // shorter, not retryable) before the file gets its name; the file may not grow past it either.
    uint64_t expectedFileSize = 0;
    // The caller's own check of the complete file, called with the file under its temporary name and
    // the name it is to get, after the engine's checks and just before that one rename. False fails
    // the download (-60, kRefusedBeforeNamingCode, not retryable): the file never gets its name and is
    // removed as the run's own. Called on the engine's thread.
    std::function<bool(const std::string& file, const std::string& finalName)> checkBeforeNaming;
};

struct DownloadInput {
    std::string serverfullpath;             // required
    std::string serverfullpathForHeadCall;  // optional URL for the ETag HEAD request
    std::string targetDirectory;
    // The target folder as the caller already holds it: the run works in that very folder and never
    // reaches targetDirectory again (which then only names it in messages). Null: the run reaches
    // targetDirectory itself, once.
    std::shared_ptr<const lumaris::platform::homefiles::HeldFolder> heldTargetFolder;
    std::string targetFileName;  // empty: the URL's last path component
    std::string userAgent;       // empty: "Lumaris"
    DownloadPreference preference;
    uint8_t adaptiveThreadActivation = 1;
    uint8_t keepResumeFile = 1;
};

}  // namespace gde
