// sudo ./scripts/run.sh --windowed, as a person runs it: the script starts the fake services, its
// own Xvfb and the windowed Install from the already built programs of this build folder, and the
// road is checked by what the view was sent (the script's pages.txt, taken from the installer's
// log), by the fake services' request logs, by the screens the installer saved of its pages (not
// blank), and by ss: nothing the script started is left listening.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/Xvfb.h"

namespace {

namespace fs = std::filesystem;
using lumaris::testing::ProcessResult;
using lumaris::testing::RunProcess;

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The value printed after "<label>:" on a line of the script's output.
std::string Printed(const std::string& out, const std::string& label) {
    std::smatch match;
    const std::regex line("(^|\n)" + label + ":\\s+([^\n]*)");
    return std::regex_search(out, match, line) ? match[2].str() : std::string();
}

// Where needle's items appear in order in haystack (each after the one before); -1 when one is missing.
std::vector<long> InOrder(const std::vector<std::string>& haystack, const std::vector<std::string>& needle) {
    std::vector<long> at;
    auto from = haystack.begin();
    for (const auto& item : needle) {
        auto found = std::find(from, haystack.end(), item);
        if (found == haystack.end()) {
            at.push_back(-1);
            continue;
        }
        at.push_back(found - haystack.begin());
        from = found + 1;
    }
    return at;
}

// Distinct colours of a PNG (ImageMagick); 0 when it cannot be read.
unsigned long Colours(const fs::path& png) {
    const ProcessResult result = RunProcess({"/usr/bin/identify", "-format", "%k", png.string()});
    return result.exitCode == 0 ? std::stoul("0" + result.out) : 0;
}

// The signature of a PNG's pixels (ImageMagick); empty when it cannot be read.
std::string Signature(const fs::path& png) {
    const ProcessResult result = RunProcess({"/usr/bin/identify", "-format", "%#", png.string()});
    return result.exitCode == 0 ? result.out : std::string();
}

class RunScriptRoad : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (::geteuid() != 0) why = "needs root: the windowed install runs as root";
        if (why.empty()) why = lumaris::testing::Xvfb::Unavailable();
        for (const char* tool :
             {"/usr/bin/identify", "/usr/bin/xdotool", "/usr/bin/openssl", "/usr/bin/python3", "/usr/bin/ss"})
            if (why.empty() && ::access(tool, X_OK) != 0) why = std::string(tool) + " is missing";
        if (!why.empty()) {
            if (lumaris::testing::Xvfb::UnderCi() && ::geteuid() == 0) FAIL() << why;
            GTEST_SKIP() << why;
        }
    }

    lumaris::testing::TempDir dir_;
};

