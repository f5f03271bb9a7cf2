/*
 * Turns a download request into the settings the engine works from: limited preferences, request
 * headers, the parts of the URL and the target's names. interpretInput drives it, applying the
 * preferences first and then splitting the URL with splitUrl. Values that applyPreference does not
 * accept leave the constructor's defaults or an earlier call's values in place for some fields. A
 * failed interpretInput leaves the fields it had already set changed.
 */
#include "download/engine/EnginePreference.h"

#include "download/engine/EngineLog.h"
#include "foundation/StringUtils.h"
#include "platform/homefiles/ShownPath.h"

namespace gde {

// Splits without decoding or checking. After the scheme, "host:8443/a/b.bin" gives host "host",
// port 8443 and path "a/b.bin", without its leading slash. Without "://", or with nothing after
// it, scheme stays empty and the whole text is split as host and path.
UrlParts splitUrl(const std::string& url) {
    UrlParts parts;
    std::string rest = url;
    size_t sep = url.find("://");
    if (sep != std::string::npos && sep + 3 < url.size()) {
        parts.scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    }
    size_t slash = rest.find('/');
    parts.host = rest.substr(0, slash);
    if (slash != std::string::npos) parts.path = rest.substr(slash + 1);
    // A bracketed IPv6 literal keeps its colons; only ":port" after "]" is a port.
    size_t searchFrom = 0;
    // For "[::1]:8080" the bracket closes at index 4 and the last colon is at 5, so the port is
    // 8080. For "[::1]" the last colon is at 2, before the bracket, so there is no port. An
    // unclosed bracket puts the search start past the end, and no port is taken.
    if (!parts.host.empty() && parts.host.front() == '[') {
        size_t close = parts.host.find(']');
        searchFrom = close == std::string::npos ? parts.host.size() : close;
    }
    size_t colon = parts.host.rfind(':');
    if (colon != std::string::npos && colon >= searchFrom) {
        parts.hasPort = true;
        parts.port = static_cast<uint64_t>(OOBEUtils::StringToInt(parts.host.substr(colon + 1)));  // atoi
        // Cut only after the port is read, since its digits come from the same string.
        parts.host.resize(colon);
    }
    return parts;
}

// The segment size is 2 MiB. The connection count set here survives applyPreference when a
// non-adaptive request brings a count out of range.
EnginePreference::EnginePreference() {
    preference.segmentSize = 0x200000;
    preference.connectionCount = kDefaultConnectionCount;
}

// Merges from into the stored preference. Some fields are copied as they are, the segment size is
// brought into its limits, and the connection count, credentials and headers follow rules of their
// own, so calling this twice is not the same as starting afresh.
void EnginePreference::applyPreference(const DownloadPreference& from) {
    const uint64_t segmentSize = EffectiveSegmentSize(from.segmentSize);
    if (segmentSize > from.segmentSize)
        logTrace(
            "preference segment size (%llu) is less than the minimum value and hence setting the minimum "
            "value (%llu) now",
            static_cast<unsigned long long>(from.segmentSize), static_cast<unsigned long long>(segmentSize));
    else if (segmentSize < from.segmentSize)
        logTrace(
            "preference segment size (%llu) is more than the maximum value and hence setting the maximum "
            "value (%llu) now",
            static_cast<unsigned long long>(from.segmentSize), static_cast<unsigned long long>(segmentSize));
    preference.segmentSize = segmentSize;

    preference.useAdaptiveAlgorithm = from.useAdaptiveAlgorithm;
    preference.GreyfinDownload = from.GreyfinDownload;
    preference.tailSegmentsFirst = from.tailSegmentsFirst;
    preference.urlAlreadyEscaped = from.urlAlreadyEscaped;
    preference.greyfinReadSize = from.greyfinReadSize;

    // An unusable count is treated differently in each mode: 0 becomes
    // kAdaptiveDefaultConnectionCount here, but in the other branch it leaves the stored count as
    // it was.
    if (from.useAdaptiveAlgorithm) {
        logInfo("Using New Adaptive Algorithm");
        bool inRange = from.connectionCount >= 1 && from.connectionCount <= kAdaptiveMaxConnectionCount;
        preference.connectionCount = inRange ? from.connectionCount : kAdaptiveDefaultConnectionCount;
    } else if (from.connectionCount >= 1 && from.connectionCount <= kMaxConnectionCount) {
        preference.connectionCount = from.connectionCount;
    }

    // An empty credential means none was given, so the stored one stays; passing an empty string
    // cannot clear it.
    if (!from.proxyUserName.empty()) preference.proxyUserName = from.proxyUserName;
    if (!from.proxyPassword.empty()) preference.proxyPassword = from.proxyPassword;
    if (!from.serverUserName.empty()) preference.serverUserName = from.serverUserName;
    if (!from.serverPassword.empty()) preference.serverPassword = from.serverPassword;

    preference.startAddress = from.startAddress;
    preference.bytesToDownload = from.bytesToDownload;
    preference.isSingleStreamFileDownload = from.isSingleStreamFileDownload;
    preference.addCompressionHeader = from.addCompressionHeader;
    preference.noRetryOnSpecificHttpErrors = from.noRetryOnSpecificHttpErrors;
    preference.maxRetryAfterValue = from.maxRetryAfterValue;
    preference.maxFileSize = from.maxFileSize;
    preference.expectedFileSize = from.expectedFileSize;
    preference.checkBeforeNaming = from.checkBeforeNaming;

    // Replacing with an empty map drops all stored headers. Merging keeps stored names that from
    // lacks and overwrites the value of a name found in both.
    if (from.replaceExtraHeaders) {
        preference.extraHeaders = from.extraHeaders;
    } else {
        for (const auto& [name, value] : from.extraHeaders)
            preference.extraHeaders[name] = value;
    }

    // Rebuilt from the merged map each time, so a second call does not send a header twice.
    requestHeaders.clear();
    for (const auto& [name, value] : preference.extraHeaders)
        requestHeaders.push_back({name, value});
}

// Returns false, with the reason in why when given, if there is no URL or no file name can be
// found. The full URLs, target folder and user agent are stored only after both checks pass.
bool EnginePreference::interpretInput(const DownloadInput& input, std::string* why) {
    applyPreference(input.preference);
    heldTargetFolder = input.heldTargetFolder;
    if (input.serverfullpath.empty()) {
        logError(__func__, "ERROR: serverfullpath is empty in input structure of DLE");
        if (why != nullptr) *why = "no URL is given";
        return false;
    }

    UrlParts url = splitUrl(input.serverfullpath);
    host = url.host;
    path = url.path;
    // "a/b.bin" gives "b.bin"; a path that is empty or ends in a slash gives an empty name, which
    // is accepted only when the input names the target file itself.
    size_t lastSlash = path.rfind('/');
    fileName = lastSlash == std::string::npos ? path : path.substr(lastSlash + 1);
    temporaryFileName = fileName + kTemporaryFileSuffix;
    bool https = url.scheme == "https";
    // Only the exact scheme "https" gives 1 and port 443; anything else, an empty scheme included,
    // gives 0 and port 80. A port written in the URL then overrides either default.
    scheme = https ? 1 : 0;
    port = https ? 443 : 80;
    if (url.hasPort) port = url.port;

    if (input.serverfullpathForHeadCall.empty()) {
        logInfo("INFO: serverfullpathForHeadCall is empty in input structure of DLE");
        headCallPath.clear();
    } else {
        logInfo("INFO: serverfullpathForHeadCall is set in input structure of DLE");
        headCallPath = splitUrl(input.serverfullpathForHeadCall).path;
    }

    if (input.targetFileName.empty() && fileName.empty()) {
        logTrace(
            "target file name is not specified and no file name is detected in the url passed to GDE - %s",
            input.serverfullpath.c_str());
        if (why != nullptr)
            *why = "the URL " + lumaris::platform::homefiles::OneLine(input.serverfullpath) +
                   (url.scheme.empty() || url.host.empty() ? " is not a URL (scheme://host/path)"
                                                           : " names no file and no file name is given");
        return false;
    }

    serverfullpath = input.serverfullpath;
    serverfullpathForHeadCall = input.serverfullpathForHeadCall;
    // The slash lets a file name be appended directly. An empty folder stays empty, because adding
    // a slash would turn it into the root folder.
    targetDirectoryPath = input.targetDirectory.empty() ? std::string() : input.targetDirectory + "/";
    // A given name wins over the one from the URL. The temporary name was built from the URL's
    // name above, so both must change together.
    if (!input.targetFileName.empty()) {
        fileName = input.targetFileName;
        temporaryFileName = input.targetFileName + kTemporaryFileSuffix;
    }
    keepResumeFile = input.keepResumeFile;
    adaptiveThreadActivation = input.adaptiveThreadActivation;
    userAgent = input.userAgent.empty() ? std::string(kDefaultUserAgent) : input.userAgent;
    return true;
}

}  // namespace gde
