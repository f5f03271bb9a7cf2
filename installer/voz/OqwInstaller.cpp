/*
 * Runs the VOZ library's install on a thread of its own and turns its progress and result into
 * host state and analytics events. StartInstallWorkflow starts the thread, which enters runInstall
 * and calls the library through startWorkflow. The library reports back through a static callback
 * that finds the active installer in gActive and passes the record to onProgress; the value
 * returned there tells the library to go on, pause, resume, retry or cancel. User decisions arrive
 * through the host's install control. The mutex guards the thread flag, start times, last reported
 * error and held strings.
 */
#include "installer/voz/OqwInstaller.h"

#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/NativeLibrary.h"
#include "foundation/XmlDocument.h"
#include "installer/config/ModuleLog.h"
#include "installer/voz/VozApi.h"
#include "installer/voz/VozWorkflowHost.h"
#include "installer/types/WorkflowTypes.h"

namespace {

constexpr const char* kTag = "WorkflowManager";
constexpr const char* kInstallEndEvent = "OQWX_BOOTSTRAP_INSTALL_END";
constexpr int32_t kErrorGeneric = 1;
constexpr int32_t kButtonsQuitOnly = 0;
constexpr uint32_t kInstallKindESD = 1;

// The library's callback receives a record but no context pointer, so the instance has to be found
// here. The last one activated gets the calls.
std::atomic<OqwInstaller*> gActive{nullptr};

using Attributes = IngestWrapper::Attributes;

int64_t Now() {
    return static_cast<int64_t>(::time(nullptr));
}

// The library's 0..100 runs on the page from 5 to 100 (5 was set when the library was loaded).
int32_t PagePercent(float percent) {
    // NaN must be caught first: its comparisons are all false, so it would pass both limits and
    // make the integer cast undefined. Infinity also becomes 0 and therefore shows as 5.
    if (!std::isfinite(percent) || percent < 0.0f) percent = 0.0f;
    if (percent > 100.0f) percent = 100.0f;
    // The fraction is cut off: 50 gives 52.5 and so 52, while 0 gives 5 and 100 gives 100.
    return static_cast<int32_t>(percent * 95.0f / 100.0f + 5.0f);
}

}  // namespace

// Host and library are kept by reference and must outlive this object. An empty clock is replaced
// by wall time in whole seconds, the unit getElapsedTimeText expects.
OqwInstaller::OqwInstaller(VozWorkflowHost& host, NativeLibrary& library, Clock clock)
    : host_(host), library_(library), clock_(clock ? std::move(clock) : Clock(&Now)) {
    OOBEUtils::ThreadHandleInit(&thread_, 0);
    Activate();
}

OqwInstaller::~OqwInstaller() {
    // The thread works on this object, so it has to end before any member goes away.
    waitForInstallThread();
    OqwInstaller* self = this;
    // Deregisters only if this object is still the active one; a later instance that has taken
    // over stays registered.
    gActive.compare_exchange_strong(self, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& text : held_)
        ::explicit_bzero(text.data(), text.size());
}

void OqwInstaller::Activate() {
    gActive.store(this);
}

// Must not be called with mutex_ held: InstallThreadProc takes that mutex at its end, and the join
// would wait forever.
bool OqwInstaller::waitForInstallThread() {
    return OOBEUtils::ThreadJoin(&thread_);
}

// The flag falls when runInstall has returned, slightly before the thread itself ends, so false
// does not replace waitForInstallThread.
bool OqwInstaller::isInstallThreadActive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threadActive_;
}

// Gives the library C strings that stay valid until this object is destroyed, as nothing is
// removed earlier. held_ must therefore be a container that leaves its elements in place when it
// grows.
const char* OqwInstaller::hold(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(text);
    return held_.back().c_str();
}

int64_t OqwInstaller::downloadStartTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloadStartTime_;
}

int64_t OqwInstaller::installStartTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installStartTime_;
}

