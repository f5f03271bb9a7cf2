/*
 * Exercises elevation against profiles written for each test, with a shell script in place of
 * pkexec and real Unix sockets in the fixture's folder. UsePkexec writes the script and points the
 * profile at it; the script records its arguments, which RecordedArguments reads back. The socket
 * tests bind their listeners through Listen and compare ConnectHelper's result and reason with
 * what each path should give. Two of them need root, since the listener's process has to pass as a
 * root helper or create another user's folder.
 */
#include "platform/elevation/Elevation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"

namespace elevation = lumaris::platform::elevation;
using lumaris::testing::ProfileScope;

namespace {

class ElevationTest : public ::testing::Test {
protected:
    // A pkexec double that records its arguments, one a line, and ends with `status` (or runs
    // the command when status is negative).
    void UsePkexec(int status) {
        const std::string path = profile_.Dir() + "/pkexec";
        std::string script = "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> " + Record() + "; done\n";
        // A status of 126 ends the script with "exit 126". A negative one runs the recorded
        // command by exec, with "$@" in quotes so that each argument stays whole.
        script += status < 0 ? "exec \"$@\"\n" : "exit " + std::to_string(status) + "\n";
        lumaris::testing::WriteFile(path, script);
        ::chmod(path.c_str(), 0755);
        Json::Value keys;
        keys["elevation"] = "pkexec";
        keys["tools"]["pkexec"] = path;
        profile_.Update(keys);
    }
    std::string Record() const { return profile_.Dir() + "/pkexec.args"; }
    std::vector<std::string> RecordedArguments() const {
        std::vector<std::string> lines;
        std::ifstream in(Record());
        // The script writes an argument a line, so an argument with a line break in it would come
        // back as two.
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    ProfileScope profile_;
};

TEST_F(ElevationTest, PromptOutcomesUnderPkexec) {
    // The table covers each branch on the exit status in Authorize; 1 stands for a status with no
    // meaning of its own there.
    const struct {
        int exitStatus;
        int32_t expected;
    } rows[] = {{0, 0}, {126, elevation::kAuthorizationCanceled}, {127, elevation::kAuthorizationDenied},
                {1, elevation::kAuthorizationToolExecuteFailure}};
    for (const auto& row : rows) {
        UsePkexec(row.exitStatus);
        EXPECT_EQ(elevation::Authorize(), row.expected) << row.exitStatus;
    }
    Json::Value missing;
    missing["tools"]["pkexec"] = profile_.Dir() + "/no-such-pkexec";
    profile_.Update(missing);
    EXPECT_EQ(elevation::Authorize(), elevation::kAuthorizationToolExecuteFailure);
}

TEST_F(ElevationTest, PrivilegedStartPassesTheProfileWithoutAShell) {
    UsePkexec(-1);
    // The file's name holds a shell separator. Had a shell parsed the command, touch would have
    // made "touched" and the full name would not exist.
    const std::string out = profile_.Dir() + "/touched; echo injected";
    ASSERT_EQ(elevation::StartPrivileged({"/usr/bin/touch", out}), 0);
    // StartPrivileged does not wait for the program, so the file is polled for, up to 2000 times 5
    // ms, about 10 seconds.
    for (int i = 0; i < 2000 && ::access(out.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(::access(out.c_str(), F_OK), 0);
    // The script's "$@" leaves out its own path, so the record starts with env. It is complete
    // once the file exists, because the script records before it runs the command.
    const std::vector<std::string> expected = {"/usr/bin/env", "LUMARIS_PLATFORM_PROFILE=" + profile_.ProfilePath(),
                                               "/usr/bin/touch", out};
    EXPECT_EQ(RecordedArguments(), expected);
}

TEST_F(ElevationTest, DirectModeNeedsNoPrompt) {
    Json::Value keys;
    keys["elevation"] = "direct";
    profile_.Update(keys);
    EXPECT_EQ(elevation::CurrentMode(), elevation::Mode::Direct);
    EXPECT_EQ(elevation::Authorize(), 0);
}

TEST_F(ElevationTest, SilentSocketAndMissingHelperFailBlessing) {
    Json::Value keys;
    keys["elevation"] = "direct";
    keys["helperTool"]["socket"] = profile_.Dir() + "/h.sock";
    keys["helperTool"]["executable"] = profile_.Dir() + "/no-helper";
    profile_.Update(keys);
    EXPECT_EQ(elevation::HelperSocketPath(), profile_.Dir() + "/h.sock");
    EXPECT_EQ(elevation::ConnectHelper(), -1);
    // The socket is silent and the program is absent, so blessing fails whether the start itself
    // or the one try after it reports it. The wait of 0 keeps the test short.
    EXPECT_FALSE(elevation::BlessHelper(std::chrono::milliseconds(0)));
}

TEST_F(ElevationTest, FramesRoundTripAndOversizedOnesFail) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_TRUE(elevation::SendFrame(fds[0], "<output/>"));
    std::string text;
    EXPECT_EQ(elevation::ReceiveFrame(fds[1], text, std::chrono::milliseconds(1000)), elevation::FrameResult::Ok);
    EXPECT_EQ(text, "<output/>");
    // Nothing more: the wait ends with a time-out.
    EXPECT_EQ(elevation::ReceiveFrame(fds[1], text, std::chrono::milliseconds(0)),
              elevation::FrameResult::TimedOut);
    // 4294967295 is above the 16777216 limit, so the frame fails on its length alone, with no body
    // sent. The four bytes are equal, so their order does not matter.
    const uint32_t huge = 0xFFFFFFFFu;
    ASSERT_EQ(::write(fds[0], &huge, sizeof(huge)), 4);
    EXPECT_EQ(elevation::ReceiveFrame(fds[1], text, std::chrono::milliseconds(1000)), elevation::FrameResult::Failed);
    ::close(fds[0]);
    // With the peer closed, poll returns at once and recv gives 0, which has to read as Failed and
    // not as TimedOut.
    EXPECT_EQ(elevation::ReceiveFrame(fds[1], text, std::chrono::milliseconds(1000)), elevation::FrameResult::Failed);
    ::close(fds[1]);
}

// A socket listening at path, closed with the row.
int Listen(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // snprintf keeps the terminating null and cuts a path that is too long for the array.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4) != 0)
        ADD_FAILURE() << "cannot listen at " << path;
    // Nothing calls accept on this descriptor: a connection completes in the listen queue, which
    // is enough for ConnectHelper.
    return fd;
}

TEST_F(ElevationTest, TheHelperSocketIsReachedThroughItsHeldFolder) {
    // The listener belongs to this process, so its uid is the one that ConnectHelper compares with
    // 0.
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's peer must be root";
    const std::string dir = profile_.Dir();
    const int real = Listen(dir + "/real.sock");
    ASSERT_EQ(::mkdir((dir + "/open").c_str(), 0755), 0);
    // mkdir's mode is reduced by the umask; chmod sets the world-writable mode exactly.
    ASSERT_EQ(::chmod((dir + "/open").c_str(), 0777), 0);
    const int shared = Listen(dir + "/open/h.sock");
    // The link leads to the socket that the first row accepts, so its refusal shows that the link
    // itself is examined and not followed.
    ASSERT_EQ(::symlink((dir + "/real.sock").c_str(), (dir + "/link.sock").c_str()), 0);
    lumaris::testing::WriteFile(dir + "/file.sock", "");
    const struct {
        std::string socket;
        const char* why;  // empty: connected
    } rows[] = {
        {dir + "/real.sock", ""},
        {dir + "/link.sock", "not a socket"},
        {dir + "/file.sock", "not a socket"},
        {dir + "/open/h.sock", "may"},
        {dir + "/none.sock", "nothing listens there"},
        {"h.sock", "not an absolute path"},
    };
    for (const auto& row : rows) {
        Json::Value keys;
        keys["helperTool"]["socket"] = row.socket;
        profile_.Update(keys);
        std::string why;
        const int fd = elevation::ConnectHelper(&why);
        if (fd >= 0) ::close(fd);
        if (*row.why == '\0') {
            EXPECT_GE(fd, 0) << row.socket << ": " << why;
        } else {
            EXPECT_EQ(fd, -1) << row.socket;
            // Searched for as a part, since ConnectHelper puts the socket's path in front of the
            // reason.
            EXPECT_NE(why.find(row.why), std::string::npos) << row.socket << ": " << why;
        }
    }
    ::close(real);
    ::close(shared);
}

TEST_F(ElevationTest, AHelperSocketInAnotherUsersFolderIsRefusedForEveryCaller) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
    const std::string dir = profile_.Dir();
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string theirs = dir + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    const int listener = Listen(theirs + "/h.sock");
    // Changed after the socket was bound, so the socket and its listener stay root's and the
    // folder's owner is the one thing left to refuse.
    ASSERT_EQ(::chown(theirs.c_str(), 2001, 2001), 0);
    Json::Value keys;
    keys["helperTool"]["socket"] = theirs + "/h.sock";
    profile_.Update(keys);
    // As root, and as a third user whose walk may go into that user's folder.
    for (const uid_t caller : {uid_t(0), uid_t(2002)}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // A process cannot take back the user ids it gives up here, so each caller gets a child of
        // its own.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // Groups go first and the user id last, because a process that is no longer root may
            // not change its groups. A failure exits with 3, which the parent counts as a failed
            // test.
            if (caller != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(caller, caller, caller) != 0 ||
                                ::setresuid(caller, caller, caller) != 0))
                ::_exit(3);
            std::string why;
            const int fd = elevation::ConnectHelper(&why);
            (void)!::write(fds[1], why.data(), why.size());
            ::_exit(fd >= 0 ? 1 : 0);
        }
        ::close(fds[1]);
        std::string why;
        char buffer[512];
        // Ends when no write end is open any more, which is why the parent closes its own copy
        // first.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;)
            why.append(buffer, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The child exits with 0 when it was refused and with 1 when it got a connection.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "caller " << caller << " connected";
        EXPECT_NE(why.find("uid 2001's"), std::string::npos) << caller << ": " << why;
    }
    ::close(listener);
}

}  // namespace
