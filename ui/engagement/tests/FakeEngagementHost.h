/*
 * Lets a test drive an engagement feature without the installer around it: the feature reads its
 * configuration from public fields, and its messages and log lines are kept for later checks.
 * Logging also acts as the wake-up signal, since each line raises a generation number that WaitFor
 * compares before it sleeps. One lock guards the lines and that number, but not the configuration
 * fields, so a test should set those before the feature starts its threads.
 */
#pragma once
// The installer as the engagement features see it, scripted by tests: configuration in fields, a
// recording mediator, and every log line kept. WaitFor blocks until a condition on the recorded
// lines or messages holds (or a generous bound passes, which fails the test).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ui/RecordingViewMediator.h"
#include "ui/engagement/EngagementHost.h"

class FakeEngagementHost : public EngagementHost {
public:
    struct Line {
        int level;
        std::string tag;
        std::string message;
    };

    bool isStageEnvironment() const override { return stage; }
    bool isInAppInstaller() const override { return inApp; }
    std::string sapCode() const override { return sap; }
    std::string contextGuid() override { return guid; }
    // The fallback is used only when the key is absent; a key set to an empty string returns that
    // empty string.
    std::string setting(const std::string& key, const std::string& fallback) const override {
        auto it = settings.find(key);
        return it == settings.end() ? fallback : it->second;
    }
    std::string locale() const override { return localeText; }
    std::string platformWord() const override { return platform; }
    bool isTestRun() const override { return testRun; }
    std::string accessToken() const override { return token; }
    std::string proxyUser() const override { return {}; }
    std::string proxyPassword() const override { return {}; }
    ViewMediatorBase* viewMediator() override { return &view; }
    void enableCloseButton() override { ++closeButtonEnables; }
    std::string tempLocation() override { return temp; }
    std::string lctLocation() const override { return lct; }
    // Reports failure until a test installs a download function, since calling an empty
    // std::function would throw.
    bool downloadAsset(const std::string& manifestUrl, const std::string& folder) override {
        return download ? download(manifestUrl, folder) : false;
    }
    bool isLogCollectionRunning() const override { return running; }
    void setLogCollectionRunning(bool value) override { running = value; }

    // May run on a connector's thread while the feature holds its own lock, so it takes only this
    // host's lock and calls nothing back.
    void log(int level, const char* classTag, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, classTag, message});
        ++generation_;
        changed_.notify_all();
    }
    // Returns a copy, so a test can walk the lines while other threads go on logging.
    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The whole message and the level must match; part of a message is not enough.
    bool hasLine(int level, const std::string& message) const {
        for (const auto& l : lines())
            if (l.level == level && l.message == message) return true;
        return false;
    }
    // Wakes waiters after a change that is not a log line.
    void poke() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        changed_.notify_all();
    }
    void WaitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Noted before the condition is checked. If a line arrives during the check, the
            // number differs afterwards and the loop checks again instead of sleeping through a
            // wake-up that already happened.
            const uint64_t seen = generation_;
            // The condition must run unlocked. It often asks a manager for its state, which takes
            // the manager's lock, while that manager may hold its lock and be waiting in log() for
            // this one.
            lock.unlock();
            const bool d = done();
            lock.lock();
            if (d) return;
            if (generation_ != seen) continue;
            // A wake-up without a change only leads to another round; the deadline is fixed once,
            // so repeated wake-ups do not extend the wait.
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                ADD_FAILURE() << "condition never held";
                return;
            }
        }
    }
    std::vector<RecordingViewMediator::Message> sent() const { return view.messages(); }
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const auto& m : view.messages())
            if (m.name == name) ++n;
        return n;
    }

    bool stage = false;
    bool inApp = false;
    bool testRun = false;
    std::string sap = "KQWQ";
    std::string guid = "ctx-guid-1";
    std::string localeText = "en_US";
    std::string platform = "mac";
    std::string token = "tok.secret.value";
    std::string temp;
    std::string lct;
    std::map<std::string, std::string> settings;
    std::function<bool(const std::string&, const std::string&)> download;
    // Atomic, as is the counter below, so a feature's thread can change it while the test reads
    // it.
    std::atomic<bool> running{false};
    std::atomic<int> closeButtonEnables{0};
    RecordingViewMediator view;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
    uint64_t generation_ = 0;
};
