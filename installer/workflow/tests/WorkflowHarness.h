#pragma once
// A state-machine harness: a context in a temporary profile whose view mediator records every
// message and answers scripted ones, whose gateway records what would reach the other instance,
// and whose workflow waits only for a moment.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "installer/app/ApplicationContext.h"
#include "installer/workflow/DeferredStateHandlers.h"
#include "installer/workflow/InstallerLocks.h"
#include "installer/instances/MessageGateway.h"
#include "installer/workflow/WorkflowManager.h"
#include "installer/types/WorkflowRecords.h"
#include "installer/signin/UserProfile.h"
#include "testing/support/LockHolder.h"
#include "testing/support/ProfileScope.h"
#include "ui/RecordingViewMediator.h"

// Records like RecordingViewMediator; a message with a scripted answer makes the "page" answer at
// once with a message of its own.
class ScriptedViewMediator : public RecordingViewMediator {
public:
    // The next `name` sent to the view is answered with (reply, data).
    void answer(const std::string& name, const std::string& reply, const std::string& data = "{}") {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        script_[name].push_back({reply, data});
    }

    void sendMessageToView(const std::string& name, const std::string& data) override {
        RecordingViewMediator::sendMessageToView(name, data);
        std::pair<std::string, std::string> reply;
        {
            std::lock_guard<std::mutex> lock(scriptMutex_);
            auto it = script_.find(name);
            if (it == script_.end() || it->second.empty()) return;
            reply = it->second.front();
            it->second.pop_front();
        }
        onMessageFromView(reply.first, reply.second);
    }

    void startSignInPage() override { sendMessageToView("startSignInPage", ""); }

    // Recorded as "handleLoadComplete" with the URL; like the windowed mediator's sign-in view, a
    // redirect carrying a code completes the sign-in.
    bool handleLoadComplete(const std::string& url, bool fromLoadFailure) override {
        RecordingViewMediator::sendMessageToView("handleLoadComplete", url);
        if (fromLoadFailure || url.find("code=") == std::string::npos || !workflowLink()) return false;
        workflowLink()->setState(SIGNIN_COMPLETE);
        return true;
    }
    // Localised texts by key; unknown keys read empty.
    std::string getLocalizedString(const std::string& key) override {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        auto it = strings_.find(key);
        return it == strings_.end() ? std::string() : it->second;
    }
    void setLocalizedString(const std::string& key, const std::string& text) {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        strings_[key] = text;
    }

    std::vector<std::string> sentNames() const {
        std::vector<std::string> names;
        for (const auto& m : messages())
            if (!m.fromView) names.push_back(m.name);
        return names;
    }
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& m : messages())
            if (!m.fromView && m.name == name) ++n;
        return n;
    }
    std::string lastData(const std::string& name) const {
        std::string data;
        for (const auto& m : messages())
            if (!m.fromView && m.name == name) data = m.data;
        return data;
    }

private:
    std::mutex scriptMutex_;
    std::map<std::string, std::deque<std::pair<std::string, std::string>>> script_;
    std::map<std::string, std::string> strings_;
};

// Later states played by the test: each visited state is recorded and runs its scripted step, or
// else moves to `parkState`.
class ScriptedStates : public DeferredStateHandlers {
public:
    void runState(WorkflowManager& workflow, uint32_t state) override {
        std::function<void(WorkflowManager&)> step;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            visited_.push_back(state);
            auto it = steps_.find(state);
            if (it != steps_.end()) step = it->second;
        }
        if (step) {
            step(workflow);
        } else {
            workflow.setState(parkState);
        }
        workflow.sendStateToOtherProcess();
    }
    void loadQWDLaunchAgent(WorkflowManager&) override { ++launchAgentLoads; }
    int detectAppStoreInstalledProduct(WorkflowManager&) override {
        ++appStoreChecks;
        return 0;
    }

    void on(uint32_t state, std::function<void(WorkflowManager&)> step) {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_[state] = std::move(step);
    }
    std::vector<uint32_t> visited() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return visited_;
    }

    uint32_t parkState = SHOWING_WELCOME_SCREEN;
    std::atomic<int> launchAgentLoads{0};
    std::atomic<int> appStoreChecks{0};

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, std::function<void(WorkflowManager&)>> steps_;
    std::vector<uint32_t> visited_;
};

struct SentPacket {
    uint32_t id;
    std::string body;
};

// A view message's JSON data (null when it does not parse).
inline Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    Json::parseFromStream(builder, in, &root, &errors);
    return root;
}

