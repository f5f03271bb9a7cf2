// Log upload against the fake log-collection service, through the real library.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <json/reader.h>

#include "signin/api/tests/LibTestSupport.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/controller/ZolController.h"
#include "signin/controller/ZolLibraryApi.h"
#include "signin/controller/tests/ControllerTestSupport.h"
#include "signin/platform/ZolFileUtils.h"

namespace {

using namespace lib_tests;
using lumaris::testing::kTavTokenPath;
using orvex::zolcontroller::MakeZolLibApi;
using orvex::zolcontroller::ZolController;

constexpr const char* kLogPath = "/qelvo/v1";

// Runs the real controller and library against the fake service in service_, with log files
// planted in the folder of scope_. The tests judge an upload from outside: by the requests the
// service recorded, by which file names still exist, and by the lines the library logged.
class LogUpload : public ::testing::Test {
protected:
    // The scope must exist before debug logging is set on it. The calls after that are static, so
    // they act on state that outlasts one test; clearing it makes each test start with no cached
    // token and fetch the one scripted at the end.
    void SetUp() override {
        Json::Value keys = ServiceKeys(service_);
        // Log posts go to the same fake as the token requests, so service_ sees both.
        keys["signinServices"]["logCollection"] = service_.Origin();
        scope_ = std::make_unique<signin_tests::LogScope>(keys);
        controller_tests::LogDebugLines(*scope_);
        HttpRequest::ResetShutdown();
        ZolAppLib::Shutdown();
        TAVConnector::ClearAllCaches();
        service_.Script("POST", kTavTokenPath, {Answer(200, TokenAnswer("at-secret-1"))});
    }
    // The controller goes first, while the library and the log folder it works with still exist;
    // the scope goes last.
    void TearDown() override {
        controller_.reset();
        ZolAppLib::Shutdown();
        TAVConnector::ClearAllCaches();
        scope_.reset();
    }
    // The first two values reappear in the planted file names (RefApp and 9), and app-7 is what
    // the service gets as X-Api-Key. The returned reference is good until the next Make or until
    // controller_ is reset.
    ZolController& Make() {
        ZolAppLibConfig config("RefApp", "9", "app-7", "sec-9", "openid,profile", false, 5, 0, false);
        controller_ = std::make_unique<ZolController>(config, MakeZolLibApi());
        return *controller_;
    }
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    void SignIn() { ASSERT_EQ(UserPrincipalManager::Create()->SavePrincipal(DeviceToken("U1"), "", false, "{}"), 0); }
    // A log file of the given version, dated by its name, of size kb kilobytes (its text names it).
    std::string Plant(const std::string& version, const std::string& date, size_t kb, const std::string& ext = ".log") {
        // Version 9 and date 2026-01-01 give "ZOLClient_RefApp9 2026-01-01.log"; with ext "-x.log"
        // the file looks like one already posted.
        const std::string path = scope_->LogFolder() + "/ZOLClient_RefApp" + version + " " + date + ext;
        std::string text = "file " + date + "\n";
        // Pads to exactly kb * 1024 bytes, so sums of planted sizes can be set against a threshold
        // in KB.
        text.resize(kb * 1024, 'x');
        lumaris::testing::WriteFile(path, text);
        controller_tests::GiveToConsoleUser(path);
        return path;
    }
    bool Exists(const std::string& path) { return std::ifstream(path).good(); }
    // Name a file gets once it is done with: the last four characters, ".log", give way to
    // "-x.log". The path must therefore end in ".log".
    std::string Posted(const std::string& path) { return path.substr(0, path.size() - 4) + "-x.log"; }
    std::vector<std::string> SentBodies() {
        std::vector<std::string> bodies;
        // 20 characters are enough to tell the files apart: "file 2026-01-01" and its newline take
        // 16, then come four of the padding.
        for (auto& request : service_.RequestsFor("POST", kLogPath)) bodies.push_back(request.body.substr(0, 20));
        return bodies;
    }
    // Writes the preference under the test profile's root, so it holds for this scope only. The
    // root comes from scope_, which SetUp must have made.
    void SetBoost() {
        const std::string folder = scope_->Profile().Root() + "/Library/Preferences";
        lumaris::testing::MakeDirs(folder);
        lumaris::testing::WriteFile(folder + "/com.orvex.ZOL.Config.plist",
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>"
                                    "LoggingBoostFileLimits</key><integer>1</integer></dict></plist>\n");
    }
    // Lines of every file in the log folder.
    std::vector<std::string> LinesWith(const std::string& text) {
        // Planted files are searched too, but hold just a date line and padding, so they don't
        // disturb the counts. The free function needs its namespace below, because this member
        // hides its name.
        std::vector<std::string> files, lines;
        orvex::zol::internal::ZolFileUtils::FindFilesMatching(scope_->LogFolder(), {"*"}, files);
        for (auto& file : files)
            for (auto& line : signin_tests::LinesWith(file, text)) lines.push_back(line);
        return lines;
    }
    // Counts from the start of the test, so loops compare it with a value taken before the call.
    size_t Sent() const { return service_.RequestsFor("POST", kLogPath).size(); }

