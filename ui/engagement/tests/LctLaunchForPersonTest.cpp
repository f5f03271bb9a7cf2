// The log collector tool started for the console user (a test run, as root) is a program that user
// can keep from ending: the launch waits for it only up to the bound, then counts as failed.
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "foundation/ProcessUtils.h"
#include "platform/codesign/CodeSignature.h"
#include "testing/support/CodeSigningProfile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestCa.h"
#include "testing/support/Wait.h"
#include "ui/engagement/LctWorkflowHandler.h"
#include "ui/engagement/tests/FakeEngagementHost.h"

namespace {

namespace fs = std::filesystem;
using lumaris::testing::ProfileScope;
using lumaris::testing::TestCa;

// Ties the shortened wait to the test's scope, so the bound is set back to 0 even when a failed
// ASSERT returns early.
class PersonWaitBoundScope {
public:
    explicit PersonWaitBoundScope(std::chrono::milliseconds bound) {
        ProcessUtils::testhooks::SetPersonWaitBound(bound);
    }
    ~PersonWaitBoundScope() { ProcessUtils::testhooks::SetPersonWaitBound(std::chrono::milliseconds(0)); }
};

Json::Value ConsoleUser(const std::string& name, Json::UInt uid, Json::UInt gid) {
    Json::Value extra(Json::objectValue);
    extra["consoleUser"]["name"] = name;
    extra["consoleUser"]["uid"] = uid;
    extra["consoleUser"]["gid"] = gid;
    return extra;
}

// Gives 0 when the file holds no number, for instance because the tool never got as far as writing
// it. Callers must check for a positive value: kill() with pid 0 would signal the test's own
// process group.
pid_t PidIn(const std::string& path) {
    try {
        return static_cast<pid_t>(std::stol(lumaris::testing::ReadFile(path)));
    } catch (const std::exception&) {
        return 0;
    }
}

TEST(LctLaunchForPerson, AToolThatDoesNotEndFailsTheLaunchAtTheBound) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the tool runs as the console user only for root";
    struct Row {
        const char* name;
        const char* body;  // after the tool wrote its pid
    };
    // Each body outlasts the 2 second bound in its own way: by sleeping, by ignoring the polite
    // signals, by being stopped so that it cannot react, or by waiting on a child of its own.
    const Row rows[] = {
        {"never ends", "exec sleep 100000"},
        {"ignores SIGTERM", "trap '' TERM INT HUP; while :; do sleep 1; done"},
        {"stops itself", "kill -STOP $$"},
        {"waits for a child that never ends", "sleep 100000 & wait"},
    };
    const PersonWaitBoundScope bound(std::chrono::seconds(2));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The name is meant to have no account, so the launch has to work from the uid 1000 and
        // gid 1001 given here.
        ProfileScope profile(ConsoleUser("lumaris-not-in-the-user-database", 1000, 1001));
        ::chmod(profile.Dir().c_str(), 0755);
        TestCa maker(profile.Dir(), "Orvex Test Root", "maker-ca");
        TestCa foreign(profile.Dir(), "Foreign Root", "foreign-ca");
        lumaris::testing::TrustForCodeSigning(profile, maker, foreign);
        const auto leaf = maker.IssueLeaf("Orvex Systems Incorporated");

        // The tool in a folder of root's; the configuration's folder is where it writes its pid.
        const std::string tool = profile.Dir() + "/LCT/" + LctWorkflowHandler::kExecutable;
        fs::create_directories(fs::path(tool).parent_path());
        // Opens each folder from the tool's own up to the profile folder, so that the console user
        // can reach the tool whatever the umask was.
        for (fs::path p = fs::path(tool).parent_path(); p != fs::path(profile.Dir()); p = p.parent_path())
            ::chmod(p.c_str(), 0755);
        // The script takes its third argument, strips "configFile=" and then the last path part:
        // "configFile=/x/work/lctConfig.xml" becomes "/x/work", and its pid goes to "/x/work/pid".
        // With exec the sleep keeps that pid, so the number stays right.
        lumaris::testing::WriteFile(
            tool, std::string("#!/bin/sh\ncfg=\"${3#configFile=}\"\necho $$ > \"${cfg%/*}/pid\"\n") +
                      row.body + "\n");
        ::chmod(tool.c_str(), 0755);
        std::string error;
        // Signing comes last, after the script has its final content; a later edit would no longer
        // match the signature.
        ASSERT_TRUE(lumaris::platform::codesign::Sign(tool, leaf.certificateFile, leaf.keyFile, "", error))
            << error;
        const std::string work = profile.Dir() + "/work";
        // Created by root, then opened to everyone, because the tool writes its pid file here as
        // the console user.
        fs::create_directories(work);
        ::chmod(work.c_str(), 0777);
        const std::string pidFile = work + "/pid";

        FakeEngagementHost host;
        host.testRun = true;
        host.temp = profile.Dir() + "/temp";
        auto handler = std::make_shared<LctWorkflowHandler>(host);
        handler->setProcessIdSearch(1, std::chrono::milliseconds(1));
        // The result travels through a promise because a future can be waited for with a time
        // limit, which joining a thread cannot.
        auto result = std::make_shared<std::promise<uint32_t>>();
        auto ended = result->get_future();
        std::thread launcher([handler, result, tool, config = work + "/lctConfig.xml"] {
            result->set_value(handler->launchLCTBinary(tool, config));
        });
        // Reached only when the launch outlives the test's own limit. Killing the tool's process
        // group and then the tool should release the launcher; SIGKILL is used since it can be
        // neither trapped nor held off by a stopped process.
        if (ended.wait_for(lumaris::testing::kWaitBound) != std::future_status::ready) {
            ADD_FAILURE() << "the launch still waits for the tool";
            if (const pid_t pid = PidIn(pidFile); pid > 0) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
            }
            if (ended.wait_for(lumaris::testing::kWaitBound) != std::future_status::ready) {
                // A std::thread that is still joinable when destroyed ends the whole program, so
                // it is detached before FAIL returns from the test.
                launcher.detach();
                FAIL() << "the launch could not be ended";
            }
        }
        launcher.join();
        // Both the returned code and the log are checked, so a launch that fails but also logs
        // success does not pass.
        EXPECT_EQ(ended.get(), static_cast<uint32_t>(LctWorkflowHandler::kLaunchFailed));
        EXPECT_TRUE(host.hasLine(50, "Inside launchLCTBinary, launch failed 5"));
        EXPECT_FALSE(host.hasLine(30, "Inside launchLCTBinary, LCT launched successfully"));
    }
}

}  // namespace
