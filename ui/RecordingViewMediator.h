#pragma once
// Keeps every view message that crosses the mediator, in order, for the workflow to be observed
// while the pages are not wired in.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ui/ViewMediatorBase.h"

class RecordingViewMediator : public ViewMediatorBase {
public:
    struct Message {
        std::string name;
        std::string data;
        bool fromView;
    };

    void sendMessageToView(const std::string& name, const std::string& data) override;
    void onMessageFromView(const std::string& name, const std::string& data) override;
    void terminateApplication() override;
    void hideWindow() override;
    void setActivationPolicyProhibited() override;
    void setProxyCredentials(const std::string& user, const std::string& password) override;

    std::vector<Message> messages() const;
    bool terminated() const;

private:
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    bool terminated_ = false;
};
