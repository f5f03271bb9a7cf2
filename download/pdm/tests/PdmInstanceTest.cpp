// Whole runs of single-file downloads (kind 1) in this process, against a local HTTPS server: the
// instance's lifecycle, its manager thread, progress, errors, client actions and destroy.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "download/pdm/PDMInstance.h"
#include "download/pdm/tests/PdmTestSupport.h"
#include "foundation/FileUtils.h"
#include "platform/codesign/CodeSignature.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/fixtures/SquidProxy.h"
#include "testing/support/NameWatch.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestCa.h"
#include "testing/support/ToolPaths.h"
#include "testing/support/Wait.h"

namespace orvex::PackageDownloadManager {
namespace {

using lumaris::testing::AlwaysAuthProxy;
using lumaris::testing::Answer;
using lumaris::testing::FileAnswer;
using lumaris::testing::FileOptions;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;
using lumaris::testing::NameWatch;
using lumaris::testing::PackageFixture;
using lumaris::testing::ReadFile;
using lumaris::testing::SquidProxy;
using testing::RecordingClient;
using testing::RecordingLogger;
using testing::RunToEnd;
using testing::WaitFor;
using namespace std::chrono_literals;

// 65536 bytes, used both as the segment size in the record and to size the served content, so a
// test can tell how many segments it asks for: 9 * kSegment + 5 is nine full ones and a last one
// of 5 bytes.
constexpr uint64_t kSegment = 0x10000;
// The last part of this path is the name a download gets when the record sets no fileName, so it
// has to agree with target().
constexpr const char* kPath = "/files/app.bin";

// Equal neighbours pass, and so does an empty list, so a caller that needs real progress has to
// check separately that something was recorded.
bool NeverDecreases(const std::vector<int32_t>& values) {
    return std::is_sorted(values.begin(), values.end());
}

// Fixture for one download at a time: serve() sets up the server's answer, record() builds the
// matching init record, and target() names the file the run should leave. GoogleTest makes a new
// fixture for each test, so folder, server and recorded percents start empty, but several runs
// inside one test share them.
class SingleFileRun : public ::testing::Test {
protected:
    // Can be called again in a test to replace both the route and content_; the retry test relies
    // on this to turn a 404 into a good answer. A chunkDelay stretches the transfer so that a test
    // can act while it is still going on.
    void serve(const std::string& content, std::chrono::milliseconds chunkDelay = 0ms) {
        content_ = content;
        // The handler holds its own copy of the content, so requests still being answered do not
        // depend on content_, which a later serve() overwrites.
        server_.Route(kPath, [content, chunkDelay](const LoggedRequest& r) {
            FileOptions options;
            options.etag = "\"a1\"";
            Answer a = FileAnswer(content, r, options);
            a.chunkDelay = chunkDelay;
            a.chunkSize = 4096;
            return a;
        });
    }

    // Defaults shared by the tests: no signature check, three connections, and a target folder
    // that does not exist yet. Tests change single fields of the returned copy before init.
    PdmInitRecord record(const std::string& url) {
        PdmInitRecord r;
        r.initiator.kind = kInitiatorSingleFile;
        r.initiator.initiatorUrl = url;
        r.initiator.operationLocation = dir_ / "downloads/app";
        r.initiator.checkSignature = false;
        // The record gets the address of the fixture's client, which outlives each run made in the
        // test body. Its percents add up over the runs of one test.
        r.initiator.client = &client_;
        r.preference.segmentSize = kSegment;
        r.preference.connectionCount = 3;
        return r;
    }

    // Holds only for records that keep the default operationLocation and set no fileName.
    std::string target() const { return dir_ / "downloads/app/app.bin"; }

