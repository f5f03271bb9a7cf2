#include "platform/diskimage/ImageRegistry.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/diskimage/ImageFile.h"
#include "platform/plist/Plist.h"
#include "platform/process/Spawn.h"
#include "testing/support/ChildWait.h"
#include "testing/support/LockHolder.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/ToolPaths.h"

namespace di = lumaris::platform::diskimage;
using lumaris::platform::RunTool;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

class ImageRegistryTest : public ::testing::Test {
protected:
    ImageRegistryTest() : scope_(Extra()) {}
    static Json::Value Extra() {
        Json::Value extra(Json::objectValue);
        extra["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
        return extra;
    }
    // An image file and a folder for its volume.
    std::pair<std::string, std::string> MakeImage(const std::string& name) {
        std::string image = scope_.Dir() + "/" + name + ".dmg";
        EXPECT_TRUE(di::WriteImageFile(image, "<plist version=\"1.0\"><dict/></plist>"));
        std::string volume = scope_.Root() + "/Volumes/" + name;
        MakeDirs(volume);
        return {image, volume};
    }
    std::vector<di::AttachedImage> List() {
        std::vector<di::AttachedImage> images;
        std::string error;
        EXPECT_TRUE(di::ListAttachedImages(images, error)) << error;
        return images;
    }
    ProfileScope scope_;
};

}  // namespace

TEST_F(ImageRegistryTest, AttachListsAndDetachRemoves) {
    auto [imageA, volumeA] = MakeImage("A");
    auto [imageB, volumeB] = MakeImage("B");
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(di::RegistryPath(), scope_.Root() + "/var/run/lumaris-diskimages.json");

    di::AttachedImage a, b;
    std::string error;
    ASSERT_TRUE(di::AttachImage(imageA, volumeA + "/", a, error)) << error;
    ASSERT_TRUE(di::AttachImage(imageB, volumeB, b, error)) << error;
    EXPECT_EQ(a.mountPoint, volumeA);
    EXPECT_EQ(a.devEntry, "/dev/disk4");
    EXPECT_EQ(b.devEntry, "/dev/disk5");
    auto images = List();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].imagePath, imageA);
    EXPECT_EQ(images[1].mountPoint, volumeB);

    // Detach by mount point with a trailing slash, then by device of the volume.
    EXPECT_TRUE(di::DetachImage(volumeA + "/", error)) << error;
    EXPECT_TRUE(di::DetachImage("/dev/disk5s1", error)) << error;
    EXPECT_TRUE(List().empty());
    EXPECT_FALSE(di::DetachImage(volumeA, error));
    EXPECT_EQ(error, "No such file or directory");

    // A freed device number is used again.
    ASSERT_TRUE(di::AttachImage(imageB, volumeB, b, error)) << error;
    EXPECT_EQ(b.devEntry, "/dev/disk4");
}

TEST_F(ImageRegistryTest, RefusesWhatCannotBeAttached) {
    auto [image, volume] = MakeImage("A");
    di::AttachedImage out;
    std::string error;
    WriteFile(scope_.Dir() + "/short.dmg", "not an image");
    EXPECT_FALSE(di::AttachImage(scope_.Dir() + "/short.dmg", volume, out, error));
    EXPECT_FALSE(di::AttachImage(scope_.Dir() + "/missing.dmg", volume, out, error));
    EXPECT_FALSE(di::AttachImage(image, scope_.Root() + "/Volumes/missing", out, error));
    EXPECT_FALSE(di::AttachImage(image, "Volumes/A", out, error));
    ASSERT_TRUE(di::AttachImage(image, volume, out, error)) << error;
    EXPECT_FALSE(di::AttachImage(image, volume, out, error));
    EXPECT_NE(error.find("busy"), std::string::npos);
    EXPECT_EQ(List().size(), 1u);
}

