/*
 * Owns the installer's long-lived objects and takes a run from its command line to a started
 * workflow. The constructor sets up logging and the managers, preInitialize works out the kind of
 * run from arguments, configuration and package layout, initialize then picks the view and
 * finishes the wiring, and startWorkflow hands over to the workflow manager. They must run in that
 * order, since each later step reads flags or objects left by the earlier ones. The managers share
 * plain pointers and references to each other, so the destructor first stops the threads and then
 * frees users before what they use.
 */
#include "installer/app/ApplicationContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/CryptUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "foundation/Locale.h"
#include "foundation/LogTargetDefault.h"
#include "foundation/Logger.h"
#include "foundation/NativeLibrary.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"
#include "foundation/XmlDocument.h"
#include "installer/app/ContextEngagementHost.h"
#include "installer/app/ContextProductXmlInputs.h"
#include "installer/app/ContextServices.h"
#include "installer/config/EmbeddedData.h"
#include "installer/config/ModuleLog.h"
#include "installer/config/ProductXmlInputs.h"
#include "installer/config/YVMUtils.h"
#include "installer/instances/MessageGateway.h"
#include "installer/instances/OtherInstallerHandler.h"
#include "installer/products/AsyncProductInstallManager.h"
#include "installer/products/DesktopServiceHost.h"
#include "installer/products/HollinWrapperHelper.h"
#include "installer/products/ProductInstallManager.h"
#include "installer/products/QWDManager.h"
#include "installer/signin/UserProfile.h"
#include "installer/voz/VozApi.h"
#include "installer/workflow/WorkflowManager.h"
#include "platform/bundle/MainBundle.h"
#include "platform/homefiles/ShownPath.h"
#include "ui/ViewMediatorSilent.h"
#include "ui/ViewMediatorUI.h"
#include "ui/engagement/EngagementHost.h"

namespace {

constexpr const char* kTag = "ApplicationContext";
// 1u << 20 is 1048576 bytes; a larger config.xml is refused instead of being read in part.
constexpr size_t kMaxConfigBytes = 1u << 20;

// Guards the instance pointer alone; the context's own fields have their own locks or none.
std::mutex gInstanceMutex;
ApplicationContext* gInstance = nullptr;

std::string NewGuid() {
    std::string guid;
    OOBEUtils::CreateGUID(guid);
    return guid;
}

// Takes out braces wherever they stand: "{12-AB}" becomes "12-AB".
std::string WithoutBraces(std::string text) {
    OOBEUtils::ReplaceAll(text, "{", "");
    OOBEUtils::ReplaceAll(text, "}", "");
    return text;
}

// The lookup's result is dropped, so a caller that must notice a failure has to test the returned
// path.
std::string WellKnown(OOBEUtils::WellKnownFolderId id) {
    std::string path;
    OOBEUtils::GetWellKnownFolder(id, path);
    return path;
}

// Folder and path under a folder; "" when the folder cannot be resolved.
std::string Below(OOBEUtils::WellKnownFolderId id, const std::string& rest) {
    std::string path;
    if (!OOBEUtils::GetWellKnownFolder(id, path)) return {};
    OOBEUtils::AppendPathComponent(path, rest);
    return path;
}

// A start refused for a reason ends with that reason in the log and as one line on the error output:
// the person at the terminal sees why nothing happened.
void RefuseStart(const char* tag, const char* logged, const char* shown, const std::string& why) {
    const std::string line = lumaris::platform::homefiles::OneLine(why);
    YVM_LOG_TAGGED(50, kTag, tag, "%s: %s", logged, line.c_str());
    std::fprintf(stderr, "%s: %s\n", shown, line.c_str());
    std::fflush(stderr);
}

}  // namespace

// ---- Life cycle ---------------------------------------------------------------------------------

ApplicationContext* ApplicationContext::getInstance() {
    // The constructor runs with the mutex held. Nothing it reaches may call getInstance or exists
    // on the same thread, because std::mutex is not recursive and the call would block.
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!gInstance) gInstance = new ApplicationContext();
    return gInstance;
}

bool ApplicationContext::exists() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    return gInstance != nullptr;
}

// Deletes outside the lock, since threads that the destructor waits for may still call
// getInstance. The pointer is cleared only afterwards, so such a call gets the object being torn
// down and does not create a second context. It must not be called from two threads at once, as
// both would take the same pointer.
void ApplicationContext::destroyInstance() {
    ApplicationContext* instance = nullptr;
    {
        std::lock_guard<std::mutex> lock(gInstanceMutex);
        instance = gInstance;
    }
    if (!instance) return;
    instance->stopRequested = true;
    delete instance;
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    gInstance = nullptr;
}

