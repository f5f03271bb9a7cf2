#pragma once
// The one interface between the installer's workflow and its pages: every screen, button and answer
// crosses it as a view message (a name and a data text).
#include <string>

class ViewMediatorBase {
public:
    virtual ~ViewMediatorBase() = default;

    virtual void sendMessageToView(const std::string& name, const std::string& data) = 0;
    virtual void onMessageFromView(const std::string& name, const std::string& data) = 0;
    virtual void terminateApplication() {}
    virtual void startSignInPage() {}
    virtual std::string getLocalizedString(const std::string& key) { return {}; }
    virtual std::string getProductUrl(const std::string& key) { return {}; }
    virtual void showWindow(const std::string& title, bool flag) {}
    virtual void hideWindow() {}
    virtual void setProxyCredentials(const std::string& user, const std::string& password) {}
};
