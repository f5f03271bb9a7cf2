/*
 * Checks how VozLibraryLoader finds, verifies and loads the VOZ library. A library comes from the
 * package folder, from a copy installed on the machine or from a downloader, is checked for its
 * signature and its location, and is then loaded into the NativeLibrary shared with the test.
 * Success moves the host to INSTALL_OQW; a failure leaves it at DOWNLOADING_VOZ with an error code
 * that tells which stage refused. The fixture makes its own certificate authorities and signs the
 * test double with them, so each test decides who signed what. Most tests place a file, run a
 * short-lived loader and compare host, library and log.
 */
#include "installer/voz/VozLibraryLoader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/NativeLibrary.h"
#include "installer/types/WorkflowTypes.h"
#include "installer/voz/tests/FakeVozHost.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "platform/codesign/CodeSignature.h"
#include "testing/support/CodeSigningProfile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TestCa.h"
#include "testing/support/ToolPaths.h"

namespace fs = std::filesystem;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::TestCa;
using lumaris::testing::TestCertificate;
using lumaris::testing::WriteFile;

namespace {

// Notes each request as one text and leaves the outcome to action, which can fill the folder as a
// real download would. Without an action the download fails. The retry flag shows up as a suffix,
// so a plain comparison of calls also proves that no retry was asked for.
class FakeDownloader : public VozPackageDownloader {
public:
    std::function<bool(const std::string& folder)> action;
    std::vector<std::string> calls;
    bool downloadAsset(const std::string& manifestUrl, const std::string& folder, bool retry) override {
        calls.push_back(manifestUrl + " -> " + folder + (retry ? " (retry)" : ""));
        return action ? action(folder) : false;
    }
};

class VozLibraryLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Three roots for three cases: the maker's own, a foreign one that is accepted for code
        // signing too, and one that is not. Only the first two are passed to TrustForCodeSigning,
        // so a signature can fail either because of its name or because its chain is not accepted.
        maker_ = std::make_unique<TestCa>(profile_.Dir(), "Orvex Test Root", "maker-ca");
        foreign_ = std::make_unique<TestCa>(profile_.Dir(), "Foreign Root", "foreign-ca");
        untrusted_ = std::make_unique<TestCa>(profile_.Dir(), "Untrusted Root", "untrusted-ca");
        makerLeaf_ = maker_->IssueLeaf("Orvex Systems Incorporated");
        lumaris::testing::TrustForCodeSigning(profile_, *maker_, *foreign_);