void OqwInstaller::StartInstallWorkflow() {
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = threadActive_;
    }
    // Both the flag and the thread handle must say it runs; otherwise the old thread counts as
    // finished and is joined below.
    if (running && OOBEUtils::ThreadIsRunning(&thread_) != 0) {
        YVM_LOG(40, kTag, "StartInstallWorkflow: thread (%d) is already running",
                static_cast<int>(OOBEUtils::ThreadIsRunning(&thread_)));
        host_.setErrorDetail("InstallThreadRunning");
        host_.handleError(kErrorGeneric, kButtonsQuitOnly);
        // The refused request does not disturb the running install, so the state goes back to
        // INSTALLING_OQW after the error is raised.
        host_.setState(INSTALLING_OQW);
        host_.sendStateToOtherProcess();
        return;
    }
    // A finished thread of an earlier install is collected first.
    waitForInstallThread();
    // The state is set before the thread starts, so that a fast thread's final state is kept.
    host_.setState(INSTALLING_OQW);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the thread exists. If it were set afterwards, a fast thread could clear it
        // first and the flag would stay true with nothing running.
        threadActive_ = true;
    }
    pthread_t id = 0;
    if (OOBEUtils::ThreadCreate(&thread_, &OqwInstaller::InstallThreadProc, this, &id) && id != 0) {
        host_.sendStateToOtherProcess();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // No thread was started that could clear the flag, so it is taken back here.
        threadActive_ = false;
    }
    YVM_LOG(40, kTag, "failed to create a new install workflow thread.");
    host_.setErrorDetail("InstallThreadCreationFailure");
    host_.handleError(kErrorGeneric, kButtonsQuitOnly);
    host_.setState(TERMINATE_PXB);
    host_.sendStateToOtherProcess();
}

void* OqwInstaller::InstallThreadProc(void* self) {
    auto* installer = static_cast<OqwInstaller*>(self);
    installer->runInstall();
    // Cleared after runInstall has sent the final state, so whoever sees the flag down also finds
    // the outcome in the host.
    std::lock_guard<std::mutex> lock(installer->mutex_);
    installer->threadActive_ = false;
    return nullptr;
}

// The variant with data is used only when a source path was given and the install kind is ESD. If
// the chosen entry point is missing, the other is not tried; the call ends with InvalidVOZ and the
// generic error.
int32_t OqwInstaller::startWorkflow(VOZWorkflowInput& input) {
    void* outValue = nullptr;
    std::string sourcePath = host_.commandLineValue("sourcePath");
    if (!sourcePath.empty() && input.installKind == kInstallKindESD) {
        YVM_LOG(30, kTag, "Passing sourcePath information to VOZ");
        std::string dataXml;
        XmlDocument doc;
        XmlDocument::Node root;
        if (!doc.LoadString("<data/>") || !doc.GetRootElement(root) ||
            !XmlDocument::AppendTextElement("sourcePath", sourcePath, root) || !doc.ToString(dataXml)) {
            // If building the XML fails at any step, the install still starts, with an empty data
            // string.
            dataXml.clear();
        }
        YVM_LOG(30, kTag, "Inside InstallThreadProc. Passing dataXML to VOZ: %s", dataXml.c_str());
        auto start =
            reinterpret_cast<voz_startWorkflowWithData_fn>(library_.GetSymbol("voz_startWorkflowWithData"));
        if (start) return start(&input, dataXml.c_str(), &outValue);
    } else {
        auto start = reinterpret_cast<voz_startWorkflow_fn>(library_.GetSymbol("voz_startWorkflow"));
        if (start) return start(&input, &outValue);
    }
    host_.setErrorDetail("InvalidVOZ");
    return kErrorGeneric;
}

// Copies the library's text before giving it back, since the pointer is dead after the release.
// With no text, the result is false and the caller's string stays unchanged.
bool OqwInstaller::installStatusText(std::string& text) {
    auto getStatus = reinterpret_cast<voz_getInstallStatus_fn>(library_.GetSymbol("voz_getInstallStatus"));
    auto freeString = reinterpret_cast<voz_freeString_fn>(library_.GetSymbol("voz_freeString"));
    // Without the release function the text could not be given back: it is not asked for.
    if (!getStatus || !freeString) return false;
    char* status = nullptr;
    getStatus(&status);
    bool found = status != nullptr;
    if (found) text = status;
    // Called for a null status as well; the function takes the address of the pointer, not the
    // pointer.
    freeString(&status);
    return found;
}

