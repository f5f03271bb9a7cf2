/*
 * Appends messages of both directions to one list and keeps a termination flag, all under one
 * mutex, so calls may come from several threads. Window and application requests are only recorded
 * or flagged, not carried out; messages from the view are also passed on to
 * processMessageFromView.
 */
#include "ui/RecordingViewMediator.h"

void RecordingViewMediator::sendMessageToView(const std::string& name, const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({name, data, false});
}

void RecordingViewMediator::onMessageFromView(const std::string& name, const std::string& data) {
    {
        // The inner scope frees the mutex before processing. A handler that calls
        // sendMessageToView on this thread would otherwise lock the non-recursive mutex twice.
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back({name, data, true});
    }
    processMessageFromView(name, data);
}

void RecordingViewMediator::terminateApplication() {
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
}

void RecordingViewMediator::hideWindow() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({"hideWindow", "", false});
}

void RecordingViewMediator::setActivationPolicyProhibited() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({"setActivationPolicyProhibited", "", false});
}

void RecordingViewMediator::setProxyCredentials(const std::string& user, const std::string&) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({"setProxyCredentials", user, false});  // the password is never kept
}

std::vector<RecordingViewMediator::Message> RecordingViewMediator::messages() const {
    // The list is copied under the lock, so the caller's copy does not change as more messages
    // arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

bool RecordingViewMediator::terminated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminated_;
}
