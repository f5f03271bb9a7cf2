// Runs as root with a console user: a manifest run (kind 0) makes its download folder "<root>/tmp/<GUID>"
// only in a temporary folder none but root may change, through that folder held, and at its end
// removes only what it made there, by identity. Before the instance ends root's 0700 folder (a 0600
// secret.key, a 0700 keys/) is put at the download folder's name (the folder made moved aside), or
// the person moves tmp away and puts root's folder at "tmp/<GUID>": root's folder is never removed,
// and a temporary folder of the person's (or her link) is refused before anything is made, the run
// not reporting success. A system root that is not there, or one the person may change, fails the
// start with a line naming it, and nothing is made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "download/pdm/PdmWorkflow.h"
#include "download/pdm/tests/PdmTestSupport.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/zip/ZipWriter.h"

namespace orvex::PackageDownloadManager {
namespace {

namespace fs = std::filesystem;
using lumaris::testing::MakeDirs;
using lumaris::testing::PackageAsset;
using lumaris::testing::PackageFixture;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

constexpr uid_t kPerson = 1000;  // the profile's console user when root runs the tests

struct HookScope {
    explicit HookScope(std::function<void(uint32_t)> hook) { testhooks::SetBeforeState(std::move(hook)); }
    ~HookScope() { testhooks::SetBeforeState(nullptr); }
};

struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename());
    return names;
}

void Own(const std::string& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    if (mode != 0) ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class DownloadFolderAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a console user and her folders";
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(lumaris::testing::HttpProfileKeys());
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
        const std::string zip = dir_ / "p.zip";
        ASSERT_TRUE(
            lumaris::testing::WriteZip(zip, {lumaris::testing::FileEntry("payload.bin", "the package\n")}));
        PackageAsset asset;
        asset.content = ReadFile(zip);
        fixture_.Publish(asset);
    }

    std::string tmp() const { return profile_->Root() + "/tmp"; }

    // Root's 0700 folder with a 0600 secret.key and a 0700 keys/, at path.
    static void MakeRootsFolder(const std::string& path) {
        MakeDirs(path + "/keys");
        WriteFile(path + "/secret.key", "root's key\n");
        WriteFile(path + "/keys/id", "root's id\n");
        Own(path + "/secret.key", 0, 0600);
        Own(path + "/keys/id", 0, 0600);
        Own(path + "/keys", 0, 0700);
        Own(path, 0, 0700);
    }

    static void ExpectRootsFolder(const std::string& path) {
        EXPECT_EQ(ReadFile(path + "/secret.key"), "root's key\n")
            << "root's folder at " << path << " was removed";
        EXPECT_EQ(ReadFile(path + "/keys/id"), "root's id\n");
        if (!fs::exists(path)) return;
        EXPECT_EQ(Stat(path).st_mode & 07777, 0700u);
        EXPECT_EQ(Stat(path).st_uid, 0u);
        EXPECT_EQ(Stat(path + "/secret.key").st_mode & 07777, 0600u);
        EXPECT_EQ(Stat(path + "/keys").st_mode & 07777, 0700u);
    }

    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    TempDir dir_;
    PackageFixture fixture_;
};

