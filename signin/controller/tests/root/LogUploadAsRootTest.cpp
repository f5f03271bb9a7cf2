// Root's log upload in a console user's home that the user (or another user) prepared: only the
// user's own regular files of the folders root opened are posted, renamed or removed, and the
// log-control file is read without following a link, blocking or growing without bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "signin/api/tests/LibTestSupport.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/controller/ZolController.h"
#include "signin/controller/ZolLibraryApi.h"
#include "signin/platform/tests/root/Swapper.h"
#include "testing/support/TempDir.h"
#include "testing/support/FifoGuard.h"

namespace {

using namespace lib_tests;
using lumaris::testing::MakeDirs;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;
using orvex::zolcontroller::MakeZolLibApi;
using orvex::zolcontroller::ZolController;

constexpr const char* kLogPath = "/qelvo/v1";
constexpr uid_t kUserUid = signin_tests::kSwapperUid;  // the profile's console user
// Neither root nor the console user, for files that a third account left in the folder.
constexpr uid_t kOtherUid = 2001;
// Turns an open or read that never returns into a test failure instead of a hanging run.
constexpr auto kBound = std::chrono::seconds(60);

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body; in a helper it would only leave the helper. Root is needed to give files to other users.
#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the home belongs to the console user"

// lchown changes a link itself and not its target, which matters because the links made here point
// at root's files. The uid serves as the group id too. A failed ASSERT leaves only this helper,
// not the calling test.
void Own(const std::string& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}

// lstat looks at the entry itself, so a link counts as present whatever it points to. The tests
// ask whether the entry was renamed or removed, not whether its target can be reached.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The library's log folders in a home of the console user, and a root-only folder beside it.
class Home {
public:
    // Builds the state in a fixed order: the configuration first, then a reset of the library,
    // then the scripted answers, the folders and at last the stored principal. Tests create
    // several homes in one process, so what an earlier one left in the library or the connector's
    // caches must be cleared before the next.
    explicit Home(IdentityServiceFixture& service) : service_(service) {
        Json::Value keys = ServiceKeys(service);
        // Log posts go to the same fake service as the token requests, where PostedWith and Posted
        // can count them.
        keys["signinServices"]["logCollection"] = service.Origin();
        scope_ = std::make_unique<signin_tests::LogScope>(keys);
        HttpRequest::ResetShutdown();
        ZolAppLib::Shutdown();
        TAVConnector::ClearAllCaches();
        service.Script("POST", lumaris::testing::kTavTokenPath, {Answer(200, TokenAnswer("at-secret-1"))});
        service.Script("POST", kLogPath, {Answer(200, "")});
        const std::string home = scope_->Profile().Home();
        MakeDirs(ZolFolder());
        // MakeDirs runs as root, so the new folders belong to root until they are handed over one
        // by one. Secret() is left out on purpose: it stays root's, with mode 0700.
        for (const auto& folder : {home, home + "/Library", Logs(), ZolFolder()})
            Own(folder, kUserUid);
        ::chmod(ZolFolder().c_str(), 0700);
        MakeDirs(Secret());
        ::chmod(Secret().c_str(), 0700);
        // The posting needs an access token, so a device token is stored for the library to obtain
        // one from the scripted token answer.
        EXPECT_EQ(UserPrincipalManager::Create()->SavePrincipal(DeviceToken("U1"), "", false, "{}"), 0);
    }
    // The body runs before the members are destroyed, so the library is shut down while the scope
    // and its profile folder still exist.
    ~Home() {
        ZolAppLib::Shutdown();
        TAVConnector::ClearAllCaches();
        orvex::zol::internal::ZolLibFactory::ResetInstance();
    }
    std::string Logs() const { return scope_->Profile().Home() + "/Library/Logs"; }
    std::string ZolFolder() const { return Logs() + "/ZOL"; }
    // Root's own folder, out of the user's reach.
    std::string Secret() const { return scope_->Profile().Dir() + "/root-only"; }
    // A log file of this application and version, of kb kilobytes, whose text starts with its tag.
    static std::string LogText(const std::string& tag, size_t kb) {
        // resize counts the tag and its newline, so the file has exactly kb * 1024 bytes: 600
        // gives 614400. The tag stays in front, which is how PostedWith recognises the body.
        std::string text = tag + "\n";
        text.resize(kb * 1024, 'x');
        return text;
    }
    // The name is built from the application name and version in Config(), "RefApp" and "9", and
    // has to change with them. Root writes the file and then gives it to uid, so one helper makes
    // the user's, root's and another user's files.
    std::string Plant(const std::string& folder, const std::string& date, const std::string& tag, uid_t uid,
                      size_t kb = 600) {
        const std::string path = folder + "/ZOLClient_RefApp9 " + date + ".log";
        WriteFile(path, LogText(tag, kb));
        Own(path, uid);
        return path;
    }
    // Posted bodies that start with the text.
    size_t PostedWith(const std::string& tag) const {
        // rfind with position 0 tests only the start of the body. The comparison is a bool that
        // adds 0 or 1.
        size_t n = 0;
        for (const auto& request : service_.RequestsFor("POST", kLogPath))
            n += request.body.rfind(tag, 0) == 0;
        return n;
    }
    size_t Posted() const { return service_.RequestsFor("POST", kLogPath).size(); }
    signin_tests::LogScope& Scope() { return *scope_; }

private:
    IdentityServiceFixture& service_;
    std::unique_ptr<signin_tests::LogScope> scope_;
};

// "RefApp" and "9" also appear in the log file names, and "RefApp" in the control file's name, so
// they cannot be changed here alone.
ZolAppLibConfig Config() {
    return ZolAppLibConfig("RefApp", "9", "app-7", "sec-9", "openid,profile", false, 5, 0, false);
}

TEST(LogUploadAsRoot, OnlyTheUsersOwnFilesArePostedRenamedOrRemoved) {
    REQUIRE_ROOT();
    struct Layout {
        const char* name;
        // Prepares the hostile entry; the secret file (root's, outside the home) is already there.
        std::function<void(Home&, const std::string& secret)> prepare;
    };
    // Every hostile entry carries the date 2026-01-05, later than the 2026-01-01 of the user's own
    // file, and the same file name, so one lookup finds it in either folder.
    const Layout layouts[] = {
        {"a link to a root-only file",
         [](Home& home, const std::string& secret) {
             const std::string link = home.ZolFolder() + "/ZOLClient_RefApp9 2026-01-05.log";
             ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
             Own(link, kUserUid);
         }},
        {"the same link in the user's Logs folder",
         [](Home& home, const std::string& secret) {
             const std::string link = home.Logs() + "/ZOLClient_RefApp9 2026-01-05.log";
             ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
             Own(link, kUserUid);
         }},
        {"a hard link to a root-only file",
         [](Home& home, const std::string& secret) {
             // A hard link is no symbolic link, so refusing to follow links does not catch it.
             // What gives it away is the file itself, which still has root as its owner and now
             // has two names.
             ASSERT_EQ(
                 ::link(secret.c_str(), (home.ZolFolder() + "/ZOLClient_RefApp9 2026-01-05.log").c_str()), 0);
         }},
        {"a file of root's moved into the folder",
         [](Home& home, const std::string&) { home.Plant(home.ZolFolder(), "2026-01-05", "SECRET", 0); }},
        {"a file of another user",
         [](Home& home, const std::string&) {
             home.Plant(home.ZolFolder(), "2026-01-05", "SECRET", kOtherUid);
         }},
        {"a file of another user that is too large",
         [](Home& home, const std::string&) {
             // 2100 kilobytes is above the 2000 passed to PostLogFile, so this covers the handling
             // of oversized files: even then a file that is not the user's has to stay.
             home.Plant(home.ZolFolder(), "2026-01-05", "SECRET", kOtherUid, 2100);
         }},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        IdentityServiceFixture service;
        Home home(service);
        const std::string secret = home.Secret() + "/ZOLClient_RefApp9 2026-01-05.log";
        WriteFile(secret, Home::LogText("SECRET", 600));
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        // The counterpart to the hostile entry: it has to be posted and renamed, which shows that
        // the posting really ran and did not just refuse the whole folder.
        const std::string own = home.Plant(home.ZolFolder(), "2026-01-01", "USER", kUserUid);
        layout.prepare(home, secret);
        std::vector<std::string> hostile;
        // A layout may use either folder, so both are searched. The list must not be empty,
        // because a failed ASSERT inside prepare leaves only that lambda and the checks below
        // would then have nothing to look at.
        for (const auto& folder : {home.ZolFolder(), home.Logs()}) {
            const std::string path = folder + "/ZOLClient_RefApp9 2026-01-05.log";
            if (Exists(path)) hostile.push_back(path);
        }
        ASSERT_FALSE(hostile.empty());

        ZolController controller(Config(), MakeZolLibApi());
        EXPECT_TRUE(controller.PostLogFile(0, 2000, 30));
        EXPECT_EQ(home.PostedWith("SECRET"), 0u) << "root posted a file that is not the user's";
        EXPECT_EQ(home.PostedWith("USER"), 1u) << "the user's own file was not posted";
        EXPECT_EQ(home.Posted(), 1u);
        // A posted file gets "-x" before its extension. Dropping the 4 characters of ".log" turns
        // "2026-01-01.log" into "2026-01-01-x.log".
        EXPECT_TRUE(Exists(own.substr(0, own.size() - 4) + "-x.log"));
        for (const auto& path : hostile)
            EXPECT_TRUE(Exists(path)) << path << " was renamed or removed";
        // In the hard link case both names share one content, so a change made through the name in
        // the user's folder would show up here.
        EXPECT_EQ(ReadFile(secret), Home::LogText("SECRET", 600));
    }
}

// The library behind the controller, swapping the user's folder for a link to a root-only folder of
// log files right after the posting opened its folders.
class SwappingLibrary : public orvex::zolcontroller::ZolLibApi {
public:
    SwappingLibrary(std::unique_ptr<orvex::zolcontroller::ZolLibApi> real, std::function<void()> swap)
        : real_(std::move(real)), swap_(std::move(swap)) {}
    // The real folders are opened first and swapped before the caller gets them. Work done through
    // the opened folders still reaches the user's files, while a path resolved again would lead
    // through the link. The swap runs at each call, and the test's callback works only once: a
    // second rename would fail, as ".old" is a directory by then and the folder name a link.
    std::unique_ptr<orvex::zol::LogFolders> OpenLogFolders() override {
        auto folders = real_->OpenLogFolders();
        swap_();
        return folders;
    }