TEST_F(RunScriptRoad, SignsInInstallsAndOpensTheApplication) {
    // As a person runs it with sudo: the console user is not root, and the sample application is
    // opened as that user, who may pass through the run folder but not list it. The folder above it is
    // listable, as /tmp is.
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    const ProcessResult run =
        RunProcess({"/bin/bash", std::string(LUMARIS_SOURCE_DIR) + "/scripts/run.sh", "--windowed"},
                   {{"LUMARIS_RUN_PREBUILT", LUMARIS_BUILD_DIR},
                    {"SUDO_USER", "lumaris-person"},
                    {"SUDO_UID", "2001"},
                    {"SUDO_GID", "2001"},
                    {"TMPDIR", dir_.Path()},
                    {"DISPLAY", ""},
                    {"LUMARIS_RUN_LIMIT", std::getenv("LUMARIS_RUN_LIMIT") ? std::getenv("LUMARIS_RUN_LIMIT") : "400"},
                    {"ASAN_OPTIONS", "detect_leaks=0"}},
                   // Above the script's own limit, below the test's: a whole road on a loaded machine.
                   std::chrono::seconds(480));
    const std::string report = run.out + "\n--- standard error ---\n" + run.err;
    const fs::path runDir = Printed(run.out, "run folder");
    ASSERT_FALSE(runDir.empty()) << report;
    ASSERT_EQ(runDir.parent_path(), fs::path(dir_.Path())) << "the run folder lies in TMPDIR";
    const std::string log = Read(Printed(run.out, "log"));

    // The installer's own exit status is the script's.
    EXPECT_EQ(run.exitCode, 0) << report << log;

    // The road, by the pages the view was sent: pages.txt has "<number><TAB><name><TAB><title>" a
    // line, numbered in order, each also printed with its title.
    std::vector<std::string> pages;
    const std::vector<std::string> pageLines = Lines(Read(runDir / "pages.txt"));
    for (const std::string& line : pageLines) {
        const size_t tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
        ASSERT_NE(tab2, std::string::npos) << line;
        EXPECT_EQ(line.substr(0, tab), std::to_string(pages.size() + 1)) << line;
        pages.push_back(line.substr(tab + 1, tab2 - tab - 1));
        const std::string title = line.substr(tab2 + 1);
        EXPECT_NE(run.out.find(pages.back() + std::string(26 - std::min<size_t>(26, pages.back().size()), ' ') + " \"" +
                               title + "\""),
                  std::string::npos)
            << line << "\n" << report;
    }
    EXPECT_NE(std::find_if(pageLines.begin(), pageLines.end(),
                           [](const std::string& line) {
                               return line.find("\tshowWelcomeScreen\tWelcome to Orvex Lumaris") != std::string::npos;
                           }),
              pageLines.end())
        << report;
    const std::vector<std::string> road = {"showWelcomeScreen", "showSUSIScreen", "showMainScreen", "installed",
                                           "showLaunchingScreen"};
    const std::vector<long> at = InOrder(pages, road);
    for (size_t i = 0; i < road.size(); ++i) EXPECT_GE(at[i], 0) << road[i] << " missing or out of order\n" << report;
    // The scripted account is not one that asks for the privacy notice.
    EXPECT_EQ(std::count(pages.begin(), pages.end(), "showGDPRScreen"), 0) << report;
    EXPECT_EQ(std::count(pages.begin(), pages.end(), "showErrorAlert"), 0) << report << log;

    // The sign-in page came from the fake identity service and its button was pressed: the view
    // followed the redirect with the page's code, which the installer exchanged.
    const std::string requests = Read(runDir / "services" / "identity.jsonl");
    EXPECT_NE(requests.find(R"("method":"GET","path":"/tav/authorize/v3")"), std::string::npos) << requests;
    EXPECT_NE(requests.find("code=c7"), std::string::npos) << requests;
    EXPECT_NE(run.out.find("identity  GET   /tav/authorize/v3"), std::string::npos) << report;

    // Installed, then opened.
    EXPECT_NE(Printed(run.out, "installed").find("/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app"),
              std::string::npos)
        << report;
    EXPECT_EQ(Printed(run.out, "opened").rfind("the sample application, ", 0), 0u) << report;
    EXPECT_TRUE(fs::exists(runDir / "sample-app-opened.txt")) << report;

    // A screen of each page on the road, not blank; the three of the README are kept as artifacts.
    const fs::path screens = runDir / "screens";
    fs::create_directories(LUMARIS_TEST_ARTIFACTS);
    // The installed screen is taken when the bar is full; the window may already be closing
    // then (the run goes straight on to open the application), so it is checked when it was kept.
    // The last line says what happened; the screens line counts the files saved.
    EXPECT_EQ(Lines(run.out).back(), "result:      installed and opened the sample application") << report;
    size_t saved = 0;
    for (const auto& entry : fs::directory_iterator(screens))
        if (entry.path().extension() == ".png" && entry.path().filename().string()[0] != '.') ++saved;
    EXPECT_EQ(Printed(run.out, "screens").rfind(std::to_string(saved) + " PNG files in " + screens.string(), 0), 0u)
        << report;
    std::vector<std::string> signatures;
    for (const std::string& page : {std::string("showWelcomeScreen"), std::string("showSUSIScreen"),
                                    std::string("installed")}) {
        fs::path found;
        for (const auto& entry : fs::directory_iterator(screens))
            if (entry.path().filename().string().find("-" + page + ".png") != std::string::npos) found = entry.path();
        if (page == "installed" && found.empty()) continue;
        ASSERT_FALSE(found.empty()) << "no screen of " << page << "\n" << report;
        EXPECT_GT(Colours(found), 16u) << found << " is blank";
        // Each page's own picture, not the one before it still on the screen.
        const std::string signature = Signature(found);
        EXPECT_FALSE(signature.empty()) << found;
        EXPECT_EQ(std::count(signatures.begin(), signatures.end(), signature), 0) << found << " repeats a screen";
        signatures.push_back(signature);
        fs::copy_file(found, fs::path(LUMARIS_TEST_ARTIFACTS) / ("RunScriptRoad." + page + ".png"),
                      fs::copy_options::overwrite_existing);
    }

    // Nothing the script started still listens: neither service port nor any of its pids.
    const ProcessResult listening = RunProcess({"/usr/bin/ss", "-ltnp"});
    ASSERT_EQ(listening.exitCode, 0) << listening.err;
    std::vector<std::string> pids;
    const std::regex pid("\\(pid (\\d+)\\)");
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), pid); it != std::sregex_iterator(); ++it)
        pids.push_back((*it)[1].str());
    EXPECT_GE(pids.size(), 3u) << "two services and the Xvfb\n" << report;
    for (const auto& p : pids) EXPECT_EQ(listening.out.find("pid=" + p + ","), std::string::npos) << p << listening.out;
    std::string identity = Read(runDir / "services" / "identity.origin");
    identity = identity.substr(0, identity.find('\n'));
    const std::string identityPort = identity.substr(identity.rfind(':') + 1);
    const std::string ingestPort = Lines(Read(runDir / "services" / "ingest" / "port")).at(0);
    for (const auto& port : {identityPort, ingestPort})
        EXPECT_EQ(listening.out.find("127.0.0.1:" + port + " "), std::string::npos) << port << listening.out;
}

}  // namespace