void OqwInstaller::runInstall() {
    const uid_t effective = ::geteuid();
    const uid_t real = ::getuid();
    // An effective root id is kept. Any other effective id that differs from the real one is
    // switched to it: effective 501 with real 502 becomes 502.
    if (effective != 0 && effective != real) {
        YVM_LOG(30, kTag, "Mismatch in euid: %d and uid:%d", static_cast<int>(effective),
                static_cast<int>(real));
        if (::seteuid(real) != 0) {
            // The result is not examined further.
        }
    }
    YVM_LOG(30, kTag, "Installing latest Orvex Lumaris");
    // A decision left from an earlier run must go before the library starts, or an old CANCEL
    // would answer one of the first callbacks.
    host_.setInstallControl(INSTALL_CONTROL_NONE);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reportedError_ = 0;
    }

    // Zero-initialised, so fields not set below reach the library as zero or null.
    VOZWorkflowInput input{};
    input.installKind = host_.installKind();
    input.progressCallback = &OqwInstaller::updateProgressCallbackProc;
    // The library reads these pointers while it runs, so the texts are held instead of being left
    // in temporaries.
    input.applicationXml = hold(host_.oqwApplicationXml());
    input.proxyUserName = hold(host_.proxyUser());
    input.proxyPassword = hold(host_.proxyPassword());

    const int32_t result = startWorkflow(input);
    // Stores the raw result first. The branches below replace it with 0 for an install or a
    // missing update, or with the earlier reported error after a cancellation.
    host_.setErrorCode(result);
    const std::string errorText = getAnalyticsErrorText(result);
    const std::string valueText = std::to_string(host_.progressRecordPercent());
    IngestWrapper* ingest = IngestWrapper::getInstance();
    ETSWrapper* ets = ETSWrapper::getInstance();
    const std::string installType = ingest->getInstallTypeName();

    // Read once, so that the choice of branch and the check on the reported error see the same
    // answer.
    const bool userQuit = host_.userQuit();
    // A user quit takes precedence over any result, even a completed install.
    if (result == kVozResultCancelled || userQuit) {
        YVM_LOG(50, kTag, "Installation of OQW is cancelled");
        // Example: onProgress reports a non-retryable 215 and answers cancel, so the library ends
        // with the cancelled result. Without a user quit, 215 is put back as the error code.
        int32_t reported = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reported = reportedError_;
        }
        // Cancelled by the installer after the library's own error (not by the user): that error
        // stays the outcome.
        if (reported != 0 && !userQuit) host_.setErrorCode(reported);
        // The two durations differ in unit and origin: trn.quantity is milliseconds since the
        // install started, qwi.totalTime is seconds since the download started.
        Attributes extra{{"event.value", valueText},
                         {"trn.product", "install"},
                         {"trn.quantity", getElapsedTimeText(kInstallEndEvent, true)},
                         {"qwi.totalTime", getElapsedTimeText("", false)}};
        // End events go to ingest only if the start was reported there, so an end without a start
        // is not sent. The same check guards the branches below.
        if (ingest->isInstallStartReported()) {
            ingest->sendErrorEvent("", installType, "cancel", static_cast<uint32_t>(result), "install",
                                   errorText, 0, extra);
        }
        host_.setState(TERMINATE_PXB);
    } else if (result == kVozResultInstalled) {
        host_.setErrorCode(0);
        Attributes extra;
        std::string status;
        std::string summary;
        if (installStatusText(status)) ingest->addVOZStatusData(status, extra, summary);
        ets->sendInstallEndEvent();
        extra["trn.product"] = "install";
        extra["trn.quantity"] = getElapsedTimeText(kInstallEndEvent, true);
        extra["qwi.totalTime"] = getElapsedTimeText("", false);
        if (ingest->isInstallStartReported()) {
            ingest->sendEvent(kInstallEndEvent, installType, "install", "end", valueText, extra);
        }
        YVM_LOG(30, kTag, "OQW installation is completed successfully");
        host_.setState(POST_OQW_INSTALL_ADMIN);
    } else if (result == kVozResultNoUpdateAvailable) {
        // Having no update is not an error: the flow moves to the same state as after an install,
        // and the host's flag records the difference.
        host_.setErrorCode(0);
        YVM_LOG(30, kTag, "QWD update not available");
        host_.setQwdUpdateAvailable(false);
        host_.setState(POST_OQW_INSTALL_ADMIN);
    } else {
        Attributes extra{{"event.value", valueText}};
        // Declared outside the if because the failure message at the end of this branch also uses
        // it; it stays empty when the library gives no text.
        std::string status;
        if (installStatusText(status)) {
            ets->setInstallStatus(status);
            std::string summary;
            ingest->addVOZStatusData(status, extra, summary);
        }
        ets->sendInstallFatalErrorEvent(errorText);
        extra["trn.product"] = "install";
        extra["trn.quantity"] = getElapsedTimeText(kInstallEndEvent, true);
        extra["qwi.totalTime"] = getElapsedTimeText("", false);
        if (ingest->isInstallStartReported()) {
            ingest->sendErrorEvent("OQWX_BOOTSTRAP_INSTALL_FATAL_ERROR", installType, "error",
                                   static_cast<uint32_t>(result), "install", errorText, 0, extra);
        }
        host_.setState(FATAL_ERROR_STATE);
        // The library's own words, when it gives any, go with the result.
        host_.failWith(result, kButtonsQuitOnly,
                       "the VOZ library's install failed with result " + std::to_string(result) +
                           (status.empty() ? std::string() : ": " + status));
    }
    // Sent once for all outcomes and last, so the other process receives the state, code and flags
    // the chosen branch has set.
    host_.sendStateToOtherProcess();
}

