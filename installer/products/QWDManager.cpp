/*
 * Builds the command lines for two executables, starts them through the host and supervises what
 * follows. launchODS() makes a new helper pipe, launches the service and starts a thread running
 * odsWaiting(), which moves a stalled asynchronous install on to INSTALL_PRODUCT; resetODSTimer()
 * restarts that thread's wait. launchOQW() can launch the application hidden, wait for
 * onAppsLoaded() to signal appsLoadedEvent_, then launch it again visibly. odsLaunched_ links the
 * two launches: once it is set, launchOQW() leaves out the deep-link and helper pipe options.
 */
#include "installer/products/QWDManager.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/Events.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "installer/config/ModuleLog.h"
#include "installer/products/DesktopServiceHost.h"
#include "installer/types/WorkflowTypes.h"
#include "platform/homefiles/MadeFolder.h"

namespace {

constexpr const char* kTag = "QWDManager";
constexpr OOBEUtils::WellKnownFolderId kDesktopCommonFolder = 35;
constexpr OOBEUtils::WellKnownFolderId kSuiteUtilitiesFolder = 37;
constexpr OOBEUtils::WellKnownFolderId kTmpFolder = 18;

// Returns an empty string when the folder lookup fails; with no components it is the folder
// itself, as productInfoPath() uses it.
std::string WellKnownPath(OOBEUtils::WellKnownFolderId id, std::initializer_list<const char*> components) {
    std::string path;
    if (!OOBEUtils::GetWellKnownFolder(id, path)) return {};
    for (const char* component : components)
        OOBEUtils::AppendPathComponent(path, component);
    return path;
}

// Options the installer sets itself: a deep-link key may not repeat them.
bool IsInstallerOption(const std::string& key) {
    // Keep this list in step with the options the functions below add: an option missing here
    // could appear twice on a command line, once from the installer and once from a deep link.
    static const char* const kOptions[] = {
        "mode",           "subMode",          "pxbWorkflowID", "pxbInstallerWorkflowID",
        "skipQWDUpdate",  "appletID",         "appletVersion", "inputXmlPath",
        "odsPrelaunched", "helperBridgeName", "showwindow",    "dims"};
    return std::any_of(std::begin(kOptions), std::end(kOptions),
                       [&](const char* option) { return key == option; });
}

// A plain option name: letters, digits, '_', '-' and '.', not starting with '-'.
bool IsPlainName(const std::string& key) {
    // '=' is not among the accepted characters, so a key can't shift the split between name and
    // value: "a=b" is refused. A leading '-' is refused because the caller puts "--" in front
    // itself.
    if (key.empty() || key.front() == '-') return false;
    return std::all_of(key.begin(), key.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    });
}

}  // namespace

QWDManager::QWDManager(DesktopServiceHost& host, WaitClock& clock) : host_(host), clock_(clock) {
    // The destructor joins this handle even if launchODS() never ran, so it needs a defined value
    // from the start.
    OOBEUtils::ThreadHandleInit(&watchdog_, 0);
}

QWDManager::~QWDManager() {
    // Closing has to come before the join. The watchdog may be in the middle of a two-minute wait
    // and would start another while the workflow stays in a wait state; closing wakes it and makes
    // odsWaiting() return.
    odsWaitEvent_.close();
    appsLoadedEvent_.close();
    waitForWatchdog();
}

bool QWDManager::waitForWatchdog() {
    return OOBEUtils::ThreadJoin(&watchdog_);
}

std::string QWDManager::desktopServicePath() {
    return WellKnownPath(kDesktopCommonFolder,
                         {"ODS", "Orvex Desktop Service.app/Contents/MacOS/Orvex Desktop Service"});
}

std::string QWDManager::desktopApplicationPath() {
    return WellKnownPath(kSuiteUtilitiesFolder, {"OQW", "Lumaris.app/Contents/MacOS/Lumaris"});
}

