// The orphan instance over leftover work folders: take-over, draining, deletion, the search timer,
// suspension, the disabled flag, and what is never a candidate.
#include "OrphanFixture.h"

#include <sys/stat.h>

namespace {

using namespace orphan_test;
namespace stdfs = std::filesystem;

TEST_P(OrphanTest, DrainsALeftoverFolderAndDeletesIt) {
    std::string leftover;
    {
        auto folder = Leftover();
        leftover = folder->string();
        Store(*folder, PipelineKind::anon, 0, 120);
        OpenMultipart(*folder);
    }
    StartOrphan();
    WaitForMessage("Take over path=" + leftover);
    EXPECT_TRUE(LockedByAnother(vantrel::Path(leftover)));
    EXPECT_TRUE(log_->has("Initializing OrphanInstance"));
    EXPECT_TRUE(log_->has("Starting new orphan instance"));
    // Held while SaveOnly: nothing is posted or deleted.
    EXPECT_EQ(server_.Requests().size(), 0u);
    orphan_->updateState(State::On, State::On);
    WaitForDeletion(leftover);
    auto received = ReceivedMarkers();
    std::sort(received.begin(), received.end());
    auto expected = MarkersOf(0, 120);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);
    EXPECT_EQ(server_.Requests().size(), 3u);
    EXPECT_TRUE(log_->has("anon is empty"));
    {
        std::lock_guard lock(reports_.mutex);
        ASSERT_EQ(multipart_.size(), 1u);  // closed by the store's recovery record
        EXPECT_NE(multipart_[0].find("multipart-marker"), std::string::npos);
    }
    EXPECT_EQ(reports_.get(Item::event, Action::sent, Reason::success), 120u);
    EXPECT_TRUE(stdfs::exists(work_->string()));  // the live folder stays
    // The search goes on after the deletion and finds nothing more.
    WaitForMessage("Starting new orphan instance", 2);
}

TEST_P(OrphanTest, DisabledListsNothingAndArmsNoTimer) {
    auto config = provider_->getConfig();
    config.orphanInstanceEnabled = false;
    provider_->updateConfig(config);
    std::string leftover;
    {
        auto folder = Leftover();
        leftover = folder->string();
        Store(*folder, PipelineKind::anon, 0, 2);
    }
    log_->clear();
    StartOrphan();
    WaitForMessage("Orphan instance is disabled");
    orphan_->updateState(State::On, State::On);
    WaitForMessage("Orphan instance is disabled", 2);
    EXPECT_TRUE(log_->messagesStartingWith("Starting new orphan instance").empty());
    EXPECT_TRUE(log_->messagesStartingWith("locked path=").empty());  // nothing was locked
    EXPECT_EQ(clock_.pending(), 0u);
    EXPECT_TRUE(stdfs::exists(leftover));
    EXPECT_FALSE(LockedByAnother(vantrel::Path(leftover)));
    EXPECT_EQ(server_.Requests().size(), 0u);
}

// A folder without queue folders is deleted at once and the search goes on; links, plain files and
// names that are not decimal numbers are never candidates, and removal never follows a link.
TEST_P(OrphanTest, EmptyLeftoversGoAtOnceAndOnlyRealNumberedFoldersAreCandidates) {
    const stdfs::path version = stdfs::path(work_->string()).parent_path();
    const stdfs::path outside = stdfs::path(work_->string()).parent_path().parent_path() / "outside";
    stdfs::create_directories(outside / "anon_events");
    std::ofstream(outside / "keep.txt") << "keep";
    std::string empty, full;
    {
        auto a = Leftover();
        auto b = Leftover();
        empty = a->string();
        full = b->string();
        stdfs::create_symlink(outside, stdfs::path(empty) / "escape");
        Store(*b, PipelineKind::anon, 0, 40);  // one whole batch: no batch timer involved
    }
    std::ofstream(version / "77") << "a plain file";
    stdfs::create_directory_symlink(outside, version / "78");
    stdfs::create_directory(version / "0x1");
    StartOrphan();
    orphan_->updateState(State::On, State::On);
    WaitForMessage("Delete: path=");
    WaitForMessage("Delete: path=", 2);
    const auto deleted = log_->messagesStartingWith("Delete: path=");
    EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.end()),
              (std::set<std::string>{"Delete: path=" + empty, "Delete: path=" + full}));
    // Construction, activation, and one search after each deletion.
    WaitForMessage("Starting new orphan instance", 4);
    EXPECT_FALSE(stdfs::exists(empty));
    EXPECT_FALSE(stdfs::exists(full));
    EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));
    EXPECT_TRUE(stdfs::exists(version / "77"));
    EXPECT_TRUE(stdfs::is_symlink(version / "78"));
    EXPECT_TRUE(stdfs::exists(version / "0x1"));
    EXPECT_EQ(ReceivedMarkers().size(), 40u);
}

