/*
 * Runs downloads through a table of package manager functions and turns their outcome into a bool
 * plus an error report to the host. Each download takes a copy of the table, creates a handle,
 * fills a record, then calls init and start, polls until an end state and destroys the handle; the
 * steps must stay in that order. The error code read by the final poll, not the end state, decides
 * success. The function table and the sleep hook are shared between threads under one mutex, which
 * is released before either is called.
 */
#include "installer/app/Bootstrapper.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "download/engine/HttpCommunicator.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"
#include "foundation/XmlDocument.h"
#include "installer/app/ApplicationContext.h"
#include "installer/app/ContextServices.h"
#include "installer/config/ModuleLog.h"
#include "installer/services/OqwApplication.h"
#include "platform/homefiles/HeldFolder.h"

namespace pdm = orvex::PackageDownloadManager;

namespace {

constexpr const char* kTag = "AssetDownloader";
constexpr const char* kManagerModule = "Bootstrapper";
constexpr const char* kApplicationListName = "applications.xml";

constexpr int32_t kErrorGeneric = 1;
constexpr int32_t kButtonsQuitOnly = 0;

const char kHex[] = "0123456789ABCDEF";

// The byte must be unsigned: a negative char would shift to a negative index into kHex. For
// example '&' is 0x26, so the high half gives '2', the low half '6', and "%26" is appended.
void AppendEscaped(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// A query value: characters that would end the value or the query ("&", "=", "#", "?", "+", "%",
// ";"), white space, controls and anything else that may not stand in a URL are percent-encoded;
// ordinary values (versions, platform words) are unchanged.
std::string EscapeQueryValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        // strchr also matches the terminating zero of its list, so a zero byte is excluded first
        // and ends up as "%00". With this test "10.15" passes unchanged, while "a b" becomes
        // "a%20b".
        if (std::isalnum(c) || (c != 0 && std::strchr("-_.~!*'():@$,/[]", c) != nullptr)) {
            out += static_cast<char>(c);
        } else {
            AppendEscaped(out, c);
        }
    }
    return out;
}

// The states that end poll. Pausing with an error counts as an end because nothing here resumes a
// paused download; without it the loop would go on waiting.
bool IsFinished(uint32_t state) {
    return state == pdm::PDM_PAUSED_WITH_ERROR || state == pdm::PDM_STOPPED_WITH_ERROR ||
           state == pdm::PDM_COMPLETED;
}

// Takes installer codes, so a manager code must go through getInstallerErrorCode first: -45
// becomes 207 and is retried, -20 becomes 209 and is not.
bool IsRetriedCode(int32_t installerCode) {
    switch (installerCode) {
        case 201:
        case 202:
        case 204:
        case 205:
        case 207:
        case 214:
            return true;
        default:
            return false;
    }
}

// Why a download failed, in one line: the engine's reason, else its message, else its code.
std::string DownloadWhy(const pdm::PdmError& error) {
    // The last fallback shows the manager's code, not the installer's: with both texts empty, code
    // -45 reads "error -45".
    if (!error.reason.empty()) return error.reason;
    return error.message.empty() ? "error " + std::to_string(error.code) : error.message;
}

}  // namespace

// ---- AssetDownloader ---------------------------------------------------------------------------

int32_t AssetDownloader::notify(uint32_t* kind, void* data, uint32_t size) {
    if (kind == nullptr || data == nullptr) return 0;
    switch (*kind) {
        case pdm::PDM_NOTIFY_ERROR:
            // The record is the manager's and valid only during this call: keep a copy.
            if (size >= sizeof(pdm::PdmError)) {
                std::lock_guard<std::mutex> lock(mutex_);
                // The lock pairs with lastError, which may run on another thread while the manager
                // is reporting. A later error replaces an earlier one.
                error_ = *static_cast<const pdm::PdmError*>(data);
                hasError_ = true;
            }
            break;
        case pdm::PDM_NOTIFY_PROGRESS:
            if (size >= sizeof(int32_t)) {
                int32_t percent = 0;
                // Copying the bytes makes no assumption about the alignment of data, which arrives
                // as an untyped pointer.
                std::memcpy(&percent, data, sizeof percent);
                std::printf("Progress of PDM is %d\n", static_cast<int>(percent));
                // Standard output is usually block-buffered when it is a pipe or a file; the flush
                // lets a reader there see each step as it happens.
                std::fflush(stdout);
            }
            break;
        default:
            break;
    }
    return 0;
}

