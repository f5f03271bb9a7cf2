/*
 * Gives the engine tests a private profile, a collector for log lines, a small file system that
 * can fill up, and file and path helpers. The profile is registered with the test framework before
 * main runs and encloses all tests of the process. A collector takes lines through the engine's
 * log observer from construction to destruction, and a mutex guards them because engine threads
 * may log while a test reads.
 */
#include "download/engine/tests/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "download/engine/EngineLog.h"
#include "testing/support/ProfileScope.h"

namespace gde::testing {
namespace {

// Every test process gets a platform profile in a temporary folder, so the engine log (which sets
// itself up on the first line) lands there and nowhere else.
class ProfileEnvironment : public ::testing::Environment {
public:
    void SetUp() override { scope_ = std::make_unique<lumaris::testing::ProfileScope>(); }
    // The log closes first, since its file lies in the profile folder that the scope provides.
    void TearDown() override {
        closeEngineLog();
        scope_.reset();
    }

private:
    std::unique_ptr<lumaris::testing::ProfileScope> scope_;
};

// The initializer does the work by registering the environment; the framework takes ownership and
// deletes it, so the pointer is never used.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProfileEnvironment);

}  // namespace

EngineLogLines::EngineLogLines() {
    setEngineLogObserver([this](int32_t level, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, message});
    });
}

EngineLogLines::~EngineLogLines() {
    // The observer captures this, so it must be removed before the lines and the mutex are
    // destroyed.
    setEngineLogObserver(nullptr);
}

bool EngineLogLines::has(int32_t level, const std::string& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
        if (line.level == level && line.message == message) return true;
    }
    return false;
}

size_t EngineLogLines::countOf(int32_t level, const std::string& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& line : lines_) {
        if (line.level == level && line.message == message) ++n;
    }
    return n;
}

bool EngineLogLines::hasPrefix(int32_t level, const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
        // A message shorter than the prefix compares unequal, and an empty prefix matches any line
        // at the level.
        if (line.level == level && line.message.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

size_t EngineLogLines::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

// Failure is recorded rather than thrown: mounted_ stays false and why_ holds the reason for the
// caller to show when it skips.
SmallTmpfs::SmallTmpfs(uint64_t bytes) {
    if (geteuid() != 0) {
        why_ = "mounting a tmpfs needs root";
        return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "lumaris-tmpfs-XXXXXX").string();
    // mkdtemp writes the unique name over the six X characters in place, so it needs the string's
    // own writable buffer.
    if (!mkdtemp(pattern.data())) {
        why_ = "mkdtemp failed";
        return;
    }
    base_ = pattern;
    // The mount point is a subfolder, so the folder around it can be removed after unmounting.
    path_ = base_ + "/fs";
    std::filesystem::create_directory(path_);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
    // A lazy unmount succeeds even while a file in it is still open, and it has to precede the
    // removal of the folder.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    // base_ is set before mounting is tried, so the folder is removed after a failed mount as
    // well. The error code keeps remove_all from throwing in a destructor.
    if (!base_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeWholeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::shared_ptr<const HeldFolder> heldFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "kept.bin" gives ".", "/kept.bin" gives "/", and "/tmp/out/kept.bin" gives "/tmp/out".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return std::make_shared<const HeldFolder>(HeldFolder::Open(folder, HeldFolder::Options{}));
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // A path that ends in a slash gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace gde::testing
