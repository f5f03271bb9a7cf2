/*
 * Connects the page in the main view with the installer's workflow and keeps the translated texts,
 * step weights, time estimate and current view. Outgoing weight and step messages are absorbed and
 * merged into one updateProgress message; the rest go to the main view. Page messages are handled
 * here, run through the base class or relayed to the other instance, depending on name, state and
 * rights. One mutex guards the strings and another the progress figures, and neither is held while
 * a message goes to the page. loadLocalizedStrings has to run before the page reports ready, or
 * the page starts without texts.
 */
#include "ui/ViewMediatorUI.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/CryptUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "foundation/StringUtils.h"
#include "platform/bundle/MainBundle.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/ShownPath.h"
#include "ui/ViewJson.h"
#include "ui/WorkflowViewLink.h"

namespace {
constexpr const char* kTag = "ViewMediatorUI";
constexpr uint32_t kAdminOnlyFlag = 0x02;
constexpr uint32_t kInstallingAsyncProduct = 0x1D05;
constexpr int kMainScreen = 11;
constexpr int kConnectionError = 212;
constexpr OOBEUtils::WellKnownFolderId kMakerSupportFolder = 21;
constexpr const char* kTesterLibrary = "HTMLViewTester.dylib";
constexpr size_t kMaxTranslationBytes = 4u << 20;

bool ReadResource(const std::string& folder, const std::string& locale, std::string& out) {
    std::optional<std::string> path;
    if (folder.empty())
        path = lumaris::platform::MainBundleResource(locale + ".json", "translations");
    else
        path = folder + "/" + locale + ".json";
    if (!path) return false;
    // The bundle may lie in a folder another user controls: through the home door (no link, a regular
    // file with one link of a trusted owner, no wait, bounded).
    return lumaris::platform::homefiles::ReadFileAtPath(*path, kMaxTranslationBytes, out);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // vsnprintf writes at most 1023 characters and the terminator, so a load error with a very
    // long address is cut short in the log.
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

bool IsOneOf(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}
}  // namespace

int64_t ViewMediatorUI::SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ViewMediatorUI::ViewMediatorUI(int argc, char** argv) {
    loadTester(argc, argv);
}

// finalizeTester is looked up and called before Unload, because an address inside the library may
// not be used once it is gone.
ViewMediatorUI::~ViewMediatorUI() {
    if (!tester_.IsLoaded()) return;
    if (auto finalize = reinterpret_cast<void (*)()>(tester_.GetSymbol("finalizeTester"))) finalize();
    tester_.Unload();
}

// The tester library runs inside the installer: only a copy signed by the maker, under the pinned
// anchor, in a folder only root can change, is loaded, and the very file checked is the one loaded.
void ViewMediatorUI::loadTester(int argc, char** argv) {
    std::string folder;
    if (!OOBEUtils::GetWellKnownFolder(kMakerSupportFolder, folder)) return;
    const std::string path = folder + "/" + kTesterLibrary;
    // Looked for through the walks; what they refuse is said and not taken.
    std::string why;
    // This open only tells a missing file from a refused one. The tester is optional, so ENOENT
    // and ENOTDIR end the search without a report; errno has to be read before another call can
    // change it.
    const int found = lumaris::platform::homefiles::OpenFileAtPath(path, &why);
    if (found < 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            OOBEUtils::Report(nullptr, 40, kTag, "View tester library not loaded (%s): %s",
                              lumaris::platform::homefiles::ShownPath(path).c_str(),
                              lumaris::platform::homefiles::OneLine(why).c_str());
        return;
    }
    ::close(found);
    CryptUtils::CheckedCode code(path);
    if (!code.verified()) {
        OOBEUtils::Report(nullptr, 40, kTag, "View tester library not loaded (%s): %s", path.c_str(),
                          code.why().empty() ? "no trusted signature of the maker" : code.why().c_str());
        return;
    }
    // The descriptor comes from code, which therefore has to live until this call returns. Opening
    // path again here would lose the tie between the checked file and the loaded one.
    if (!tester_.LoadOpenFile(code.descriptor(), path)) {
        OOBEUtils::Report(nullptr, 40, kTag, "View tester library could not be loaded: %s", path.c_str());
        return;
    }
    registerHTMLView_ = reinterpret_cast<void (*)(const char*, void*)>(tester_.GetSymbol("registerHTMLView"));
    if (auto init = reinterpret_cast<void (*)(int, char**)>(tester_.GetSymbol("initializeTester")))
        init(argc, argv);
}

void ViewMediatorUI::registerTesterView(const char* name, void* view) {
    if (registerHTMLView_) registerHTMLView_(name, view);
}

void ViewMediatorUI::logUi(int level, const char* classTag, const std::string& message) const {
    if (auto* link = workflowLink()) link->logFromView(level, classTag, message);
}

// ---- Native to page -------------------------------------------------------------------------------

void ViewMediatorUI::sendMessageToView(const std::string& name, const std::string& data) {
    // Both weightage messages end here and only set the shares computeProgress uses. They lock
    // progressMutex_, so sendMessageToView must not be called with it held.
    if (name == "updateOQWInstallWeightage") {
        std::lock_guard lock(progressMutex_);
        oqwWeightage_ = OOBEUtils::StringToInt(data);
        return;
    }
    if (name == "updateInstallWeightage") {
        Json::Value object;
        // Data that does not parse keeps the old weights; otherwise all three change under one
        // lock, so a progress step cannot mix old and new shares.
        if (!view_json::ParseObject(data, object)) return;
        std::lock_guard lock(progressMutex_);
        oqwWeightage_ = OOBEUtils::ToInt(view_json::Text(object, "oqwWeightage"));
        asyncWeightage_ = OOBEUtils::ToInt(view_json::Text(object, "asyncWeightage"));
        productWeightage_ = OOBEUtils::ToInt(view_json::Text(object, "productWeightage"));
        return;
    }
    // Rows with hasValue false ignore their data and pass 0. updateProgress then sends a message
    // of its own name, which is not in this table, so the nested call reaches the page instead of
    // looping.
    static const struct {
        const char* name;
        ProgressType type;
        bool hasValue;
    } kProgress[] = {
        {"updateOQWProgress", kOqw, true},          {"updateVCRedistInitProgress", kVcRedistInit, false},
        {"updateOdsInitProgress", kOdsInit, false}, {"updateAsyncProgress", kAsync, true},
        {"updateProductProgress", kProduct, true},  {"updateProductExtractProgress", kExtract, false},
    };
    for (const auto& row : kProgress) {
        if (name == row.name) {
            updateProgress(row.type, row.hasValue ? OOBEUtils::StringToInt(data) : 0);
            return;
        }
    }
    // The main view is brought up before the alert is sent to it. The pause keeps the time spent
    // on the alert from counting as installation time.
    if (IsOneOf(name, {"showErrorAlert", "showProxyAlert", "showCompatibilityErrorAlert"})) {
        logUi(10, kTag, "Sending error message to UI message: " + name + " data: " + data);
        switchToMainView();
        bringWindowToFront();
        pauseEstimate();
    } else if (name == "showQuitConfirmation") {
        if (layer()) layer()->hideTavType3Window();
        currentView_.store(0);
        switchToMainView();
        bringWindowToFront();
        auto* link = workflowLink();
        // In state 0x1D05 the estimate clock keeps running behind the question, so its answer may
        // find no pause to close.
        if (!link || link->getState() != kInstallingAsyncProduct) pauseEstimate();
    }
    logUi(10, kTag, "Sending message to UI: " + name);
    WindowLayer* l = layer();
    if (!l || !l->sendToView(ViewId::Main, name, data))
        logUi(40, kTag, "No main view; message dropped: " + name);
}

void ViewMediatorUI::pauseEstimate() {
    // Only the start is recorded here; resumeEstimate adds the seconds. An alert shown at 100 and
    // answered at 130 adds 30.
    std::lock_guard lock(progressMutex_);
    alertOpen_ = true;
    alertShown_ = now();
}

void ViewMediatorUI::resumeEstimate() {
    std::lock_guard lock(progressMutex_);
    // An answer can arrive with no pause open; without this test an old alertShown_ would be
    // counted again.
    if (!alertOpen_) return;
    pausedSeconds_ += now() - alertShown_;
    alertOpen_ = false;
}

// One lock makes the copied figures belong to the same moment. They are matched to Estimate by
// position, so both orders have to agree.
ViewMediatorUI::Estimate ViewMediatorUI::estimate() const {
    std::lock_guard lock(progressMutex_);
    return {oqwWeightage_,   asyncWeightage_, productWeightage_, pausedSeconds_,
            minutesLeftMin_, minutesLeftMax_, alertOpen_};
}

// ---- Page to native -------------------------------------------------------------------------------

void ViewMediatorUI::onMessageFromView(const std::string& name, const std::string& data) {
    if (name == "documentReady") {
        startPage(true);
        ETSWrapper::getInstance()->sendEvent("pxb-ui-launch");
        IngestWrapper::getInstance()->sendEvent("pxb-ui-launch", "Boot Strap", "success", "binary", "");
        return;
    }
    if (name == "documentExpired") return startPage(false);
    if (name == "topNavDragStart") return OnTopNavDragStart();
    if (name == "topNavDoubleClick") return zoomWindow();
    if (name == "qwLogoClick") return sendLogoClickAnalytics();
    if (name == "logMessage") return logUi(10, "MainJs", data);
    if (name == "sendToastAnalytics") return sendToastAnalytics(data);

    // Opening pages, files and programs stays with the user's instance in every state.
    if (IsOneOf(name, {"openurl", "openFileURL", "openTaskManager", "surveyRendered", "surveyAction",
                       "surveyAllQuestionsAnswered", "summaryContinueClicked"})) {
        return processMessageFromView(name, data);
    }
    if (name == "quitConfirmationYesClicked" && layer()) layer()->enableCloseButton(false);
    // These answers close an alert. The clock resumes before the routing below, because the paused
    // seconds are kept in this instance even when the message itself is relayed.
    if (IsOneOf(name, {"quitConfirmationNoClicked", "quitConfirmationYesClicked", "retryClicked",
                       "proxyAlertLoginButtonClicked"})) {
        resumeEstimate();
    }
    auto* link = workflowLink();
    const bool admin = host() && host()->isRunningAsAdmin();
    // State 0x1D05 has the admin bit clear, so its messages are handled here; 0x1D06 would have it
    // set and be relayed unless this instance runs as admin. A missing host counts as not admin,
    // and without a link nothing is relayed.
    if (link && (link->getState() & kAdminOnlyFlag) && !admin) {
        link->sendMessageToOtherViewMediator(name, data, true);
    } else {
        processMessageFromView(name, data);
    }
}

// ---- Page start ------------------------------------------------------------------------------------

void ViewMediatorUI::startPage(bool isFirst) {
    // The order matters: building the data fills strings_, the page receives its texts before a
    // screen is requested, and the workflow starts only after both. When the page is loaded again,
    // isFirst is false and the workflow is not started a second time.
    std::string title;
    const std::string data = buildInitialPageData(title);
    sendMessageToView(isFirst ? "initialize" : "reinitialize", data);
    showSpinnerScreen(0);
    if (isFirst && host()) host()->startWorkflow();
    bringWindowToFront();
    switchToMainView();
    showWindow(title, true);
}

std::string ViewMediatorUI::buildInitialPageData(std::string& windowTitle) {
    Json::Value strings;
    if (!view_json::ParseObject(localizedText_, strings)) strings = Json::Value(Json::objectValue);
    {
        // The lock covers the assignment alone, since getLocalizedString below takes the same
        // mutex.
        std::lock_guard lock(stringsMutex_);
        strings_ = strings;
    }
    auto* link = workflowLink();
    const bool inApp = link && link->isInAppInstaller();
    const std::string product = host() ? host()->productName() : std::string();
    windowTitle = getLocalizedString(inApp ? "qwi.window.title.inAppInstaller" : "qwi.window.title");
    if (windowTitle.empty()) {
        windowTitle = inApp ? "Orvex " + product : "Orvex Lumaris";
    } else {
        OOBEUtils::ReplaceAll(windowTitle, "{appName}", product);
    }
    // Values passed through flag reach the page as text, while isQWDOnly, inAppInstaller and
    // surveyTestFlag are JSON booleans. The text "false" is truthy in JavaScript, so changing a
    // field's type can change its meaning there.
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    Json::Value object(Json::objectValue);
    object["applicationName"] = product;
    object["sapCode"] = host() ? host()->sapCode() : std::string();
    object["platform"] = "mac";
    object["isHighDpi"] = flag(layer() && layer()->screenScaleFactor() > 1.0f);
    object["locale"] = link ? link->locale() : std::string();
    object["isTestWorkflow"] = flag(host() && host()->isTestWorkflow());
    object["environment"] = host() ? host()->environment() : std::string();
    object["autoDeleteAfterInstall"] = flag(host() && host()->installKind() == 0);
    object["localizationStringMap"] = strings;
    object["isQWDOnly"] = host() && host()->shouldSkipProductInstall();
    object["inAppInstaller"] = inApp;
    object["surveyTestFlag"] = host() && host()->isSurveyTestEnabled();
    object["isWebview2"] = "false";
    return view_json::Compact(object);
}

// ---- Progress ----------------------------------------------------------------------------------------

float ViewMediatorUI::computeProgress(uint32_t type, int32_t value, Json::Value& object,
                                      std::vector<std::string>& extra) {
    // Called with progressMutex_ held; messages for the page go to extra.
    const float w0 = static_cast<float>(oqwWeightage_);
    // The shares are laid end to end. With weights 40, 20 and 40, half of the first step gives 20,
    // half of the async step 40 + 10 = 50, and half of the product step 60 + 20 = 80.
    const float w3 = static_cast<float>(asyncWeightage_);
    const float w4 = static_cast<float>(productWeightage_);
    const int32_t last = host() ? host()->lastProgress() : 0;
    object["slowDownProgress"] = false;
    object["isToastTimerNeeded"] = false;
    object["progressTitle"] = "qwi.installation.title";
    float p = 0;
    switch (type) {
        case kOqw:
            p = static_cast<float>(value) * w0 / 100.0f;
            object["progressDescription"] = "qwi.installation.desc.qwd";
            object["isToastTimerNeeded"] = value <= 99;
            break;
        case kVcRedistInit:
            p = w0;
            object["slowDownProgress"] = true;
            object["isToastTimerNeeded"] = value <= 99;
            extra.push_back("vcRedistInstallationStart");
            break;
        case kOdsInit:
            p = w0 + 10.0f;
            object["progressDescription"] = "qwi.installation.desc.packages";
            object["slowDownProgress"] = true;
            break;
        case kAsync:
            p = w0 + static_cast<float>(value) * w3 / 100.0f;
            object["progressDescription"] = "qwi.installation.desc.packages";
            break;
        case kProduct:
            // A finished product step gives exactly 100, even if the weights do not add up to
            // that.
            p = value == 100 ? 100.0f : (w0 + w3) + static_cast<float>(value) * w4 / 100.0f;
            object["progressDescription"] = "qwi.installation.desc.product";
            object["progressTitle"] = "qwi.installation.title.product";
            object["isToastTimerNeeded"] = true;
            break;
        case kExtract:
            // Extraction has no percentage of its own: it adds 15 to the host's last value and
            // stays at 99 or below. 50 gives 65; 84 and above give 99.
            p = static_cast<float>(std::min(last, 84) + 15);
            object["progressDescription"] = "qwi.installation.desc.product";
            object["progressTitle"] = "qwi.installation.title.product";
            object["slowDownProgress"] = true;
            break;
        default:
            logUi(50, kTag, "Progress Type undefined");
            break;
    }
    // A step can come out below the last value, such as 50 after 65. The page is then told to slow
    // down, but p itself is not raised.
    if (static_cast<float>(last) > p) object["slowDownProgress"] = true;
    // From 90 on, the completion text replaces the step's own. The toast needs a value below 100
    // and no survey, and the flag stops repeats; a jump from 89 to 100 sends none.
    if (p >= 90.0f) {
        object["progressDescription"] = "qwi.installation.desc.complete";
        auto* link = workflowLink();
        if (link && link->isInAppInstaller()) object["progressTitle"] = "qwi.installation.title.product";
        const bool survey = host() && host()->isSurveyAvailable();
        if (!installCompleteToastSent_ && !survey && p < 100.0f) {
            installCompleteToastSent_ = true;
            extra.push_back("showInstallCompleteToast");
        }
    }
    return p;
}

// Works out the figures under progressMutex_, then sends, reports and stores them after its
// release, because sendMessageToView may take the same mutex.
void ViewMediatorUI::updateProgress(uint32_t type, int32_t value) {
    Json::Value object(Json::objectValue);
    std::vector<std::string> extra;
    float p = 0;
    int32_t reportedMin = 0, reportedMax = 0;
    {
        std::lock_guard lock(progressMutex_);
        const int64_t t = now();
        if (!progressStarted_) {
            progressStarted_ = true;
            progressStart_ = t;
        }
        p = computeProgress(type, value, object, extra);
        // Time behind closed alerts is taken out: 200 seconds since the first progress report with
        // 30 paused give 170.
        const auto elapsed = static_cast<int32_t>(t - progressStart_ - pausedSeconds_);
        // For the first 30 seconds this text overrides the one computeProgress chose, and both
        // reported minutes stay 0.
        if (elapsed <= 30) {
            object["progressDescription"] = "qwi.installation.desc.init";
        } else if (p >= 0.2f * static_cast<float>(oqwWeightage_)) {
            // Projects the pace so far onto the rest, adds a minute and then a tenth, and rounds
            // down to a two-minute range. At 25 percent after 100 seconds, 75 * 100 / 25 = 300,
            // plus 60 is 360, or 6.6 minutes with the tenth; n is 3 and the range 6 to 8. The
            // constant avoids dividing by zero when p is 0.
            float r = p > 0.0f ? (100.0f - p) * static_cast<float>(elapsed) / p : 6000000.0f;
            r += 60.0f;
            const auto n = static_cast<int32_t>(r * 1.1f / 60.0f * 0.5f);
            // Both bounds can only fall, so a slow stretch does not raise them: after 6 to 8, a
            // new 8 to 10 changes nothing.
            if (2 * n <= minutesLeftMin_) minutesLeftMin_ = 2 * n;
            if (2 * n + 2 <= minutesLeftMax_) minutesLeftMax_ = 2 * n + 2;
            reportedMin = minutesLeftMin_;
            reportedMax = minutesLeftMax_;
        }
    }
    for (const auto& name : extra) {
        sendMessageToView(name, "");
        if (name == "showInstallCompleteToast") {
            IngestWrapper::getInstance()->sendEvent("", "UserSignals:QWD-Installed", "render", "toast",
                                                    std::to_string(static_cast<int32_t>(p)));
        }
    }
    if (auto* link = workflowLink()) link->setCurrentScreen(kMainScreen);
    const std::string progressText = Format("%f", static_cast<double>(p));
    object["progress"] = progressText;
    object["minutesLeftMin"] = std::to_string(reportedMin);
    object["minutesLeftMax"] = std::to_string(reportedMax);
    sendMessageToView("updateProgress", view_json::Compact(object));
    logUi(30, kTag, "updateProgress Msg send with progress : " + progressText);
    // Converting a negative float to an unsigned type is undefined in C++, so anything not above 0
    // is passed as 0.
    if (layer()) layer()->setDockProgress(p > 0.0f ? static_cast<uint32_t>(p) : 0u);
    if (host()) host()->storeProgress(reportedMin, reportedMax, static_cast<int32_t>(p));
}

void ViewMediatorUI::sendToastAnalytics(const std::string& data) {
    Json::Value object;
    if (!view_json::ParseObject(data, object)) {
        logUi(50, kTag, "Inside sendToastAnalytics, json data parsing FAILURE");
        return;
    }
    const std::string value = view_json::Text(object, "event.value");
    const std::string type = view_json::Text(object, "event.type");
    const std::string subType = view_json::Text(object, "event.subType");
    const std::string action = view_json::Text(object, "content.action");
    IngestWrapper::Attributes attributes;
    // Added only when the page named an action, so other events carry no empty attribute.
    if (!action.empty()) attributes["content.action"] = action;
    logUi(30, kTag,
          "Inside sendToastAnalytics, json data parsing SUCCESS | eventValue: " + value +
              " | eventType: " + type + " | eventSubType: " + subType);
    IngestWrapper::getInstance()->sendEvent("", "Boot Strap", type, subType, value, attributes);
    logUi(30, kTag, "Inside sendToastAnalytics, Analytics posting SUCCESS");
}

// ---- Strings ---------------------------------------------------------------------------------------

std::string ViewMediatorUI::getLocalizedString(const std::string& key) {
    // No table yet, a missing key and a value that is not text all give an empty string, which
    // buildInitialPageData uses as the sign to take a fixed title.
    std::lock_guard lock(stringsMutex_);
    if (!strings_.isObject()) return {};
    const Json::Value* value = strings_.find(key.data(), key.data() + key.size());
    return value && value->isString() ? value->asString() : std::string();
}

std::string ViewMediatorUI::getProductUrl(const std::string& key) {
    // Key x becomes qwi.url.x, or qwi.url.x.stage in a stage environment; a missing stage entry
    // gives an empty result, not the plain one. The {productName} placeholder receives the
    // sapCode.
    std::string k = "qwi.url." + key;
    if (host() && host()->isStageEnvironment()) k += ".stage";
    std::string url = getLocalizedString(k);
    OOBEUtils::ReplaceAll(url, "{productName}", host() ? host()->sapCode() : std::string());
    return url;
}

// Changes locale to en_US when its own file cannot be read, so the caller sees which language was
// taken. If that fails too, the text stays empty and buildInitialPageData makes an empty table of
// it. Parsing also waits until then.
void ViewMediatorUI::loadLocalizedStrings(std::string& locale) {
    localizedText_.clear();
    if (ReadResource(translationsFolder_, locale, localizedText_)) return;
    locale = "en_US";
    if (!ReadResource(translationsFolder_, locale, localizedText_)) localizedText_.clear();
}

// ---- Window half -------------------------------------------------------------------------------------

WindowLayer::Frame ViewMediatorUI::frame() const {
    WindowLayer* l = layer();
    return l && l->hasWindow() ? l->frame() : WindowLayer::Frame{};
}

std::string ViewMediatorUI::getWindowDimsArgument() const {
    const auto f = frame();
    return "--dims=" + std::to_string(f.x) + ":" + std::to_string(f.y) + ":" + std::to_string(f.width) + ":" +
           std::to_string(f.height) + ":" + (f.zoomed ? "1" : "0");
}

// AppKit views may only be changed on the main thread. The lambda holds a bare this, so the
// mediator has to exist until it has run.
void ViewMediatorUI::switchToMainView() {
    if (layer()) layer()->performOnMainThread([this] { showMainView(); }, true);
}

void ViewMediatorUI::switchToTavView() {
    if (layer()) layer()->performOnMainThread([this] { showTavView(); }, true);
}

void ViewMediatorUI::showMainView() {
    WindowLayer* l = layer();
    if (!l) return;
    const auto f = frame();
    // Restores the full frame, because showTavView leaves this view only 40 high.
    l->resizeView(ViewId::Main, f.width, f.height, 0, 0);
    l->hideView(ViewId::Tav);
    l->showView(ViewId::Main);
    // The value 2 makes the TavType3 window go away, so it has to be tested before the store below
    // overwrites it.
    if (currentView_.load() == 2) l->hideTavType3Window();
    currentView_.store(0);
}

void ViewMediatorUI::showTavView() {
    WindowLayer* l = layer();
    if (!l) return;
    if (showSSOInfo()) {
        showWebSSOPollingScreen();
    } else {
        showSUSIScreen();
    }
    const auto f = frame();
    // The main view keeps a band 40 high and the Tav view gets the rest: with a frame height of
    // 600, 560 starting at 40.
    l->resizeView(ViewId::Main, f.width, 40, 0, 0);
    l->showView(ViewId::Main);
    l->resizeView(ViewId::Tav, f.width, f.height - 40, 0, 40);
    l->showView(ViewId::Tav);
    if (currentView_.load() == 2) l->hideTavType3Window();
    currentView_.store(1);
}

void ViewMediatorUI::bringWindowToFront() {
    if (layer()) layer()->makeKeyAndOrderFront();
}

void ViewMediatorUI::showWindow(const std::string& title, bool) {
    WindowLayer* l = layer();
    if (!l) return;
    l->setTitle(title);
    l->makeKeyAndOrderFront();
}

void ViewMediatorUI::hideWindow() {
    if (layer()) layer()->orderOut();
}

void ViewMediatorUI::terminateApplication() {
    if (layer()) layer()->terminate();
}

void ViewMediatorUI::setActivationPolicyProhibited() {
    if (layer()) layer()->setActivationPolicyProhibited();
}

void ViewMediatorUI::setProxyCredentials(const std::string& user, const std::string& password) {
    WindowLayer* l = layer();
    if (!l) return;
    for (ViewId view : {ViewId::Main, ViewId::Tav, ViewId::TavType3})
        l->setAuthProxy(view, user, password);
}

void ViewMediatorUI::OnTopNavDragStart() {
    logUi(30, "ViewMediatorUIMac", "OnTopNavDragStart()");
    if (layer()) layer()->beginDrag();
}

void ViewMediatorUI::zoomWindow() {
    if (layer()) layer()->zoom();
}

void ViewMediatorUI::sendLogoClickAnalytics() {
    auto* ingest = IngestWrapper::getInstance();
    ingest->sendEvent("", ingest->getWorkflowStage(), "click", "qwlogo", "");
}

void ViewMediatorUI::onMainViewLoadError(int type, const std::string& url, int code) {
    // Only type 1 errors for a foreign address go beyond the log. An empty pageUrl_ is tested
    // first because rfind would match it at 0 in any address and hide real connection failures.
    logUi(50, kTag, Format("Error in main html type: %d url: %s code:%d", type, url.c_str(), code));
    // Our own page is never a connection failure worth the proxy dialog.
    if (type == 1 && (pageUrl_.empty() || url.rfind(pageUrl_, 0) != 0) && url.rfind("file://", 0) != 0) {
        switchToMainView();
        if (host()) host()->handleError(kConnectionError, true);
    }
}

void ViewMediatorUI::onMainViewLoadWarning(int type, const std::string& mainUrl,
                                           const std::string& failingUrl, int code) {
    logUi(40, kTag,
          Format("Warning in Main View: Main Url: %s , Error in loading Url: %s type: %d code:%d",
                 mainUrl.c_str(), failingUrl.c_str(), type, code));
}

// Without a window layer the result is 1 and a hint on stderr; otherwise the layer's own result is
// passed on.
int ViewMediatorUI::run() {
    if (!layer()) {
        std::fputs("This installer has no window to show; start it with --mode=silent.\n", stderr);
        return 1;
    }
    return layer()->run();
}
