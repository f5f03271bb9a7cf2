// The watcher run as root follows the person's folders as the person's own watcher does: a flag
// written while a folder of the person's may not be read for a moment is acted on once it may, and
// the log says that the folder could not be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include "signin/http/tests/SsoTestSupport.h"
#include "signin/platform/NotificationFiles.h"

namespace sso_tests {
namespace {

// A folder from the home down given mode 000 while root writes the person's flag, or Library given a
// mode that lets it be passed through but not read (0100, 0300) while the flag is moved in.
const ModeRow kModeRows[] = {
    {"Library", "/Library", 0, FlagComes::WrittenMeanwhile},
    {"ApplicationSupport", "/Library/Application Support", 0, FlagComes::WrittenMeanwhile},
    {"LibraryMode0100", "/Library", 0100, FlagComes::MovedInMeanwhile},
    {"LibraryMode0300", "/Library", 0300, FlagComes::MovedInMeanwhile},
};

class SsoModeChangeAsRootTest : public SsoTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(SsoModeChangeAsRootTest, FlagActedOnOnceTheFolderMayBeReadTable) {
    ASSERT_EQ(::geteuid(), 0u);
    FlagActedOnOnceTheFolderMayBeRead(GetParam());
}

INSTANTIATE_TEST_SUITE_P(SsoTest, SsoModeChangeAsRootTest, ::testing::ValuesIn(kModeRows), ModeRowName);

// Writes text into the file at path, in place, with uid's file-system ids: the file is reopened through
// root's own descriptor of it, so that only the file's mode decides (uid need not pass her folders).
void WriteInPlaceAs(uid_t uid, const std::string& path, const std::string& text) {
    const int held = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(held, 0) << path;
    ::setfsgid(uid);
    ::setfsuid(uid);
    const int fd = ::open(("/proc/self/fd/" + std::to_string(held)).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ::setfsuid(0);
    ::setfsgid(0);
    ::close(held);
    ASSERT_GE(fd, 0) << "uid " << uid << " cannot write " << path;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    ASSERT_TRUE(written) << path;
}

// The sign-on flag's word is read (SIGNIN, SIGNOUT): her flag that every user may write is no one's
// word, so a third user's SIGNOUT in it is not acted on and the log says why; her own flag that only
// she may write (0644) is acted on.
TEST_F(SsoTest, AFlagOthersMayWriteIsRefusedWithItsLineTable) {
    ASSERT_EQ(::geteuid(), 0u);
    namespace zi = orvex::zol::internal;
    constexpr uid_t kThirdUser = 4242;
    const struct {
        const char* name;
        mode_t mode;
        uid_t writer;  // 1000: the console user herself
        const char* word;
        bool acted;
    } rows[] = {
        {"her flag every user may write, written by a third user", 0666, kThirdUser, "SIGNOUT", false},
        {"her own flag, written by her", 0644, 1000, "SIGNOUT", true},
    };
    MakeFolder();
    const std::string flag = Folder() + "/" + zi::kSignOnNotificationFileName;
    const std::string refused =
        "StartWatching: " + flag +
        " is a file of uid 1000's that every user (mode 0666) may write; its change is ignored";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (handler_) handler_->Stop();
        ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
        rec_.Clear();
        hooks::ResetDebounce();
        ::unlink(flag.c_str());
        WriteInPlace(flag, "");
        ASSERT_EQ(::chmod(flag.c_str(), row.mode), 0);
        Start();
        const size_t before = signin_tests::LinesWith(scope_.DefaultLog(), refused).size();
        WriteInPlaceAs(row.writer, flag, row.word);
        // Either way the write is looked at: refused with its line, or its word read.
        const auto wordRead = [&] {
            for (const auto& change : rec_.Changes())
                if (change.content == row.word) return true;
            return false;
        };
        lumaris::testing::WaitUntil(
            [&] {
                return signin_tests::LinesWith(scope_.DefaultLog(), refused).size() > before || wordRead();
            },
            "the flag's change looked at");
        ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
        handler_->Stop();
        ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
        const bool said = signin_tests::LinesWith(scope_.DefaultLog(), refused).size() > before;
        EXPECT_EQ(said, !row.acted);
        EXPECT_EQ(wordRead(), row.acted);
        EXPECT_EQ(rec_.Triggers(), row.acted ? std::vector<int>{2} : std::vector<int>{});
    }
}

}  // namespace
}  // namespace sso_tests
