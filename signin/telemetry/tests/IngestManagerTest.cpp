// The ingest service end to end against the fake ingest service: start rules and settings, batches,
// special events, repeated credential reads, the queue limit, retries, the monitor and shutdown.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/folders/Profile.h"
#include "signin/http/HttpRequest.h"
#include "signin/platform/OSUtils.h"
#include "signin/telemetry/tests/IngestTestSupport.h"
#include "testing/support/FifoGuard.h"

namespace orvex::zol::internal::ingest_tests {
namespace {

// Adds to the common ingest fixture a checked start and access to the settings file that
// StartIngest reads. Tests write settings or change timing first and start the service afterwards.
class IngestManager : public IngestTest {
protected:
    void Start(int32_t mode = 1) {
        ZolIngestManager::StartIngest(mode);
        // A failed ASSERT here returns only from Start; the calling test is marked as failed but
        // goes on.
        ASSERT_TRUE(ZolIngestManager::IsIngestServiceRunning());
    }
    std::string SettingsFile() {
        std::string folder;
        // EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(OSUtils::GetLibraryZolFolderPath(folder), 0);
        return folder + "/ZOLClient_Ingest.zolconfig";
    }
    void WriteSettings(const std::string& text) {
        {
            // The inner block closes the stream, so the text is on disk before the file changes
            // owner and before a start reads it.
            std::ofstream out(SettingsFile(), std::ios::binary | std::ios::trunc);
            out << text;
        }
        // Run as root, the service accepts an opt-out only from root or the console user, so the
        // file is given to the latter.
        ASSERT_TRUE(signin_tests::GiveToConsoleUser(SettingsFile()));
    }
};

TEST_F(IngestManager, OnlyRuntimeModesOneAndFiveStart) {
    for (int32_t mode : {0, 2, 3, 4, 6}) {
        testhooks::ResetIngestManager();
        ZolIngestManager::StartIngest(mode);
        // A start that is refused leaves the state name "4", but the mode has still been stored in
        // the context.
        EXPECT_EQ(ZolIngestManager::GetStateName(), "4") << mode;
        EXPECT_EQ(ZolIngestContext::GetInstance()->GetRuntimeMode(), mode);
        EXPECT_FALSE(ZolIngestManager::IsIngestServiceRunning());
        // Without a running service even a special event is dropped at once instead of waiting for
        // a later start.
        ZolIngestManager::SubmitEvent(Special("dropped"));
        EXPECT_EQ(ZolIngestManager::QueueSize(), 0u) << mode;
    }
    for (int32_t mode : {1, 5}) {
        testhooks::ResetIngestManager();
        ZolIngestManager::StartIngest(mode);
        EXPECT_EQ(ZolIngestManager::GetStateName(), "Running") << mode;
        EXPECT_TRUE(ZolIngestManager::IsIngestServiceRunning());
        ZolIngestManager::Shutdown();
        EXPECT_EQ(ZolIngestManager::GetStateName(), "Shutdown");
    }
    // Nothing was posted: the refused modes dropped their event, and the two started services
    // never got one.
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(IngestManager, SettingsFileDisablesOrIsIgnored) {
    struct Case {
        std::string text;
        bool starts;
        const char* line;  // expected once, or null
    };
    // Numbers count as booleans: 2 disables, 0 does not. A value of another type, or a document
    // that is not an object, is logged as invalid and the service starts. Text that does not parse
    // is ignored without a line. In the last row the object is complete before the stray bytes,
    // and it still counts.
    const Case cases[] = {
        {R"({"disableIngestService": 2})", false, "StartIngest :  Ingest service is disabled"},
        {R"({"disableIngestService": true})", false, "StartIngest :  Ingest service is disabled"},
        {R"({"disableIngestService": false})", true, nullptr},
        {R"({"disableIngestService": 0})", true, nullptr},
        {R"({"disableIngestService": "yes"})", true, " LoadIngestSettings : Error - Ingest service config is invalid."},
        {R"([true])", true, " LoadIngestSettings : Error - Ingest service config is invalid."},
        {"not json", true, nullptr},
        {"", true, nullptr},
        {"{\"disableIngestService\": true}\xff trailing", false, "StartIngest :  Ingest service is disabled"},
    };
    for (const Case& c : cases) {
        testhooks::ResetIngestManager();
        // Logging is reset and the old log removed, so the counts below see only this row's lines.
        testhooks::ResetLibraryLogging();
        std::filesystem::remove(log_.DefaultLog());
        WriteSettings(c.text);
        ZolIngestManager::StartIngest(1);
        EXPECT_EQ(ZolIngestManager::IsIngestServiceRunning(), c.starts) << c.text;
        EXPECT_EQ(ZolIngestManager::GetStateName(), c.starts ? "Running" : "4") << c.text;
        for (const char* line : {"StartIngest :  Ingest service is disabled",
                                 " LoadIngestSettings : Error - Ingest service config is invalid."}) {
            // Both lines are counted in each row, so a row also fails when the other line turns
            // up; a null line means neither may appear.
            const bool expected = c.line && std::string(c.line) == line;
            EXPECT_EQ(LogLinesWith(line).size(), expected ? 1u : 0u) << c.text << " / " << line;
        }
        ZolIngestManager::Shutdown();
    }
}

TEST_F(IngestManager, OnlyARegularSettingsFileIsRead) {
    const std::string path = SettingsFile();
    std::filesystem::remove(path);
    // Opening a FIFO for reading blocks until a writer comes, so the start must recognise it
    // before opening it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // never opened: the start does not block
    {
        lumaris::testing::FifoGuard fifo(path);
        Start();
        ZolIngestManager::Shutdown();
        // Stopped only after the shutdown, so the guard has watched the whole run before it is
        // asked whether anything waited.
        fifo.Stop();
        EXPECT_FALSE(fifo.Waited()) << "the start waited on the settings FIFO";
    }
    std::filesystem::remove(path);
    // A link to a file that would disable the service is not followed.
    const std::string target = path + ".target";
    // Start asserts that the service runs, so following the link to this opt-out would fail the
    // test there.
    std::ofstream(target) << R"({"disableIngestService": true})";
    std::filesystem::create_symlink(target, path);
    Start();
    ZolIngestManager::Shutdown();
    std::filesystem::remove(path);
    std::filesystem::remove(target);
}

// Root reads the settings as the console user and takes an opt-out of theirs or of root's (a regular
// file with one link, at the name itself); anything else is no file, and the events are posted.
TEST_F(IngestManager, AnOptOutOfThePersonOrOfRootTurnsThePostsOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files belong to other users";
    const auto user = lumaris::platform::Profile::Current()->GetConsoleUser();
    // If the console user were root, the first two rows would test the same owner.
    ASSERT_TRUE(user && user->uid != 0);
    enum class At { Name, LinkToOther, SecondLinkAsOther };
    struct Case {
        const char* what;
        At at;
        uid_t owner;
        size_t posts;
    };
    // posts is 0 where the opt-out is accepted and 1 where the file is treated as absent.
    const Case cases[] = {
        {"root's file", At::Name, 0, 0},
        {"the person's file", At::Name, user->uid, 0},
        {"another user's file", At::Name, 3002, 1},
        {"a link to root's file elsewhere", At::LinkToOther, 0, 1},
        {"root's file with a second link", At::SecondLinkAsOther, 0, 1},
    };
    const std::string path = SettingsFile();
    const std::string other = path + ".other";
    for (const Case& c : cases) {
        testhooks::ResetIngestManager();
        // Both names are removed first. The fourth row leaves a symbolic link at path, and the
        // fifth row's text would otherwise be written through it into the other file.
        std::filesystem::remove(path);
        std::filesystem::remove(other);
        const std::string file = c.at == At::LinkToOther ? other : path;
        std::ofstream(file) << R"({"disableIngestService": true})";
        // The owner is set on the file that holds the text, before a second name is made for it.
        ASSERT_EQ(::lchown(file.c_str(), c.owner, c.owner), 0) << c.what;
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << c.what;  // readable by the person
        if (c.at == At::LinkToOther) ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0) << c.what;
        // A hard link raises the file's link count to 2, which is enough to refuse it although
        // root owns it.
        if (c.at == At::SecondLinkAsOther) ASSERT_EQ(::link(path.c_str(), other.c_str()), 0) << c.what;
        // The server keeps the requests of earlier rows, so each row measures the difference.
        const size_t before = server_.Requests().size();
        ZolIngestManager::StartIngest(1);
        ZolIngestManager::SubmitEvent(Special(c.what));
        // A running service posts the special event at once: awaited, so that no post comes late.
        if (ZolIngestManager::IsIngestServiceRunning())
            EXPECT_TRUE(server_.WaitForRequests(before + 1, std::chrono::seconds(60))) << c.what;
        ZolIngestManager::Shutdown();
        EXPECT_EQ(server_.Requests().size() - before, c.posts) << c.what;
    }
    std::filesystem::remove(path);
    std::filesystem::remove(other);
}

TEST_F(IngestManager, ASecondStartWhileRunningChangesNothing) {
    Start(1);
    ZolIngestManager::StartIngest(3);
    EXPECT_TRUE(ZolIngestManager::IsIngestServiceRunning());
    EXPECT_EQ(ZolIngestManager::GetStateName(), "Running");
    // The second call must not store its mode 3 either, or the context would disagree with the
    // service that is running.
    EXPECT_EQ(ZolIngestContext::GetInstance()->GetRuntimeMode(), 1);
    ZolIngestManager::SubmitEvent(Special("s"));
    EXPECT_EQ(Tags(AwaitRequests(1)[0]), std::vector<std::string>{"s"});
}

TEST_F(IngestManager, FullBatchesGoAtOnceAndTheRestWaitsForASpecialEvent) {
    Start();
    // 23 events make two full batches of ten, e0 to e9 and e10 to e19, and leave three.
    for (int i = 0; i < 23; ++i) ZolIngestManager::SubmitEvent(Event("e" + std::to_string(i)));
    auto requests = AwaitRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Tags(requests[0]), Range("e", 0, 10));
    EXPECT_EQ(Tags(requests[1]), Range("e", 10, 20));
    // The three left wait in a partial batch; a special event takes them along at the next pass.
    ZolIngestManager::SubmitEvent(Special("s"));
    requests = AwaitRequests(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Tags(requests[2]), (std::vector<std::string>{"e20", "e21", "e22", "s"}));
}

TEST_F(IngestManager, APartialBatchGoesOnceItsWaitHasPassed) {
    // Set before the start, so the first pass already uses the short wait. No special event is
    // sent here, so only the elapsed wait can release the three events.
    SetTiming([](ZolIngestTiming& t) { t.partialBatchWait = std::chrono::milliseconds(100); });
    Start();
    for (int i = 0; i < 3; ++i) ZolIngestManager::SubmitEvent(Event("e" + std::to_string(i)));
    auto requests = AwaitRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Tags(requests[0]), Range("e", 0, 3));
}