TEST_P(OrphanTest, SuspensionReleasesTheFolderWithoutDeletingIt) {
    std::string leftover;
    {
        auto folder = Leftover();
        leftover = folder->string();
        Store(*folder, PipelineKind::auth, 100, 40);
        Store(*folder, PipelineKind::anon, 0, 40);
    }
    StartOrphan();
    // The auth queue waits for its own state: the folder stays held while anon drains.
    orphan_->updateState(State::SaveOnly, State::On);
    WaitForMessage("anon is empty");
    EXPECT_TRUE(LockedByAnother(vantrel::Path(leftover)));
    EXPECT_TRUE(log_->messagesStartingWith("Delete: path=").empty());
    orphan_->updateState(State::SaveOnly, State::SaveOnly);
    WaitForMessage("Release path=" + leftover);
    EXPECT_FALSE(LockedByAnother(vantrel::Path(leftover)));
    EXPECT_TRUE(stdfs::exists(stdfs::path(leftover) / "auth_events"));
    // The next activation takes it over again and drains it.
    orphan_->updateState(State::On, State::On);
    WaitForDeletion(leftover);
    const auto received = ReceivedMarkers();
    auto expected = MarkersOf(0, 40);
    for (auto& marker : MarkersOf(100, 40)) expected.push_back(marker);
    EXPECT_EQ(std::multiset<std::string>(received.begin(), received.end()),
              std::multiset<std::string>(expected.begin(), expected.end()));
}

TEST_P(OrphanTest, TheSearchRepeatsEveryThirtyMinutesWhileNothingIsHeld) {
    StartOrphan();
    WaitForMessage("Starting new orphan instance");
    WaitForTimers(1);
    clock_.advance(OrphanInstance::kSearchInterval - std::chrono::milliseconds(1));
    EXPECT_EQ(log_->messagesStartingWith("Starting new orphan instance").size(), 1u);
    std::string leftover;
    {
        auto folder = Leftover();
        leftover = folder->string();
        Store(*folder, PipelineKind::anon, 0, 40);
    }
    clock_.advance(std::chrono::milliseconds(1));
    WaitForMessage("Take over path=" + leftover);
    EXPECT_EQ(log_->messagesStartingWith("Starting new orphan instance").size(), 2u);
    // After the deletion the search finds nothing and the timer is armed again.
    orphan_->updateState(State::On, State::On);
    WaitForMessage("Delete: path=" + leftover);
    WaitForMessage("Starting new orphan instance", 4);  // activation, then after the deletion
    AdvanceUntilSearch(5);
}

TEST_P(OrphanTest, DestructionWhileHoldingReleasesTheFolder) {
    std::string leftover;
    {
        auto folder = Leftover();
        leftover = folder->string();
        Store(*folder, PipelineKind::anon, 0, 2);
    }
    StartOrphan();
    WaitForMessage("Take over path=" + leftover);
    orphan_.reset();
    EXPECT_FALSE(LockedByAnother(vantrel::Path(leftover)));
    EXPECT_TRUE(stdfs::exists(stdfs::path(leftover) / "anon_events"));
}

INSTANTIATE_TEST_SUITE_P(Host, OrphanTest, ::testing::Values(ReferenceHost::Mode::InsideHook));

}  // namespace
