// Runs as root with a console user: a run's location that lies in a folder of the person's, outside
// the home. The person's folder holds root's closed folder (root's 0600 file of a package entry's name)
// and root's link to it. Before the run, or before the action reaches the location, the person moves
// the location away and moves root's folder (or renames root's link) to its name: the run refuses to
// go from her folder into what is not hers, fails and says so, and root's folder stays as it was. The
// controls complete: the person's own folder reached through hers, root's folders, root's sticky
// folder, the home. A kind-0 image goes into the person's folder in root's folder (or root's sticky
// folder) as hers, and into a location whose folder is missing, made as an extraction makes it. A kind-3
// archive is extracted also when the download named its file before the extraction reached it.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "download/engine/EnginePreference.h"
#include "download/pdm/PdmWorkflow.h"
#include "download/pdm/tests/PdmTestSupport.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/process/Spawn.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"
#include "testing/support/Wait.h"
#include "testing/zip/ZipWriter.h"

namespace orvex::PackageDownloadManager {
namespace {

namespace fs = std::filesystem;
using lumaris::testing::PackageAsset;
using lumaris::testing::PackageFixture;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

constexpr uid_t kPerson = 1000;  // the profile's console user when root runs the tests

// What lies at the location's name when the run reaches it.
enum class Plant {
    RootsFolderMovedIn,          // the person moved the location away and root's closed folder to its name
    RootsLinkRenamedIn,          // ... and renamed root's link to root's closed folder to its name
    PersonsOwnFolder,            // control: the person's folder in hers
    RootsFolders,                // control: root's folder in root's folder
    RootsStickyFolder,           // control: root's folder in root's sticky folder open to all
    TheHome,                     // control: the person's folder in her home
    PersonsFolderInRootsFolder,  // the person's folder in root's folder
    PersonsFolderInRootsStickyFolder,  // the person's folder in root's sticky folder open to all
    MissingInRootsFolder,              // the location's folder is missing, in root's folder
    MissingInPersonsFolder,            // the location's folder is missing, in the person's folder
};
enum class Moment { BeforeTheStart, BeforeTheAction };
// Which location of a kind 3 run is planted: the action's (the work folder) or the extraction's.
enum class Target { Work, Extraction };

struct Row {
    uint32_t kind;
    bool image;
    Plant plant;
    Moment moment;
    Target target = Target::Work;
    // Kind 3: the extraction reaches its folder (made by the run) only once the download named its file.
    bool namedFirst = false;
};

bool IsAttack(Plant plant) {
    return plant == Plant::RootsFolderMovedIn || plant == Plant::RootsLinkRenamedIn;
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    const Row& row = info.param;
    static const char* plants[] = {"RootsFolderMovedIn",         "RootsLinkRenamedIn",
                                   "PersonsOwnFolder",           "RootsFolders",
                                   "RootsStickyFolder",          "TheHome",
                                   "PersonsFolderInRootsFolder", "PersonsFolderInRootsStickyFolder",
                                   "MissingInRootsFolder",       "MissingInPersonsFolder"};
    std::string name = "Kind" + std::to_string(row.kind) + (row.image ? "Image" : "Zip") +
                       plants[static_cast<int>(row.plant)];
    if (IsAttack(row.plant)) name += row.moment == Moment::BeforeTheStart ? "BeforeTheStart" : "BeforeTheAction";
    if (row.target == Target::Extraction) name += "AtTheExtractionFolder";
    if (row.namedFirst) name += "NamedBeforeTheExtractionOpensIt";
    return name;
}

void PrintTo(const Row& row, std::ostream* out) {
    *out << RowName(::testing::TestParamInfo<Row>(row, 0));
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const uint32_t kind : {kInitiatorManifestUrl, kInitiatorManifestData, kInitiatorOverlapped})
        for (const bool image : {false, true}) {
            for (const Plant plant : {Plant::RootsFolderMovedIn, Plant::RootsLinkRenamedIn})
                for (const Moment moment : {Moment::BeforeTheStart, Moment::BeforeTheAction})
                    rows.push_back({kind, image, plant, moment});
            for (const Plant plant :
                 {Plant::PersonsOwnFolder, Plant::RootsFolders, Plant::RootsStickyFolder, Plant::TheHome})
                rows.push_back({kind, image, plant, Moment::BeforeTheStart});
        }
    // Kind 3 unpacks its archive while it downloads, into its extraction folder.
    for (const Plant plant : {Plant::RootsFolderMovedIn, Plant::RootsLinkRenamedIn})
        rows.push_back({kInitiatorOverlapped, false, plant, Moment::BeforeTheStart, Target::Extraction});
    for (const Plant plant : {Plant::PersonsOwnFolder, Plant::RootsFolders, Plant::TheHome})
        rows.push_back({kInitiatorOverlapped, false, plant, Moment::BeforeTheStart, Target::Work, true});
    // Kind 0 copies an image's volume into the location as the ZIP road extracts into it.
    for (const Plant plant : {Plant::PersonsFolderInRootsFolder, Plant::PersonsFolderInRootsStickyFolder,
                              Plant::MissingInRootsFolder, Plant::MissingInPersonsFolder})
        rows.push_back({kInitiatorManifestUrl, true, plant, Moment::BeforeTheStart});
    return rows;
}

struct HookScope {
    explicit HookScope(std::function<void(uint32_t)> hook) { testhooks::SetBeforeState(std::move(hook)); }
    ~HookScope() { testhooks::SetBeforeState(nullptr); }
};

struct FolderMadeScope {
    explicit FolderMadeScope(std::function<void(int, const std::string&)> hook) {
        lumaris::platform::homefiles::testhooks::SetAfterFolderMade(std::move(hook));
    }
    ~FolderMadeScope() { lumaris::platform::homefiles::testhooks::SetAfterFolderMade(nullptr); }
};

// Whether the location's folder is missing when the run starts, and the folder above it then.
bool Missing(Plant plant) {
    return plant == Plant::MissingInRootsFolder || plant == Plant::MissingInPersonsFolder;
}

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename());
    return names;
}

struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

bool Completed(uint32_t state) {
    return state == PDM_COMPLETED || state == PDM_COMPLETED_EXTRACTION_SUCCEEDED ||
           state == PDM_COMPLETED_EXTRACTION_FAILED;
}

// A root run with a console user, its package (a ZIP or an image with f003.txt) served by the fixture.
class RootRun : public ::testing::Test {
protected:
    void Prepare(bool image) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a console user and folders of other users";
        if (image &&
            (::access("/usr/bin/squashfuse", X_OK) != 0 || ::access("/usr/bin/mksquashfs", X_OK) != 0))
            GTEST_SKIP() << "needs squashfuse and squashfs-tools (scripts/install-deps.sh)";
        Json::Value keys = lumaris::testing::HttpProfileKeys();
        keys["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(keys);
        lumaris::testing::MakeDirs(profile_->Root() + "/tmp");
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);

        asset_.segmentSize = gde::kMinSegmentSize;
        asset_.extractAction = true;
        const std::string big = PackageFixture::PatternBytes(150000, 3);
        if (image) {
            const std::string volume = dir_ / "volume";
            lumaris::testing::MakeDirs(volume);
            WriteFile(volume + "/f003.txt", "package's\n");
            WriteFile(volume + "/data.bin", big);
            const std::string file = dir_ / "made.dmg";
            const auto made = lumaris::platform::RunTool(
                {lumaris::testing::HdiutilTool(), "create", "-srcfolder", volume, file});
            ASSERT_TRUE(made.started && made.exitStatus == 0) << made.output;
            asset_.name = "package.dmg";
            asset_.type = "DMG";
            asset_.content = ReadFile(file);
        } else {
            auto data = lumaris::testing::FileEntry("data.bin", big);
            data.method = 0;
            ASSERT_TRUE(lumaris::testing::WriteZip(
                dir_ / "p.zip", {lumaris::testing::FileEntry("f003.txt", "package's\n"), data}));
            asset_.name = "package.zip";
            asset_.content = ReadFile(dir_ / "p.zip");
        }
        fixture_.Publish(asset_);
    }

    // Runs kind on the work folder (and kind 3's extraction folder) to its end, bounded.
    testing::RunResult Run(uint32_t kind, const std::string& work, const std::string& extraction) {
        PdmInitRecord r;
        r.initiator.kind = kind;
        r.initiator.checkSignature = false;
        if (kind == kInitiatorManifestUrl) {
            r.initiator.initiatorUrl = fixture_.ManifestUrl();
        } else {
            r.initiator.initiatorData = fixture_.ManifestText();
        }
        r.initiator.operationLocation = work;
        if (kind == kInitiatorOverlapped) r.initiator.extractionFolder = extraction;
        return testing::RunToEnd(r, std::chrono::seconds(60));
    }

    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    TempDir dir_;
    PackageFixture fixture_;
    PackageAsset asset_;
};

