// Root extracts a package of the console user's while it downloads (the work folder is in the person's
// home, so every entry is made as the person): a folder entry that cannot be made fails the run and
// says why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "download/pdm/FileExtractManager.h"
#include "download/pdm/tests/PdmTestSupport.h"
#include "testing/support/ProfileScope.h"
#include "testing/zip/ZipWriter.h"

namespace orvex::PackageDownloadManager {
namespace {

namespace fs = std::filesystem;
using lumaris::testing::FileEntry;
using lumaris::testing::FolderEntry;

constexpr uid_t kPerson = 1000;  // the profile's console user

class ExtractionFolderAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a console user's home";
    }

    // A fresh folder of the person's in the home.
    std::string PersonsFolder(const std::string& name) const {
        const std::string path = profile_.Home() + "/" + name;
        fs::remove_all(path);
        profile_.MakeHomeDirs(path);
        return path;
    }

    lumaris::testing::ProfileScope profile_;
    testing::RecordingLogger log_;
};

TEST_F(ExtractionFolderAsRoot, AFolderEntryThatCannotBeMadeSaysWhy) {
    struct Case {
        const char* label;
        std::function<void(const std::string& ex)> plant;
        std::string message;
    };
    const Case cases[] = {
        {"a root-only folder an earlier run left at the entry's name",
         [](const std::string& ex) { ASSERT_EQ(::mkdir((ex + "/VOZ").c_str(), 0700), 0); },
         "Error in extracting folder VOZ/: Error 13 Permission denied: the user the extraction acts as (uid 1000) "
         "may not reach it"},
        {"a file of the person's at the entry's name",
         [](const std::string& ex) {
             lumaris::testing::WriteFile(ex + "/VOZ", "the person's");
             ASSERT_EQ(::chown((ex + "/VOZ").c_str(), kPerson, kPerson), 0);
         },
         "Error in extracting folder VOZ/: Error 20 Not a directory: something that is no folder is on the way"},
    };
    std::string archive;
    {
        const std::string zip = profile_.Dir() + "/pkg.zip";
        ASSERT_TRUE(lumaris::testing::WriteZip(zip, {FolderEntry("VOZ/"), FileEntry("VOZ/a.txt", "a")}));
        archive = lumaris::testing::ReadFile(zip);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string work = PersonsFolder("work");
        const std::string ex = PersonsFolder("ex");
        c.plant(ex);
        // The engine's partial file, whole: the person's, as the run's own file in their folder.
        const std::string partial = work + "/pkg.zip.okmdownload";
        lumaris::testing::WriteFile(partial, archive);
        ASSERT_EQ(::chown(partial.c_str(), kPerson, kPerson), 0);

        FileExtractManager manager(nullptr);
        ExtractLayout layout;
        layout.assetSize = archive.size();
        layout.extractionFolder = ex;
        manager.setup("https://127.0.0.1/pkg.zip", work, "pkg.zip", layout);
        ASSERT_TRUE(manager.start());
        manager.onDownloadComplete();
        ASSERT_TRUE(testing::WaitFor([&] {
            const FileExtractState s = manager.getState();
            return s == kExtractCompleted || s == kExtractFailed;
        }));
        EXPECT_EQ(manager.getState(), kExtractFailed);
        EXPECT_TRUE(log_.Has("ERROR", c.message)) << c.message;
        EXPECT_FALSE(fs::exists(ex + "/VOZ/a.txt"));
    }
}

}  // namespace
}  // namespace orvex::PackageDownloadManager