// "productInfo.xml" in a folder made for this process in the temporary folder ("productInfo-" and a
// random name, 0755, readable by the desktop service and application like the file): made through
// the held temporary folder (MadeFolder), so nobody else can have made the folder or anything at the
// file's path first.
std::string QWDManager::productInfoPath() {
    using lumaris::platform::homefiles::MadeFolder;
    static std::mutex mutex;
    // Allocated once and not deleted, so the held folders are not torn down during static
    // destruction at exit. Repeated calls return the same path as long as the folder is still in
    // place.
    static auto* folders = new std::map<std::string, MadeFolder>;  // by temporary folder, kept held
    const std::string temp = WellKnownPath(kTmpFolder, {});
    if (temp.empty()) return {};
    std::lock_guard<std::mutex> lock(mutex);
    MadeFolder& folder = (*folders)[temp];
    if (folder.ok() && !folder.AtItsName()) folder = MadeFolder();  // removed meanwhile: a new one
    // True for a new map entry, for a folder dropped just above, and after an earlier failure, so
    // a failed attempt is tried again on the next call.
    if (!folder.ok()) {
        std::string guid;
        std::string why;
        OOBEUtils::CreateGUID(guid);
        folder =
            MadeFolder::Make(temp, "productInfo-" + guid, 0755, "the product description's folder", &why);
        if (!folder.ok()) {
            YVM_LOG(50, kTag, "Could not make a folder for the product description: %s", why.c_str());
            return {};
        }
    }
    return temp + "/" + folder.name() + "/productInfo.xml";
}

std::string QWDManager::helperBridgeName() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return helperBridgeName_;
}

std::vector<std::string> QWDManager::getCommonArguments() {
    std::vector<std::string> arguments{"--mode=QWDI"};
    if (host_.isInAppInstaller()) arguments.emplace_back("--subMode=singleApp");
    std::string workflowId = host_.workflowId();
    // The host's own ids come first; the analytics ids, index 0 here and 1 for the installer, only
    // fill in when those are empty.
    if (workflowId.empty()) workflowId = host_.analyticsWorkflowId(0, false);
    arguments.push_back("--pxbWorkflowID=" + workflowId);
    std::string installerWorkflowId = host_.installerWorkflowId();
    if (installerWorkflowId.empty()) installerWorkflowId = host_.analyticsWorkflowId(1, false);
    arguments.push_back("--pxbInstallerWorkflowID=" + installerWorkflowId);
    // The option is the inverse of this flag. With the suite installed at start and product
    // installation not skipped, update is true and the argument reads "--skipQWDUpdate=false"; in
    // the other cases it reads true.
    const bool update = host_.suiteInstalledAtStart() && !host_.shouldSkipProductInstall();
    arguments.push_back(std::string("--skipQWDUpdate=") + (update ? "false" : "true"));
    return arguments;
}

bool QWDManager::getProductXMLArguments(std::vector<std::string>& arguments, bool addSapCode) {
    const std::string path = productInfoPath();
    // On failure the argument list is left as it was, and callers launch without the product
    // description. The file is written before its path is handed over, so the launched process can
    // read it at once.
    if (path.empty() || !host_.createProductXml(path, true, addSapCode)) {
        YVM_LOG(50, kTag, "Inside getProductXMLArguments, arguments not added into ProductXML .");
        return false;
    }
    arguments.emplace_back("--appletID=AppsPanel_BL");
    arguments.emplace_back("--appletVersion=1.0");
    arguments.push_back("--inputXmlPath=" + path);
    YVM_LOG(30, kTag, "Inside getProductXMLArguments, arguments added successfully.");
    productInfoPassed_ = true;
    return true;
}

void QWDManager::addDeepLinkArguments(std::vector<std::string>& arguments) {
    const std::map<std::string, std::string> params = host_.deepLinkParams();
    if (params.empty()) return;
    YVM_LOG(30, kTag, "Inside launchODS. Adding %d deepLink params", static_cast<int>(params.size()));
    for (const auto& [key, value] : params) {
        // For example "mode" is skipped as an installer option and "-x" as not plain, while
        // "source" with the value "a%20b" becomes the single argument "--source=a b".
        if (!IsPlainName(key) || IsInstallerOption(key)) {
            YVM_LOG(40, kTag, "Skipping deepLink param %s: not a plain name or an installer option",
                    key.c_str());
            continue;
        }
        std::string decoded = value;
        // Decoding works in place, so the raw value is put back when it fails.
        if (!OOBEUtils::URLDecode(decoded)) decoded = value;
        arguments.push_back("--" + key + "=" + decoded);
    }
}

