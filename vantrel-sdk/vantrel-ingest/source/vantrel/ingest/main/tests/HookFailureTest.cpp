// The host's hooks failing through the public functions: no hooks, a new-session hook that gives
// nothing, a failed completion reaching the session, over a scripted host and the reference host.
#include <atomic>
#include <thread>

#include "vantrel/core/transfer/HostHttp.h"
#include "vantrel/ingest/main/tests/InstanceFixture.h"
#include "vantrel/vantrel.h"

namespace instance_test {
namespace {

constexpr const char* kEvent = R"({"event.workflow":"Test","event.subcategory":"Unit","event.type":"click","event.subtype":"one"})";

// Falls back to its poller (no notifications), which reports online.
class PollingMonitor : public vantrel::NetworkMonitor {
public:
    // The poller is released here because, once the base destructor runs, queryState() no longer
    // resolves to this class.
    ~PollingMonitor() override { releasePoller(); }
    vantrel::NetworkState queryState() override { return vantrel::NetworkState::online; }

protected:
    bool startImpl() override { return false; }
    void stopImpl() override {}
};

// The scripted host: new sessions refused or passed to the reference host; sends completed with
// a failure inside the hook.
struct ScriptedHost {
    // The hooks are plain functions without a pointer to a test object, so their state is static.
    // The fixture's constructor resets it for each test; the counters are atomic because the SDK
    // may call the hooks from its own threads.
    static std::atomic<int> newSessionCalls;
    static std::atomic<bool> refuseSessions;
    static std::atomic<int> sends;
    // Not atomic, so it is set in the fixture's constructor, before a test installs newSession.
    static vantrel_http_new_session_callback reference;

    static vantrel_http_session_handle newSession() {
        // Refused calls count as well, which lets a test see that the hook was asked again.
        ++newSessionCalls;
        return refuseSessions.load() ? nullptr : reference();
    }
    // Reports the whole failure before it returns: the status line and the completion both run
    // inside this call, so the SDK must cope with a request that is over before its send hook has
    // come back.
    static vantrel_http_error failingSend(vantrel_http_session_handle session, uint32_t, const char*, int32_t,
                                          vantrel_http_request_context context, uint64_t* id) {
        ++sends;
        *id = 1;
        // As the installer's transport reports a failure without an answer: a made-up status first.
        vantrel_http_onStatusLine(session, "HTTP/1.1", 500, "", context);
        vantrel_http_onCompletion(session, VANTREL_HTTP_ERROR_UNKNOWN, "scripted transport failure", context);
        // The hook itself succeeded; the failure travels through the completion alone.
        return VANTREL_HTTP_ERROR_NONE;
    }
};
std::atomic<int> ScriptedHost::newSessionCalls{0};
std::atomic<bool> ScriptedHost::refuseSessions{false};
std::atomic<int> ScriptedHost::sends{0};
vantrel_http_new_session_callback ScriptedHost::reference = nullptr;

class HookFailureTest : public InstanceTest {
public:
    HookFailureTest()
        : referenceNewSession_(vantrel::transfer::hook::getNewSessionCallback()),
          referenceSend_(vantrel::transfer::hook::getSendRequestCallback()) {
        // A session whose monitor runs a poller, so that a transfer error shows as a new poll.
        session_->shutdown();
        monitor_ = nullptr;
        session_ = std::make_shared<SessionImpl>(std::make_unique<PollingMonitor>());
        vantrel::Session::install(session_);
        ScriptedHost::reference = referenceNewSession_;
        ScriptedHost::newSessionCalls = 0;
        ScriptedHost::refuseSessions = false;
        ScriptedHost::sends = 0;
        // Each test begins without a new-session hook and installs the one it needs. The reference
        // hooks were saved by the initialisers above, before this line clears one of them.
        vantrel_http_setNewSessionCallback(nullptr);
    }
    // The session ends first, so that it no longer uses the hooks while they are swapped. They are
    // global to the process: without the restore the next test would start with this one's.
    ~HookFailureTest() override {
        session_->shutdown();
        vantrel_http_setNewSessionCallback(referenceNewSession_);
        vantrel_http_setSendRequestCallback(referenceSend_);
    }

    // Leaves one anon event stored and the anon line On, so the flush that follows has something
    // to post. The event is submitted before going online, and the instance is reached by casting
    // the public handle straight back.
    void* StartOnline() {
        EXPECT_EQ(vantrel_setIngestConfig(kGuid, VANTREL_ENVIRONMENT_STAGE, "hooks", "hook-test-key", 0, 0, 0), 0);
        void* handle = nullptr;
        EXPECT_EQ(vantrel_ingest_start(kGuid, nullptr, &Statuses::callback, &handle), 0);
        instance_ = static_cast<IngestInstanceImpl*>(handle);
        EXPECT_EQ(vantrel_ingest_submitEvent(handle, kEvent, 1, 0, -1), 0);
        EXPECT_EQ(vantrel_online(), 0);
        WaitForState(PipelineKind::anon, State::On);
        return handle;
    }
    // Finds the text anywhere in a line, where messagesStartingWith looks only at the start of the
    // message.
    bool Logged(const std::string& text) {
        for (const auto& line : log_->lines())
            if (line.line.find(text) != std::string::npos) return true;
        return false;
    }
    size_t PollerStarts() { return log_->messagesStartingWith("Starting network poller").size(); }