// The order matters: logging comes first so that later steps can log, the engagement host exists
// before the survey manager, and the service host before QWDManager, which take them by reference.
// The factories given *this receive a context that is still being built and must not use members
// set further down.
ApplicationContext::ApplicationContext() {
    isAdmin = ::geteuid() == 0;
    setUpLogging();
    OOBEUtils::GetCurrentOSArchitecture(architecture);
    platformName = architecture == 2 ? "macarm64" : "mac";
    config.setArchitecture(architecture);
    // The callback tests userProfile because it is registered before the profile exists and config
    // keeps it while the destructor frees the profile.
    config.setUserLoggedInCheck([this] { return userProfile && userProfile->checkIfUserLoggedIn(); });
    userProfile = std::make_unique<UserProfile>(*this);
    messageGateway = std::make_unique<MessageGateway>();
    workflowManager = std::make_unique<WorkflowManager>();
    // The lambda holds a plain pointer to the workflow manager, so the destructor must destroy
    // IngestWrapper before it frees that manager.
    IngestWrapper::getInstance()->setWorkflowSource(
        [workflow = workflowManager.get()] { return workflow->telemetryView(); });
    IngestWrapper::getInstance()->setContextSource([this] { return telemetryContext(); });
    engagementHost = MakeContextEngagementHost(*this);
    productXmlInputs = MakeContextProductXmlInputs(*this);
    config.setProductXmlInputs(productXmlInputs.get());
    surveyManager = std::make_unique<SurveyManager>(*engagementHost, nullptr);
    compatibilityCheck = std::make_unique<CompatibilityCheck>();
    productsData = std::make_unique<ProductsData>();
    featuresData = std::make_unique<FeaturesData>();
    desktopServiceHost = MakeContextDesktopServiceHost(*this);
    asyncProductInstallManager = std::make_unique<AsyncProductInstallManager>();
    hollinWrapperHelper = std::make_unique<HollinWrapperHelper>();
    qwdManager = std::make_unique<QWDManager>(*desktopServiceHost);
    // The product install manager does not exist yet, hence the null; initialize repeats both
    // wiring calls once it has made it.
    asyncProductInstallManager->attach(desktopServiceHost.get(), qwdManager.get(), nullptr);
    hollinWrapperHelper->setReceivers(asyncProductInstallManager.get(), qwdManager.get(), nullptr);
}

// Builds a new view by value on each call, so telemetry sees the settings of that moment and holds
// no reference into the context.
IngestWrapper::ContextView ApplicationContext::telemetryContext() {
    IngestWrapper::ContextView view;
    view.locale = locale;
    view.silent = isSilent;
    view.stage = config.isStageEnvironment();
    view.sessionId = instanceGuid;
    view.edtWorkflow = edtWorkflow;
    view.appVersion = getTargetAppVersion();
    view.visitorGuid = config.getVisitorGuid();
    const auto params = config.getContextParamsMap();
    // Looked up with find because the map is const; without the key the view's referrer keeps its
    // default.
    auto referrer = params.find("lumaris-referrer");
    if (referrer != params.end()) view.referrer = referrer->second;
    view.component = config.getComponent();
    view.contextComName = config.getContextComName();
    view.campaignId = config.getCampaignId();
    view.variationId = config.getVariationId();
    view.svcName = config.getContextSvcName();
    view.sapCode = config.getSapCode();
    view.productName = config.getProductName();
    // getContextGuid reports through this text whether the GUID was generated; just the exact word
    // "true" counts.
    std::string generated;
    view.contextGuid = config.getContextGuid(generated);
    view.contextGenerated = generated == "true";
    view.contextParams = config.getProductContextParams();
    view.contextParamsString = config.getContextParamsString();
    if (userProfile) {
        // The signed-in user, as last parsed (never waits for a sign-in call).
        const UserProfile::TelemetryFields user = userProfile->telemetryFields();
        view.userGuid = user.userGuid;
        view.serviceLevel = user.serviceLevel;
        view.serviceCode = user.serviceCode;
        view.countryCode = user.countryCode;
        view.orgId = user.orgId;
        view.authId = user.authId;
        view.accountType = user.accountType;
        view.signinClientId = user.signinClientId;
    }
    return view;
}

