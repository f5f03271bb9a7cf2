#pragma once
// The survey: the questionnaire is fetched from the user-content service and handed to the page;
// the answers the page reports are posted to the service exactly once; every step is reported as
// telemetry.
//
// States: 0 idle, 1 fetching, 2 fetch failed, 3 questionnaire in the page, 4 finished. State 4
// (answers sent, or all questions answered) is kept apart from whether the answers were posted:
// a "all questions answered" before the summary moves to state 4 without posting, and the summary
// or a later send posts them then, once. State, answers and the posted flag are guarded by one
// lock; the post itself runs outside it.
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/HTTPConnector.h"

class EngagementHost;
class OnboardingCarouselManager;

class SurveyManager {
public:
    // onboarding may be null (not an in-app install); it must outlive the manager.
    SurveyManager(EngagementHost& host, OnboardingCarouselManager* onboarding);
    ~SurveyManager();
    SurveyManager(const SurveyManager&) = delete;
    SurveyManager& operator=(const SurveyManager&) = delete;

    void setOnboarding(OnboardingCarouselManager* onboarding);

    // Starts the questionnaire fetch in state 0; returns at once.
    void startSurveyWorkflow();
    // False exactly while the questionnaire is in the page and unfinished (state 3).
    bool isSurveyAvailable() const;
    void setSurveyState(int state);
    uint32_t state() const;
    // Page reports; data that is not a JSON object is ignored.
    void surveyRendered(const std::string& data);
    void surveyAction(const std::string& data);
    // Posts the latest answers unless they were already posted (synchronous).
    void sendSurveyData();
    bool answersPosted() const;

private:
    static void OnAnswer(int32_t result, const HTTPHeaderMap& headers, const std::string& body, void* context);
    void answer(int32_t result, const std::string& body);
    void fetchFailed(int32_t code, const std::string& text);
    void setStateLocked(uint32_t state);
    void postAnswers(const std::string& answers);
    void log(int level, const std::string& message);

    EngagementHost& host_;
    mutable std::mutex mutex_;
    OnboardingCarouselManager* onboarding_ = nullptr;
    uint32_t state_ = 0;
    bool posted_ = false;  // the answers went out (claimed under the lock before the post)
    std::string surveyData_;
    int64_t requestStart_ = 0;
    HTTPRequestInfo questionnaireRequest_;
    HTTPRequestInfo answersRequest_;
    HTTPConnector answersConnector_;
    // Last, so that it is destroyed first: its destructor waits for a running answer.
    HTTPConnector questionnaireConnector_;
};