    vantrel_http_new_session_callback referenceNewSession_;
    vantrel_http_send_request_callback referenceSend_;
};

TEST_F(HookFailureTest, WithoutHooksNoEngineIsMadeEventsStayStoredAndOnceSetTheNextFlushPosts) {
    void* handle = StartOnline();
    // Without a callback the flush reports its result as the return value: 7 for the missing hook,
    // and the event must still be stored afterwards.
    EXPECT_EQ(vantrel_ingest_flush(handle, nullptr, nullptr), 7);
    EXPECT_TRUE(Logged("http new session callback not set"));
    EXPECT_EQ(Stored(PipelineKind::anon), 1u);
    EXPECT_TRUE(server_.Requests().empty());

    // The earlier failure must not stick: the same instance, with no restart, picks up the hook at
    // its next flush.
    vantrel_http_setNewSessionCallback(referenceNewSession_);
    EXPECT_EQ(vantrel_ingest_flush(handle, nullptr, nullptr), 0);
    EXPECT_EQ(Stored(PipelineKind::anon), 0u);
    ASSERT_FALSE(server_.Requests().empty());
}

TEST_F(HookFailureTest, ANewSessionHookGivingNothingFailsWith8AndIsAskedAgainAtTheNextNeed) {
    void* handle = StartOnline();
    ScriptedHost::refuseSessions = true;
    vantrel_http_setNewSessionCallback(&ScriptedHost::newSession);
    EXPECT_EQ(vantrel_ingest_flush(handle, nullptr, nullptr), 8);
    EXPECT_TRUE(Logged("failed to create http session"));
    // Only a lower bound is checked, since a retry of the batch may ask the hook besides the flush
    // itself.
    const int asked = ScriptedHost::newSessionCalls.load();
    EXPECT_GE(asked, 1);
    EXPECT_EQ(vantrel_ingest_flush(handle, nullptr, nullptr), 8);
    EXPECT_GT(ScriptedHost::newSessionCalls.load(), asked) << "asked again";
    EXPECT_EQ(Stored(PipelineKind::anon), 1u);

    ScriptedHost::refuseSessions = false;
    // A retry of the refused batch may still be under way (18) on a busy machine; the flush after it posts.
    int flushed = vantrel_ingest_flush(handle, nullptr, nullptr);
    // Waits at most 400 times 25 ms, about 10 seconds, and only on 18; another code ends the loop
    // at once and is judged below.
    for (int i = 0; i < 400 && flushed == 18; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        flushed = vantrel_ingest_flush(handle, nullptr, nullptr);
    }
    EXPECT_EQ(flushed, 0);
    EXPECT_EQ(Stored(PipelineKind::anon), 0u);
    // The count is taken after a successful flush; a second event and flush must leave it as it
    // is, which shows that the engine is reused.
    const int made = ScriptedHost::newSessionCalls.load();
    EXPECT_EQ(vantrel_ingest_submitEvent(handle, kEvent, 1, 0, -1), 0);
    EXPECT_EQ(vantrel_ingest_flush(handle, nullptr, nullptr), 0);
    EXPECT_EQ(ScriptedHost::newSessionCalls.load(), made) << "one engine once made";
}

TEST_F(HookFailureTest, AFailedCompletionReachesTheSessionWhichStartsItsPoller) {
    // The engine comes from the reference hook and works, so only the send, replaced below, can
    // fail.
    vantrel_http_setNewSessionCallback(referenceNewSession_);
    void* handle = StartOnline();
    vantrel_http_setSendRequestCallback(&ScriptedHost::failingSend);
    // The poller may have started already when the session went online, so the test waits for one
    // start more than this count and not for the first.
    const size_t before = PollerStarts();
    EXPECT_EQ(vantrel_ingest_flush(handle, nullptr, nullptr), 1) << "a transfer error is not a vantrel_error";
    EXPECT_GE(ScriptedHost::sends.load(), 1);
    WaitForMessage("Starting network poller", before + 1);
    EXPECT_EQ(Stored(PipelineKind::anon), 1u) << "nothing stored is lost";
    // The log says what happened, not an answer that never came.
    EXPECT_FALSE(log_->messagesStartingWith("Http response: name=main.anon_events").empty());
    // The check above ensures at least one such line, so this loop cannot pass by being empty.
    // Each line must carry the completion's error and message, and not the 500 that failingSend
    // reported first.
    for (const auto& message : log_->messagesStartingWith("Http response: ")) {
        EXPECT_EQ(message.find("status=500"), std::string::npos) << message;
        EXPECT_NE(message.find("no answer, the transfer failed: error=vantrel_http_error:1 "
                               "message=scripted transport failure"),
                  std::string::npos)
            << message;
    }
}

}  // namespace
}  // namespace instance_test
