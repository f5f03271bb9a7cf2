#include "platform/fsevents/FolderWatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace lumaris::platform::fsevents {
namespace {

using namespace std::chrono_literals;

// Hang guard only: a watch that does not end within it has lost its stop.
constexpr auto kHang = 60s;
// An event of a change made, reported: it comes at once, and a loaded machine takes far less.
constexpr std::chrono::milliseconds kEventBound = 15s;

// Runs a watch on a thread of its own and keeps what it reports.
class Recorder {
public:
    // onThread runs on the watch's thread before the watch. personsWalk: the chain is walked inside
    // SetWalkAs, as root's watch walks a person's folders.
    explicit Recorder(const std::string& folder, const std::string& followFrom = {},
                      const std::function<void()>& onThread = {}, bool personsWalk = false)
        : watch_(folder, followFrom) {
        if (personsWalk) watch_.SetWalkAs([](const std::function<void()>& walk) {
            walk();
            return true;
        });
        result_ = std::async(std::launch::async, [this, onThread] {
            if (onThread) onThread();
            return watch_.Run([this](const FolderEvent& e) { Add(e); },
                              [this] {
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  ready_ = true;
                                  changed_.notify_all();
                              });
        });
    }
    ~Recorder() {
        watch_.Stop();
        if (result_.valid() && result_.wait_for(lumaris::testing::kWaitBound) != std::future_status::ready)
            ADD_FAILURE() << "gave up waiting for the stopped watch's run to return";
    }

    bool WaitReady() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHang, [this] { return ready_; });
    }
    // Waits for an event of that name (with one of the kinds) and returns everything reported so far.
    std::vector<FolderEvent> Until(const std::string& name, uint32_t kinds = ~0u) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kHang, [&] {
            for (auto& e : events_)
                if (e.name == name && (e.kinds & kinds)) return true;
            return false;
        });
        return events_;
    }
    // Waits, for a bound of seconds, until what the events so far hold; fails naming what.
    std::vector<FolderEvent> Within(const std::function<bool(const std::vector<FolderEvent>&)>& holds,
                                    const std::string& what) {
        std::unique_lock<std::mutex> lock(mutex_);
        lumaris::testing::WaitOn(changed_, lock, [&] { return holds(events_); }, what, kEventBound);
        return events_;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }
    WatchResult Finish() {
        watch_.Stop();
        return lumaris::testing::GetWithin(result_, "the stopped watch's run to return");
    }
    FolderWatch& Watch() { return watch_; }

private:
    void Add(const FolderEvent& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        changed_.notify_all();
    }
    FolderWatch watch_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    std::vector<FolderEvent> events_;
    std::future<WatchResult> result_;
};

uint32_t KindsFor(const std::vector<FolderEvent>& events, const std::string& name) {
    uint32_t kinds = 0;
    for (auto& e : events)
        if (e.name == name) kinds |= e.kinds;
    return kinds;
}

