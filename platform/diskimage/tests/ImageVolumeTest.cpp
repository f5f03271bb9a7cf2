// An image made from a folder carries it as a volume that attach mounts at the mount point: shown to
// its reader byte for byte, read-only, nosuid and nodev, refused to everyone else, and taken down on
// detach, when its requester dies, and when its server does not answer.
#include <gtest/gtest.h>
#include <json/value.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/diskimage/ImageFile.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/diskimage/MountInfo.h"
#include "platform/diskimage/Volume.h"
#include "testing/support/ChildWait.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"
#include "testing/support/Wait.h"

namespace di = lumaris::platform::diskimage;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::RunProcess;
using lumaris::testing::TempDir;
using lumaris::testing::WaitUntil;
using lumaris::testing::WriteFile;

namespace {

constexpr auto kBound = std::chrono::seconds(60);

std::string ReadFileQuietly(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    if (fd >= 0) ::close(fd);
    return text;
}

// A user other than root the user database knows, with its primary group.
std::optional<std::pair<uid_t, gid_t>> OtherUser() {
    for (uid_t uid : {1000u, 65534u}) {
        if (const passwd* pw = ::getpwuid(uid)) return std::make_pair(uid, pw->pw_gid);
    }
    return std::nullopt;
}

bool CanUseFuse() {
    return ::access("/dev/fuse", R_OK | W_OK) == 0 && ::access("/usr/bin/squashfuse", X_OK) == 0 &&
           ::access("/usr/bin/mksquashfs", X_OK) == 0;
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? buffer : path;
}

bool MountedAt(const std::string& path) {
    const std::string real = RealPath(path);
    for (const auto& entry : di::ParseMountInfo(di::ReadMountInfo()))
        if (entry.mountPoint == real) return true;
    return false;
}

bool ProcessGone(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Ended: gone, or a zombie of process 1's (the keeper is no child of anyone but init's).
bool ProcessEnded(pid_t pid) {
    if (ProcessGone(pid)) return true;
    const std::string stat = ReadFileQuietly("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::optional<di::AttachedImage> RecordAt(const std::string& mountPoint) {
    std::vector<di::AttachedImage> images;
    std::string error;
    di::ListAttachedImages(images, error);
    for (const auto& image : images)
        if (image.mountPoint == mountPoint) return image;
    return std::nullopt;
}

// Runs fn in a child with uid and gid (no other groups) and returns what it returned; the child is
// killed past the bound.
std::string AsUser(uid_t uid, gid_t gid, const std::function<std::string()>& fn) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string answer;
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0)
            answer = "cannot take the ids";
        else
            answer = fn();
        (void)!::write(out[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = lumaris::testing::ReadWithin(out[0], buffer, sizeof buffer, "the reader's checks");
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    lumaris::testing::WaitForExit(child, &status, "the reader's checks");
    return answer;
}

// The folder an image is made from: name -> (mode, content); a link and a subfolder besides.
const std::map<std::string, std::pair<mode_t, std::string>> kFiles = {
    {"run.sh", {0755, "#!/bin/sh\necho volume\n"}},
    {"private.txt", {0600, std::string("only its reader") + '\0' + " and binary \xff\x01"}},
    {"sub/inner.txt", {0644, std::string(300000, 'x') + "end"}},
    {"setuid-tool", {04755, "not really a program"}},
};
// A server that answers FUSE_INIT, reads the next request (the stat's), says so in pid_file and stops
// without answering.
const char kHoldingServer[] =
    "import os, signal, struct, sys\n"
    "fd = int(sys.argv[-1].rsplit('/', 1)[1])\n"
    "init = os.read(fd, 1 << 20)\n"
    "reply = struct.pack('<IIIIHHII', 7, 31, 0, 0, 0, 0, 4096, 1).ljust(64, b'\\0')\n"
    "unique = struct.unpack_from('<Q', init, 8)[0]\n"
    "os.write(fd, struct.pack('<IiQ', 16 + len(reply), 0, unique) + reply)\n"
    "os.read(fd, 1 << 20)\n"
    "open(pid_file, 'w').write(str(os.getpid()))\n"
    "os.kill(os.getpid(), signal.SIGSTOP)\n"
    "while True: signal.pause()\n";

const char kLinkName[] = "link";
const char kLinkTarget[] = "sub/inner.txt";

void MakeSource(const std::string& folder, uid_t uid, gid_t gid) {
    MakeDirs(folder + "/sub");
    ASSERT_EQ(::symlink(kLinkTarget, (folder + "/" + kLinkName).c_str()), 0);
    ASSERT_EQ(::lchown((folder + "/" + kLinkName).c_str(), uid, gid), 0);
    for (const std::string& dir : {folder, folder + "/sub"})
        ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
    for (const auto& [name, file] : kFiles) {
        const std::string path = folder + "/" + name;
        WriteFile(path, file.second);
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);  // before the mode: a chown clears set-user-id
        ASSERT_EQ(::chmod(path.c_str(), file.first), 0);
    }
}

// What differs between the volume at mountPoint and kFiles, as seen by the calling process.
std::string CheckVolume(const std::string& mountPoint) {
    std::string wrong;
    for (const auto& [name, file] : kFiles) {
        const std::string path = mountPoint + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            wrong += name + ": " + std::strerror(errno) + "; ";
            continue;
        }
        if ((st.st_mode & 07777) != file.first)
            wrong += name + ": mode " + std::to_string(st.st_mode & 07777) + "; ";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string content;
        char buffer[65536];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            content.append(buffer, static_cast<size_t>(n));
        if (fd >= 0) ::close(fd);
        if (content != file.second) wrong += name + ": content differs; ";
        if (::open(path.c_str(), O_WRONLY | O_CLOEXEC) >= 0 || errno != EROFS) wrong += name + ": writable; ";
    }
    char target[256] = {};
    if (::readlink((mountPoint + "/" + kLinkName).c_str(), target, sizeof target - 1) < 0 ||
        std::string(target) != kLinkTarget)
        wrong += "link differs; ";
    struct stat sub {};
    if (::lstat((mountPoint + "/sub").c_str(), &sub) != 0 || !S_ISDIR(sub.st_mode)) wrong += "no subfolder; ";
    struct statvfs vfs {};
    if (::statvfs(mountPoint.c_str(), &vfs) != 0) {
        wrong += std::string("statvfs: ") + std::strerror(errno) + "; ";
    } else {
        if (!(vfs.f_flag & ST_RDONLY)) wrong += "not read-only; ";
        if (!(vfs.f_flag & ST_NOSUID)) wrong += "set-user-id honoured; ";
        if (!(vfs.f_flag & ST_NODEV)) wrong += "devices honoured; ";
    }
    return wrong;
}

class ImageVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume for a reader needs root";
        if (!CanUseFuse()) GTEST_SKIP() << "this machine lacks /dev/fuse, squashfuse or mksquashfs";
        auto other = OtherUser();
        if (!other) GTEST_SKIP() << "no user besides root in the user database";
        other_ = *other;
        Json::Value extra(Json::objectValue);
        extra["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
        scope_.emplace(extra);
        ASSERT_EQ(::chmod(places_.Path().c_str(), 0755), 0);  // the reader walks to the mount points
    }

    // An image of a folder made as kFiles says, owned by owner; its path.
    std::string MakeImage(const std::string& name, uid_t uid, gid_t gid) {
        const std::string source = places_ / (name + "-src");
        MakeSource(source, uid, gid);
        const std::string image = places_ / (name + ".dmg");
        auto made = RunProcess({lumaris::testing::HdiutilTool(), "create", "-srcfolder", source, image});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        EXPECT_EQ(::chown(image.c_str(), uid, gid), 0);
        return image;
    }

    std::string MountPoint(const std::string& name) {
        const std::string mp = places_ / ("mnt-" + name);
        MakeDirs(mp);
        mountPoints_.push_back(mp);
        return mp;
    }

    // A failed test leaves no volume behind for the folder's removal (or anyone) to hang on.
    void TearDown() override {
        for (const auto& mp : mountPoints_) {
            if (!MountedAt(mp)) continue;
            try {
                RunProcess({lumaris::testing::HdiutilTool(), "detach", mp, "-quiet"});
            } catch (const std::exception&) {
            }
            if (MountedAt(mp)) ::umount2(RealPath(mp).c_str(), MNT_DETACH);  // dead, with no record
        }
    }

    void ExpectAllGone(const std::string& mountPoint, pid_t server, const char* when) {
        WaitUntil([&] { return !MountedAt(mountPoint); }, std::string("nothing mounted ") + when, kBound);
        WaitUntil([&] { return !RecordAt(mountPoint); }, std::string("no record ") + when, kBound);
        if (server > 0)
            WaitUntil([&] { return ProcessGone(server); }, std::string("no server ") + when, kBound);
    }

    std::vector<std::string> mountPoints_;
    std::pair<uid_t, gid_t> other_{};
    std::optional<ProfileScope> scope_;
    TempDir places_;
};

}  // namespace