bool AssetDownloader::lastError(pdm::PdmError& error) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a recorded error the caller's object is left untouched, so the return value must be
    // checked before it is read. The flag is not cleared between attempts that share one object.
    if (hasError_) error = error_;
    return hasError_;
}

// ---- The manager's functions -------------------------------------------------------------------

PdmFunctions PdmFunctions::Manager() {
    PdmFunctions f;
    f.create = &pdm::create;
    f.init = &pdm::init;
    f.start = &pdm::start;
    f.getProgress = &pdm::getProgress;
    f.getError = &pdm::getError;
    f.destroy = &pdm::destroy;
    return f;
}

// ---- Bootstrapper ------------------------------------------------------------------------------

Bootstrapper::Bootstrapper(VozWorkflowHost& host) : host_(host), functions_(PdmFunctions::Manager()) {}

// Replace the table only between downloads: a download copies it at its start and poll copies it
// again, so a change in between would pass one manager's handle to another's functions.
void Bootstrapper::setPdmFunctions(PdmFunctions functions) {
    std::lock_guard<std::mutex> lock(mutex_);
    functions_ = std::move(functions);
}

void Bootstrapper::setSleep(std::function<void(std::chrono::milliseconds)> sleep) {
    std::lock_guard<std::mutex> lock(mutex_);
    sleep_ = std::move(sleep);
}

PdmFunctions Bootstrapper::functions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return functions_;
}

