/*
 * Exercises an event store kept on disk as a folder with a manifest that lists part files, each
 * holding a run of events up to the rotation size. The tests push, peek and pop through the Queue
 * interface, then look at the files, the log lines and the drop reports collected by the fixture.
 * Several close a store, change its files and open it again, since loading has rules of its own.
 * After events are dropped or removed, pops are ignored until the next peek, so a caller cannot
 * pop events it has not seen.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/queue/FileQueue.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/ingest/event/EventStore.h"

namespace vantrel {
namespace {

namespace sfs = std::filesystem;
using lumaris::testing::ScopedCaptureLogger;
using Report = std::tuple<std::string, std::string, uint64_t, uint64_t>;

class EventStoreTest : public ::testing::Test {
protected:
    EventStoreTest() {
        std::string pattern = (sfs::temp_directory_path() / "vstore-XXXXXX").string();
        // mkdtemp replaces the X characters in pattern itself, hence the mutable string. folder_
        // is left uncreated so that a test can see when the store makes it.
        base_ = ::mkdtemp(pattern.data());
        folder_ = base_ + "/anon_events";
    }
    ~EventStoreTest() override { sfs::remove_all(base_); }

    std::unique_ptr<Queue> make(uint64_t rotation = 1000, uint64_t folderSize = 100000,
                                uint64_t retention = 3600 * 1000) {
        // The callback writes to this fixture's reports_, so a store has to be destroyed before
        // the fixture; the tests hold it in a local variable.
        return EventStore::create(Path(folder_),
                                  [this](std::string name, std::string reason, uint64_t count, uint64_t bytes) {
                                      reports_.emplace_back(name, reason, count, bytes);
                                  },
                                  QueueSettings{"anon", rotation, folderSize, retention});
    }
    std::vector<std::string> manifest() {
        // Opens the manifest as a queue of its own, even while a store holds it. The names come
        // oldest file first, which the tests use to pick the file that is read next.
        FileQueue queue(Path(folder_ + "/manifest"), 0);
        return queue.peek(1000);
    }
    // Gives 87 characters for a single-digit i, so a rotation size of 300 takes three events and
    // not four (4 * 87 = 348), and a size of 100 takes one.
    static std::string Event(int i) { return "event-" + std::to_string(i) + std::string(80, '.'); }

    std::string base_;
    std::string folder_;
    std::vector<Report> reports_;
};

TEST_F(EventStoreTest, FirstPushCreatesTheFolderManifestAndOnePartFile) {
    auto store = make(1000);
    EXPECT_FALSE(sfs::exists(folder_)) << "nothing before the first push";
    store->push("hello");
    EXPECT_EQ(store->size(), 1u);
    const auto names = manifest();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].size(), 36u);
    EXPECT_EQ(sfs::file_size(folder_ + "/manifest"), 224u);
    // 1144 is the rotation size of 1000 plus the 144 bytes in front of the first record: the file
    // has its full size from the first push, however short the event.
    EXPECT_EQ(sfs::file_size(folder_ + "/" + names[0]), 1144u);
    EXPECT_EQ(sfs::status(folder_).permissions() & sfs::perms::all, sfs::perms::owner_all);
    for (const auto& file : {folder_ + "/manifest", folder_ + "/" + names[0]})
        EXPECT_EQ(sfs::status(file).permissions() & sfs::perms::all, sfs::perms::owner_read | sfs::perms::owner_write);
}

// A link at the store's folder or at its manifest, and the folder swapped for a link while the store
// holds it: nothing is read or written through the link, and a refusal says why.
TEST_F(EventStoreTest, NothingGoesThroughALinkAtAnyLevel) {
    enum Where { kFolder, kManifest, kSwappedWhileHeld };
    for (const Where where : {kFolder, kManifest, kSwappedWhileHeld}) {
        SCOPED_TRACE(where);
        sfs::remove_all(folder_);
        const std::string target = base_ + "/target";
        const std::string moved = base_ + "/moved";
        sfs::remove_all(target);
        sfs::remove_all(moved);
        sfs::create_directory(target);
        std::ofstream(target + "/manifest") << "keep";
        ScopedCaptureLogger log(LogLevel::info);
        if (where == kFolder) {
            sfs::create_directory_symlink(target, folder_);
            // Creating the store succeeds although the folder is a link; it is the push that
            // throws.
            auto store = make();
            EXPECT_ANY_THROW(store->push("a"));
            EXPECT_FALSE(log->messagesStartingWith("Event store folder " + folder_ + " not used: a link, never followed")
                             .empty())
                << ::testing::PrintToString(log->messages());
        } else if (where == kManifest) {
            sfs::create_directory(folder_);
            sfs::create_symlink(target + "/manifest", folder_ + "/manifest");
            // The folder is a real one here, so creating the store may already open the manifest;
            // the block accepts a throw from either step.
            EXPECT_ANY_THROW({
                auto store = make();
                store->push("a");
            });
            EXPECT_TRUE(log->has("failed to open file at path=" + folder_ + "/manifest: a link, never followed"))
                << ::testing::PrintToString(log->messages());
        } else {
            auto store = make(100);
            store->push(Event(1));
            sfs::rename(folder_, moved);
            sfs::create_directory_symlink(target, folder_);
            store->push(Event(2));  // a new part file: made in the folder held
            EXPECT_EQ(store->size(), 2u);
            size_t files = 0;
            for (const auto& entry : sfs::directory_iterator(moved)) files += entry.is_regular_file() ? 1 : 0;
            // The manifest and two part files, one per event at a rotation size of 100: the second
            // file went to the moved folder and not to the path that is now a link.
            EXPECT_EQ(files, 3u);
        }
        // The stores of this round are destroyed by now, so their closing work is covered too.
        std::ifstream in(target + "/manifest");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
        EXPECT_EQ(std::distance(sfs::directory_iterator(target), sfs::directory_iterator()), 1);
    }
}

TEST_F(EventStoreTest, AnEventTooBigForAnyPartFileIsRefused) {
    auto store = make(50);
    // A record takes four bytes more than its text: 46 + 4 = 50 just fits, while 47 + 4 = 51 would
    // not fit even an empty file.
    store->push(std::string(46, 'a'));
    try {
        store->push(std::string(47, 'a'));
        FAIL() << "must throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(errc::event_too_big, vantrelCategory()));
    }
    EXPECT_EQ(store->size(), 1u);
}

TEST_F(EventStoreTest, RotatesPeeksWithinOneFileAndRemovesDrainedFiles) {
    ScopedCaptureLogger log(LogLevel::debug);
    auto store = make(300);  // three events of 92 bytes per part file
    for (int i = 0; i < 5; ++i) store->push(Event(i));
    const auto names = manifest();
    ASSERT_EQ(names.size(), 2u);
    // Ten are asked for, but a peek stops at the end of the file being read, so events 3 and 4
    // wait until the first three are popped.
    EXPECT_THAT(store->peek(10), testing::ElementsAre(Event(0), Event(1), Event(2)));
    store->pop(3);
    EXPECT_EQ(store->size(), 2u);
    EXPECT_FALSE(sfs::exists(folder_ + "/" + names[0]));
    EXPECT_THAT(manifest(), testing::ElementsAre(names[1]));
    EXPECT_TRUE(log->has("remove file loses num_events=0 path=" + folder_ + "/" + names[0]));
    store->pop(99);  // clamped to what the read file holds
    EXPECT_EQ(store->size(), 0u);
    EXPECT_TRUE(store->peek(5).empty());
}

TEST_F(EventStoreTest, EventsSurviveAReloadAndAnEmptyStoreDeletesItsFolder) {
    {
        auto store = make(300);
        for (int i = 0; i < 4; ++i) store->push(Event(i));
        store->pop(0);
    }
    ScopedCaptureLogger log(LogLevel::info);
    {
        auto store = make(300);
        EXPECT_EQ(store->size(), 4u);
        EXPECT_TRUE(log->has("Loaded eventstore: num_events=4 name=anon"));
        // The batches have 2, 1 and 1 events, because the part file with events 0 to 2 ends inside
        // the second one. Popping batch.size() removes just what was seen.
        for (int expected = 0; store->size() > 0;) {
            const auto batch = store->peek(2);
            for (const auto& event : batch) EXPECT_EQ(event, Event(expected++));
            store->pop(batch.size());
        }
    }
    // Logged when the empty store is destroyed, which also removes the folder; the first store
    // still had events, so its folder stayed.
    EXPECT_TRUE(log->has("Delete eventstore: num_events=0 name=anon"));
    EXPECT_FALSE(sfs::exists(folder_));
}

TEST_F(EventStoreTest, PeekPassesOverAnEmptiedReadFile) {
    std::vector<std::string> names;
    {
        auto store = make(300);
        for (int i = 0; i < 5; ++i) store->push(Event(i));
        names = manifest();
    }
    sfs::remove(folder_ + "/" + names[0]);  // the first file is lost: it reopens empty
    auto store = make(300);
    EXPECT_EQ(store->size(), 2u);
    EXPECT_THAT(store->peek(10), testing::ElementsAre(Event(3), Event(4)));
}

TEST_F(EventStoreTest, PurgesReportEmptyExpiredAndOverflowingFilesFromTheOldest) {
    // The oldest file is aged, lost or left alone while the store is closed. Dropping it leaves
    // events 3 to 9, hence a size of 7. The budget of 2 * 444 = 888 bytes is exceeded by three
    // files of 300 + 144 = 444 bytes and met again by two. The lost file is reported with a count
    // of 1 although it reopens without events.
    struct Case {
        const char* name;
        uint64_t folderSize;
        bool ageFirst;
        bool loseFirst;
        std::vector<std::pair<std::string, uint64_t>> reports;
        uint64_t sizeAfter;
    };
    // Three full part files (3 events each) exist; the next push starts a fourth.
    const std::vector<Case> cases = {
        {"within budget", 100000, false, false, {}, 10},
        {"expired", 100000, true, false, {{"Expire", 3}}, 7},
        {"empty", 100000, false, true, {{"Empty", 1}}, 7},
        {"over budget", 2 * 444, false, false, {{"Overflow", 3}}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sfs::remove_all(folder_);
        reports_.clear();
        {
            auto store = make(300, c.folderSize);
            for (int i = 0; i < 9; ++i) store->push(Event(i));
        }
        const auto names = manifest();
        ASSERT_EQ(names.size(), 3u);
        if (c.ageFirst) {
            const struct utimbuf old{1000, 1000};
            ::utime((folder_ + "/" + names[0]).c_str(), &old);
        }
        if (c.loseFirst) sfs::remove(folder_ + "/" + names[0]);
        ScopedCaptureLogger log(LogLevel::info);
        auto store = make(300, c.folderSize);
        store->push(Event(9));
        EXPECT_EQ(store->size(), c.sizeAfter);
        ASSERT_EQ(reports_.size(), c.reports.size());
        for (size_t i = 0; i < reports_.size(); ++i) {
            EXPECT_EQ(std::get<0>(reports_[i]), "anon");
            EXPECT_EQ(std::get<1>(reports_[i]), c.reports[i].first);
            EXPECT_EQ(std::get<2>(reports_[i]), c.reports[i].second);
            // The byte figure is the total of the three files before the drop, 1332, and not the
            // size of the dropped one.
            EXPECT_EQ(std::get<3>(reports_[i]), 3 * 444u);
        }
        if (!c.reports.empty()) {
            EXPECT_FALSE(sfs::exists(folder_ + "/" + names[0]));
            EXPECT_FALSE(log->messagesStartingWith("dropped files=1 ").empty());
            // The drop has moved the front of the queue and no peek has followed, so this pop is
            // ignored; after the peek below the next one counts.
            store->pop(1);
            EXPECT_TRUE(log->has("ignore pop=1 name=anon"));
            EXPECT_EQ(store->peek(1), std::vector<std::string>{Event(3)});
            store->pop(1);
            EXPECT_EQ(store->size(), c.sizeAfter - 1);
        } else {
            EXPECT_EQ(store->peek(1), std::vector<std::string>{Event(0)});
        }
    }
}

TEST_F(EventStoreTest, TooManyListedFilesOrAForeignNameWipeTheStoreAndReportIt) {
    for (const bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "foreign name" : "too many files");
        sfs::remove_all(folder_);
        reports_.clear();
        {
            auto store = make(300);
            for (int i = 0; i < 9; ++i) store->push(Event(i));
        }
        if (foreign) {
            // The extra entry is written through a queue that is closed before the store opens.
            // One bad name costs the whole store and not just that entry: 9 events are reported
            // and the manifest ends up empty.
            FileQueue listing(Path(folder_ + "/manifest"), 0);
            listing.push("../../elsewhere");
        }
        auto store = foreign ? make(300) : make(300, 60);  // 60 * 10 / 300 = 2 files allowed
        EXPECT_EQ(store->size(), 0u);
        EXPECT_TRUE(manifest().empty());
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(std::get<1>(reports_[0]), "Overflow");
        EXPECT_EQ(std::get<2>(reports_[0]), 9u);
        store->push("fresh");
        EXPECT_EQ(store->peek(2), std::vector<std::string>{"fresh"});
    }
}

TEST_F(EventStoreTest, RemoveDeletesEverythingAndIgnoresPopsUntilThePeek) {
    ScopedCaptureLogger log(LogLevel::info);
    auto store = make(300);
    for (int i = 0; i < 4; ++i) store->push(Event(i));
    store->remove();
    EXPECT_EQ(store->size(), 0u);
    EXPECT_FALSE(sfs::exists(folder_));
    store->pop(2);
    EXPECT_TRUE(log->has("ignore pop=2 name=anon"));
    // This peek finds nothing, yet it ends the ignoring, so the pop after the next push counts.
    EXPECT_TRUE(store->peek(2).empty());
    store->push("again");
    EXPECT_EQ(store->size(), 1u);
    store->pop(1);
    EXPECT_EQ(store->size(), 0u);
}

TEST_F(EventStoreTest, AnUnreadablePartFileIsTruncatedAndPeekMovesOn) {
    ScopedCaptureLogger log(LogLevel::warn);
    auto store = make(300);
    for (int i = 0; i < 5; ++i) store->push(Event(i));
    {
        // Damage the first record's length behind the open store's back.
        std::fstream file(folder_ + "/" + manifest().front(), std::ios::in | std::ios::out | std::ios::binary);
        // The first record starts at byte 144 with its four-byte length. In little-endian order
        // the new bytes read 2147483647, far past the end of the file, so the events behind it
        // cannot be located and all three in the file are lost.
        file.seekp(144);
        file.write("\xff\xff\xff\x7f", 4);
    }
    EXPECT_THAT(store->peek(10), testing::ElementsAre(Event(3), Event(4)));
    EXPECT_EQ(store->size(), 2u);
    EXPECT_FALSE(log->messagesStartingWith("truncate file loses num_events=3 path=").empty());
}

TEST_F(EventStoreTest, AZeroRotationSizeIsRefused) {
    // Creating the store already throws, without waiting for a push.
    EXPECT_THROW(make(0), std::system_error);
}

}  // namespace
}  // namespace vantrel