TEST_F(IngestManager, RepeatedCredentialReadsAreStrippedUntilTheQueueRanEmpty) {
    // The held answer keeps the task busy with "gate" while the rest is queued, so how the events
    // fall into batches does not depend on timing.
    server_.Enqueue(IngestAnswer::Held());
    Start();
    ZolIngestManager::SubmitEvent(Special("gate"));
    AwaitRequests(1);
    // Queued while the task waits on the held post: the next batch reports both kinds of reads,
    // the one after loses its repeats.
    std::vector<std::shared_ptr<ZolIngestEvent>> events{Event("p1", 410), Event("x1", 411)};
    // p1, x1 and a0 to a7 make exactly ten events, which fills the first batch; what follows
    // belongs to the next one.
    for (int i = 0; i < 8; ++i) events.push_back(Event("a" + std::to_string(i)));
    events.push_back(Event("p2", 410));
    // x1 had subtype 411 and this one has 412. Both are proxy reads, so it counts as a repeat
    // although the subtype differs.
    events.push_back(Event("x2", 412));
    // Subtype 415 is neither kind of read, so this event survives the stripping.
    events.push_back(Event("b0", 415));
    for (auto& event : events) ZolIngestManager::SubmitEvent(event);
    server_.Release();
    auto requests = AwaitRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> first{"p1", "x1"};
    for (int i = 0; i < 8; ++i) first.push_back("a" + std::to_string(i));
    EXPECT_EQ(Tags(requests[1]), first);
    // p2 and x2 are gone from the waiting batch; a special event sends it.
    ZolIngestManager::SubmitEvent(Special("s1"));
    requests = AwaitRequests(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Tags(requests[2]), (std::vector<std::string>{"b0", "s1"}));
    // Once the task has waited on an empty queue, reads are reported again.
    ASSERT_TRUE(testhooks::AwaitIngestIdle(std::chrono::seconds(60)));
    // A principal read again, and special, so it is posted without waiting for a full batch. Its
    // arrival shows that the memory of reported reads was cleared.
    ZolIngestManager::SubmitEvent(Special("p3", 410));
    requests = AwaitRequests(4);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(Tags(requests[3]), std::vector<std::string>{"p3"});
}