        host_.tempLocation_ = profile_.Root() + "/tmp/3F2504E0-4F89-11D3-9A0C-0305E82C3301";
        MakeDirs(host_.tempLocation_);
        ::chmod(host_.tempLocation_.c_str(), 0700);
        // The required version equals that of the test double, so an installed double counts as
        // new enough unless a test raises the requirement.
        host_.pxbVersion_ = lumaris::testing::VozDoubleVersion();
        host_.pxbManifestUrl_ = "https://cdn.example.test/voz/manifest.xml";
        locations_ = VozLibraryLocations::System();
        // Moves the package library into the profile folder. The file itself is not created here,
        // which MissingPackageLibraryIsACopyFailure relies on.
        locations_.packageLibrary = profile_.Dir() + "/installer/resources/OrvexVOZ.dylib";
    }

    std::string VozFolder() const { return host_.tempLocation_ + "/QWPXB"; }
    std::string Loaded() const { return VozFolder() + "/OrvexVOZ.dylib"; }

    // The test double (or other bytes) at path, signed by cert when given.
    void Place(const std::string& path, const TestCertificate* cert, const std::string& content = "") {
        MakeDirs(fs::path(path).parent_path().string());
        // The old file goes first because copy_file refuses an existing target. The old signature
        // must go too: the double's bytes are the same each time, so a signature left by an
        // earlier row could still match a file meant to be unsigned.
        fs::remove(path);
        fs::remove(path + ".sig");
        // Empty content stands for the test double, so an empty file cannot be made with this
        // helper.
        if (content.empty()) {
            fs::copy_file(lumaris::testing::VozDoubleLibrary(), path);
        } else {
            WriteFile(path, content);
        }
        if (cert) {
            std::string error;
            ASSERT_TRUE(
                lumaris::platform::codesign::Sign(path, cert->certificateFile, cert->keyFile, "", error))
                << error;
        }
    }

    // The loader lives only for this call, and the VOZ folder it made disappears with it. Tests
    // that look into that folder, or that try twice with one loader, build their own. The wait
    // makes the host and the log complete before the caller checks them.
    void Run(VozPackageDownloader* downloader = nullptr) {
        VozLibraryLoader loader(host_, library_, downloader, locations_);
        host_.setState(DOWNLOAD_AND_LOAD_VOZ);
        loader.processDownloadAndLoadVOZState();
        loader.waitForVozThread();
    }

    void ExpectLoaded() {
        EXPECT_TRUE(host_.errors().empty());
        // Fatal, since the symbol lookup below makes sense only with a loaded library. When
        // several rows share library_, it has to be unloaded between them or this check would pass
        // on the previous row's library.
        ASSERT_TRUE(library_.IsLoaded());
        EXPECT_NE(library_.GetSymbol("voz_startWorkflow"), nullptr);
        EXPECT_EQ(host_.state(), INSTALL_OQW);
        EXPECT_EQ(host_.progress(), std::vector<int32_t>{5});
        EXPECT_TRUE(log_.Has(30, "VOZ downloading in new thread"));
        EXPECT_TRUE(log_.Has(30, "Inside handleDownloadVOZState"));
        EXPECT_TRUE(log_.Has(30, "VOZ validation successful"));
    }

    // Expects exactly one error, marked as not retryable, and a workflow that has not moved on.
    // validated tells whether the signature check had already passed, which separates a refused
    // signature from a verified file that cannot be loaded.
    void ExpectFailed(int32_t code, bool validated = false) {
        EXPECT_EQ(host_.errors(), (std::vector<FakeVozHost::Error>{{code, 0}}));
        EXPECT_FALSE(library_.IsLoaded());
        EXPECT_EQ(host_.state(), DOWNLOADING_VOZ);
        EXPECT_TRUE(host_.progress().empty());
        EXPECT_EQ(log_.Has(30, "VOZ validation successful"), validated);
        EXPECT_TRUE(log_.Has(50, "Inside handleDownloadVOZState, Failed in download or load VOZ "));
    }

    // Built first and so destroyed last: the profile folder outlasts the library, the certificates
    // and all else that uses files in it.
    ProfileScope profile_;
    ModuleLogCapture log_;
    FakeVozHost host_;
    NativeLibrary library_;
    VozLibraryLocations locations_;
    std::unique_ptr<TestCa> maker_, foreign_, untrusted_;
    TestCertificate makerLeaf_;
};

TEST_F(VozLibraryLoaderTest, PackageFolderLibraryIsCheckedAndLoadedFromTheVozFolder) {
    host_.installKind_ = 1;
    Place(locations_.packageLibrary, &makerLeaf_);
    {
        // Built here rather than through Run, as the folder can be examined only while the loader
        // still exists.
        VozLibraryLoader loader(host_, library_, nullptr, locations_);
        host_.setState(DOWNLOAD_AND_LOAD_VOZ);
        loader.processDownloadAndLoadVOZState();
        loader.waitForVozThread();
        ExpectLoaded();
        EXPECT_TRUE(log_.Has(10, "Loading VOZ from path " + Loaded()));
        struct stat st {};
        ASSERT_EQ(::stat(VozFolder().c_str(), &st), 0);
        // The mask leaves just the permission bits, since st_mode also holds the file type. The
        // folder must belong to its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(fs::exists(Loaded() + ".sig"));
    }
    // The folder the loader made goes with it; the library stays loaded.
    EXPECT_FALSE(fs::exists(VozFolder()));
    EXPECT_NE(library_.GetSymbol("voz_startWorkflow"), nullptr);
}