void Bootstrapper::sleep(std::chrono::milliseconds duration) const {
    std::function<void(std::chrono::milliseconds)> sleep;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The hook is copied and called outside the lock, so a wait does not block other threads
        // and the hook may itself call setSleep.
        sleep = sleep_;
    }
    if (sleep) {
        sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

void Bootstrapper::useManagerLogger() const {
    // The slot receives a bare pointer while the context keeps ownership, so the logger must
    // outlive the managers that use it.
    oobe::Logger* logger = ApplicationContext::getInstance()->logger.get();
    pdm::PdmLogger& slot = pdm::PdmLogger::instance();
    // The slot is read by running managers: it is written only when it changes.
    if (slot.logger != logger || slot.moduleName != kManagerModule)
        pdm::PdmLogger::set(slot, logger, kManagerModule);
}

void Bootstrapper::setProxyCredentials(gde::DownloadPreference& preference) {
    const std::string user = host_.proxyUser();
    // An empty user name means no credentials: the preference keeps its defaults and a password
    // alone is not passed on.
    if (user.empty()) return;
    preference.proxyUserName = user;
    preference.proxyPassword = host_.proxyPassword();
}

std::string Bootstrapper::getPackageServiceURL() {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    // A multimap allows the repeated "name" key and sorts by key, equal keys staying in insertion
    // order. The query therefore runs name, osVersion, platform, version, whatever the order of
    // the calls below.
    std::multimap<std::string, std::string> parameters;
    parameters.emplace("name", "Lumaris");
    parameters.emplace("name", "QWPXB");
    // Until featuresData has been created, this name is simply left out.
    if (ctx->featuresData && ctx->featuresData->lctEnabled.load()) parameters.emplace("name", "QWLCT");
    parameters.emplace("platform", OqwApplication::requestedPlatform());
    OOBEUtils::OSVersion os;
    std::string osVersion;
    if (OOBEUtils::GetCurrentOSVersion(os)) OOBEUtils::GetOSVersionStringFromOSVersion(os, osVersion);
    if (!osVersion.empty()) parameters.emplace("osVersion", osVersion);
    const std::string version = ctx->getTargetAppVersion();
    if (!version.empty()) parameters.emplace("version", version);

    // The configured URL as the download engine would send it; the query values are escaped below.
    std::string url = gde::DLEHTTPCommunicator::normaliseUrl(ctx->config.getPackageServiceUrl());
    // The first parameter is always joined with "?", so the configured URL must not carry a query
    // of its own. The result looks like "<url>?name=Lumaris&name=QWPXB&platform=...".
    bool first = true;
    for (const auto& [key, value] : parameters) {
        url += first ? "?" : "&";
        // Keys are appended unescaped, which holds as long as they are plain literals like those
        // above.
        url += key + "=" + EscapeQueryValue(value);
        first = false;
    }
    YVM_LOG(30, kTag, "The resolved URL for package service is %s", url.c_str());
    return url;
}

// There is no time limit: the loop ends only on a state accepted by IsFinished. The wait comes
// before the exit test, so a download found finished on the third reading has waited three times,
// about 300 ms.
void Bootstrapper::poll(pdm::PdmHandle* handle, pdm::Progress& progress, pdm::PdmError& error) const {
    const PdmFunctions f = functions();
    for (;;) {
        f.getProgress(handle, progress);
        f.getError(handle, error);
        const bool finished = IsFinished(progress.state);
        sleep(kPollInterval);
        if (finished) break;
    }
    // Read once more after the last wait, so that an error recorded slightly after the state
    // changed is still picked up.
    f.getError(handle, error);
}

bool Bootstrapper::downloadApplicationXML(AssetDownloader* intercept, std::string& path) {
    useManagerLogger();
    const PdmFunctions f = functions();
    pdm::PdmInitRecord record;
    pdm::PdmHandle handle = nullptr;
    f.create(&handle);

    const std::string temp = host_.tempLocation();
    record.initiator.initiatorUrl = getPackageServiceURL();
    record.initiator.operationLocation = temp;
    record.initiator.fileName = kApplicationListName;
    // The path is set before anything can fail, so the caller has it on each return.
    path = temp;
    OOBEUtils::AppendPathComponent(path, kApplicationListName);
    // Without a temporary folder the path is not ours to delete (and the manager refuses the call).
    // An earlier list goes through the held folder: only a regular file of the run's own.
    if (!temp.empty()) {
        const auto folder = lumaris::platform::homefiles::HeldFolder::Open(temp, {});
        if (folder.ok()) folder.RemoveFile(kApplicationListName);
    }

    record.initiator.kind = pdm::kInitiatorSingleFile;
    record.initiator.checkSignature = false;
    record.initiator.client = intercept;
    record.preference.isSingleStreamFileDownload = 1;
    // The list is read into memory: it may not be, nor inflate to, more than a document may.
    record.preference.maxFileSize = XmlDocument::kMaxFileBytes;
    // The query's values are escaped here; the engine must not decode them again.
    record.preference.urlAlreadyEscaped = 1;
    setProxyCredentials(record.preference);

    // The order of the tests matters: a null handle stops the chain before init, and start runs
    // only after init succeeded. The destroy below also receives a handle that create left null,
    // so a replacement table must accept one.
    if (handle == nullptr || f.init(&handle, record) != pdm::kPdmOk || f.start(&handle) != pdm::kPdmOk) {
        host_.handleError(kErrorGeneric, kButtonsQuitOnly);
        f.destroy(&handle);
        return false;
    }

    pdm::Progress progress;
    // Starts with code 0, which counts as success unless getError fills in something else.
    pdm::PdmError error(0, true, std::string());
    poll(&handle, progress, error);
    if (error.code != 0)
        host_.failWith(getInstallerErrorCode(error.code), error.recoverable ? 1 : 0,
                       "the application list cannot be downloaded: " +
                           DownloadWhy(error));
    f.destroy(&handle);
    return error.code == 0;
}

bool Bootstrapper::downloadAsset(const std::string& manifestUrl, const std::string& folder, bool retry) {
    AssetDownloader intercept;
    // Passing retry as true marks this call as the second attempt already, so a failure is
    // reported at once. The interceptor on this stack outlives the manager, which is destroyed
    // before the call returns.
    return downloadAsset(&intercept, manifestUrl, folder, &retry);
}

// Only failures found by polling are retried; a failed init or start is reported straight away.
// For example manager code -60 maps to 205, so a first attempt runs again, and a second -60 goes
// to failWith as 205.
bool Bootstrapper::downloadAsset(AssetDownloader* intercept, const std::string& url,
                                 const std::string& location, const bool* retry) {
    // A null pointer means a first attempt, the same as false.
    const bool retried = retry != nullptr && *retry;
    useManagerLogger();
    const PdmFunctions f = functions();
    pdm::PdmInitRecord record;
    pdm::PdmHandle handle = nullptr;
    f.create(&handle);

    record.initiator.initiatorUrl = url;
    record.initiator.operationLocation = location;
    record.initiator.kind = pdm::kInitiatorManifestUrl;
    record.initiator.checkSignature = false;
    record.initiator.client = intercept;
    // The second attempt turns both options off, so it does not merely repeat the first with the
    // same settings.
    record.preference.GreyfinDownload = retried ? 0 : 1;
    record.preference.isSingleStreamFileDownload = retried ? 0 : 1;
    setProxyCredentials(record.preference);

    if (handle == nullptr || f.init(&handle, record) != pdm::kPdmOk) {
        YVM_LOG(50, kTag, "Failed to initialize QWPXB asset downloader");
        host_.setErrorDetail("QWPXBDownloadInitFailure");
        host_.handleError(kErrorGeneric, kButtonsQuitOnly);
        f.destroy(&handle);
        return false;
    }
    if (f.start(&handle) != pdm::kPdmOk) {
        YVM_LOG(50, kTag, "Failed to start QWPXB asset download");
        host_.setErrorDetail("QWPXBDownloadFailure");
        host_.handleError(kErrorGeneric, kButtonsQuitOnly);
        f.destroy(&handle);
        return false;
    }

    pdm::Progress progress;
    pdm::PdmError error(0, true, std::string());
    poll(&handle, progress, error);
    // This switch only logs; the error code tested below decides the outcome.
    switch (progress.state) {
        case pdm::PDM_PAUSED_WITH_ERROR:
            YVM_LOG(50, kTag, "PDM paused with error in downloading VOZ with error %d", error.code);
            break;
        case pdm::PDM_STOPPED_WITH_ERROR:
            YVM_LOG(50, kTag, "PDM stopped with fatal error in downloading VOZ with error %d", error.code);
            break;
        case pdm::PDM_COMPLETED:
            YVM_LOG(30, kTag, "PDM completed with error in downloading VOZ with error %d", error.code);
            break;
        default:
            break;
    }
    // The handle is released before a retry, so the two attempts never hold managers at the same
    // time. The error is a local record and stays readable.
    f.destroy(&handle);
    if (error.code == 0) return true;

    const int32_t code = getInstallerErrorCode(error.code);
    if (!retried && IsRetriedCode(code)) {
        YVM_LOG(50, kTag, "Failed to download asset with error %d", code);
        const bool again = true;
        // The flag is now true, so the nested call cannot recurse again and its result, with any
        // report it made, is final.
        return downloadAsset(intercept, url, location, &again);
    }
    host_.failWith(code, error.recoverable ? 1 : 0,
                   "the VOZ package cannot be downloaded from " + url + ": " +
                       DownloadWhy(error));
    return false;
}

// Zero is the only input that gives zero. A code without a case, positive ones included, becomes
// 201, which IsRetriedCode accepts; a new manager code is therefore retried once until it gets its
// own case.
int32_t Bootstrapper::getInstallerErrorCode(int32_t managerCode) {
    switch (managerCode) {
        case 0:
            return 0;
        case -3:
            return 214;
        case -4:
            return 213;
        case -8:
            return 212;
        case -10:
            return 211;
        case -15:
            return 210;
        case -20:
            return 209;
        case -30:
            return 208;
        case -45:
            return 207;
        case -50:
            return 206;
        case -60:
            return 205;
        case -190:
            return 204;
        case -220:
            return 203;
        case -230:
            return 46;
        default:
            return 201;
    }
}