// Root's image is read as root; a person's image as that person alone, never as root.
TEST_F(ImageVolumeTest, ShowsTheFolderToItsReaderOnlyAndDetachTakesItDown) {
    struct Case {
        const char* what;
        bool persons;
    };
    for (const Case& c : {Case{"root's image", false}, Case{"a person's image", true}}) {
        SCOPED_TRACE(c.what);
        const uid_t uid = c.persons ? other_.first : 0;
        const gid_t gid = c.persons ? other_.second : 0;
        const std::string name = c.persons ? "persons" : "roots";
        const std::string image = MakeImage(name, uid, gid);
        const std::string mp = MountPoint(name);
        auto attach =
            RunProcess({lumaris::testing::HdiutilTool(), "attach", image, "-mountpoint", mp, "-quiet"});
        ASSERT_EQ(attach.exitCode, 0) << attach.err;
        ASSERT_TRUE(MountedAt(mp));
        const auto record = RecordAt(mp);
        ASSERT_TRUE(record && record->mounted);
        EXPECT_EQ(record->readerUid, uid);

        EXPECT_EQ(AsUser(uid, gid, [&] { return CheckVolume(mp); }), "");
        if (c.persons) {
            struct stat st {};
            EXPECT_NE(::lstat((mp + "/private.txt").c_str(), &st), 0);
            EXPECT_EQ(errno, EACCES) << "root reads a person's volume";
        }

        auto detach = RunProcess({lumaris::testing::HdiutilTool(), "detach", mp, "-quiet"});
        EXPECT_EQ(detach.exitCode, 0) << detach.err;
        ExpectAllGone(mp, record->serverPid, "after detach");
        WaitUntil([&] { return ProcessEnded(record->keeperPid); }, "the keeper's end", kBound);
    }
}

