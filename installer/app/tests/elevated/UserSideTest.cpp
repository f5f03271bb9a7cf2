// The user instance's side of the gateway in this process, starting the real Install executable as
// its elevated child through the helper tool double (or the elevation layer directly).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/writer.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "installer/instances/HelperToolCommunicator.h"
#include "installer/workflow/PostInstallStates.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/app/tests/elevated/ChildBundle.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/RunProcess.h"

namespace fs = std::filesystem;
using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

constexpr const char* kServicePath = "/core/v1/applications";

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Whether anything listens on the socket, whoever runs it.
bool Listening(const std::string& path) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool listening = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) ::close(fd);
    return listening;
}

// Kills the process at pid only while it runs one of the programs: the helper double collects
// nothing it starts, so a pid in its records may be another process's by now.
void KillIfRunning(pid_t pid, const std::vector<std::string>& programs) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    // Looked at after the descriptor was taken: if the pid runs the program now, the descriptor is its.
    struct stat running {};
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0) {
        for (const auto& program : programs) {
            struct stat st {};
            if (::stat(program.c_str(), &st) == 0 && st.st_dev == running.st_dev && st.st_ino == running.st_ino) {
                ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                break;
            }
        }
    }
    ::close(fd);
}

Json::Value ProfileKeys() {
    Json::Value keys = CaseInsensitiveVolumes();
    const Json::Value http = lumaris::testing::HttpProfileKeys();
    for (const auto& name : http.getMemberNames())
        keys[name] = http[name];
    keys["elevation"] = "direct";
    return keys;
}

class UserSide : public WorkflowTest {
protected:
    UserSide() : WorkflowTest(ProfileKeys()) {}

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the elevated child runs as root";
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        fs::create_directories(profile_.Root() + "/tmp");
        exe_ = elevated_tests::InstallChildBundle(profile_.Dir() + "/dl", server_.Url(kServicePath));
        ScriptHelper({"success"});
        gateway().setPacketSink(nullptr);
        gateway().setChildExecutable(exe_);
        MessageGatewayTiming timing;
        timing.connectTimeoutMs = 30000;
        timing.pollInterval = std::chrono::milliseconds(10);
        gateway().setTiming(timing);
        HelperToolCommunicator::getInstance()->setReplyTimeout(std::chrono::milliseconds(60000));
        ctx_->locale = "de_DE";
    }

    void TearDown() override {
        for (const auto& pid : Lines(Path("helper.pid")))
            KillIfRunning(std::stoi(pid), {LUMARIS_HELPER_TOOL});
        for (const auto& pid : Lines(Path("started")))
            KillIfRunning(std::stoi(pid), {exe_, "/bin/true"});
    }

    std::string Path(const std::string& name) const { return profile_.Dir() + "/" + name; }
    MessageGateway& gateway() { return *ctx_->messageGateway; }

    // The helper double's script and the profile keys that start it.
    void ScriptHelper(const std::vector<std::string>& answers, const std::string& pkexec = "") {
        Json::Value script;
        script["socket"] = Path("helper.sock");
        script["record"] = Path("requests");
        script["pidFile"] = Path("helper.pid");
        script["startedFile"] = Path("started");
        for (const auto& a : answers)
            script["answers"].append(a);
        script["allowed"].append(exe_);
        script["allowed"].append("/bin/true");
        WriteFile(Path("helper.json"), Json::writeString(Json::StreamWriterBuilder(), script));
        Json::Value keys;
        keys["helperTool"]["socket"] = Path("helper.sock");
        keys["helperTool"]["executable"] = LUMARIS_HELPER_TOOL;
        keys["helperTool"]["arguments"].append("--script=" + Path("helper.json"));
        if (!pkexec.empty()) {
            keys["elevation"] = "pkexec";
            keys["tools"]["pkexec"] = pkexec;
        }
        profile_.Update(keys);
    }

    // A pkexec double: a dismissed prompt, or a run of the command as it is.
    std::string PkexecDouble(bool dismiss) {
        const std::string path = Path(dismiss ? "pkexec-dismiss" : "pkexec-run");
        WriteFile(path, dismiss ? "#!/bin/sh\nexit 126\n" : "#!/bin/sh\nexec \"$@\"\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::string ExpectedRequest(const std::string& pipe) const {
        return "<?xml version=\"1.0\"?><action><actionType>createProcess</actionType><actionArgs><cmdArgs><cmdArg>"
               "--pipename=" +
               pipe + "</cmdArg><cmdArg>--locale=de_DE</cmdArg></cmdArgs><processPath>" + exe_ +
               "</processPath><waitForFinish>false</waitForFinish></actionArgs></action>";
    }

    bool Connected() {
        return waitFor([&] { return gateway().connectionState() == kGatewayConnected; }, std::chrono::seconds(60));
    }

    FixtureServer server_;
    std::string exe_;
};