int32_t OqwInstaller::updateProgressCallbackProc(VOZProgressRecord* record) {
    if (record == nullptr) return kVozAnswerNullRecord;
    OqwInstaller* installer = gActive.load();
    // With no installer left to handle reports, the library is told to stop instead of running on
    // unobserved.
    if (installer == nullptr) return kVozAnswerCancel;
    return installer->onProgress(record);
}

// Handles a pending decision first, then the kind of record, then an error, and plain progress
// last. The returned answer is what steers the library.
int32_t OqwInstaller::onProgress(VOZProgressRecord* record) {
    if (record == nullptr) return kVozAnswerNullRecord;
    const bool progressOnly = record->kind == kVozProgressOnly;

    // The user's pending decision first; a decision is consumed only while it is still pending.
    for (;;) {
        // Re-read on every pass because another thread may change it. If RESUME is read but the
        // user cancels before the swap, the swap fails and the next pass answers CANCEL instead of
        // losing it.
        const uint32_t control = host_.installControl();
        if (control == INSTALL_CONTROL_PAUSE) {
            // A pause is not consumed, so such calls keep answering pause until the control
            // changes. Progress-only records are handled as usual meanwhile.
            if (!progressOnly) return kVozAnswerPause;
            break;
        }
        if (control == INSTALL_CONTROL_RESUME) {
            if (!host_.compareAndSetInstallControl(control, INSTALL_CONTROL_NONE)) continue;
            host_.sendStateToOtherProcess();
            return kVozAnswerResume;
        }
        if (control == INSTALL_CONTROL_CANCEL) {
            // A progress-only record does not take the cancel; the decision stays pending for the
            // next record of another kind.
            if (progressOnly) break;
            if (!host_.compareAndSetInstallControl(control, INSTALL_CONTROL_NONE)) continue;
            host_.sendStateToOtherProcess();
            return kVozAnswerCancel;
        }
        if (control == INSTALL_CONTROL_RETRY) {
            if (!host_.compareAndSetInstallControl(control, INSTALL_CONTROL_NONE)) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The retry gives the failed step another chance. Left in place, the old error
                // could be reported as the outcome of a later, unrelated cancellation.
                reportedError_ = 0;
            }
            // Credentials are read again from the host here, since the user may have entered new
            // ones. They are held because the library uses the pointers after this call returns.
            if (record->errorCode == kVozErrorProxyAuthenticationRequired) {
                record->proxyUserName = hold(host_.proxyUser());
                record->proxyPassword = hold(host_.proxyPassword());
            }
            host_.sendStateToOtherProcess();
            return kVozAnswerRetry;
        }
        break;
    }

    const std::string valueText = std::to_string(host_.progressRecordPercent());
    IngestWrapper* ingest = IngestWrapper::getInstance();
    ETSWrapper* ets = ETSWrapper::getInstance();
    const std::string installType = ingest->getInstallTypeName();

    switch (record->kind) {
        case kVozProgressDownloadStarted: {
            // This value is none of the four decisions above, so the next callback passes straight
            // through the loop.
            host_.setInstallControl(INSTALL_CONTROL_DOWNLOAD_STARTED);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                downloadStartTime_ = clock_();
            }
            host_.sendStateToOtherProcess();
            ets->sendDownloadStartEvent();
            ingest->sendEvent("OQWX_BOOTSTRAP_DL_START", installType, "download", "start", valueText);
            // Opens the way for the matching end or failure event, which is skipped while this
            // flag is unset.
            ingest->setDownloadStartReported(true);
            return kVozAnswerGoOn;
        }
        case kVozProgressDownloadFinished: {
            host_.setInstallControl(INSTALL_CONTROL_DOWNLOAD_FINISHED);
            host_.sendStateToOtherProcess();
            ets->sendDownloadEndEvent(*record);
            Attributes extra{{"trn.product", "download"},
                             {"trn.quantity", getElapsedTimeText("OQWX_BOOTSTRAP_DL_END", true)}};
            if (ingest->isDownloadStartReported()) {
                ingest->sendEvent("OQWX_BOOTSTRAP_DL_END", installType, "download", "end", valueText, extra);
            }
            return kVozAnswerGoOn;
        }
        case kVozProgressDownloadFailed: {
            // A failed download sets the same control value as a finished one. The failure goes to
            // analytics and the answer is to go on; the error shown to the user comes from a later
            // record or from the final result.
            host_.setInstallControl(INSTALL_CONTROL_DOWNLOAD_FINISHED);
            host_.sendStateToOtherProcess();
            const bool cancelled = record->errorCode == kVozResultCancelled;
            const std::string errorText = getAnalyticsErrorText(record->errorCode);
            const std::string subText = getAnalyticsErrorText(record->subErrorCode);
            Attributes extra{{"event.value", valueText},
                             {"trn.product", "download"},
                             {"trn.quantity", getElapsedTimeText("OQWX_BOOTSTRAP_DL_FATAL_ERROR", true)}};
            ets->sendDownloadFatalErrorEvent(errorText, subText, cancelled, *record);
            if (ingest->isDownloadStartReported()) {
                ingest->sendErrorEvent("OQWX_BOOTSTRAP_DL_FATAL_ERROR", installType,
                                       cancelled ? "cancel" : "error",
                                       static_cast<uint32_t>(record->errorCode), "download", errorText,
                                       static_cast<uint32_t>(record->subErrorCode), extra);
            }
            return kVozAnswerGoOn;
        }
        case kVozProgressInstallStarted: {
            ets->sendInstallStartEvent();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                installStartTime_ = clock_();
            }
            ingest->sendEvent("OQWX_BOOTSTRAP_INSTALL_START", installType, "install", "start", valueText);
            ingest->setInstallStartReported(true);
            // Unlike the download cases this one does not return, so an error or percentage in the
            // same record is still handled below.
            break;
        }
        default:
            break;
    }

    if (record->errorCode != 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Remembered before answering, because a cancel answer makes the library end with its
            // cancelled result and the real cause would be lost to runInstall.
            reportedError_ = record->errorCode;
        }
        // Set before the error is shown, so the user's choice replaces the pause and is not
        // overwritten by it.
        if (record->retryable) host_.setInstallControl(INSTALL_CONTROL_PAUSE);
        host_.failWith(record->errorCode, record->retryable,
                       "the VOZ library reported error " + std::to_string(record->errorCode));
        return record->retryable ? kVozAnswerPause : kVozAnswerCancel;
    }
    // A record without an error clears the code left by an earlier, overcome one.
    host_.setErrorCode(0);
    host_.sendStateToOtherProcess();
    host_.setProgress(PagePercent(record->percent));
    return kVozAnswerGoOn;
}

