// A tool's lines that name a path stay one line that reads in its order, whatever the path holds:
// pdm_download refused a location through root's folder in a person's folder, that folder's name
// holding a newline or a right-to-left mark. A download tool refused its trusted certificate file says
// the walk's reason on its error line; one whose final name holds another user's link refuses before
// any request and names the link's owner and the folder's.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/homefiles/ShownPath.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"

namespace {

constexpr uid_t kPerson = 1000;  // the profile's console user

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(ToolLinesAsRootTest, PdmDownloadsRefusalNamesTheLocationInOneLine) {
    ASSERT_EQ(::geteuid(), 0u);
    const std::string names[] = {"a\nb", "c\u202Ed"};
    for (const std::string& name : names) {
        SCOPED_TRACE(lumaris::platform::homefiles::ShownPath(name));
        lumaris::testing::ProfileScope profile;
        // The person's folder outside the home, and root's folder in it.
        const std::string persons = profile.Dir() + "/work";
        lumaris::testing::MakeDirs(persons + "/" + name);
        ASSERT_EQ(::chown(persons.c_str(), kPerson, kPerson), 0);
        const std::string location = persons + "/" + name + "/dl";
        const auto run =
            lumaris::testing::RunProcess({LUMARIS_PDM_DOWNLOAD_TOOL, "--kind", "1", "--url",
                                          "http://127.0.0.1:9/x.bin", "--location", location, "--verbose"});
        const std::string shown = lumaris::platform::homefiles::ShownPath(location);
        bool named = false;
        for (const std::string& line : Lines(run.out + run.err)) {
            named = named || line.find(shown) != std::string::npos;
            EXPECT_EQ(line.find("\u202E"), std::string::npos) << line;
        }
        EXPECT_TRUE(named) << run.out << run.err;
        EXPECT_NE(run.exitCode, 0);
    }
}

// The profile's trusted certificate file refused by the walk fails the download before any connection;
// the error line keeps the engine's message and says which file and why.
TEST(ToolLinesAsRootTest, DownloadToolsSayWhyTheTrustedFileIsRefused) {
    ASSERT_EQ(::geteuid(), 0u);
    struct Row {
        const char* what;
        std::string (*plant)(const std::string& dir);  // returns the trusted file's path
        const char* why;
    };
    const Row rows[] = {
        {"root's file in the person's folder",
         [](const std::string& dir) {
             const std::string persons = dir + "/work";
             lumaris::testing::MakeDirs(persons);
             lumaris::testing::WriteFile(persons + "/ca.pem", "not read");
             EXPECT_EQ(::chown(persons.c_str(), kPerson, kPerson), 0);
             return persons + "/ca.pem";
         },
         "a file of root's in a folder of uid 1000's"},
        {"the person's link to root's file",
         [](const std::string& dir) {
             lumaris::testing::WriteFile(dir + "/real.pem", "not read");
             const std::string link = dir + "/ca.pem";
             EXPECT_EQ(::symlink((dir + "/real.pem").c_str(), link.c_str()), 0);
             EXPECT_EQ(::lchown(link.c_str(), kPerson, kPerson), 0);
             return link;
         },
         "is a link of another user's (uid 1000's, in a folder of root's)"},
    };
    const std::string url = "https://127.0.0.1:9/x.bin";
    for (const Row& row : rows) {
        for (const char* tool : {LUMARIS_GDE_DOWNLOAD_TOOL, LUMARIS_PDM_DOWNLOAD_TOOL}) {
            SCOPED_TRACE(std::string(row.what) + ", " + tool);
            lumaris::testing::ProfileScope profile;
            Json::Value keys;
            keys["trustedCaFile"] = row.plant(profile.Dir());
            profile.Update(keys);
            const std::string target = profile.Dir() + "/dl";
            lumaris::testing::MakeDirs(target);
            const bool gde = std::string(tool) == LUMARIS_GDE_DOWNLOAD_TOOL;
            const auto run = lumaris::testing::RunProcess(
                gde ? std::vector<std::string>{tool, url, target}
                    : std::vector<std::string>{tool, "--kind", "1", "--url", url, "--location", target});
            const std::string said = "An SSL error has occured.: cannot read the trusted certificate file " +
                                     keys["trustedCaFile"].asString() + ": ";
            bool found = false;
            for (const std::string& line : Lines(run.out + run.err)) {
                const size_t at = line.find(said);
                if (at == std::string::npos) continue;
                found = true;
                EXPECT_NE(line.find(row.why, at), std::string::npos) << line;
            }
            EXPECT_TRUE(found) << run.out << run.err;
            EXPECT_NE(run.exitCode, 0);
        }
    }
}

// Another user's link at the final name in root's sticky folder: the start refuses before any request
// reaches the server, makes nothing and says the path, the link's owner and the folder's.
TEST(ToolLinesAsRootTest, DownloadToolsRefuseAnotherUsersLinkAtTheFinalNameBeforeFetching) {
    ASSERT_EQ(::geteuid(), 0u);
    for (const char* tool : {LUMARIS_GDE_DOWNLOAD_TOOL, LUMARIS_PDM_DOWNLOAD_TOOL}) {
        SCOPED_TRACE(tool);
        lumaris::testing::ProfileScope profile(lumaris::testing::HttpProfileKeys());
        lumaris::testing::FixtureServer server;
        server.ServeFile("/x.bin", std::string(4096, 'x'));
        const std::string shared = profile.Dir() + "/shared";
        lumaris::testing::MakeDirs(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        const std::string link = shared + "/x.bin";
        ASSERT_EQ(::symlink((profile.Dir() + "/elsewhere").c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), 1002, 1002), 0);
        const bool gde = std::string(tool) == LUMARIS_GDE_DOWNLOAD_TOOL;
        const std::string url = server.Url("/x.bin");
        const auto run = lumaris::testing::RunProcess(
            gde ? std::vector<std::string>{tool, url, shared}
                : std::vector<std::string>{tool, "--kind", "1", "--url", url, "--location", shared});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_EQ(server.RequestCount(), 0u);
        bool found = false;
        for (const std::string& line : Lines(run.out + run.err)) {
            const size_t at = line.find(link + " holds a link of uid 1002's");
            if (at == std::string::npos) continue;
            found = true;
            EXPECT_NE(line.find("in a folder of root's", at), std::string::npos) << line;
        }
        EXPECT_TRUE(found) << run.out << run.err;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(shared))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"x.bin"});
        struct stat st {};
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(st.st_uid, 1002u);
    }
}

}  // namespace
