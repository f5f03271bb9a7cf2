/*
 * Turns the callback-driven sign-in controller into blocking calls. A request adds a named entry
 * to apiManager_, starts the controller's work, waits, reads the answer and removes the entry; the
 * callbacks check which names are pending to decide whom to wake. They reach the wrapper through
 * link_, which lets the destructor cut them off. initializeZolWrapper has to run first, since it
 * makes the controller. Workflow text travels from onWorkflow through workflowResults_ to
 * _getSUSIURL and later storeDeviceToken, so a token can be stored only after a sign-in workflow
 * has arrived.
 */
#include "installer/signin/ZOLWrapper.h"

#include <json/value.h>

#include <exception>

#include "analytics/IngestWrapper.h"
#include "installer/config/ConfigXml.h"
#include "installer/config/JsonCi.h"
#include "installer/config/ModuleLog.h"
#include "installer/config/YVMUtils.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolStatusCode.h"
#include "signin/controller/ZolController.h"
#include "signin/controller/ZolLibraryApi.h"

namespace {

constexpr const char* kClass = "ZOLWrapper";
// These names key the pending entries. The request and the callback answering it must use the same
// one, or the request waits until its timeout. They also serve as API names in error events.
constexpr const char* kInitializeProfile = "InitializeProfile";
constexpr const char* kGetTAVProfile = "GetTAVProfile";
constexpr const char* kStoreDeviceToken = "StoreDeviceToken";
constexpr const char* kGetSUSIURL = "GetSUSIURL";
// The one slot for workflow text: a newer workflow replaces the older, so storeDeviceToken works
// with the latest one saved.
constexpr int32_t kWorkflowKey = 0;

using orvex::zolcontroller::ZolController;

// Valid JSON that is not an object, such as an array or a number, fails too, because Member looks
// values up by name and JsonCpp allows that only on an object or null.
bool ParseObject(const std::string& text, Json::Value& root) {
    return JsonCi::Parse(text, root) && root.isObject();
}

// A missing key reads as a null value, so absent, null and non-string members all come back empty:
// "id": 5 gives "", not "5".
std::string Member(const Json::Value& root, const char* name) {
    const Json::Value& value = root[name];
    return value.isString() ? value.asString() : std::string();
}

// A workflow or URL text for a log line: every query value hidden.
std::string ForLog(const std::string& text) {
    return ZolController::RedactQueryValues(text);
}

}  // namespace

ZOLWrapper::ZOLWrapper(Context context)
    : context_(std::move(context)), apiManager_(std::make_unique<ZOLApiManager>()), link_(std::make_shared<Link>()) {
    // The callbacks own shares of the link, not of the wrapper. The link can therefore outlive
    // this object and tell a late callback that it is gone.
    link_->wrapper = this;
    YVM_LOG(30, kClass, "Inside ZOLWrapper");
}

ZOLWrapper::~ZOLWrapper() {
    YVM_LOG(30, kClass, "Inside ~ZOLWrapper");
    {
        // Waits for callbacks running now; later ones find no wrapper.
        std::unique_lock<std::shared_mutex> lock(link_->mutex);
        // The exclusive lock ends with this block, before the controller is destroyed. If it were
        // still held there, a late callback would block on the mutex while the controller waits to
        // join that same task.
        link_->wrapper = nullptr;
    }
    // Ends and joins every controller task before what the callbacks used goes.
    controller_.reset();
    // The controller was constructed from *config_, so the configuration goes only after it.
    config_.reset();
    apiManager_.reset();
    YVM_LOG(30, kClass, "Inside ~ZOLWrapper. Completed");
}

// Wraps a member callback for the controller. The shared lock is held for the whole call: several
// callbacks may run at once, yet the destructor's exclusive lock has to wait for them. A callback
// must therefore not destroy the wrapper, as that would wait for itself.
std::function<void(unsigned long)> ZOLWrapper::Through(const std::shared_ptr<Link>& link,
                                                       void (ZOLWrapper::*callback)(unsigned long)) {
    return [link, callback](unsigned long requestId) {
        std::shared_lock<std::shared_mutex> lock(link->mutex);
        if (!link->wrapper) return;
        try {
            (link->wrapper->*callback)(requestId);
        } catch (...) {
            // Stopped here so that no exception travels into the controller. A request whose
            // callback threw before setEvent is not woken and runs into its timeout.
            YVM_LOG(50, kClass, "Inside controller callback. Request %lu failed", requestId);
        }
    };
}

