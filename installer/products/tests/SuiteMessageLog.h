#pragma once
// Records the messages sent to the desktop service.
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "installer/products/SuiteMessageSender.h"

class SuiteMessageLog : public SuiteMessageSender {
public:
    using Message = std::pair<std::string, std::string>;  // topic, body

    void sendMessage(const std::string& topic, const std::string& data) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.emplace_back(topic, data);
        changed_.notify_all();
    }
    std::vector<Message> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    size_t count(const std::string& topic) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& message : messages_) n += message.first == topic ? 1 : 0;
        return n;
    }
    // Waits until n messages were sent; false when that does not happen within a generous guard.
    bool awaitCount(size_t n) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return messages_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Message> messages_;
};
