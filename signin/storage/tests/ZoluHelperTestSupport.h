/*
 * Sets up a test's surroundings for driving ZoluHelper against a double of the helper program, and
 * takes them down again. HelperScope's constructor sets the timeouts, the library configuration,
 * TMPDIR and a JSON script; its destructor drops the environment variables, the configuration and
 * the bridge. The script reaches the helper through a file named in ZOLUHELPER_SCRIPT, and the
 * helper's answer comes back in report.json, which Report() parses. A test calls InstallHelper()
 * itself, and must call WriteScript() again after changing script, because the file is a snapshot.
 */
#pragma once
// The helper application double installed where the library looks for it, its script in force
// (ZOLUHELPER_SCRIPT), a private temporary folder, and a fresh bridge for the test.
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/storage/ZoluHelper.h"
#include "signin/storage/tests/StorageTestSupport.h"
#include "testing/support/ChangingTree.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"

namespace orvex::zol::internal::testsupport {

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class HelperScope : public StorageScope {
public:
    HelperScope() : StorageScope(false, true) {
        ZoluHelper::ReleaseInstance();
        ZoluHelper::SetStorageTimeoutMs(120000);
        ZoluHelper::SetNewDeviceTokenDelayMs(5000);
        ZolLibFactory::GetInstance()->SetLibConfig(std::make_shared<const ZolLibConfigInternal>(
            "", "", "", "app", "1.0", "1.35.0.19", "MAC", "13.0.0", 5, nullptr));
        ::chmod(tmp.Path().c_str(), 0700);
        ::setenv("TMPDIR", tmp.Path().c_str(), 1);
        script["report"] = work / "report.json";
        script["store"] = work / "store";
        std::filesystem::create_directories(work / "store");
        WriteScript();
    }
    // This body runs before the members are destroyed, so the bridge is released while tmp and
    // work still exist.
    ~HelperScope() {
        ZoluHelper::ReleaseInstance();
        ::unsetenv("ZOLUHELPER_SCRIPT");
        ::unsetenv("TMPDIR");
        ZolLibFactory::GetInstance()->SetLibConfig(nullptr);
    }
    std::string HelperPath() const {
        return profile.Root() +
               "/Library/Application Support/Orvex/SharedComponents/ZOLU/ZOLUHelper.app/Contents/MacOS/ZOLUHelper";
    }
    void InstallHelper() {
        const std::filesystem::path path = HelperPath();
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(lumaris::testing::ZoluHelperDouble(), path,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(path.c_str(), 0755);
        ::chmod(path.parent_path().c_str(), 0755);
    }
    void WriteScript() {
        const std::string path = work / "script.json";
        // The unnamed stream is destroyed at the end of this statement, so the script is flushed
        // and closed before the environment names it.
        std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), script);
        ::setenv("ZOLUHELPER_SCRIPT", path.c_str(), 1);
    }
    Json::Value Report() {
        // With no report there yet the parse fails and v stays null, so a caller can poll with
        // isObject().
        std::ifstream in(work / "report.json");
        Json::Value v;
        Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr);
        return v;
    }
    // Files left in the temporary folder (and its private folder), which the library may be clearing.
    size_t CommandFiles() { return lumaris::testing::RegularFilesIn(tmp.Path()); }
    // Polls (bounded) until the condition holds.
    template <typename Condition>
    static bool Eventually(Condition&& condition) {
        // 3000 sleeps of 10 ms give the condition at least 30 s.
        for (int i = 0; i < 3000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }

    // Kept apart from work, so that the script, the report and the store are not counted by
    // CommandFiles().
    lumaris::testing::TempDir tmp;
    lumaris::testing::TempDir work;
    Json::Value script{Json::objectValue};
};

}  // namespace orvex::zol::internal::testsupport
