/*
 * Runs a survey from fetch to posted answers. The questionnaire request answers on the connector's
 * thread, which hands the payload to the page or, on failure, shows the carousel or an error
 * payload instead. Page reports then arrive as JSON text: each rendered report replaces the stored
 * answers, and a summary report also triggers the single post. The lock is not recursive and is
 * held while the log, the page and the carousel are called, so none of them may call back into
 * this manager on the same thread.
 */
#include "ui/engagement/SurveyManager.h"

#include <json/value.h>

#include <memory>

#include "analytics/IngestWrapper.h"
#include "platform/json/ReadJson.h"
#include "ui/ViewJson.h"
#include "ui/ViewMediatorBase.h"
#include "ui/engagement/EngagementHost.h"
#include "ui/engagement/EngagementSettings.h"
#include "ui/engagement/OnboardingCarouselManager.h"

namespace {

constexpr const char* kTag = "SurveyManager";
constexpr const char* kQuestionnaireTemplate =
    "/ucs/v3/users/me/surfaces/qwdi/contents/questionnaire/context/{contextid}?locale={locale}"
    "&productVersion={productVersion}&osVersion={osVersion}&platform={platform}";
constexpr const char* kAnswersTemplate = "/int/v1/users/me/surfaces/qwdi/context/{contextid}/answers";

// These numbers reach beyond this unit: setSurveyState() takes them as a plain int, state()
// returns them and the log prints them, so renumbering changes what callers see.
enum : uint32_t { kIdle = 0, kFetching = 1, kFailed = 2, kInPage = 3, kFinished = 4 };

IngestWrapper& Ingest() {
    return *IngestWrapper::getInstance();
}

// Elapsed milliseconds as decimal text, the form the telemetry calls take; a start of 1000 read at
// 1250 gives "250".
std::string Duration(int64_t start) {
    return std::to_string(static_cast<int32_t>(engagement::NowMilliseconds() - start));
}

// The reader's errors; empty when the text is a JSON value.
bool ParseJson(const std::string& text, Json::Value& out, std::string& errors) {
    return lumaris::platform::ReadJson(text, out, &errors);
}

}  // namespace

SurveyManager::SurveyManager(EngagementHost& host, OnboardingCarouselManager* onboarding)
    : host_(host), onboarding_(onboarding) {}

SurveyManager::~SurveyManager() = default;

// Takes the lock because fetchFailed() reads the pointer under it, possibly on the connector's
// thread.
void SurveyManager::setOnboarding(OnboardingCarouselManager* onboarding) {
    std::lock_guard<std::mutex> lock(mutex_);
    onboarding_ = onboarding;
}

void SurveyManager::log(int level, const std::string& message) {
    host_.log(level, kTag, message);
}

// The caller must hold mutex_; taking it here would deadlock, since every caller in this class
// already has it.
void SurveyManager::setStateLocked(uint32_t state) {
    state_ = state;
    log(30, "Set Survey State " + std::to_string(state) + " : ");
}

void SurveyManager::setSurveyState(int state) {
    std::lock_guard<std::mutex> lock(mutex_);
    setStateLocked(static_cast<uint32_t>(state));
}

uint32_t SurveyManager::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

bool SurveyManager::isSurveyAvailable() const {
    return state() != kInPage;
}

// True from the moment sendSurveyData() claims the post, so it can be true while the request is
// still running, and it stays true if the request fails.
bool SurveyManager::answersPosted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
}

