#pragma once
// The installer's process-wide context: parsed command line, merged configuration, logging, the
// mode flags that decide the process's role, the temporary folder, and the long-lived managers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "analytics/IngestWrapper.h"
#include "foundation/CommandLineParser.h"
#include "installer/config/ConfigXml.h"
#include "platform/homefiles/MadeFolder.h"

namespace oobe {
class Logger;
class LogTargetDefault;
}  // namespace oobe

class ViewMediatorBase;
class UserProfile;
class MessageGateway;
class WorkflowManager;
class SurveyManager;
class CompatibilityCheck;
class ProductsData;
class FeaturesData;
class AsyncProductInstallManager;
class MessagingClientConfig;
class HollinWrapperHelper;
class QWDManager;
class OtherInstallerHandler;
class OtherInstallerHost;
class OnboardingCarouselManager;
class ProductInstallManager;
class LctWorkflowHandler;
class EngagementHost;
class ProductXmlInputs;
class DesktopServiceHost;

// Install kinds.
enum : uint32_t { kInstallKindNone = 0, kInstallKindESD = 1, kInstallKindOEMESD = 5 };

class ApplicationContext {
public:
    static ApplicationContext* getInstance();
    static void destroyInstance();
    // True while the singleton exists.
    static bool exists();

    bool preInitialize(int argc, char** argv);
    bool initialize(int argc, char** argv);
    bool startWorkflow();

    bool isSilentMode() const { return isSilent; }
    bool isNativeArchitecture() const { return architecture == 1; }
    bool isTranslatedProcess() const { return architecture == 2; }
    std::string getTempLocation();

    bool getEmbeddedData(std::string& out);
    bool readEmbeddedDataFromDmg(std::string& out);
    bool getSelfDmgPath(const std::string& sourcePath, std::string& imagePath, std::string& volume);

    bool parseOqwConfigXml();
    bool getInstalledApplicationVersion(std::string& out);
    bool isSurveyTestEnabled() const;

    MessagingClientConfig* getMessagingClientConfig();
    OtherInstallerHandler* getOtherInstallerHandler();
    LctWorkflowHandler* getLctWorkflowHandler();

    // Texts that several threads read and write.
    std::string getProxyUser() const;
    std::string getProxyPassword() const;
    void setProxyCredentials(const std::string& user, const std::string& password);
    std::string getTargetAppVersion() const;
    void setTargetAppVersion(const std::string& version);

    std::atomic<bool> stopRequested{false};
    // The user chose to keep the proxy credentials.
    std::atomic<bool> rememberProxyCredentials{false};
    std::string connectionGuid;
    std::string workflowId;
    std::string pxbInstallerWorkflowId;
    std::string instanceGuid;
    bool isTestWorkflow = false;
    bool isCleanupRun = false;
    std::string edtWorkflow;
    std::atomic<int64_t> screenStartTime{0};
    std::string volumePath;
    std::string installerDmgPath;
    // The device and inode of the image at installerDmgPath when it was found ("<device>:<inode>"),
    // the only file a cleanup run may delete there.
    std::string installerDmgId;
    uint32_t installKind = kInstallKindNone;
    bool isSilent = false;
    bool isSilentUpdate = false;
    bool isUpdate = false;
    bool isAdmin = false;
    bool isElevatedChild = false;
    std::string tempFolder;
    bool tempFolderCreated = false;
    // The temporary folder this run made, held: removed with what it holds at the end.
    lumaris::platform::homefiles::MadeFolder tempMade;
    std::string locale;
    std::string platformName;
    uint32_t architecture = 1;

    CommandLineParser arguments;
    ConfigXml config;

    std::unique_ptr<oobe::LogTargetDefault> logTarget;
    std::unique_ptr<oobe::Logger> logger;
    std::unique_ptr<UserProfile> userProfile;
    std::unique_ptr<MessageGateway> messageGateway;
    std::unique_ptr<WorkflowManager> workflowManager;
    // What the engagement features use of this context.
    std::unique_ptr<EngagementHost> engagementHost;
    std::unique_ptr<SurveyManager> surveyManager;
    std::unique_ptr<ViewMediatorBase> viewMediator;
    std::unique_ptr<CompatibilityCheck> compatibilityCheck;
    std::unique_ptr<ProductsData> productsData;
    std::unique_ptr<FeaturesData> featuresData;
    std::unique_ptr<AsyncProductInstallManager> asyncProductInstallManager;
    std::unique_ptr<MessagingClientConfig> messagingClientConfig;
    std::unique_ptr<HollinWrapperHelper> hollinWrapperHelper;
    std::unique_ptr<QWDManager> qwdManager;
    std::unique_ptr<OtherInstallerHost> otherInstallerHost;
    std::unique_ptr<OtherInstallerHandler> otherInstallerHandler;
    std::unique_ptr<OnboardingCarouselManager> onboardingCarouselManager;
    std::unique_ptr<ProductInstallManager> productInstallManager;
    std::unique_ptr<LctWorkflowHandler> lctWorkflowHandler;
    // What the product description file reads of this context (ConfigXml::createProductXml).
    std::unique_ptr<ProductXmlInputs> productXmlInputs;
    // What the desktop-service managers use of this context; outlives them.
    std::unique_ptr<DesktopServiceHost> desktopServiceHost;
    // Re-initialises the install helper's second pipe under a name; empty: no install helper.
    std::function<bool(const std::string&)> reinitInstallHelperPipe;

    static constexpr const char* kInstallerVersion = "2.12.0.23";

private:
    ApplicationContext();
    ~ApplicationContext();
    void setUpLogging();
    void touchCapsDatabase();
    void detectLocalPackageLayout(bool& offline);
    void recordInstallerDmgId();
    // What the telemetry events take from this context, read at the moment of the call.
    IngestWrapper::ContextView telemetryContext();

    std::mutex tempMutex_;  // creating the temporary folder
    mutable std::mutex textMutex_;
    std::mutex engagementMutex_;  // creating the messaging-client configuration and the log collector
    std::string proxyUser_;
    std::string proxyPassword_;
    std::string targetAppVersion_;
    std::string installerDmgIdPath_;  // the image path installerDmgId was taken for
};