TEST_F(IngestManager, AFullQueueDropsItsOldest) {
    // With the task stuck on this post nobody empties the queue, so its size and front can be
    // checked exactly.
    server_.Enqueue(IngestAnswer::Hang());
    Start();
    ZolIngestManager::SubmitEvent(Special("in-flight"));
    AwaitRequests(1);  // the task now waits on a post that is never answered
    // The in-flight event has already left the queue. Of q0 to q1001 only q0 is dropped, so 1001
    // events remain, with q1 in front.
    for (int i = 0; i < 1002; ++i) ZolIngestManager::SubmitEvent(Event("q" + std::to_string(i)));
    EXPECT_EQ(ZolIngestManager::QueueSize(), kMaxIngestQueue);
    auto oldest = ZolIngestManager::PopEvent();
    ASSERT_TRUE(oldest);
    Json::Value json;
    ASSERT_TRUE(oldest->GetJson(json));
    EXPECT_EQ(json["data"]["test.tag"].asString(), "q1");
}

TEST_F(IngestManager, ABatchThatFailsInTransportOrIsNotAcceptedIsPostedAgain) {
    // Three failures of different kinds, fewer than the number of attempts, so the fourth post
    // still carries the batch and is accepted.
    server_.Enqueue(IngestAnswer::Status(502));
    server_.Enqueue(IngestAnswer::Close());
    // A redirect to another origin is not followed; the events were not taken.
    server_.Enqueue(IngestAnswer::Status(307).With("Location", "http://127.0.0.2:9/ingest"));
    Start();
    ZolIngestManager::SubmitEvent(Special("s"));
    auto requests = AwaitRequests(4);
    ASSERT_EQ(requests.size(), 4u);
    // Each attempt sends the same body, with the same event GUIDs and times, so a repeat can be
    // recognised as the same events.
    for (const auto& request : requests) EXPECT_EQ(request.body, requests[0].body);
    EXPECT_EQ(Tags(requests[3]), std::vector<std::string>{"s"});
    // One line for each failed attempt; the fourth succeeds and adds none.
    EXPECT_EQ(LogLinesWith("ProcessZolIngestEvents :  Ingest manager encountered HTTP request error. Retrying...").size(),
              3u);
    // The dropped connection got no answer, and its line says so.
    EXPECT_EQ(LogLinesWith("SendHttpRequestSync: Request complete, request status 3, no HTTP answer").size(), 1u);
}