    // Declared first and so destroyed last: the service outlives the scope and the controller.
    IdentityServiceFixture service_;
    std::unique_ptr<signin_tests::LogScope> scope_;
    std::unique_ptr<ZolController> controller_;
};

// Each HTTP answer: whether the file is renamed, and whether the next file is still tried.
TEST_F(LogUpload, PostingOutcomesByHttpStatus) {
    struct Case {
        int status;
        bool renamed;
        // 2 means the loop went on after the first answer, 1 that it stopped there.
        size_t requests;  // of two files
    };
    // 413 counts as done with, like success: the file is renamed and not tried again. 503 and 500
    // keep the file but go on to the next one; 401 keeps it and ends the loop.
    const Case cases[] = {{200, true, 2}, {201, true, 2}, {204, true, 2}, {413, true, 2}, {503, false, 2},
                          {500, false, 2}, {401, false, 1}};
    auto& controller = Make();
    SignIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const size_t before = Sent();
        // The one scripted answer serves both files of the row.
        service_.Script("POST", kLogPath, {Answer(c.status, "")});
        // Together 1200 KB, above the threshold of 1000; one file of 600 KB would not reach it.
        const auto older = Plant("9", "2026-01-01", 600);
        const auto newer = Plant("9", "2026-01-02", 600);
        EXPECT_TRUE(controller.PostLogFile(1000, 2000, 30));
        ASSERT_EQ(Sent() - before, c.requests);
        // Only the older file is checked, since after a 401 the newer one is never tried.
        EXPECT_EQ(Exists(Posted(older)), c.renamed);
        EXPECT_EQ(Exists(older), !c.renamed);
        // Either name may exist by now, so both are removed. A "-x.log" left from the 413 row
        // would make the 503 row look renamed.
        std::remove(older.c_str()), std::remove(newer.c_str());
        std::remove(Posted(older).c_str()), std::remove(Posted(newer).c_str());
    }
    // The 413 and 503 rows log once for each of their two files, the 401 row once because its loop
    // ends.
    EXPECT_EQ(LinesWith("Upload got request-too-large error, discarding log file").size(), 2u);
    EXPECT_EQ(LinesWith("Got 401 Unauthorized response status code, breaking log posting loop").size(), 1u);
    EXPECT_EQ(LinesWith("Failed to post logs with status 503").size(), 2u);
}