// Works in three stages: stop whatever can still call in, free the objects, close the log. The
// explicit resets fix the order, which would otherwise follow the members' declaration and break
// when a field is moved.
ApplicationContext::~ApplicationContext() {
    // config holds a plain pointer to productXmlInputs and is detached before the teardown starts.
    config.setProductXmlInputs(nullptr);
    // The workflow thread uses the other owned objects: it ends before any of them goes.
    if (workflowManager) workflowManager->stopAndJoin();
    // No suite message reaches the managers once they start to go.
    if (hollinWrapperHelper) hollinWrapperHelper->shutdown();
    // The other-installer threads call into the workflow, the mediator and telemetry.
    otherInstallerHandler.reset();
    // The gateway's thread calls into the workflow, the view and the analytics wrappers.
    if (messageGateway) messageGateway->waitForIPCChannel();
    // The engagement features' threads use the mediator, telemetry and each other: they go first,
    // the survey (which may show the carousel) before the carousel.
    lctWorkflowHandler.reset();
    surveyManager.reset();
    onboardingCarouselManager.reset();
    // Both wrappers go while the workflow manager and the profile still exist, because the sources
    // registered in the constructor read from them.
    ETSWrapper::destroyInstance();
    IngestWrapper::destroyInstance();

    productsData.reset();
    productInstallManager.reset();
    // QWDManager and the product install manager were built on references to desktopServiceHost,
    // so they are freed before it.
    qwdManager.reset();
    asyncProductInstallManager.reset();
    messagingClientConfig.reset();
    viewMediator.reset();
    productInstallManager.reset();
    compatibilityCheck.reset();
    featuresData.reset();
    hollinWrapperHelper.reset();
    desktopServiceHost.reset();
    otherInstallerHost.reset();
    workflowManager.reset();
    messageGateway.reset();
    userProfile.reset();

    std::string why;
    // ok() is false when getTempLocation was not called or failed, and there is nothing to remove
    // then. A failed removal is logged and the teardown goes on.
    if (tempMade.ok() && !tempMade.RemoveWithContents(&why)) {
        YVM_LOG(50, kTag, "Failed to delete directory in temp: %s", why.c_str());
    }

    if (logger)
        logger->Info("*********************** Workflow end. Version: %s **************************",
                     kInstallerVersion);
    // The log hooks are cleared and the target leaves the registry before the objects behind them
    // are freed; in another order a late log call would reach a dead logger. This stage stays last
    // because the steps above still log.
    SetInstallerLogger(nullptr);
    OOBEUtils::SetLogger(nullptr, nullptr);
    if (logTarget) oobe::LogTargetRegistry::Instance().RemoveTarget(logTarget.get());
    logTarget.reset();
    logger.reset();
}

// Needs isAdmin, which chooses between the "Admin" and "Setup" labels, so the constructor sets
// that flag first. The target is registered before the logger writes its start line, so that line
// has a place to go.
void ApplicationContext::setUpLogging() {
    // The default folder, the console user's Library/Logs/Lumaris/OQW: made for that user when
    // missing and opened one folder at a time without following a link; the target keeps it open.
    logTarget = std::make_unique<oobe::LogTargetDefault>("YVMB_Logs");
    logTarget->Open("YVM.log", nullptr);
    logTarget->SetLogLevel(30);
    oobe::LogTargetRegistry::Instance().AddTarget(logTarget.get());

    logger = std::make_unique<oobe::Logger>("YVMB_Logs", "", isAdmin ? "Admin" : "Setup", "Setup", kTag);
    SetInstallerLogger(logger.get());
    OOBEUtils::SetLogger(&logMessage, nullptr);
    logger->Info("*********************** Workflow start. Version: %s **************************",
                 kInstallerVersion);

    // Just the folders' existence is wanted here: the paths are dropped, and a failure does not
    // stop the start.
    std::string ignored;
    OOBEUtils::EnsureWellKnownFolder(24, ignored, true);
    OOBEUtils::EnsureWellKnownFolder(27, ignored, true);
}

// ---- Pre-initialisation -------------------------------------------------------------------------

void ApplicationContext::touchCapsDatabase() {
    std::string ocf;
    if (!OOBEUtils::GetWellKnownFolder(21, ocf)) {
        YVM_LOG(40, kTag, "Failed to get OCF path.");
        return;
    }
    const std::string capsFolder = ocf + "/caps";
    // The folder is reached (made when missing) once and held; the file is made or touched through it.
    std::string why;
    lumaris::platform::homefiles::HeldFolder::Options options;
    options.create = true;
    const auto folder = lumaris::platform::homefiles::HeldFolder::Open(capsFolder, options, &why);
    if (!folder.ok()) {
        YVM_LOG(40, kTag, "Failed to create caps directory at path: %s: %s", capsFolder.c_str(), why.c_str());
        return;
    }
    bool created = false;
    // There is no O_TRUNC, so an existing database keeps its content; created tells whether this
    // call made the file.
    const int fd = folder.OpenFile("caps.db", O_WRONLY | O_CREAT, 0644, &created);
    if (fd < 0) {
        YVM_LOG(40, kTag, "Failed to create caps.db at path: %s/caps.db: %s", capsFolder.c_str(),
                std::strerror(errno));
        return;
    }
    // A null time pointer sets the access and modification times to now, which a file made a
    // moment ago does not need.
    if (!created && ::futimens(fd, nullptr) != 0) {
        YVM_LOG(40, kTag, "Failed to change modified datetime of caps.db at path: %s/caps.db",
                capsFolder.c_str());
    }
    ::close(fd);
}

