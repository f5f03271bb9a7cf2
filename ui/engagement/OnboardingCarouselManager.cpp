/*
 * Fetches the onboarding content and hands it to the view as a small JSON payload, with telemetry
 * for the request and for what the page reports back. The fetch can start ahead of time through
 * startOnboardingWorkflow or on demand through showOnboarding; whichever of the answer and the
 * show request comes second triggers the delivery. state_, content_ and showRequested_ carry this
 * hand-over and are guarded by mutex_, which callers of the methods ending in Locked must already
 * hold. A failed fetch is delivered too, as an error payload, and is not tried again.
 */
#include "ui/engagement/OnboardingCarouselManager.h"

#include <json/value.h>

#include <memory>

#include "analytics/IngestWrapper.h"
#include "platform/json/ReadJson.h"
#include "ui/ViewJson.h"
#include "ui/ViewMediatorBase.h"
#include "ui/engagement/EngagementHost.h"
#include "ui/engagement/EngagementSettings.h"

namespace {

constexpr const char* kTag = "OnboardingCarouselManager";
constexpr const char* kPathTemplate =
    "/ucs/v3/users/me/surfaces/qwdi/contents/onboarding/context/{appCode}?locale={locale}"
    "&productVersion={productVersion}&osVersion={osVersion}&platform={platform}";

// A fetch starts only from kIdle, and nothing here returns to it. kFailed and kFetched both mean
// that content_ is ready and waits for a show request.
enum : uint32_t { kIdle = 0, kFetching = 1, kFailed = 2, kFetched = 3, kDelivered = 4 };

IngestWrapper& Ingest() {
    return *IngestWrapper::getInstance();
}

// Milliseconds since start as text: a start of 1000 read at 1250 gives "250". The cast limits the
// span to about 24 days.
std::string Duration(int64_t start) {
    return std::to_string(static_cast<int32_t>(engagement::NowMilliseconds() - start));
}

// Sets the attribute when the text is not empty.
void SetIfPresent(IngestWrapper::Attributes& attributes, const char* name, const std::string& value) {
    if (!value.empty()) attributes[name] = value;
}

}  // namespace

OnboardingCarouselManager::OnboardingCarouselManager(EngagementHost& host) : host_(host) {}

OnboardingCarouselManager::~OnboardingCarouselManager() = default;

// The body is nested as parsed JSON, not as a quoted string: {"a":1} gives error "false" and data
// {"a":1}. A body that cannot be parsed gives the failure payload instead.
std::string OnboardingCarouselManager::SuccessPayload(const std::string& body) {
    Json::Value data;
    if (!lumaris::platform::ReadJson(body, data)) return FailurePayload();
    Json::Value payload(Json::objectValue);
    payload["error"] = "false";
    payload["data"] = data;
    return view_json::Compact(payload);
}

// The error flag is the text "true", not a JSON boolean, and data is an empty object, so both
// payloads have the same two keys.
std::string OnboardingCarouselManager::FailurePayload() {
    Json::Value payload(Json::objectValue);
    payload["error"] = "true";
    payload["data"] = Json::Value(Json::objectValue);
    return view_json::Compact(payload);
}

uint32_t OnboardingCarouselManager::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void OnboardingCarouselManager::log(int level, const std::string& message) {
    host_.log(level, kTag, message);
}

void OnboardingCarouselManager::setStateLocked(uint32_t state) {
    state_ = state;
    log(30, "Onboarding state set " + std::to_string(state));
}

// The view is called with mutex_ held, so loadOnboarding must not call back into state,
// startOnboardingWorkflow or showOnboarding on the same thread. onboardingRendered and
// onboardingAction take no lock.
void OnboardingCarouselManager::deliverLocked() {
    setStateLocked(kDelivered);
    if (ViewMediatorBase* view = host_.viewMediator()) view->loadOnboarding(content_);
}

// Fetches ahead without a spinner; in any state but kIdle the call does nothing.
void OnboardingCarouselManager::startOnboardingWorkflow() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == kIdle) fetchLocked();
}

void OnboardingCarouselManager::fetchLocked() {
    setStateLocked(kFetching);
    request_ = engagement::UserContentRequest(host_, kPathTemplate, "{appCode}", "GET");
    request_.headers["x-context-guid"] = host_.contextGuid();
    engagement::UseContextProxy(host_, connector_);

    // Set before sending, because both the failure path below and answer measure their duration
    // from it.
    requestStart_ = engagement::NowMilliseconds();
    log(30, "Fetching onboarding data from " + request_.url);
    // This object travels as the callback's context, so it must still exist when the answer comes.
    // mutex_ is held here, so an answer on another thread waits in answer until this method has
    // returned.
    const int32_t sent = connector_.SendHTTPRequestAsync(request_, this, &OnboardingCarouselManager::OnAnswer);
    // Zero means the request is under way and OnAnswer will finish the work; any other value is
    // handled here as a failure.
    if (sent == 0) return;

    log(50, "Onboarding Carousel get request Failed: " + std::to_string(sent));
    IngestWrapper::Attributes attributes{{"event.error_code", "710"},
                                         {"qwi.sub_error_code", std::to_string(sent)},
                                         {"event.error_type", "yvm"},
                                         {"event.error_desc", "request-failed"}};
    Ingest().sendEvent("", "Onboarding", "api", "response", Duration(requestStart_), attributes);
    content_ = FailurePayload();
    // When a show request is already waiting, the failure goes to the view at once; otherwise
    // kFailed keeps the payload for a later showOnboarding.
    if (showRequested_) {
        deliverLocked();
    } else {
        setStateLocked(kFailed);
    }
}