// The state check and the move to fetching happen under one lock, so of two simultaneous callers
// only one sends a request. An answer that comes back very quickly waits in answer() until this
// block releases the lock.
void SurveyManager::startSurveyWorkflow() {
    int32_t sent = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != kIdle) return;
        log(30, "Start Survey Workflow");
        // Assigned directly, so this transition writes no "Set Survey State" line, unlike those
        // made through setStateLocked().
        state_ = kFetching;
        questionnaireRequest_ = engagement::UserContentRequest(host_, kQuestionnaireTemplate, "{contextid}", "GET");
        questionnaireRequest_.headers["x-context-guid"] = host_.contextGuid();
        engagement::UseContextProxy(host_, questionnaireConnector_);
        // Must be set before the send, because the answer computes its duration from it on another
        // thread.
        requestStart_ = engagement::NowMilliseconds();
        sent = questionnaireConnector_.SendHTTPRequestAsync(questionnaireRequest_, this, &SurveyManager::OnAnswer);
        log(30, "Fetching survey data from " + questionnaireRequest_.url);
    }
    // Zero means the request is under way and OnAnswer() will finish the work. Any other value is
    // handled here, after the lock is released, because fetchFailed() takes the same lock.
    if (sent == 0) return;
    log(50, "UIS get request Failed: " + std::to_string(sent));
    fetchFailed(sent, "");
}

// The connector calls back through a plain function, so the manager travels as the context
// pointer. A response that is not data turns a result of 0 into its HTTP status: a 307 reaches
// answer() as 307 and takes the failure path.
void SurveyManager::OnAnswer(int32_t result, const HTTPHeaderMap&, const std::string& body, void* context) {
    auto* self = static_cast<SurveyManager*>(context);
    // A 3xx is not followed: no questionnaire came.
    if (result == 0 && !self->questionnaireConnector_.LastResponseIsData())
        result = self->questionnaireConnector_.GetLastHTTPStatus();
    self->answer(result, body);
}

// Success needs both a zero result and a body. A failure with a body keeps its own code and text,
// so 500 with "trouble" is reported as 500; without a body the code becomes 709 with
// "get-request-empty", and the original result appears only in the log line.
void SurveyManager::answer(int32_t result, const std::string& body) {
    if (result == 0 && !body.empty()) {
        log(30, "Successfuly fetched survey data");
        // The lock is held until the answer's effects are complete, so a state read sees them all.
        std::lock_guard<std::mutex> lock(mutex_);
        // Measured before the page is called, so the time the page takes is not counted as request
        // time.
        const std::string duration = Duration(requestStart_);
        setStateLocked(kInPage);
        if (ViewMediatorBase* view = host_.viewMediator())
            view->loadSurvey(OnboardingCarouselManager::SuccessPayload(body));
        Ingest().sendEvent("", "UserSignals", "api", "request", duration);
        return;
    }
    log(50, "UIS get response Failed " + std::to_string(result));
    if (!body.empty()) {
        fetchFailed(result, body);
    } else {
        fetchFailed(709, "get-request-empty");
    }
}

// Shared end of both failures: a request that could not be sent and an answer that was no
// questionnaire. It takes the lock itself, so callers must not hold it.
void SurveyManager::fetchFailed(int32_t code, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string duration = Duration(requestStart_);
    setStateLocked(kFailed);
    // In an in-app install the carousel takes the survey's place.
    if (host_.isInAppInstaller() && onboarding_) {
        // Called with this manager's lock held, and the carousel then takes its own. Code that
        // holds the carousel's lock must therefore not call into this manager, or the two threads
        // can block each other.
        onboarding_->showOnboarding();
    } else if (ViewMediatorBase* view = host_.viewMediator()) {
        view->loadSurvey(OnboardingCarouselManager::FailurePayload());
    }
    // The main code is the same for each fetch failure; the cause goes into the sub code. A send
    // that returned 7 with no text gives sub code "7" and "get-request-failed".
    IngestWrapper::Attributes attributes{{"event.error_code", "709"},
                                         {"qwi.sub_error_code", std::to_string(code)},
                                         {"event.error_type", "yvm"},
                                         {"event.error_desc", text.empty() ? "get-request-failed" : text}};
    Ingest().sendEvent("", "UserSignals", "api", "request", duration, attributes);
}

