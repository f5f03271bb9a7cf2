// The download's own files (the partial, its resume file and the date) in a folder other users may
// write, as root: what another user (the console user too, outside that user's home) put at such a
// name, or a second name of any file, is neither written, emptied, read nor waited on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "download/engine/EngineFileUtils.h"
#include "download/engine/FileHandler.h"
#include "download/engine/OKMDFileManager.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/FifoGuard.h"

namespace {

constexpr uid_t kOther = 3001;    // a second local user
constexpr uid_t kConsole = 1000;  // the profile's console user when root runs the tests
const std::string kText = "another user's private text\n";

struct Planted {
    const char* name;
    uid_t owner;
    // Makes the entry at path; its owner's own file (when there is one) is at theirs.
    std::function<void(const std::string& path, const std::string& theirs)> make;
};

void OwnedFile(const std::string& path, mode_t mode, uid_t owner = kOther) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, kText.data(), kText.size()), static_cast<ssize_t>(kText.size()));
    ::close(fd);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

}  // namespace

TEST(OwnFilesAsRoot, WhatAnotherUserPutAtTheNameIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users";
    lumaris::testing::ProfileScope profile;  // the engine's log goes to the profile's home
    const Planted planted[] = {
        {"another user's private file", kOther,
         [](const std::string& path, const std::string&) { OwnedFile(path, 0600); }},
        // Root's run outside the console user's home works as root: the person's own file there is
        // not the run's either.
        {"the console user's own file", kConsole,
         [](const std::string& path, const std::string&) { OwnedFile(path, 0600, kConsole); }},
        {"the console user's own file open to all", kConsole,
         [](const std::string& path, const std::string&) { OwnedFile(path, 0666, kConsole); }},
        {"a second name of another user's file", kOther,
         [](const std::string& path, const std::string& theirs) {
             OwnedFile(theirs, 0600);
             ASSERT_EQ(::link(theirs.c_str(), path.c_str()), 0);
         }},
        // Owners whose files the engine takes: only the link count tells such a name from its own.
        {"a second name of a file of root's", 0,
         [](const std::string& path, const std::string& theirs) {
             OwnedFile(theirs, 0644, 0);
             ASSERT_EQ(::link(theirs.c_str(), path.c_str()), 0);
         }},
        {"a second name of the console user's file", kConsole,
         [](const std::string& path, const std::string& theirs) {
             OwnedFile(theirs, 0600, kConsole);
             ASSERT_EQ(::link(theirs.c_str(), path.c_str()), 0);
         }},
        {"another user's FIFO", kOther,
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
             ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0);
         }},
    };
    // Each road that opens such a file below the run's folder; true when it took the file.
    using Road = std::function<bool(const std::shared_ptr<const gde::HeldFolder>&, const std::string&)>;
    const std::pair<const char*, Road> roads[] = {
        {"createFile",
         [](const auto& folder, const std::string& name) {
             int error = 0;
             return gde::createFile(*folder, name, error);
         }},
        {"truncateFile",
         [](const auto& folder, const std::string& name) {
             int64_t code = 0;
             // A missing file counts as done: only a refusal leaves the planted entry's length.
             return gde::truncateFile(*folder, name, code, 0) &&
                    std::filesystem::file_size(folder->path() + "/" + name) == 0;
         }},
        {"FileHandler::open (the partial, the inflated file)",
         [](const auto& folder, const std::string& name) {
             gde::FileHandler file;
             return file.open(*folder, name);
         }},
        {"openOwnFile for reading (the date, the flush before a held-back commit)",
         [](const auto& folder, const std::string& name) {
             const int fd = gde::openOwnFile(*folder, name, O_RDONLY);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"OKMDFileManager::open (the resume file is read)",
         [](const auto& folder, const std::string& name) {
             gde::OKMDFileManager file;
             return file.open(folder, name);
         }},
    };
    const char* names[] = {"big.bin.okmdownload", "big.bin.okmdownload.okmd", "big.bin.okmdownload.okmd.date"};
    for (const auto& plant : planted) {
        for (const auto& [road, open] : roads) {
            for (const char* name : names) {
                SCOPED_TRACE(std::string(plant.name) + ", " + road + ", " + name);
                lumaris::testing::TempDir dir;
                ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
                const std::string path = dir.Path() + "/" + name;
                const std::string theirs = dir.Path() + "/theirs";
                plant.make(path, theirs);
                struct stat before {};
                ASSERT_EQ(::lstat(path.c_str(), &before), 0);
                const auto folder = std::make_shared<const gde::HeldFolder>(
                    gde::HeldFolder::Open(dir.Path(), gde::HeldFolder::Options{}));
                ASSERT_TRUE(folder->ok());
                // A FIFO opened for writing without a reader would block: the open must not.
                lumaris::testing::FifoGuard fifo(path);
                EXPECT_FALSE(open(folder, name));
                fifo.Stop();
                EXPECT_FALSE(fifo.Waited()) << "the open waited on the FIFO";
                struct stat after {};
                ASSERT_EQ(::lstat(path.c_str(), &after), 0);
                EXPECT_EQ(after.st_uid, plant.owner);
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_size, before.st_size);
                EXPECT_EQ(after.st_nlink, before.st_nlink);
                EXPECT_EQ(after.st_mode, before.st_mode);
                // The file the name stands for keeps its bytes.
                if (S_ISREG(after.st_mode)) EXPECT_EQ(lumaris::testing::ReadFile(path), kText);
                if (std::filesystem::exists(theirs)) EXPECT_EQ(lumaris::testing::ReadFile(theirs), kText);
            }
        }
    }
}