std::unique_ptr<orvex::zol::ZolAppLibConfig> ZOLWrapper::initZolAppLibConfig(const std::string& clientId,
                                                                            const std::string& clientSecret,
                                                                            const std::string& scope) const {
    // Without a configuration object the production environment is used.
    const uint32_t environment = context_.config && context_.config->isStageEnvironment()
                                     ? orvex::zol::kZolEnvironmentStage
                                     : orvex::zol::kZolEnvironmentProduction;
    auto config = std::make_unique<orvex::zol::ZolAppLibConfig>("LumarisInstaller1", "2.1", clientId, clientSecret,
                                                                scope, false, environment, 0, false);
    YVM_LOG(30, kClass, "Inside initZolAppLibConfig. Environment: %d", static_cast<int>(environment));
    return config;
}

// True means the controller has been started, not that it has answered; waitForZOLReadyCB waits
// for that. A call while a controller exists returns false and leaves it running.
bool ZOLWrapper::initializeZolWrapper(const std::string& clientId, const std::string& clientSecret,
                                      const std::string& scope) {
    YVM_LOG(30, kClass, "Inside initializeZolWrapper");
    // Of two threads starting at once, one builds the controller and the other then finds it and
    // returns false.
    std::lock_guard<std::mutex> start(startMutex_);
    if (controller_) {
        YVM_LOG(40, kClass, "Inside initializeZolWrapper. Controller exists already");
        return false;
    }
    config_ = initZolAppLibConfig(clientId, clientSecret, scope);
    if (!config_) {
        YVM_LOG(50, kClass, "Inside initZolAppLibConfig. Failed to construct ZolConfig");
        sendZOLErrorEvent("InitZOLAppLibConfig", -1, "Failure", "");
        return false;
    }
    try {
        // The context may supply its own library factory; otherwise the standard one is used.
        auto library = context_.makeLibrary ? context_.makeLibrary() : orvex::zolcontroller::MakeZolLibApi();
        controller_ = std::make_unique<ZolController>(*config_, std::move(library));
        // Pending before the controller can answer, so its first callback is not missed.
        apiManager_->addElement(kInitializeProfile);
        controller_->InitializeProfileUpdates(Through(link_, &ZOLWrapper::_ProfileReadyCallback),
                                              Through(link_, &ZOLWrapper::_WorkflowReadyCallback), 5000);
        const std::string locale = context_.locale ? context_.locale() : std::string("en_US");
        controller_->InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig(locale, "Lumaris Installer", "2.1"), true);
    } catch (...) {
        YVM_LOG(50, kClass, "Inside initializeZolWrapper. Controller could not start");
        // Start-up failed, so no answer is expected; leaving the entry would make
        // waitForZOLReadyCB sit out its timeout.
        apiManager_->cleanResponse(kInitializeProfile);
        sendZOLErrorEvent("InitializeZolWrapper", -1, "Failure", "");
        return false;
    }
    return true;
}

bool ZOLWrapper::waitForZOLReadyCB() {
    YVM_LOG(30, kClass, "Inside waitForZOLReadyCB.");
    // No entry means nothing is outstanding: start-up was not begun, has failed or has already
    // been waited for.
    if (!apiManager_->checkEntry(kInitializeProfile)) return true;
    const int waited = apiManager_->waitForAPIEvent(kInitializeProfile, context_.timeouts.initializeProfileMs);
    // While this entry exists, _ProfileReadyCallback hands profile callbacks to it first. Removing
    // it lets later ones reach the storeDeviceToken or sign-in request they belong to.
    apiManager_->cleanResponse(kInitializeProfile);
    if (waited == 1) {
        sendZOLErrorEvent(kInitializeProfile, -1, "Timeout", "");
        return false;
    }
    return true;
}