    // Declared first, so the profile is in place before the server is built and is taken down
    // after it, members being destroyed in reverse order.
    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    FixtureServer server_;
    RecordingClient client_;
    std::string content_;
};

TEST_F(SingleFileRun, CompletesIntoANewFolderWithRisingProgress) {
    serve(PackageFixture::PatternBytes(9 * kSegment + 5));
    // Made before the run starts, so that the line about creating the folder is caught too.
    RecordingLogger log;
    const testing::RunResult run = RunToEnd(record(server_.Url(kPath)));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED));
    EXPECT_EQ(run.progress.percent, 100);
    EXPECT_EQ(run.error.code, 0);
    EXPECT_TRUE(run.error.message.empty());
    EXPECT_TRUE(ReadFile(target()) == content_);
    EXPECT_TRUE(log.Has("TRACE", "operation location does not exist so making one."));
    const std::vector<int32_t> notified = client_.Percents();
    // Guards front() and back() below, which are undefined on an empty vector.
    ASSERT_FALSE(notified.empty());
    EXPECT_GE(notified.front(), 0);
    EXPECT_EQ(notified.back(), 100);
    EXPECT_TRUE(NeverDecreases(notified));
    // adjacent_find gives end() when no two neighbours are equal. Together with the sorted check
    // this means strictly rising: 10, 40, 40, 100 would pass the check above and fail here.
    EXPECT_EQ(std::adjacent_find(notified.begin(), notified.end()), notified.end())
        << "only rises are notified";
    // Polling shows -1 until there is progress to report, while the client is never notified of a
    // value below 0.
    EXPECT_EQ(run.polledPercents.front(), -1);
    EXPECT_TRUE(NeverDecreases(run.polledPercents));
    EXPECT_TRUE(log.Has("TRACE", "Asset download state done"));
    EXPECT_TRUE(log.Has("TRACE", "asset signature validation done"));
}

TEST_F(SingleFileRun, FileNameAndProbeUrlAreUsed) {
    serve(PackageFixture::PatternBytes(3 * kSegment));
    // Answers with the same content and the same ETag as the file's own route, so both URLs
    // describe one and the same file.
    server_.Route("/probe", [this](const LoggedRequest& r) {
        FileOptions options;
        options.etag = "\"a1\"";
        return FileAnswer(content_, r, options);
    });
    PdmInitRecord r = record(server_.Url(kPath));
    r.initiator.fileName = "renamed.bin";
    r.initiator.probeUrl = server_.Url("/probe");
    const testing::RunResult run = RunToEnd(r);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED));
    EXPECT_TRUE(ReadFile(dir_ / "downloads/app/renamed.bin") == content_);
    // The HEAD request has to go to the probe URL, and none may go to the file's URL; the second
    // loop checks the latter.
    bool probed = false;
    for (const LoggedRequest& q : server_.RequestsFor("/probe"))
        probed = probed || q.method == "HEAD";
    EXPECT_TRUE(probed);
    for (const LoggedRequest& q : server_.RequestsFor(kPath))
        EXPECT_NE(q.method, "HEAD");
}

TEST_F(SingleFileRun, SingleStreamUsesTheExpectedSizeForItsProgress) {
    // 40 segments are 2621440 bytes, or 640 chunks of 4096 with a delay of 1 ms each, which leaves
    // time for progress to be seen between start and end.
    serve(PackageFixture::PatternBytes(40 * kSegment), 1ms);
    PdmInitRecord r = record(server_.Url(kPath));
    r.preference.isSingleStreamFileDownload = 1;
    // No HEAD request is made in this mode, as the loop below checks, so the total that the
    // percentage is measured against is given here.
    r.initiator.expectedSize = content_.size();
    const testing::RunResult run = RunToEnd(r);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED));
    EXPECT_TRUE(ReadFile(target()) == content_);
    for (const LoggedRequest& q : server_.RequestsFor(kPath))
        EXPECT_EQ(q.method, "GET");
    // Progress came from the bytes against the expected size, not only from the final credit.
    const std::vector<int32_t> notified = client_.Percents();
    EXPECT_TRUE(NeverDecreases(notified));
    // A run that reported only a start and the final 100 would give two values at most, so a third
    // proves a step in between.
    EXPECT_GT(notified.size(), 2u);
}

