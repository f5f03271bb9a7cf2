// The analytics wrapper: every builder ends in the filter, which refuses the event, so nothing
// reaches the event-tracking service.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "analytics/ETSManager.h"
#include "analytics/ETSWrapper.h"
#include "foundation/VozRecords.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace {

using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;

// Runs the analytics wrapper against a local HTTPS server that answers for the service host, and
// reads the outcome from the captured log. The fixture drops the singleton around each test; tests
// reach a new one through ets(), call its builders, then let Refused() turn the filter's log lines
// into names. Refused() also empties the log, so a test calls it once to drain earlier lines,
// acts, and calls it again to compare. A refused event is still kept in submittedEvents(), which
// is how tests tell apart events that share a refused name.
constexpr const char* kRefusal = "Inside ETSWrapper::isAllowedETSEvent | ETS Event not allowed ";

class ETSWrapperTest : public ::testing::Test {
protected:
    ETSWrapperTest() : pki_({"ets.services.orvex.io"}), server_(FixtureServer::Scheme::Https, &pki_), profile_(Keys()) {
        server_.Route("/hsmessaging/rest", [](const lumaris::testing::LoggedRequest&) {
            return Answer::Status(200, "<EventListAck/>");
        });
        // Done with profile_ already in force, so the next ets() builds a wrapper under this
        // test's settings and not an earlier test's.
        ETSWrapper::destroyInstance();
    }
    ~ETSWrapperTest() override {
        // Members are destroyed after this body, so the wrapper shuts down while the server, the
        // profile and the log capture still exist.
        ETSWrapper::destroyInstance();
        server_.Stop();
    }
    // Called from the constructor's initialiser list to build profile_, so it may read only
    // members declared above profile_: pki_, server_ and home_.
    Json::Value Keys() {
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        lumaris::testing::AddServiceHost(keys, "ets.services.orvex.io", server_);
        keys["processHome"] = home_.Path();
        return keys;
    }
    static ETSWrapper& ets() { return *ETSWrapper::getInstance(); }

    // The names the filter refused since the last call, in order.
    std::vector<std::string> Refused() {
        std::vector<std::string> names;
        for (const auto& line : log_.Lines()) {
            // A start position of 0 makes rfind a prefix test. Other lines are skipped here and
            // then lost in the Clear() below, so a test that needs them must read log_.Lines()
            // itself.
            if (line.message.rfind(kRefusal, 0) != 0) continue;
            EXPECT_EQ(line.level, 30);
            EXPECT_EQ(line.className, "ETSWrapper");
            names.push_back(line.message.substr(std::string(kRefusal).size()));
        }
        log_.Clear();
        return names;
    }

    // Declaration order matters: server_ takes a pointer to pki_, and profile_ is made from
    // Keys(), which reads home_, pki_ and server_. Moving profile_ up would read members not yet
    // built.
    lumaris::testing::LogCapture log_;
    lumaris::testing::TempDir home_;
    lumaris::testing::TestPki pki_;
    FixtureServer server_;
    lumaris::testing::ProfileScope profile_;
};

using Names = std::vector<std::string>;

