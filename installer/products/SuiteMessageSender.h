#pragma once
// Sends one message to the desktop service's apps component.
#include <string>

class SuiteMessageSender {
public:
    virtual ~SuiteMessageSender() = default;
    virtual void sendMessage(const std::string& topic, const std::string& data) = 0;
};