// The download itself succeeds and the failure comes from the check after it, which is why the
// percentage is 100 although the run stops with an error.
TEST_F(SingleFileRun, SignatureCheckOfAnUnsignedFileStopsTheRun) {
    serve(PackageFixture::PatternBytes(kSegment));
    PdmInitRecord r = record(server_.Url(kPath));
    r.initiator.checkSignature = true;
    const testing::RunResult run = RunToEnd(r);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_STOPPED_WITH_ERROR));
    EXPECT_EQ(run.error.code, PDM_ERROR_SIGNATURE);
    EXPECT_FALSE(run.error.recoverable);
    EXPECT_EQ(run.error.message, "P:-220");
    EXPECT_EQ(run.progress.percent, 100);
    // The unverified file does not stay under the name the client looks for.
    EXPECT_FALSE(OOBEUtils::FileExists(target()));
    EXPECT_FALSE(OOBEUtils::FileExists(target() + ".okmdownload"));
}

// The signature is checked on the complete file under its temporary name, with the signature that lies
// beside the name it will have: a file that fails never has that name, not even for a moment, and
// nothing of it is left; a file that passes is named once. The folder is watched for the name.
TEST_F(SingleFileRun, TheSignatureIsCheckedBeforeTheFileIsNamed) {
    // Two separate roots, both put into the trust store below. The foreign signature therefore
    // fails because its root is not the configured anchor, and not because the root is unknown.
    lumaris::testing::TestCa maker(dir_.Path(), "Orvex Test Root", "maker-ca");
    lumaris::testing::TestCa foreign(dir_.Path(), "Foreign Root", "foreign-ca");
    const std::string store = dir_ / "trust.pem";
    // The shared test CA has to be in the store as well: the downloads go to the local HTTPS
    // server, and this store replaces the one from the default profile keys.
    lumaris::testing::ConcatenateFiles(store, {lumaris::testing::TestPki::Shared().CaFile(),
                                               maker.Root().certificateFile, foreign.Root().certificateFile});
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    keys["trustedCaFile"] = store;
    keys["codeSigningAnchorSha256"] = maker.RootSha256();
    keys["tools"]["codesign"] = lumaris::testing::CodesignTool();
    profile_.Update(keys);
    // Both leaves carry the same subject name, so the name cannot be what tells the good signer
    // from the foreign one.
    const lumaris::testing::TestCertificate makerLeaf = maker.IssueLeaf("Orvex Systems Incorporated");
    const lumaris::testing::TestCertificate foreignLeaf = foreign.IssueLeaf("Orvex Systems Incorporated");

    serve(PackageFixture::PatternBytes(2 * kSegment + 7));
    // Each row changes one thing against the passing one: the signature is absent, has another
    // root, or covers other bytes.
    struct Case {
        const char* name;
        const lumaris::testing::TestCertificate* signer;  // nullptr: no signature
        bool otherBytes;                                  // the signature is over other bytes
        bool passes;
    };
    const Case cases[] = {
        {"no signature", nullptr, false, false},
        {"signed under another anchor", &foreignLeaf, false, false},
        {"the maker's signature over other bytes", &makerLeaf, true, false},
        {"the maker's signature", &makerLeaf, false, true},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own folder, so what one run leaves cannot show up in the listing of the
        // next or stop it with an existing target.
        const std::string folder = dir_ / ("row" + std::to_string(row++));
        lumaris::testing::MakeDirs(folder);
        // Sets the mode outright, so it does not depend on the umask of the test process.
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        if (c.signer) {
            // Signed elsewhere; the detached signature is put beside where the file will be.
            const std::string signing = folder + ".signing";
            // A sibling of the watched folder, such as row1.signing beside row1, so the app.bin
            // that gets signed there raises no event in the watch.
            lumaris::testing::MakeDirs(signing);
            // One extra byte is enough to make the signature cover something other than what the
            // server sends.
            lumaris::testing::WriteFile(signing + "/app.bin", c.otherBytes ? content_ + "x" : content_);
            std::string error;
            ASSERT_TRUE(lumaris::platform::codesign::Sign(signing + "/app.bin", c.signer->certificateFile,
                                                          c.signer->keyFile, "", error))
                << error;
            lumaris::testing::WriteFile(folder + "/app.bin.sig", ReadFile(signing + "/app.bin.sig"));
        }
        // Starts after the signature is in place and before the run, so that events for app.bin
        // come from the run alone.
        NameWatch watch(folder);
        ASSERT_TRUE(watch.Complete());
        PdmInitRecord r = record(server_.Url(kPath));
        r.initiator.operationLocation = folder;
        r.initiator.checkSignature = true;
        const testing::RunResult run = RunToEnd(r);
        ASSERT_TRUE(run.finished);

        const std::vector<NameWatch::Event> named = watch.About("app.bin");
        // Asked again after the events are read: if the watch had lost some, an empty list would
        // not prove that the name never appeared.
        ASSERT_TRUE(watch.Complete());
        std::set<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            left.insert(entry.path().filename());
        // The full set of names allowed to remain. The signature was put there by the test and
        // stays whether the file passes or fails; comparing whole sets catches any other leftover.
        std::set<std::string> expected;
        if (c.signer) expected.insert("app.bin.sig");
        if (c.passes) {
            EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED));
            EXPECT_EQ(run.error.code, 0);
            EXPECT_TRUE(ReadFile(folder + "/app.bin") == content_);
            // Named once, and never written under that name.
            ASSERT_EQ(named.size(), 1u);
            // A rename, or a link of the very file written (which says nothing of its content).
            EXPECT_TRUE(named[0].mask == IN_MOVED_TO || named[0].mask == IN_CREATE) << named[0].mask;
            expected.insert("app.bin");
        } else {
            // The record is what an unverified file gave before.
            EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_STOPPED_WITH_ERROR));
            EXPECT_EQ(run.error.code, PDM_ERROR_SIGNATURE);
            EXPECT_FALSE(run.error.recoverable);
            EXPECT_EQ(run.error.message, "P:-220");
            EXPECT_EQ(run.progress.percent, 100);
            EXPECT_TRUE(named.empty()) << "the final name appeared " << named.size() << " times";
        }
        // Nothing of the run is left beside the file: no partial, no resume file.
        EXPECT_EQ(left, expected);
    }
}