bool QWDManager::launchODS() {
    YVM_LOG(30, kTag, "Inside launchODS. Launching Orvex Desktop Service");
    // Held for the whole launch: a second caller waits here, then finds odsLaunched_ set and
    // returns true instead of starting another service.
    std::lock_guard<std::mutex> once(launchMutex_);
    if (odsLaunched_) {
        YVM_LOG(30, kTag, "Orvex Desktop Service is already launched");
        return true;
    }
    const std::string path = desktopServicePath();
    std::vector<std::string> arguments = getCommonArguments();
    std::string guid;
    // The pipe is set up before the process that is told its name. A failure here leaves
    // odsLaunched_ false, so a later call can try again.
    if (!OOBEUtils::CreateGUID(guid) || !host_.reinitInstallHelperPipe(guid)) {
        YVM_LOG(50, kTag, "launchODS: Failed to reinit second Install Helper");
        return false;
    }
    {
        // launchOQW() reads the name through helperBridgeName(), which takes the same lock;
        // launchMutex_ does not cover that reader.
        std::lock_guard<std::mutex> lock(textMutex_);
        helperBridgeName_ = guid;
    }
    arguments.push_back("--helperBridgeName=" + guid);
    getProductXMLArguments(arguments, host_.isInAppInstaller());
    addDeepLinkArguments(arguments);

    uint64_t errorCode = 0;
    int64_t returnCode = 0;
    if (!host_.launchProcess(path, arguments, false, true, errorCode, returnCode)) {
        YVM_LOG(50, kTag, "Launched Orvex Desktop Service from path %s with errorcode %d and returncode %d",
                path.c_str(), static_cast<int>(errorCode), static_cast<int>(returnCode));
        // getProductXMLArguments() may have set this flag already, but the process meant to
        // receive the file did not start.
        productInfoPassed_ = false;
        return false;
    }
    odsLaunched_ = true;
    pthread_t id = 0;
    if (!OOBEUtils::ThreadCreate(&watchdog_, &QWDManager::odsWaitingThreadProc, this, &id) || id == 0) {
        YVM_LOG(40, kTag, "failed to create a new thread.");
        return false;
    }
    return true;
}

bool QWDManager::launchOQW(bool waitForUILoadComplete, bool reinitInstallHelper, bool launchInSilentMode,
                           bool isNeedToSendProductInfoXMLPath) {
    YVM_LOG(30, kTag,
            "Inside launchOQW. Launching Orvex Lumaris. waitForUILoadComplete(%d) reinitInstallHelper(%d) "
            "launchInSilentMode(%d) isNeedToSendProductInfoXMLPath(%d)",
            waitForUILoadComplete ? 1 : 0, reinitInstallHelper ? 1 : 0, launchInSilentMode ? 1 : 0,
            isNeedToSendProductInfoXMLPath ? 1 : 0);
    std::vector<std::string> arguments = getCommonArguments();
    // Window dimensions go only to a launch that is to be seen. A launch that waits for the UI, or
    // a silent one, gets "--showwindow=false" instead.
    if (!waitForUILoadComplete && !launchInSilentMode) {
        const std::string dims = host_.windowDimsArgument();
        if (!dims.empty()) arguments.push_back(dims);
    } else {
        arguments.emplace_back("--showwindow=false");
    }
    if (isNeedToSendProductInfoXMLPath) getProductXMLArguments(arguments, true);
    // A service launched earlier already received the deep-link options and the pipe name from
    // launchODS(), so they are passed here only when it was not launched.
    if (odsLaunched_) {
        arguments.emplace_back("--odsPrelaunched=true");
    } else {
        arguments.emplace_back("--odsPrelaunched=false");
        addDeepLinkArguments(arguments);
        if (reinitInstallHelper) {
            // A name left by a launchODS() attempt that set up its pipe but failed to launch is
            // used again; otherwise a new pipe is made under a new GUID.
            std::string name = helperBridgeName();
            if (name.empty()) {
                OOBEUtils::CreateGUID(name);
                if (!host_.reinitInstallHelperPipe(name))
                    YVM_LOG(50, kTag, "Failed to reinit second Install Helper");
            }
            arguments.push_back("--helperBridgeName=" + name);
        }
    }

    const std::string path = desktopApplicationPath();
    uint64_t errorCode = 0;
    if (!waitForUILoadComplete) {
        host_.openApplication(path, arguments, true, errorCode);
        return true;
    }
    {
        // Published before the launch, so that an early apps-loaded message reaches this wait.
        PublishedEvent::Publication appsLoaded(appsLoadedEvent_);
        host_.openApplication(path, arguments, false, errorCode);
        // A time-out is only logged; the visible launch below follows whatever the wait returned.
        if (appsLoaded.wait(clock_, kAppsLoadedWaitMs) == OOBEEvents::kWaitTimedOut)
            YVM_LOG(30, kTag, "Timeout while waiting for Apps loaded message.");
    }
    // Recurses one level only, as waitForUILoadComplete is now false. The Publication has gone out
    // of scope by then, so the next apps-loaded message finds no published event and takes the
    // terminating path in onAppsLoaded().
    return launchOQW(false, false, false, false);
}