TEST_F(DownloadFolderAsRoot, MadeOnlyInRootsTemporaryFolderAndOnlyWhatItMadeRemoved) {
    enum class Swap {
        None,
        AtTheName,  // the folder made moved aside and root's folder put at its name
        TmpAway,    // tmp moved away, a tmp of the person's with root's folder at the name
    };
    enum class Outcome {
        Completes,
        Refused,
        Either,  // refused when reached, or made in the folder held
    };
    struct Row {
        const char* name;
        // Makes tmp; the folder that holds its entries.
        std::function<std::string()> make;
        Swap swap;
        Outcome outcome;
    };
    const std::string hers = dir_ / "hers";
    const auto rootsTmp = [&](mode_t mode) {
        return [this, mode] {
            MakeDirs(tmp());
            Own(tmp(), 0, mode);
            return tmp();
        };
    };
    const std::vector<Row> rows = {
        {"tmp the person's folder",
         [&] {
             MakeDirs(tmp());
             Own(tmp(), kPerson, 0755);
             return tmp();
         },
         Swap::AtTheName, Outcome::Refused},
        {"tmp the person's link to a folder of hers",
         [&] {
             MakeDirs(hers);
             Own(hers, kPerson, 0755);
             EXPECT_EQ(::symlink(hers.c_str(), tmp().c_str()), 0);
             Own(tmp(), kPerson, 0);
             return hers;
         },
         Swap::AtTheName, Outcome::Refused},
        {"tmp root's link to a folder of the person's",
         [&] {
             MakeDirs(hers);
             Own(hers, kPerson, 0755);
             EXPECT_EQ(::symlink(hers.c_str(), tmp().c_str()), 0);
             return hers;
         },
         Swap::AtTheName, Outcome::Refused},
        {"root's tmp in a folder of the person's",
         [&] {
             Own(profile_->Root(), kPerson, 0755);
             MakeDirs(tmp());
             Own(tmp(), 0, 0755);
             return tmp();
         },
         Swap::TmpAway, Outcome::Either},
        {"root's own 0755 tmp", rootsTmp(0755), Swap::None, Outcome::Completes},
        {"root's own 0700 tmp", rootsTmp(0700), Swap::None, Outcome::Completes},
        {"root's sticky 1777 tmp", rootsTmp(01777), Swap::None, Outcome::Completes},
        {"root's folder put at the download folder's name in root's tmp", rootsTmp(0755), Swap::AtTheName,
         Outcome::Completes},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(tmp());
        fs::remove_all(tmp() + ".away");
        fs::remove_all(hers);
        fs::remove_all(dir_ / "out");
        Own(profile_->Root(), 0, 0755);
        const std::string roots = dir_ / "roots";
        fs::remove_all(roots);
        MakeRootsFolder(roots);
        const std::string holder = row.make();

        // Before the instance ends (the person's renames of entries of her folders; root's folder is
        // moved by the test).
        std::string planted;  // where root's folder is put
        std::string aside;    // where the folder made is moved
        std::string made;     // the folder made, as found in its temporary folder
        HookScope hook([&](uint32_t state) {
            if (state != END_WORKFLOW || !made.empty()) return;
            const std::vector<std::string> names = Names(holder);
            ASSERT_EQ(names.size(), 1u);
            made = holder + "/" + names[0];
            if (row.swap == Swap::AtTheName) {
                aside = made + ".aside";
                ASSERT_EQ(std::rename(made.c_str(), aside.c_str()), 0);
                planted = made;
            } else if (row.swap == Swap::TmpAway) {
                ASSERT_EQ(std::rename(tmp().c_str(), (tmp() + ".away").c_str()), 0);
                MakeDirs(tmp());
                Own(tmp(), kPerson, 0755);
                aside = tmp() + ".away/" + names[0];
                planted = tmp() + "/" + names[0];
            }
            if (!planted.empty()) ASSERT_EQ(std::rename(roots.c_str(), planted.c_str()), 0);
        });
        PdmInitRecord r;
        r.initiator.kind = kInitiatorManifestUrl;
        r.initiator.checkSignature = false;
        r.initiator.initiatorUrl = fixture_.ManifestUrl();
        r.initiator.operationLocation = dir_ / "out";
        testing::RecordingLogger log;
        const testing::RunResult result = testing::RunToEnd(r, std::chrono::seconds(60));

        ExpectRootsFolder(planted.empty() ? roots : planted);
        const bool refused = result.startResult != kPdmOk;
        if (row.outcome == Outcome::Refused) EXPECT_TRUE(refused) << "the run started in " << holder;
        if (row.outcome == Outcome::Completes) EXPECT_FALSE(refused) << result.startResult;
        if (refused) {
            EXPECT_NE(result.progress.state, static_cast<uint32_t>(PDM_COMPLETED))
                << "a refused run completed";
            EXPECT_TRUE(log.HasPart("ERROR", "Cannot make the download folder")) << "no line says why";
            EXPECT_TRUE(made.empty()) << "a refused run made " << made;
            EXPECT_FALSE(fs::exists(dir_ / "out"));
        } else {
            ASSERT_TRUE(result.finished) << "the run did not end within 60 s";
            EXPECT_EQ(result.progress.state, static_cast<uint32_t>(PDM_COMPLETED)) << result.error.message;
            EXPECT_EQ(ReadFile(dir_ / "out/payload.bin"), "the package\n");
            ASSERT_FALSE(made.empty());
        }
        if (row.outcome == Outcome::Refused && refused && row.swap == Swap::AtTheName) {
            const std::vector<std::string> left = Names(holder);
            EXPECT_TRUE(left.empty()) << "left in the person's folder: " << left[0];
        }

        // Nothing the run made is left: in the temporary folder only root's folder put there, and the
        // folder made, moved aside, stays only emptied (another entry holds its name).
        for (const std::string& folder : std::set<std::string>{holder, tmp() + ".away", tmp()}) {
            for (const std::string& name : Names(folder)) {
                const std::string path = folder + "/" + name;
                if (path == planted) continue;
                if (path == aside && row.swap == Swap::AtTheName) {
                    EXPECT_TRUE(Names(aside).empty()) << "the run's files stay in " << aside;
                    EXPECT_TRUE(log.HasPart("WARN", "another entry is at")) << "no line says what stays";
                    continue;
                }
                ADD_FAILURE() << "left: " << path;
            }
        }
    }
}