TEST_F(SingleFileRun, DownloadFailuresBecomeErrorRecords) {
    server_.Route("/missing.bin", [](const LoggedRequest&) { return Answer::Status(404); });
    serve(PackageFixture::PatternBytes(kSegment));
    // The message and the number of requests differ by row; the code, the detail and the
    // percentage are the same for both.
    struct Case {
        std::string url;
        std::string message;
        size_t requests;
    };
    // The 404 is asked for exactly once, so it is not retried. The plain http URL points at the
    // same port but is refused before anything is sent, hence 0 requests and PS:0.
    const Case cases[] = {
        {server_.Url("/missing.bin"), "P:-4,PS:404,G:-4", 1},
        {"http://127.0.0.1:" + std::to_string(server_.Port()) + kPath, "P:-4,PS:0,G:-4", 0},
    };
    for (const Case& c : cases) {
        // Makes the request count below belong to this row only.
        server_.ClearLog();
        RecordingLogger log;
        const testing::RunResult run = RunToEnd(record(c.url));
        ASSERT_TRUE(run.finished) << c.url;
        EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_STOPPED_WITH_ERROR)) << c.url;
        EXPECT_EQ(run.error.code, -4);
        EXPECT_FALSE(run.error.recoverable);
        EXPECT_EQ(run.error.message, c.message);
        EXPECT_EQ(run.error.detail, c.url);
        EXPECT_EQ(server_.RequestCount(), c.requests) << c.url;
        // Neither failure delivers any of the file, so the percentage keeps its initial -1.
        EXPECT_EQ(run.progress.percent, -1);
    }
}

