// A leftover folder that cannot be removed (an immutable file inside; root only) is released,
// passed over for the rest of the process's life, and the search goes on to the next folder.
#include "../OrphanFixture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using namespace orphan_test;
namespace stdfs = std::filesystem;

// Sets or clears the immutable flag; false when the file system cannot.
bool SetImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

struct ImmutableFile {
    std::string path;
    bool set = false;
    explicit ImmutableFile(std::string p) : path(std::move(p)) {
        std::ofstream(path) << "stuck";
        set = SetImmutable(path, true);
    }
    ~ImmutableFile() {
        if (set) SetImmutable(path, false);
    }
};

TEST_P(OrphanTest, AFolderThatCannotBeRemovedIsPassedOverAndTheSearchGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable";
    std::string stuck, full;
    std::unique_ptr<ImmutableFile> file;
    {
        auto a = Leftover();
        auto b = Leftover();
        stuck = a->string();
        full = b->string();
        file = std::make_unique<ImmutableFile>(stuck + "/stuck");
        Store(*b, PipelineKind::anon, 0, 40);
    }
    if (!file->set) GTEST_SKIP() << "the file system has no immutable flag";
    StartOrphan();
    orphan_->updateState(State::On, State::On);
    WaitForMessage("Cannot delete; passed over from now on: path=" + stuck);
    WaitForDeletion(full);
    EXPECT_EQ(ReceivedMarkers().size(), 40u);
    EXPECT_EQ(OrphanInstance::unremovableFolders().count(stuck), 1u);
    EXPECT_FALSE(LockedByAnother(vantrel::Path(stuck)));  // released
    // Later searches pass over it.
    WaitForMessage("Starting new orphan instance", 4);
    AdvanceUntilSearch(5);
    EXPECT_EQ(log_->messagesStartingWith("Take over path=" + stuck).size(), 1u);
    orphan_.reset();
    EXPECT_TRUE(stdfs::exists(stuck + "/stuck"));
}

INSTANTIATE_TEST_SUITE_P(Host, OrphanTest, ::testing::Values(ReferenceHost::Mode::InsideHook));

}  // namespace
