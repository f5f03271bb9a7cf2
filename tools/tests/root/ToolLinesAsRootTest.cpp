// A tool's lines that name a path stay one line that reads in its order, whatever the path holds:
// pdm_download refused a location through root's folder in a person's folder, that folder's name
// holding a newline or a right-to-left mark.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/homefiles/ShownPath.h"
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

}  // namespace