void WriteInPlace(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

struct WriterCase {
    const char* what;
    void (*prepare)(const std::string& folder, const std::string& outside);  // before the watch
    void (*act)(const std::string& folder, const std::string& outside);
    uint32_t expected;  // kinds reported for "flag"; 0: not reported
};

const WriterCase kWriterCases[] = {
    {"new file written", [](const std::string&, const std::string&) {},
     [](const std::string& f, const std::string&) { WriteInPlace(f + "/flag", "SIGNIN"); }, kCreated | kWritten},
    {"existing file rewritten", [](const std::string& f, const std::string&) { WriteInPlace(f + "/flag", "x"); },
     [](const std::string& f, const std::string&) { WriteInPlace(f + "/flag", "SIGNOUT"); }, kWritten},
    {"renamed over from the folder",
     [](const std::string& f, const std::string&) { WriteInPlace(f + "/flag", "old"); },
     [](const std::string& f, const std::string&) {
         // Created and written under another name first: only the rename concerns "flag".
         WriteInPlace(f + "/flag.tmp", "NEWDT");
         ASSERT_EQ(::rename((f + "/flag.tmp").c_str(), (f + "/flag").c_str()), 0);
     },
     kMovedIn},
    {"moved in from another folder", [](const std::string&, const std::string& o) { WriteInPlace(o + "/flag", "x"); },
     [](const std::string& f, const std::string& o) {
         ASSERT_EQ(::rename((o + "/flag").c_str(), (f + "/flag").c_str()), 0);
     },
     kMovedIn},
    {"mode changed", [](const std::string& f, const std::string&) { WriteInPlace(f + "/flag", "x"); },
     [](const std::string& f, const std::string&) { ASSERT_EQ(::chmod((f + "/flag").c_str(), 0640), 0); },
     kAttributesChanged},
    {"removed", [](const std::string& f, const std::string&) { WriteInPlace(f + "/flag", "x"); },
     [](const std::string& f, const std::string&) { ASSERT_EQ(::unlink((f + "/flag").c_str()), 0); }, 0},
    {"opened and closed without a write", [](const std::string& f, const std::string&) { WriteInPlace(f + "/flag", "x"); },
     [](const std::string& f, const std::string&) {
         int fd = ::open((f + "/flag").c_str(), O_RDONLY);
         ASSERT_GE(fd, 0);
         ::close(fd);
     },
     0},
    {"folder made", [](const std::string&, const std::string&) {},
     [](const std::string& f, const std::string&) { ASSERT_EQ(::mkdir((f + "/flag").c_str(), 0700), 0); }, 0},
};

TEST(FolderWatch, ReportsWhatWritersDoTable) {
    for (const auto& c : kWriterCases) {
        SCOPED_TRACE(c.what);
        lumaris::testing::TempDir dir;
        std::string folder = dir / "watched", outside = dir / "outside";
        lumaris::testing::MakeDirs(folder);
        lumaris::testing::MakeDirs(outside);
        c.prepare(folder, outside);

        Recorder recorder(folder);
        ASSERT_TRUE(recorder.WaitReady());
        c.act(folder, outside);
        // Events come in order: once the end mark is seen, everything before it has been reported.
        WriteInPlace(folder + "/zz-end", "");
        auto events = recorder.Until("zz-end", kWritten);
        ASSERT_NE(KindsFor(events, "zz-end"), 0u);
        EXPECT_EQ(KindsFor(events, "flag"), c.expected);
        for (auto& e : events) EXPECT_EQ(e.path, folder + "/" + e.name);
        EXPECT_EQ(recorder.Finish(), WatchResult::kStopped);
    }
}

struct RemadeCase {
    const char* what;
    // Takes the folder away (what stays of it, if anything, goes to gone) and puts a new one there.
    void (*replace)(const std::string& folder, const std::string& gone);
};

const RemadeCase kRemadeCases[] = {
    {"removed and made again",
     [](const std::string& f, const std::string&) {
         ASSERT_EQ(::unlink((f + "/flag").c_str()), 0);
         ASSERT_EQ(::rmdir(f.c_str()), 0);
         ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
     }},
    {"moved away and made again",
     [](const std::string& f, const std::string& gone) {
         ASSERT_EQ(::rename(f.c_str(), gone.c_str()), 0);
         ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
     }},
    {"moved away and another folder moved in",
     [](const std::string& f, const std::string& gone) {
         ASSERT_EQ(::mkdir((f + ".new").c_str(), 0700), 0);
         ASSERT_EQ(::rename(f.c_str(), gone.c_str()), 0);
         ASSERT_EQ(::rename((f + ".new").c_str(), f.c_str()), 0);
     }},
};

// The folder at the name is the one watched: once a new one is there, it is taken up (said by a lost
// events mark) and a file changed in it is reported; a folder moved away is followed no further.
TEST(FolderWatch, AFolderMadeAgainIsWatchedInItsPlaceTable) {
    for (const auto& c : kRemadeCases) {
        SCOPED_TRACE(c.what);
        lumaris::testing::TempDir dir;
        const std::string folder = dir / "Orvex", gone = dir / "gone";
        lumaris::testing::MakeDirs(folder);
        WriteInPlace(folder + "/flag", "x");
        Recorder recorder(folder);
        ASSERT_TRUE(recorder.WaitReady());
        c.replace(folder, gone);
        auto events = recorder.Until("", kOverflow);
        ASSERT_NE(KindsFor(events, "") & kOverflow, 0u) << "the new folder was not taken up";
        struct stat st {};
        if (::stat(gone.c_str(), &st) == 0) WriteInPlace(gone + "/old", "x");
        WriteInPlace(folder + "/flag", "SIGNIN");
        events = recorder.Until("flag", kWritten);
        EXPECT_NE(KindsFor(events, "flag") & kWritten, 0u);
        WriteInPlace(folder + "/zz-end", "");
        events = recorder.Until("zz-end", kWritten);
        EXPECT_EQ(KindsFor(events, "old"), 0u);
        for (auto& e : events)
            if (!e.name.empty()) EXPECT_EQ(e.path, folder + "/" + e.name);
        EXPECT_EQ(recorder.Finish(), WatchResult::kStopped);
    }
}

struct AncestorCase {
    const char* id;
    const char* what;
    const char* moved;  // the folder of the chain moved away, below the top ("" the folder itself)
    // Put at the moved folder's name before the folder is made again (nothing when empty).
    void (*meanwhile)(const std::string& at, const std::string& away);
    // The chain is walked as a person's folders are (SetWalkAs), where no link is followed.
    bool personsWalk = false;
};

const AncestorCase kAncestorCases[] = {
    {"Home", "the home moved away", "alice", nullptr},
    {"Library", "Library moved away", "alice/Library", nullptr},
    {"ApplicationSupport", "Application Support moved away", "alice/Library/Application Support", nullptr},
    {"Orvex", "Orvex moved away", "alice/Library/Application Support/Orvex", nullptr},
    {"LibraryThenALink", "Library moved away, a link to it put at its name", "alice/Library",
     [](const std::string& at, const std::string& away) { ASSERT_EQ(::symlink(away.c_str(), at.c_str()), 0); },
     true},
    {"ApplicationSupportThenAFile", "Application Support moved away, a file put at its name",
     "alice/Library/Application Support", [](const std::string& at, const std::string&) { WriteInPlace(at, "x"); }},
};

// Whichever folder from the home down is moved away, the watch says that no folder is at the path;
// what is written in the folder moved away is not reported; a link put at the name of a person's
// folder is not followed;
// once the folders are made again, the new folder is taken up (a lost-events mark) and a file written
// in it is reported.
void PrintTo(const AncestorCase& c, std::ostream* os) { *os << c.what; }

class FollowsTheFolder : public ::testing::TestWithParam<AncestorCase> {};

TEST_P(FollowsTheFolder, WhicheverFolderAboveItMovesTable) {
    const AncestorCase& c = GetParam();
    SCOPED_TRACE(c.what);
    lumaris::testing::TempDir dir;
    const std::string top = dir / "Users", relative = "alice/Library/Application Support/Orvex";
    const std::string folder = top + "/" + relative;
    const std::string moved = top + "/" + c.moved, away = moved + ".away";
    const std::string folderAway = away + relative.substr(std::string(c.moved).size());
    lumaris::testing::MakeDirs(folder);
    Recorder recorder(folder, top, {}, c.personsWalk);
    ASSERT_TRUE(recorder.WaitReady());

    ASSERT_EQ(::rename(moved.c_str(), away.c_str()), 0);
    recorder.Within([](auto& events) { return KindsFor(events, "") & kGone; },
                    "the watch to say that no folder is at " + folder);
    WriteInPlace(folderAway + "/old", "SIGNOUT");
    if (c.meanwhile) {
        c.meanwhile(moved, away);
        WriteInPlace(folderAway + "/old-through-the-name", "SIGNOUT");
        // Nothing is taken up through it: the next event is still the one of the folder made below.
        std::error_code ignored;
        std::filesystem::remove(moved, ignored);
    }
    const size_t before = recorder.Count();
    lumaris::testing::MakeDirs(folder);
    auto events = recorder.Within(
        [&](auto& all) {
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].kinds & kOverflow) return true;
            return false;
        },
        "the folder made again at " + folder + " to be taken up");
    WriteInPlace(folder + "/flag", "SIGNIN");
    events = recorder.Within([](auto& all) { return KindsFor(all, "flag") & kWritten; },
                             "the flag written in the new folder to be reported");
    EXPECT_EQ(KindsFor(events, "old"), 0u) << "a change of the folder moved away was reported";
    EXPECT_EQ(KindsFor(events, "old-through-the-name"), 0u) << "a change through the link was reported";
    for (auto& e : events)
        if (!e.name.empty()) EXPECT_EQ(e.path, folder + "/" + e.name);
    EXPECT_EQ(recorder.Finish(), WatchResult::kStopped);
}

