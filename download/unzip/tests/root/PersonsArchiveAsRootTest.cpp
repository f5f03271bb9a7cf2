// Root runs zip_extract with a console user: an archive at a path in the person's home is read as the
// person (in a folder another user controls, as that user), never through a link, so what only root
// may read never reaches the home through it; and what the run refuses in the home is reported with
// its reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/zip/ZipWriter.h"

namespace {

namespace fs = std::filesystem;
namespace lt = lumaris::testing;
using lt::FileEntry;

constexpr uid_t kPerson = 1000;  // the profile's console user
constexpr uid_t kThird = 3003;   // a third local user

// Every path below the folder, relative, sorted; empty when it is missing.
std::vector<std::string> Tree(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    if (!fs::exists(folder, error)) return paths;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        paths.push_back(fs::relative(e.path(), folder).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

class PersonsArchiveAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a console user's home and root-only files";
        // Root's own folder, closed to everyone else, holding root's archive.
        fs::create_directories(secretFolder_);
        ASSERT_EQ(::chmod(secretFolder_.c_str(), 0700), 0);
        ASSERT_TRUE(lt::WriteZip(secretZip_, {FileEntry("secret.txt", "root's secret")}));
        ASSERT_EQ(::chmod(secretZip_.c_str(), 0600), 0);
        // Root's archive in a folder anyone may read, outside the home.
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
        ASSERT_TRUE(lt::WriteZip(rootsZip_, {FileEntry("roots.txt", "root's package")}));
    }

    // A fresh folder of the person's in the home.
    std::string PersonsFolder(const std::string& name) const {
        const std::string path = profile_.Home() + "/" + name;
        fs::remove_all(path);
        profile_.MakeHomeDirs(path);
        return path;
    }

    // An archive of the person's at path, made by the person's ids.
    static void PersonsArchive(const std::string& path, const std::vector<lt::ZipEntrySpec>& entries) {
        ASSERT_TRUE(lt::WriteZip(path, entries));
        ASSERT_EQ(::chown(path.c_str(), kPerson, kPerson), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }

    lt::ProfileScope profile_;
    lt::TempDir dir_;
    std::string secretFolder_ = dir_.Path() + "/secret";
    std::string secretZip_ = secretFolder_ + "/secret.zip";
    std::string rootsZip_ = dir_.Path() + "/roots.zip";
};

TEST_F(PersonsArchiveAsRoot, AnArchiveInTheHomeIsReadAsThePersonNeverThroughALink) {
    struct Case {
        const char* label;
        std::string archive;  // below the home's "in" folder, or absolute
        std::function<void(const std::string& in)> plant;
        std::vector<std::string> extracted;  // the destination's tree afterwards
        std::string message;  // the start of the refusal's line, "@IN@" the "in" folder (empty: none)
    };
    const std::string secretZip = secretZip_;
    const std::string secretFolder = secretFolder_;
    const std::string theirs = dir_.Path() + "/theirs";
    const Case cases[] = {
        {"the person's own archive", "own.zip",
         [](const std::string& in) { PersonsArchive(in + "/own.zip", {FileEntry("own.txt", "the person's")}); },
         {"own.txt"}, ""},
        {"a link of the person's to a root-only archive", "link.zip",
         [secretZip](const std::string& in) {
             ASSERT_EQ(::symlink(secretZip.c_str(), (in + "/link.zip").c_str()), 0);
             ASSERT_EQ(::lchown((in + "/link.zip").c_str(), kPerson, kPerson), 0);
         },
         {}, "with error: Error 40 Too many levels of symbolic links: a link at the archive's name is never followed"},
        {"a link of the person's to a root-only folder on the way", "via/secret.zip",
         [secretFolder](const std::string& in) {
             ASSERT_EQ(::symlink(secretFolder.c_str(), (in + "/via").c_str()), 0);
             ASSERT_EQ(::lchown((in + "/via").c_str(), kPerson, kPerson), 0);
         },
         {}, "with error: Error 20 Not a directory: @IN@/via: a link or not a folder (read as uid 1000)"},
        {"a hard link to a root-only archive", "hard.zip",
         [secretZip](const std::string& in) { ASSERT_EQ(::link(secretZip.c_str(), (in + "/hard.zip").c_str()), 0); },
         {}, "with error: Error 13 Permission denied: the user it is read as (uid 1000) may not read it"},
        {"another user's archive in the person's home", "theirs.zip",
         [](const std::string& in) {
             ASSERT_TRUE(lt::WriteZip(in + "/theirs.zip", {FileEntry("theirs.txt", "third user's")}));
             ASSERT_EQ(::chown((in + "/theirs.zip").c_str(), kThird, kThird), 0);
             ASSERT_EQ(::chmod((in + "/theirs.zip").c_str(), 0644), 0);
         },
         {}, "with error: Error 1 Operation not permitted: a file of uid 3003, not of the user it is read as (uid 1000)"},
        {"root's archive outside the home", rootsZip_, [](const std::string&) {}, {"roots.txt"}, ""},
        // A folder another user controls is read as that user.
        {"another user's archive in their own folder", theirs + "/theirs.zip",
         [theirs](const std::string&) {
             ASSERT_TRUE(lt::WriteZip(theirs + "/theirs.zip", {FileEntry("theirs.txt", "third user's")}));
             ASSERT_EQ(::chown((theirs + "/theirs.zip").c_str(), kThird, kThird), 0);
         },
         {"theirs.txt"}, ""},
        {"a root-only archive in another user's folder", theirs + "/secret.zip",
         [theirs, secretZip](const std::string&) {
             fs::copy_file(secretZip, theirs + "/secret.zip");
             ASSERT_EQ(::chmod((theirs + "/secret.zip").c_str(), 0600), 0);
         },
         {}, "with error: Error 13 Permission denied: the user it is read as (uid 3003) may not read it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string in = PersonsFolder("in");
        const std::string ex = PersonsFolder("ex");
        fs::remove_all(theirs);
        fs::create_directories(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), kThird, kThird), 0);
        c.plant(in);
        const std::string archive = c.archive[0] == '/' ? c.archive : in + "/" + c.archive;
        const auto result = lt::RunProcess({LUMARIS_ZIP_EXTRACT_TOOL, archive, ex});
        EXPECT_EQ(Tree(ex), c.extracted);
        std::string message = c.message;
        if (message.find("@IN@") != std::string::npos) message.replace(message.find("@IN@"), 4, in);
        if (message.empty()) {
            EXPECT_EQ(result.exitCode, 0) << result.err;
        } else {
            EXPECT_EQ(result.exitCode, 2);
            EXPECT_NE(result.err.find("UnzipHandler: Could not open zip File: " + archive + " " + message),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(result.out, "result failed entries=0 bytes=0\n");
        }
    }
}

// A link entry refused in the person's home says why, as the system gave it when it was refused.
TEST_F(PersonsArchiveAsRoot, ARefusedLinkEntrySaysWhy) {
    struct Case {
        const char* label;
        std::vector<lt::ZipEntrySpec> entries;
        std::function<void(const std::string& ex)> plant;
        std::string message;
    };
    const Case cases[] = {
        {"a folder of the archive at the link's name",
         {lt::LinkEntry("l", "sub"), lt::FolderEntry("sub/"), FileEntry("l/x", "data")}, [](const std::string&) {},
         "Failed to create symbolic link @EX@/l to sub: Error 21 Is a directory: a folder is at the link's name"},
        {"another user's file at the link's name", {lt::LinkEntry("l", "f"), FileEntry("f", "data")},
         [](const std::string& ex) {
             lt::WriteFile(ex + "/l", "third user's");
             ASSERT_EQ(::chown((ex + "/l").c_str(), kThird, kThird), 0);
         },
         "Failed to create symbolic link @EX@/l to f: Error 1 Operation not permitted: what is there is not this "
         "run's own link (@EX@/l: a file of uid 3003's, not of uid 1000's, whose files the run takes: it is left as "
         "it is)"},
        {"a FIFO at the link's name", {lt::LinkEntry("l", "f"), FileEntry("f", "data")},
         [](const std::string& ex) { ASSERT_EQ(::mkfifo((ex + "/l").c_str(), 0600), 0); },
         "Failed to create symbolic link @EX@/l to f: Error 1 Operation not permitted: what is there is not this "
         "run's own link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string in = PersonsFolder("in");
        const std::string ex = PersonsFolder("ex");
        PersonsArchive(in + "/pkg.zip", c.entries);
        c.plant(ex);
        const auto result = lt::RunProcess({LUMARIS_ZIP_EXTRACT_TOOL, in + "/pkg.zip", ex});
        EXPECT_EQ(result.exitCode, 2);
        std::string message = c.message;
        for (size_t at = message.find("@EX@"); at != std::string::npos; at = message.find("@EX@"))
            message.replace(at, 4, ex);
        EXPECT_NE(result.err.find("UnzipHandler: " + message + "\n"), std::string::npos) << result.err;
    }
}

}  // namespace