class StepFromAPersonsFolderAsRoot : public RootRun, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override { Prepare(GetParam().image); }

    // Lays out the row's folders: the location's folder, what is at the location's name, and root's
    // closed folder with its link where the person may move them.
    void Lay(const Row& row) {
        area_ = dir_ / "area";
        if (row.plant == Plant::TheHome) {
            area_ = profile_->Home() + "/project";
            profile_->MakeHomeDirs(area_ + "/work");
        } else {
            fs::create_directories(area_ + "/work");
            ASSERT_EQ(::chmod((area_ + "/work").c_str(), 0755), 0);
        }
        const bool persons = row.plant != Plant::RootsFolders && row.plant != Plant::RootsStickyFolder &&
                             row.plant != Plant::TheHome && row.plant != Plant::PersonsFolderInRootsFolder &&
                             row.plant != Plant::PersonsFolderInRootsStickyFolder &&
                             row.plant != Plant::MissingInRootsFolder;
        if (persons) {
            ASSERT_EQ(::chown(area_.c_str(), kPerson, kPerson), 0);
            ASSERT_EQ(::chmod(area_.c_str(), 0755), 0);
            ASSERT_EQ(::chown((area_ + "/work").c_str(), kPerson, kPerson), 0);
        } else if (row.plant != Plant::TheHome) {
            const bool sticky =
                row.plant == Plant::RootsStickyFolder || row.plant == Plant::PersonsFolderInRootsStickyFolder;
            ASSERT_EQ(::chmod(area_.c_str(), sticky ? 01777 : 0755), 0);
            if (row.plant == Plant::PersonsFolderInRootsFolder ||
                row.plant == Plant::PersonsFolderInRootsStickyFolder)
                ASSERT_EQ(::chown((area_ + "/work").c_str(), kPerson, kPerson), 0);
        }
        if (Missing(row.plant)) fs::remove(area_ + "/work");
        if (!IsAttack(row.plant)) return;
        // Root's closed folder and root's link to it, both in the person's folder (an earlier root run's).
        secret_ = area_ + "/rootsecret";
        fs::create_directories(secret_);
        ASSERT_EQ(::chmod(secret_.c_str(), 0700), 0);
        WriteFile(secret_ + "/f003.txt", "root's\n");
        ASSERT_EQ(::chmod((secret_ + "/f003.txt").c_str(), 0600), 0);
        fs::create_symlink(secret_, area_ + "/rootlink");
        secretNames_ = Names(secret_);
    }

    // The person's renames in her folder.
    void Move(const Row& row, const std::string& name) {
        const std::string at = area_ + "/" + name;
        ASSERT_EQ(std::rename(at.c_str(), (at + ".away").c_str()), 0);
        const std::string from = area_ + (row.plant == Plant::RootsFolderMovedIn ? "/rootsecret" : "/rootlink");
        ASSERT_EQ(std::rename(from.c_str(), at.c_str()), 0);
        if (row.plant == Plant::RootsFolderMovedIn) secret_ = at;
    }

    void ExpectRootsFolderAsItWas() {
        EXPECT_EQ(Names(secret_), secretNames_);
        EXPECT_EQ(ReadFile(secret_ + "/f003.txt"), "root's\n");
        EXPECT_EQ(Stat(secret_ + "/f003.txt").st_mode & 07777, 0600u);
        EXPECT_EQ(Stat(secret_).st_mode & 07777, 0700u);
        EXPECT_EQ(Stat(secret_).st_uid, 0u);
    }

    std::string area_;
    std::string secret_;
    std::set<std::string> secretNames_;
};