    // The rest forwards to the real library.
    orvex::zol::APIStatusResult<orvex::zol::internal::SetConfigResultInternal> SetConfig(
        const ZolAppLibConfig& config) override {
        return real_->SetConfig(config);
    }
    std::error_code SetAppRuntimeConfig(const ZolAppRuntimeConfig& config) override {
        return real_->SetAppRuntimeConfig(config);
    }
    InMemoryStorage* GetInMemoryStorage() override { return real_->GetInMemoryStorage(); }
    void CancelAllRequests() override { real_->CancelAllRequests(); }
    bool ReInit() override { return real_->ReInit(); }
    orvex::zol::APIStatusResult<orvex::zol::internal::GetZolProfileResultInternal> GetLatestZolProfile(
        std::unique_ptr<WorkflowResult> result, int32_t subsequent, int32_t fresh) override {
        // The result is moved on, so ownership passes to the real library and nothing is left
        // here.
        return real_->GetLatestZolProfile(std::move(result), subsequent, fresh);
    }
    void HandleTokenInvalidation() override { real_->HandleTokenInvalidation(); }
    void StartSyncManager() override { real_->StartSyncManager(); }
    void StopSyncManager() override { real_->StopSyncManager(); }
    void StartIngest(int32_t value) override { real_->StartIngest(value); }
    void ShutdownIngest() override { real_->ShutdownIngest(); }
    void SetShutdownState() override { real_->SetShutdownState(); }
    void SetIngestUserFromProfile(const orvex::zol::APIStatusResult<GetZolProfileResult>& result) override {
        real_->SetIngestUserFromProfile(result);
    }
    std::string GetPlatformIdentifier() override { return real_->GetPlatformIdentifier(); }
    TavCachedAccessTokenResult TavCachedAccessToken() override { return real_->TavCachedAccessToken(); }
    orvex::zol::APIStatusResult<GetTavAccessTokenApiResult> TavAccessToken(bool force) override {
        return real_->TavAccessToken(force);
    }
    // Forwarded like the rest, so bodies still reach the fake service and are counted there.
    int32_t SendLogFile(const std::string& body, const std::string& token,
                        HttpRestResponseData& response) override {
        return real_->SendLogFile(body, token, response);
    }

private:
    std::unique_ptr<orvex::zolcontroller::ZolLibApi> real_;
    std::function<void()> swap_;
};

TEST(LogUploadAsRoot, AFolderSwappedAfterOpeningLeadsNowhere) {
    REQUIRE_ROOT();
    IdentityServiceFixture service;
    Home home(service);
    const std::string own = home.Plant(home.ZolFolder(), "2026-01-01", "USER", kUserUid);
    // 32 log files of the user's in a folder only root may enter: trimming, posting and renaming
    // would all reach them through the link.
    std::vector<std::string> secrets;
    // 32 is more than the 30 given to PostLogFile, so trimming would have something to remove. The
    // day repeats after 20 files and the appended i keeps the names apart: i = 0 gives
    // 2025-12-10-0 and i = 20 gives 2025-12-10-20. They belong to the user, so a check of the
    // owner alone would let them through.
    for (int i = 0; i < 32; ++i)
        secrets.push_back(home.Plant(home.Secret(),
                                     "2025-12-" + std::to_string(10 + i % 20) + "-" + std::to_string(i),
                                     "SECRET", kUserUid, 10));
    // The callback refers to home, so the controller that holds it is declared later and destroyed
    // earlier.
    ZolController controller(
        Config(), std::make_unique<SwappingLibrary>(MakeZolLibApi(), [&] {
            // Renaming a directory leaves already opened handles to it valid, so the user's own
            // file is still reached, now under ".old". The link then takes the old name.
            ASSERT_EQ(::rename(home.ZolFolder().c_str(), (home.ZolFolder() + ".old").c_str()), 0);
            ASSERT_EQ(::symlink(home.Secret().c_str(), home.ZolFolder().c_str()), 0);
        }));
    EXPECT_TRUE(controller.PostLogFile(0, 2000, 30));
    EXPECT_EQ(home.PostedWith("SECRET"), 0u);
    EXPECT_EQ(home.PostedWith("USER"), 1u);
    EXPECT_TRUE(Exists(home.ZolFolder() + ".old/ZOLClient_RefApp9 2026-01-01-x.log"));
    for (const auto& path : secrets)
        EXPECT_TRUE(Exists(path)) << path << " was renamed or removed";
}

TEST(LogUploadAsRoot, AFolderTheUserKeepsSwappingLeadsNowhere) {
    REQUIRE_ROOT();
    IdentityServiceFixture service;
    Home home(service);
    // The constructor made this folder, but the swapping child needs the name free to put its own
    // entries there.
    std::filesystem::remove_all(home.ZolFolder());  // the swapping user makes it
    for (int i = 0; i < 32; ++i)
        home.Plant(home.Secret(), "2025-12-" + std::to_string(10 + i % 20) + "-" + std::to_string(i),
                   "SECRET", 0, 10);
    // Counted before the child starts, to show afterwards that no file was added or removed.
    const auto secretsBefore = std::distance(std::filesystem::directory_iterator(home.Secret()), {});
    ZolController controller(Config(), MakeZolLibApi());
    {
        // The swapper lives only in this block, so its lifetime has ended before the folder is
        // examined.
        signin_tests::Swapper swapper(home.Logs(), home.Secret());
        // The swap can fall before, between or after the steps of a posting, so many rounds are
        // run to hit different moments. Each must still return true, whatever it found.
        for (int round = 0; round < 40; ++round)
            EXPECT_TRUE(controller.PostLogFile(0, 2000, 30));
        // Without a running child the other checks would pass without having tested anything.
        EXPECT_TRUE(swapper.Running()) << "the swapping child did not start";
    }
    EXPECT_EQ(home.PostedWith("SECRET"), 0u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.Secret()), {}), secretsBefore);
    // A rename leaves the number of files unchanged, so the count above cannot reveal it; the
    // names are searched for the "-x.log" of posted files.
    std::vector<std::string> renamed;
    for (const auto& entry : std::filesystem::directory_iterator(home.Secret()))
        if (entry.path().string().find("-x.log") != std::string::npos) renamed.push_back(entry.path());
    EXPECT_TRUE(renamed.empty()) << renamed.size() << " files of root's renamed";
}