// Applies the settings in a fixed order: config.xml, the embedded JSON, C3Config.xml, then the
// "environment" argument. It returns false in three cases: the configuration is unusable, the
// package layout is refused, or a silent run lacks admin rights. Other problems, such as missing
// embedded data, are logged and the start continues.
bool ApplicationContext::preInitialize(int argc, char** argv) {
    YVM_LOG(20, kTag, "Pre initializing the application");
    arguments.Parse(argc, argv);

    // The presence of "pipename" is enough to make this process the elevated child, while a
    // cleanup run needs both of its arguments.
    isElevatedChild = arguments.HasArgument("pipename");
    isCleanupRun = arguments.HasArgument("parentPID") && arguments.HasArgument("volumeName");

    if (isAdmin) touchCapsDatabase();

    connectionGuid = NewGuid();
    arguments.GetValue("workflowId", workflowId);
    arguments.GetValue("pxbInstallerWorkflowID", pxbInstallerWorkflowId);

    // The system's locale is the starting value, and a "locale" argument read after it takes its
    // place.
    OOBEUtils::GetPreferredLocale(locale);
    arguments.GetValue("locale", locale);
    YVM_LOG(10, kTag, "OS locale set to: %s", locale.c_str());

    YVM_LOG(20, kTag, "Extracting config xml");
    std::string configText;
    std::string configWhy;  // why there is no config text
    if (auto path = lumaris::platform::MainBundleResource("config.xml", "", &configWhy)) {
        // The bundle may lie in a folder another user controls: read as it was found (no link
        // followed, a regular file with one link of a trusted owner), without a wait, bounded.
        bool tooLarge = false;
        std::string why;
        if (!OOBEUtils::ReadFileBytes(*path, configText, kMaxConfigBytes, &tooLarge, &why)) {
            // Drops what was read so far, so that a part of the file is not parsed as the whole
            // configuration.
            configText.clear();
            configWhy = lumaris::platform::homefiles::ShownPath(*path) + ": " +
                        (tooLarge ? "larger than " + std::to_string(kMaxConfigBytes) + " bytes"
                         : why.empty() ? std::string("cannot be read")
                                       : lumaris::platform::homefiles::OneLine(why));
        }
    }
    YVM_LOG(20, kTag, "Config xml extracted");
    // An empty configWhy here means that the file was read but its text was not accepted;
    // otherwise it names the lookup or read error.
    if (!config.initWithXmlString(configText)) {
        RefuseStart("InitError", "Failed to initialize config xml", "The installer cannot use its configuration",
                    configWhy.empty() ? "its text is not a configuration" : configWhy);
        return false;
    }

    // The code is compared in upper case, so "test" counts as well. Setting isAdmin changes the
    // flag and not the process's rights, and it comes after touchCapsDatabase has used the value
    // taken from the effective user.
    isTestWorkflow = OOBEUtils::ToUpper(config.getSapCode()) == "TEST";
    if (isTestWorkflow) {
        YVM_LOG(10, kTag, "Entering test workflow");
        isAdmin = true;
    }

    YVM_LOG(20, kTag, "Extracting embedded data");
    std::string embedded;
    // Embedded data is optional: none found, an empty block and unusable JSON are told apart in
    // the log alone.
    if (getEmbeddedData(embedded)) {
        if (!embedded.empty()) {
            YVM_LOG(20, kTag, "Found embedded data");
            if (config.initWithEmbeddedJson(embedded)) {
                YVM_LOG(20, kTag, "Embedded Json contextParams : %s",
                        config.getContextParamsString().c_str());
            } else {
                YVM_LOG_TAGGED(40, kTag, "InitError", "Failed to initialize with embedded json data");
            }
        } else {
            YVM_LOG(30, kTag, "Empty embedded data found in the binary");
        }
    } else {
        YVM_LOG(30, kTag, "Embedded json data not found in the binary");
    }
    YVM_LOG(20, kTag, "Parsing configuration xml");
    // The result is ignored because C3Config.xml may be absent, in which case the settings stay as
    // they are.
    parseOqwConfigXml();
    YVM_LOG(20, kTag, "Configuration xml parsed");

    std::string environment;
    // Read after the configuration files, so the value from the command line is the last one set.
    if (arguments.GetValue("environment", environment)) config.setEnvironment(environment);

    edtWorkflow = "false";
    instanceGuid = WithoutBraces(NewGuid());

    // One of the two folders is enough to call the run an update.
    if (IsFolderAt(WellKnown(37)) || IsFolderAt(WellKnown(35))) isUpdate = true;
    if (isUpdate) {
        ETSWrapper::getInstance()->setInstallType("Update");
        IngestWrapper::getInstance()->setUpdate(true);
        std::string version;
        // An update whose version cannot be read stays an update; the telemetry wrappers just get
        // no installed version.
        if (getInstalledApplicationVersion(version)) {
            ETSWrapper::getInstance()->setInstalledVersion(version);
            IngestWrapper::getInstance()->setInstalledVersion(version);
        }
    }

    bool offline = false;
    // A package layout is looked for only under this setting. Without it offline stays false and
    // installKind keeps its value.
    if (config.shouldSkipProductInstall()) {
        if (arguments.HasArgument("edtWorkFlow")) edtWorkflow = "true";
        std::string installerFolder = WellKnown(20);
        std::string base = installerFolder;
        std::string sourcePath;
        // The elevated child takes packages and products from the folder its parent names in
        // "sourcePath". The VOZ library path below is built from installerFolder in both
        // processes.
        if (isElevatedChild && arguments.GetValue("sourcePath", sourcePath) && !sourcePath.empty())
            base = sourcePath;
        std::string packageFolder = base;
        OOBEUtils::AppendPathComponent(packageFolder, "packages");
        std::string vozLibrary = installerFolder;
        OOBEUtils::AppendPathComponent(vozLibrary, "resources/OrvexVOZ.dylib");
        std::string productsFolder = base;
        OOBEUtils::AppendPathComponent(productsFolder, "products");

        // Reached by the walks: the layout may lie in a folder a user controls. A layout that is
        // there but refused ends the run with the reason; it is never taken for no layout.
        std::string refused;
        std::string mode;
        arguments.GetValue("mode", mode);
        // The comparison is exact, so "Silent" does not ask for a silent run.
        const bool silentAsked = mode == "silent" || mode == "KZU";
        const bool packages = IsFolderAt(packageFolder, &refused);
        const bool library = packages && IsFileAt(vozLibrary, &refused);
        // A silent run asked for beside a packages folder stays silent without its library: the
        // workflow then fails, saying which file is missing, instead of falling to the window.
        const bool layout = packages && (library || silentAsked);
        // With packages but no library, mode "silent" still gives layout = true and the products
        // folder is checked; without a silent mode layout is false and that check is skipped.
        const bool products = layout && IsFolderAt(productsFolder, &refused);
        if (!refused.empty()) {
            RefuseStart("", "The package layout cannot be used", "The installer cannot use its package layout",
                        refused);
            return false;
        }
        if (layout) {
            std::string delayLaunch;
            arguments.GetValue("delayLaunch", delayLaunch);
            // Just the exact text "true" selects the OEM kind; a missing argument or another value
            // gives plain ESD.
            if (delayLaunch == "true") {
                installKind = kInstallKindOEMESD;
                YVM_LOG(20, kTag, "Installer running in OEM-ESD mode.");
            } else {
                installKind = kInstallKindESD;
                YVM_LOG(20, kTag, "Installer running in ESD mode.");
            }
            // The path is passed on without a check that ApplicationInfo.xml is there.
            workflowManager->initializeApplicationXML(packageFolder + "/ApplicationInfo.xml");
            if (products) asyncProductInstallManager->setProductsFolder(productsFolder);

            if (silentAsked) {
                YVM_LOG(20, kTag, "Installer running in silent mode.");
                // The flag is kept both here and in config, and the two must agree. "KZU" sets
                // isSilentUpdate on top of isSilent.
                isSilent = true;
                config.setSilentRun(true);
                if (mode == "KZU") isSilentUpdate = true;
                std::fputs("Starting installer...\n", stdout);
                std::fflush(stdout);
                // The message goes to standard output because a silent run has no window. A test
                // workflow passes, as its isAdmin was set above.
                if (!isAdmin) {
                    YVM_LOG(50, kTag, "Installer not in admin mode. Quitting.");
                    std::fputs("Please run in admin mode. Quitting.\n", stdout);
                    std::fflush(stdout);
                    return false;
                }
            }
            // This can set isSilentUpdate without isSilent. Such a run still gets the window view
            // in initialize, which tests isSilent alone.
            if (config.getSapCode() == "KKZU") isSilentUpdate = true;
            // Replaces the "Update" type set earlier. A silent update wins over the folder check,
            // so a KZU run on an updated machine reports "KZU" and not "ESD-Update".
            ETSWrapper::getInstance()->setInstallType(isSilentUpdate ? "KZU"
                                                                     : (isUpdate ? "ESD-Update" : "ESD"));
            offline = true;
        }
    }

    // Comes after the update flag and installed version are set; offline is true just when a
    // package layout was accepted.
    IngestWrapper::getInstance()->initialize(offline);
    YVM_LOG(30, kTag, "Application pre initialized successfully.");
    return true;
}