TEST_F(UserSide, HelperStartsTheChildAndBlocksTravelBothWays) {
    const std::string list = elevated_tests::ApplicationList(server_.Origin(), "5.2.1");
    server_.Route(kServicePath, [&](const LoggedRequest&) { return Answer::Status(200, list); });
    ModuleLogCapture log;

    ASSERT_TRUE(gateway().InitMessageGateway(ctx_->arguments));
    ASSERT_TRUE(Connected()) << gateway().inactivityReason();
    const auto requests = Lines(Path("requests"));
    ASSERT_EQ(requests.size(), 1u);
    // Two arguments: this process has no "test" argument.
    EXPECT_EQ(requests[0], ExpectedRequest(gateway().pipeName()));
    EXPECT_TRUE(log.Has(30, "Launch process was successful with retCode 0"));
    // A second call neither starts another child nor another connection.
    EXPECT_TRUE(gateway().InitMessageGateway(ctx_->arguments));
    EXPECT_EQ(Lines(Path("requests")).size(), 1u);

    // This side hands the child the application-list state; the child mirrors back its version
    // and its next state.
    wf().setState(DOWNLOAD_OQW_APPLICATION_XML);
    wf().sendStateToOtherProcess();
    EXPECT_TRUE(waitFor([&] { return wf().getState() == DOWNLOAD_AND_LOAD_VOZ; }, std::chrono::seconds(60)));
    EXPECT_EQ(ctx_->getTargetAppVersion(), "5.2.1");

    // The child goes away: the gateway becomes inactive and an administrator-only state fails.
    const auto started = Lines(Path("started"));
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(::kill(std::stoi(started[0]), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return gateway().connectionState() == kGatewayInactive; }));
    EXPECT_EQ(gateway().inactivityReason(), "-commBridgeIPCFailed");
    wf().setState(DOWNLOAD_OQW_APPLICATION_XML);
    wf().processCurrentState();
    EXPECT_EQ(wf().getErrorDetail(), "OtherProcessInactive-commBridgeIPCFailed");
}

// Replies that do not start the child through the tool: the fallback starts it with a new name.
class UserSideFallback : public UserSide, public ::testing::WithParamInterface<const char*> {};

TEST_P(UserSideFallback, FallbackStartsTheChildWithANewPipeName) {
    ScriptHelper({GetParam()});
    HelperToolCommunicator::getInstance()->setReplyTimeout(std::chrono::milliseconds(2000));
    ModuleLogCapture log;
    ASSERT_TRUE(gateway().InitMessageGateway(ctx_->arguments));
    EXPECT_TRUE(log.Has(30, "In elevateAndLaunchProcessFallback now"));
    EXPECT_TRUE(log.Has(30, "AuthorizationExecuteWithPrivileges succeeded."));
    const auto requests = Lines(Path("requests"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].find(gateway().pipeName()), std::string::npos);
    EXPECT_TRUE(Lines(Path("started")).empty());
    EXPECT_TRUE(Connected()) << gateway().inactivityReason();
}

INSTANTIATE_TEST_SUITE_P(Replies, UserSideFallback, ::testing::Values("fail", "SUCCESS", "silent"),
                         [](const auto& info) { return std::string(info.param) == "SUCCESS" ? "UpperCase"
                                                                                           : std::string(info.param); });

TEST_F(UserSide, DismissedPromptStartsNothingAndALaterCallTriesAgain) {
    ScriptHelper({"success"}, PkexecDouble(true));
    ModuleLogCapture log;
    EXPECT_FALSE(gateway().InitMessageGateway(ctx_->arguments));
    EXPECT_TRUE(log.Has(50, "Authorization cancelled by user"));
    EXPECT_TRUE(log.Has(50, "User cancelled on the elevation prompt."));
    EXPECT_EQ(gateway().inactivityReason(), "-processLaunchFailed");
    EXPECT_EQ(gateway().connectionState(), kGatewayInactive);
    EXPECT_FALSE(fs::exists(Path("requests")));
    EXPECT_FALSE(fs::exists(Path("helper.pid")));
    EXPECT_EQ(gateway().pipeName(), "");

    // The prompt is accepted the next time: pkexec starts the helper, the helper the child.
    ScriptHelper({"success"}, PkexecDouble(false));
    ASSERT_TRUE(gateway().InitMessageGateway(ctx_->arguments));
    EXPECT_TRUE(Connected()) << gateway().inactivityReason();
    ASSERT_EQ(Lines(Path("requests")).size(), 1u);
    EXPECT_EQ(Lines(Path("requests"))[0], ExpectedRequest(gateway().pipeName()));
}