// Whatever ends the requester or the server, nothing stays mounted, recorded or running.
TEST_F(ImageVolumeTest, EndsWithItsRequesterAndFailsOnASilentServer) {
    const std::string image = MakeImage("ends", 0, 0);

    // The requester (a shell that ran attach and waits) is killed.
    {
        const std::string mp = MountPoint("requester");
        const pid_t requester = ::fork();
        if (requester == 0) {
            const std::string tool = lumaris::testing::HdiutilTool();
            ::execl("/bin/sh", "sh", "-c", "\"$0\" attach \"$1\" -mountpoint \"$2\" -quiet && exec sleep 600",
                    tool.c_str(), image.c_str(), mp.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(requester, 0);
        struct Reaped {
            pid_t pid;
            ~Reaped() {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == 0) {
                    ::kill(pid, SIGKILL);
                    lumaris::testing::WaitForExitQuietly(pid, &status);
                }
            }
        } reaped{requester};
        WaitUntil([&] { return RecordAt(mp).has_value(); }, "the requester's volume", kBound);
        const auto record = RecordAt(mp);
        ASSERT_TRUE(MountedAt(mp));
        ::kill(requester, SIGKILL);
        int status = 0;
        lumaris::testing::WaitForExit(requester, &status, "the requester");
        ExpectAllGone(mp, record->serverPid, "after the requester died");
    }

    // A server that never answers: the attach fails within its bound and leaves nothing.
    {
        const std::string mp = MountPoint("silent");
        const std::string server = places_ / "silent-server.sh";
        WriteFile(server, "#!/bin/sh\nkill -STOP $$\n");
        ASSERT_EQ(::chmod(server.c_str(), 0755), 0);
        Json::Value extra(Json::objectValue);
        extra["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
        extra["tools"]["squashfuse"] = server;
        scope_->Update(extra);
        auto attach =
            RunProcess({lumaris::testing::HdiutilTool(), "attach", image, "-mountpoint", mp, "-quiet"});
        EXPECT_NE(attach.exitCode, 0);
        EXPECT_NE(attach.err.find("did not answer"), std::string::npos) << attach.err;
        ExpectAllGone(mp, 0, "after a silent server");
    }
}

// A server that read the readiness stat's request and holds it (as its person may, under a tracer):
// the stat's child outlives SIGKILL, yet root's attach fails within its bound and leaves nothing.
TEST_F(ImageVolumeTest, FailsInTimeOnAServerHoldingTheStatsRequest) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the stand-in server needs /usr/bin/python3";
    const auto [uid, gid] = other_;
    const std::string image = MakeImage("held", uid, gid);
    const std::string mp = MountPoint("held");
    const std::string pidFile = places_ / "held-server.pid";
    WriteFile(pidFile, "");
    ASSERT_EQ(::chown(pidFile.c_str(), uid, gid), 0);
    const std::string server = places_ / "held-server.py";
    WriteFile(server, "#!/usr/bin/python3\npid_file = '" + pidFile + "'\n" + kHoldingServer);
    ASSERT_EQ(::chmod(server.c_str(), 0755), 0);
    Json::Value extra(Json::objectValue);
    extra["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
    extra["tools"]["squashfuse"] = server;
    scope_->Update(extra);

    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const std::string tool = lumaris::testing::HdiutilTool();
    const pid_t attach = ::fork();
    if (attach == 0) {
        ::dup2(err[1], 2);
        ::execl(tool.c_str(), tool.c_str(), "attach", image.c_str(), "-mountpoint", mp.c_str(), "-quiet",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    // However the test ends, nothing stays stuck: the volume is aborted and the tool collected.
    struct Ended {
        pid_t pid;
        int fd;
        std::string mp;
        ~Ended() {
            for (const auto& entry : di::ParseMountInfo(di::ReadMountInfo())) {
                unsigned major = 0, minor = 0;
                std::string ignored;
                if (entry.mountPoint == RealPath(mp) &&
                    std::sscanf(entry.device.c_str(), "%u:%u", &major, &minor) == 2)
                    di::AbortVolume(::makedev(major, minor), ignored);
            }
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                lumaris::testing::WaitForExitQuietly(pid, &status);
            }
            ::close(fd);
        }
    } ended{attach, err[0], mp};
    // Far past the answer's bound; only a hang reaches it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto left = [&] {
        return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = lumaris::testing::ReadWithin(err[0], buffer, sizeof buffer, "the attach's end", left())) > 0)
        text.append(buffer, static_cast<size_t>(n));
    int status = 0;
    lumaris::testing::WaitForExit(attach, &status, "the attach", left());
    ended.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << text;
    EXPECT_NE(text.find("did not answer"), std::string::npos) << text;
    const pid_t held = static_cast<pid_t>(std::atoi(ReadFileQuietly(pidFile).c_str()));
    EXPECT_GT(held, 0) << "the server never held the stat's request";
    ExpectAllGone(mp, held, "after a server holding the stat's request");
}

// A read blocked on a server that stopped answering fails once AbortVolume is called.
TEST_F(ImageVolumeTest, AbortVolumeFailsABlockedRead) {
    const std::string image = MakeImage("abort", 0, 0);
    const std::string mp = MountPoint("abort");
    auto attach = RunProcess({lumaris::testing::HdiutilTool(), "attach", image, "-mountpoint", mp, "-quiet"});
    ASSERT_EQ(attach.exitCode, 0) << attach.err;
    const auto record = RecordAt(mp);
    ASSERT_TRUE(record && record->mounted);
    // The server, held by a pidfd: whatever the test's end, it is woken and killed (its keeper then
    // takes the volume down).
    struct Server {
        int fd;
        ~Server() {
            ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            ::close(fd);
        }
    } server{static_cast<int>(::syscall(SYS_pidfd_open, record->serverPid, 0))};
    ASSERT_GE(server.fd, 0);
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, server.fd, SIGSTOP, nullptr, 0), 0);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
        ::close(out[0]);
        const int fd = ::open((mp + "/sub/inner.txt").c_str(), O_RDONLY | O_CLOEXEC);
        const int error = fd < 0 ? errno : 0;
        (void)!::write(out[1], &error, sizeof error);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string error;
    EXPECT_TRUE(di::AbortVolume(static_cast<dev_t>(record->device), error)) << error;
    int readError = 0;
    EXPECT_EQ(lumaris::testing::ReadWithin(out[0], &readError, sizeof readError, "the blocked read"),
              static_cast<ssize_t>(sizeof readError));
    EXPECT_NE(readError, 0) << "the read on an aborted volume succeeded";
    ::close(out[0]);
    int status = 0;
    lumaris::testing::WaitForExit(reader, &status, "the blocked reader");

    // Woken, the server finds its connection gone and ends; its keeper or the detach (whichever
    // comes first) takes the rest down.
    ::syscall(SYS_pidfd_send_signal, server.fd, SIGCONT, nullptr, 0);
    RunProcess({lumaris::testing::HdiutilTool(), "detach", mp, "-quiet"});
    ExpectAllGone(mp, record->serverPid, "after the abort");
}

// An image without a volume is only recorded, whatever its payload starts with.
TEST_F(ImageVolumeTest, AnImageWithoutAVolumeIsOnlyRecorded) {
    const std::string plist = places_ / "info.plist";
    const std::string payload = places_ / "payload.bin";
    WriteFile(plist, "<plist version=\"1.0\"><dict/></plist>");
    WriteFile(payload, "hsqs and not a volume");
    const std::string image = places_ / "plain.dmg";
    ASSERT_EQ(
        RunProcess({lumaris::testing::HdiutilTool(), "create", "-plist", plist, "-payload", payload, image})
            .exitCode,
        0);
    const std::string mp = MountPoint("plain");
    auto attach = RunProcess({lumaris::testing::HdiutilTool(), "attach", image, "-mountpoint", mp, "-quiet"});
    ASSERT_EQ(attach.exitCode, 0) << attach.err;
    const auto record = RecordAt(mp);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->mounted);
    EXPECT_FALSE(MountedAt(mp));
    EXPECT_EQ(RunProcess({lumaris::testing::HdiutilTool(), "detach", mp, "-quiet"}).exitCode, 0);
    EXPECT_FALSE(RecordAt(mp));
}

