/*
 * Checks how the log level is chosen from the requested number, a control file for the application
 * and marker files in the log folder. Each table row plants its files in a new log folder, applies
 * the log control to a new LogTargetDefault and compares the resulting level. Lower numbers log
 * more: trace is 10, debug 20, and "none" gives 70. The last test covers a session without a
 * console user, where the planted marker has no effect.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "signin/platform/LogTargetDefault.h"
#include "signin/platform/tests/LogScope.h"
#include "testing/support/TempDir.h"

using orvex::zol::internal::LogTargetDefault;
using signin_tests::LogScope;

namespace {

// One entry to create in the log folder before the level is determined.
struct Planted {
    std::string name;
    // "/" plants a folder, "|" a FIFO, "->" + text a link to a file holding the text, "=>" + text a
    // second name of such a file; anything else a file of the console user holding the text.
    std::string content;
};

// One row of the table. An empty application means that no control file is consulted, whatever
// lies in the folder.
struct LevelCase {
    const char* what;
    std::vector<Planted> files;
    const char* application;
    int32_t requested;
    int32_t expected;
};

// The application's name is part of the file name, so this file takes effect for "App".
const Planted kAppDebugControl{"ZOLClient_App.zollogcontrolconfig", R"({"level": "debug"})"};

}  // namespace

TEST(LogTargetBase, LevelSources) {
    // A usable control file decides first, then the ZOLClientDefault markers, then the kzu ones. A
    // debug marker never makes logging quieter, yet it ends the search: with 15 requested,
    // ZOLClientDefault.debug keeps 15 and kzu.trace is not reached. An unreadable or linked
    // control file falls back to the markers, but one that parses with a field of the wrong type
    // does not, and the requested 30 stays.
    const LevelCase cases[] = {
        {"nothing", {}, "", 30, 30},
        {"file debug marker", {{"ZOLClientDefault.debug", ""}}, "", 30, 20},
        {"file trace marker", {{"ZOLClientDefault.trace", ""}}, "", 30, 10},
        {"file debug marker below 20 stops", {{"ZOLClientDefault.debug", ""}, {"kzu.trace", ""}}, "", 15, 15},
        {"kzu.trace", {{"kzu.trace", ""}}, "", 30, 10},
        {"kzu.trace folder", {{"kzu.trace", "/"}}, "", 30, 30},
        {"kzu.debug", {{"kzu.debug", ""}}, "", 30, 20},
        {"kzu.debug below 20", {{"kzu.debug", ""}}, "", 10, 10},
        {"control file wins over markers", {kAppDebugControl, {"ZOLClientDefault.trace", ""}}, "App", 30, 20},
        {"control file ignored without an application", {kAppDebugControl}, "", 30, 30},
        {"overwrite file: markers decide",
         {kAppDebugControl, {"OverwriteZolLogControl.config", ""}, {"ZOLClientDefault.trace", ""}},
         "App",
         30,
         10},
        {"overwrite folder does not count",
         {kAppDebugControl, {"OverwriteZolLogControl.config", "/"}},
         "App",
         30,
         20},
        {"malformed control file: markers",
         {{"ZOLClient_App.zollogcontrolconfig", "{level"}, {"kzu.debug", ""}},
         "App",
         30,
         20},
        {"control file through a link: markers",
         {{"ZOLClient_App.zollogcontrolconfig", R"(->{"level": "none"})"}, {"kzu.debug", ""}},
         "App",
         30,
         20},
        {"control file with a second name: markers",
         {{"ZOLClient_App.zollogcontrolconfig", R"(=>{"level": "none"})"}, {"kzu.debug", ""}},
         "App",
         30,
         20},
        {"control FIFO: markers",
         {{"ZOLClient_App.zollogcontrolconfig", "|"}, {"kzu.trace", ""}},
         "App",
         30,
         10},
        {"control level none",
         {{"ZOLClient_App.zollogcontrolconfig", R"({"level": "NONE"})"}},
         "App",
         30,
         70},
        {"control file of the wrong type: defaults",
         {{"ZOLClient_App.zollogcontrolconfig", R"({"level": "debug", "uploadOnError": "yes"})"},
          {"kzu.trace", ""}},
         "App",
         30,
         30},
    };
    for (const auto& c : cases) {
        LogScope scope;
        // The log folder must exist before anything can be planted in it; at this point no log
        // target has been created.
        scope.Profile().MakeHomeDirs(scope.LogFolder());
        for (const auto& file : c.files) {
            std::string path = scope.LogFolder() + "/" + file.name;
            if (file.content == "/") {
                lumaris::testing::MakeDirs(path);
            } else if (file.content == "|") {
                // An ordinary open of a FIFO for reading waits until a writer appears. This case
                // therefore also shows that the level lookup does not hang.
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else if (file.content.starts_with("->") || file.content.starts_with("=>")) {
                const std::string linked = scope.Profile().Dir() + "/linked";
                lumaris::testing::WriteFile(linked, file.content.substr(2));
                // The linked file gets the right owner, so that the link or second name remains
                // the one reason to refuse it.
                ASSERT_TRUE(signin_tests::GiveToConsoleUser(linked));
                // A symbolic link can be seen on the path itself; a hard link looks like a regular
                // file and shows only in its link count.
                if (file.content[0] == '-')
                    ASSERT_EQ(::symlink(linked.c_str(), path.c_str()), 0);
                else
                    ASSERT_EQ(::link(linked.c_str(), path.c_str()), 0);
            } else {
                lumaris::testing::WriteFile(path, file.content);
                ASSERT_TRUE(signin_tests::GiveToConsoleUser(path));
            }
        }
        LogTargetDefault target("ZOL");
        // Called after planting, since the files are looked up when the control is applied.
        target.ApplyLogControl(c.requested, c.application);
        EXPECT_EQ(target.GetLogLevel(), c.expected) << c.what;
    }
}

TEST(LogTargetBase, NoConsoleUserKeepsTheRequestedLevel) {
    lumaris::testing::TempDir home;
    Json::Value extra(Json::objectValue);
    extra["consoleUser"] = Json::Value::null;
    extra["processHome"] = home.Path();
    LogScope scope(extra);
    lumaris::testing::MakeDirs(home / "Library/Logs/ZOL");
    // With a console user this marker lowers 30 to 10, as in the table. Here it lies in the
    // process home and the level must stay at 30.
    lumaris::testing::WriteFile(home / "Library/Logs/ZOL/kzu.trace", "");
    LogTargetDefault target("ZOL");
    target.ApplyLogControl(30, "");
    EXPECT_EQ(target.GetLogLevel(), 30);
}
