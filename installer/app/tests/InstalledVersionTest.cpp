// The installed desktop application's version, asked of the VOZ library found on the machine: only
// the maker's signed library at a place only root can change is loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/FileUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/products/tests/MakerSigning.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "testing/support/ProfileScope.h"

namespace fs = std::filesystem;
using lumaris::testing::WriteFile;

namespace {

class InstalledVersion : public ::testing::Test {
protected:
    InstalledVersion() : signing_(profile_.Dir()) {
        profile_.Update(signing_.ProfileKeys());
        std::string common;
        OOBEUtils::GetWellKnownFolder(35, common);
        library_ = common + "/Core/OrvexVOZ.dylib";
        const std::string script = profile_.Dir() + "/script.json";
        WriteFile(script, "{\"installedVersion\": \"5.3.1.7\"}");
        ::setenv("LUMARIS_VOZ_SCRIPT", script.c_str(), 1);
    }
    ~InstalledVersion() override {
        ApplicationContext::destroyInstance();
        ::unsetenv("LUMARIS_VOZ_SCRIPT");
    }

    lumaris::testing::ProfileScope profile_;
    MakerSigning signing_;
    std::string library_;
};

TEST_F(InstalledVersion, OnlyTheMakersProtectedLibraryIsAsked) {
    enum Place { kMaker, kForeign, kUnsigned, kOpenFolder, kNone };
    struct Row {
        const char* name;
        Place place;
        bool found;
    };
    const Row rows[] = {
        {"the maker's", kMaker, true},  {"another company's", kForeign, false},
        {"unsigned", kUnsigned, false}, {"in a folder anyone can change", kOpenFolder, false},
        {"none", kNone, false},
    };
    ApplicationContext* ctx = ApplicationContext::getInstance();
    const std::string folder = fs::path(library_).parent_path().string();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder);
        if (row.place != kNone) {
            MakerSigning::PlaceVoz(library_, row.place == kForeign    ? &signing_.foreign
                                             : row.place == kUnsigned ? nullptr
                                                                      : &signing_.maker);
        }
        if (row.place == kOpenFolder) ::chmod(folder.c_str(), 0777);
        ModuleLogCapture log;
        std::string version;
        EXPECT_EQ(ctx->getInstalledApplicationVersion(version), row.found);
        EXPECT_EQ(version, row.found ? "5.3.1.7" : "");
        EXPECT_EQ(
            log.Has(40, "getInstalledApplicationVersion: Failed to load VOZ library at path: " + library_),
            !row.found);
        const bool refused = row.place != kMaker && row.place != kNone;
        bool named = false;
        for (const auto& line : log.All())
            if (line.message.rfind("getInstalledApplicationVersion: VOZ library at path " + library_ +
                                       " is not the maker's: ",
                                   0) == 0)
                named = true;
        EXPECT_EQ(named, refused);
    }
}

}  // namespace
