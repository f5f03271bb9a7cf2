// Root extracts an archive with an AppleDouble entry while the system root's temporary folder is the
// person's (her folder, or her link to root's 0700 folder): the metadata passes through nothing another
// user can name, root's folder and hers get no entry, and the metadata is applied as with root's own
// sticky temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "download/unzip/UnzipHandler.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/zip/ZipWriter.h"

namespace {

namespace fs = std::filesystem;
using lumaris::testing::AppleDoubleFile;
using lumaris::testing::FileEntry;
using lumaris::testing::MakeDirs;
using lumaris::testing::ReadFile;

constexpr uid_t kPerson = 1000;  // the profile's console user when root runs the tests

// A folder that cannot be read gives an empty list instead of an exception. Sorting makes the
// result comparable, since directory order is unspecified.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(folder, error))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Xattr(const std::string& path, const std::string& name) {
    char value[4096];
    const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n));
}

// Tries a real write, since support depends on the file system. The probe is removed again.
bool XattrsWork(const std::string& folder) {
    const std::string probe = folder + "/.xattr-probe";
    lumaris::testing::WriteFile(probe, "");
    const bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    ::unlink(probe.c_str());
    return ok;
}

// What the watched folder held while the metadata entry was written and once it was done.
struct Watch {
    std::string folder;
    // Can hold a name more than once, as the folder is listed at every callback for a metadata
    // entry.
    std::vector<std::string> seen;
};

// Finding the prefix at position 0 selects the metadata entries. The folder is listed while the
// handler is still at work, so a temporary file that is later deleted can show up here, which a
// look afterwards would miss.
int32_t OnProgress(orvex::UnzipProgressInfo* info) {
    auto* watch = static_cast<Watch*>(info->callbackArgument);
    if (info->entryName.rfind("__MACOSX/", 0) == 0)
        for (const std::string& name : Names(watch->folder))
            watch->seen.push_back(name);
    return orvex::kUnzipContinue;
}

TEST(AppleDoubleAsRoot, TheMetadataPassesThroughNothingAnotherUserCanName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the person's folder and link";
    lumaris::testing::ProfileScope profile;
    lumaris::testing::LogCapture log;
    // The "tmp" under the profile's root stands for the system's, so the test can change its owner
    // and mode freely.
    const std::string tmp = profile.Root() + "/tmp";
    const std::string roots = profile.Dir() + "/roots";  // root's 0700 folder
    const std::string dest = profile.Dir() + "/out";
    const std::string zip = profile.Dir() + "/pkg.zip";
    MakeDirs(dest);
    if (!XattrsWork(dest))
        GTEST_SKIP() << "the temporary folder's file system has no user extended attributes";
    // Finder info is 32 bytes: 8 for type and creator, then 24 zeros.
    const std::string finder = "TEXTttxt" + std::string(24, '\0');
    ASSERT_TRUE(lumaris::testing::WriteZip(
        zip,
        {FileEntry("f000.txt", "body"),
         FileEntry("__MACOSX/._f000.txt", AppleDoubleFile(finder, {{"org.example.tag", "blue"}}, "RSRC"))}));
    struct Row {
        const char* name;
        // Makes tmp; the folder its entries would land in.
        std::function<std::string()> make;
    };
    // The functions capture the paths by reference and run later, in the loop, after the previous
    // row's folders are gone.
    const std::vector<Row> rows = {
        {"tmp her link to root's 0700 folder",
         [&] {
             MakeDirs(roots);
             // Set explicitly, because the mode a new folder gets depends on the umask.
             EXPECT_EQ(::chmod(roots.c_str(), 0700), 0);
             EXPECT_EQ(::symlink(roots.c_str(), tmp.c_str()), 0);
             // lchown gives her the link itself. chown would follow it and hand over root's
             // folder.
             EXPECT_EQ(::lchown(tmp.c_str(), kPerson, kPerson), 0);
             return roots;
         }},
        {"tmp her 0755 folder",
         [&] {
             MakeDirs(tmp);
             EXPECT_EQ(::chown(tmp.c_str(), kPerson, kPerson), 0);
             EXPECT_EQ(::chmod(tmp.c_str(), 0755), 0);
             return tmp;
         }},
        {"root's sticky 1777 tmp",
         [&] {
             MakeDirs(tmp);
             EXPECT_EQ(::chmod(tmp.c_str(), 01777), 0);
             return tmp;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // If tmp is a link, this removes the link and not its target, so roots is removed
        // separately.
        fs::remove_all(tmp);
        fs::remove_all(roots);
        fs::remove_all(dest);
        MakeDirs(dest);
        // Calling make here sets up tmp before the handler exists and yields the folder to watch,
        // which for the link is its target.
        Watch watch{row.make(), {}};

        orvex::UnzipHandler handler;
        handler.setRetryInterval(std::chrono::milliseconds(1));
        handler.setProgressCallback(&OnProgress, &watch);
        EXPECT_TRUE(handler.extractAll(zip, dest, false, -1));

        // The streamed text, with its index 0, is evaluated only when the check fails, and then
        // the list is not empty.
        EXPECT_TRUE(watch.seen.empty())
            << "the metadata passed through " << watch.folder << "/" << watch.seen[0];
        EXPECT_TRUE(Names(watch.folder).empty())
            << "left in " << watch.folder << ": " << Names(watch.folder)[0];
        EXPECT_EQ(ReadFile(dest + "/f000.txt"), "body");
        // Linux keeps attributes set by ordinary programs under "user.", so the Apple names appear
        // with that prefix.
        EXPECT_EQ(Xattr(dest + "/f000.txt", "user.com.apple.FinderInfo"), finder);
        EXPECT_EQ(Xattr(dest + "/f000.txt", "user.org.example.tag"), "blue");
        EXPECT_EQ(Xattr(dest + "/f000.txt", "user.com.apple.ResourceFork"), "RSRC");
        // The metadata entry becomes attributes of f000.txt and leaves no file or __MACOSX folder
        // of its own.
        EXPECT_EQ(Names(dest), std::vector<std::string>{"f000.txt"});
    }
}

}  // namespace