// The log-control file is read once as the task starts; what it cannot be leaves the defaults.
TEST(LogUploadAsRoot, TheControlFileIsOnlyTheUsersRegularFileOfBoundedSize) {
    REQUIRE_ROOT();
    // Both values differ from the defaults of true and 1000, so a file that was read by mistake
    // shows in the settings.
    const std::string json = R"({"uploadOnSessionStart": false, "maxFileUploadSize": 1500})";
    struct Layout {
        const char* name;
        std::function<void(const std::string& control, const std::string& secret)> prepare;
    };
    const Layout layouts[] = {
        {"a link to /dev/zero",
         [](const std::string& control, const std::string&) {
             // Reading /dev/zero never reaches an end, so a reader that followed the link without
             // a limit would keep growing.
             ASSERT_EQ(::symlink("/dev/zero", control.c_str()), 0);
         }},
        {"a FIFO", [](const std::string& control,
                      const std::string&) { ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0); }},
        {"a link to a root-only file",
         [&](const std::string& control, const std::string& secret) {
             WriteFile(secret, json);
             ASSERT_EQ(::symlink(secret.c_str(), control.c_str()), 0);
         }},
        {"a file far larger than any control document",
         [&](const std::string& control, const std::string&) {
             // The document is valid and followed by 1048576 spaces, and the file belongs to the
             // user, so its size is the only ground for refusing it.
             WriteFile(control, json + std::string(1 << 20, ' '));
             Own(control, kUserUid);
         }},
        {"a second name of a root-only file",
         [&](const std::string& control, const std::string& secret) {
             WriteFile(secret, json);
             // The entry is a regular file and no symbolic link, but its owner is still root.
             ASSERT_EQ(::link(secret.c_str(), control.c_str()), 0);
         }},
        {"a file of root's", [&](const std::string& control, const std::string&) { WriteFile(control, json); }},
        {"a file of a second user",
         [&](const std::string& control, const std::string&) {
             WriteFile(control, json);
             Own(control, kOtherUid);
         }},
    };
    // The upload settings and first delay the task starts with, the control file prepared as asked.
    const auto settingsWith = [](const Layout& layout) {
        IdentityServiceFixture service;
        Home home(service);
        // The control file's name carries the application name without the version, unlike the log
        // files.
        const std::string control = home.ZolFolder() + "/ZOLClient_RefApp.zollogcontrolconfig";
        layout.prepare(control, home.Secret() + "/control");
        // Set up after prepare, so the entry it is given already exists, and before the
        // controller, so it covers the first opening.
        lumaris::testing::FifoGuard fifo(control);
        auto controller = std::make_unique<ZolController>(Config(), MakeZolLibApi());
        // Delays of hours keep a posting from starting during the test. They also reveal the
        // choice made: the first delay is one hour when uploading on session start and two hours
        // when not.
        controller->SetLogPostingDelaysForTest(std::chrono::hours(1), std::chrono::hours(2),
                                               std::chrono::hours(1));
        // Runs on another thread so that a start that blocks on the control file can be given up
        // after kBound.
        auto started = std::async(std::launch::async, [&] {
            controller->InitializeProfileUpdates([](unsigned long) {}, [](unsigned long) {}, 5000);
            return controller->WaitLogPostingStarted(kBound);
        });
        // get() is called only when the future is ready, since otherwise it would block. Returning
        // would not help either: the destructor of a future from std::async waits for its task.
        if (started.wait_for(kBound) != std::future_status::ready || !started.get()) {
            ADD_FAILURE() << "the log posting did not start: the control file was not read within the bound";
            std::abort();  // the task cannot be abandoned safely
        }
        const auto settings = std::make_tuple(controller->MaxFileUploadSize(), controller->UploadOnSessionStart(),
                                              controller->FirstPostingDelay());
        // The controller goes first, so that nothing opens the control file any more when the
        // guard is stopped and asked whether an opening had waited.
        controller.reset();
        fifo.Stop();
        EXPECT_FALSE(fifo.Waited()) << "the control file was opened blocking";
        return settings;
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // Each refused file has to leave all three defaults: 1000, upload on session start, and a
        // first delay of 3600000 milliseconds, which is the one hour set above.
        EXPECT_EQ(settingsWith(layout), std::make_tuple(uint64_t{1000}, true, uint64_t{3600000}));
    }
    // The user's own file is read.
    const Layout users{"the user's file", [&](const std::string& control, const std::string&) {
                           WriteFile(control, json);
                           Own(control, kUserUid);
                       }};
    // The same JSON under the same name is accepted here, so the refusals above come from the
    // kind, owner or size of the file. With uploadOnSessionStart false the first delay is the two
    // hours, 7200000 milliseconds.
    EXPECT_EQ(settingsWith(users), std::make_tuple(uint64_t{1500}, false, uint64_t{7200000}));
}

}  // namespace