// Drives the handle step by step instead of using RunToEnd, because it has to look at the same
// instance after the error and time its destroy.
TEST_F(SingleFileRun, ExistingTargetIsAFileSystemErrorThatWaitsForDestroy) {
    serve(PackageFixture::PatternBytes(2 * kSegment));
    lumaris::testing::MakeDirs(dir_ / "downloads/app");
    lumaris::testing::WriteFile(target(), "mine");
    RecordingLogger log;
    PdmHandle handle = nullptr;
    create(&handle);
    ASSERT_EQ(init(&handle, record(server_.Url(kPath))), 0);
    ASSERT_EQ(start(&handle), 0);
    Progress p;
    ASSERT_TRUE(WaitFor([&] {
        getProgress(&handle, p);
        return testing::IsFinalState(p.state);
    }));
    PdmError error;
    getError(&handle, error);
    EXPECT_EQ(p.state, static_cast<uint32_t>(PDM_PAUSED_WITH_ERROR));
    EXPECT_EQ(error.code, PDM_ERROR_FILE_SYSTEM);
    EXPECT_TRUE(error.recoverable);
    EXPECT_EQ(error.message, "P:-190,PS:0,G:-100");
    EXPECT_TRUE(log.HasPart("INFO", "File already exist."));
    // Paused with an error: the run stays as it is, and start does not run it again.
    std::this_thread::sleep_for(300ms);
    getProgress(&handle, p);
    EXPECT_EQ(p.state, static_cast<uint32_t>(PDM_PAUSED_WITH_ERROR));
    // An instance paused with an error still counts as running for start, unlike one in
    // PDM_STOPPED_WITH_ERROR, which can be started again.
    EXPECT_EQ(start(&handle), kPdmAlreadyRunning);
    // The file that was there first must come through untouched.
    EXPECT_EQ(ReadFile(target()), "mine");
    // The run is waiting at this point, so destroy has to wake it and end it instead of waiting
    // for it to finish.
    const auto before = std::chrono::steady_clock::now();
    destroy(&handle);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// The record has no proxy credentials, so the 407 cannot be answered. That is reported as
// recoverable and paused, where a 404 stops the run.
TEST_F(SingleFileRun, ProxyThatAlwaysAsksForAuthenticationPausesWithError) {
    serve(PackageFixture::PatternBytes(kSegment));
    AlwaysAuthProxy proxy;
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    lumaris::testing::SetProxy(keys, proxy.Url());
    profile_.Update(keys);
    const testing::RunResult run = RunToEnd(record(server_.Url(kPath)));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_PAUSED_WITH_ERROR));
    EXPECT_EQ(run.error.code, -8);
    EXPECT_TRUE(run.error.recoverable);
    EXPECT_EQ(run.error.message, "P:-8,PS:407,G:-8");
    // The tunnel is never opened, so the file server sees nothing and the only traffic is the
    // CONNECT at the proxy.
    EXPECT_EQ(server_.RequestCount(), 0u);
    ASSERT_FALSE(proxy.RequestLines().empty());
    EXPECT_EQ(proxy.RequestLines()[0], "CONNECT 127.0.0.1:" + std::to_string(server_.Port()) + " HTTP/1.1");
}

TEST_F(SingleFileRun, AuthenticatingProxyGetsTheClientsCredentials) {
    const std::string why = SquidProxy::Unavailable();
    // Squid is an external program, so the test is skipped with the reason where it cannot be
    // used.
    if (!why.empty()) GTEST_SKIP() << why;
    SquidProxy squid({SquidProxy::Auth::Basic, "carol", "s3cret"});
    ASSERT_TRUE(squid.Running()) << squid.Error();
    serve(PackageFixture::PatternBytes(3 * kSegment));
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    lumaris::testing::SetProxy(keys, squid.Url());
    profile_.Update(keys);

    // First run without credentials: it shows that this proxy really refuses, so the success below
    // must come from the user name and password. It also has to leave no target file, since an
    // existing one would stop the second run.
    testing::RunResult run = RunToEnd(record(server_.Url(kPath)));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_PAUSED_WITH_ERROR));
    EXPECT_EQ(run.error.message, "P:-8,PS:407,G:-8");
    EXPECT_TRUE(run.error.recoverable);

    PdmInitRecord r = record(server_.Url(kPath));
    r.preference.proxyUserName = "carol";
    r.preference.proxyPassword = "s3cret";
    run = RunToEnd(r);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED)) << run.error.message;
    EXPECT_TRUE(ReadFile(target()) == content_);
}