// Copies the installer's own properties from an earlier install's C3Config.xml into config. False
// means no usable file or no matching property.
bool ApplicationContext::parseOqwConfigXml() {
    std::string path = WellKnown(37);
    if (path.empty()) return false;
    // The name is added without a separator, so the folder's path has to end with one.
    path += "C3Config.xml";
    if (!IsFileAt(path)) return false;
    XmlDocument doc;
    doc.Create();
    if (!doc.LoadFile(path)) {
        YVM_LOG(40, kTag, "Could not initialize C3Config xml");
        return false;
    }
    uint32_t count = 0;
    auto nodes = doc.SelectNodeList("/C3Config/config/namespace[@name='yvm.bootstrapper']/property", &count);
    for (const auto& node : nodes) {
        if (!node) continue;
        std::string key = node.attribute("name").value();
        // Declared inside the loop, so a property without text does not inherit the value of the
        // one before.
        std::string value;
        doc.FirstChildToString(node, value);
        config.setValue(key, value);
        YVM_LOG(10, kTag, "Inside parseOqwConfigXml. Added key:%s with value:%s", key.c_str(), value.c_str());
    }
    if (count == 0) {
        YVM_LOG(40, kTag, "No yvm property node found in C3Config xml");
        return false;
    }
    return true;
}