// A profile whose system volume is not case-sensitive (Linux volumes are, when probed).
inline Json::Value CaseInsensitiveVolumes(bool rootCaseSensitive = false) {
    Json::Value root;
    root["mountPoint"] = "/";
    root["name"] = "Macintosh HD";
    root["caseSensitive"] = rootCaseSensitive;
    root["removable"] = false;
    Json::Value extra;
    extra["volumes"].append(root);
    return extra;
}

class WorkflowTest : public ::testing::Test {
protected:
    explicit WorkflowTest(const Json::Value& profileExtra = CaseInsensitiveVolumes())
        : profile_(profileExtra) {
        ctx_ = ApplicationContext::getInstance();
        ctx_->isAdmin = false;
        // The feature, products and user-content services stay on this machine (a closed port)
        // unless a test points them at a fixture server.
        ctx_->config.setValue("featureServiceUrl", "https://127.0.0.1:1/features");
        ctx_->config.setValue("productServiceUrl", "https://127.0.0.1:1/products");
        ctx_->config.setValue("userContentServiceUrl", "https://127.0.0.1:1");
        auto view = std::make_unique<ScriptedViewMediator>();
        view_ = view.get();
        ctx_->viewMediator = std::move(view);
        view_->setWorkflowLink(ctx_->workflowManager.get());
        auto states = std::make_unique<ScriptedStates>();
        states_ = states.get();
        wf().setDeferredStateHandlers(std::move(states));
        WorkflowTiming timing;
        timing.stepInterval = std::chrono::milliseconds(1);
        timing.terminatePause = std::chrono::milliseconds(0);
        timing.networkRetryPause = std::chrono::milliseconds(0);
        timing.sleep = [this](std::chrono::milliseconds d) {
            {
                std::lock_guard<std::mutex> lock(sleepMutex_);
                sleeps_.push_back(d);
            }
            std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(2)));
        };
        wf().setTiming(timing);
        ctx_->messageGateway->setPacketSink([this](uint32_t id, const std::string& body) {
            std::lock_guard<std::mutex> lock(packetMutex_);
            packets_.push_back({id, body});
            return 0;
        });
    }

    ~WorkflowTest() override {
        ApplicationContext::destroyInstance();
        // Sets outlive processes: remove the lock sets this test made in its profile.
        const std::string keyFolder = profile_.Root() + "/tmp";
        for (uint32_t id : {kBootstrapperLockId, kMoltWorkflowLockId, kVxWorkflowLockId})
            lumaris::testing::RemoveSemaphoreSet(keyFolder, id);
    }

    WorkflowManager& wf() { return *ctx_->workflowManager; }
    UserProfile& profile() { return *ctx_->userProfile; }

    std::vector<SentPacket> packets() {
        std::lock_guard<std::mutex> lock(packetMutex_);
        return packets_;
    }
    std::vector<WorkflowStateBlock> sentBlocks() {
        std::vector<WorkflowStateBlock> blocks;
        for (const auto& p : packets()) {
            WorkflowStateBlock b;
            std::string url;
            if (p.id == CB_PktID_StateBlock && DecodeStateBlock(p.body, b, url)) blocks.push_back(b);
        }
        return blocks;
    }
    // The states of the sent blocks, a state repeated in a row counted once.
    std::vector<uint32_t> sentStates() {
        std::vector<uint32_t> states;
        for (const auto& b : sentBlocks())
            if (states.empty() || states.back() != b.state) states.push_back(b.state);
        return states;
    }
    void clearPackets() {
        std::lock_guard<std::mutex> lock(packetMutex_);
        packets_.clear();
    }
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard<std::mutex> lock(sleepMutex_);
        return sleeps_;
    }

    // Runs dispatcher steps until pred holds (at most `limit` steps).
    bool stepUntil(const std::function<bool()>& pred, int limit = 50) {
        for (int i = 0; i < limit; ++i) {
            if (pred()) return true;
            wf().processCurrentState();
        }
        return pred();
    }

    // Waits (in real time, generously) until pred holds.
    static bool waitFor(const std::function<bool()>& pred,
                        std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pred();
    }

    lumaris::testing::ProfileScope profile_;
    ApplicationContext* ctx_ = nullptr;
    ScriptedViewMediator* view_ = nullptr;
    ScriptedStates* states_ = nullptr;

private:
    std::mutex packetMutex_;
    std::vector<SentPacket> packets_;
    std::mutex sleepMutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};