INSTANTIATE_TEST_SUITE_P(FolderWatch, FollowsTheFolder, ::testing::ValuesIn(kAncestorCases),
                         [](const ::testing::TestParamInfo<AncestorCase>& info) { return info.param.id; });

// Run by root, a watch takes the file-system ids of the person whose folders it follows on its own
// thread (which ends with the watch): the kernel then refuses it what the person may not read.
constexpr uid_t kPerson = 1000;
void ActAsThePerson() {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::syscall(SYS_setgroups, 0, nullptr), 0);  // this thread only
    ::setfsgid(kPerson);
    ::setfsuid(kPerson);
    ASSERT_EQ(::setfsuid(static_cast<uid_t>(-1)), static_cast<int>(kPerson));
}

struct UnreadableCase {
    const char* id;
    const char* folder;  // below the top, given mode 000 for a moment
};

const UnreadableCase kUnreadableCases[] = {
    {"Library", "alice/Library"},
    {"ApplicationSupport", "alice/Library/Application Support"},
    {"Orvex", "alice/Library/Application Support/Orvex"},
};

void PrintTo(const UnreadableCase& c, std::ostream* os) {
    *os << c.folder;
}

class FollowsAnUnreadableFolder : public ::testing::TestWithParam<UnreadableCase> {};