// Splits 100 points by size between three parts, the middle one with a fixed size of 145000000.
// With size 300000000 and product 55000000 the total is 500000000, giving 60, 29 and 11. Outside
// the in-app installer the first part gets all 100, unless async install is supported; then
// nothing is sent.
void OqwInstaller::updateInstallWeightage(uint64_t size) {
    YVM_LOG(30, kTag, "Inside updateInstallWeightage, OQW Size : %ld", static_cast<long>(size));
    uint64_t oqw = 100;
    uint64_t async = 0;
    uint64_t product = 0;
    if (host_.isInAppInstaller()) {
        const int64_t productSize = host_.productSize();
        YVM_LOG(30, kTag, "Inside updateInstallWeightage, productSize : %ld", static_cast<long>(productSize));
        // A negative product size counts as 0; cast directly to unsigned it would become huge and
        // swallow the other shares.
        const uint64_t total = size + static_cast<uint64_t>(productSize > 0 ? productSize : 0) + 145000000ull;
        if (total != 0) {
            oqw = size * 100 / total;
            async = 14500000000ull / total;
            // The product takes the rounding remainder, so the sum is exactly 100. The other two
            // are rounded down and together cannot exceed 100, so the subtraction does not wrap.
            product = 100 - (oqw + async);
        }
        YVM_LOG(30, kTag,
                "Inside updateInstallWeightage, oqwInstallWeightage : %llu , asyncInstallWeightage : %llu "
                ",productWeightage : %llu",
                static_cast<unsigned long long>(oqw), static_cast<unsigned long long>(async),
                static_cast<unsigned long long>(product));
    } else if (host_.isAsyncInstallSupported()) {
        YVM_LOG(30, kTag, "Inside updateInstallWeightage, installWeightage is default");
        return;
    }
    Json::Value weightage(Json::objectValue);
    weightage["oqwWeightage"] = std::to_string(oqw);
    weightage["asyncWeightage"] = std::to_string(async);
    weightage["productWeightage"] = std::to_string(product);
    Json::StreamWriterBuilder writer;
    // Empty indentation keeps the JSON on one line, and the newline added below ends the message.
    writer["indentation"] = "";
    host_.updateInstallWeightage(Json::writeString(writer, weightage) + "\n");
}

// Gives the error's name where one is known, otherwise the number as text, so the result is not
// left blank for an unknown code.
std::string OqwInstaller::getAnalyticsErrorText(int32_t code) {
    std::string text = std::to_string(code);
    std::string name;
    if (ETSWrapper::getInstance()->getErrorName(code, name)) text = name;
    return text;
}

std::string OqwInstaller::getElapsedTimeText(const std::string& eventName, bool milliseconds) const {
    // Only the install end event is measured from the install start. Every other name, including
    // the empty one used for total time, counts from the download start.
    const int64_t start = eventName == kInstallEndEvent ? installStartTime() : downloadStartTime();
    const int64_t now = clock_();
    // Gives an empty text when no start was recorded, the clock went back, or both times fall in
    // the same second.
    if (now <= 0 || start <= 0 || now - start <= 0) return {};
    int64_t elapsed = now - start;
    // The clock counts seconds, so this changes the unit but not the precision: from 1000 to 1042
    // gives "42000", or "42" without the flag.
    if (milliseconds) elapsed *= 1000;
    return std::to_string(elapsed);
}