TEST_F(LogUpload, PostsOldestFirstWithTheThreeHeadersAndKeepsTheTokenOutOfTheLog) {
    auto& controller = Make();
    SignIn();
    service_.Script("POST", kLogPath, {Answer(200, "")});
    // Planted newest first, so the order of creation can't pass for the order of dates. The two
    // files of 400 KB make up the threshold of 800.
    Plant("9", "2026-03-01", 400);
    Plant("9", "2026-01-01", 400);
    const auto posted = Plant("9", "2026-02-01", 400, "-x.log");  // already posted: neither sent nor counted
    // Another application's file in the same folder; if it were taken, a third body starting with
    // "oooo" would show up.
    lumaris::testing::WriteFile(scope_->LogFolder() + "/ZOLClient_Other9 2026-01-01.log", std::string(700 * 1024, 'o'));
    EXPECT_TRUE(controller.PostLogFile(800, 2000, 30));
    auto requests = service_.RequestsFor("POST", kLogPath);
    // Must stop the test on a mismatch, because requests[0] is read below.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(SentBodies(), (std::vector<std::string>{"file 2026-01-01\nxxxx", "file 2026-03-01\nxxxx"}));
    std::string value;
    ASSERT_TRUE(FindHeaderValue(requests[0].headers, "Content-Type", value));
    EXPECT_EQ(value, "text/plain; charset=utf-8");
    ASSERT_TRUE(FindHeaderValue(requests[0].headers, "X-Api-Key", value));
    EXPECT_EQ(value, "app-7");
    ASSERT_TRUE(FindHeaderValue(requests[0].headers, "Authorization", value));
    EXPECT_EQ(value, "Bearer at-secret-1");
    EXPECT_TRUE(Exists(posted));
    // Everything the library logged, in every file of the folder.
    std::vector<std::string> files;
    orvex::zol::internal::ZolFileUtils::FindFilesMatching(scope_->LogFolder(), {"*"}, files);
    for (auto& file : files) EXPECT_TRUE(signin_tests::LinesWith(file, "at-secret-1").empty()) << file;
}

TEST_F(LogUpload, ThresholdCountsUnpostedCurrentVersionFilesOnly) {
    struct Case {
        size_t kb;
        uint64_t threshold;
        bool sent;
    };
    // With the other version's 900 KB counted in, the first row would come to 1300 KB and the
    // third to 1500 KB, and both would be sent.
    const Case cases[] = {{400, 500, false}, {600, 500, true}, {600, 1000, false}, {1100, 1000, true}};
    auto& controller = Make();
    SignIn();
    service_.Script("POST", kLogPath, {Answer(500, "")});  // nothing renamed: each case starts alike
    Plant("8", "2026-01-01", 900);  // another version: never counted
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kb) + " KB, threshold " + std::to_string(c.threshold));
        const size_t before = Sent();
        const auto path = Plant("9", "2026-02-01", c.kb);
        // Returns true whether or not anything is sent, so only the request count tells the rows
        // apart.
        EXPECT_TRUE(controller.PostLogFile(c.threshold, 2000, 30));
        EXPECT_EQ(Sent() - before, c.sent ? 1u : 0u);
        std::remove(path.c_str());
    }
}

// 40 files against a limit of 30: the ten oldest are deleted. Nobody needs to sign in, because the
// 1 KB files left stay far below the threshold of 1000 and no upload begins.
TEST_F(LogUpload, TooManyFilesLoseTheOldestBeforeSizing) {
    auto& controller = Make();
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        char date[32];
        // The days run on to 40, so these are sortable texts and not real dates; the two digits
        // keep text order and number order the same.
        std::snprintf(date, sizeof date, "2026-01-%02d", i + 1);
        // Mixes both versions and, at every third file, the posted name, so the limit is seen to
        // cover them all. Ordering by the whole name would take ten files of version 8; ordering
        // by date takes some of each version.
        paths.push_back(Plant(i % 2 ? "9" : "8", date, 1, i % 3 ? ".log" : "-x.log"));
    }
    EXPECT_TRUE(controller.PostLogFile(1000, 2000, 30));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(Exists(paths[i]), i >= 10) << paths[i];
    EXPECT_EQ(LinesWith("discarding old 10 files before uploading").size(), 1u);
    EXPECT_TRUE(service_.RequestsFor("POST", kLogPath).empty());
}