bool QWDManager::launchQWDForWorkflow() {
    if (host_.workflowState() == LAUNCH_QWD) {
        if (host_.isInAppInstaller()) return launchOQW(false, true, true, true);
        // The hidden launch with its wait is used only if the service was launched before;
        // otherwise the application is opened visibly at once. The in-app installer instead gets a
        // silent launch without a wait.
        return launchOQW(odsLaunched_, true, false, true);
    }
    return launchOQW(false, true, false, true);
}

void QWDManager::onAppsLoaded() {
    YVM_LOG(30, kTag, "Apps loaded message recieved.");
    if (appsLoadedEvent_.isPublished()) {
        YVM_LOG(30, kTag, "Launch Lumaris in visible mode");
        // The wait may end between the two calls. signal() then returns false and the message is
        // handled below as one that nobody waits for.
        if (appsLoadedEvent_.signal()) return;
    }
    // A product error keeps its state: the message must not replace it with TERMINATE_PXB.
    if (host_.workflowState() == PRODUCT_INSTALL_ERROR) return;
    YVM_LOG(50, kTag, "Apps laoded msg received, Terminating QWD Installer");
    host_.setAppsLoaded();
    host_.setWorkflowState(TERMINATE_PXB);
    host_.sendStateToOtherProcess();
}

void QWDManager::resetODSTimer() {
    YVM_LOG(30, kTag, "inside resetODSTimer.");
    // Waking the wait makes odsWaiting() go round its loop and publish a new event with the full
    // 120000 ms. False means that no wait was in progress.
    if (odsWaitEvent_.signal()) YVM_LOG(30, kTag, "inside resetODSTimer, Timer Reset.");
}

bool QWDManager::isODSWaitState() {
    const uint32_t state = host_.workflowState();
    // The watchdog lives only in these states; once the workflow leaves them, its thread ends at
    // the next loop check.
    return state == LAUNCH_ODS || state == INSTALL_ASYNC_PRODUCT || state == INSTALLING_ASYNC_PRODUCT;
}

void* QWDManager::odsWaitingThreadProc(void* self) {
    static_cast<QWDManager*>(self)->odsWaiting();
    return nullptr;
}

void QWDManager::odsWaiting() {
    while (isODSWaitState()) {
        const int result = odsWaitEvent_.waitOnce(clock_, kOdsWatchdogMs);
        // Checked before the result, because a closed event also reports signalled and the loop
        // would otherwise go on during destruction.
        if (odsWaitEvent_.isClosed()) return;
        // Only a stalled INSTALLING_ASYNC_PRODUCT is moved on. A time-out in the other two wait
        // states just starts a further two minutes. INSTALL_PRODUCT is not a wait state, so
        // setting it also ends the loop.
        if (result == OOBEEvents::kWaitTimedOut && host_.workflowState() == INSTALLING_ASYNC_PRODUCT) {
            YVM_LOG(50, kTag, "inside odsWaitingThreadProc, Async Progress waiting timeout.");
            host_.setWorkflowState(INSTALL_PRODUCT);
        }
    }
}