TEST_F(ETSWrapperTest, EveryBuilderIsRefusedByName) {
    const VOZProgressRecord progress{};
    struct Row {
        const char* what;
        std::function<int32_t()> build;
        // One builder can try more than one name: both consent rows expect two, in the order the
        // filter met them.
        Names refused;
    };
    // In this order the download and install preconditions are met where they are needed.
    const std::vector<Row> rows = {
        {"event", [] { return ets().sendEvent("pxb-launch"); }, {"OQWX_SERVICE"}},
        {"event with data", [] { return ets().sendEvent("pxb-ui-launch", {{"locale", "en_US"}}); }, {"OQWX_SERVICE"}},
        {"proxy mode", [] { return ets().sendProxyModeEvent(); }, {"OQWX_SERVICE"}},
        {"quit", [] { return ets().sendQuitReport(); }, {"OQWX_SERVICE"}},
        {"carousel start", [] { return ets().sendCarouselLoadEvent(true); }, {"OQWX_SERVICE"}},
        {"carousel end", [] { return ets().sendCarouselLoadEvent(false); }, {"OQWX_SERVICE"}},
        {"consent", [] { return ets().sendPiiConsentEvent({{"orvexID", "u"}}, false); },
         {"OQWX_SERVICE", "DATA_COLLECTION_CONSENT_ACCEPTED"}},
        {"consent accepted before", [] { return ets().sendPiiConsentEvent({}, true); },
         {"OQWX_SERVICE", "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED"}},
        {"download start", [] { return ets().sendDownloadStartEvent(); }, {"OQWX_BOOTSTRAP_DL_START"}},
        {"download retry", [] { return ets().sendDownloadRetryEvent("ERROR_UNKNOWN"); }, {"OQWX_BOOTSTRAP_DL_RETRY"}},
        {"download fatal", [&] { return ets().sendDownloadFatalErrorEvent("e", "s", false, progress); },
         {"OQWX_BOOTSTRAP_DL_FATAL_ERROR"}},
        {"download end", [&] { return ets().sendDownloadEndEvent(progress); }, {"OQWX_BOOTSTRAP_DL_END"}},
        {"install start", [] { return ets().sendInstallStartEvent(); }, {"OQWX_BOOTSTRAP_INSTALL_START"}},
        {"install fatal", [] { return ets().sendInstallFatalErrorEvent("e"); }, {"OQWX_BOOTSTRAP_INSTALL_FATAL_ERROR"}},
        {"install end", [] { return ets().sendInstallEndEvent(); }, {"OQWX_BOOTSTRAP_INSTALL_END"}},
    };
    Refused();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // 0 is the answer for an event that was built, even though the filter then refused it; a
        // missing start gives 1 instead.
        EXPECT_EQ(row.build(), 0);
        EXPECT_EQ(Refused(), row.refused);
    }
    // The last Refused() cleared the log, so this holds only if nothing has been logged since.
    EXPECT_TRUE(log_.Lines().empty());
    // 15 rows leave 15 records although 17 names were refused, because a consent event counts once
    // here.
    EXPECT_EQ(ets().submittedEvents().size(), rows.size());

    // Nothing was queued, so the shut-down discards nothing and the service saw no request.
    EXPECT_EQ(AnalyticsFramework::ETSManager::getInstance()->pendingCount(), 0u);
    // The log is empty at this point, so the lines checked below come from the shut-down.
    ETSWrapper::destroyInstance();
    EXPECT_TRUE(log_.Has("Waiting for maximum 20 seconds before discarding all queued up events."));
    EXPECT_TRUE(log_.Has("Async thread is completed. Now exiting from function."));
    for (const auto& line : log_.Lines())
        EXPECT_EQ(line.message.find("Discarding"), std::string::npos) << line.message;
    // Read after the shut-down, so a request sent while the wrapper was ending would be counted
    // too.
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ETSWrapperTest, DownloadAndInstallEventsNeedTheirStart) {
    const VOZProgressRecord progress{};
    Refused();
    // None of these has its start yet. Each answers 1 and leaves no refused name, so the check on
    // the start comes before the filter.
    EXPECT_EQ(ets().sendDownloadRetryEvent("x"), 1);
    EXPECT_EQ(ets().sendDownloadEndEvent(progress), 1);
    EXPECT_EQ(ets().sendDownloadFatalErrorEvent("e", "s", true, progress), 1);
    EXPECT_EQ(ets().sendInstallEndEvent(), 1);
    EXPECT_EQ(ets().sendInstallFatalErrorEvent("e"), 1);
    EXPECT_EQ(Refused(), Names{});

    ets().sendDownloadStartEvent();
    ets().sendInstallStartEvent();
    // Drops the names of the two start events, so the next comparison sees only the retry.
    Refused();
    // A retry after the install's start is out of place.
    EXPECT_EQ(ets().sendDownloadRetryEvent("x"), 1);
    EXPECT_EQ(Refused(), Names{});
    // Unlike the retry, the download's end is still taken after the install has started.
    EXPECT_EQ(ets().sendDownloadEndEvent(progress), 0);
    EXPECT_EQ(Refused(), Names{"OQWX_BOOTSTRAP_DL_END"});
}

TEST_F(ETSWrapperTest, TheCarouselIsReportedOncePerKind) {
    Refused();
    ets().sendCarouselLoadEvent(true);
    ets().sendCarouselLoadEvent(true);
    ets().sendCarouselLoadEvent(false);
    ets().sendCarouselLoadEvent(false);
    // Four calls give two names: the repeat of each kind never gets to the filter. Both kinds
    // share one name, so the record below is what shows that one start and one end were kept.
    EXPECT_EQ(Refused(), (Names{"OQWX_SERVICE", "OQWX_SERVICE"}));
    const auto events = ets().submittedEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("eventType"), "pxb-carousel-load-start");
    EXPECT_EQ(events[1].at("eventType"), "pxb-carousel-load-end");
}

TEST_F(ETSWrapperTest, TheProxyModeEventIsTracedFirst) {
    Refused();
    ets().sendProxyModeEvent();
    // Reads the lines directly, since Refused() would skip the trace line and clear it. Exactly
    // two lines are expected, the trace and then the refusal.
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 10);
    EXPECT_EQ(lines[0].className, "ETSWrapper");
    EXPECT_EQ(lines[0].message, "Sending proxy ETS event : eventType : pxb-proxy-mode");
    EXPECT_EQ(lines[1].message, std::string(kRefusal) + "OQWX_SERVICE");
}

TEST_F(ETSWrapperTest, TheWrapperSetsUpTheFrameworkForTheProductionService) {
    auto* manager = AnalyticsFramework::ETSManager::getInstance();
    // This first ets() call builds the wrapper, which must happen before the manager's key, URL
    // and path are read below.
    const std::string id = ets().clientAppDescriptorId();
    EXPECT_EQ(manager->descriptorKey(id), "oqwx.oqwx_client.2.12.0.23");
    EXPECT_EQ(manager->url(), "https://ets.services.orvex.io");
    EXPECT_EQ(manager->path(), "/hsmessaging/rest");
    ets().setProxyCredentials("pu", "secret");
    EXPECT_EQ(ets().proxyUser(), "pu");
    // Checks the lines of every class, not just the wrapper's, for the password given above.
    for (const auto& line : log_.Lines())
        EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
}

TEST_F(ETSWrapperTest, TheEventRecordIsBounded) {
    // Three events over the limit push out e0, e1 and e2, so the oldest one left is e3 and the
    // newest is numbered kRecordLimit + 2.
    for (size_t i = 0; i < ETSWrapper::kRecordLimit + 3; ++i)
        ets().sendEvent("e" + std::to_string(i));
    const auto events = ets().submittedEvents();
    ASSERT_EQ(events.size(), ETSWrapper::kRecordLimit);
    EXPECT_EQ(events.front().at("eventType"), "e3");
    EXPECT_EQ(events.back().at("eventType"), "e" + std::to_string(ETSWrapper::kRecordLimit + 2));
}

}  // namespace