// One profile callback wakes at most one request, tried in a fixed order: start-up, then
// storeDeviceToken, then _getSUSIURL. The first two are woken whatever the status, since to them
// the callback itself is the answer; only the sign-in request depends on the status code.
void ZOLWrapper::_ProfileReadyCallback(unsigned long requestId) {
    YVM_LOG(30, kClass, "Inside _ProfileReadyCallback. Successfully fetched profile updates");
    if (!controller_) return;
    const std::error_code status = controller_->GetProfile(requestId).GetStatus();
    YVM_LOG(30, kClass, "Inside _ProfileReadyCallback value. %d", status.value());
    if (apiManager_->checkEntry(kInitializeProfile)) {
        YVM_LOG(30, kClass, "Inside _ProfileReadyCallback expecting callback after intialize Profile call");
        apiManager_->setEvent(kInitializeProfile);
        return;
    }
    if (apiManager_->checkEntry(kStoreDeviceToken)) {
        YVM_LOG(30, kClass, "Inside _ProfileReadyCallback expecting callback after storeDeviceToken call");
        apiManager_->setEvent(kStoreDeviceToken);
        return;
    }
    // The numbers below have their meaning only in this category; a 404 from another category says
    // nothing about the user.
    if (status.category() != orvex::zol::ZolStatusCategory()) return;
    switch (status.value()) {
        // A pending sign-in request is deliberately left waiting here: for a signed-out user its
        // answer is the workflow with the URL, which arrives through onWorkflow.
        case 404:
        case 408:
            YVM_LOG(30, kClass, "Inside _ProfileReadyCallback. User is signed out");
            return;
        case 0:
        case 402:
        case 403:
        case 407:
            YVM_LOG(30, kClass, "Inside _ProfileReadyCallback. User is signed in");
            if (apiManager_->checkEntry(kGetSUSIURL)) {
                YVM_LOG(30, kClass, "Inside _ProfileReadyCallback. Expecting a SUSI URL");
                // Set before the event, because _getSUSIURL reads the flag as soon as it wakes.
                userAlreadySignedIn_ = true;
                apiManager_->setEvent(kGetSUSIURL);
            }
            return;
        default:
            return;
    }
}

void ZOLWrapper::_WorkflowReadyCallback(unsigned long requestId) {
    YVM_LOG(30, kClass, "Inside _WorkflowReadyCallback");
    if (!controller_) {
        YVM_LOG(30, kClass, "Inside _WorkflowReadyCallback. Controller does not exists");
        return;
    }
    // Only the workflow: the request may be an access-token request, which has no profile result.
    onWorkflow(controller_->GetWorkflow(requestId));
}

// Shared by both workflow notifiers. It records network trouble whether or not a request is
// pending, then wakes at most one: a sign-in request before start-up. An id other than those
// tested leaves the network state as it was.
void ZOLWrapper::onWorkflow(const std::string& workflow) {
    YVM_LOG(10, kClass, "Inside _WorkflowReadyCallback workflow retrived is %s", ForLog(workflow).c_str());
    Json::Value root;
    // Text that does not parse gives an empty id but is still passed on below;
    // parseWorkflowResultForSUSI then reports it to the waiting request.
    const std::string id = ParseObject(workflow, root) ? Member(root, "id") : std::string();
    if (id == "PROXY_AUTH_REQUIRED_SYSTEM_PREF" || id == "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL") {
        YVM_LOG(30, kClass, "Inside _WorkflowReadyCallback proxy error occured %s", id.c_str());
        networkState_ = kNetworkStateProxyAuth;
    } else if (id == "MACHINE_OFFLINE") {
        YVM_LOG(30, kClass, "Inside _WorkflowReadyCallback Network error occured %s", id.c_str());
        networkState_ = kNetworkStateOffline;
    }
    if (apiManager_->checkEntry(kGetSUSIURL)) {
        YVM_LOG(30, kClass, "Inside _WorkflowReadyCallback expecting a SUSI URL");
        // Stored before the signal, since the woken _getSUSIURL reads the slot at once.
        addWorkflowresultToMap(kWorkflowKey, workflow);
        apiManager_->setEvent(kGetSUSIURL);
    } else if (apiManager_->checkEntry(kInitializeProfile)) {
        // A workflow during start-up also shows that the controller has answered, so it ends that
        // wait just as a profile callback does. The text is not kept in this case.
        YVM_LOG(30, kClass, "Inside _WorkflowReadyCallback expecting callback after intialize Profile call");
        apiManager_->setEvent(kInitializeProfile);
    }
}