// Only a 2xx to the POST that carried the batch delivers it: a 301, 302 or 303 to a path of the same
// origin would be repeated as a GET without the batch, so it is the answer, and the batch is posted
// again; a 307 or 308 carries the batch on to the new path.
TEST_F(IngestManager, ARedirectDeliversTheBatchOnlyWhenItCarriesIt) {
    struct Case {
        int code;
        bool carried;
    };
    for (const Case& c : {Case{301, false}, Case{302, false}, Case{303, false}, Case{307, true}, Case{308, true}}) {
        SCOPED_TRACE(c.code);
        // Requests pile up over the five rounds, so each round counts from here.
        const size_t before = server_.Requests().size();
        // The previous round ended with a shutdown; a reset manager starts each code from the same
        // state.
        testhooks::ResetIngestManager();
        server_.Enqueue(IngestAnswer::Status(c.code).With("Location", "/moved"));
        Start();
        ZolIngestManager::SubmitEvent(Special("s"));
        auto requests = AwaitRequests(before + 2);
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before + 1].method, "POST");
        // The second request has a different origin in each case: after 307 or 308 it is the
        // redirect being followed to the new path, after the other codes it is the service's own
        // retry to the old one.
        EXPECT_EQ(requests[before + 1].path, c.carried ? "/moved" : "/ingest");
        EXPECT_EQ(requests[before + 1].body, requests[before].body);
        EXPECT_EQ(Tags(requests[before + 1]), std::vector<std::string>{"s"});
        // The next batch holds only what came after: the first was delivered by the second request.
        ZolIngestManager::SubmitEvent(Special("next"));
        requests = AwaitRequests(before + 3);
        ASSERT_EQ(requests.size(), before + 3);
        EXPECT_EQ(Tags(requests[before + 2]), std::vector<std::string>{"next"});
        ZolIngestManager::Shutdown();
    }
    // The text ends in "30" and so matches any of the five codes. A count of 3 therefore also
    // shows that 307 and 308 were not logged as refusals.
    EXPECT_EQ(LogLinesWith("PostZolIngestEventToVantrel : Error - Submit ingest event not accepted, HTTP status 30").size(),
              3u);
    // The HTTP layer's line names the answer's status, not the request's own.
    for (int code : {301, 302, 303})
        EXPECT_EQ(LogLinesWith("SendHttpRequestSync: Request complete, request status 0, HTTP status " +
                               std::to_string(code)).size(),
                  1u)
            << code;
    EXPECT_TRUE(LogLinesWith("received status").empty());
}