TEST_F(SingleFileRun, SecondStartWhileRunningAndDestroyWhileRunning) {
    // 64 segments are 1024 chunks at 10 ms each, about 10 seconds of delay shared by the
    // connections, so the download is still going on when destroy is called.
    serve(PackageFixture::PatternBytes(64 * kSegment), 10ms);
    RecordingLogger log;
    PdmHandle handle = nullptr;
    create(&handle);
    ASSERT_EQ(init(&handle, record(server_.Url(kPath))), 0);
    ASSERT_EQ(start(&handle), 0);
    EXPECT_EQ(start(&handle), kPdmAlreadyRunning);
    EXPECT_TRUE(log.Has("INFO", "PDM is either running already or closed"));
    Progress p;
    // Waiting for a percentage above 0 makes sure that destroy interrupts a transfer in progress
    // and not one about to begin.
    ASSERT_TRUE(WaitFor([&] {
        getProgress(&handle, p);
        return p.percent > 0;
    }));
    EXPECT_EQ(p.state, static_cast<uint32_t>(PDM_RUNNING));
    const auto before = std::chrono::steady_clock::now();
    destroy(&handle);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(log.Has("TRACE", "Workflow closed, waiting for manager thread."));
    // Nothing goes on after destroy.
    const size_t requests = server_.RequestCount();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server_.RequestCount(), requests);
}

TEST_F(SingleFileRun, DestroyDuringASizeRequestThatIsNeverAnsweredReturnsPromptly) {
    // The answer is held back for an hour, so within the test the request can end only by being
    // cancelled or by the server stopping.
    server_.Route(kPath, [](const LoggedRequest&) {
        Answer a = Answer::Status(200, "late");
        a.delay = 1h;
        return a;
    });
    PdmHandle handle = nullptr;
    create(&handle);
    ASSERT_EQ(init(&handle, record(server_.Url(kPath))), 0);
    ASSERT_EQ(start(&handle), 0);
    // Destroy must not come before the request has reached the server, or the test would not cover
    // a request in flight.
    ASSERT_TRUE(server_.WaitForRequests(1, 30s));
    // Runs on another thread so that the wait can have a limit. The lambda uses handle by
    // reference, so the test reads it again only once the future is ready.
    auto destroyed = std::async(std::launch::async, [&handle] { destroy(&handle); });
    // The request's own time-outs are a minute and more; destroy does not wait for them.
    const bool prompt = destroyed.wait_for(10s) == std::future_status::ready;
    server_.Stop();  // lets the old behaviour end instead of hanging here
    lumaris::testing::WaitReady(destroyed, "destroy to return once the fixture server has stopped");
    EXPECT_TRUE(prompt);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(server_.RequestCount(), 1u);
}

// There is no wait between start and destroy, so destroy may meet the manager thread at any early
// point. Five rounds give different timings a chance, and the delayed content keeps a round from
// completing first.
TEST_F(SingleFileRun, DestroyRightAfterStartEndsTheRun) {
    serve(PackageFixture::PatternBytes(8 * kSegment), 10ms);
    for (int i = 0; i < 5; ++i) {
        PdmHandle handle = nullptr;
        create(&handle);
        ASSERT_EQ(init(&handle, record(server_.Url(kPath))), 0);
        ASSERT_EQ(start(&handle), 0);
        const auto before = std::chrono::steady_clock::now();
        destroy(&handle);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    }
}