// A folder from the home down that the person may not read for a moment (mode 000, then its mode
// back): the watch says which folder may not be read (not that the folder is gone), keeps going, takes
// the folder up again once it may be read (a lost-events mark) and reports a file written in it.
TEST_P(FollowsAnUnreadableFolder, Table) {
    const UnreadableCase& c = GetParam();
    SCOPED_TRACE(std::string(c.folder) + " made unreadable for a moment");
    lumaris::testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string top = dir / "Users", folder = top + "/alice/Library/Application Support/Orvex";
    const std::string unreadable = top + "/" + c.folder;
    lumaris::testing::MakeDirs(folder);
    if (::geteuid() == 0)
        for (std::string at = folder; at != top; at = at.substr(0, at.rfind('/')))
            ASSERT_EQ(::chown(at.c_str(), kPerson, kPerson), 0);
    struct Readable {
        std::string path;
        ~Readable() { ::chmod(path.c_str(), 0700); }  // also when the row fails: the folder can go
    } readable{unreadable};
    Recorder recorder(folder, top, ActAsThePerson);
    ASSERT_TRUE(recorder.WaitReady());

    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    auto events = recorder.Within([](auto& all) { return (KindsFor(all, "") & (kGone | kUnreadable)) != 0; },
                                  "the watch to say that " + folder + " is not watched now");
    const auto said = std::find_if(events.begin(), events.end(), [](auto& e) {
        return e.name.empty() && (e.kinds & (kGone | kUnreadable));
    });
    ASSERT_EQ(said->kinds, static_cast<uint32_t>(kUnreadable)) << "said as gone, not as unreadable";
    EXPECT_EQ(said->path, unreadable);

    const size_t before = recorder.Count();
    ASSERT_EQ(::chmod(unreadable.c_str(), 0700), 0);
    events = recorder.Within(
        [&](auto& all) {
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].kinds & kOverflow) return true;
            return false;
        },
        "the folder at " + folder + " to be taken up again once it may be read");
    WriteInPlace(folder + "/flag", "SIGNIN");
    events = recorder.Within([](auto& all) { return KindsFor(all, "flag") & kWritten; },
                             "the flag written once the folder may be read again to be reported");
    EXPECT_EQ(KindsFor(events, "") & kGone, 0u) << "said as gone";
    EXPECT_EQ(recorder.Finish(), WatchResult::kStopped) << recorder.Watch().Why();
}

INSTANTIATE_TEST_SUITE_P(FolderWatch, FollowsAnUnreadableFolder, ::testing::ValuesIn(kUnreadableCases),
                         [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.id; });

class FollowsPastAPassableFolder : public ::testing::TestWithParam<mode_t> {};