TEST_P(StepFromAPersonsFolderAsRoot, RootsFolderInAPersonsFolderIsNeverTakenForTheLocation) {
    const Row& row = GetParam();
    Lay(row);
    const std::string work = Missing(row.plant) ? area_ + "/new/work" : area_ + "/work";
    // Kind 3 extracts as the work folder's owner: its extraction folder is beside the work folder, of
    // the same owner (or made by the run).
    const std::string extraction = area_ + "/ex";
    if (row.kind == kInitiatorOverlapped && !row.namedFirst) {
        fs::create_directories(extraction);
        struct stat workSt = Stat(work);
        ASSERT_EQ(::chown(extraction.c_str(), workSt.st_uid, workSt.st_gid), 0);
    }
    // The extraction thread, once it made its folder, waits until the download named its file.
    std::atomic<bool> named{false};
    FolderMadeScope made([&](int, const std::string& name) {
        if (!row.namedFirst || name != "ex" || named.exchange(true)) return;
        lumaris::testing::WaitUntilQuietly([&] { return fs::exists(work + "/" + asset_.name); });
    });
    const std::string planted = row.target == Target::Extraction ? "ex" : "work";
    const bool attack = IsAttack(row.plant);
    if (attack && row.moment == Moment::BeforeTheStart) Move(row, planted);

    bool moved = false;
    HookScope hook([&](uint32_t state) {
        if (!attack || row.moment != Moment::BeforeTheAction || moved || state != EXECUTE_ASSET) return;
        moved = true;
        Move(row, planted);
    });

    testing::RecordingLogger log;
    const testing::RunResult result = Run(row.kind, work, extraction);
    const bool started = result.initResult == kPdmOk && result.startResult == kPdmOk;
    ASSERT_TRUE(!started || result.finished) << "the run did not end within 60 s";
    if (attack && row.moment == Moment::BeforeTheAction) ASSERT_TRUE(moved) << "the folders were never moved";

    // Kinds 2 and 3 hold their work folder from the start: a move before the action changes nothing.
    const bool held = attack && row.moment == Moment::BeforeTheAction && row.kind != kInitiatorManifestUrl;
    if (attack && !held) {
        // An extraction folder refused leaves the run complete with its extraction failed.
        const bool succeeded = started && (row.target == Target::Extraction
                                               ? result.progress.state == PDM_COMPLETED_EXTRACTION_SUCCEEDED
                                               : Completed(result.progress.state));
        EXPECT_FALSE(succeeded) << "state " << result.progress.state << " " << result.error.message;
        const std::string kind = row.plant == Plant::RootsFolderMovedIn ? "a folder" : "a link";
        EXPECT_TRUE(log.HasPart("ERROR", kind + " of root's in a folder of uid 1000's"))
            << "no line names both owners";
        // A refused start, a failed action and a failed extraction hand that reason to the caller.
        EXPECT_NE(result.error.reason.find(kind + " of root's in a folder of uid 1000's"),
                      std::string::npos)
                << "the caller is not told why: '" << result.error.reason << "'";
    } else {
        const uint32_t expected = row.kind != kInitiatorOverlapped ? PDM_COMPLETED
                                  : row.image                      ? PDM_COMPLETED_EXTRACTION_FAILED
                                                                   : PDM_COMPLETED_EXTRACTION_SUCCEEDED;
        EXPECT_TRUE(started) << result.startResult;
        EXPECT_EQ(result.progress.state, expected) << result.error.code << " " << result.error.message;
        const std::string filled = held ? work + ".away" : work;
        EXPECT_EQ(ReadFile(filled + "/f003.txt"), "package's\n");
        if (row.namedFirst) EXPECT_TRUE(named.load()) << "the extraction made no folder";
        if (row.kind == kInitiatorManifestUrl && row.image && !attack) {
            // Made as whom the folder it is made in is worked in as: root in root's folder, the person
            // in hers.
            const uid_t owner = row.plant == Plant::RootsFolders || row.plant == Plant::RootsStickyFolder ||
                                        row.plant == Plant::MissingInRootsFolder
                                    ? 0
                                    : kPerson;
            EXPECT_EQ(Stat(filled + "/f003.txt").st_uid, owner);
            EXPECT_EQ(Stat(filled + "/data.bin").st_uid, owner);
            if (Missing(row.plant)) {
                // As an extraction makes the folders of its destination.
                EXPECT_EQ(Stat(area_ + "/new").st_uid, owner);
                EXPECT_EQ(Stat(area_ + "/new").st_mode & 07777, 0755u);
            }
        }
    }
    if (attack) ExpectRootsFolderAsItWas();
    if (HasFailure())
        for (const testing::LogLine& line : log.Lines())
            if (line.level == "ERROR" || line.level == "WARN") std::printf("  %s %s\n", line.level.c_str(), line.message.c_str());
}

