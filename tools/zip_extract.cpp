// Extracts one ZIP archive with UnzipHandler and prints what it did.
//
//   zip_extract <archive> <folder> [--entry-mode <n>]
//
// Prints "entry <name>" for each entry done, the handler's messages at warning level and above on
// standard error, and at the end "result ok|failed entries=<n> bytes=<written>" (the bytes written
// into the files the extraction kept). Exit status: 0 when every entry was extracted, 2 when the
// extraction failed, 1 on a usage error.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "download/unzip/UnzipHandler.h"
#include "foundation/FoundationLog.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/ownfiles/ProgramStart.h"

namespace {

struct Totals {
    uint64_t entries = 0;
};

int PrintMessage(int32_t level, const char*, const char* className, const char*, const char*,
                 const char* format, ...) {
    if (level < 40) return 0;
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", className, lumaris::platform::homefiles::OneLine(text).c_str());
    return 0;
}

int32_t OnProgress(orvex::UnzipProgressInfo* info) {
    if (info->phase != orvex::kUnzipPhaseEntryDone) return orvex::kUnzipContinue;
    auto* totals = static_cast<Totals*>(info->callbackArgument);
    ++totals->entries;
    std::printf("entry %s\n", lumaris::platform::homefiles::ShownPath(info->entryName).c_str());
    return orvex::kUnzipContinue;
}

int Usage() {
    std::fprintf(stderr, "usage: zip_extract <archive> <folder> [--entry-mode <n>]\n");
    return 1;
}

}  // namespace

static int Main(int argc, char** argv) {
    if (argc != 3 && argc != 5) return Usage();
    int32_t entryMode = 0;
    if (argc == 5) {
        char* end = nullptr;
        const long mode = std::strtol(argv[4], &end, 10);
        if (std::strcmp(argv[3], "--entry-mode") != 0 || end == argv[4] || *end != '\0') return Usage();
        entryMode = static_cast<int32_t>(mode);
    }
    OOBEUtils::SetLogger(&PrintMessage, nullptr);
    Totals totals;
    orvex::UnzipHandler handler({}, entryMode);
    handler.setProgressCallback(&OnProgress, &totals);
    // A relative folder without "/" would not be created: the handler gets absolute paths.
    std::error_code error;
    const std::string archive = std::filesystem::absolute(argv[1], error).string();
    const std::string folder = std::filesystem::absolute(argv[2], error).string();
    const bool ok = handler.extractAll(archive, folder, false, -1);
    // The bytes as the handler wrote them into its held destination, never looked up by a path again.
    std::printf("result %s entries=%" PRIu64 " bytes=%" PRIu64 "\n", ok ? "ok" : "failed", totals.entries,
                handler.getWrittenBytes());
    return ok ? 0 : 2;
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"zip_extract", 1}, argc, argv, Main);
}