TEST_F(IngestManager, ABatchIsDroppedAfterItsLastAttempt) {
    // As many refusals as there are attempts; the next request gets the server's normal answer.
    for (int i = 0; i < kRetryAttempts; ++i) server_.Enqueue(IngestAnswer::Status(503));
    Start();
    ZolIngestManager::SubmitEvent(Special("s"));
    AwaitRequests(kRetryAttempts);
    ZolIngestManager::SubmitEvent(Special("next"));
    auto requests = AwaitRequests(kRetryAttempts + 1);
    ASSERT_EQ(requests.size(), size_t(kRetryAttempts + 1));
    // Had the first batch been tried once more, this request would carry "s".
    EXPECT_EQ(Tags(requests.back()), std::vector<std::string>{"next"});
    // The number 5 is part of the expected text, so it must be changed together with
    // kRetryAttempts.
    EXPECT_EQ(LogLinesWith("ProcessZolIngestEvents : Error - Ingest batch of 1 events dropped after 5 failed attempts")
                  .size(),
              1u);
}

TEST_F(IngestManager, AnErrorAnswerDropsTheBatchAtOnce) {
    // This answer carries an error-response body. Unlike the plain 502 and 503 answers in the
    // tests above, it ends the batch after one attempt.
    server_.Enqueue(IngestAnswer::Status(409, R"({"error-response":{"message":"Quota"}})"));
    Start();
    ZolIngestManager::SubmitEvent(Special("refused"));
    AwaitRequests(1);
    ZolIngestManager::SubmitEvent(Special("accepted"));
    auto requests = AwaitRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    // The second request holds only the new event, so the refused one was not kept.
    EXPECT_EQ(Tags(requests[1]), std::vector<std::string>{"accepted"});
    // Matched exactly as the service writes it, with its spelling and double space.
    EXPECT_EQ(LogLinesWith("ProcessZolIngestEvents : Error - Ingest manager  ecounter server error.").size(), 1u);
}

