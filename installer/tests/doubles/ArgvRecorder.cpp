// Test double of the installer executable: writes its arguments, one a line, to a file beside
// itself named after it with ".args" appended, then exits with 0.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    const std::string target = std::string(self) + ".args";
    const std::string partial = target + ".part";
    {
        std::ofstream out(partial, std::ios::trunc);
        for (int i = 1; i < argc; ++i)
            out << argv[i] << '\n';
        if (!out) return 1;
    }
    return ::rename(partial.c_str(), target.c_str()) == 0 ? 0 : 1;
}
