#pragma once
// A scripted sign-in library behind the controller's seam, a recorder of the application's callbacks,
// and a fixture that gives each test its own profile, log and session store.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/folders/Profile.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/controller/ZolController.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/storage/InMemoryStorage.h"
#include "signin/telemetry/ZolProfileWorkflowEvents.h"
#include "testing/support/TempDir.h"

namespace controller_tests {

using namespace orvex::zolcontroller;
using orvex::zol::APIStatusResult;
using orvex::zol::GetZolProfileResult;
using orvex::zol::WorkflowResult;
using orvex::zol::ZolProfileData;
using orvex::zol::internal::GetZolProfileResultInternal;

// Debug lines reach the log file of the scope.
inline void LogDebugLines(signin_tests::LogScope& scope) {
    scope.Profile().MakeHomeDirs(scope.LogFolder());
    lumaris::testing::WriteFile(scope.LogFolder() + "/kzu.debug", "");
}

// Hang guard only.
constexpr auto kHang = std::chrono::seconds(60);

// "SyncAuth" on in the process user's preferences, in a home of the process's own (never the console
// user's: root does not take another user's home as its own).
inline void EnableSyncAuth(lumaris::testing::ProfileScope& profile) {
    const std::string home = profile.Root() + "/var/process-home";
    Json::Value keys(Json::objectValue);
    keys["processHome"] = home;
    profile.Update(keys);
    lumaris::testing::MakeDirs(home + "/Library/Preferences");
    lumaris::testing::WriteFile(
        home + "/Library/Preferences/com.orvex.ZOLPrefs.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>SyncAuth"
        "</key><true/></dict></plist>\n");
}

// Runs the call on a thread of its own; false when it has not returned within the limit (the thread
// is then left behind, blocked: the caller must not free what the call uses).
inline bool ReturnsWithin(std::function<void()> call, std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto returned = done->get_future();
    std::thread([call = std::move(call), done] {
        call();
        done->set_value();
    }).detach();
    return returned.wait_for(limit) == std::future_status::ready;
}

inline std::error_code Status(int value) { return orvex::zol::make_error_code(orvex::zol::ZolStatusCode(value)); }

// One library answer: call status, response type and inner result; innerless answers have none.
inline InternalProfileApiResult Answer(int status, int32_t type, const std::string& message = {},
                                       const std::string& userJson = {}, int64_t refresh = 21600000) {
    auto profile = std::make_shared<GetZolProfileResult>(message, ZolProfileData(userJson, refresh), Status(status));
    return InternalProfileApiResult(Status(status), std::make_shared<GetZolProfileResultInternal>(type, profile));
}
inline InternalProfileApiResult Innerless(int status) { return InternalProfileApiResult(Status(status), nullptr); }

inline ProfileApiResult Converted(const InternalProfileApiResult& answer) {
    return ProfileApiResult(answer.GetStatus(), answer.GetResult() ? answer.GetResult()->GetResult() : nullptr);
}

// The embedded sign-in descriptor the library hands out.
inline std::string SusiDescriptor(const std::string& instanceId = "inst-1") {
    return R"({"id":"susi_auth_workflow","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW","version":"1","instanceId":")" +
           instanceId + R"(","entryUrl":"https://127.0.0.1/tav/authorize/v3","interceptUrl":"https://127.0.0.1/"})";
}
inline std::string OfflineDescriptor() {
    return R"({"id":"MACHINE_OFFLINE","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW","version":"1","instanceId":"off-1"})";
}

struct ProfileCall {
    std::string workflowId;  // "" for no workflow result
    int32_t subsequent;
    int32_t freshSignIn;
    int32_t authStateAtCall;
};

class ScriptedLibrary : public ZolLibApi {
public:
    struct Script {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<InternalProfileApiResult> answers;  // taken in order; 218 without a script
        std::vector<ProfileCall> calls;
        std::vector<std::string> steps;  // factory and library steps in order
        std::string runtimeLocale;
        int setConfigStatus = 0;
        std::function<int32_t()> authState;  // read at each profile call
        std::function<void()> beforeAnswer;  // runs on the request thread before answering
        std::function<void()> beforeShutdownState;  // runs in SetShutdownState before the library's