TEST_F(LogUpload, TooLargeFileIsDeletedUnlessLimitsAreBoosted) {
    auto& controller = Make();
    SignIn();
    service_.Script("POST", kLogPath, {Answer(200, "")});
    // 2500 KB passes the threshold of 1000 but exceeds the limit of 2000 for one file.
    const auto large = Plant("9", "2026-01-01", 2500);
    EXPECT_TRUE(controller.PostLogFile(1000, 2000, 30));
    EXPECT_FALSE(Exists(large));
    EXPECT_EQ(LinesWith("Log file too large to attempt upload, discarding it").size(), 1u);
    EXPECT_TRUE(service_.RequestsFor("POST", kLogPath).empty());

    // The same controller goes on, so the setting takes effect at the next PostLogFile without a
    // new one being made.
    SetBoost();
    const auto boosted = Plant("9", "2026-01-02", 2500);
    EXPECT_TRUE(controller.PostLogFile(1000, 2000, 30));
    // The count covers the whole test: the first pass sent nothing, so this is the boosted file.
    EXPECT_EQ(service_.RequestsFor("POST", kLogPath).size(), 1u);
    EXPECT_TRUE(Exists(Posted(boosted)));
}

TEST_F(LogUpload, NoTokenPostsNothing) {
    auto& controller = Make();  // nobody signed in
    service_.Script("POST", kLogPath, {Answer(200, "")});
    // Large enough to pass the threshold, so the missing token is what stops the post. The file
    // must keep its name for a later try.
    const auto path = Plant("9", "2026-01-01", 1100);
    EXPECT_TRUE(controller.PostLogFile(1000, 2000, 30));
    EXPECT_TRUE(service_.RequestsFor("POST", kLogPath).empty());
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(LinesWith("No Access Token found with Status 218").size(), 1u);
}

// The task: the control file is read once at its start, then the first short-schedule posting.
TEST_F(LogUpload, TaskReadsTheControlFileAndPostsAtItsFirstShortPosting) {
    struct Case {
        std::string control;
        uint64_t max, min, interval;
        bool atStart;
        // Log lines expected about a configured value being replaced by its bound.
        size_t capLines;
    };
    // In the first row 4096 comes down to 2000, one line. In the second 5000 also becomes 2000 and
    // the interval 60000 is raised to 1800000, two lines. Unreadable content leaves the defaults:
    // 1000, 500, 86400000 and posting at the start.
    const Case cases[] = {
        {R"({"maxFileUploadSize": 4096})", 2000, 500, 86400000, true, 1},
        {R"({"maxFileUploadSize": 5000, "uploadInterval": 60000})", 2000, 500, 1800000, true, 2},
        {R"({"uploadOnSessionStart": false})", 1000, 500, 86400000, false, 0},
        {"not json", 1000, 500, 86400000, true, 0},
        // Nested past the guarded reader's depth: read as no file.
        {R"({"uploadOnSessionStart": false, "x": )" + std::string(200, '[') + std::string(200, ']') + "}", 1000, 500,
         86400000, true, 0},
    };
    // One sign-in serves all rows; the saved principal is still there after the shutdown that ends
    // each pass.
    SignIn();
    service_.Script("POST", kLogPath, {Answer(200, "")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        lumaris::testing::WriteFile(scope_->LogFolder() + "/ZOLClient_RefApp.zollogcontrolconfig", c.control);
        controller_tests::GiveToConsoleUser(scope_->LogFolder() + "/ZOLClient_RefApp.zollogcontrolconfig");
        const size_t before = Sent();
        // 2200 KB: above the capped short-schedule threshold of 2000 KB.
        const auto path = Plant("9", "2026-01-01", 1100);
        const auto second = Plant("9", "2026-01-02", 1100);
        auto& controller = Make();
        // Must come before InitializeProfileUpdates, which starts the posting task. The 1 ms lets
        // a first posting happen within the test; the hours keep further ones from adding to the
        // request count.
        controller.SetLogPostingDelaysForTest(std::chrono::milliseconds(1), std::chrono::hours(1),
                                              std::chrono::hours(1));
        controller.InitializeProfileUpdates([](unsigned long) {}, [](unsigned long) {}, 5000);
        // The control file is read on the task, so the getters below mean something only after
        // this wait.
        ASSERT_TRUE(controller.WaitLogPostingStarted(controller_tests::kHang));
        EXPECT_EQ(controller.MaxFileUploadSize(), c.max);
        EXPECT_EQ(controller.MinFileUploadSize(), c.min);
        EXPECT_EQ(controller.UploadInterval(), c.interval);
        EXPECT_EQ(controller.UploadOnSessionStart(), c.atStart);
        if (c.atStart) {
            ASSERT_TRUE(controller.WaitLogPostings(1, controller_tests::kHang));
            EXPECT_EQ(Sent() - before, 2u);
            EXPECT_TRUE(Exists(Posted(path)));
            EXPECT_TRUE(Exists(Posted(second)));
        } else {
            // One hour in milliseconds, from the delays set above. Waiting for a posting in this
            // row would take that long, so the planned delay is checked instead.
            EXPECT_EQ(controller.FirstPostingDelay(), 3600000u);
        }
        EXPECT_EQ(LinesWith("value from config , capping it at").size(), c.capLines);
        // Brings the process back to a fresh start for the next row: controller first, then the
        // library and its factory instance, then the HTTP state. The folder goes too, or old cap
        // messages and posted files would count in the next row; debug logging is then set up
        // again.
        controller_.reset();
        ZolAppLib::Shutdown();
        orvex::zol::internal::ZolLibFactory::ResetInstance();
        HttpRequest::ResetShutdown();
        std::filesystem::remove_all(scope_->LogFolder());
        controller_tests::LogDebugLines(*scope_);
    }
}

}  // namespace