INSTANTIATE_TEST_SUITE_P(Walks, StepFromAPersonsFolderAsRoot, ::testing::ValuesIn(Rows()), RowName);

// A folder of one user's that the other may write: the third user's opened to the person, or (turned)
// the person's opened to the third user. It holds its owner's work folder (and kind 3's extraction
// folder) and its owner's closed folder with its owner's 0600 f003.txt. Before the start the other
// moves the location away and the closed folder to its name. The run, acting as the folder's owner,
// is refused and the closed folder stays as it was. The controls (nothing moved): a sticky folder, and
// the person's folder of her own private group.
constexpr uid_t kThird = 3001;  // a third local user

enum class Opening { Mode0775, Mode0770, Mode2775, ListedUser, Sticky, PrivateGroup };

struct OpenedRow {
    uint32_t kind;
    bool image;
    Opening opening;
    bool turned;  // the person's folder opened to the third user
    Target target = Target::Work;
};

bool IsAttack(Opening opening) {
    return opening != Opening::Sticky && opening != Opening::PrivateGroup;
}

std::string OpenedRowName(const ::testing::TestParamInfo<OpenedRow>& info) {
    const OpenedRow& row = info.param;
    static const char* openings[] = {"Mode0775",   "Mode0770", "Mode2775",
                                     "ListedUser", "Sticky",   "PrivateGroup"};
    return "Kind" + std::to_string(row.kind) + (row.image ? "Image" : "Zip") +
           (row.turned ? "PersonsFolder" : "ThirdUsersFolder") + openings[static_cast<int>(row.opening)] +
           (row.target == Target::Extraction ? "AtTheExtractionFolder" : "");
}

void PrintTo(const OpenedRow& row, std::ostream* out) {
    *out << OpenedRowName(::testing::TestParamInfo<OpenedRow>(row, 0));
}

std::vector<OpenedRow> OpenedRows() {
    std::vector<OpenedRow> rows;
    for (const bool turned : {false, true}) {
        for (const Opening opening :
             {Opening::Mode0775, Opening::Mode0770, Opening::Mode2775, Opening::ListedUser})
            rows.push_back({kInitiatorOverlapped, false, opening, turned});
        rows.push_back({kInitiatorManifestUrl, false, Opening::Mode0775, turned});
        rows.push_back({kInitiatorManifestData, true, Opening::Mode0770, turned});
        rows.push_back({kInitiatorOverlapped, false, Opening::Mode2775, turned, Target::Extraction});
        rows.push_back({kInitiatorOverlapped, false, Opening::Sticky, turned});
    }
    rows.push_back({kInitiatorManifestUrl, false, Opening::PrivateGroup, true});
    rows.push_back({kInitiatorOverlapped, false, Opening::PrivateGroup, true});
    return rows;
}

