#pragma once
// The window-less mediator of silent runs and of the elevated child. In the elevated child every
// message for the page goes to the user instance over the message gateway; in a silent user
// instance it is dropped (the senders' screen and telemetry side effects still happen). Page
// messages relayed from the user instance are handled here.
#include "ui/ViewMediatorBase.h"

class ViewMediatorSilent : public ViewMediatorBase {
public:
    void sendMessageToView(const std::string& name, const std::string& data) override;
    void onMessageFromView(const std::string& name, const std::string& data) override;
};