// Asks the installed VOZ library for its package list and picks the version of "OQWX" from that
// XML. out is written in the last step alone, so after false the caller's string is unchanged.
bool ApplicationContext::getInstalledApplicationVersion(std::string& out) {
    const std::string path = Below(35, "Core/OrvexVOZ.dylib");
    NativeLibrary library;
    // Only the maker's library, at a place only root can change, is loaded: the very file checked.
    std::unique_ptr<CryptUtils::CheckedCode> code;
    if (!path.empty() && OOBEUtils::FileExists(path)) {
        code = std::make_unique<CryptUtils::CheckedCode>(path);
        if (!code->verified()) {
            YVM_LOG(40, kTag, "getInstalledApplicationVersion: VOZ library at path %s is not the maker's: %s",
                    path.c_str(), code->why().c_str());
        }
    }
    // code stays null when the file is missing, so this one test covers a library that is absent,
    // not verified or not loadable.
    if (!code || !code->verified() || !library.LoadOpenFile(code->descriptor(), path)) {
        YVM_LOG(40, kTag, "getInstalledApplicationVersion: Failed to load VOZ library at path: %s",
                path.c_str());
        return false;
    }
    auto createRef = reinterpret_cast<voz_createLibraryRef_fn>(library.GetSymbol("voz_createLibraryRef"));
    auto freeRef = reinterpret_cast<voz_freeLibraryRef_fn>(library.GetSymbol("voz_freeLibraryRef"));
    auto packagesInfo =
        reinterpret_cast<voz_getInstalledPackagesInfo_fn>(library.GetSymbol("voz_getInstalledPackagesInfo"));
    // The three functions are checked together before the first call, so no ref is made that could
    // not be freed.
    if (!createRef || !freeRef || !packagesInfo) {
        library.Unload();
        YVM_LOG(40, kTag, "getInstalledApplicationVersion: Invalid VOZ library at path: %s", path.c_str());
        return false;
    }
    void* ref = nullptr;
    const std::string installFolder = WellKnown(37);
    if (createRef(&ref, installFolder.c_str()) != 0) {
        library.Unload();
        YVM_LOG(40, kTag, "getInstalledApplicationVersion: error in voz_createLibraryRef");
        return false;
    }
    char* info = nullptr;
    const int result = packagesInfo(ref, &info);
    std::string xml;
    // The text is copied before the ref is freed and the library unloaded, so that nothing is read
    // from memory that may go with them.
    if (result == 0 && info) xml = info;
    freeRef(&ref);
    library.Unload();
    // The result is tested after the clean-up, so a failed query frees the ref and unloads the
    // library as well.
    if (result != 0) {
        YVM_LOG(40, kTag, "getInstalledApplicationVersion: error in voz_getInstalledPackagesInfo");
        return false;
    }
    XmlDocument doc;
    doc.Create();
    if (!doc.LoadString(xml)) {
        YVM_LOG(40, kTag, "getInstalledApplicationVersion: invalid xml");
        return false;
    }
    auto node =
        doc.SelectNodeImpl("/package_installation_info/installed_package_element[name='OQWX']/version");
    if (!node) {
        YVM_LOG(40, kTag, "getInstalledApplicationVersion: no package for 'OQWX' found.");
        return false;
    }
    doc.SelectValue(".", out, node);
    return true;
}

