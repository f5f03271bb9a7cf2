/*
 * Supports file-queue tests at two levels: raw bytes on disk and a separate writer process.
 * ReadAll and WriteAll move whole files in and out of byte vectors, and the little-endian helpers
 * and StateAt decode or patch those vectors in place. RecordFor derives a record from its number
 * alone, so a test and the spawned writer can compute the same text without sharing data.
 * SpawnKillWriter exists only where the build defines QUEUE_KILL_WRITER, the path of the program
 * to run.
 */
#pragma once
// Small helpers for the queue tests: a temporary folder, raw file bytes, the kill tests' numbered
// records and their writer program.
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vantrel/core/filesystem/Path.h"
#include "vantrel/core/queue/FileQueue.h"

namespace vantrel {

class TempFolder {
public:
    // mkdtemp rewrites the XXXXXX in the buffer it is given, so pattern must be a mutable local.
    // When it fails, root_ is empty.
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vqueue-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    Path file(const std::string& name) const { return Path(root_).join(name); }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// A file that cannot be opened reads as an empty vector, the same as an empty file.
inline std::vector<uint8_t> ReadAll(const Path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const Path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Folds bytes from the highest address down, so the first byte ends up lowest: 01 02 followed by
// six zeros gives 0x0201, 513. at() throws when fewer than eight bytes remain.
inline uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<size_t>(i));
    return v;
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(Le64({b.at(at), b.at(at + 1), b.at(at + 2), b.at(at + 3), 0, 0, 0, 0}, 0));
}

inline void PutLe64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// State copies are eight 64-bit words each, back to back after the first 16 bytes: copy 0 starts
// at 16, copy 1 at 80.
inline FileQueue::State StateAt(const std::vector<uint8_t>& b, int copy) {
    const size_t at = 16 + 64 * static_cast<size_t>(copy);
    return {Le64(b, at), Le64(b, at + 8), Le64(b, at + 16), Le64(b, at + 24),
            Le64(b, at + 32), Le64(b, at + 40), Le64(b, at + 48), Le64(b, at + 56)};
}

inline unsigned ModeOf(const Path& path) {
    struct stat info {};
    ::stat(path.string().c_str(), &info);
    return info.st_mode & 0777;
}

// The kill tests' record n: its number and a filler of a length that varies with it.
inline std::string RecordFor(uint64_t n) {
    // For n = 20 the filler is 740 % 700 = 40 letters 'u'; for n = 0 it is empty.
    return "n=" + std::to_string(n) + ";" + std::string((n * 37) % 700, static_cast<char>('a' + n % 26));
}

#ifdef QUEUE_KILL_WRITER
// Starts the writer program with the arguments, its standard output on stdoutFd; -1 on failure.
inline pid_t SpawnKillWriter(const std::vector<std::string>& args, int stdoutFd) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUEUE_KILL_WRITER));
    // These pointers borrow from args, which stays alive until posix_spawn has returned.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, QUEUE_KILL_WRITER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : -1;
}
#endif

}  // namespace vantrel
