// The workflow stage and the progress, error and screen attributes of telemetry events.
#include <gtest/gtest.h>

#include "analytics/IngestWrapper.h"

namespace {

using Attributes = IngestWrapper::Attributes;

// The wrapper reads the workflow through a lambda that returns a copy of view, so a test changes
// view and asks again. The lambda holds the fixture's address, so the singleton must be destroyed
// before view goes; destroying it at the start as well drops what an earlier user left in it.
class WorkflowData : public ::testing::Test {
protected:
    WorkflowData() {
        IngestWrapper::destroyInstance();
        ingest().setWorkflowSource([this] { return view; });
    }
    ~WorkflowData() override { IngestWrapper::destroyInstance(); }
    static IngestWrapper& ingest() { return *IngestWrapper::getInstance(); }
    IngestWrapper::WorkflowView view;
};

TEST_F(WorkflowData, StageFollowsTheScreen) {
    struct Row {
        uint32_t screen;
        bool sso;
        bool update;
        const char* stage;
    };
    // At screens 3 and 9 the sso flag decides between SUSI and SSO, while screen 1 with it and
    // screen 2 without it share one stage. Screens 11 and 12 show the install stage without and
    // with the update mark, and 13 has none, given as an empty text.
    const Row rows[] = {
        {0, false, false, "Boot Strap"},   {1, true, false, "Elevation+SSO"}, {2, false, false, "Elevation+SSO"},
        {3, false, false, "SUSI"},         {3, true, false, "SSO"},           {9, true, false, "SSO"},
        {9, false, false, "SUSI"},         {10, true, false, "PII"},          {11, false, false, "QWI Install"},
        {12, false, true, "QWI Update"},   {13, false, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.screen);
        view.screen = row.screen;
        view.ssoInfoShown = row.sso;
        ingest().setUpdate(row.update);
        EXPECT_EQ(ingest().getWorkflowStage(), row.stage);
    }
}

TEST_F(WorkflowData, ErrorAttributesFollowTheCodesKind) {
    struct Row {
        std::string code, sub, description;
        Attributes expected;
    };
    // A leading P, K or C names the kind and is cut off, so P1234 gives 1234 and voz; a bare
    // number counts as yvm. P0 and Px have no nonzero number behind the letter, so the whole text
    // is kept and the kind is yvm. Empty texts add no attribute.
    const Row rows[] = {
        {"P1234", "s", "", {{"event.error_code", "1234"}, {"event.error_type", "voz"}, {"qwi.sub_error_code", "s"}}},
        {"P23", "", "", {{"event.error_code", "23"}, {"event.error_type", "voz"}}},
        {"K12", "", "", {{"event.error_code", "12"}, {"event.error_type", "yvm"}}},
        {"1234", "", "", {{"event.error_code", "1234"}, {"event.error_type", "yvm"}}},
        {"C7", "", "d", {{"event.error_code", "7"}, {"event.error_type", "qwim"}, {"event.error_desc", "d"}}},
        {"K716", "", "", {{"event.error_code", "716"}, {"event.error_type", "yvm"}}},
        {"P0", "", "", {{"event.error_code", "P0"}, {"event.error_type", "yvm"}}},
        {"Px", "", "", {{"event.error_code", "Px"}, {"event.error_type", "yvm"}}},
        {"206", "", "", {{"event.error_code", "206"}, {"event.error_type", "yvm"}}},
        {"", "", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        view.errorCodeText = row.code;
        view.subErrorCode = row.sub;
        view.errorDescription = row.description;
        Attributes attributes;
        ingest().addErrorData(attributes);
        EXPECT_EQ(attributes, row.expected);
    }
}

TEST_F(WorkflowData, ProgressAndScreenAttributes) {
    view.minutesLeftMin = 3;
    view.minutesLeftMax = 9;
    view.progress = 61;
    view.screenName = "MAIN_SCREEN";
    view.stateName = "SHOW_MAIN_SCREEN";
    view.screenElapsedSeconds = 12;
    Attributes attributes;
    ingest().addProgressData(attributes);
    ingest().addScreenData(attributes);
    // event.value is the lower bound in milliseconds, 3 * 60 * 1000 = 180000, while the upper
    // bound stays in minutes.
    EXPECT_EQ(attributes, (Attributes{{"event.value", "180000"},
                                      {"qwi.minutes_left_max", "9"},
                                      {"event.count", "61"},
                                      {"event.pagename", "MAIN_SCREEN"},
                                      {"qwi.screen_time_elapsed", "12"},
                                      {"ui.sequence", "SHOW_MAIN_SCREEN"}}));
    // Extra attributes never replace the event's own fields.
    ingest().sendEvent("", "Stage", "click", "retry", "own", attributes);
    // The attributes passed in hold event.value 180000, so finding own here shows that the
    // argument won.
    EXPECT_EQ(ingest().sentEvents().back().at("event.value"), "own");
}

}  // namespace
