// Feeds arbitrary bytes to the ZIP extraction as an archive (both entry modes, deflated entries
// inflated whole and streamed, ZIP64 fields) and to the AppleDouble reader. Nothing may appear outside the
// extraction folder, and every link made must stay inside it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "download/unzip/AppleDouble.h"
#include "download/unzip/UnzipHandler.h"
#include "platform/folders/Profile.h"

namespace fs = std::filesystem;

namespace {

std::string gRoot;

void RemoveRoot() {
    std::error_code ec;
    if (!gRoot.empty()) fs::remove_all(gRoot, ec);
}

// A private folder with a platform profile whose system root (and so "/tmp") lies inside it.
const std::string& Root() {
    if (!gRoot.empty()) return gRoot;
    std::string pattern = (fs::temp_directory_path() / "zip-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    gRoot = pattern;
    std::atexit(&RemoveRoot);
    fs::create_directories(gRoot + "/root/tmp");
    std::ofstream(gRoot + "/profile.json") << "{\"systemRoot\": \"" << gRoot << "/root\"}";
    setenv("LUMARIS_PLATFORM_PROFILE", (gRoot + "/profile.json").c_str(), 1);
    lumaris::platform::Profile::Reload();
    return gRoot;
}

void CheckContained(const std::string& root, const std::string& out) {
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name != "in.zip" && name != "out" && name != "root" && name != "profile.json" && name != "target")
            std::abort();
    }
    if (!fs::is_empty(root + "/root/tmp")) std::abort();
    if (!fs::exists(out)) return;
    const fs::path base = fs::canonical(out);
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (!entry.is_symlink()) continue;
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(entry.path(), ec);
        if (ec) continue;
        const std::string r = resolved.string(), b = base.string();
        if (r != b && r.rfind(b + "/", 0) != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& root = Root();
    const std::string zip = root + "/in.zip", out = root + "/out";
    {
        std::ofstream file(zip, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // Entry mode 0 with deflated entries inflated whole and streamed, and entry mode 1.
    const struct {
        int32_t entryMode;
        size_t wholeLimit;
    } runs[] = {
        {0, orvex::UnzipHandler::kWholeEntryLimit}, {0, 0}, {1, orvex::UnzipHandler::kWholeEntryLimit}};
    for (const auto& run : runs) {
        orvex::UnzipHandler handler({}, run.entryMode);
        handler.setRetryInterval(std::chrono::milliseconds(0));
        handler.setExtractionLimit(64u << 20);
        handler.setWholeEntryLimit(run.wholeLimit);
        handler.extractAll(zip, out, false, -1);
        if (handler.open(zip)) {
            orvex::UnzipFileInfo info;
            for (bool more = handler.goToFirstFile(); more; more = handler.goToNextFile()) {
                handler.getCurrentFileInfo(info);
                handler.extractCurrentEntry(out, true, 0644, true);
            }
            handler.createSymlinks();
            handler.getCentralDirOffset();
        }
        CheckContained(root, out);
        std::error_code ec;
        fs::remove_all(out, ec);
    }

    // The same bytes as AppleDouble data.
    const int source = open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    const int target = open((root + "/target").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (source >= 0 && target >= 0) orvex::unzip::ApplyAppleDouble(source, target, "target");
    if (source >= 0) close(source);
    if (target >= 0) close(target);
    unlink((root + "/target").c_str());
    return 0;
}