TEST_F(UserSide, PostInstallReBlessesThroughTheInstalledInstaller) {
    ASSERT_TRUE(gateway().blessHelperTool());
    ASSERT_TRUE(fs::exists(Path("helper.pid")));
    wf().setDeferredStateHandlers(std::make_unique<PostInstallStates>());
    wf().setState(POST_OQW_INSTALL_PARENT);
    wf().processCurrentState();
    const auto requests = Lines(Path("requests"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0],
              "<?xml version=\"1.0\"?><action><actionType>createProcess</actionType><actionArgs><cmdArgs><cmdArg>"
              "--mode=blessHelper</cmdArg></cmdArgs><processPath>" +
                  profile_.Root() +
                  "/Applications/Utilities/Orvex Lumaris/Utils/Lumaris Installer.app/Contents/MacOS/Install"
                  "</processPath><waitForFinish>false</waitForFinish></actionArgs></action>");
    // The tool refuses a program it does not know: nothing was started.
    EXPECT_TRUE(Lines(Path("started")).empty());
}

TEST_F(UserSide, ToolRepliesGiveTheRequestStatus) {
    ScriptHelper({"success", "success-lower", "SUCCESS", "fail", "silent", "success"});
    HelperToolCommunicator* helper = HelperToolCommunicator::getInstance();
    // Long enough for a reply on a loaded machine; the silent reply waits it out.
    helper->setReplyTimeout(std::chrono::milliseconds(2000));
    HelperAuthorization granted;
    ASSERT_EQ(helper->getAuthorizationRef(granted), 0);
    ASSERT_TRUE(helper->blessHelper(granted));
    const struct {
        const char* answer;
        int32_t status;
    } rows[] = {{"success", kHelperSuccess}, {"success-lower", kHelperNotSuccess}, {"SUCCESS", kHelperNotSuccess},
                {"fail", kHelperNotSuccess},  {"silent", kHelperTimedOut},        {"success", kHelperSuccess}};
    for (const auto& row : rows) {
        std::string reply;
        EXPECT_EQ(helper->launchProcessViaHelperTool("/bin/true", {}, false, reply), row.status) << row.answer;
    }
    // Dependencies: files first, then folders; none means no element.
    std::string reply;
    helper->launchProcessViaHelperTool("/bin/true", {"a"}, false, reply, {{"/s/f", "resources"}}, {{"/s/d", "x"}});
    const auto requests = Lines(Path("requests"));
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[0].find("<dependencies>"), std::string::npos);
    EXPECT_NE(requests[6].find("<waitForFinish>false</waitForFinish><dependencies><file><source>/s/f</source>"
                               "<destination>resources</destination></file><folder><source>/s/d</source>"
                               "<destination>x</destination></folder></dependencies></actionArgs>"),
              std::string::npos)
        << requests[6];
    EXPECT_EQ(Lines(Path("started")).size(), 3u);
}

TEST_F(UserSide, SilentAdministratorRunBlessesTheHelper) {
    ctx_->isAdmin = true;
    ctx_->isSilent = true;
    ctx_->isSilentUpdate = true;
    char name[] = "Install";
    char* argv[] = {name, nullptr};
    ASSERT_TRUE(ctx_->initialize(1, argv));
    EXPECT_FALSE(fs::exists(Path("helper.pid")));
    ctx_->isSilentUpdate = false;
    ASSERT_TRUE(ctx_->initialize(1, argv));
    EXPECT_TRUE(fs::exists(Path("helper.pid")));
    // An administrator run needs no child: the gateway only blesses and stays unused.
    EXPECT_TRUE(gateway().InitMessageGateway(ctx_->arguments));
    EXPECT_EQ(gateway().sendPacket(CB_PktID_OqwVersion, "1"), -4);
    EXPECT_FALSE(fs::exists(Path("requests")));
}

TEST_F(UserSide, HelperThatIsNotRootIsNotTalkedTo) {
    // A daemon of an ordinary user on the socket path.
    ::chmod(profile_.Dir().c_str(), 0777);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(1000) != 0 || ::setuid(1000) != 0) ::_exit(1);
        ::execl(LUMARIS_HELPER_TOOL, LUMARIS_HELPER_TOOL, ("--script=" + Path("helper.json")).c_str(), nullptr);
        ::_exit(127);
    }
    // It listens: the refusal below is this side's check of who serves the socket.
    ASSERT_TRUE(waitFor([&] { return Listening(Path("helper.sock")); }));
    std::string reply;
    EXPECT_EQ(HelperToolCommunicator::getInstance()->launchProcessViaHelperTool(exe_, {"--x"}, false, reply),
              kHelperNoConnection);
    EXPECT_FALSE(fs::exists(Path("requests")));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::remove(Path("helper.pid").c_str());
}

}  // namespace
