// The package folder's library copied by root: a package folder of root's kept in a person's folder
// outside the home is refused, and the log line says why (the folder refused, both owners) in one
// line, whatever its name holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/NativeLibrary.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/types/WorkflowTypes.h"
#include "installer/voz/VozLibraryLoader.h"
#include "installer/voz/tests/FakeVozHost.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::WriteFile;

namespace {

constexpr uid_t kPerson = 1000;  // the profile's console user

TEST(VozLibraryCopyAsRootTest, RootsPackageFolderInAPersonsFolderIsRefusedWithBothOwners) {
    ASSERT_EQ(::geteuid(), 0u);
    struct Row {
        const char* name;
        std::string folder;  // the package folder's name in the person's folder
        std::string shown;   // as the log line shows it
    };
    const Row rows[] = {
        {"a plain name", "package", "package"},
        {"a newline", "pack\nage", "pack\\nage"},
        {"a right-to-left mark", "pack\u202Eage", "pack\\u202eage"},
        {"a name of its own script", "paquet-\u00E9\u65E5\u672C", "paquet-\u00E9\u65E5\u672C"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::ProfileScope profile;
        ModuleLogCapture log;
        // The person's folder outside the home (in root's folder), and root's package folder in it.
        const std::string persons = profile.Dir() + "/work";
        const std::string package = persons + "/" + row.folder;
        MakeDirs(package + "/resources");
        ASSERT_EQ(::chown(persons.c_str(), kPerson, kPerson), 0);
        WriteFile(package + "/resources/OrvexVOZ.dylib", "library");

        FakeVozHost host;
        host.installKind_ = 1;
        host.tempLocation_ = profile.Root() + "/tmp/3F2504E0-4F89-11D3-9A0C-0305E82C3301";
        MakeDirs(host.tempLocation_);
        ::chmod(host.tempLocation_.c_str(), 0700);
        NativeLibrary library;
        VozLibraryLocations locations = VozLibraryLocations::System();
        locations.packageLibrary = package + "/resources/OrvexVOZ.dylib";
        {
            VozLibraryLoader loader(host, library, nullptr, locations);
            host.setState(DOWNLOAD_AND_LOAD_VOZ);
            loader.processDownloadAndLoadVOZState();
            loader.waitForVozThread();
        }
        EXPECT_EQ(host.errors(), (std::vector<FakeVozHost::Error>{{43, 0}}));
        EXPECT_FALSE(library.IsLoaded());
        const std::string expected =
            "failed to copy voz library from package folder to " + host.tempLocation_ +
            "/QWPXB/OrvexVOZ.dylib: " + persons + "/" + row.shown +
            ": a folder of root's in a folder of uid 1000's, who may have put it there";
        bool found = false;
        for (const ModuleLogLine& line : log.All()) {
            if (line.level != 30 || line.message.rfind("failed to copy voz library", 0) != 0) continue;
            EXPECT_EQ(line.message.substr(0, expected.size()), expected);
            EXPECT_EQ(line.message.find('\n'), std::string::npos);
            EXPECT_EQ(line.message.find("\u202E"), std::string::npos);
            found = true;
        }
        EXPECT_TRUE(found);
    }
}

}  // namespace