// ---- Initialisation -----------------------------------------------------------------------------

bool ApplicationContext::initialize(int argc, char** argv) {
    YVM_LOG(20, kTag, "Initializing the application");
    if (!isElevatedChild) userProfile->setEnvironment(config.getEnvironment());
    // The elevated child gets the silent mediator even when its parent shows a window.
    if (!isElevatedChild && !isSilent) {
        auto ui = std::make_unique<ViewMediatorUI>(argc, argv);
        ui->loadLocalizedStrings(locale);
        viewMediator = std::move(ui);
    } else {
        viewMediator = std::make_unique<ViewMediatorSilent>();
    }
    viewMediator->setWorkflowLink(workflowManager.get());
    productInstallManager =
        std::make_unique<ProductInstallManager>(*desktopServiceHost, *hollinWrapperHelper);
    // Wires the managers again, now with the product install manager; they keep plain pointers, so
    // the context must outlive their use of them.
    asyncProductInstallManager->attach(desktopServiceHost.get(), qwdManager.get(),
                                       productInstallManager.get());
    hollinWrapperHelper->setReceivers(asyncProductInstallManager.get(), qwdManager.get(),
                                      productInstallManager.get());
    // Outside an in-app installer the carousel pointer stays null and the survey manager works
    // without one.
    if (config.isInAppInstaller()) {
        onboardingCarouselManager = std::make_unique<OnboardingCarouselManager>(*engagementHost);
        surveyManager->setOnboarding(onboardingCarouselManager.get());
    }

    // A child that cannot set up its gateway has no way to talk to its parent, so the start fails.
    // For the parent, the result of blessing the helper is not tested.
    if (isElevatedChild) {
        if (!messageGateway->InitMessageGateway(arguments)) {
            YVM_LOG_TAGGED(50, kTag, "InitError", "Failed to initialize message gateway.");
            return false;
        }
    } else if (isAdmin && isSilent && !isSilentUpdate) {
        YVM_LOG(30, kTag, "Bless helper in Silent Mode if parent is launched as admin");
        messageGateway->blessHelperTool();
    }
    YVM_LOG(30, kTag, "Application initialized successfully.");
    return true;
}

bool ApplicationContext::startWorkflow() {
    YVM_LOG(20, kTag, "Starting workflow");
    const bool started = workflowManager->StartWorkflow();
    if (started) {
        YVM_LOG(30, kTag, "Workflow started");
    } else {
        YVM_LOG_TAGGED(50, kTag, "StartWFError", "Failed to start workflow.");
    }
    return started;
}

// ---- Embedded context data ---------------------------------------------------------------------

namespace {
// A source path counts for the elevated child alone; other processes get "", even if the argument
// was given.
std::string SourcePathFor(const ApplicationContext& ctx) {
    std::string sourcePath;
    if (ctx.isElevatedChild) ctx.arguments.GetValue("sourcePath", sourcePath);
    return sourcePath;
}

// Gives "" when the process has no main bundle.
std::string MainBundlePath() {
    auto bundle = lumaris::platform::MainBundle();
    return bundle ? bundle->bundlePath : std::string();
}
}  // namespace

// The lookup also fills installerDmgPath and volumePath, so the image's identity is recorded even
// when no data was found in it.
bool ApplicationContext::getEmbeddedData(std::string& out) {
    const bool found = EmbeddedData::GetEmbeddedData(SourcePathFor(*this), MainBundlePath(), installerDmgPath,
                                                     volumePath, out);
    recordInstallerDmgId();
    return found;
}

bool ApplicationContext::readEmbeddedDataFromDmg(std::string& out) {
    const bool found = EmbeddedData::ReadEmbeddedDataFromDmg(SourcePathFor(*this), MainBundlePath(),
                                                             installerDmgPath, volumePath, out);
    recordInstallerDmgId();
    return found;
}

