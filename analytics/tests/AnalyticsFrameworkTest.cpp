// The analytics framework against an event-tracking fixture: event lists, acknowledgements,
// endpoints, the worker and the shut-down.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "analytics/AnalyticsFramework.h"
#include "analytics/ETSManager.h"
#include "foundation/XMLParser.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/TimeZoneScope.h"
#include "testing/support/Wait.h"

namespace {

using namespace AnalyticsFramework;
using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;

// Environment 7 uses this host, and so do 0 and 42, values without an endpoint of their own.
constexpr const char* kProductionHost = "ets.services.orvex.io";
constexpr const char* kRestPath = "/hsmessaging/rest";
// The test certificates are made for these names and Keys() maps each one to the fixture server,
// so a host that an endpoint row expects has to be listed here too.
const std::vector<std::string> kHosts = {kProductionHost, "stage-ets.services.orvex.io", "qa-ets.services.orvex.io",
                                         "dev-ets.services.orvex.io"};

std::string Query(const std::string& xml, const std::string& xpath) {
    XMLParser parser;
    std::string value;
    if (!parser.initWithXMLString(xml) || !parser.stringValueForXQuery(xpath, value)) return "<none>";
    return value;
}

// The guid goes into the attribute unescaped, so callers pass only text that is valid inside a
// quoted XML attribute.
std::string Ack(const std::string& guid) {
    return "<EventListAck><EventAck eventGuid=\"" + guid + "\"/></EventListAck>";
}

// A one-way latch between the test and the server's thread: once opened it stays open, so a Wait()
// that comes after Open() passes at once.
class Gate {
public:
    void Open() {
        {
            // The flag changes under the mutex, so a waiter cannot test it, miss the notification
            // and then sleep until the bound.
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // Runs on the fixture server's thread: a hang is recorded and the post goes on.
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wake-ups and a gate that is already open. On a timeout the
        // failure is only recorded, since a fatal assertion would end just this function and not
        // the test.
        if (!opened_.wait_for(lock, lumaris::testing::kWaitBound, [this] { return open_; }))
            ADD_FAILURE() << "gave up waiting for the test to open the gate of the first post";
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Runs the real framework against a local HTTPS server. Tests read the outcome from three records:
// the server's request log, the captured log lines and the pauses asked for between posts.
class AnalyticsFrameworkTest : public ::testing::Test {
protected:
    // Members are built in declaration order, whatever the order written here: Keys() reads home_,
    // pki_ and server_, so profile_ has to stay declared after them.
    AnalyticsFrameworkTest() : pki_(kHosts), server_(FixtureServer::Scheme::Https, &pki_), profile_(Keys()) {
        // By default the service acknowledges the event it was sent.
        server_.Route(kRestPath, [](const LoggedRequest& request) {
            return Answer::Status(200, Ack(Query(request.body, "/eventList/event/@eventGuid")));
        });
        Initialize(nullptr, 7, nullptr, nullptr);
        // Replaces the real wait before a repeated post with a note of its length, so the repeat
        // tests take no extra seconds. The lock is there because a send may also run on the worker
        // thread.
        ETSManager::getInstance()->setRetryPause([this](std::chrono::milliseconds pause) {
            std::lock_guard<std::mutex> lock(mutex_);
            pauses_.push_back(pause);
        });
        // EXPECT is used because a fatal assertion returns from its function, which GoogleTest
        // does not allow in a constructor.
        EXPECT_EQ(SetClientAppDescriptor(&descriptor_, "oqwx_client", "2.12.0.23", "oqwx"), 0);
    }
    ~AnalyticsFrameworkTest() override {
        // The worker may still be posting, so it is ended while the server can answer; stopping
        // the server first would leave those posts without a reply.
        Uninitialize();
        server_.Stop();
    }

    Json::Value Keys() {
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        for (const auto& host : kHosts)
            lumaris::testing::AddServiceHost(keys, host, server_);
        // Keeps what is written below the process home, such as workflow id files, inside this
        // test's temporary folder.
        keys["processHome"] = home_.Path();
        return keys;
    }

    // Needs descriptor_, which the constructor has filled in. The eventType set here is the
    // event's first attribute, a position the stamping test relies on.
    std::shared_ptr<AnalyticsData> Event(const std::string& id, const std::string& guid) {
        auto data = std::make_shared<AnalyticsData>(id, AnalyticsEvent(guid, descriptor_));
        data->event().setAttribute("eventType", "pxb-launch");
        return data;
    }

    // Posts on the calling thread, past the queue, so the request log can be checked as soon as it
    // returns. The result is 0, an HTTP status such as 500, or a negative code when nothing could
    // be posted.
    int32_t Send(AnalyticsData& data) { return ETSManager::getInstance()->send({&data}); }

    size_t PauseCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_.size();
    }

    // Declared first and so destroyed last: messages logged while the other members go away are
    // still captured.
    lumaris::testing::LogCapture log_;
    lumaris::testing::TempDir home_;
    lumaris::testing::TestPki pki_;
    FixtureServer server_;
    lumaris::testing::ProfileScope profile_;
    std::string descriptor_;
    // Guards pauses_, which the pause callback fills and the tests read.
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(AnalyticsFrameworkTest, AnAcknowledgedEventIsPostedOnceAsAnEventList) {
    const std::string guid = "5b1f0c2e-9d4a-4e7b-8c3f-1a2b3c4d5e6f";
    auto data = Event("e1", guid);
    ASSERT_EQ(Send(*data), 0);

    ASSERT_EQ(server_.RequestCount(), 1u);
    const LoggedRequest request = server_.Requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, kRestPath);
    EXPECT_EQ(request.query, "");
    // The connection goes to the local server, yet the header has to carry the public service
    // name.
    EXPECT_EQ(request.Header("Host"), kProductionHost);
    EXPECT_EQ(request.Header("Content-Type"), "text/xml");

    const std::string& body = request.body;
    EXPECT_EQ(Query(body, "count(/eventList/*)"), "1");
    EXPECT_EQ(Query(body, "/eventList/event/@eventGuid"), guid);
    EXPECT_EQ(Query(body, "/eventList/event/@key"), "oqwx.oqwx_client.2.12.0.23");
    EXPECT_EQ(Query(body, "/eventList/event/@eventType"), "pxb-launch");
    // Without reset this returns the id already stored or handed out, so asking after the send
    // gives the value that was stamped on the event.
    const std::string workflowId = GetWorkflowId(kWorkflowId, false);
    EXPECT_TRUE(IsBracedGuid(workflowId));
    EXPECT_EQ(Query(body, "/eventList/event/@pxbWorkflowID"), workflowId);
    EXPECT_TRUE(std::regex_match(Query(body, "/eventList/event/@TimeStamp"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
        << body;

    EXPECT_EQ(log_.WithText("ETS: Events sent successfully. Response Guid Matched").size(), 1u);
    EXPECT_FALSE(log_.Has("ETS: Events sent successfully but response didn't come; trying once again..."));
    EXPECT_EQ(PauseCount(), 0u);
}

TEST_F(AnalyticsFrameworkTest, AnEventWithoutItsAcknowledgementIsPostedTwice) {
    const std::string guid = "0f0e0d0c-0b0a-4908-8706-050403020100";
    // Five replies that do not count as an acknowledgement: another event's GUID, text that is not
    // XML, an EventAck without a GUID, an empty body, and a redirect that carries the right GUID
    // under status 302.
    const std::vector<Answer> answers = {
        Answer::Status(200, Ack("11111111-2222-4333-8444-555555555555")),
        Answer::Status(200, "not xml"),
        Answer::Status(200, "<EventListAck><EventAck/></EventListAck>"),
        Answer::Status(200, ""),
        Answer::Status(302, Ack(guid)).With("Location", "https://ets.services.orvex.io/elsewhere"),
    };
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        server_.ClearLog();
        log_.Clear();
        // The reply is queued twice because the second post would otherwise reach the default
        // route, which acknowledges it.
        server_.Enqueue(kRestPath, {answers[i], answers[i]});
        auto data = Event("e" + std::to_string(i), guid);
        // A missing acknowledgement is not an error for the caller: after the second try the event
        // is given up and the result is still 0.
        EXPECT_EQ(Send(*data), 0);

        const auto requests = server_.Requests();
        // Exactly two also shows that the redirect is not followed, since a request for its
        // Location would be logged as a third.
        ASSERT_EQ(requests.size(), 2u);
        // Equal bodies mean the event is stamped once, before the first post; a new TimeStamp for
        // the repeat would make them differ.
        EXPECT_EQ(requests[0].body, requests[1].body);
        // The pauses are not cleared between rounds and each round adds one, so the third answer
        // (i = 2) leaves 3.
        EXPECT_EQ(PauseCount(), i + 1);
        EXPECT_TRUE(log_.Has("ETS: Events sent successfully but response didn't come; trying once again..."));
        EXPECT_TRUE(log_.Has("ETS: Retrial also failed; Ignoring this event..."));
        EXPECT_FALSE(log_.Has("ETS: Events sent successfully. Response Guid Matched"));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto pause : pauses_)
        EXPECT_EQ(pause, std::chrono::seconds(1));
}

TEST_F(AnalyticsFrameworkTest, TheRepeatThatIsAcknowledgedEndsTheSending) {
    const std::string guid = "a0a1a2a3-b0b1-4c0c-8d0d-e0e1e2e3e4e5";
    // Only the first post gets this foreign GUID; the second falls through to the default route
    // and is acknowledged.
    server_.Enqueue(kRestPath, Answer::Status(200, Ack("99999999-2222-4333-8444-555555555555")));
    auto data = Event("e1", guid);
    EXPECT_EQ(Send(*data), 0);
    EXPECT_EQ(server_.RequestCount(), 2u);
    EXPECT_TRUE(log_.Has("ETS: Events sent successfully. Response Guid Matched"));
    EXPECT_FALSE(log_.Has("ETS: Retrial also failed; Ignoring this event..."));
}

TEST_F(AnalyticsFrameworkTest, AFailedPostIsNotRepeated) {
    server_.Enqueue(kRestPath, Answer::Status(500, "busy"));
    auto data = Event("e1", "c0c1c2c3-d0d1-4e0e-8f0f-a0a1a2a3a4a5");
    // The HTTP status itself becomes the result. Unlike a 200 without an acknowledgement, a 500
    // causes neither a pause nor a second post.
    EXPECT_EQ(Send(*data), 500);
    EXPECT_EQ(server_.RequestCount(), 1u);
    EXPECT_TRUE(log_.Has("SendEvent failed. HTTPConnectorResponse is : 500"));
    EXPECT_EQ(PauseCount(), 0u);
}

TEST_F(AnalyticsFrameworkTest, StampingReplacesTheTimeAndKeepsTheCallersWorkflowId) {
    auto data = Event("e1", "d0d1d2d3-e0e1-4f0f-8a0a-b0b1b2b3b4b5");
    data->event().setAttribute("TimeStamp", "earlier");
    data->event().setAttribute("pxbWorkflowID", "{CALLER}");
    data->event().setAttribute("step", "2");
    ASSERT_EQ(Send(*data), 0);
    // Sending changes the caller's own event. The old TimeStamp is taken out and the new one
    // appended, so it moves from second place to last, while pxbWorkflowID keeps its value and
    // moves up.
    const auto& attributes = data->event().attributes();
    ASSERT_EQ(attributes.size(), 4u);
    EXPECT_EQ(attributes[0].first, "eventType");
    EXPECT_EQ(attributes[1].first, "pxbWorkflowID");
    EXPECT_EQ(attributes[2].first, "step");
    EXPECT_EQ(attributes[3].first, "TimeStamp");
    EXPECT_NE(attributes[3].second, "earlier");
    EXPECT_EQ(data->event().key(), "oqwx.oqwx_client.2.12.0.23");
    const std::string body = server_.Requests().at(0).body;
    EXPECT_EQ(Query(body, "/eventList/event/@pxbWorkflowID"), "{CALLER}");
    EXPECT_EQ(Query(body, "/eventList/event/@TimeStamp"), attributes[3].second);
}

TEST_F(AnalyticsFrameworkTest, EventsThatCannotBeSentPostNothing) {
    // An empty list and a list holding a null both give -3; an unregistered descriptor gives -8
    // and an event that cannot be written as XML gives -6.
    EXPECT_EQ(ETSManager::getInstance()->send({}), -3);
    EXPECT_EQ(ETSManager::getInstance()->send({nullptr}), -3);

    AnalyticsData unknown("u", AnalyticsEvent("e0e1e2e3-f0f1-4a0a-8b0b-c0c1c2c3c4c5", "no-such-descriptor"));
    EXPECT_EQ(Send(unknown), -8);

    auto badName = Event("b", "f0f1f2f3-a0a1-4b0b-8c0c-d0d1d2d3d4d5");
    // Spaces are not allowed in an XML attribute name, so building the body fails before anything
    // is posted.
    badName->event().setAttribute("not a name", "x");
    EXPECT_EQ(Send(*badName), -6);
    EXPECT_TRUE(log_.Has("Error contructing raw xml to post to ets"));

    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(AnalyticsFrameworkTest, TheEnvironmentChoosesTheEndpoint) {
    struct Row {
        int32_t environment;
        const char* host;
        const char* query;
    };
    // Environments 3 and 5 share their hosts with 2 and 4 and differ only in the query. The last
    // two rows show that 0 and an unknown number fall back to production.
    const Row rows[] = {
        {1, "dev-ets.services.orvex.io", ""},   {2, "qa-ets.services.orvex.io", ""},
        {3, "qa-ets.services.orvex.io", "env=qa2"}, {4, "stage-ets.services.orvex.io", ""},
        {5, "stage-ets.services.orvex.io", "env=PR-Prod"}, {6, "stage-ets.services.orvex.io", ""},
        {7, kProductionHost, ""},                 {0, kProductionHost, ""},
        {42, kProductionHost, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.environment);
        server_.ClearLog();
        // Initializing again switches the endpoint for later sends, and the descriptor registered
        // by the constructor stays valid.
        Initialize(nullptr, row.environment, nullptr, nullptr);
        auto data = Event("e", "12345678-1234-4234-8234-123456789abc");
        ASSERT_EQ(Send(*data), 0);
        ASSERT_EQ(server_.RequestCount(), 1u);
        const LoggedRequest request = server_.Requests()[0];
        EXPECT_EQ(request.Header("Host"), row.host);
        EXPECT_EQ(request.path, kRestPath);
        EXPECT_EQ(request.query, row.query);
    }
}

TEST_F(AnalyticsFrameworkTest, DescriptorsAndCredentialsRefuseNullArguments) {
    std::string id = "unchanged";
    EXPECT_EQ(SetClientAppDescriptor(nullptr, "a", "1", "p"), -3);
    EXPECT_EQ(SetClientAppDescriptor(&id, nullptr, "1", "p"), -3);
    EXPECT_EQ(SetClientAppDescriptor(&id, "a", nullptr, "p"), -3);
    EXPECT_EQ(SetClientAppDescriptor(&id, "a", "1", nullptr), -3);
    // The refused calls leave the output text untouched.
    EXPECT_EQ(id, "unchanged");
    EXPECT_EQ(SetProxyCredentials(nullptr, "pw"), -3);
    EXPECT_EQ(SetProxyCredentials("user", nullptr), -3);
    EXPECT_EQ(SetProxyCredentials("user", "pw"), 0);

    // A descriptor is a lower-case GUID without braces, unlike a workflow id.
    EXPECT_TRUE(std::regex_match(descriptor_, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << descriptor_;
    EXPECT_EQ(ETSManager::getInstance()->descriptorKey(descriptor_), "oqwx.oqwx_client.2.12.0.23");
    std::string second;
    EXPECT_EQ(SetClientAppDescriptor(&second, "other", "1.0", "pre"), 0);
    EXPECT_NE(second, descriptor_);
    EXPECT_EQ(ETSManager::getInstance()->descriptorKey(second), "pre.other.1.0");
}

TEST_F(AnalyticsFrameworkTest, TheWorkerSendsQueuedEventsAndEndsWhenStopped) {
    auto first = Event("q1", "00000000-0000-4000-8000-000000000001");
    auto dropped = Event("q2", "00000000-0000-4000-8000-000000000002");
    // Marked before it is queued, because the worker may take an event as soon as it is in the
    // queue.
    dropped->setSendable(false);
    auto last = Event("q3", "00000000-0000-4000-8000-000000000003");
    ETSManager* manager = ETSManager::getInstance();
    ASSERT_TRUE(manager->queueEvent(first));
    ASSERT_TRUE(manager->queueEvent(dropped));
    ASSERT_TRUE(manager->queueEvent(last));
    EXPECT_FALSE(manager->queueEvent(nullptr));

    // Stopping lets the worker finish its queue.
    EXPECT_EQ(Uninitialize(), 0);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Query(requests[0].body, "/eventList/event/@eventGuid"), first->event().guid());
    EXPECT_EQ(Query(requests[1].body, "/eventList/event/@eventGuid"), last->event().guid());
    EXPECT_TRUE(log_.Has("Event with guid '00000000-0000-4000-8000-000000000001' is being sent"));
    EXPECT_TRUE(
        log_.Has("Event with guid '00000000-0000-4000-8000-000000000002' has been discarded. So it won't be sent"));
    EXPECT_TRUE(log_.Has("Waiting for the async thread to get the task completed"));
    EXPECT_TRUE(log_.Has("Async thread is completed. Now exiting from function."));
    EXPECT_TRUE(log_.Has("Cleaning up the event queue"));
}

TEST_F(AnalyticsFrameworkTest, ShutdownDiscardsWhatTheWorkerHasNotTaken) {
    // The first post is held until the gate opens (at the latest when the test ends), so the other
    // two stay queued.
    auto gate = std::make_shared<Gate>();
    // Opens the gate on every way out, including a failed ASSERT. It runs before the fixture's
    // destructor, whose Uninitialize() would otherwise wait for a worker still held in its post.
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->Open(); }
    } opener{gate};
    // The handler shares ownership of the gate, which therefore outlives the test body if the
    // server's thread is still using it.
    server_.Route(kRestPath, [gate](const LoggedRequest& request) {
        gate->Wait();
        return Answer::Status(200, Ack(Query(request.body, "/eventList/event/@eventGuid")));
    });
    ETSManager* manager = ETSManager::getInstance();
    ASSERT_TRUE(manager->queueEvent(Event("s1", "00000000-0000-4000-8000-00000000000a")));
    // Makes sure the worker has taken the first event before the others are queued; otherwise the
    // discarded count could be 3 instead of 2.
    ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(60)));
    ASSERT_TRUE(manager->queueEvent(Event("s2", "00000000-0000-4000-8000-00000000000b")));
    ASSERT_TRUE(manager->queueEvent(Event("s3", "00000000-0000-4000-8000-00000000000c")));
    // The event being posted still counts as pending: one in flight and two queued.
    EXPECT_EQ(manager->pendingCount(), 3u);

    // With a limit of 0 the queue is dropped at once, but the post in flight is left alone, so
    // pending goes from 3 to 1.
    EXPECT_EQ(Shutdown(0), 0);
    EXPECT_TRUE(log_.Has("Waiting for maximum 0 seconds before discarding all queued up events."));
    EXPECT_TRUE(log_.Has("Discarding all the queued up events. Total 2 events will be discared"));
    EXPECT_EQ(manager->pendingCount(), 1u);
    // Has to come before Uninitialize(), which waits for the worker held at this gate.
    gate->Open();
    EXPECT_EQ(Uninitialize(), 0);
    EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(AnalyticsFrameworkTest, ShutdownWithAnEmptyQueueDiscardsNothing) {
    EXPECT_EQ(Shutdown(20), 0);
    EXPECT_TRUE(log_.Has("Waiting for maximum 20 seconds before discarding all queued up events."));
    // Every line is searched because the discard message contains a count, so no single fixed text
    // would rule it out.
    for (const auto& line : log_.Lines())
        EXPECT_EQ(line.message.find("Discarding"), std::string::npos) << line.message;
    EXPECT_EQ(server_.RequestCount(), 0u);
}

// Uses no fixture: formatting a time needs neither the framework nor a server.
TEST(AnalyticsTimeStamp, LocalTimeWithMillisecondsAndAColonInTheOffset) {
    const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    struct Row {
        const char* zone;
        const char* text;
    };
    // POSIX zone texts count hours west of Greenwich, so "IST-5:30" is +05:30 and "EST5" is
    // -05:00. From 22:13:20 UTC, adding 5:30 passes midnight to 03:43:20 on the 15th, and taking
    // off 5 hours gives 17:13:20.
    const Row rows[] = {
        {"UTC0", "2023-11-14T22:13:20.123+00:00"},
        {"IST-5:30", "2023-11-15T03:43:20.123+05:30"},
        {"EST5", "2023-11-14T17:13:20.123-05:00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.zone);
        lumaris::testing::TimeZoneScope zone(row.zone);
        EXPECT_EQ(FormatTimeStamp(time), row.text);
    }
    lumaris::testing::TimeZoneScope utc("UTC0");
    // Seven milliseconds have to be padded to ".007"; unpadded, ".7" would read as 700.
    EXPECT_EQ(FormatTimeStamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(7))),
              "1970-01-01T00:00:00.007+00:00");
}

}  // namespace
