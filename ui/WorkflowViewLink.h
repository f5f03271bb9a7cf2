#pragma once
// What a view mediator may touch of the workflow: the pending UI action, the screen, the quit and
// log-collection flags, the log-collection data, the proxy credentials the user typed, and the
// installer's log. The workflow implements it; the mediator holds it without owning it.
#include <string>

class WorkflowViewLink {
public:
    virtual ~WorkflowViewLink() = default;

    virtual void setCurrentUIAction(int action) = 0;
    virtual void setCurrentScreen(int screen) = 0;
    virtual int currentScreen() const = 0;
    virtual void setUserQuit() = 0;
    virtual void setLogCollectionActive(bool active) = 0;
    virtual std::string lctData() const = 0;
    virtual void setLctData(const std::string& data) = 0;
    // Stores the credentials in the context's proxy fields.
    virtual void storeProxyCredentials(const std::string& user, const std::string& password) = 0;
    virtual void logFromView(int level, const std::string& message) = 0;
};