// A folder above the watched one that may be passed through but not read for a moment (0100, 0300):
// the watch goes on (a file written meanwhile is reported), and once the folder may be read again a
// lost-events mark says that what was done meanwhile may not have been looked at.
TEST_P(FollowsPastAPassableFolder, Table) {
    lumaris::testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string top = dir / "Users", folder = top + "/alice/Library/Application Support/Orvex";
    const std::string passable = top + "/alice/Library";
    lumaris::testing::MakeDirs(folder);
    if (::geteuid() == 0)
        for (std::string at = folder; at != top; at = at.substr(0, at.rfind('/')))
            ASSERT_EQ(::chown(at.c_str(), kPerson, kPerson), 0);
    struct Readable {
        std::string path;
        ~Readable() { ::chmod(path.c_str(), 0700); }
    } readable{passable};
    Recorder recorder(folder, top, ActAsThePerson);
    ASSERT_TRUE(recorder.WaitReady());

    ASSERT_EQ(::chmod(passable.c_str(), GetParam()), 0);
    WriteInPlace(folder + "/flag", "SIGNIN");
    recorder.Within([](auto& all) { return KindsFor(all, "flag") & kWritten; },
                    "the flag written while " + passable + " may only be passed to be reported");
    const size_t before = recorder.Count();
    ASSERT_EQ(::chmod(passable.c_str(), 0700), 0);
    const auto events = recorder.Within(
        [&](auto& all) {
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].kinds & kOverflow) return true;
            return false;
        },
        "the lost-events mark once " + passable + " may be read again");
    EXPECT_EQ(KindsFor(events, "") & (kGone | kUnreadable), 0u);
    EXPECT_EQ(recorder.Finish(), WatchResult::kStopped) << recorder.Watch().Why();
}

INSTANTIATE_TEST_SUITE_P(FolderWatch, FollowsPastAPassableFolder, ::testing::Values(mode_t{0100}, mode_t{0300}),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                             return info.param == 0100 ? std::string("Mode0100") : std::string("Mode0300");
                         });

struct LinkCase {
    const char* id;
    const char* what;
    // Made in the temporary folder before the watch: folders, then the link and what it names.
    const char* folders;
    const char* link;
    const char* target;
    bool watched;  // the watch starts and reports a file written in the folder
    // The chain is walked inside SetWalkAs, as root's watch walks a person's folders.
    bool personsWalk = false;
    uid_t linkOwner = static_cast<uid_t>(-1);  // another user's link (root only); -1: the test's user's
    // Not watched: what Why says after "<the link's path> is a link of <its owner>'s".
    const char* why = "";
};

const LinkCase kLinkCases[] = {
    {"TopIsALink", "the folder followed from is a link", "RealUsers/alice/Library/Orvex", "Users", "RealUsers", true},
    {"BelowTheTopIsALink", "a folder below the one followed from is this user's link, walked as itself",
     "Elsewhere/alice/Library/Orvex", "Users/alice", "../Elsewhere/alice", true},
    {"TheFolderIsALink", "the watched folder is this user's link, walked as itself", "Users/alice/Library/Real",
     "Users/alice/Library/Orvex", "Real", true},
    {"BelowTheTopIsALinkInAPersonsFolders", "a folder below the one followed from is a link in a person's folders",
     "Elsewhere/alice/Library/Orvex", "Users/alice", "../Elsewhere/alice", false, true, static_cast<uid_t>(-1),
     ", not followed in a person's folders"},
    {"TheFolderIsALinkInAPersonsFolders", "the watched folder is a link in a person's folders",
     "Users/alice/Library/Real", "Users/alice/Library/Orvex", "Real", false, true, static_cast<uid_t>(-1),
     ", not followed in a person's folders"},
    {"TheFolderIsAnotherUsersLink", "the watched folder is another user's link", "Users/alice/Library/Real",
     "Users/alice/Library/Orvex", "Real", false, false, 2002, ": "},
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.what; }

class FollowsFromALink : public ::testing::TestWithParam<LinkCase> {};

std::string OwnerText(uid_t uid) {
    return uid == 0 ? std::string("root's") : "uid " + std::to_string(uid) + "'s";
}