TEST_F(IngestManager, WithoutAnEndpointTheBatchIsDroppedAtOnce) {
    Configure("");
    Start();
    ZolIngestManager::SubmitEvent(Special("nowhere"));
    // Waited for before the endpoint returns; otherwise "nowhere" could still be posted with the
    // new address.
    ASSERT_TRUE(AwaitLogLine("ProcessZolIngestEvents : Error - No ingest endpoint for this environment, 1 events dropped"));
    // The endpoint is changed while the service runs, and the next batch uses it without a
    // restart.
    Configure(IngestUrl());
    ZolIngestManager::SubmitEvent(Special("after"));
    auto requests = AwaitRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Tags(requests[0]), std::vector<std::string>{"after"});
    // A missing endpoint does not count as a failed attempt, so no retries are spent on it.
    EXPECT_TRUE(LogLinesWith("Retrying...").empty());
}

TEST_F(IngestManager, AnExceptionInAPassIsLoggedAndTheLoopGoesOn) {
    // Creating the request throws, so the exception starts inside a pass on the service's thread.
    // Left uncaught there it would end the whole process.
    SetZolIngestHttpTransport({[](const std::string&, const KeyValueList&, const std::string&, const std::string&,
                                  const std::string&) -> std::shared_ptr<HttpRequest> {
                                   throw std::runtime_error("no transport today");
                               },
                               [](HttpRequest&, HttpRestResponseData&, uint32_t) { return HTTP_REQUEST_UNKNOWN; }});
    Start();
    ZolIngestManager::SubmitEvent(Special("lost"));
    // The working transport returns only after this line; otherwise "lost" could be posted by it.
    EXPECT_TRUE(AwaitLogLine("ProcessZolIngestEvents : Error - Ingest pass failed, batch dropped: no transport today"));
    InstallSigninProviders();
    SetZolTelemetrySink(nullptr);
    ZolIngestManager::SubmitEvent(Special("kept"));
    auto requests = AwaitRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Tags(requests[0]), std::vector<std::string>{"kept"});
    EXPECT_TRUE(ZolIngestManager::IsIngestServiceRunning());
}

TEST_F(IngestManager, ABatchWithoutAnyWritableEventPostsNothing) {
    // Clears the auth id, so the event has no identity, GetJson returns false and the batch has
    // nothing to send.
    ZolIngestContext::GetInstance()->SetAuthIdFromUserProfileJson("{}");
    Start();
    ZolIngestManager::SubmitEvent(Special("anonymous"));
    ASSERT_TRUE(AwaitLogLine(
        "ProcessZolIngestEvents : Error - Ingest manager  encounter message body error. Request body is empty"));
    // Set only once the line above is logged, because the identity is read when the event is
    // written and "anonymous" would otherwise pass.
    ZolIngestContext::GetInstance()->SetAuthIdFromUserProfileJson(R"({"authId":"U1"})");
    // An event the writer cannot take costs only itself.
    ZolIngestManager::SubmitEvent(std::make_shared<TaggedEvent>(400, "throws", false, true));
    ZolIngestManager::SubmitEvent(Special("named"));
    auto requests = AwaitRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Tags(requests[0]), std::vector<std::string>{"named"});
}