void ZOLWrapper::GetTavAccessToken_profileNotifier(unsigned long requestId) {
    YVM_LOG(30, kClass, "Inside GetTavAccessToken_profileNotifier");
    // After a timeout getTAVProfile has removed its entry, so an answer that comes late is dropped
    // here.
    if (!controller_ || !apiManager_->checkEntry(kGetTAVProfile)) {
        YVM_LOG(40, kClass, "Inside GetTavAccessToken_profileNotifier not expecting any response from ZOL");
        return;
    }
    const auto result = controller_->GetTavAccessToken(requestId);
    // An answer without a result is stored as an empty string, which getTAVProfile reports as
    // "profile-empty" if the status is 0. Data and status must both be in place before the event
    // is set.
    apiManager_->setData(kGetTAVProfile, result.GetResult() ? result.GetResult()->GetAccessToken() : std::string());
    apiManager_->setError(kGetTAVProfile, result.GetStatus());
    apiManager_->setEvent(kGetTAVProfile);
}

void ZOLWrapper::GetTavAccessToken_workflowNotifier(unsigned long requestId) {
    YVM_LOG(30, kClass, "Inside GetTavAccessToken_workflowNotifier");
    if (!controller_) return;
    // Comes before the token check, so that proxy or offline states are recorded even when no
    // token request is pending.
    onWorkflow(controller_->GetWorkflow(requestId));
    if (!apiManager_->checkEntry(kGetTAVProfile)) return;
    const auto result = controller_->GetTavAccessToken(requestId);
    // A success comes through the data callback.
    if (result.GetStatus().value() == 0) return;
    // Passes the failure on right away, so the requester gets the real status instead of a
    // timeout.
    apiManager_->setData(kGetTAVProfile, std::string());
    apiManager_->setError(kGetTAVProfile, result.GetStatus());
    apiManager_->setEvent(kGetTAVProfile);
}

// What arrives in profile is the string from GetAccessToken(), and it is written only on success.
// On failure error holds either a fixed word such as "timeout" or the code and message, for
// example "404 : " followed by the message.
bool ZOLWrapper::getTAVProfile(std::string& profile, std::string& error) {
    YVM_LOG(30, kClass, "Inside getTAVProfile");
    if (!controller_) {
        error = "controller-missing";
        sendZOLErrorEvent(kGetTAVProfile, -1, "Failure", error);
        return false;
    }
    // Added before the controller is called, so that a quick callback finds it. If the name is
    // already pending, the entry belongs to another request, and this one leaves without removing
    // it.
    if (!apiManager_->addElement(kGetTAVProfile)) {
        error = "addEntry-failed";
        YVM_LOG(40, kClass, "Failed to add entry for _getTAVProfile APi");
        return false;
    }
    controller_->GetTavAccessToken(Through(link_, &ZOLWrapper::GetTavAccessToken_profileNotifier),
                                   Through(link_, &ZOLWrapper::GetTavAccessToken_workflowNotifier), true);
    bool result = false;
    const int waited = apiManager_->waitForAPIEvent(kGetTAVProfile, context_.timeouts.getTAVProfileMs);
    if (waited == 1) {
        error = "timeout";
        sendZOLErrorEvent(kGetTAVProfile, -1, "Timeout", "");
    } else {
        const std::error_code status = apiManager_->getError(kGetTAVProfile);
        const std::string data = apiManager_->getData(kGetTAVProfile);
        // Success needs three things together: a signalled wait, status 0 and a non-empty token. A
        // signal alone may also stand for a failure passed on by the workflow notifier.
        if (waited == 0 && status.value() == 0 && !data.empty()) {
            YVM_LOG(30, kClass, "Inside _getTAVProfile wait signaled");
            profile = data;
            result = true;
        } else if (waited == 0 && status.value() == 0) {
            error = "profile-empty";
            sendZOLErrorEvent(kGetTAVProfile, -1, "profile-empty", "");
        } else {
            error = std::to_string(status.value()) + " : " + status.message();
            sendZOLErrorEvent(kGetTAVProfile, status.value(), status.message(), "");
        }
    }
    // Reached on success and failure alike; an entry left behind would make the next call fail
    // with "addEntry-failed".
    apiManager_->cleanResponse(kGetTAVProfile);
    return result;
}