// Without root, a machine whose /dev/fuse is root's alone refuses the attach, saying so.
TEST(ImageVolume, WithoutRootNeedsFuse) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as another user, which needs root";
    auto other = OtherUser();
    if (!other) GTEST_SKIP() << "no user besides root in the user database";
    const auto [uid, gid] = *other;
    if (AsUser(uid, gid, [] { return ::access("/dev/fuse", R_OK | W_OK) == 0 ? "yes" : ""; }) == "yes")
        GTEST_SKIP() << "/dev/fuse is open to other users on this machine";
    TempDir places;
    ASSERT_EQ(::chmod(places.Path().c_str(), 0755), 0);
    const std::string source = places / "src";
    MakeSource(source, 0, 0);
    const std::string image = places / "user.dmg";
    auto made = RunProcess({lumaris::testing::HdiutilTool(), "create", "-srcfolder", source, image});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(::chown(image.c_str(), uid, gid), 0);
    const std::string mp = places / "mnt";
    MakeDirs(mp);
    ASSERT_EQ(::chown(mp.c_str(), uid, gid), 0);

    const std::string answer = AsUser(uid, gid, [&] {
        int err[2];
        if (::pipe(err) != 0) return std::string("pipe failed");
        const pid_t tool = ::fork();
        if (tool == 0) {
            ::dup2(err[1], 2);
            const std::string path = lumaris::testing::HdiutilTool();
            const char* env[] = {"PATH=/usr/bin:/bin", nullptr};
            ::execle(path.c_str(), path.c_str(), "attach", image.c_str(), "-mountpoint", mp.c_str(), "-quiet",
                     static_cast<char*>(nullptr), env);
            ::_exit(127);
        }
        ::close(err[1]);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(err[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(tool, &status, 0);
        return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " + text;
    });
    EXPECT_EQ(answer.rfind("1 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("FUSE is root's alone on this machine (/dev/fuse)"), std::string::npos) << answer;
    EXPECT_FALSE(MountedAt(mp));
}

// A volume is taken down by its identity, wherever its folder is by then: a move of a folder above
// the mount point, on detach or when the requester ends, leaves nothing mounted and no server.
TEST_F(ImageVolumeTest, AMovedMountPointsVolumeIsTakenDownByItsIdentity) {
    const std::string image = MakeImage("moved", 0, 0);
    constexpr auto kGone = std::chrono::seconds(15);
    struct Row {
        const char* name;
        bool requesterEnds;  // else detached by the mount point it was attached at
    };
    int index = 0;
    for (const Row& row : {Row{"detached after the move", false}, Row{"its requester ends after the move", true}}) {
        SCOPED_TRACE(row.name);
        const std::string above = places_ / ("above" + std::to_string(index++));
        const std::string mp = above + "/mnt";
        MakeDirs(mp);
        pid_t requester = 0;
        if (row.requesterEnds) {
            requester = ::fork();
            if (requester == 0) {
                const std::string tool = lumaris::testing::HdiutilTool();
                ::execl("/bin/sh", "sh", "-c", "\"$0\" attach \"$1\" -mountpoint \"$2\" -quiet && exec sleep 600",
                        tool.c_str(), image.c_str(), mp.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ASSERT_GT(requester, 0);
            WaitUntil([&] { return RecordAt(mp).has_value(); }, "the requester's volume", kBound);
        } else {
            auto attach = RunProcess({lumaris::testing::HdiutilTool(), "attach", image, "-mountpoint", mp, "-quiet"});
            ASSERT_EQ(attach.exitCode, 0) << attach.err;
        }
        const auto record = RecordAt(mp);
        ASSERT_TRUE(record && record->mounted);
        const std::string moved = above + ".moved";
        ASSERT_EQ(::rename(above.c_str(), moved.c_str()), 0);
        mountPoints_.push_back(moved + "/mnt");  // taken down by the fixture should the row fail
        ASSERT_TRUE(MountedAt(moved + "/mnt"));
        if (row.requesterEnds) {
            ::kill(requester, SIGKILL);
            int status = 0;
            lumaris::testing::WaitForExit(requester, &status, "the requester");
        } else {
            auto detach = RunProcess({lumaris::testing::HdiutilTool(), "detach", mp, "-quiet"});
            EXPECT_EQ(detach.exitCode, 0) << detach.err;
            EXPECT_FALSE(MountedAt(moved + "/mnt")) << "detach left the moved volume mounted";
        }
        if (row.requesterEnds) WaitUntil([&] { return !MountedAt(moved + "/mnt"); }, "the moved volume's unmount", kGone);
        WaitUntil([&] { return ProcessGone(record->serverPid); }, "the moved volume's server's end", kGone);
        WaitUntil([&] { return !RecordAt(mp); }, "the moved volume's record's removal", kGone);
        // What a failed row left (a dead volume) would hold the next rows' folders.
        if (MountedAt(moved + "/mnt")) ::umount2(RealPath(moved + "/mnt").c_str(), MNT_DETACH);
    }
}

// A failed attach says why: an image this user may not read is refused as such, a file that is no
// image says what is wrong with it.
TEST_F(ImageVolumeTest, AFailedAttachSaysWhy) {
    const std::string rootsImage = MakeImage("roots-closed", 0, 0);
    ASSERT_EQ(::chmod(rootsImage.c_str(), 0600), 0);
    const std::string notImage = places_ / "short.dmg";
    WriteFile(notImage, "no image");
    ASSERT_EQ(::chmod(notImage.c_str(), 0644), 0);
    struct Row {
        const char* name;
        std::string image;
        bool asPerson;
        const char* says;
    };
    const Row rows[] = {
        {"the person attaches root's 0600 image", rootsImage, true, "permission denied: "},
        {"a file shorter than an image's trailer", notImage, false, "not recognized: "},
    };
    const char* reasons[] = {"may not be read by this user: refused", "shorter than an image's trailer"};
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string mp = MountPoint("why" + std::to_string(index));
        ASSERT_EQ(::chown(mp.c_str(), other_.first, other_.second), 0);
        const std::vector<std::string> argv = {lumaris::testing::HdiutilTool(), "attach", row.image, "-mountpoint", mp,
                                               "-quiet"};
        std::string err;
        if (row.asPerson) {
            err = AsUser(other_.first, other_.second, [&] {
                int pipeFds[2];
                if (::pipe(pipeFds) != 0) return std::string("pipe failed");
                const pid_t tool = ::fork();
                if (tool == 0) {
                    ::dup2(pipeFds[1], 2);
                    const char* env[] = {"PATH=/usr/bin:/bin", nullptr};
                    ::execle(argv[0].c_str(), argv[0].c_str(), "attach", row.image.c_str(), "-mountpoint", mp.c_str(),
                             "-quiet", static_cast<char*>(nullptr), env);
                    ::_exit(127);
                }
                ::close(pipeFds[1]);
                std::string text;
                char buffer[4096];
                ssize_t n;
                while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
                    text.append(buffer, static_cast<size_t>(n));
                int status = 0;
                ::waitpid(tool, &status, 0);
                return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " + text;
            });
        } else {
            auto run = RunProcess(argv);
            err = std::to_string(run.exitCode) + " " + run.err;
        }
        EXPECT_EQ(err.rfind("1 ", 0), 0u) << err;
        EXPECT_NE(err.find(row.says), std::string::npos) << err;
        EXPECT_NE(err.find(reasons[index]), std::string::npos) << err;
        if (row.asPerson) EXPECT_EQ(err.find("not recognized"), std::string::npos) << err;
        EXPECT_FALSE(MountedAt(mp));
        ++index;
    }
}

// The mount folder moved away or removed while the attach holds it (after it was reached, before the
// volume is mounted on it): the attach fails at once and says what became of the folder, never that
// the volume did not answer in time, and leaves nothing mounted, running or recorded.
TEST_F(ImageVolumeTest, AMountFolderMovedWhileHeldIsSaidAsSuch) {
    const std::string image = MakeImage("swapped", 0, 0);
    struct Row {
        const char* name;
        bool madeAgain;  // another folder put at its name
        bool removed;    // the folder moved away is removed
        const char* says;
    };
    const Row rows[] = {
        {"moved away, another folder put at its name", true, false,
         "was moved away while the volume was mounted on it"},
        {"moved away, nothing at its name", false, false,
         "was moved away while the volume was mounted on it"},
        {"removed", false, true, "the mount folder was removed while it was held"},
    };
    struct Unhooked {
        ~Unhooked() { di::testhooks::SetAfterMountPointHeld({}); }
    } unhooked;
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string mp = MountPoint("swapped" + std::to_string(index++)), away = mp + ".away";
        mountPoints_.push_back(away);  // taken down by the fixture should the row fail
        di::testhooks::SetAfterMountPointHeld([&](const std::string& mountedAt) {
            if (::rename(mountedAt.c_str(), (mountedAt + ".away").c_str()) != 0 ||
                (row.madeAgain && ::mkdir(mountedAt.c_str(), 0755) != 0) ||
                (row.removed && ::rmdir((mountedAt + ".away").c_str()) != 0))
                std::fprintf(stderr, "the hook could not move %s: %s\n", mountedAt.c_str(),
                             std::strerror(errno));
        });
        // Attached as the tool attaches, in a child of this test's (the requester), with root's ids.
        const std::string said = AsUser(0, 0, [&] {
            const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            di::VolumeLocation where;
            std::string why, error;
            if (fd < 0 || di::CheckVolume(fd, where, why) != di::VolumeCheck::Ok) return "no volume: " + why;
            di::AttachedImage attached;
            return di::AttachVolume(fd, image, mp, where, attached, error) ? std::string("attached") : error;
        });
        di::testhooks::SetAfterMountPointHeld({});
        EXPECT_NE(said.find(row.says), std::string::npos) << said;
        EXPECT_EQ(said.find("did not answer"), std::string::npos) << said;
        if (!row.removed)
            EXPECT_NE(said.find("(the volume is at " + RealPath(away) + ")"), std::string::npos) << said;
        ExpectAllGone(away, 0, "after the failed attach");
        EXPECT_FALSE(MountedAt(mp));
        EXPECT_FALSE(RecordAt(mp).has_value());
    }
}

// Attach reaches the image as every file read by name is reached: the person's link to root's 0600
// image, or root's image she moved into her folder, is refused with the walk's reason and nothing is
// mounted; her own image in her folder is attached and served to her; an open descriptor's path names
// that open file.
TEST_F(ImageVolumeTest, AttachReachesTheImageAsTheWalkRulesSay) {
    const auto [uid, gid] = other_;
    const std::string hers = places_ / "hers";
    MakeDirs(hers);
    ASSERT_EQ(::chown(hers.c_str(), uid, gid), 0);
    const std::string roots = MakeImage("roots-only", 0, 0);
    ASSERT_EQ(::chmod(roots.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(roots.c_str(), (hers + "/link.dmg").c_str()), 0);
    ASSERT_EQ(::lchown((hers + "/link.dmg").c_str(), uid, gid), 0);
    const std::string moved = MakeImage("roots-moved", 0, 0);
    ASSERT_EQ(::chmod(moved.c_str(), 0600), 0);
    ASSERT_EQ(::rename(moved.c_str(), (hers + "/moved.dmg").c_str()), 0);
    const std::string own = MakeImage("her-own", uid, gid);
    ASSERT_EQ(::rename(own.c_str(), (hers + "/own.dmg").c_str()), 0);
    const int open = ::open(roots.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{open};

    struct Row {
        const char* name;
        std::string image;
        const char* says;  // the refusal's reason; none: attached
        uid_t reader;
    };
    const Row rows[] = {
        {"her link to root's image", hers + "/link.dmg", "is refused: a link", 0},
        {"root's image in her folder", hers + "/moved.dmg",
         "is refused: a file of root's in a folder of uid ", 0},
        {"her own image in her folder", hers + "/own.dmg", nullptr, uid},
        {"an open descriptor's path", "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(open),
         nullptr, 0},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string mp = MountPoint("walk" + std::to_string(index++));
        auto attach =
            RunProcess({lumaris::testing::HdiutilTool(), "attach", row.image, "-mountpoint", mp, "-quiet"});
        if (row.says != nullptr) {
            EXPECT_NE(attach.exitCode, 0);
            EXPECT_NE(attach.err.find("hdiutil: attach failed - the image " + row.image + " " + row.says),
                      std::string::npos)
                << attach.err;
            EXPECT_FALSE(MountedAt(mp));
            EXPECT_FALSE(RecordAt(mp).has_value());
            continue;
        }
        ASSERT_EQ(attach.exitCode, 0) << attach.err;
        const auto record = RecordAt(mp);
        ASSERT_TRUE(record && record->mounted);
        EXPECT_EQ(record->readerUid, row.reader);
        if (row.reader != 0) EXPECT_EQ(AsUser(uid, gid, [&] { return CheckVolume(mp); }), "");
        EXPECT_EQ(RunProcess({lumaris::testing::HdiutilTool(), "detach", mp, "-quiet"}).exitCode, 0);
        ExpectAllGone(mp, record->serverPid, "after detach");
    }
}

// A volume's numbers (the kernel's mount id and its device) are given again to a later volume once it
// is gone: neither a detach of the volume gone nor its keeper's end takes down or aborts the later one.
TEST_F(ImageVolumeTest, ALaterVolumeWithTheGoneOnesNumbersIsLeftAlone) {
    const std::string image = MakeImage("numbers", 0, 0);
    struct Row {
        const char* name;
        bool keeperEnds;  // else its old record is detached
    };
    int index = 0;
    for (const Row& row :
         {Row{"a detach of the volume gone", false}, Row{"the gone volume's keeper ends", true}}) {
        SCOPED_TRACE(row.name);
        const std::string gone = MountPoint("gone" + std::to_string(index)),
                          later = MountPoint("later" + std::to_string(index));
        ++index;
        pid_t requester = 0;
        int server = -1;
        struct Ended {
            pid_t& pid;
            int& server;
            ~Ended() {
                if (server >= 0) {
                    ::syscall(SYS_pidfd_send_signal, server, SIGKILL, nullptr, 0);
                    ::close(server);
                }
                int status = 0;
                if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
                    ::kill(pid, SIGKILL);
                    lumaris::testing::WaitForExitQuietly(pid, &status);
                }
            }
        } ended{requester, server};
        if (row.keeperEnds) {
            // Its requester lives on; its server is stopped, so that it does not end with its volume.
            requester = ::fork();
            if (requester == 0) {
                const std::string tool = lumaris::testing::HdiutilTool();
                ::execl("/bin/sh", "sh", "-c",
                        "\"$0\" attach \"$1\" -mountpoint \"$2\" -quiet && exec sleep 600", tool.c_str(),
                        image.c_str(), gone.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ASSERT_GT(requester, 0);
            WaitUntil([&] { return RecordAt(gone).has_value(); }, "the first volume", kBound);
        } else {
            auto attach =
                RunProcess({lumaris::testing::HdiutilTool(), "attach", image, "-mountpoint", gone, "-quiet"});
            ASSERT_EQ(attach.exitCode, 0) << attach.err;
        }
        const auto first = RecordAt(gone);
        ASSERT_TRUE(first && first->mounted);
        if (row.keeperEnds) {
            server = static_cast<int>(::syscall(SYS_pidfd_open, first->serverPid, 0));
            ASSERT_GE(server, 0);
            ASSERT_EQ(::syscall(SYS_pidfd_send_signal, server, SIGSTOP, nullptr, 0), 0);
            ASSERT_EQ(::umount2(RealPath(gone).c_str(), MNT_DETACH), 0);
        } else {
            ASSERT_EQ(RunProcess({lumaris::testing::HdiutilTool(), "detach", gone, "-quiet"}).exitCode, 0);
            ExpectAllGone(gone, first->serverPid, "after detach");
        }
        // The later volume, attached until it has the gone one's numbers (others' mounts may take them).
        std::optional<di::AttachedImage> second;
        for (int attempt = 0; attempt < 30 && !second; ++attempt) {
            auto attach = RunProcess(
                {lumaris::testing::HdiutilTool(), "attach", image, "-mountpoint", later, "-quiet"});
            ASSERT_EQ(attach.exitCode, 0) << attach.err;
            second = RecordAt(later);
            ASSERT_TRUE(second && second->mounted);
            if (second->device == first->device && second->mountId == first->mountId) break;
            RunProcess({lumaris::testing::HdiutilTool(), "detach", later, "-quiet"});
            ExpectAllGone(later, second->serverPid, "after a later volume with other numbers");
            second.reset();
        }
        if (!second) GTEST_SKIP() << "no later volume got the gone one's numbers in 30 attaches";
        if (row.keeperEnds) {
            ASSERT_EQ(::syscall(SYS_pidfd_send_signal, server, SIGKILL, nullptr, 0), 0);
            WaitUntil([&] { return ProcessEnded(first->keeperPid); }, "the gone volume's keeper's end",
                      kBound);
        } else {
            std::string error;
            EXPECT_TRUE(di::TakeDownVolume(*first, error)) << error;
        }
        EXPECT_TRUE(MountedAt(later)) << "the later volume was taken down";
        EXPECT_EQ(CheckVolume(later), "") << "the later volume does not answer";
        EXPECT_EQ(RunProcess({lumaris::testing::HdiutilTool(), "detach", later, "-quiet"}).exitCode, 0);
        ExpectAllGone(later, second->serverPid, "after detach");
    }
}

// Once a volume is gone its keeper has collected its server, whose pid may name another process by
// then: a detach of the gone volume's record leaves that process alone.
TEST_F(ImageVolumeTest, AGoneVolumesServerPidIsNoLongerItsServers) {
    const std::string image = MakeImage("pid", 0, 0);
    const std::string mp = MountPoint("pid");
    auto attach = RunProcess({lumaris::testing::HdiutilTool(), "attach", image, "-mountpoint", mp, "-quiet"});
    ASSERT_EQ(attach.exitCode, 0) << attach.err;
    auto gone = RecordAt(mp);
    ASSERT_TRUE(gone && gone->mounted);
    EXPECT_EQ(RunProcess({lumaris::testing::HdiutilTool(), "detach", mp, "-quiet"}).exitCode, 0);
    ExpectAllGone(mp, gone->serverPid, "after detach");

    // The process its server's pid names now.
    const pid_t other = ::fork();
    if (other == 0) {
        for (;;)
            ::pause();
    }
    ASSERT_GT(other, 0);
    struct Ended {
        pid_t pid;
        ~Ended() {
            int status = 0;
            ::kill(pid, SIGKILL);
            lumaris::testing::WaitForExitQuietly(pid, &status);
        }
    } ended{other};
    gone->serverPid = other;
    std::string error;
    EXPECT_TRUE(di::TakeDownVolume(*gone, error)) << error;
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0)
        << "the detach killed the process the gone server's pid names";
}
