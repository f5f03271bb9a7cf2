// Stand-in for the view tester library "HTMLViewTester.dylib": appends one line per call to the
// file named by LUMARIS_TESTER_RECORD.
#include <cstdio>
#include <cstdlib>

namespace {
void Record(const char* what, const char* detail) {
    const char* path = std::getenv("LUMARIS_TESTER_RECORD");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s %s\n", what, detail ? detail : "");
        std::fclose(f);
    }
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void initializeTester(int argc, char** argv) {
    Record("initializeTester", argc > 0 && argv ? "with-arguments" : "without-arguments");
}

extern "C" __attribute__((visibility("default"))) void registerHTMLView(const char* name, void* view) {
    Record("registerHTMLView", view ? name : "(null view)");
}

extern "C" __attribute__((visibility("default"))) void finalizeTester() {
    Record("finalizeTester", "");
}
