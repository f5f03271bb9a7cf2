#pragma once
// The onboarding carousel: its content is fetched from the user-content service once, in the
// background, kept, and handed to the page when the page asks for the carousel; what the page shows
// and the user does is reported as telemetry.
//
// States: 0 idle, 1 fetching, 2 fetch failed, 3 fetched, 4 delivered (final). The state, the
// show-requested flag and the content are guarded by one lock, held while the decision to send a
// message is made and the message sent, so a page that asks while the answer arrives gets exactly
// one "loadOnboarding". The connector's answer runs on its worker thread; the destructor waits for it.
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/HTTPConnector.h"

class EngagementHost;

class OnboardingCarouselManager {
public:
    explicit OnboardingCarouselManager(EngagementHost& host);
    ~OnboardingCarouselManager();
    OnboardingCarouselManager(const OnboardingCarouselManager&) = delete;
    OnboardingCarouselManager& operator=(const OnboardingCarouselManager&) = delete;

    // Starts the fetch in state 0; returns at once.
    void startOnboardingWorkflow();
    // The page wants the carousel now: "loadOnboarding" when the answer is in, else
    // "showOnboardingSpinner" and "loadOnboarding" once it arrives (starting the fetch in state 0).
    void showOnboarding();
    // Telemetry of the page's carousel; data that is not a JSON object is ignored.
    void onboardingRendered(const std::string& data);
    void onboardingAction(const std::string& data);

    uint32_t state() const;
    // {"data":<data>,"error":"false"} or, failed, {"data":{},"error":"true"}; compact, one line.
    static std::string SuccessPayload(const std::string& body);
    static std::string FailurePayload();

private:
    static void OnAnswer(int32_t result, const HTTPHeaderMap& headers, const std::string& body, void* context);
    void answer(int32_t result, const std::string& body);
    // Call with the lock held.
    void fetchLocked();
    void setStateLocked(uint32_t state);
    void deliverLocked();
    void log(int level, const std::string& message);

    EngagementHost& host_;
    mutable std::mutex mutex_;
    uint32_t state_ = 0;
    bool showRequested_ = false;
    std::string content_;
    int64_t requestStart_ = 0;
    HTTPRequestInfo request_;
    // Last, so that it is destroyed first: its destructor waits for a running answer.
    HTTPConnector connector_;
};