void SurveyManager::surveyRendered(const std::string& data) {
    Json::Value object;
    if (!view_json::ParseObject(data, object)) return;
    const std::string type = view_json::Text(object, "type");
    const std::string intentCategory = view_json::Text(object, "intentCategory");
    const std::string answers = view_json::Text(object, "data");
    {
        // Stored whatever the report's type, so the latest report wins. The block ends before
        // sendSurveyData() is called below, because that method locks the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        surveyData_ = answers;
    }
    if (type == "question") {
        Ingest().sendEvent("", intentCategory, "render", "preferences", "");
    } else if (type == "summary") {
        Ingest().sendEvent("", "UserSignals:Summary", "render", "component", answers);
        sendSurveyData();
    }
}

void SurveyManager::surveyAction(const std::string& data) {
    Json::Value object;
    if (!view_json::ParseObject(data, object)) return;
    const std::string type = view_json::Text(object, "type");
    const std::string intentCategory = view_json::Text(object, "intentCategory");
    const std::string member = view_json::Text(object, "data");
    if (type == "Skipped") {
        Ingest().sendEvent("", intentCategory, "click", "skip", "");
    } else if (type == "Answered") {
        Ingest().sendEvent("", intentCategory, "click", "continue", member);
    } else if (type == "back") {
        Ingest().sendEvent("", intentCategory, "click", "back", "");
    } else if (type == "something-else") {
        Ingest().sendEvent("", intentCategory, "click", "something-else", member);
    }
}

// Posts at most once. A call with empty or unparsable answers moves to the finished state but
// leaves posted_ false, so a later call with valid answers can still post.
void SurveyManager::sendSurveyData() {
    std::string answers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (posted_) return;
        if (state_ != kFinished) setStateLocked(kFinished);
        if (surveyData_.empty()) {
            log(30, "Inside sendSurveyData : surveydata is empty");
            return;
        }
        Json::Value parsed;
        std::string errors;
        if (!ParseJson(surveyData_, parsed, errors)) {
            log(50, "Inside sendSurveyData : surveydata is not valid");
            IngestWrapper::Attributes attributes{{"event.error_code", "712"},
                                                 {"event.error_type", "yvm"},
                                                 {"event.error_desc", errors},
                                                 {"qwi.params", surveyData_}};
            Ingest().sendEvent("", "UserSignals", "api", "response", "", attributes);
            return;
        }
        // Claimed here, so a second caller on another thread sends nothing.
        posted_ = true;
        // Copied under the lock so that a new page report can replace surveyData_ while the post
        // is running.
        answers = surveyData_;
    }
    postAnswers(answers);
}

// Runs without the lock, so state reads are not held up by the network. The request and connector
// members are touched without protection here, which holds only because posted_ lets a single
// caller through.
void SurveyManager::postAnswers(const std::string& answers) {
    answersRequest_ = engagement::UserContentRequest(host_, kAnswersTemplate, "{contextid}", "POST");
    answersRequest_.headers["Content-Type"] = "application/json";
    answersRequest_.body = answers;
    engagement::UseContextProxy(host_, answersConnector_);

    const int64_t start = engagement::NowMilliseconds();
    HTTPHeaderMap headers;
    std::string body;
    int32_t result = answersConnector_.SendHTTPRequest(answersRequest_, headers, body);
    // A 3xx is not followed: the answers were not taken.
    if (result == 0 && !answersConnector_.LastResponseIsData()) result = answersConnector_.GetLastHTTPStatus();
    const std::string duration = Duration(start);
    IngestWrapper::Attributes attributes;
    if (result != 0) {
        log(50, "UIS Post response Failed with error code " + std::to_string(result));
        attributes = {{"event.error_code", "709"},
                      {"qwi.sub_error_code", std::to_string(result)},
                      {"event.error_type", "yvm"},
                      {"event.error_desc", body},
                      {"qwi.params", answers.empty() ? "userAnswer-empty" : answers}};
    }
    // One event goes out for either outcome; the attributes stay empty on success and carry the
    // error only when the result is not 0.
    Ingest().sendEvent("", "UserSignals", "api", "response", duration, attributes);
}
