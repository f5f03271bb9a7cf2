#pragma once
// What the desktop-service managers (QWDManager, ProductInstallManager, AsyncProductInstallManager)
// use of the workflow, the view, the configuration and the context. The application context
// supplies an implementation (MakeContextDesktopServiceHost); tests supply their own.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ApplicationContext;

class DesktopServiceHost {
public:
    virtual ~DesktopServiceHost() = default;

    // ---- Workflow -----------------------------------------------------------------------------
    virtual uint32_t workflowState() = 0;
    virtual void setWorkflowState(uint32_t state) = 0;
    // The desktop service cannot be used (reason word for the error event).
    virtual void handleODSConnectionError(const std::string& reason) = 0;
    // Clears the error state and ends a showing error dialog.
    virtual void resetErrorState() = 0;
    virtual void setErrorCodeText(const std::string& text) = 0;
    virtual void showErrorAlert(const std::string& messageKey, int buttons, const std::string& codeText,
                                const std::string& errorParam, const std::string& titleKey,
                                const std::string& moreInfoLink, bool appendParams,
                                const std::vector<std::string>& fixes, int kind,
                                const std::string& additionalDescription) = 0;
    virtual void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                                       const std::string& codeText, int kind, const std::string& errorParam,
                                       int buttons) = 0;
    // Sets the workflow's appsLoaded flag.
    virtual void setAppsLoaded() = 0;
    virtual void sendStateToOtherProcess() = 0;

    // ---- View ---------------------------------------------------------------------------------
    virtual void updateProductProgress(int percent) = 0;
    virtual void updateAsyncProgress(int percent) = 0;
    virtual void updateProductExtractProgress() = 0;
    virtual void enableCloseButton(bool enabled) = 0;
    virtual std::string localizedString(const std::string& key) = 0;
    // "--dims=..." of the installer's window; empty without a windowed view.
    virtual std::string windowDimsArgument() = 0;

    // ---- Configuration and context --------------------------------------------------------------
    virtual std::string sapCode() = 0;
    virtual std::string productVersion() = 0;
    virtual std::string productName() = 0;
    virtual bool isInAppInstaller() = 0;
    virtual bool shouldSkipProductInstall() = 0;
    virtual std::map<std::string, std::string> deepLinkParams() = 0;
    // The command line's workflowId and pxbInstallerWorkflowID (empty when absent).
    virtual std::string workflowId() = 0;
    virtual std::string installerWorkflowId() = 0;
    // The analytics workflow id of a kind (0 the workflow, 1 the installer workflow).
    virtual std::string analyticsWorkflowId(int kind, bool reset) = 0;
    // A suite installation existed when the installer started.
    virtual bool suiteInstalledAtStart() = 0;
    virtual bool isAppleSiliconHost() = 0;
    virtual uint32_t installKind() = 0;
    virtual std::string targetAppVersion() = 0;
    // Writes the product description file.
    virtual bool createProductXml(const std::string& path, bool addActionList, bool addSapCode) = 0;

    // ---- Outside programs -----------------------------------------------------------------------
    // Re-initialises the install helper's second pipe under the name.
    virtual bool reinitInstallHelperPipe(const std::string& pipeName) = 0;
    // Starts an executable (ProcessUtils::LaunchProcess).
    virtual bool launchProcess(const std::string& path, const std::vector<std::string>& arguments, bool wait,
                               bool bringToFront, uint64_t& errorCode, int64_t& exitStatus) = 0;
    // Starts the desktop application for the person at the console, without waiting: as root it runs
    // as the console user (ProcessUtils::LaunchForConsoleUser).
    virtual bool openApplication(const std::string& path, const std::vector<std::string>& arguments,
                                 bool bringToFront, uint64_t& errorCode) {
        int64_t exitStatus = 0;
        return launchProcess(path, arguments, false, bringToFront, errorCode, exitStatus);
    }
};

std::unique_ptr<DesktopServiceHost> MakeContextDesktopServiceHost(ApplicationContext& context);
