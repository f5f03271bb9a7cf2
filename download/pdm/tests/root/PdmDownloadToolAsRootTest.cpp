// Runs the download tool as root with a console user, in a folder of the person's outside the home.
// A start refused at root's folder in hers says why on standard error in one line (both owners), for
// every kind that works in its location. A manifest file is read as root reads every file it is named:
// the person's link to root's 0600 file, and root's 0600 file in her folder, are not read, and their
// text is written nowhere; her own file is read. A run that fails on its way says why in one line,
// naming the path: a folder on the way that is a link, a package that is no ZIP, a name already taken
// in the person's own folder. Kind 1 in her home: a start refused at her closed folder prints its
// record and the walk's line; a failed run removes the folders it made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/support/OthersWriters.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/zip/ZipWriter.h"

namespace {

using lumaris::testing::PackageAsset;
using lumaris::testing::PackageFixture;
using lumaris::testing::ProcessResult;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

constexpr uid_t kPerson = 1000;  // the profile's console user when root runs the tests
constexpr const char* kSecret = "SECRET-c41e";

ProcessResult RunTool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), LUMARIS_PDM_DOWNLOAD_TOOL);
    arguments.insert(arguments.end(), {"--timeout", "120"});
    return lumaris::testing::RunProcess(arguments);
}

class PdmDownloadToolAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: folders and links of the console user";
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
        // The person's folder, holding root's folder.
        area_ = dir_ / "area";
        lumaris::testing::MakeDirs(area_ + "/work");
        ASSERT_EQ(::chmod((area_ + "/work").c_str(), 0755), 0);
        ASSERT_EQ(::chown(area_.c_str(), kPerson, kPerson), 0);
        ASSERT_EQ(::chmod(area_.c_str(), 0755), 0);
        lumaris::testing::MakeDirs(dir_ / "location");
        ASSERT_EQ(::chmod((dir_ / "location").c_str(), 0755), 0);
    }

    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    TempDir dir_;
    std::string area_;
};

