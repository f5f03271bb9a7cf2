// The watcher run as root follows the person's folders as the person's own watcher does: a flag
// written while a folder of the person's may not be read for a moment is acted on once it may, and
// the log says that the folder could not be read.
#include <gtest/gtest.h>
#include <unistd.h>

#include "signin/http/tests/SsoTestSupport.h"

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

}  // namespace
}  // namespace sso_tests
