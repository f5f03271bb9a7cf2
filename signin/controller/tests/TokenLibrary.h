/*
 * Replaces the token, principal, authorization and proxy calls beneath a real ZolController with
 * answers that a test sets in advance. A test fills a TokenScript, and the controller calls
 * TokenLibrary, which looks up the answer there and records the arguments for later checks. Script
 * and library share the TokenScript, so a test can change answers and read records while the
 * controller runs. Its mutex guards that exchange, and a test must hold it too whenever a
 * controller thread may be calling.
 */
#pragma once
// The scripted library with tokens, principal, authorization and proxy operations, and a fixture
// that makes controllers over it.
#include <deque>
#include <string>
#include <vector>

#include "signin/controller/tests/ControllerTestSupport.h"

namespace controller_tests {

using orvex::zol::GetPrincipalApiResult;
using orvex::zol::GetTavAccessTokenApiResult;
using orvex::zol::GetTavContinueTokenApiResult;

// The result has a payload even for a failing status, so a workflow can travel with an error. An
// unscripted TavAccessToken call differs: it answers 218 with no payload.
inline AccessTokenApiResult TokenResult(int status, const std::string& token = {}, const std::string& workflow = {}) {
    return AccessTokenApiResult(Status(status), std::make_shared<GetTavAccessTokenApiResult>(token, workflow));
}

struct TokenScript {
    std::mutex mutex;
    std::deque<AccessTokenApiResult> fresh;  // taken in order; 218 without a script
    std::vector<bool> freshCalls;            // forceRefresh of each call
    // This pair is a standing answer, repeated on every cached-token call, whereas the fresh and
    // continue answers are used up one by one.
    int cachedStatus = 218;
    std::string cachedToken;
    std::deque<std::pair<int, std::string>> continueAnswers;  // status, continue-token text; 503 without
    std::vector<std::vector<std::string>> continueCalls;
    // Any status but 0 makes GetPrincipal answer without a payload, so by default no principal
    // exists and the device token is ignored.
    int principalStatus = 218;
    std::string deviceToken;
    std::vector<std::string> authorizations;  // responses handed to ProcessAuthorizationResult
    int authorizationStatus = 0;
    std::function<void()> onAuthorization;  // runs inside ProcessAuthorizationResult, unlocked
    int proxyStatus = 0;
    std::vector<std::string> proxySets;
    int urlsStatus = 0;
    std::string internalUrl = "https://127.0.0.1/internal", externalUrl = "https://127.0.0.1/external";
    int localSignOutSteps = 0;
    std::vector<std::string> ingestUsers;  // user JSON of each profile handed to the telemetry

    // Changes both values under one lock, so a GetPrincipal call on another thread cannot see
    // status 0 together with the old token.
    void SetPrincipal(int status, const std::string& token) {
        std::lock_guard<std::mutex> lock(mutex);
        principalStatus = status;
        deviceToken = token;
    }
};

class TokenLibrary : public ScriptedLibrary {
public:
    TokenLibrary(std::shared_ptr<Script> script, std::shared_ptr<TokenScript> tokens)
        : ScriptedLibrary(std::move(script)), tokens_(std::move(tokens)) {}