TEST_F(PdmDownloadToolAsRoot, ARefusedStartSaysWhyInOneLine) {
    WriteFile(dir_ / "manifest.xml", "<manifest/>");
    for (const char* kind : {"1", "2", "3"}) {
        SCOPED_TRACE(kind);
        const ProcessResult run = RunTool({"--kind", kind, "--url", "https://127.0.0.1:1/x.bin",
                                           "--manifest-file", dir_ / "manifest.xml", "--location",
                                           area_ + "/work", "--extraction-folder", dir_ / "location"});
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("start failed -1 code="), std::string::npos) << run.out;
        EXPECT_EQ(run.err.rfind("pdm_download: Cannot open the work folder " + area_ + "/work: ", 0), 0u)
            << run.err;
        EXPECT_NE(run.err.find("a folder of root's in a folder of uid 1000's"), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

TEST_F(PdmDownloadToolAsRoot, AManifestFileIsReadAsRootReadsEveryFileItIsNamed) {
    // Root's closed file, the person's link to it in her folder, root's closed file in her folder.
    const std::string rootsFile = dir_ / "roots.xml";
    WriteFile(rootsFile, std::string("<manifest>") + kSecret);
    ASSERT_EQ(::chmod(rootsFile.c_str(), 0600), 0);
    const std::string link = area_ + "/link.xml";
    ASSERT_EQ(::symlink(rootsFile.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kPerson, kPerson), 0);
    const std::string rootsInHers = area_ + "/roots.xml";
    WriteFile(rootsInHers, std::string("<manifest>") + kSecret);
    ASSERT_EQ(::chmod(rootsInHers.c_str(), 0600), 0);
    // Control: her own file in her folder is read (and is no manifest).
    const std::string hers = area_ + "/hers.xml";
    WriteFile(hers, "<manifest>");
    ASSERT_EQ(::chown(hers.c_str(), kPerson, kPerson), 0);

    struct Row {
        std::string file;
        int exitCode;
        std::string reasonStart;
    };
    const Row rows[] = {
        {link, 1, "pdm_download: the manifest file " + link + " cannot be read: "},
        {rootsInHers, 1, "pdm_download: the manifest file " + rootsInHers + " cannot be read: "},
        {hers, 2,
         "pdm_download: Could not init xml parser with download manifest XML: Start-end tags mismatch at "
         "line 1, "
         "column 10\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const ProcessResult run = RunTool(
            {"--kind", "2", "--manifest-file", row.file, "--location", dir_ / "location", "--verbose"});
        EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
        EXPECT_EQ(run.out.find(kSecret), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(kSecret), std::string::npos) << run.err;
        EXPECT_NE(("\n" + run.err).find("\n" + row.reasonStart), std::string::npos) << run.err;
    }
}

TEST_F(PdmDownloadToolAsRoot, AFailureOnTheWaySaysWhyInOneLine) {
    lumaris::testing::MakeDirs(profile_.Root() + "/tmp");  // kind 0's download folder goes there
    const std::string location = dir_ / "location";
    const std::string hers = dir_ / "hers";  // the person's own folder outside the home
    lumaris::testing::MakeDirs(hers);
    ASSERT_EQ(::chown(hers.c_str(), kPerson, kPerson), 0);
    ASSERT_EQ(::chmod(hers.c_str(), 0755), 0);
    PackageFixture fixture;
    struct Row {
        const char* name;
        std::function<std::vector<std::string>()> plant;  // the tool's arguments
        std::vector<std::string> said;                    // parts of its one line
    };
    const auto hersLink = [&](const std::string& name) {
        const std::string link = hers + "/" + name;
        ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), kPerson, kPerson), 0);
    };
    const Row rows[] = {
        {"kind 1 named below a link on the way",
         [&] {
             PackageAsset asset;
             asset.name = "x.bin";
             asset.type = "BINARY";
             asset.content = PackageFixture::PatternBytes(70000, 5);
             fixture.Publish(asset);
             lumaris::testing::MakeDirs(dir_ / "elsewhere");
             EXPECT_EQ(::symlink((dir_ / "elsewhere").c_str(), (location + "/sub").c_str()), 0);
             return std::vector<std::string>{"--kind",           "1",           "--url",
                                             fixture.AssetUrl(), "--file-name", "sub/x.bin",
                                             "--location",       location,      "--no-signature-check"};
         },
         {location + "/sub: a link or not a folder"}},
        {"kind 0 of a package that is no ZIP",
         [&] {
             PackageAsset asset;
             asset.content = PackageFixture::PatternBytes(70000, 5);
             fixture.Publish(asset);
             return std::vector<std::string>{"--kind",
                                             "0",
                                             "--url",
                                             fixture.ManifestUrl(),
                                             "--location",
                                             location,
                                             "--no-signature-check"};
         },
         {"package.zip into " + location + ": it is not a readable zip archive"}},
        {"kind 2 with her link at the asset's name",
         [&] {
             PackageAsset asset;
             asset.content = PackageFixture::PatternBytes(70000, 5);
             asset.type = "BINARY";
             asset.extractAction = false;
             fixture.Publish(asset);
             lumaris::testing::WriteFile(dir_ / "manifest.xml", fixture.ManifestText());
             hersLink(asset.name);
             return std::vector<std::string>{"--kind",     "2",  "--manifest-file",     dir_ / "manifest.xml",
                                             "--location", hers, "--no-signature-check"};
         },
         {hers + "/package.zip holds a link of uid 1000's"}},
        {"kind 2 with her link at the validation document's name",
         [&] {
             PackageAsset asset;
             asset.content = PackageFixture::PatternBytes(70000, 5);
             asset.type = "BINARY";
             asset.extractAction = false;
             fixture.Publish(asset);
             lumaris::testing::WriteFile(dir_ / "manifest.xml", fixture.ManifestText());
             hersLink("validation.xml");
             return std::vector<std::string>{"--kind",     "2",  "--manifest-file",     dir_ / "manifest.xml",
                                             "--location", hers, "--no-signature-check"};
         },
         {hers + "/validation.xml holds a link of uid 1000's"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(location);
        std::filesystem::remove_all(dir_ / "elsewhere");
        for (const auto& entry : std::filesystem::directory_iterator(hers))
            std::filesystem::remove_all(entry.path());
        lumaris::testing::MakeDirs(location);
        ASSERT_EQ(::chmod(location.c_str(), 0755), 0);
        const ProcessResult run = RunTool(row.plant());
        EXPECT_NE(run.exitCode, 0) << run.out << run.err;
        // One line, without --verbose, saying what and why.
        EXPECT_EQ(run.err.rfind("pdm_download: ", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        for (const std::string& part : row.said)
            EXPECT_NE(run.err.find(part), std::string::npos) << "no \"" << part << "\" in: " << run.err;
    }
}

// A folder on the file's way below root's location that users other than its owner may write, not
// sticky, is followed nowhere and nothing is made in it, whoever owns it: kind 1 and the engine's own
// tool refuse at the start with one line on standard error naming it and who may change it, and leave
// nothing there. Her own folder there is hers: the file is made as her.
TEST_F(PdmDownloadToolAsRoot, AFolderOthersMayChangeOnTheFilesWayIsRefusedAndLeftEmpty) {
    const std::string location = dir_ / "location";
    const std::string sub = location + "/sub";
    PackageFixture fixture;
    PackageAsset asset;
    asset.name = "x.bin";
    asset.type = "BINARY";
    asset.content = PackageFixture::PatternBytes(70000, 5);
    fixture.Publish(asset);
    const auto pdm = [&] {
        return RunTool({"--kind", "1", "--url", fixture.AssetUrl(), "--file-name", "sub/x.bin", "--location",
                        location, "--no-signature-check"});
    };
    const auto gde = [&] {
        return lumaris::testing::RunProcess(
            {LUMARIS_GDE_DOWNLOAD_TOOL, fixture.AssetUrl(), location, "--name=sub/x.bin"});
    };
    struct Row {
        const char* name;
        uid_t owner;  // of sub
        mode_t mode;
        std::function<ProcessResult()> run;
        std::string said;  // in the one line; empty: the run completes
    };
    const std::string open = sub + ": a folder of ";
    const Row rows[] = {
        {"kind 1, root's open folder", 0, 0777, pdm, open + "root's that every user (mode 0777, not sticky)"},
        {"kind 1, her open folder", kPerson, 0777, pdm, open + "uid 1000's that every user (mode 0777, not sticky)"},
        {"kind 1, her group's folder", kPerson, 0775, pdm, open + "uid 1000's that group 4242"},
        {"engine tool, root's open folder", 0, 0777, gde, open + "root's that every user (mode 0777, not sticky)"},
        {"engine tool, her open folder", kPerson, 0777, gde, open + "uid 1000's that every user (mode 0777, not sticky)"},
        {"kind 1, her own folder", kPerson, 0755, pdm, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(location);
        lumaris::testing::MakeDirs(sub);
        ASSERT_EQ(::chmod(location.c_str(), 0755), 0);
        // A group no user has as theirs: another group that may write her folder.
        ASSERT_EQ(::chown(sub.c_str(), row.owner, row.mode == 0775 ? 4242 : row.owner), 0);
        ASSERT_EQ(::chmod(sub.c_str(), row.mode), 0);
        const ProcessResult run = row.run();
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(sub))
            left.push_back(entry.path().filename().string());
        if (row.said.empty()) {
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            struct stat st {};
            ASSERT_EQ(::stat((sub + "/x.bin").c_str(), &st), 0) << run.out << run.err;
            EXPECT_EQ(st.st_uid, kPerson);
            EXPECT_EQ(left, std::vector<std::string>{"x.bin"});
            continue;
        }
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_TRUE(left.empty()) << left.size() << " entries left, first " << (left.empty() ? "" : left[0]);
        // One line, ending the error output, saying which folder and who may change it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
    }
}

// A refusal for ownership says the path and both owners in its line, without --verbose: another
// user's file at a kind-2 asset's name in root's work folder; root's folder in the person's home,
// where the engine makes its file as her; root's file at an entry's name in her folder, where the
// extraction writes as her.
TEST_F(PdmDownloadToolAsRoot, AnOwnershipRefusalNamesThePathAndBothOwners) {
    const std::string location = dir_ / "location";
    const std::string hers = dir_ / "hers";
    const std::string home = profile_.Home();
    PackageFixture fixture;
    PackageAsset asset;
    asset.content = PackageFixture::PatternBytes(70000, 5);
    asset.type = "BINARY";
    asset.extractAction = false;
    fixture.Publish(asset);
    WriteFile(dir_ / "manifest.xml", fixture.ManifestText());
    ASSERT_TRUE(lumaris::testing::WriteZip(dir_ / "p.zip", {lumaris::testing::FileEntry("a.txt", "x")}));
    struct Row {
        const char* name;
        std::function<ProcessResult()> run;  // plants, then runs the tool
        std::string line;                    // the start of its line
        std::string said;                    // in that line
    };
    const Row rows[] = {
        {"kind 2, her file at the asset's name in root's work folder",
         [&] {
             WriteFile(location + "/" + asset.name, "hers");
             EXPECT_EQ(::chown((location + "/" + asset.name).c_str(), kPerson, kPerson), 0);
             return RunTool({"--kind", "2", "--manifest-file", dir_ / "manifest.xml", "--location", location,
                             "--no-signature-check"});
         },
         "pdm_download: ",
         location + "/" + asset.name +
             " belongs to another user (a file of uid 1000's in a folder of root's; the run takes only root's "
             "own files)"},
        {"engine tool, root's folder in her home",
         [&] {
             lumaris::testing::MakeDirs(home + "/r");
             EXPECT_EQ(::chown(home.c_str(), kPerson, kPerson), 0);
             return lumaris::testing::RunProcess(
                 {LUMARIS_GDE_DOWNLOAD_TOOL, fixture.AssetUrl(), home + "/r", "--name=x.bin"});
         },
         "gde_download: ",
         home + "/r: a folder of root's in a folder of uid 1000's, which uid 1000, whom the run acts as there, may "
                "not make anything in"},
        {"extraction, root's file at an entry's name in her folder",
         [&] {
             WriteFile(hers + "/a.txt", "root's");
             return lumaris::testing::RunProcess({LUMARIS_ZIP_EXTRACT_TOOL, dir_ / "p.zip", hers});
         },
         "UnzipHandler: Refusing to write '" + hers + "/a.txt': ",
         hers + "/a.txt: a file of root's in a folder of uid 1000's, which uid 1000, whom the run acts as there, "
                "may not open"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::string& folder : {location, hers, home}) {
            std::filesystem::remove_all(folder);
            lumaris::testing::MakeDirs(folder);
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        }
        ASSERT_EQ(::chown(hers.c_str(), kPerson, kPerson), 0);
        const ProcessResult run = row.run();
        EXPECT_NE(run.exitCode, 0) << run.out << run.err;
        const size_t at = ("\n" + run.err).find("\n" + row.line);
        ASSERT_NE(at, std::string::npos) << run.err;
        const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
        EXPECT_NE(line.find(row.said), std::string::npos) << line;
    }
}

// In the console user's home, a folder of hers that another user may change (a group no user has as
// theirs, or an access list naming a third user), not sticky, is followed by no kind: that user
// swapped her destination S/work with her closed S/private before the start, and no kind writes into
// it; each says why in one line naming S. Her private group is hers alone: taken.
TEST_F(PdmDownloadToolAsRoot, InTheHomeNoKindFollowsHerFolderOthersMayChange) {
    const std::string s = profile_.Home() + "/S";
    const std::string work = s + "/work";
    PackageFixture fixture;
    PackageAsset asset;
    ASSERT_TRUE(
        lumaris::testing::WriteZip(dir_ / "p.zip", {lumaris::testing::FileEntry("f003.txt", "package's")}));
    asset.content = lumaris::testing::ReadFile(dir_ / "p.zip");
    fixture.Publish(asset);
    WriteFile(dir_ / "manifest.xml", fixture.ManifestText());
    const std::vector<std::string> kind0 = {"--kind",     "0", "--url", fixture.ManifestUrl(),
                                            "--location", work};
    const std::vector<std::string> kind1 = {"--kind",      "1",     "--url",      fixture.AssetUrl(),
                                            "--file-name", "x.bin", "--location", work};
    const std::vector<std::string> kind2 = {"--kind",     "2", "--manifest-file", dir_ / "manifest.xml",
                                            "--location", work};
    const std::vector<std::string> kind3 = {"--kind",     "3",  "--manifest-file",     dir_ / "manifest.xml",
                                            "--location", work, "--extraction-folder", s + "/out"};
    const std::vector<std::string> gde = {LUMARIS_GDE_DOWNLOAD_TOOL, fixture.AssetUrl(), work,
                                          "--name=x.bin"};
    constexpr uid_t kThird = 3003;
    struct Row {
        const char* name;
        std::vector<std::string> run;  // pdm_download's arguments, or the engine tool's command
        gid_t group;                   // of S, 0775
        bool listsThird;               // S's access list lets the third user write it
        std::string said;              // in the one line; empty: the run completes
    };
    const std::string changed = s + ": a folder of uid 1000's that ";
    const Row rows[] = {
        {"kind 0, ZIP", kind0, 4242, false, changed + "group 4242"},
        {"kind 1", kind1, 4242, false, changed + "group 4242"},
        {"kind 2, ZIP", kind2, 4242, false, changed + "group 4242"},
        {"kind 2, access list", kind2, kPerson, true, changed + "uid 3003 (named by its access list"},
        {"kind 3", kind3, 4242, false, changed + "group 4242"},
        {"engine tool", gde, 4242, false, changed + "group 4242"},
        {"kind 1, her private group", kind1, kPerson, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(s);
        profile_.MakeHomeDirs(work);
        profile_.MakeHomeDirs(s + "/private");
        ASSERT_EQ(::chmod((s + "/private").c_str(), 0700), 0);
        WriteFile(s + "/private/f003.txt", "hers");
        ASSERT_EQ(::chown((s + "/private/f003.txt").c_str(), kPerson, kPerson), 0);
        ASSERT_EQ(::chmod((s + "/private/f003.txt").c_str(), 0600), 0);
        ASSERT_EQ(::chown(s.c_str(), kPerson, row.group), 0);
        ASSERT_EQ(::chmod(s.c_str(), 0775), 0);
        if (row.listsThird) ASSERT_TRUE(lumaris::testing::GrantWriteToUser(s, kThird));
        const bool refused = !row.said.empty();
        // What the third user may do in S: her closed folder at the destination's name.
        if (refused)
            ASSERT_EQ(
                ::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, (s + "/private").c_str(), RENAME_EXCHANGE), 0);
        std::vector<std::string> command = row.run;
        if (command.front() != LUMARIS_GDE_DOWNLOAD_TOOL) command.push_back("--no-signature-check");
        const ProcessResult run = command.front() == LUMARIS_GDE_DOWNLOAD_TOOL
                                      ? lumaris::testing::RunProcess(command)
                                      : RunTool(command);
        if (!refused) {
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            continue;
        }
        EXPECT_NE(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
        EXPECT_EQ(lumaris::testing::ReadFile(work + "/f003.txt"), "hers");
        EXPECT_EQ(
            std::distance(std::filesystem::directory_iterator(work), std::filesystem::directory_iterator()),
            1);
        EXPECT_FALSE(std::filesystem::exists(s + "/out"));
    }
}

// Her download folder in her home, closed (0000) or open: a kind-1 start refused at the closed folder
// prints the start's own record (-20, recoverable) and the walk's line naming whose folder and its
// mode; a run that fails (the file not on the server) removes the folders it made for its location,
// and only those.
TEST_F(PdmDownloadToolAsRoot, KindOneSaysItsRefusedStartAndRemovesOnlyTheFoldersItMade) {
    const std::string sub = profile_.Home() + "/sub";
    PackageFixture fixture;
    const std::string missing = fixture.BaseUrl() + "/missing.bin";
    struct Row {
        const char* name;
        mode_t mode;               // of sub
        std::string location;      // below sub
        std::string gone;          // below sub, made by the run
        std::string out;           // in standard output
        std::string err;           // in the one line on standard error
        int exitCode;
    };
    const std::string closed = sub + " (uid 1000's, 0000) cannot be passed through by uid 1000";
    const Row rows[] = {
        {"her folder closed", 0, "", "", "start failed -1 code=-20 recoverable=1 message=P:-20\n",
         "pdm_download: the operation location " + sub + " cannot be reached: " + closed, 1},
        {"a 404, two folders made", 0755, "/nd1/nd2", "/nd1", "result state=", "404", 2},
        {"a 404, one folder made", 0755, "/nd3", "/nd3", "result state=", "404", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(sub);
        profile_.MakeHomeDirs(sub);
        ASSERT_EQ(::chmod(sub.c_str(), row.mode), 0);
        const ProcessResult run = RunTool({"--kind", "1", "--url", missing, "--location", sub + row.location,
                                           "--no-signature-check"});
        ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
        EXPECT_NE(run.out.find(row.out), std::string::npos) << run.out;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(row.err), std::string::npos) << run.err;
        EXPECT_TRUE(std::filesystem::is_directory(sub));
        if (!row.gone.empty()) EXPECT_FALSE(std::filesystem::exists(sub + row.gone)) << row.gone << " was left";
    }
}

}  // namespace
