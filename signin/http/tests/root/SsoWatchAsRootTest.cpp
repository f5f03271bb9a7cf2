// The watcher run as root follows the person's folders as the person's own watcher does: a flag
// written while the person's Library or Application Support may not be read for a moment is acted on
// once it may, and the log says that the folder could not be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "signin/http/tests/SsoTestSupport.h"
#include "signin/platform/LibraryLog.h"
#include "testing/support/Wait.h"

namespace sso_tests {
namespace {

namespace zi = orvex::zol::internal;

constexpr uid_t kPerson = 1000;  // the profile's console user when root runs the tests

class SsoWatchAsRootTest : public SsoTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SsoWatchAsRootTest, FlagWrittenWhileAFolderMayNotBeReadIsActedOnOnceItMay) {
    ASSERT_EQ(::geteuid(), 0u);
    constexpr auto kEventBound = std::chrono::seconds(15);
    const std::string unreadable = scope_.Profile().Home() + GetParam();
    MakeFolder();
    Start();
    // The log is read through a descriptor held from before the mode change.
    zi::WithLibraryLogger("Test", [](zi::Logger& log) { log.LogError("", "%s", "before the mode change"); });
    const int logFd = ::open(scope_.DefaultLog().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(logFd, 0) << scope_.DefaultLog();
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{logFd};
    const std::string log = "/proc/self/fd/" + std::to_string(logFd);
    const std::string about = "StartWatching: " + Folder() + " ";
    auto linesWith = [&](const std::string& text) { return signin_tests::LinesWith(log, about + text); };
    struct stat st {};
    ASSERT_EQ(::stat(unreadable.c_str(), &st), 0);
    struct Restored {
        std::string path;
        mode_t mode;
        ~Restored() { ::chmod(path.c_str(), mode); }
    } restored{unreadable, st.st_mode & 07777};

    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    lumaris::testing::WaitUntil([&] { return !linesWith("cannot be read now").empty(); },
                                "the log line that " + Folder() + " cannot be read now", kEventBound);
    const auto said = linesWith("cannot be read now");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("(" + unreadable + " may not be read)"), std::string::npos) << said[0];
    // Root writes the person's flag meanwhile; then the folder may be read again.
    {
        const int fd =
            ::open(handler_->FlagFilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "SIGNIN", 6), 6);
        ASSERT_EQ(::fchown(fd, kPerson, kPerson), 0);
        ::close(fd);
    }
    ASSERT_EQ(::chmod(unreadable.c_str(), restored.mode), 0);

    lumaris::testing::WaitUntil([&] { return !rec_.Triggers().empty(); },
                                "the sign-in call of the flag written while the folder could not be read",
                                kEventBound);
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_EQ(rec_.Triggers(), std::vector<int>{3});
    EXPECT_EQ(linesWith("can be read again").size(), 1u);
    EXPECT_TRUE(linesWith("cannot be watched").empty());
}

INSTANTIATE_TEST_SUITE_P(SsoTest, SsoWatchAsRootTest,
                         ::testing::Values("/Library", "/Library/Application Support"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).find("Support") != std::string::npos
                                        ? "ApplicationSupport"
                                        : "Library";
                         });

// The person's Library may be passed through but not read (mode 0100 or 0300) while the flag is
// written: the watch on the files' folder goes on, the flag's event is refused as the folder cannot be
// read now, and the flag is looked at again once Library may be read again.
class SsoPassableAsRootTest : public SsoTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(SsoPassableAsRootTest, FlagWrittenWhileLibraryMayOnlyBePassedIsActedOnOnceItMayBeRead) {
    ASSERT_EQ(::geteuid(), 0u);
    constexpr auto kEventBound = std::chrono::seconds(15);
    const std::string library = scope_.Profile().Home() + "/Library";
    MakeFolder();
    Start();
    zi::WithLibraryLogger("Test", [](zi::Logger& log) { log.LogError("", "%s", "before the mode change"); });
    const int logFd = ::open(scope_.DefaultLog().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(logFd, 0) << scope_.DefaultLog();
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{logFd};
    const std::string log = "/proc/self/fd/" + std::to_string(logFd);
    const std::string about = "StartWatching: " + Folder() + " ";
    auto linesWith = [&](const std::string& text) { return signin_tests::LinesWith(log, about + text); };
    struct stat st {};
    ASSERT_EQ(::stat(library.c_str(), &st), 0);
    struct Restored {
        std::string path;
        mode_t mode;
        ~Restored() { ::chmod(path.c_str(), mode); }
    } restored{library, st.st_mode & 07777};

    // The person's flag, written whole in the home, is moved in while Library may only be passed: one
    // event, so the refusal said is the flag's.
    const std::string written = scope_.Profile().Home() + "/flag.new";
    {
        const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "SIGNIN", 6), 6);
        ASSERT_EQ(::fchown(fd, kPerson, kPerson), 0);
        ::close(fd);
    }
    ASSERT_EQ(::chmod(library.c_str(), GetParam()), 0);
    ASSERT_EQ(::rename(written.c_str(), handler_->FlagFilePath().c_str()), 0);
    lumaris::testing::WaitUntil([&] { return !linesWith("cannot be read now").empty(); },
                                "the log line that " + Folder() + " cannot be read now", kEventBound);
    EXPECT_TRUE(rec_.Triggers().empty());
    ASSERT_EQ(::chmod(library.c_str(), restored.mode), 0);

    lumaris::testing::WaitUntil([&] { return !rec_.Triggers().empty(); },
                                "the sign-in call of the flag written while Library could not be read",
                                kEventBound);
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_EQ(rec_.Triggers(), std::vector<int>{3});
    EXPECT_EQ(linesWith("can be read again").size(), 1u);
    EXPECT_TRUE(linesWith("cannot be watched").empty());
}

INSTANTIATE_TEST_SUITE_P(SsoTest, SsoPassableAsRootTest, ::testing::Values(mode_t{0100}, mode_t{0300}),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                             return info.param == 0100 ? std::string("Mode0100") : std::string("Mode0300");
                         });

}  // namespace
}  // namespace sso_tests