// The folder followed from (and those above it) is taken through its links once, as the watch
// starts: the watch starts, and reports by the path it was given. A link below it is followed as the
// walks follow one, where the folders are walked as this process itself: this user's or root's. A link
// in a person's folders, or another user's, is not followed: the run ends at once and says which
// folder is a link, whose, and why.
TEST_P(FollowsFromALink, Table) {
    const LinkCase& c = GetParam();
    SCOPED_TRACE(c.what);
    if (c.linkOwner != static_cast<uid_t>(-1) && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
    lumaris::testing::TempDir dir;
    if (c.linkOwner != static_cast<uid_t>(-1)) ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string top = dir / "Users", folder = top + "/alice/Library/Orvex";
    lumaris::testing::MakeDirs(dir / c.folders);
    lumaris::testing::MakeDirs(dir / "Users");
    if (std::string(c.link) == "Users") ASSERT_EQ(::rmdir(top.c_str()), 0);
    const std::string link = dir / c.link;
    ASSERT_EQ(::symlink(c.target, link.c_str()), 0);
    const uid_t linkOwner = c.linkOwner != static_cast<uid_t>(-1) ? c.linkOwner : ::geteuid();
    if (c.linkOwner != static_cast<uid_t>(-1)) ASSERT_EQ(::lchown(link.c_str(), linkOwner, linkOwner), 0);
    FolderWatch watch(folder, top);
    if (c.personsWalk) watch.SetWalkAs([](const std::function<void()>& walk) {
        walk();
        return true;
    });
    std::mutex mutex;
    std::vector<FolderEvent> events;
    auto result = std::async(std::launch::async, [&] {
        return watch.Run(
            [&](const FolderEvent& e) {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(e);
            },
            [&] { WriteInPlace(folder + "/flag", "SIGNIN"); });
    });
    if (c.watched) {
        auto flagReported = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return (KindsFor(events, "flag") & kWritten) != 0;
        };
        lumaris::testing::WaitUntilQuietly(
            [&] { return flagReported() || result.wait_for(0s) == std::future_status::ready; }, kEventBound);
        const bool reported = flagReported();
        watch.Stop();
        const WatchResult ended = lumaris::testing::GetWithin(result, "the watch's run to return");
        ASSERT_TRUE(reported) << "gave up waiting for the flag written in " << folder << " to be reported (run ended "
                              << (ended == WatchResult::kStopped ? "by the stop" : "by itself: " + watch.Why()) << ")";
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& e : events)
            if (!e.name.empty()) EXPECT_EQ(e.path, folder + "/" + e.name);
    } else {
        if (result.wait_for(kEventBound) != std::future_status::ready) watch.Stop();
        ASSERT_EQ(lumaris::testing::GetWithin(result, "the watch's run to end by itself"), WatchResult::kCannotWatch);
        EXPECT_EQ(watch.Why().rfind(link + " is a link of " + OwnerText(linkOwner) + c.why, 0), 0u) << watch.Why();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(KindsFor(events, "flag"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(FolderWatch, FollowsFromALink, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.id; });

// With the folder gone and its parent too, nothing can say when a folder is back: the run ends.
TEST(FolderWatch, FolderAndItsParentGoneEndsTheRun) {
    lumaris::testing::TempDir dir;
    const std::string parent = dir / "parent", folder = parent + "/Orvex";
    lumaris::testing::MakeDirs(folder);
    FolderWatch watch(folder);
    auto result = std::async(std::launch::async, [&] {
        return watch.Run([](const FolderEvent&) {}, [&] {
            ASSERT_EQ(::rmdir(folder.c_str()), 0);
            ASSERT_EQ(::rmdir(parent.c_str()), 0);
        });
    });
    const bool ended = result.wait_for(kHang) == std::future_status::ready;
    if (!ended) watch.Stop();
    ASSERT_TRUE(ended);
    EXPECT_EQ(result.get(), WatchResult::kCannotWatch);
}

TEST(FolderWatch, ReportsInTheOrderOfTheChanges) {
    lumaris::testing::TempDir dir;
    Recorder recorder(dir.Path());
    ASSERT_TRUE(recorder.WaitReady());
    for (const char* name : {"a", "b", "c"}) WriteInPlace(dir / name, name);
    auto events = recorder.Until("c", kWritten);
    std::vector<std::string> written;
    for (auto& e : events)
        if (e.kinds & kWritten) written.push_back(e.name);
    EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(FolderWatch, MissingFolderOrFileDoesNotStart) {
    lumaris::testing::TempDir dir;
    lumaris::testing::WriteFile(dir / "file", "x");
    const struct {
        std::string folder;
        std::string why;
    } rows[] = {{dir / "missing", dir / "missing is not there"},
                {dir / "file", dir / "file is not a folder"},
                {std::string(), "no folder was given"}};
    for (const auto& row : rows) {
        FolderWatch watch(row.folder);
        bool ready = false, reported = false;
        EXPECT_EQ(watch.Run([&](const FolderEvent&) { reported = true; }, [&] { ready = true; }),
                  WatchResult::kCannotWatch)
            << row.folder;
        EXPECT_EQ(watch.Why(), row.why);
        EXPECT_FALSE(ready);
        EXPECT_FALSE(reported);
    }
}

TEST(FolderWatch, StopBeforeRunIsKept) {
    lumaris::testing::TempDir dir;
    FolderWatch watch(dir.Path());
    watch.Stop();
    watch.Stop();
    bool ready = false;
    EXPECT_EQ(watch.Run([](const FolderEvent&) {}, [&] { ready = true; }), WatchResult::kStopped);
    EXPECT_FALSE(ready);
    EXPECT_TRUE(watch.StopRequested());
    // Still in force for a later run.
    EXPECT_EQ(watch.Run([](const FolderEvent&) {}), WatchResult::kStopped);
}

TEST(FolderWatch, StopFromInsideTheCallbackEndsTheRun) {
    lumaris::testing::TempDir dir;
    FolderWatch watch(dir.Path());
    int seen = 0;
    auto result = std::async(std::launch::async, [&] {
        return watch.Run(
            [&](const FolderEvent&) {
                ++seen;
                watch.Stop();
            },
            [&] {
                // Two changes in one batch: the stop ends the batch after the first.
                WriteInPlace(dir / "one", "1");
                WriteInPlace(dir / "two", "2");
            });
    });
    ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(result.get(), WatchResult::kStopped);
    EXPECT_EQ(seen, 1);
}

// A stop at any moment (before the run, while the watch is being set up, while it waits) ends the run.
TEST(FolderWatch, StopRacesWithRunRepeated) {
    lumaris::testing::TempDir dir;
    for (int i = 0; i < 300; ++i) {
        FolderWatch watch(dir.Path());
        std::promise<void> go;
        auto started = go.get_future().share();
        auto result = std::async(std::launch::async, [&, started] {
            started.wait();
            return watch.Run([](const FolderEvent&) {});
        });
        std::thread stopper([&, started] {
            started.wait();
            for (int spin = 0; spin < i % 50; ++spin) std::this_thread::yield();
            watch.Stop();
        });
        go.set_value();
        stopper.join();
        ASSERT_EQ(result.wait_for(kHang), std::future_status::ready) << "round " << i;
        EXPECT_EQ(result.get(), WatchResult::kStopped);
    }
}

// Builds inotify records as the kernel lays them out.
struct Records {
    std::vector<char> bytes;
    void add(uint32_t mask, const std::string& name, uint32_t padded = 0) {
        uint32_t len = name.empty() ? 0 : std::max<uint32_t>(padded, static_cast<uint32_t>(name.size() + 1));
        inotify_event e{};
        e.wd = 1;
        e.mask = mask;
        e.len = len;
        const char* p = reinterpret_cast<const char*>(&e);
        bytes.insert(bytes.end(), p, p + sizeof e);
        std::vector<char> field(len, '\0');
        if (len) std::memcpy(field.data(), name.data(), std::min<size_t>(name.size(), len));
        bytes.insert(bytes.end(), field.begin(), field.end());
    }
};

TEST(FolderWatchParse, RecordsToEventsTable) {
    Records r;
    r.add(IN_CLOSE_WRITE, "flag", 16);       // name padded with zero bytes
    r.add(IN_CREATE | IN_ISDIR, "sub");      // folder: dropped
    r.add(IN_DELETE, "gone");                // not of interest
    r.add(IN_Q_OVERFLOW, "");                // lost events
    r.add(IN_MOVED_TO | IN_ATTRIB, ".orvexstatusnotification");
    r.add(IN_IGNORED, "");                   // watch removed: nothing to report
    std::vector<FolderEvent> events;
    detail::ParseEvents(r.bytes.data(), r.bytes.size(), "/w", [&](const FolderEvent& e) { events.push_back(e); });
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "flag");
    EXPECT_EQ(events[0].path, "/w/flag");
    EXPECT_EQ(events[0].kinds, kWritten);
    EXPECT_EQ(events[1].kinds, kOverflow);
    EXPECT_EQ(events[1].name, "");
    EXPECT_EQ(events[2].path, "/w/.orvexstatusnotification");
    EXPECT_EQ(events[2].kinds, kMovedIn | kAttributesChanged);
}

TEST(FolderWatchParse, TruncatedRecordIsDropped) {
    Records r;
    r.add(IN_CLOSE_WRITE, "a");
    r.add(IN_CLOSE_WRITE, "bbbbbbbb", 32);
    std::vector<FolderEvent> events;
    detail::ParseEvents(r.bytes.data(), r.bytes.size() - 8, "/w", [&](const FolderEvent& e) { events.push_back(e); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "a");
}

}  // namespace
}  // namespace lumaris::platform::fsevents