// Starts a sign-in and waits for one of two answers: a profile callback saying that somebody is
// signed in already, or a workflow holding the page's URL. True is returned only for a usable URL.
bool ZOLWrapper::_getSUSIURL(std::string& url, SignInResult& info) {
    YVM_LOG(30, kClass, "Inside _getSUSIURL");
    if (!controller_) {
        info.text = "Failure";
        info.code = -1;
        sendZOLErrorEvent(kGetSUSIURL, -1, "Failure", "controller-missing");
        return false;
    }
    if (!apiManager_->addElement(kGetSUSIURL)) {
        info.text = "addEntry-failed";
        YVM_LOG(40, kClass, "Failed to add entry for getSUSIURL APi");
        return false;
    }
    // Each request finds out afresh whether somebody is signed in.
    userAlreadySignedIn_ = false;
    controller_->SignInWithoutSpinner();
    bool result = false;
    const int waited = apiManager_->waitForAPIEvent(kGetSUSIURL, context_.timeouts.getSUSIURLMs);
    if (waited != 0) {
        info.text = waited == 1 ? "Timeout" : "Failure";
        sendZOLErrorEvent(kGetSUSIURL, -1, info.text, "");
    } else {
        YVM_LOG(30, kClass, "Inside getSUSIURL wait signaled");
        // The event alone does not tell which callback set it; this flag does. An already
        // signed-in user yields false as well, and info.code 1 lets the caller tell that from an
        // error.
        if (userAlreadySignedIn_) {
            info.text = "User-Already-SignedIn";
            info.code = 1;
            sendZOLErrorEvent(kGetSUSIURL, -1, "User-Already-SignedIn", "");
        } else {
            result = parseWorkflowResultForSUSI(getWorkflowresultFromMap(kWorkflowKey), url, info.text);
        }
    }
    apiManager_->cleanResponse(kGetSUSIURL);
    return result;
}

// Accepts a workflow only if it is an object, has an entryUrl and carries exactly the expected id
// and type. Each failure has its own error text and event, and workflow text is redacted before it
// is sent.
bool ZOLWrapper::parseWorkflowResultForSUSI(const std::string& workflow, std::string& url, std::string& error) {
    YVM_LOG(30, kClass, "Inside parseWorkflowResultForSUSI");
    Json::Value root;
    if (!ParseObject(workflow, root)) {
        error = "parsing-failed";
        sendZOLErrorEvent(kGetSUSIURL, -1, "parsing-failed", ForLog(workflow));
        return false;
    }
    url = Member(root, "entryUrl");
    const std::string id = Member(root, "id");
    const std::string type = Member(root, "type");
    if (url.empty()) {
        error = "url-empty";
        sendZOLErrorEvent(kGetSUSIURL, -1, "url-empty", ForLog(workflow));
        return false;
    }
    if (id == "susi_auth_workflow" && type == "EMBEDDED_BROWSER_AUTH_WORKFLOW") return true;
    error = "invalid-id/type";
    sendZOLErrorEvent(kGetSUSIURL, -1, "invalid-id/type", "id : " + id + ", type : " + type);
    // The URL was filled in before id and type were checked, so it is emptied again lest a caller
    // use one from another kind of workflow.
    url.clear();
    return false;
}