TEST_F(SingleFileRun, StartAgainAfterAStopRetriesTheFailedState) {
    // This route makes the first run fail; the serve() call further down replaces it before the
    // second start on the same handle.
    server_.Route(kPath, [](const LoggedRequest&) { return Answer::Status(404); });
    PdmHandle handle = nullptr;
    create(&handle);
    ASSERT_EQ(init(&handle, record(server_.Url(kPath))), 0);
    ASSERT_EQ(start(&handle), 0);
    Progress p;
    ASSERT_TRUE(WaitFor([&] {
        getProgress(&handle, p);
        return testing::IsFinalState(p.state);
    }));
    ASSERT_EQ(p.state, static_cast<uint32_t>(PDM_STOPPED_WITH_ERROR));
    // 3 * 65536 + 1 bytes make four segments, the last of a single byte.
    serve(PackageFixture::PatternBytes(3 * kSegment + 1));
    // Returns 0 and not kPdmAlreadyRunning, because the earlier run has stopped; no new create or
    // init is needed.
    ASSERT_EQ(start(&handle), 0);
    // Waits for completion alone and not for any final state, since the instance may still show
    // the earlier stop just after start.
    ASSERT_TRUE(WaitFor([&] {
        getProgress(&handle, p);
        return p.state == PDM_COMPLETED;
    }));
    EXPECT_EQ(p.percent, 100);
    EXPECT_TRUE(ReadFile(target()) == content_);
    // The completed run answers with its own outcome: nothing of the earlier failure.
    PdmError error;
    getError(&handle, error);
    EXPECT_EQ(error.code, 0) << error.message;
    EXPECT_EQ(error.message, "");
    // Completed: a further start finds the list done and completes at once.
    ASSERT_EQ(start(&handle), 0);
    ASSERT_TRUE(WaitFor([&] {
        getProgress(&handle, p);
        return p.state == PDM_COMPLETED;
    }));
    destroy(&handle);
}

TEST_F(SingleFileRun, PauseAndResumeActionsHoldAndContinueTheDownload) {
    // 512 chunks at 5 ms each keep the download going long enough for the pause to reach it.
    serve(PackageFixture::PatternBytes(32 * kSegment), 5ms);
    RecordingLogger log;
    PdmHandle handle = nullptr;
    create(&handle);
    // Refers to the object behind the handle and so is valid only until destroy at the end.
    PDMInstance& instance = *handle;
    ASSERT_EQ(init(&handle, record(server_.Url(kPath))), 0);
    // Before a run there is no state list to act in.
    instance.handleClientAction(PDM_ACTION_PAUSE);
    EXPECT_TRUE(
        log.Has("TRACE", "State machine is going to end so no need to handle any client action on that."));
    ASSERT_EQ(start(&handle), 0);
    // The pause is meant for the file downloader, so the test waits until that is really
    // downloading and not merely until the instance runs.
    ASSERT_TRUE(WaitFor([&] { return instance.fileDownloader.getState() == FD_DOWNLOADING; }));
    instance.handleClientAction(PDM_ACTION_PAUSE);
    // Checked without waiting: the downloader has to be paused by the time handleClientAction
    // returns.
    EXPECT_EQ(instance.fileDownloader.getState(), FD_PAUSED);
    Progress p;
    getProgress(&handle, p);
    // A client's pause holds the downloader only. The instance stays in PDM_RUNNING, so its state
    // alone does not show the pause.
    EXPECT_EQ(p.state, static_cast<uint32_t>(PDM_RUNNING));
    instance.handleClientAction(PDM_ACTION_RESUME);
    ASSERT_TRUE(WaitFor([&] {
        getProgress(&handle, p);
        return testing::IsFinalState(p.state);
    }));
    EXPECT_EQ(p.state, static_cast<uint32_t>(PDM_COMPLETED));
    EXPECT_TRUE(ReadFile(target()) == content_);
    // Taken after the final state, so the cancel must add exactly one line, the refusal, and set
    // off nothing else that logs.
    const size_t ended = log.Lines().size();
    instance.handleClientAction(PDM_ACTION_CANCEL);
    ASSERT_EQ(log.Lines().size(), ended + 1);
    EXPECT_EQ(log.Lines().back().message,
              "State machine is going to end so no need to handle any client action on that.");
    destroy(&handle);
}

}  // namespace
}  // namespace orvex::PackageDownloadManager