void ApplicationContext::recordInstallerDmgId() {
    // Kept from the first time the image is found: a file put at its path later is not the image.
    if (installerDmgPath.empty() || installerDmgPath == installerDmgIdPath_) return;
    // The path is noted before the identity is read. If that fails, the same path is not tried
    // again and installerDmgId stays empty.
    installerDmgIdPath_ = installerDmgPath;
    installerDmgId.clear();
    OOBEUtils::FileIdentity id;
    if (OOBEUtils::RegularFileIdentityNoFollow(installerDmgPath, id)) {
        installerDmgId = OOBEUtils::FormatFileIdentity(id);
        YVM_LOG(30, kTag, "Installer dmg identity : %s", installerDmgId.c_str());
    } else {
        YVM_LOG(40, kTag, "The installer dmg is not a regular file reached without a link: %s",
                installerDmgPath.c_str());
    }
}

// Fills the caller's strings and leaves the context's own image path and identity as they are.
bool ApplicationContext::getSelfDmgPath(const std::string& sourcePath, std::string& imagePath,
                                        std::string& volume) {
    return EmbeddedData::GetSelfDmgPath(sourcePath, MainBundlePath(), imagePath, volume);
}

// ---- Temporary folder and small services --------------------------------------------------------

std::string ApplicationContext::getTempLocation() {
    // The lock is held while the folder is made, so callers on several threads share one folder.
    // After a failure tempFolder is still empty: the caller gets "" and the next call tries again
    // under a new GUID.
    std::lock_guard<std::mutex> lock(tempMutex_);
    if (tempFolder.empty()) {
        tempFolderCreated = true;
        // Made in the system's temporary folder through the held folder; only this very folder is
        // removed at the end.
        std::string why;
        tempMade = lumaris::platform::homefiles::MadeFolder::MakeInSystemTemporaryFolder(
            NewGuid(), 0755, "the installer's temporary folder", &why);
        if (!tempMade.ok()) {
            YVM_LOG_TAGGED(50, kTag, "InitError", "Failed to created directory in temp: %s", why.c_str());
            return {};
        }
        tempFolder = tempMade.path();
        YVM_LOG(20, kTag, "Temp Location for extraction is %s", tempFolder.c_str());
    }
    return tempFolder;
}

bool ApplicationContext::isSurveyTestEnabled() const {
    return IsFileAt(Below(24, "survey.test"));
}

// Made on first use and owned by the context, so callers must not free it. engagementMutex_ is
// shared with getLctWorkflowHandler, so the constructors run under it must not call either getter.
MessagingClientConfig* ApplicationContext::getMessagingClientConfig() {
    std::lock_guard<std::mutex> lock(engagementMutex_);
    if (!messagingClientConfig)
        messagingClientConfig = std::make_unique<MessagingClientConfig>(*engagementHost);
    return messagingClientConfig.get();
}

// Takes no lock, so the first call must not come from two threads at once. The handler keeps a
// pointer to the host, which is why the host is made first and freed last.
OtherInstallerHandler* ApplicationContext::getOtherInstallerHandler() {
    if (!otherInstallerHandler) {
        otherInstallerHost = MakeContextOtherInstallerHost(*this);
        otherInstallerHandler = std::make_unique<OtherInstallerHandler>(otherInstallerHost.get());
    }
    return otherInstallerHandler.get();
}

LctWorkflowHandler* ApplicationContext::getLctWorkflowHandler() {
    std::lock_guard<std::mutex> lock(engagementMutex_);
    if (!lctWorkflowHandler) lctWorkflowHandler = std::make_unique<LctWorkflowHandler>(*engagementHost);
    return lctWorkflowHandler.get();
}

// Returns a copy made under the lock, so a later setProxyCredentials cannot change the text in the
// caller's hands.
std::string ApplicationContext::getProxyUser() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return proxyUser_;
}

std::string ApplicationContext::getProxyPassword() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return proxyPassword_;
}

// Both values change under one lock, but reading them takes two calls, so a caller that needs a
// matching pair must not read during a change.
void ApplicationContext::setProxyCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(textMutex_);
    proxyUser_ = user;
    proxyPassword_ = password;
}

std::string ApplicationContext::getTargetAppVersion() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return targetAppVersion_;
}

// Shares textMutex_ with the proxy values; telemetryContext reads the version through the locked
// getter.
void ApplicationContext::setTargetAppVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(textMutex_);
    targetAppVersion_ = version;
}
