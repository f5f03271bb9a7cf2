// Test double of a setuid-root program that takes root for all its ids (as sudo leaves one):
// `root_holder <file>`, installed setuid root, takes root as its real, effective and saved user id,
// records its pid into <file> (written as <file>.part, then renamed) and waits to be killed. It
// exits with 1 when it could not take the ids or record.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0) return 1;
    const std::string file = argv[1];
    const std::string part = file + ".part";
    const std::string pid = std::to_string(::getpid());
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return 1;
    const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    ::close(fd);
    if (!written || std::rename(part.c_str(), file.c_str()) != 0) return 1;
    for (;;)
        ::pause();
}