// Completes the workflow saved by the last sign-in request. The token goes to the controller, the
// controller is told to continue, and the call then waits for the profile callback that follows.
// True therefore needs both an accepted token and that callback.
bool ZOLWrapper::storeDeviceToken(const std::string& token, std::string& error) {
    const std::string workflow = getWorkflowresultFromMap(kWorkflowKey);
    YVM_LOG(10, kClass, "Inside storeDeviceToken workflow result retrived is %s", ForLog(workflow).c_str());
    const bool added = apiManager_->addElement(kStoreDeviceToken);
    auto fail = [&](const std::string& text, bool event) {
        error = text;
        if (event) sendZOLErrorEvent(kStoreDeviceToken, -1, text, "");
        apiManager_->cleanResponse(kStoreDeviceToken);
        return false;
    };
    if (workflow.empty()) return fail("workflowResult-empty", true);
    if (token.empty()) return fail("devicetoken-empty", true);
    if (!added) {
        YVM_LOG(40, kClass, "Failed to add entry for storeDeviceToken APi");
        return fail("addEntry-failed", false);
    }
    if (!controller_) return fail("controller-missing", true);
    Json::Value root;
    if (!ParseObject(workflow, root)) {
        error = "parsing-failed";
        sendZOLErrorEvent(kStoreDeviceToken, -1, "parsing-failed", ForLog(workflow));
        apiManager_->cleanResponse(kStoreDeviceToken);
        return false;
    }
    std::string id = Member(root, "id");
    const std::string version = Member(root, "version");
    const std::string instanceId = Member(root, "instanceId");
    std::string type = Member(root, "type");
    const std::string interceptUrl = Member(root, "interceptUrl");
    std::string response;
    // With the SSO page shown, the answer is marked as coming from the system browser and the
    // token goes under another parameter. For interceptUrl "u" and token "abc" the response is
    // "u?device_token=abc", otherwise "u?code=abc". version and instanceId are passed back as
    // received in both cases.
    if (context_.ssoInfoShown && context_.ssoInfoShown()) {
        id = "system_browser_login";
        type = "SYSTEM_BROWSER_WORKFLOW";
        response = interceptUrl + "?device_token=" + token;
    } else {
        response = interceptUrl + "?code=" + token;
    }
    const auto processed =
        controller_->ProcessAuthorizationResultSync(orvex::zol::WorkflowResult(id, instanceId, version, type, response));
    const std::error_code status = processed.GetStatus();
    bool result = false;
    // The controller is told to continue after a failure too, here with retry_request=false, and
    // no wait follows. The error keeps the status of the processing step.
    if (status.value() != 0) {
        controller_->ContinueRequestAfterWorkflow(orvex::zol::WorkflowResult(
            id, instanceId, version, type, interceptUrl + "?workflow_completed=true" + "&retry_request=false"));
        error = std::to_string(status.value()) + " : " + status.message();
        sendZOLErrorEvent(kStoreDeviceToken, status.value(), status.message(), "");
    } else {
        YVM_LOG(30, kClass, "Inside _storeDeviceToken success returned from ZOL::ProcessAuthorizationResultSync()");
        controller_->ContinueRequestAfterWorkflow(
            orvex::zol::WorkflowResult(id, instanceId, version, type, interceptUrl + "?workflow_completed=true"));
        // Signalled by _ProfileReadyCallback. The entry has been pending since before the token
        // was processed, so a callback that came ahead of this wait has already found it.
        const int waited = apiManager_->waitForAPIEvent(kStoreDeviceToken, context_.timeouts.storeDeviceTokenMs);
        if (waited == 0) {
            YVM_LOG(30, kClass, "Inside _storeDeviceToken wait signaled");
            result = true;
        } else if (waited == 1) {
            // The token itself was accepted; only the profile callback stayed away. The text sets
            // this apart from a rejected token, which gives a code and message.
            error = "afterProcessAuthorizationResult-timeout";
            sendZOLErrorEvent(kStoreDeviceToken, -1, "Timeout", error);
        } else {
            error = "afterProcessAuthorizationResult-failed";
            sendZOLErrorEvent(kStoreDeviceToken, -1, "Failure", error);
        }
    }
    apiManager_->cleanResponse(kStoreDeviceToken);
    YVM_LOG(30, kClass, "Inside _storeDeviceToken done processing");
    return result;
}

// deviceId is written only on success. An empty identifier with status 0 counts as a failure and
// gets its own event, with code -1 because there is no status to report.
bool ZOLWrapper::getTAVDeviceID(std::string& deviceId) {
    YVM_LOG(30, kClass, "Inside getTAVDeviceID");
    if (!controller_) return false;
    const auto answer = controller_->GetDeviceIdentifier();
    if (answer.status.value() != 0) {
        sendZOLErrorEvent("getTAVDeviceID", answer.status.value(), answer.status.message(), "");
        return false;
    }
    if (answer.identifier.empty()) {
        sendZOLErrorEvent("getTAVDeviceID", -1, "Can't get DeviceID (empty)", "");
        return false;
    }
    deviceId = answer.identifier;
    return true;
}

// A missing controller and an empty GUID are treated alike, and userGuid then keeps its old value.
// The log tells only that a GUID is present, not what it is.
bool ZOLWrapper::getUserGuid(std::string& userGuid) {
    YVM_LOG(30, kClass, "Inside getUserGuid");
    const std::string guid = controller_ ? controller_->GetCurrentUserGuid() : std::string();
    if (guid.empty()) {
        YVM_LOG(50, kClass, "Inside getUserGuid, Failed to get UserGuid");
        return false;
    }
    YVM_LOG(30, kClass, "Inside getUserGuid, User GUID present");
    userGuid = guid;
    return true;
}