TEST_F(IngestManager, TheMonitorPostsSummariesOfTheCountedSuccesses) {
    // Both waits are shortened: one decides how often the monitor looks at the counter, the other
    // how long its summary events stay in a partial batch.
    SetTiming([](ZolIngestTiming& t) {
        t.monitorPeriod = std::chrono::milliseconds(20);
        t.partialBatchWait = std::chrono::milliseconds(20);
    });
    RecordSuccessfulEvent(447, 4);  // lost: the service is not running yet
    Start();
    RecordSuccessfulEvent(5, 1);  // a kind the monitor does not handle
    for (int i = 0; i < 3; ++i) RecordSuccessfulEvent(447, 4);
    RecordSuccessfulEvent(101, 3);
    RecordSuccessfulEvent(101, 3);
    // Passes may split the counts; their sums arrive.
    std::map<std::string, uint64_t> sums;
    // DecryptData stands at 3 and not 4, because the success recorded before the start is lost.
    const std::map<std::string, uint64_t> expected{{"DecryptData", 3}, {"GetTavProfile", 2}};
    // Reads one more request in each round and adds up its counts, since 3 may arrive as 1 and 2.
    // It ends when the sums match or when no further request arrives in time.
    for (size_t n = 1; sums != expected; ++n) {
        auto requests = AwaitRequests(n);
        if (requests.size() < n) break;
        const Json::Value root = ParseJson(requests[n - 1].body);
        for (const Json::Value& event : root["events"])
            sums[event["data"]["event.subcategory"].asString()] +=
                std::stoull(event["data"]["event.count"].asString());
    }
    EXPECT_EQ(sums, expected);
    // The line appears once although the monitor runs every 20 ms: the unhandled count is taken on
    // the first pass, as the next check shows, so later passes find nothing.
    EXPECT_EQ(LogLinesWith("MonitorSuccessEventsThread : Error - Ingest Workflow not handled: 1.").size(), 1u);
    EXPECT_EQ(ZolIngestSuccessCounter::GetInstance()->TakeCount(5), 0u);
}

TEST_F(IngestManager, ThreadsAreNamedAfterTheirTasks) {
    Start();
    std::set<std::string> names;
    // Linux lists each thread of the process here, and its comm file holds at most 15 characters.
    // "com.orvex.zol-P" is exactly 15 long, so only the first letter of the task's name is left.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.insert(name);
    }
    // The library's prefix, then the task's name: "com.orvex.zol-ProcessZolIngestEvents-<id>" cut.
    EXPECT_EQ(names.count("com.orvex.zol-P"), 1u);
    // The monitor thread, told apart from the event task by that one letter. The names are in a
    // set, so this shows that the name exists, not how many threads carry it.
    EXPECT_EQ(names.count("com.orvex.zol-M"), 1u);
}