// The system root the profile names: one that is not there is the profile's fault, and one the
// person may change gets no temporary folder; the start is refused with a line naming it and nothing
// is made. Root's own system root without tmp gets a sticky one, and the run completes.
TEST_F(DownloadFolderAsRoot, TheTemporaryFolderIsMadeOnlyInASystemRootThatIsThereAndRootsAlone) {
    struct Row {
        const char* name;
        // Makes the system root; its path.
        std::function<std::string()> make;
        const char* refusal;  // nullptr: the run completes
    };
    const std::string system = dir_ / "sysroot";
    const auto owned = [&](uid_t uid) {
        return [&, uid] {
            MakeDirs(system);
            Own(system, uid, 0755);
            return system;
        };
    };
    const std::vector<Row> rows = {
        {"a system root that is not there", [&] { return dir_ / "missing/sysroot"; },
         "that the profile names is not there"},
        {"the person's system root without tmp", owned(kPerson), "user 1000's folder"},
        {"root's system root without tmp", owned(0), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_ / "missing");
        fs::remove_all(system);
        fs::remove_all(dir_ / "out");
        const std::string root = row.make();
        Json::Value extra(Json::objectValue);
        extra["systemRoot"] = root;
        profile_->Update(extra);

        PdmInitRecord r;
        r.initiator.kind = kInitiatorManifestUrl;
        r.initiator.checkSignature = false;
        r.initiator.initiatorUrl = fixture_.ManifestUrl();
        r.initiator.operationLocation = dir_ / "out";
        testing::RecordingLogger log;
        const testing::RunResult result = testing::RunToEnd(r, std::chrono::seconds(60));
        extra["systemRoot"] = profile_->Root();
        profile_->Update(extra);

        if (row.refusal != nullptr) {
            EXPECT_NE(result.startResult, kPdmOk) << "the run started with the system root " << root;
            bool said = false;
            for (const auto& line : log.Lines())
                said = said || (line.message.find("Cannot make the download folder") != std::string::npos &&
                                line.message.find(row.refusal) != std::string::npos &&
                                line.message.find(root) != std::string::npos);
            EXPECT_TRUE(said) << "no line names the system root and why";
            EXPECT_NE(result.error.reason.find(root), std::string::npos)
                << "the refusal's record does not say why: " << result.error.reason;
            EXPECT_FALSE(fs::exists(dir_ / "missing")) << "the missing system root was made";
            EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/tmp"))) << "a temporary folder was made";
            EXPECT_FALSE(fs::exists(dir_ / "out"));
            continue;
        }
        ASSERT_TRUE(result.finished) << "the run did not end within 60 s";
        EXPECT_EQ(result.progress.state, static_cast<uint32_t>(PDM_COMPLETED)) << result.error.message;
        EXPECT_EQ(ReadFile(dir_ / "out/payload.bin"), "the package\n");
        EXPECT_EQ(Stat(root + "/tmp").st_mode & 07777, 01777u);
        EXPECT_EQ(Stat(root + "/tmp").st_uid, 0u);
        EXPECT_TRUE(Names(root + "/tmp").empty());
    }
}

}  // namespace
}  // namespace orvex::PackageDownloadManager