bool ZOLWrapper::isDeviceTokenPresent() {
    YVM_LOG(30, kClass, "Inside isDeviceTokenPresent");
    const bool present = controller_ && controller_->HasDeviceToken();
    YVM_LOG(30, kClass, present ? "Inside isDeviceTokenPresent, DT found. User is signed in"
                                : "Inside isDeviceTokenPresent, DT not found");
    return present;
}

bool ZOLWrapper::getProxyCredentials(std::string& user, std::string& password) {
    YVM_LOG(30, kClass, "Inside getProxyCredentials");
    // Without a controller a default-made answer goes through the same GetResult() check. Both
    // outputs stay untouched when there is no result.
    const auto answer = controller_ ? controller_->GetProxyCredentials()
                                    : orvex::zol::APIStatusResult<orvex::zol::GetProxyCredentialsApiResult>();
    if (!answer.GetResult()) {
        YVM_LOG(40, kClass, "Inside getProxyCredentials. result can't be retrived");
        return false;
    }
    YVM_LOG(30, kClass, "Inside getProxyCredentials. result retrived");
    user = answer.GetResult()->GetUserName();
    password = answer.GetResult()->GetPassword();
    return true;
}

bool ZOLWrapper::setProxyCredentials(const std::string& user, const std::string& password, bool saveOnDisk) {
    // New credentials make an earlier proxy or offline finding out of date. The reset happens even
    // without a controller; the next getNetworkState then reports reachable unless a workflow has
    // brought new trouble.
    networkState_ = kNetworkStateUnknown;
    YVM_LOG(30, kClass, "Inside setProxyCredentials saveondisk %d", saveOnDisk ? 1 : 0);
    if (!controller_) return false;
    const std::error_code status = controller_->SetProxyCredentials(user, password, saveOnDisk);
    if (status.value() == 0) return true;
    sendZOLErrorEvent("StoreProxyCredentials", status.value(), status.message(), "");
    return false;
}

int32_t ZOLWrapper::getNetworkState() {
    YVM_LOG(30, kClass, "Inside getNetworkState.");
    // Unknown turns into reachable in one atomic step, so a proxy or offline state that a callback
    // stores at the same moment is not overwritten. With offline already recorded the exchange
    // does nothing and offline is returned.
    int32_t expected = kNetworkStateUnknown;
    networkState_.compare_exchange_strong(expected, kNetworkStateReachable);
    return networkState_.load();
}

bool ZOLWrapper::addWorkflowresultToMap(int32_t key, const std::string& text) {
    YVM_LOG(30, kClass, "Inside addWorkflowresultToMap for workflow %d", key);
    OOBEUtils::ScopedLock lock(workflowLock_);
    workflowResults_[key] = text;
    return true;
}

// Returns a copy, so the caller can parse it without the lock while a callback replaces the slot.
// Empty means that no workflow has been saved under this key.
std::string ZOLWrapper::getWorkflowresultFromMap(int32_t key) {
    YVM_LOG(30, kClass, "Inside getWorkflowresultFromMap for workflow %d", key);
    OOBEUtils::ScopedLock lock(workflowLock_);
    auto it = workflowResults_.find(key);
    return it == workflowResults_.end() ? std::string() : it->second;
}

// Logs the failure and sends it as one text joined by colons, for example
// "GetTAVProfile:-1:Timeout". Callers use -1 when the library gave no status of its own. The value
// goes into the event but not into the log, and callers hide query values in workflow text before
// passing it.
void ZOLWrapper::sendZOLErrorEvent(const std::string& api, int32_t code, const std::string& description,
                                   const std::string& value) {
    YVM_LOG(50, kClass, "Inside sendZOLErrorEvent. %s API failed with %d code and %s description", api.c_str(), code,
            description.c_str());
    IngestWrapper::getInstance()->sendErrorEvent("", "Boot Strap", "error", 705, getErrorTypeName(3),
                                                 api + ":" + std::to_string(code) + ":" + description, 0,
                                                 {{"event.value", value}});
}
