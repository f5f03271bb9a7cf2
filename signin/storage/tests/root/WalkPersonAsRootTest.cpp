// Whom root acts as in a folder of the console user's is the person the walk to it acted as: her
// folder moved out of the home at the moment of an open (a log, its rotated copy, a key, a lock file)
// and back changes nothing of it, and the rotated copy is made in the very folder held.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "signin/platform/LogTargetDefault.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/storage/BinaryLock.h"
#include "signin/storage/FileHandlingUtilsWithLocking.h"
#include "testing/support/TempDir.h"

namespace orvex::zol::internal {
namespace {

using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

constexpr uid_t kPersonUid = 1000;  // the profile's console user when root runs the tests
constexpr char kRootsBytes[] = "root's own bytes\n";
constexpr char kLogName[] = "ZOLClient_app.log";

#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folder is another user's"

enum class What { Log, Key, Lock };
enum class Plant {
    Nothing,
    RootsFile,  // root's 0600 file at the name
    HerFile,    // her own file holding a line (a log to rotate)
    HerClosed,  // her own file of mode 0000
};

struct Row {
    const char* name;
    What what;
    Plant plant;
    const char* outAt;   // the moment her folder is moved out of the home: "open" or "rotation"
    const char* backAt;  // the moment it is moved back (nullptr: after the call)
    bool succeeds;       // whether the call answers a success
    bool rotatedCopy;    // a rotated copy of her log lies in her folder afterwards
};

const char* FolderOf(What what) {
    return what == What::Log ? "Library/Logs/ZOL" : what == What::Key ? "keys" : "locks";
}

const char* NameOf(What what) {
    return what == What::Log ? kLogName : what == What::Key ? "key" : "the.lock";
}

// Moves her folder out of the home and back at the row's moments.
class Mover {
public:
    Mover(std::string inside, std::string outside) : inside_(std::move(inside)), outside_(std::move(outside)) {}
    void At(const std::string& moment, const Row& row) {
        if (!out_ && row.outAt != nullptr && moment == row.outAt) {
            Move(inside_, outside_);
            cameOut = true;
        } else if (out_ && row.backAt != nullptr && moment == row.backAt) {
            Move(outside_, inside_);
        }
    }
    // Back after the call; a folder the run made at her folder's name meanwhile is put aside.
    void Back() {
        if (!out_) return;
        std::rename(inside_.c_str(), (outside_ + ".made-meanwhile").c_str());
        Move(outside_, inside_);
    }
    bool cameOut = false;

private:
    void Move(const std::string& from, const std::string& to) {
        EXPECT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << ": " << std::strerror(errno);
        out_ = !out_;
    }
    std::string inside_, outside_;
    bool out_ = false;
};

void PlantAt(Plant plant, const std::string& path) {
    if (plant == Plant::Nothing) return;
    WriteFile(path, plant == Plant::RootsFile ? kRootsBytes : "her line\n");
    if (plant != Plant::RootsFile) ASSERT_EQ(::chown(path.c_str(), kPersonUid, kPersonUid), 0);
    ASSERT_EQ(::chmod(path.c_str(), plant == Plant::HerClosed ? 0 : 0600), 0);
}

}  // namespace

TEST(WalkPersonAsRoot, AnOpenActsAsTheWalkWhereverHerFolderIsMovedMeanwhile) {
    REQUIRE_ROOT();
    const Row rows[] = {
        {"log, nothing there, out at the open", What::Log, Plant::Nothing, "open", nullptr, true, false},
        {"log, root's file there, out at the open", What::Log, Plant::RootsFile, "open", nullptr, false, false},
        {"log, root's file there, out at the open, back at the rotation", What::Log, Plant::RootsFile, "open",
         "rotation", false, false},
        {"log of hers, out at the rotation", What::Log, Plant::HerFile, "rotation", nullptr, true, true},
        {"key of hers of mode 0000, out at the open", What::Key, Plant::HerClosed, "open", nullptr, false, false},
        {"root's key in her folder, out at the open", What::Key, Plant::RootsFile, "open", nullptr, false, false},
        {"lock, nothing there, out at the open", What::Lock, Plant::Nothing, "open", nullptr, true, false},
        {"root's lock file in her folder, out at the open", What::Lock, Plant::RootsFile, "open", nullptr, false,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        signin_tests::LogScope scope;
        const std::string folder = scope.Profile().Home() + "/" + FolderOf(row.what);
        const std::string file = folder + "/" + NameOf(row.what);
        scope.Profile().MakeHomeDirs(folder);
        // Her own folder outside the home, where she moves hers.
        const std::string outside = scope.Profile().Dir() + "/outside";
        ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
        ASSERT_EQ(::chown(outside.c_str(), kPersonUid, kPersonUid), 0);
        Mover mover(folder, outside + "/moved");

        std::optional<LogTargetDefault> target;
        if (row.what == What::Log) {
            // Named once (that open makes her empty log), so that the next open is the log's only one.
            target.emplace("ZOL");
            ASSERT_TRUE(target->Open(kLogName, folder.c_str()));
            ASSERT_EQ(::unlink(file.c_str()), 0);
        }
        PlantAt(row.plant, file);
        testhooks::SetBeforeLogFileOpen([&](const char* moment) {
            if (row.what == What::Log) mover.At(moment, row);
        });
        testhooks::SetBeforeLockFileOpen([&](const std::string&) {
            if (row.what != What::Log) mover.At("open", row);
        });
        bool succeeded = false;
        std::string read;
        if (row.what == What::Log) {
            succeeded = target->Open();
            target->WriteMessage("session", "codec", "device", "user", "a line");
            target->Close();
        } else if (row.what == What::Key) {
            int32_t osError = 0;
            succeeded = FileHandlingUtilsWithLocking::ReadFile(file, read, osError) == STORAGE_SUCCESS;
        } else {
            BinaryLock lock;
            succeeded = lock.create(file);
        }
        testhooks::SetBeforeLogFileOpen({});
        testhooks::SetBeforeLockFileOpen({});
        mover.Back();
        target.reset();

        EXPECT_TRUE(mover.cameOut) << "the moment to move her folder never came";
        EXPECT_EQ(succeeded, row.succeeds);
        EXPECT_EQ(read, "") << "read as root";
        bool copied = false;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string path = entry.path().string();
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            if (row.plant == Plant::RootsFile && path == file) {
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(ReadFile(path), kRootsBytes) << "root's file was written";
                continue;
            }
            EXPECT_EQ(st.st_uid, kPersonUid) << path << ": made as root in her folder";
            EXPECT_EQ(ReadFile(path).find(kRootsBytes), std::string::npos) << path << ": holds root's bytes";
            if (entry.path().filename().string().rfind("ZOLClient_app ", 0) == 0) copied = true;
        }
        EXPECT_EQ(copied, row.rotatedCopy) << "the rotated copy in the folder held";
    }
}

}  // namespace orvex::zol::internal