// The line for another user's entry at one of the run's names is worded from the look that found
// it: gone or replaced before the line is written (a hook between the two), the line still names the
// entry found, its owner and its folder's owner.
TEST(OwnFilesAsRoot, AnotherUsersEntryIsSaidAsTheLookFoundIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users";
    lumaris::testing::ProfileScope profile;
    const std::string name = "big.bin.okmdownload";
    struct Row {
        const char* name;
        std::function<void(const std::string& path)> plant;
        std::function<void(const std::string& path)> meanwhile;  // between the look and the line
        std::string said;                                        // after the path; empty: no line
    };
    const std::string hers =
        " belongs to another user (a file of uid 3001's in a folder of root's; the run takes only root's own files)";
    const Row rows[] = {
        {"gone meanwhile", [](const std::string& path) { OwnedFile(path, 0600); },
         [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, hers},
        {"replaced by root's own file meanwhile", [](const std::string& path) { OwnedFile(path, 0600); },
         [](const std::string& path) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             OwnedFile(path, 0600, 0);
         },
         hers},
        {"left as it is", [](const std::string& path) { OwnedFile(path, 0600); }, [](const std::string&) {}, hers},
        // Controls: no line where the run's own file or nothing is.
        {"root's own file", [](const std::string& path) { OwnedFile(path, 0600, 0); }, [](const std::string&) {},
         ""},
        {"nothing", [](const std::string&) {}, [](const std::string&) {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::TempDir dir;
        ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
        const std::string path = dir.Path() + "/" + name;
        row.plant(path);
        const gde::HeldFolder folder = gde::HeldFolder::Open(dir.Path(), gde::HeldFolder::Options{});
        ASSERT_TRUE(folder.ok());
        int ran = 0;
        gde::testhooks::SetBetweenForeignLookAndLine([&](const std::string& at) {
            ++ran;
            EXPECT_EQ(at, name);
            row.meanwhile(path);
        });
        const std::string line = gde::foreignEntryLine(folder, name);
        gde::testhooks::SetBetweenForeignLookAndLine(nullptr);
        EXPECT_EQ(line, row.said.empty() ? std::string() : "The file at " + path + row.said);
        EXPECT_EQ(ran, row.said.empty() ? 0 : 1);
    }
}

TEST(OwnFilesAsRoot, ItsOwnFileIsStillTaken) {
    lumaris::testing::ProfileScope profile;
    lumaris::testing::TempDir dir;
    const gde::HeldFolder folder = gde::HeldFolder::Open(dir.Path(), gde::HeldFolder::Options{});
    ASSERT_TRUE(folder.ok());
    const std::string name = "big.bin.okmdownload";
    const std::string path = dir.Path() + "/" + name;
    int error = 0;
    ASSERT_TRUE(gde::createFile(folder, name, error)) << error;
    gde::FileHandler file;
    ASSERT_TRUE(file.open(folder, name));
    ASSERT_TRUE(file.write(0, "abc", 3));
    int64_t code = 0;
    EXPECT_TRUE(gde::truncateFile(folder, name, code, 10));
    EXPECT_EQ(std::filesystem::file_size(path), 10u);
    ASSERT_TRUE(gde::createFile(folder, name, error));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}