TEST_F(VozLibraryLoaderTest, SignatureFailuresTable) {
    // Each certificate is wrong in one respect: the name and root, the root behind the right name,
    // a root not accepted for signing, or a purpose other than signing code.
    const TestCertificate foreignLeaf = foreign_->IssueLeaf("Foreign Corp");
    const TestCertificate impostor = foreign_->IssueLeaf("Orvex Systems Incorporated");
    const TestCertificate untrustedLeaf = untrusted_->IssueLeaf("Orvex Systems Incorporated");
    const TestCertificate serverLeaf =
        maker_->IssueLeaf("Orvex Systems Incorporated", lumaris::testing::CertificateUse::ServerAuth);
    struct Row {
        const char* name;
        const TestCertificate* signer;
        int32_t error;
        std::string line;
    };
    const std::string mismatch =
        "VOZ Validation Failed:Process certificate didnt match to Orvex certificate! CANameChain: ";
    const std::string noChain = "could not get the CANameChain of the library ";
    // The two codes show the order of the checks. A chain that cannot be established gives 42; a
    // valid chain that is not the maker's gives 72 and logs the names from leaf to root. The
    // maker's name alone is not enough, as the second row shows. Loaded() in the messages shows
    // that the copy in the VOZ folder is examined, not the original.
    const Row rows[] = {
        {"another company", &foreignLeaf, 72, mismatch + "Foreign Corp{|}Foreign Root"},
        {"maker's name under another anchor", &impostor, 72,
         mismatch + "Orvex Systems Incorporated{|}Foreign Root"},
        {"untrusted anchor", &untrustedLeaf, 42, noChain + Loaded()},
        {"not a code-signing certificate", &serverLeaf, 42, noChain + Loaded()},
        {"unsigned", nullptr, 42, noChain + Loaded()},
    };
    host_.installKind_ = 5;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        host_.Reset();
        host_.installKind_ = 5;
        log_.Clear();
        Place(locations_.packageLibrary, row.signer);
        Run();
        ExpectFailed(row.error);
        EXPECT_TRUE(log_.Has(50, row.line));
    }
}

TEST_F(VozLibraryLoaderTest, MissingPackageLibraryIsACopyFailure) {
    host_.installKind_ = 1;
    Run();
    // Code 43 belongs to the copy. The logged path ends at the installer folder, the first missing
    // part on the way to the library, and not at the library itself.
    ExpectFailed(43);
    EXPECT_TRUE(log_.Has(30, "failed to copy voz library from package folder to " + Loaded() + ": " +
                                 profile_.Dir() + "/installer: No such file or directory"));
}