// Static so that it can serve as the callback; the object comes back through context. A result of
// 0 with status 302 becomes 302, which sends answer down its failure branch with that number as
// the sub error code.
void OnboardingCarouselManager::OnAnswer(int32_t result, const HTTPHeaderMap&, const std::string& body,
                                         void* context) {
    auto* self = static_cast<OnboardingCarouselManager*>(context);
    // A 3xx is not followed: no content came.
    if (result == 0 && !self->connector_.LastResponseIsData()) result = self->connector_.GetLastHTTPStatus();
    self->answer(result, body);
}

void OnboardingCarouselManager::answer(int32_t result, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string duration = Duration(requestStart_);
    // An empty body counts as a failure even when the result is 0; it is then reported as
    // "response-empty" with sub error code "0".
    if (result == 0 && !body.empty()) {
        log(30, "Successfuly fetched onboarding data");
        Ingest().sendEvent("", "Onboarding", "api", "response", duration);
        setStateLocked(kFetched);
        content_ = SuccessPayload(body);
    } else {
        log(50, "Onboarding Carousel get response Failed " + std::to_string(result));
        IngestWrapper::Attributes attributes{{"event.error_code", "710"},
                                             {"qwi.sub_error_code", std::to_string(result)},
                                             {"event.error_type", "yvm"},
                                             {"event.error_desc", body.empty() ? "response-empty" : body}};
        Ingest().sendEvent("", "Onboarding", "api", "response", duration, attributes);
        setStateLocked(kFailed);
        content_ = FailurePayload();
    }
    // Without a show request the payload stays in content_ until showOnboarding collects it.
    if (showRequested_) deliverLocked();
}

void OnboardingCarouselManager::showOnboarding() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Content that is ready goes out without a spinner, and delivered content is not sent again.
    // kIdle and kFetching go on below to wait for an answer.
    switch (state_) {
        case kFailed:
        case kFetched:
            deliverLocked();
            return;
        case kDelivered:
            return;
        default:
            break;
    }
    // A repeated call during the fetch neither shows the spinner again nor sends a second request.
    if (showRequested_) return;
    // Must be set before fetchLocked, which reads it to deliver an immediate send failure within
    // this same call.
    showRequested_ = true;
    if (ViewMediatorBase* view = host_.viewMediator()) view->showOnboardingSpinner();
    if (state_ == kIdle) fetchLocked();
}

// Turns a render report from the page into telemetry; texts that are not a JSON object and types
// other than "screen" and "card" are dropped.
void OnboardingCarouselManager::onboardingRendered(const std::string& data) {
    Json::Value object;
    if (!view_json::ParseObject(data, object)) return;
    const std::string type = view_json::Text(object, "type");
    IngestWrapper::Attributes attributes;
    if (type == "screen") {
        attributes["ui.view_type"] = view_json::Text(object, "view_type");
        Ingest().sendEvent("", "Onboarding", "render", "screen", "", attributes);
    } else if (type == "card") {
        attributes["ui.sequence"] = view_json::Text(object, "sequence");
        // The error attributes are added only when the card reported them, whereas ui.sequence is
        // set even when empty.
        SetIfPresent(attributes, "event.error_code", view_json::Text(object, "errorCode"));
        SetIfPresent(attributes, "event.error_type", view_json::Text(object, "errorType"));
        SetIfPresent(attributes, "event.error_desc", view_json::Text(object, "errorDesc"));
        Ingest().sendEvent("", "Onboarding", "render", "card", view_json::Text(object, "value"), attributes);
    }
}

void OnboardingCarouselManager::onboardingAction(const std::string& data) {
    Json::Value object;
    if (!view_json::ParseObject(data, object)) return;
    IngestWrapper::Attributes attributes{{"ui.sequence", view_json::Text(object, "sequence")},
                                         {"event.count", view_json::Text(object, "count")}};
    // The event's context guid, type, subtype and value all come from the page's own object,
    // unlike the other events here, which pass an empty first argument.
    Ingest().sendEvent(view_json::Text(object, "context_guid"), "Onboarding", view_json::Text(object, "type"),
                       view_json::Text(object, "subType"), view_json::Text(object, "value"), attributes);
}
