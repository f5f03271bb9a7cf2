#pragma once
// What the engagement features (onboarding, survey, messaging client, log collection) take from the
// installer: configuration, the signed-in user's token, the context's proxy credentials and
// locale, the view mediator, the package download and the workflow's log-collection flag. The
// application context implements it.
#include <string>

class ViewMediatorBase;

class EngagementHost {
public:
    virtual ~EngagementHost() = default;

    // ---- Configuration --------------------------------------------------------------------------
    virtual bool isStageEnvironment() const = 0;
    virtual bool isInAppInstaller() const = 0;
    virtual std::string sapCode() const = 0;
    virtual std::string contextGuid() = 0;
    // A configuration value, or fallback when it is not set.
    virtual std::string setting(const std::string& key, const std::string& fallback) const = 0;
    // The context's locale ("en_US") and platform word ("mac" or "macarm64").
    virtual std::string locale() const = 0;
    virtual std::string platformWord() const = 0;
    virtual bool isTestRun() const = 0;

    // ---- User and network -----------------------------------------------------------------------
    // The signed-in user's access token, empty when none.
    virtual std::string accessToken() const = 0;
    virtual std::string proxyUser() const = 0;
    virtual std::string proxyPassword() const = 0;

    // ---- Page ---------------------------------------------------------------------------------
    // The mediator in force; null when there is none.
    virtual ViewMediatorBase* viewMediator() = 0;
    virtual void enableCloseButton() = 0;

    // ---- Log collection -----------------------------------------------------------------------
    // The installer's temporary folder, with a final "/".
    virtual std::string tempLocation() = 0;
    // The log collector tool's manifest URL.
    virtual std::string lctLocation() const = 0;
    // Downloads the package named by the manifest URL into folder; false on failure.
    virtual bool downloadAsset(const std::string& manifestUrl, const std::string& folder) = 0;
    virtual bool isLogCollectionRunning() const = 0;
    virtual void setLogCollectionRunning(bool running) = 0;

    // ---- Log ----------------------------------------------------------------------------------
    // One line of the installer's log, module "YVMB", with the writer's class tag.
    virtual void log(int level, const char* classTag, const std::string& message) = 0;
};