// An image that cannot be opened is refused in one line naming it and why; something on the way that
// is no folder is named by the walk.
TEST_F(ImageRegistryTest, AnImageThatCannotBeOpenedSaysWhy) {
    WriteFile(scope_.Dir() + "/file", "a file");
    const struct {
        const char* name;
        std::string image;
        std::vector<std::string> said;
    } rows[] = {
        {"a file on the way",
         scope_.Dir() + "/file/x.dmg",
         {"cannot open " + scope_.Dir() + "/file/x.dmg: ", scope_.Dir() + "/file: a link or not a folder"}},
        {"missing", scope_.Dir() + "/missing.dmg", {"cannot open " + scope_.Dir() + "/missing.dmg: "}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        EXPECT_LT(di::OpenImage(row.image, error), 0);
        for (const std::string& part : row.said)
            EXPECT_NE(error.find(part), std::string::npos) << "no \"" << part << "\" in: " << error;
    }
}

TEST_F(ImageRegistryTest, DamagedRecordsAreReportedAndStartClean) {
    WriteFile(di::RegistryPath(), "{\"images\": [ {\"image-path\": 3} ]}");
    std::vector<di::AttachedImage> images;
    std::string error;
    EXPECT_FALSE(di::ListAttachedImages(images, error));
    EXPECT_NE(error.find("damaged"), std::string::npos);
    EXPECT_TRUE(images.empty());
    EXPECT_TRUE(std::filesystem::exists(di::RegistryPath() + ".damaged"));
    EXPECT_TRUE(List().empty());

    WriteFile(di::RegistryPath(), "{ not json");
    auto [image, volume] = MakeImage("A");
    di::AttachedImage out;
    EXPECT_TRUE(di::AttachImage(image, volume, out, error)) << error;
    EXPECT_EQ(List().size(), 1u);
}

TEST_F(ImageRegistryTest, InfoPlistNamesImagesAndTheirEntities) {
    std::vector<di::AttachedImage> images(1);
    images[0].imagePath = "/x/a.dmg";
    images[0].mountPoint = "/Volumes/A";
    images[0].devEntry = "/dev/disk4";
    auto doc = lumaris::platform::plist::Parse(di::InfoPlist(images));
    ASSERT_TRUE(doc.has_value());
    const Json::Value& image = (*doc)["images"][0];
    EXPECT_EQ(image["image-path"].asString(), "/x/a.dmg");
    ASSERT_EQ(image["system-entities"].size(), 2u);
    EXPECT_EQ(image["system-entities"][0]["dev-entry"].asString(), "/dev/disk4");
    EXPECT_FALSE(image["system-entities"][0].isMember("mount-point"));
    EXPECT_EQ(image["system-entities"][1]["dev-entry"].asString(), "/dev/disk4s1");
    EXPECT_EQ(image["system-entities"][1]["mount-point"].asString(), "/Volumes/A");
    auto empty = lumaris::platform::plist::Parse(di::InfoPlist({}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE((*empty)["images"].isArray());
    EXPECT_EQ((*empty)["images"].size(), 0u);
}

TEST_F(ImageRegistryTest, ToolAttachesReportsAndDetaches) {
    auto [image, volume] = MakeImage("Inst");
    const std::string tool = di::HdiutilPath();
    ASSERT_EQ(tool, lumaris::testing::HdiutilTool());

    auto attach = RunTool({tool, "attach", image, "-nobrowse"});  // mount point from the image name
    EXPECT_EQ(attach.exitStatus, 0) << attach.output;
    EXPECT_NE(attach.output.find(volume), std::string::npos);

    auto info = RunTool({tool, "info", "-plist"});
    EXPECT_EQ(info.exitStatus, 0);
    auto doc = lumaris::platform::plist::Parse(info.output);
    ASSERT_TRUE(doc.has_value()) << info.output;
    EXPECT_EQ((*doc)["images"][0]["image-path"].asString(), image);
    EXPECT_EQ((*doc)["images"][0]["system-entities"][1]["mount-point"].asString(), volume);

    auto detach = RunTool({tool, "detach", volume + "/", "-quiet"});
    EXPECT_EQ(detach.exitStatus, 0);
    EXPECT_EQ(detach.output, "");
    EXPECT_TRUE(List().empty());

    auto again = RunTool({tool, "detach", volume + "/", "-quiet"});
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_NE(again.output.find("hdiutil: detach failed"), std::string::npos);

    EXPECT_EQ(RunTool({tool, "frobnicate"}).exitStatus, 1);
    EXPECT_EQ(RunTool({tool}).exitStatus, 1);
}

TEST_F(ImageRegistryTest, ToolCreatesImageFiles) {
    WriteFile(scope_.Dir() + "/p.plist", "<plist><dict/></plist>");
    const std::string image = scope_.Dir() + "/made.dmg";
    auto run = RunTool({di::HdiutilPath(), "create", "-plist", scope_.Dir() + "/p.plist", image});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    std::string plist;
    int error = 0;
    EXPECT_EQ(di::ReadImagePlist(image, plist, error), di::ReadStatus::Ok);
    EXPECT_EQ(plist, "<plist><dict/></plist>");
    EXPECT_EQ(RunTool({di::HdiutilPath(), "create", image}).exitStatus, 1);
}

TEST_F(ImageRegistryTest, ConcurrentAttachesFromSeveralProcessesAreAllKept) {
    constexpr int kCount = 8;
    std::vector<std::pair<std::string, std::string>> made;
    for (int i = 0; i < kCount; ++i)
        made.push_back(MakeImage("V" + std::to_string(i)));
    std::vector<std::thread> threads;
    std::vector<int> status(kCount, -1);
    for (int i = 0; i < kCount; ++i) {
        threads.emplace_back([&, i] {
            status[i] =
                RunTool({di::HdiutilPath(), "attach", made[i].first, "-mountpoint", made[i].second, "-quiet"})
                    .exitStatus;
        });
    }
    for (auto& t : threads)
        t.join();
    for (int s : status)
        EXPECT_EQ(s, 0);
    auto images = List();
    ASSERT_EQ(images.size(), static_cast<size_t>(kCount));
    std::set<std::string> devices;
    for (const auto& img : images)
        devices.insert(img.devEntry);
    EXPECT_EQ(devices.size(), static_cast<size_t>(kCount));
}

// The registry's lock file is its owner's only (an earlier build's open one is closed), and a lock
// that somebody keeps costs a bounded wait, then a clear error.
TEST_F(ImageRegistryTest, TheLockIsPrivateAndAHeldOneIsWaitedForWithinABound) {
    const std::string lock = di::RegistryPath() + ".lock";
    for (bool earlierBuild : {false, true}) {
        SCOPED_TRACE(earlierBuild ? "a lock file open to all, left by an earlier build" : "no lock file yet");
        std::filesystem::remove(lock);
        if (earlierBuild) {
            MakeDirs(std::filesystem::path(lock).parent_path().string());
            WriteFile(lock, "");
            ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
        }
        auto [image, volume] = MakeImage(earlierBuild ? "B" : "A");
        di::AttachedImage attached;
        std::string error;
        ASSERT_TRUE(di::AttachImage(image, volume, attached, error)) << error;
        struct stat st {};
        ASSERT_EQ(::stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (!earlierBuild) continue;

        lumaris::testing::LockHolder holder("folder:" + lock);
        ASSERT_TRUE(holder.Held());
        EXPECT_FALSE(di::DetachImage(volume, error));
        EXPECT_EQ(error, "cannot lock " + di::RegistryPath());
        ASSERT_TRUE(holder.Kill());
        EXPECT_TRUE(di::DetachImage(volume, error)) << error;
    }
}

// A lock that passes from holder to holder (here shared holds that overlap, each counting itself in
// the lock file as a holder does) is waited for past the bound that one holder keeping it costs.
TEST_F(ImageRegistryTest, ALockPassedFromHolderToHolderIsWaitedFor) {
    const std::string lock = di::RegistryPath() + ".lock";
    auto [image, volume] = MakeImage("A");
    di::AttachedImage attached;
    std::string error;
    ASSERT_TRUE(di::AttachImage(image, volume, attached, error)) << error;

    // Each holder takes the lock before the one before lets go: 30 of them, 0.4 s each.
    auto take = [&](uint64_t count) {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0 || ::pwrite(fd, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count))
            return -1;
        return fd;
    };
    int held = take(1000);
    ASSERT_GE(held, 0) << lock;
    std::atomic<bool> relayed{false};
    std::atomic<bool> relayFailed{false};
    std::thread relay([&] {
        for (uint64_t count = 1001; count < 1030; ++count) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            const int next = take(count);
            relayFailed = relayFailed || next < 0;
            ::close(held);
            held = next;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        relayed = true;
        ::close(held);
    });
    const bool detached = di::DetachImage(volume, error);
    const bool afterRelay = relayed;
    relay.join();
    EXPECT_TRUE(detached) << error;
    EXPECT_TRUE(afterRelay) << "the lock was had while still held";
    EXPECT_FALSE(relayFailed);
    EXPECT_TRUE(List().empty());
}

// Root's record and its folders as another user (or root's own umask) may have left them. Each row
// lists in a child (so that a wait ends the child, not the test) and checks what it gave and what
// became of the files.
TEST_F(ImageRegistryTest, TheRecordIsReadOnlyAsThisProcesssOwnAndItsFoldersGetTheirModes) {
    const std::string run = scope_.Root() + "/var/run";
    const std::string registry = run + "/lumaris-diskimages.json";
    const std::string elsewhere = scope_.Dir() + "/elsewhere.json";
    auto [image, volume] = MakeImage("A");
    WriteFile(elsewhere, "{\"images\":[{\"image-path\":\"/x.dmg\",\"mount-point\":\"/Volumes/X\","
                         "\"dev-entry\":\"/dev/disk9\"}]}");
    ::chmod(elsewhere.c_str(), 0600);
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
    };
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void()> plant;
        bool attach;       // the child attaches (else it lists)
        bool succeeds;     // what the child's call answers
        size_t listed;     // images listed on success
        std::function<void()> check;
        std::function<void()> plantInChild = {};  // before the call, in the child
    } cases[] = {
        {"a FIFO at the record's name", false,
         [&] {
             MakeDirs(run);
             ASSERT_EQ(::mkfifo(registry.c_str(), 0600), 0);
         },
         false, false, 0,
         [&] {
             struct stat st {};
             EXPECT_TRUE(::lstat(registry.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "left where it is";
         }},
        {"a link at the record's name", false,
         [&] {
             MakeDirs(run);
             ASSERT_EQ(::symlink(elsewhere.c_str(), registry.c_str()), 0);
             if (::geteuid() == 0) ASSERT_EQ(::lchown(registry.c_str(), 65534, 65534), 0);
         },
         false, false, 0, [] {}},
        {"another user's record", true,
         [&] {
             MakeDirs(run);
             WriteFile(registry, ReadFile(elsewhere));
             ASSERT_EQ(::chown(registry.c_str(), 65534, 65534), 0);
         },
         false, false, 0, [] {}},
        {"a record folder others may write", false,
         [&] {
             MakeDirs(run);
             WriteFile(registry, ReadFile(elsewhere));
             ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
         },
         false, false, 0, [] {}},
        {"a FIFO at the record's name, attached to", false,
         [&] {
             MakeDirs(run);
             ASSERT_EQ(::mkfifo(registry.c_str(), 0600), 0);
         },
         true, false, 0,
         [&] {
             struct stat st {};
             EXPECT_TRUE(::lstat(registry.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "left where it is";
         }},
        {"a link at the record's name, attached to", false,
         [&] {
             MakeDirs(run);
             ASSERT_EQ(::symlink(elsewhere.c_str(), registry.c_str()), 0);
             if (::geteuid() == 0) ASSERT_EQ(::lchown(registry.c_str(), 65534, 65534), 0);
         },
         true, false, 0,
         [&] {
             struct stat st {};
             EXPECT_TRUE(::lstat(registry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "left where it is";
         }},
        {"another user's record, attached to", true,
         [&] {
             MakeDirs(run);
             WriteFile(registry, ReadFile(elsewhere));
             ASSERT_EQ(::chown(registry.c_str(), 65534, 65534), 0);
         },
         true, false, 0,
         [&] {
             struct stat st {};
             EXPECT_TRUE(::lstat(registry.c_str(), &st) == 0 && st.st_uid == 65534u) << "left where it is";
             EXPECT_EQ(ReadFile(registry), ReadFile(elsewhere));
         }},
        {"a sticky record folder of root's others may write", true,
         [&] {
             MakeDirs(run);
             WriteFile(registry, ReadFile(elsewhere));
             ASSERT_EQ(::chmod(run.c_str(), 01777), 0);
         },
         false, false, 0, [] {}},
        {"a sticky record folder of root's others may write, attached to", true,
         [&] {
             MakeDirs(run);
             ASSERT_EQ(::chmod(run.c_str(), 01777), 0);
         },
         true, false, 0,
         [&] {
             EXPECT_FALSE(std::filesystem::exists(registry)) << "nothing written there";
             EXPECT_FALSE(std::filesystem::exists(registry + ".lock")) << "nothing written there";
         }},
        {"a damaged record with a link where it would be moved aside, attached to", false,
         [&] {
             MakeDirs(run);
             WriteFile(registry, "{ not json");
             ASSERT_EQ(::symlink(elsewhere.c_str(), (registry + ".damaged").c_str()), 0);
         },
         true, false, 0,
         [&] {
             struct stat st {};
             EXPECT_TRUE(::lstat((registry + ".damaged").c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                 << "left where it is";
             EXPECT_EQ(ReadFile(registry), "{ not json");
         }},
        {"a link at a predictable temporary name", false, [&] { MakeDirs(run); }, true, true, 1,
         [&] {
             size_t links = 0;
             for (const auto& entry : std::filesystem::directory_iterator(run))
                 links += entry.is_symlink() ? 1 : 0;
             EXPECT_EQ(links, 1u) << "neither removed nor replaced";
             EXPECT_EQ(mode(registry), 0644u);
         },
         [&] {
             const std::string predictable = registry + ".tmp-" + std::to_string(::getpid());
             if (::symlink(elsewhere.c_str(), predictable.c_str()) != 0) ::_exit(2);
         }},
        {"no folders yet, made under umask 000", false, [] {}, true, true, 1,
         [&] {
             EXPECT_EQ(mode(scope_.Root() + "/var"), 0755u);
             EXPECT_EQ(mode(run), 0755u);
             EXPECT_EQ(mode(registry), 0644u);
             EXPECT_EQ(mode(registry + ".lock"), 0600u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        std::filesystem::remove_all(scope_.Root() + "/var");
        c.plant();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.plantInChild) c.plantInChild();
            ::umask(0);
            std::vector<di::AttachedImage> images;
            std::string error;
            di::AttachedImage attached;
            const bool ok = c.attach ? di::AttachImage(image, volume, attached, error) && di::ListAttachedImages(images, error)
                                     : di::ListAttachedImages(images, error);
            ::_exit(ok ? 10 + static_cast<int>(images.size()) : 1);
        }
        int status = 0;
        // Past the bound the child is killed: the row fails and the next one runs.
        const bool ended = lumaris::testing::WaitForExitQuietly(pid, &status);
        EXPECT_TRUE(ended) << c.what << ": still waiting at the bound";
        if (!ended) continue;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.succeeds ? 10 + static_cast<int>(c.listed) : 1);
        c.check();
    }
    EXPECT_EQ(mode(elsewhere), 0600u);
}

// The record's folder is reached only through what the profile and root hold: a system root the
// profile names that is not there is said and nothing is made for it; root's link on the way is
// followed by the walks' rule, so one whose text passes another user's folder and link is refused
// and nothing is made where it leads. Each row sets the system root and runs one call.
TEST_F(ImageRegistryTest, TheRecordsFolderIsReachedOnlyThroughWhatTheProfileAndRootHold) {
    auto [image, volume] = MakeImage("A");
    const std::string dir = scope_.Dir();
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string nope = dir + "/nope";
    const std::string notThere = "the system root " + nope + " that the profile names is not there";
    // Root's link r2/var -> <dir>/pdir/v, where pdir is another user's folder holding her link
    // v -> <dir>/target, root's folder.
    const auto throughHerLink = [dir] {
        MakeDirs(dir + "/r2");
        MakeDirs(dir + "/target");
        MakeDirs(dir + "/pdir");
        ASSERT_EQ(::chown((dir + "/pdir").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::symlink((dir + "/target").c_str(), (dir + "/pdir/v").c_str()), 0);
        ASSERT_EQ(::lchown((dir + "/pdir/v").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::symlink((dir + "/pdir/v").c_str(), (dir + "/r2/var").c_str()), 0);
    };
    enum class Call { Info, Attach, Detach };
    const struct {
        const char* what;
        bool needsRoot;
        std::function<void()> plant;
        std::string systemRoot;
        Call call;
        std::string says;
        std::string untouched;  // nothing is made there
    } rows[] = {
        {"no system root, info", false, [] {}, nope, Call::Info, notThere, nope},
        {"no system root, attach at a mount point that is there", false, [] {}, nope, Call::Attach, notThere,
         nope},
        {"no system root, detach", false, [] {}, nope, Call::Detach, notThere, nope},
        {"root's link through her link, info", true, throughHerLink, dir + "/r2", Call::Info,
         dir + "/pdir/v is a link of another user's", dir + "/target/run"},
        {"root's link through her link, attach", true, throughHerLink, dir + "/r2", Call::Attach,
         dir + "/pdir/v is a link of another user's", dir + "/target/run"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.needsRoot && ::geteuid() != 0) continue;
        for (const char* planted : {"/r2", "/target", "/pdir", "/nope"})
            std::filesystem::remove_all(dir + planted);
        row.plant();
        if (::testing::Test::HasFatalFailure()) return;
        Json::Value root(Json::objectValue);
        root["systemRoot"] = row.systemRoot;
        scope_.Update(root);
        std::string error;
        std::vector<di::AttachedImage> images;
        di::AttachedImage attached;
        const bool ok = row.call == Call::Info     ? di::ListAttachedImages(images, error)
                        : row.call == Call::Attach ? di::AttachImage(image, volume, attached, error)
                                                   : di::DetachImage("/dev/disk4", error);
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(row.says), std::string::npos) << error;
        struct stat st {};
        EXPECT_NE(::lstat(row.untouched.c_str(), &st), 0) << row.untouched << " was made";
    }
}