    orvex::zol::internal::TavCachedAccessTokenResult TavCachedAccessToken() override {
        std::lock_guard<std::mutex> lock(tokens_->mutex);
        return {Status(tokens_->cachedStatus), tokens_->cachedToken};
    }
    AccessTokenApiResult TavAccessToken(bool forceRefresh) override {
        std::lock_guard<std::mutex> lock(tokens_->mutex);
        // The call is recorded before the script is consulted, so calls that find no scripted
        // answer are counted too.
        tokens_->freshCalls.push_back(forceRefresh);
        if (tokens_->fresh.empty()) return AccessTokenApiResult(Status(218), nullptr);
        auto answer = tokens_->fresh.front();
        tokens_->fresh.pop_front();
        return answer;
    }
    APIStatusResult<GetTavContinueTokenApiResult> TavContinueToken(const std::string& bearer,
                                                                   const std::string& client,
                                                                   const std::string& redirect,
                                                                   const std::string& scope,
                                                                   const std::string& responseType) override {
        std::lock_guard<std::mutex> lock(tokens_->mutex);
        // The five strings are stored in parameter order: index 0 is the bearer and index 4 the
        // response type.
        tokens_->continueCalls.push_back({bearer, client, redirect, scope, responseType});
        if (tokens_->continueAnswers.empty()) return {Status(503), nullptr};
        auto answer = tokens_->continueAnswers.front();
        tokens_->continueAnswers.pop_front();
        return {Status(answer.first), std::make_shared<GetTavContinueTokenApiResult>(answer.second, "")};
    }
    APIStatusResult<GetPrincipalApiResult> GetPrincipal() override {
        std::lock_guard<std::mutex> lock(tokens_->mutex);
        if (tokens_->principalStatus != 0) return {Status(tokens_->principalStatus), nullptr};
        return {Status(0), std::make_shared<GetPrincipalApiResult>("dev", tokens_->deviceToken, "U1")};
    }
    APIStatusResult<orvex::zol::ProcessAuthResultApiResult> ProcessAuthorizationResult(
        const WorkflowResult& result) override {
        // The hook runs before the lock is taken. The mutex is not recursive, so a hook that calls
        // SetPrincipal would otherwise block forever. The hook itself is read without the lock and
        // must be set before the controller can get here.
        if (tokens_->onAuthorization) tokens_->onAuthorization();
        std::lock_guard<std::mutex> lock(tokens_->mutex);
        tokens_->authorizations.push_back(result.GetResponse());
        return {Status(tokens_->authorizationStatus), std::make_shared<orvex::zol::ProcessAuthResultApiResult>("")};
    }
    std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool store) override {
        std::lock_guard<std::mutex> lock(tokens_->mutex);
        // Joins the call into one string for easy comparison: user "u" and password "p" with store
        // set give "u:p:store", and "u:p:memory" without it.
        tokens_->proxySets.push_back(user + ":" + password + (store ? ":store" : ":memory"));
        return Status(tokens_->proxyStatus);
    }
    APIStatusResult<orvex::zol::GetProxyCredentialsApiResult> GetProxyCredentials() override {
        std::lock_guard<std::mutex> lock(tokens_->mutex);
        return {Status(0), std::make_shared<orvex::zol::GetProxyCredentialsApiResult>("proxy-user", "proxy-pass")};
    }
    int32_t GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl) override {
        std::lock_guard<std::mutex> lock(tokens_->mutex);
        // On failure the status is returned and both output strings stay as the caller passed
        // them.
        if (tokens_->urlsStatus != 0) return tokens_->urlsStatus;
        internalUrl = tokens_->internalUrl;
        externalUrl = tokens_->externalUrl;
        return 0;
    }
    void LocalSignOutPlatformStep() override {
        std::lock_guard<std::mutex> lock(tokens_->mutex);
        ++tokens_->localSignOutSteps;
    }
    void SetIngestUserFromProfile(const ProfileApiResult& result) override {
        std::lock_guard<std::mutex> lock(tokens_->mutex);
        tokens_->ingestUsers.push_back(result.GetResult() ? result.GetResult()->GetProfile().GetUserProfileJson()
                                                          : std::string("<none>"));
    }

private:
    std::shared_ptr<TokenScript> tokens_;
};

// Records the request's own callbacks: "data N", "workflow N", "spinner N", and the application's
// through callbacks_.
class OwnCallbacks {
public:
    RequestCallback Data() { return Named("data"); }
    RequestCallback Workflow() { return Named("workflow"); }
    RequestCallback Spinner() { return Named("spinner"); }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Waits for at least n events since the last Clear, including those already there, and returns
    // false after kHang.
    bool Wait(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHang, [&] { return events_.size() >= n; });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    RequestCallback Named(const std::string& name) {
        // The callback keeps a plain pointer to this object, which must therefore outlive every
        // request that may still call back.
        return [this, name](unsigned long id) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(name + " " + std::to_string(id));
            changed_.notify_all();
        };
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

class TokenTest : public ControllerTest {
protected:
    // Builds the controller over the scripted library and replaces any earlier one, so references
    // to that one become invalid.
    ZolController& MakeTokens(orvex::zol::ZolAppLibConfig config = {}) {
        controller_ = std::make_unique<ZolController>(config, std::make_unique<TokenLibrary>(script_, tokens_));
        auto* controller = controller_.get();
        // Lets the script read the state of the controller now under test. The pointer is not
        // owning: it is good only while this controller lives, and each call of MakeTokens renews
        // it.
        script_->authState = [controller] { return controller->AuthState(); };
        return *controller_;
    }
    // Passing false leaves the application's workflow callback empty, which makes the controller
    // headless.
    ZolController& StartedTokens(bool headed = true) {
        auto& controller = MakeTokens();
        controller.InitializeProfileUpdates(callbacks_.DataReady(),
                                            headed ? callbacks_.WorkflowReady() : RequestCallback(), 5000);
        return controller;
    }
    // An access-token request with no task, for feeding results straight to the processing.
    unsigned long NewTokenRequest(bool withWorkflowCallback = true) {
        auto& map = controller_->Map();
        const unsigned long id = map.GetNextRequestId();
        map.AddRequest<AccessTokenApiResult>(id, own_.Data(), withWorkflowCallback ? own_.Workflow() : RequestCallback(),
                                             kRequestAccessToken, RequestTask());
        return id;
    }

    std::shared_ptr<TokenScript> tokens_ = std::make_shared<TokenScript>();
    OwnCallbacks own_;
};

}  // namespace controller_tests