TEST_F(IngestManager, ShutdownSendsOnlyTheSpecialEventsInOneClosingPost) {
    server_.Enqueue(IngestAnswer::Hang());
    Start();
    ZolIngestManager::SubmitEvent(Special("s0"));
    AwaitRequests(1);
    // Queued behind the hanging post. Ordinary events are given up at shutdown, while special ones
    // are collected for the closing post.
    for (int i = 0; i < 5; ++i) ZolIngestManager::SubmitEvent(Event("o" + std::to_string(i)));
    for (int i = 1; i <= 3; ++i) ZolIngestManager::SubmitEvent(Special("s" + std::to_string(i)));
    ZolIngestManager::Shutdown();  // the hanging post is cancelled, then the closing post goes
    ZolIngestManager::SubmitEvent(Special("late"));
    // An event handed over after the shutdown is dropped, not queued for a later start.
    EXPECT_EQ(ZolIngestManager::QueueSize(), 0u);
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // s0 was in the cancelled post, so it is sent again, ahead of the special events that were
    // still queued.
    EXPECT_EQ(Tags(requests[1]), (std::vector<std::string>{"s0", "s1", "s2", "s3"}));
    EXPECT_EQ(LogLinesWith("PostZolIngestEventToVantrel : Error - Submit ingest event Failed with Error code: 7").size(),
              1u);
    auto lines = signin_tests::LinesOf(log_.DefaultLog());
    auto at = [&](const std::string& text) {  // the last line holding the text
        // Counts down with the test before the decrement, so the unsigned index stops at 0 without
        // wrapping.
        for (size_t i = lines.size(); i-- > 0;)
            if (lines[i].find(text) != std::string::npos) return i;
        // The size stands for "not found", a value greater than any index.
        return lines.size();
    };
    // The special events must be picked out before the queue is cleared, or they would be cleared
    // with the rest.
    EXPECT_LT(at("ProcessSpecialEventBeforeClose : Ingest - Checking & Processing for Special Events"),
              at("CleanEventQ : Cleared Ingest Event"));
    // Needed besides the comparison above, which would also hold if the clearing line were missing
    // and its position were the size.
    EXPECT_LT(at("CleanEventQ : Cleared Ingest Event"), lines.size());
    EXPECT_LT(at("Shutdown :  Ingest manager shutdown."), lines.size());
}

TEST_F(IngestManager, ShutdownWithAServiceThatNeverAnswersEnds) {
    // The first hang catches the running post, the second the closing one, so neither gets an
    // answer.
    server_.Enqueue(IngestAnswer::Hang());
    server_.Enqueue(IngestAnswer::Hang());
    // Bounds how long Shutdown can be held up by the closing post; set before the start.
    SetTiming([](ZolIngestTiming& t) { t.closingPostTimeoutSeconds = 1; });
    Start();
    ZolIngestManager::SubmitEvent(Special("s0"));
    AwaitRequests(1);
    ZolIngestManager::Shutdown();  // cancelled after the delay; the closing post ends by its time-out
    // The closing post reaches the server unless its one second ran out before it was sent.
    EXPECT_GE(server_.Requests().size(), 1u);
    EXPECT_LE(server_.Requests().size(), 2u);
    // Only the cancelled post logs code 7. The closing post that runs out of time does not add a
    // second such line.
    EXPECT_EQ(LogLinesWith("PostZolIngestEventToVantrel : Error - Submit ingest event Failed with Error code: 7").size(),
              1u);
    EXPECT_FALSE(ZolIngestManager::IsIngestServiceRunning());
}

TEST_F(IngestManager, HandOversRacingShutdownNeverStartAnotherService) {
    for (int round = 0; round < 5; ++round) {
        // Started again from the state "Shutdown" without a reset, so each round also shows that a
        // stopped manager can be started anew.
        Start();
        std::atomic<bool> stop{false};
        std::atomic<int> ready{0};
        std::vector<std::thread> submitters;
        for (int t = 0; t < 4; ++t)
            submitters.emplace_back([&] {
                // Counted so that the shutdown begins only when all four threads are running;
                // otherwise it could finish before any of them submits.
                ++ready;
                while (!stop.load()) ZolIngestManager::SubmitEvent(Event("r"));
            });
        while (ready.load() < 4) std::this_thread::yield();
        ZolIngestManager::Shutdown();
        // Set after Shutdown has returned, so events keep arriving before, during and after it.
        stop = true;
        for (auto& thread : submitters) thread.join();
        // Checked after the threads have ended, when no late submit can change the result: none
        // may have restarted the service or left an event in the queue.
        EXPECT_FALSE(ZolIngestManager::IsIngestServiceRunning());
        EXPECT_EQ(ZolIngestManager::QueueSize(), 0u);
        EXPECT_EQ(ZolIngestManager::GetStateName(), "Shutdown");
    }
}

}  // namespace
}  // namespace orvex::zol::internal::ingest_tests