// Gives uid write to the folder through its access list (user::rwx, user:uid:rwx, group::r-x,
// mask::rwx, other::r-x), written as the kernel's extended attribute.
bool GrantWrite(const std::string& folder, uid_t uid) {
    struct Entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    const uint32_t version = 2;
    const Entry entries[] = {{0x01, 7, 0xFFFFFFFF},
                             {0x02, 7, uid},
                             {0x04, 5, 0xFFFFFFFF},
                             {0x10, 7, 0xFFFFFFFF},
                             {0x20, 5, 0xFFFFFFFF}};
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return ::setxattr(folder.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

class OpenedFolderAsRoot : public RootRun, public ::testing::WithParamInterface<OpenedRow> {
protected:
    void SetUp() override { Prepare(GetParam().image); }
};

TEST_P(OpenedFolderAsRoot, AFolderAnotherUserMayWriteIsFollowedNowhere) {
    const OpenedRow& row = GetParam();
    const uid_t owner = row.turned ? kPerson : kThird;
    const uid_t other = row.turned ? kThird : kPerson;
    const std::string shared = dir_ / "shared";
    for (const std::string name : {"work", "ex", "private"}) {
        fs::create_directories(shared + "/" + name);
        ASSERT_EQ(::chown((shared + "/" + name).c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod((shared + "/" + name).c_str(), name == "private" ? 0700 : 0755), 0);
    }
    const std::string secret = shared + "/private/f003.txt";
    WriteFile(secret, "his\n");
    ASSERT_EQ(::chown(secret.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    static const mode_t modes[] = {0775, 0770, 02775, 0755, 01777, 0775};
    const gid_t group =
        row.opening == Opening::PrivateGroup || row.opening == Opening::ListedUser ? owner : other;
    ASSERT_EQ(::chown(shared.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), modes[static_cast<int>(row.opening)]), 0);
    if (row.opening == Opening::ListedUser) ASSERT_TRUE(GrantWrite(shared, other)) << std::strerror(errno);

    const std::string planted = row.target == Target::Extraction ? "ex" : "work";
    const bool attack = IsAttack(row.opening);
    if (attack) {
        // mv work work.away && mv private work
        const std::string at = shared + "/" + planted;
        ASSERT_EQ(std::rename(at.c_str(), (at + ".away").c_str()), 0);
        ASSERT_EQ(std::rename((shared + "/private").c_str(), at.c_str()), 0);
    }
    const std::string closed = attack ? shared + "/" + planted : shared + "/private";
    const std::set<std::string> names = Names(closed);

    testing::RecordingLogger log;
    const testing::RunResult result = Run(row.kind, shared + "/work", shared + "/ex");
    const bool started = result.initResult == kPdmOk && result.startResult == kPdmOk;
    ASSERT_TRUE(!started || result.finished) << "the run did not end within 60 s";
    if (attack) {
        const bool succeeded = started && (row.target == Target::Extraction
                                               ? result.progress.state == PDM_COMPLETED_EXTRACTION_SUCCEEDED
                                               : Completed(result.progress.state));
        EXPECT_FALSE(succeeded) << "state " << result.progress.state << " " << result.error.message;
        EXPECT_TRUE(log.HasPart("ERROR", "in a folder of uid " + std::to_string(owner) + "'s that ") &&
                    log.HasPart("ERROR", std::to_string(other) +
                                             (row.opening == Opening::ListedUser ? " (named" : " (mode")))
            << "no line names the folder's owner and who else may change it";
    } else {
        const uint32_t expected = row.kind != kInitiatorOverlapped ? PDM_COMPLETED
                                  : row.image                      ? PDM_COMPLETED_EXTRACTION_FAILED
                                                                   : PDM_COMPLETED_EXTRACTION_SUCCEEDED;
        EXPECT_TRUE(started) << result.startResult;
        EXPECT_EQ(result.progress.state, expected) << result.error.code << " " << result.error.message;
        EXPECT_EQ(ReadFile(shared + "/work/f003.txt"), "package's\n");
    }
    // The owner's closed folder as it was.
    EXPECT_EQ(Names(closed), names);
    EXPECT_EQ(ReadFile(closed + "/f003.txt"), "his\n");
    EXPECT_EQ(Stat(closed + "/f003.txt").st_mode & 07777, 0600u);
    EXPECT_EQ(Stat(closed).st_mode & 07777, 0700u);
    if (HasFailure())
        for (const testing::LogLine& line : log.Lines())
            if (line.level == "ERROR" || line.level == "WARN")
                std::printf("  %s %s\n", line.level.c_str(), line.message.c_str());
}

INSTANTIATE_TEST_SUITE_P(Walks, OpenedFolderAsRoot, ::testing::ValuesIn(OpenedRows()), OpenedRowName);

}  // namespace
}  // namespace orvex::PackageDownloadManager
