// A download as root into a folder every user may write (mode 1777): what another user, the console
// user included, put at the download's own names (the partial, the resume file) is neither continued,
// written, emptied nor deleted; the run is refused at its start with an error that says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/FileDownloadManager.h"
#include "download/engine/HttpCommunicatorFactory.h"
#include "download/engine/RetryCounter.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"
#include "testing/support/FifoGuard.h"
#include "testing/support/OthersWriters.h"

namespace gde {
namespace {

namespace fs = std::filesystem;
using lumaris::testing::Answer;
using lumaris::testing::FileAnswer;
using lumaris::testing::FileOptions;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;

constexpr uid_t kUser = 1000;   // the console user of the profile
constexpr uid_t kOther = 3001;  // a second local user
// 65536 bytes. The served file is ten of these and 11 bytes more, 655371 in all, so it ends in a
// short segment and a run can be cut off between whole ones.
constexpr uint64_t kSegment = 0x10000;
constexpr const char* kPath = "/files/shared.bin";

// Fills length bytes from a 32-bit xorshift generator, so equal arguments give equal bytes and
// nothing has to be stored. The seed is mixed into the start value: 1 (the served file) and 2 (a
// stranger's partial) give different bytes at the same length. The start value must not become
// zero, because xorshift would then yield nothing but zeros.
std::string pattern(size_t length, uint32_t seed) {
    std::string bytes(length, '\0');
    uint32_t x = 2463534242u ^ seed;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// Reads the whole file in binary. A file that cannot be opened gives the same empty string as an
// empty one, so a caller that must tell them apart looks at the entry first. It follows links, and
// it would block on a FIFO that has no writer.
std::string contentOf(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    std::string bytes;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
}

// The device and inode of what is at path (not followed).
FileIdentity identityAt(const std::string& path) {
    // A failed look gives a default identity. The callers plant their file first, so they get the
    // real device and inode.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return lumaris::platform::homefiles::IdentityOf(st);
}

// One entry as it was planted.
struct Seen {
    // The state before the run, against which the entry is compared afterwards. For a link, st
    // describes the link itself and content stays empty; the file it leads to needs an entry of
    // its own.
    std::string path;
    struct stat st {};
    std::string content;
};

// Uses lstat so that a planted link is recorded as a link, and reads bytes from regular files
// only, since opening a FIFO here would hang the test. The check is an EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
Seen look(const std::string& path) {
    Seen seen;
    seen.path = path;
    EXPECT_EQ(::lstat(path.c_str(), &seen.st), 0) << path;
    if (S_ISREG(seen.st.st_mode)) seen.content = contentOf(path);
    return seen;
}

// Holds a server, a profile and a world-writable folder for runs of the real download manager as
// root. A test plants entries, calls make(), init() and start(), reads the error, then stops and
// drops the manager before it looks at the disk, so that no running download changes what is being
// compared.
class SharedFolderAsRoot : public ::testing::Test {
protected:
    // The skip leaves SetUp at once and gtest then omits the test body, but TearDown still runs,
    // with no manager made. The modes are set by chmod because the umask would cut bits from those
    // given at creation.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users";
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
        fs::create_directories(shared());
        // The sticky bit lets every user add entries here while only an entry's owner, the
        // folder's owner or root may rename or remove it.
        ASSERT_EQ(::chmod(shared().c_str(), 01777), 0);
        FileOptions options;
        options.etag = "\"s1\"";
        server_.ServeFile(kPath, content_, options);
    }

    void TearDown() override {
        // The manager goes before the log is closed, and both go before the members, the profile
        // and the temporary folder among them, are destroyed.
        manager_.reset();
        closeEngineLog();
    }

    std::string shared() const { return dir_.Path() + "/shared"; }
    std::string target() const { return shared() + "/shared.bin"; }
    std::string partial() const { return target() + ".okmdownload"; }
    std::string resume() const { return partial() + ".okmd"; }

    // The same input serves the run that leaves the partial behind and the run under test, so both
    // use the same address, folder and segment size. Tests with another folder overwrite
    // targetDirectory in their copy.
    DownloadInput input() const {
        DownloadInput in;
        in.serverfullpath = server_.Url(kPath);
        in.targetDirectory = shared();
        in.preference.segmentSize = kSegment;
        in.preference.connectionCount = 2;
        in.adaptiveThreadActivation = 0;
        return in;
    }

    FileDownloadManager& make() {
        manager_ = std::make_unique<FileDownloadManager>(
            std::make_shared<HttpCommunicatorFactory>(testing::fastTimings()));
        // Waits made through the sleeper return at once, so a run that retries does not slow the
        // test down.
        manager_->globalData().setSleeper([](std::chrono::milliseconds) {});
        return *manager_;
    }

    // The partial and resume file of a run of root's stopped half way (answers end where segment 4
    // begins), given to uid.
    void pairOf(uid_t uid) {
        // The handler outlives this call inside the server, so it holds a reference to the
        // fixture's member and not to a local.
        const std::string& content = content_;
        server_.Route(kPath, [&content](const LoggedRequest& r) {
            FileOptions options;
            options.etag = "\"s1\"";
            Answer a = FileAnswer(content, r, options);
            uint64_t first = 0, last = 0;
            // Only a range with both ends given that reaches into segment 4 is cut short; a
            // request without a range, or one that starts in the file's last two bytes, is
            // answered in full.
            if (std::sscanf(r.range.c_str(), "bytes=%lu-%lu", &first, &last) == 2 && first < content.size() - 2 &&
                last >= 4 * kSegment) {
                // Segment 4 begins at byte 262144. A range from 131072 to the file's end gets
                // 262144 - 131072 = 131072 bytes and then a closed connection; one that starts at
                // 262144 or later gets none. No such range can therefore complete the file.
                a.sendBytes = first >= 4 * kSegment ? 0 : 4 * kSegment - first;
                a.ending = Answer::Ending::Close;
            }
            return a;
        });
        auto& m = make();
        ASSERT_EQ(m.init(input()), 0);
        ASSERT_EQ(m.start(), 0);
        // Two segments, 131072 bytes, are enough for a partial worth continuing. The wait also
        // ends when the run leaves the running state by itself, since the cut answers may finish
        // it first.
        lumaris::testing::WaitUntil(
            [&] { return m.state() != DLE_RUNNING || m.globalData().downloadedBytes.load() >= 2 * kSegment; },
            "the first segments");
        m.stop();
        manager_.reset();
        // The full file comes back under the same etag, so the pair still fits what the server
        // offers and the owner is what sets it apart. A run that wrongly took the pair would not
        // be stopped by the server.
        FileOptions options;
        options.etag = "\"s1\"";
        server_.ServeFile(kPath, content_, options);
        ASSERT_TRUE(fs::exists(partial()));
        ASSERT_TRUE(fs::exists(resume()));
        ASSERT_EQ(::chown(partial().c_str(), uid, uid), 0);
        ASSERT_EQ(::chown(resume().c_str(), uid, uid), 0);
    }

    // Counts GET requests since the log was last cleared; other methods, such as HEAD, do not
    // count.
    size_t fileGets() const {
        size_t n = 0;
        for (const LoggedRequest& r : server_.RequestsFor(kPath))
            n += r.method == "GET" ? 1 : 0;
        return n;
    }

    // Declared first and so destroyed last: the server and the handler set in pairOf, which refers
    // to these bytes, are gone before it.
    const std::string content_ = pattern(10 * kSegment + 11, 1);
    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    lumaris::testing::TempDir dir_;
    FixtureServer server_;
    std::unique_ptr<FileDownloadManager> manager_;
};

TEST_F(SharedFolderAsRoot, AnotherUsersFilesAtTheDownloadsNamesAreLeftAndTheRunRefused) {
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::vector<std::string> planted;  // the entries that must stay as they are
    };
    const std::string precious = dir_.Path() + "/precious";
    const Case cases[] = {
        {"the console user's partial and resume file", [&] { pairOf(kUser); }, {partial(), resume()}},
        {"the console user's partial alone",
         [&] {
             // As long as the real file but made from seed 2, so neither its size nor a missing
             // file gives it away, while any write of the download's bytes would show.
             std::FILE* f = std::fopen(partial().c_str(), "wb");
             const std::string theirs = pattern(content_.size(), 2);
             std::fwrite(theirs.data(), 1, theirs.size(), f);
             std::fclose(f);
             ASSERT_EQ(::chown(partial().c_str(), kUser, kUser), 0);
         },
         {partial()}},
        {"another user's partial and resume file", [&] { pairOf(kOther); }, {partial(), resume()}},
        {"another user's FIFO at the resume file's name",
         [&] {
             ASSERT_EQ(::mkfifo(resume().c_str(), 0666), 0);
             ASSERT_EQ(::lchown(resume().c_str(), kOther, kOther), 0);
         },
         {resume()}},
        {"another user's link at the partial's name to root's file",
         [&] {
             // The link's target lies outside the shared folder and belongs to root, so root's
             // rights alone would let a write through the link succeed. Both the link and the
             // target are listed as entries that must stay.
             std::FILE* f = std::fopen(precious.c_str(), "wb");
             std::fputs("root's own bytes\n", f);
             std::fclose(f);
             ASSERT_EQ(::symlink(precious.c_str(), partial().c_str()), 0);
             // lchown gives away the link itself; chown would follow it and hand root's file to
             // the other user.
             ASSERT_EQ(::lchown(partial().c_str(), kOther, kOther), 0);
         },
         {partial(), precious}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty shared folder. The file outside it is removed separately,
        // and removing one that is not there is no error.
        for (const auto& entry : fs::directory_iterator(shared()))
            fs::remove_all(entry.path());
        fs::remove(precious);
        c.plant();
        std::vector<Seen> before;
        for (const std::string& path : c.planted)
            before.push_back(look(path));
        // Drops the requests pairOf made, so that the count below covers only the run under test.
        server_.ClearLog();

        lumaris::testing::FifoGuard fifo(c.planted);
        auto& m = make();
        ASSERT_EQ(m.init(input()), 0);
        const int32_t started = m.start();
        // Reached only if the run was wrongly accepted. Waiting for its end lets any damage happen
        // before the entries are compared, and a paused run counts as ended too.
        if (started == 0) {
            lumaris::testing::WaitUntil(
                [&] { return m.state() == DLE_COMPLETE || m.state() == DLE_FAILED || m.state() == DLE_PAUSED; },
                "the end of the run");
        }
        // The error is read before stop() and before the manager that holds it is destroyed.
        DownloadErrorInfo error;
        m.getErrorInfo(error);
        m.stop();
        manager_.reset();
        fifo.Stop();

        EXPECT_FALSE(fifo.Waited()) << "the run waited on the FIFO";
        EXPECT_NE(started, 0) << "the run was not refused at its start";
        EXPECT_EQ(error.errorType, ERROR_WRITE_PERMISSION) << error.message;
        EXPECT_NE(error.message.find("another user"), std::string::npos) << error.message;
        EXPECT_LE(fileGets(), 1u);  // the range probe at most
        EXPECT_FALSE(fs::exists(target()));
        for (const Seen& was : before) {
            SCOPED_TRACE(was.path);
            struct stat now {};
            const bool there = ::lstat(was.path.c_str(), &now) == 0;
            EXPECT_TRUE(there) << "it was deleted";
            // Without an entry the stat is all zeros, and the comparisons below would only add
            // noise to the failure.
            if (!there) continue;
            EXPECT_EQ(now.st_ino, was.st.st_ino);
            EXPECT_EQ(now.st_uid, was.st.st_uid);
            EXPECT_EQ(now.st_size, was.st.st_size);
            if (S_ISREG(was.st.st_mode)) {
                // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a
                // failure, here up to 655371 binary bytes each.
                EXPECT_TRUE(contentOf(was.path) == was.content);
            }
        }
    }
}

// Root's own target folder that another user may write (a group that holds the console user, an
// access list naming her) and that is not sticky: the run is refused at its start, says who may
// change the folder, and makes, writes and removes nothing there (root's file in it stays as it is).
// Root's folders no one else may change, and sticky ones, take the download.
TEST_F(SharedFolderAsRoot, RootsOwnFolderOthersMayChangeTakesNothing) {
    const struct passwd* user = ::getpwuid(kUser);
    ASSERT_NE(user, nullptr);
    // getpwuid returns storage that a later call may overwrite, so the one value needed is copied
    // out at once.
    const gid_t hers = user->pw_gid;
    // A group without users makes the control for group write: the mode bits let the group write,
    // yet nobody gains anything by it.
    const std::optional<gid_t> empty = lumaris::testing::GroupHoldingNoUser();
    ASSERT_TRUE(empty) << "no group that holds no user on this machine";
    struct Case {
        const char* name;
        gid_t group;
        mode_t mode;
        bool listed;          // an access list lets the console user write
        const char* refusal;  // nullptr: the download completes
    };
    // The first two rows open the folder to the console user by different means and must be
    // refused. The last three must complete, so a check that refused every group-writable or
    // world-writable folder would fail here too.
    const Case cases[] = {
        {"the console user's group, 0775", hers, 0775, false, "group "},
        {"an access list naming the console user", 0, 0755, true, "uid 1000 (named by its access list"},
        {"closed, 0755", 0, 0755, false, nullptr},
        {"sticky, every user", 0, 01777, false, nullptr},
        {"a group that holds no user, 02775", *empty, 02775, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_.Path() + "/rshared";
        fs::remove_all(folder);
        ASSERT_TRUE(fs::create_directory(folder));
        ASSERT_EQ(::chown(folder.c_str(), 0, c.group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        // Must come after chmod: on a folder with an access list, chmod sets the list's mask
        // through the group bits, and 0755 would then take the write right away from the named
        // user.
        if (c.listed) ASSERT_TRUE(lumaris::testing::GrantWriteToUser(folder, kUser)) << std::strerror(errno);
        const std::string admin = folder + "/admin.txt";
        std::FILE* f = std::fopen(admin.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("admin\n", f);
        std::fclose(f);
        const Seen before = look(admin);

        DownloadInput in = input();
        in.targetDirectory = folder;
        auto& m = make();
        ASSERT_EQ(m.init(in), 0);
        const int32_t started = m.start();
        if (started == 0) {
            lumaris::testing::WaitUntil([&] { return m.state() == DLE_COMPLETE || m.state() == DLE_FAILED; },
                                        "the end of the run");
        }
        DownloadErrorInfo error;
        m.getErrorInfo(error);
        // Read before stop(), which could change the state the run ended in.
        const uint32_t state = m.state();
        m.stop();
        manager_.reset();

        const Seen after = look(admin);
        EXPECT_EQ(after.st.st_ino, before.st.st_ino);
        EXPECT_TRUE(after.content == before.content);
        if (c.refusal == nullptr) {
            EXPECT_EQ(started, 0) << error.message;
            EXPECT_EQ(state, static_cast<uint32_t>(DLE_COMPLETE)) << error.message;
            EXPECT_TRUE(contentOf(folder + "/shared.bin") == content_);
            continue;
        }
        EXPECT_NE(started, 0) << "the run was not refused at its start";
        EXPECT_NE(error.message.find(c.refusal), std::string::npos) << error.message;
        EXPECT_NE(error.message.find("may change"), std::string::npos) << error.message;
        // The one entry allowed is admin.txt. A partial or resume file left behind would make it
        // two or more.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
            << "something was made in the folder";
    }
}

// A link the console user put on the way to root's target folder (in the console user's home) is not
// followed: root's file never lands in the folder it leads to, one only root may reach. A link of
// root's own on the way is followed as before.
TEST_F(SharedFolderAsRoot, AnotherUsersLinkOnTheWayToTheTargetIsRefused) {
    // Not const, because the cases switch between a folder below the test's own and the profile's
    // home.
    std::string home = dir_.Path() + "/home";
    const std::string rootOnly = dir_.Path() + "/rootonly";
    struct Case {
        const char* name;
        std::string target;  // below home
        bool consoleHome;    // home is the console user's own: the run works there as that person
    };
    const Case cases[] = {
        {"the target folder is the link", "/dl/", false},
        {"a folder to be made below the link", "/dl/sub", false},
        {"in the console user's home: the target folder is the person's link", "/dl/", true},
        {"in the console user's home: a folder to be made below the person's link", "/dl/sub", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        home = c.consoleHome ? profile_.Home() : dir_.Path() + "/home";
        // Removes the link itself, not the folder it leads to. In the profile's home this is all
        // that is cleared, since the rest of that home must stay for the profile; the test's own
        // home is rebuilt whole.
        fs::remove(home + "/dl");
        if (!c.consoleHome) fs::remove_all(home);
        fs::remove_all(rootOnly);
        fs::create_directories(home);
        fs::create_directories(rootOnly);
        // Root can still write here despite 0700, so an empty folder afterwards shows that the
        // link was refused and not that the rights stopped the write.
        ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
        ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::symlink(rootOnly.c_str(), (home + "/dl").c_str()), 0);
        ASSERT_EQ(::lchown((home + "/dl").c_str(), kUser, kUser), 0);

        DownloadInput in = input();
        in.targetDirectory = home + c.target;
        auto& m = make();
        ASSERT_EQ(m.init(in), 0);
        const int32_t started = m.start();
        if (started == 0) {
            lumaris::testing::WaitUntil([&] { return m.state() == DLE_COMPLETE || m.state() == DLE_FAILED; },
                                        "the end of the run");
        }
        DownloadErrorInfo error;
        m.getErrorInfo(error);
        m.stop();
        manager_.reset();
        EXPECT_NE(started, 0) << "the run was not refused at its start";
        EXPECT_EQ(error.errorType, ERROR_WRITE_PERMISSION) << error.message;
        EXPECT_NE(error.message.find(c.consoleHome ? "a link" : "link of another user's"), std::string::npos)
            << error.message;
        EXPECT_TRUE(fs::is_empty(rootOnly)) << "something was written in the folder only root may reach";
        EXPECT_TRUE(fs::is_symlink(home + "/dl"));
    }
    // This home and its link still stand from the second case, since the later cases worked in the
    // profile's home. The steps below reuse them and change only the owners.
    home = dir_.Path() + "/home";

    // Root's own link in the user's folder is refused (the user may have put it there); in root's own
    // folder it is followed.
    fs::remove_all(rootOnly);
    fs::create_directories(rootOnly);
    // Now the link is root's while the folder around it is still the console user's, so the owner
    // of the link alone must not decide.
    ASSERT_EQ(::lchown((home + "/dl").c_str(), 0, 0), 0);
    {
        DownloadInput in = input();
        in.targetDirectory = home + "/dl/";
        auto& m = make();
        ASSERT_EQ(m.init(in), 0);
        EXPECT_NE(m.start(), 0) << "the run was not refused at its start";
        DownloadErrorInfo error;
        m.getErrorInfo(error);
        m.stop();
        manager_.reset();
        EXPECT_NE(error.message.find("a link of root's in a folder of uid 1000's"), std::string::npos)
            << error.message;
        EXPECT_TRUE(fs::is_empty(rootOnly));
    }
    // With the folder root's as well, nothing on the way is the user's any more, and the same path
    // that was just refused must now complete.
    ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
    DownloadInput in = input();
    in.targetDirectory = home + "/dl/";
    auto& m = make();
    ASSERT_EQ(m.init(in), 0);
    ASSERT_EQ(m.start(), 0);
    lumaris::testing::WaitUntil([&] { return m.state() == DLE_COMPLETE || m.state() == DLE_FAILED; },
                                "the end of the run");
    EXPECT_EQ(m.state(), static_cast<uint32_t>(DLE_COMPLETE));
    EXPECT_TRUE(contentOf(rootOnly + "/shared.bin") == content_);
}

// The engine removes only its own file at one of its names: this user's regular file and, when the
// run knows it, the very file it made; whatever else is there stays.
TEST(SharedFolderFiles, OnlyTheRunsOwnFileIsRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users";
    lumaris::testing::ProfileScope profile;
    lumaris::testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
    const std::string path = dir.Path() + "/f.bin.okmdownload";
    const std::string elsewhere = dir.Path() + "/elsewhere";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool withIdentity;  // the identity of a file the run made before the plant
        bool removed;
    };
    // Makes the file as root and then gives it to uid; with 0 it stays root's own, as a file made
    // by the run would be.
    const auto makeFile = [&](uid_t uid) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs("bytes\n", f);
        std::fclose(f);
        ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    };
    const Case cases[] = {
        {"another user's file", [&] { makeFile(kOther); }, false, false},
        {"the console user's file", [&] { makeFile(kUser); }, false, false},
        {"another user's FIFO",
         [&] {
             ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
             ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0);
         },
         false, false},
        {"a link to root's file",
         [&] {
             std::FILE* f = std::fopen(elsewhere.c_str(), "wb");
             std::fclose(f);
             ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         false, false},
        {"root's file, not the one the run made", [&] { makeFile(0); }, true, false},
        {"root's file the run made", [&] { makeFile(0); }, false, true},
    };
    // Each case plants one entry, calls deleteFile once and checks both the answer and the disk,
    // so a refusal that still removed the entry would be noticed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        fs::remove(elsewhere);
        const std::string kept = dir.Path() + "/kept";
        FileIdentity made;
        if (c.withIdentity) {
            // The run's file moved away (it lives on under another name); another is put at its name.
            makeFile(0);
            made = identityAt(path);
            // Renamed and not deleted, so that the first file keeps its inode. If it were deleted,
            // the file system could give the same inode number to the planted file, and the two
            // identities might match.
            fs::rename(path, kept);
        }
        c.plant();
        if (!c.withIdentity) made = identityAt(path);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        int64_t code = 0;
        // An identity is passed in the last two cases only: one that differs from the planted
        // file, which must stay, and one that matches, which must be removed. The others pass
        // null, so their refusal has to come from the entry's owner or type.
        EXPECT_EQ(deleteFile(path, code, c.removed ? &made : (c.withIdentity ? &made : nullptr)), c.removed);
        struct stat after {};
        const bool there = ::lstat(path.c_str(), &after) == 0;
        EXPECT_EQ(there, !c.removed);
        if (there) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
        fs::remove(kept);
    }
}

}  // namespace
}  // namespace gde