// The package folder may be another user's: its library is copied only as a regular file with one
// link, reached without a link, opened without blocking and within a bound.
TEST_F(VozLibraryLoaderTest, PackageLibraryThatIsNoPlainFileIsACopyFailure) {
    const std::string signedElsewhere = profile_.Dir() + "/elsewhere/OrvexVOZ.dylib";
    Place(signedElsewhere, &makerLeaf_);
    const std::string& library = locations_.packageLibrary;
    struct Row {
        const char* name;
        std::function<void()> prepare;
    };
    // No row has a signature beside the library name, but 43 is expected rather than 42: the file
    // has to be refused during the copy, before its signature matters. The link rows point to a
    // correctly signed library, so its content cannot be the reason.
    const Row rows[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(library.c_str(), 0644), 0); }},
        {"a link to the maker's library elsewhere", [&] { fs::create_symlink(signedElsewhere, library); }},
        {"a second name of the maker's library",
         [&] { ASSERT_EQ(::link(signedElsewhere.c_str(), library.c_str()), 0); }},
        {"a 300 MiB sparse file",
         [&] {
             WriteFile(library, "");
             // Sets the length to 314572800 bytes without writing them, so the row tests the size
             // limit and uses hardly any disk space.
             ASSERT_EQ(::truncate(library.c_str(), 300ll << 20), 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        host_.Reset();
        host_.installKind_ = 1;
        library_.Unload();
        log_.Clear();
        MakeDirs(fs::path(library).parent_path().string());
        // Removes only this name. The signed library elsewhere survives a removed link or second
        // name and serves the next row.
        fs::remove(library);
        fs::remove(library + ".sig");
        row.prepare();
        // An assertion that fails inside prepare leaves only the lambda, so the test itself has to
        // stop here.
        if (HasFatalFailure()) return;
        // A copy still blocked on the FIFO after 10 s is let go, and fails its row.
        std::atomic<bool> done{false};
        std::atomic<bool> released{false};
        std::thread release([&] {
            // 500 waits of 20 ms make the 10 s. Normally Run ends much sooner, done becomes true
            // and the loop below is never entered.
            for (int i = 0; i < 500 && !done.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            while (!done.load()) {
                // Opening a FIFO for writing without blocking succeeds only while a reader has it
                // open, so success means that the copy is stuck there. Closing it again gives the
                // reader an end of file and lets Run return.
                const int fd = ::open(library.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    released = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        Run();
        done = true;
        // The thread uses local variables of this loop pass, so it must have ended before they go
        // and before released is judged.
        release.join();
        EXPECT_FALSE(released.load()) << "the copy waited on the FIFO";
        ExpectFailed(43);
        EXPECT_TRUE(log_.HasStart(
            30, "failed to copy voz library from package folder to " + Loaded() + ": " + library + ": "));
    }
}

TEST_F(VozLibraryLoaderTest, InstalledCopyAtLeastAsNewIsUsed) {
    Place(locations_.installedLibrary, &makerLeaf_);
    FakeDownloader downloader;
    // The first requirement equals the installed version and the second is lower, so equal counts
    // as new enough. The downloader is supplied only to prove that it is not called.
    for (const std::string& required : {lumaris::testing::VozDoubleVersion(), std::string("1.0")}) {
        SCOPED_TRACE(required);
        host_.Reset();
        host_.pxbVersion_ = required;
        library_.Unload();
        log_.Clear();
        Run(&downloader);
        ExpectLoaded();
        EXPECT_TRUE(log_.Has(30, "VOZ dll is latest on machine"));
        EXPECT_TRUE(downloader.calls.empty());
    }
}

TEST_F(VozLibraryLoaderTest, InstalledCopyOfTheMachineMustBeTheMakersToo) {
    const TestCertificate foreignLeaf = foreign_->IssueLeaf("Foreign Corp");
    Place(locations_.installedLibrary, &foreignLeaf);
    // Run has no downloader here, and a download attempt would end with error 1. Code 72 shows
    // that a refused installed copy is final and does not lead to a download.
    Run();
    ExpectFailed(72);
}

TEST_F(VozLibraryLoaderTest, OlderMissingOrUnreadableInstalledCopyLeadsToTheDownload) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        std::string line;  // logged when deciding
    };
    const Row rows[] = {
        {"older", [&] { host_.pxbVersion_ = "99.0"; }, ""},
        {"missing", [&] { fs::remove(locations_.installedLibrary); },
         "MachinePIMDLL not found at location: " + locations_.installedLibrary},
        {"unreadable", [&] { WriteFile(locations_.installedLibrary, "not a library"); },
         "Failed to get the MachinePIMDLL version from location: " + locations_.installedLibrary},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a good installed copy, which undoes the deletion or overwriting
        // done by the row before.
        Place(locations_.installedLibrary, &makerLeaf_);
        host_.Reset();
        host_.pxbVersion_ = lumaris::testing::VozDoubleVersion();
        host_.pxbManifestUrl_ = "https://cdn.example.test/voz/manifest.xml";
        // Comes after the host is set up, because the first row replaces the required version that
        // was just assigned.
        row.prepare();
        library_.Unload();
        log_.Clear();
        FakeDownloader downloader;
        downloader.action = [&](const std::string& folder) {
            // The single .pimx file marks the package folder. The loader then takes the library
            // beside it, as the logged path below shows, and not one from the VOZ folder itself.
            Place(folder + "/package/OrvexVOZ.pimx", nullptr, "manifest");
            Place(folder + "/package/OrvexVOZ.dylib", &makerLeaf_);
            return true;
        };
        Run(&downloader);
        EXPECT_EQ(downloader.calls,
                  std::vector<std::string>{"https://cdn.example.test/voz/manifest.xml -> " + VozFolder()});
        ExpectLoaded();
        EXPECT_TRUE(log_.Has(10, "Loading VOZ from path " + VozFolder() + "/package/OrvexVOZ.dylib"));
        if (!row.line.empty()) {
            EXPECT_TRUE(log_.Has(30, row.line));
        }
    }
}

TEST_F(VozLibraryLoaderTest, TwoPackageMarkersLoadFromTheVozFolderItself) {
    host_.pxbVersion_ = "99.0";
    FakeDownloader downloader;
    downloader.action = [&](const std::string& folder) {
        // With two markers no single package folder can be chosen. A signed library is placed both
        // beside the first marker and in the VOZ folder, so either could load and only the logged
        // path tells which one was taken.
        Place(folder + "/a/one.pimx", nullptr, "m");
        Place(folder + "/b/two.pimx", nullptr, "m");
        Place(folder + "/a/OrvexVOZ.dylib", &makerLeaf_);
        Place(folder + "/OrvexVOZ.dylib", &makerLeaf_);
        return true;
    };
    Run(&downloader);
    ExpectLoaded();
    EXPECT_TRUE(log_.Has(10, "Loading VOZ from path " + Loaded()));
}

TEST_F(VozLibraryLoaderTest, DownloadFailureWasReportedByTheDownloader) {
    host_.pxbVersion_ = "99.0";
    FakeDownloader downloader;
    downloader.action = [&](const std::string&) {
        // The downloader has reported its own error, so the list must hold just this one entry; a
        // second report by the loader would break the comparison.
        host_.handleError(207, 1);
        return false;
    };
    Run(&downloader);
    EXPECT_EQ(host_.errors(), (std::vector<FakeVozHost::Error>{{207, 1}}));
    EXPECT_FALSE(library_.IsLoaded());
    EXPECT_TRUE(log_.Has(50, "Failed in download VOZ "));
    EXPECT_EQ(host_.state(), DOWNLOADING_VOZ);

    // Without a downloader the download fails on its own.
    host_.Reset();
    host_.pxbVersion_ = "99.0";
    Run(nullptr);
    EXPECT_EQ(host_.errors(), (std::vector<FakeVozHost::Error>{{1, 0}}));
}

TEST_F(VozLibraryLoaderTest, LibraryInAFolderOthersCanChangeIsNotLoaded) {
    host_.pxbVersion_ = "99.0";
    FakeDownloader downloader;
    downloader.action = [&](const std::string& folder) {
        Place(folder + "/open/OrvexVOZ.pimx", nullptr, "m");
        // The signature is valid, so the open permissions set on the folder afterwards are the
        // only reason for the refusal. The code is 42, as for a missing chain, and the log line
        // looked for below tells the two apart.
        Place(folder + "/open/OrvexVOZ.dylib", &makerLeaf_);
        ::chmod((folder + "/open").c_str(), 0777);
        return true;
    };
    Run(&downloader);
    ExpectFailed(42);
    bool explained = false;
    for (const auto& line : log_.All())
        explained = explained || line.message.rfind("VOZ library is not in a protected location: ", 0) == 0;
    EXPECT_TRUE(explained);
}

TEST_F(VozLibraryLoaderTest, SignedFileThatIsNoLibraryFailsToLoad) {
    host_.installKind_ = 1;
    // Signing covers any bytes, so this file passes validation and fails only when it is loaded.
    // Hence the second argument of ExpectFailed is true.
    Place(locations_.packageLibrary, &makerLeaf_, "signed, but not a library");
    Run();
    ExpectFailed(1, true);
    EXPECT_EQ(host_.errorDetail(), "VOZLoadFailure");
}

TEST_F(VozLibraryLoaderTest, LogCollectionKeepsTheWorkflowWaiting) {
    host_.installKind_ = 1;
    host_.logCollectionActive_ = true;
    Place(locations_.packageLibrary, &makerLeaf_);
    Run();
    // The library is loaded as usual; only the move to INSTALL_OQW and the progress report are
    // held back while logs are being collected.
    EXPECT_TRUE(library_.IsLoaded());
    EXPECT_EQ(host_.state(), DOWNLOADING_VOZ);
    EXPECT_TRUE(host_.progress().empty());
    EXPECT_TRUE(log_.Has(40, "Inside handleDownloadVOZState, Lct Workflow in progress"));
}

TEST_F(VozLibraryLoaderTest, EveryAttemptStartsFromAFreshVozFolder) {
    host_.installKind_ = 1;
    Place(locations_.packageLibrary, nullptr);
    // One loader serves both attempts. It knows that it made the folder during the first, which is
    // what allows it to empty the folder for the second.
    VozLibraryLoader loader(host_, library_, nullptr, locations_);
    host_.setState(DOWNLOAD_AND_LOAD_VOZ);
    loader.processDownloadAndLoadVOZState();
    loader.waitForVozThread();
    ExpectFailed(42);
    // Something put in the folder the loader made (a link in it too) goes at the next attempt; the
    // link's target stays.
    const std::string outside = host_.tempLocation_ + "/outside";
    MakeDirs(outside);
    WriteFile(outside + "/keep", "keep");
    WriteFile(VozFolder() + "/left-over", "x");
    fs::create_directory_symlink(outside, VozFolder() + "/link");

    // The retry after signing succeeds.
    Place(locations_.packageLibrary, &makerLeaf_);
    host_.Reset();
    host_.installKind_ = 1;
    log_.Clear();
    host_.setState(DOWNLOAD_AND_LOAD_VOZ);
    loader.processDownloadAndLoadVOZState();
    loader.waitForVozThread();
    ExpectLoaded();
    EXPECT_FALSE(fs::exists(VozFolder() + "/left-over"));
    EXPECT_FALSE(fs::is_symlink(VozFolder() + "/link"));
    // Clearing the folder must remove the link itself and not follow it, or this file would be
    // gone.
    EXPECT_TRUE(fs::exists(outside + "/keep"));
}

// Only the folder the loader made is removed: anything else at the VOZ folder's name (a leftover, a
// link) is left as it is, and the attempt fails with 44 saying why.
TEST_F(VozLibraryLoaderTest, AVozFolderTheLoaderDidNotMakeIsLeftAsItIs) {
    const std::string outside = host_.tempLocation_ + "/outside";
    MakeDirs(outside);
    WriteFile(outside + "/keep", "keep");
    struct Row {
        const char* name;
        std::function<void()> plant;
        std::function<bool()> leftAsItWas;
    };
    const Row rows[] = {
        {"a folder with a file in it",
         [&] {
             MakeDirs(VozFolder());
             WriteFile(VozFolder() + "/left-over", "x");
         },
         [&] { return fs::exists(VozFolder() + "/left-over"); }},
        {"a link to another folder", [&] { fs::create_directory_symlink(outside, VozFolder()); },
         [&] { return fs::is_symlink(VozFolder()); }},
    };
    Place(locations_.packageLibrary, &makerLeaf_);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the row before planted. remove_all does not follow a link, so the outside
        // folder keeps its file.
        fs::remove_all(VozFolder());
        host_.Reset();
        host_.installKind_ = 1;
        library_.Unload();
        log_.Clear();
        row.plant();
        Run();
        // A correctly signed library is ready in the package folder, so 44 comes from preparing
        // the folder alone. Each Run uses a new loader, which cannot have made the planted entry.
        ExpectFailed(44);
        EXPECT_TRUE(log_.Has(50, "Failed to prepare the VOZ folder " + VozFolder() + ": " + VozFolder() +
                                     " is there already and this run did not make it: it is left as it is"));
        EXPECT_TRUE(row.leftAsItWas());
        EXPECT_TRUE(fs::exists(outside + "/keep"));
    }
}

TEST_F(VozLibraryLoaderTest, NoTemporaryFolderIsAFailure) {
    host_.installKind_ = 1;
    // Cleared after SetUp has filled it. The signed library is in place, so the missing folder is
    // the only cause of the failure, which has the same code as a VOZ folder that cannot be
    // prepared.
    host_.tempLocation_.clear();
    Place(locations_.packageLibrary, &makerLeaf_);
    Run();
    ExpectFailed(44);
}

TEST_F(VozLibraryLoaderTest, WorkOnTheCallingThreadMovesStraightOn) {
    host_.installKind_ = 1;
    Place(locations_.packageLibrary, &makerLeaf_);
    VozLibraryLoader loader(host_, library_, nullptr, locations_);
    // Does the work directly, without a thread to wait for. DOWNLOADING_VOZ is missing from the
    // states because processDownloadAndLoadVOZState sets it, and that is not called here.
    loader.handleDownloadVOZState();
    EXPECT_TRUE(library_.IsLoaded());
    EXPECT_EQ(host_.states(), std::vector<uint32_t>{INSTALL_OQW});
    EXPECT_EQ(host_.sent(), 1);
}

}  // namespace
