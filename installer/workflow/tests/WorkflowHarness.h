#pragma once
// A state-machine harness: a context in a temporary profile whose view mediator records every
// message and answers scripted ones, whose gateway records what would reach the other instance,
// and whose workflow waits only for a moment.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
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
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/signin/UserProfile.h"
#include "installer/signin/tests/SigninLibraryState.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/IdentityServiceFixture.h"
#include "testing/fixtures/SignedInRoad.h"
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

    void startSignInPage() override {
        sendMessageToView("startSignInPage", "");
        if (onStartSignInPage) onStartSignInPage();
    }
    // What the sign-in page does once started (a test plays the page); nothing when empty.
    std::function<void()> onStartSignInPage;
    // Where a redirect's code goes (the sign-in view hands it to the profile); nothing when empty.
    std::function<void(const std::string&)> onCode;

    // Recorded as "handleLoadComplete" with the URL; like the windowed mediator's sign-in view, a
    // redirect carrying a code completes the sign-in.
    bool handleLoadComplete(const std::string& url, bool fromLoadFailure) override {
        RecordingViewMediator::sendMessageToView("handleLoadComplete", url);
        if (fromLoadFailure || url.find("code=") == std::string::npos || !workflowLink()) return false;
        if (onCode) {
            std::string code = url.substr(url.find("code=") + 5);
            code = code.substr(0, code.find('&'));
            onCode(code);
        }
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

inline constexpr const char* kCdnHosts[] = {"cdn.services.orvex.io", "stage-cdn.services.orvex.io"};
inline constexpr const char* kCdnHealthCheckPath = "/OrvexESD/QWD/healthcheck";

// The profile keys with the sign-in services at the fixture (no sign-in request leaves the machine).
// The download CDN's hosts (its health check) go to the cdn server.
inline Json::Value WithSigninServices(const Json::Value& extra, const lumaris::testing::IdentityServiceFixture& signin,
                                      const lumaris::testing::FixtureServer& cdn) {
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    const Json::Value services = lumaris::testing::SigninServiceKeys(signin.Origin());
    for (const auto& name : services.getMemberNames()) keys[name] = services[name];
    for (const char* host : kCdnHosts) lumaris::testing::AddServiceHost(keys, host, cdn);
    for (const auto& name : extra.getMemberNames()) keys[name] = extra[name];
    return keys;
}

class WorkflowTest : public ::testing::Test {
protected:
    explicit WorkflowTest(const Json::Value& profileExtra = CaseInsensitiveVolumes())
        : cdn_(lumaris::testing::TestPki::Shared().Issue({kCdnHosts[0], kCdnHosts[1]})),
          profile_(WithSigninServices(profileExtra, signin_, cdn_)) {
        setCdnStatus(200);
        signin_test::FreshSigninLibrary();
        ctx_ = ApplicationContext::getInstance();
        freshSigninProfile();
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
        // Like the sign-in view: a redirect's code is the sign-in result.
        view_->onCode = [this](const std::string& code) { ctx_->userProfile->setDeviceTokenOrCode(code); };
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
        signin_test::EndSigninLibrary();
        // Sets outlive processes: remove the lock sets this test made in its profile.
        const std::string keyFolder = profile_.Root() + "/tmp";
        for (uint32_t id : {kBootstrapperLockId, kMoltWorkflowLockId, kVxWorkflowLockId})
            lumaris::testing::RemoveSemaphoreSet(keyFolder, id);
    }

    WorkflowManager& wf() { return *ctx_->workflowManager; }
    UserProfile& profile() { return *ctx_->userProfile; }
    // A new sign-in profile (the old one's controller stopped first) on the test's clock; its waits
    // end soon when a test's service never answers.
    void freshSigninProfile() {
        ctx_->userProfile.reset();
        signin_test::FreshSigninLibrary();
        UserProfile::Options options;
        options.timeouts = {20000, 20000, 20000, 20000};
        options.clock = [this] { return signinClock_.load(); };
        ctx_->userProfile = std::make_unique<UserProfile>(*ctx_, options);
    }
    // A signed-in user as a finished sign-in leaves the profile (no service request).
    void signInLocally(const lumaris::testing::SignedInUser& user = {}) {
        Json::Value text = ParseJson(lumaris::testing::RoadTokenAnswer(user));
        for (const auto& id : user.orgIds) text["yvmAppendedOrgIds"].append(id);
        if (user.orgIds.empty()) text["yvmAppendedOrgIds"].append("");
        profile().parseUserProfile(Json::writeString(Json::StreamWriterBuilder(), text));
    }
    // The real sign-in up to a code in hand: the library started against the fixture's signed-in
    // road, the sign-in page's URL fetched (its workflow kept) and the page's code handed in.
    void readyForSigninComplete(const std::string& code = "c7", const lumaris::testing::SignedInUser& user = {}) {
        lumaris::testing::ScriptSignedInRoad(signin_, {"https://127.0.0.1:1/?code=" + code, false, false}, user);
        signin_test::ForgetStoredUser();
        profile().initializeZolWrapper();
        ASSERT_TRUE(profile().waitForZolReady());
        SignInResult page;
        ASSERT_FALSE(profile().getSUSIUrl(page).empty()) << page.text;
        profile().setDeviceTokenOrCode(code);
    }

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

    lumaris::testing::IdentityServiceFixture signin_;
    // The download CDN (its health check answers cdnStatus_).
    lumaris::testing::FixtureServer cdn_;
    std::atomic<int> cdnStatus_{200};
    void setCdnStatus(int status) {
        cdnStatus_ = status;
        cdn_.Route(kCdnHealthCheckPath, [this](const lumaris::testing::LoggedRequest&) {
            return lumaris::testing::Answer::Status(cdnStatus_.load(), "");
        });
    }
    // How often the wrapper logged the line (its operations log their names).
    static int signinCalls(const ModuleLogCapture& log, const std::string& prefix) {
        int n = 0;
        for (const auto& line : log.All())
            if (line.className == "ZOLWrapper" && line.message.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    // The sign-in profile's clock (seconds since the epoch; browser polling reads it).
    std::atomic<int64_t> signinClock_{1'800'000'000};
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