namespace {

// A descriptor with an initialAuth block reaches the application with the service's jump URL.
TEST_F(LogUpload, JumpUrlFromTheServiceThroughTheRealLibrary) {
    const std::string jump = service_.Origin() + "/tav/jump/v1/target";
    service_.Script("POST", lumaris::testing::kTavJumpTokenPath, {Answer(200, R"({"jump":")" + jump + R"("})")});
    auto& controller = Make();
    SignIn();
    std::vector<unsigned long> ready;
    // This callback and the one given to NotifyWorkflow fill the same list, so a second notice
    // from either would break the comparison with a single id.
    controller.InitializeProfileUpdates([](unsigned long) {}, [&](unsigned long id) { ready.push_back(id); }, 5000);
    auto& map = controller.Map();
    const unsigned long id = map.GetNextRequestId();
    // The empty task means nothing runs for this request; it only gives the descriptor passed in
    // by hand a place to be stored and read back by id.
    auto request = map.AddRequest<orvex::zolcontroller::ProfileApiResult>(
        id, {}, {}, orvex::zolcontroller::kRequestProfile, orvex::zolcontroller::RequestTask());
    // The clientId "target" differs from the application's own app-7, so the token request can be
    // seen to carry the descriptor's value, as target_client_id.
    std::string descriptor = R"({"id":"app","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW","version":"1","instanceId":"j-1",)"
                             R"("entryUrl":"https://127.0.0.1/app","initialAuth":{"clientId":"target","scope":"openid"}})";
    controller.NotifyWorkflow(request, [&](unsigned long n) { ready.push_back(n); }, descriptor);
    EXPECT_EQ(ready, (std::vector<unsigned long>{id}));
    const std::string delivered = controller.GetWorkflow(id);
    Json::Value value;
    std::istringstream stream(delivered);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &value, nullptr)) << delivered;
    // The descriptor's own entryUrl has been replaced by the service's answer, and the initialAuth
    // block used to get it is taken out before delivery.
    EXPECT_EQ(value["entryUrl"].asString(), jump);
    EXPECT_FALSE(value.isMember("initialAuth"));
    auto requests = service_.RequestsFor("POST", lumaris::testing::kTavJumpTokenPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("target_client_id=target"), std::string::npos) << requests[0].body;
}

}  // namespace