        void Push(InternalProfileApiResult answer) {
            std::lock_guard<std::mutex> lock(mutex);
            answers.push_back(std::move(answer));
        }
        std::vector<ProfileCall> Calls() {
            std::lock_guard<std::mutex> lock(mutex);
            return calls;
        }
        std::vector<std::string> Steps() {
            std::lock_guard<std::mutex> lock(mutex);
            return steps;
        }
        bool WaitCalls(size_t n) {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, kHang, [&] { return calls.size() >= n; });
        }
    };

    explicit ScriptedLibrary(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    APIStatusResult<orvex::zol::internal::SetConfigResultInternal> SetConfig(
        const orvex::zol::ZolAppLibConfig&) override {
        Step("SetConfig");
        return {Status(script_->setConfigStatus), std::make_shared<orvex::zol::internal::SetConfigResultInternal>(0)};
    }
    std::error_code SetAppRuntimeConfig(const orvex::zol::ZolAppRuntimeConfig& config) override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->runtimeLocale = config.AppLocale;
        script_->steps.push_back("SetAppRuntimeConfig");
        return Status(0);
    }
    orvex::zol::internal::InMemoryStorage* GetInMemoryStorage() override {
        return orvex::zol::internal::InMemoryStorage::GetInstance();
    }
    void CancelAllRequests() override { Step("CancelAllRequests"); }
    bool ReInit() override {
        Step("ReInit");
        return true;
    }
    InternalProfileApiResult GetLatestZolProfile(std::unique_ptr<WorkflowResult> workflowResult, int32_t subsequent,
                                                 int32_t freshSignIn) override {
        if (script_->beforeAnswer) script_->beforeAnswer();
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->calls.push_back({workflowResult ? workflowResult->GetId() : std::string(), subsequent, freshSignIn,
                                  script_->authState ? script_->authState() : 0});
        script_->changed.notify_all();
        if (script_->answers.empty()) return Answer(218, -1);
        auto answer = script_->answers.front();
        script_->answers.pop_front();
        return answer;
    }
    void HandleTokenInvalidation() override { Step("HandleTokenInvalidation"); }
    void StartSyncManager() override { Step("StartSyncManager"); }
    void StopSyncManager() override { Step("StopSyncManager"); }
    void StartIngest(int32_t) override { Step("StartIngest"); }
    void ShutdownIngest() override { Step("ShutdownIngest"); }
    void SetShutdownState() override {
        Step("SetShutdownState");
        if (script_->beforeShutdownState) script_->beforeShutdownState();
        orvex::zol::internal::ZolLibFactory::SetShutdownState();
    }
    void SetIngestUserFromProfile(const ProfileApiResult&) override {}
    std::string GetPlatformIdentifier() override { return "osx10"; }

private:
    void Step(const std::string& name) {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->steps.push_back(name);
    }
    std::shared_ptr<Script> script_;
};

// The application's side: which callbacks fired, in order.
class Callbacks {
public:
    RequestCallback DataReady() {
        return [this](unsigned long id) { Add("data-ready " + std::to_string(id)); };
    }
    RequestCallback WorkflowReady() {
        return [this](unsigned long id) { Add("workflow-ready " + std::to_string(id)); };
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    bool Wait(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHang, [&] { return events_.size() >= n; });
    }

private:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogDebugLines(log_);
        orvex::zol::internal::ZolLibFactory::ResetInstance();
        orvex::zol::internal::InMemoryStorage::GetInstance()->SetPrincipal("");
        orvex::zol::internal::TakeRecordedControllerEvents();
        script_ = std::make_shared<ScriptedLibrary::Script>();
    }
    void TearDown() override {
        controller_.reset();
        orvex::zol::internal::InMemoryStorage::GetInstance()->SetPrincipal("");
    }

    ZolController& Make(orvex::zol::ZolAppLibConfig config = {}) {
        controller_ = std::make_unique<ZolController>(config, std::make_unique<ScriptedLibrary>(script_));
        auto* controller = controller_.get();
        script_->authState = [controller] { return controller->AuthState(); };
        return *controller_;
    }
    // Constructed and given the callbacks; the initial request (id 1) stays pending.
    ZolController& Started(bool headed = true) {
        auto& controller = Make();
        controller.InitializeProfileUpdates(callbacks_.DataReady(),
                                            headed ? callbacks_.WorkflowReady() : RequestCallback(), 5000);
        return controller;
    }
    // A profile request with no task, for feeding answers straight to the processing.
    unsigned long NewRequest() {
        auto& map = controller_->Map();
        const unsigned long id = map.GetNextRequestId();
        map.AddRequest<ProfileApiResult>(id, RequestCallback(), RequestCallback(), kRequestProfile, RequestTask());
        return id;
    }
    // Waits for the latest run of the request to end (its callbacks fire before it ends).
    void WaitRun(unsigned long id) {
        auto request = controller_->Map().GetRequest(id);
        ASSERT_TRUE(request);
        auto completion = request->Completion();
        ASSERT_TRUE(completion.valid());
        ASSERT_EQ(completion.wait_for(kHang), std::future_status::ready);
    }
    std::vector<std::string> LogLinesWith(const std::string& text) {
        return signin_tests::LinesWith(log_.DefaultLog(), text);
    }

    signin_tests::LogScope log_;
    std::shared_ptr<ScriptedLibrary::Script> script_;
    Callbacks callbacks_;
    std::unique_ptr<ZolController> controller_;
};

// Gives a file the test made to the profile's console user, as the library's own log files are: the
// log upload takes only the user's files.
inline void GiveToConsoleUser(const std::string& path) {
    const auto profile = lumaris::platform::Profile::Current();
    const auto& user = profile->GetConsoleUser();
    if (user && user->uid != ::geteuid()) {
        ASSERT_EQ(::lchown(path.c_str(), user->uid, user->gid), 0) << path;
    }
}

}  // namespace controller_tests
