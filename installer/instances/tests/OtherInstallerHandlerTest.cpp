/*
 * Checks how two running installer copies settle over a named pipe which of them goes on. The
 * listening copy tells a newcomer its product and progress, and the newcomer either hands over to
 * it and ends, or shows an error when the product differs or no answer comes. Some tests play one
 * side with a bare bridge on the handler's pipe name, others start real handlers for both. What a
 * handler does is seen through a fake host that records its calls, so tests wait for a number of
 * notes before they look at notes or events.
 */
#include "installer/instances/OtherInstallerHandler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include "foundation/XmlDocument.h"
#include "platform/folders/Profile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace {

using Attributes = OtherInstallerHost::Attributes;
// This is only an upper limit: the waits end as soon as their condition holds, so it costs time
// only in a failing test.
constexpr auto kPatience = std::chrono::seconds(20);

// Calls can arrive from a handler's own thread while the test reads, so notes and events are
// guarded by one mutex and handed out as copies. The host must outlive the handlers that hold its
// pointer.
class FakeHost : public OtherInstallerHost {
public:
    std::string sap = "KQWQ";
    // The text is in seconds. A test that needs another value sets it before it creates the
    // handler.
    std::string waitText = "300";

    std::string sapCode() override { return sap; }
    std::string installerWaitTimeText() override { return waitText; }
    std::string currentPageName() override { return "MAIN_SCREEN"; }
    uint32_t progressPercent() override { return 42; }
    void sendMessageToView(const std::string& name, const std::string& data) override { Note("view " + name + "|" + data); }
    void bringWindowToFront() override { Note("front"); }
    void terminateWorkflow() override { Note("terminate"); }
    void showError(int code, int buttons, const std::string& detail) override {
        Note("error " + std::to_string(code) + " " + std::to_string(buttons) + " " + detail);
    }
    // The event and its note are added under one lock, so whoever sees the note also finds the
    // event. Note() is not used because it locks the same mutex, which is not recursive.
    void sendInstallerRunningEvent(const std::string& value, const Attributes& attributes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({value, attributes});
        notes_.push_back("event " + value);
        changed_.notify_all();
    }
    // The list mixes names that belong in the error report with some that do not: "bash" and "x"
    // must be missing from the trn.product text.
    std::vector<std::string> runningProcessNames() override {
        return {"Lumaris Installer", "bash", "Orvex Helper", "SET-UP tool", "x"};
    }

    // Waits until `count` notes were made; the notes so far.
    std::vector<std::string> WaitForNotes(size_t count) {
        // On a timeout this returns what there is, so callers check the size before indexing. More
        // notes than asked for can come back too, and a count of 0 returns at once.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return notes_.size() >= count; });
        return notes_;
    }
    std::vector<std::pair<std::string, Attributes>> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void Note(const std::string& note) {
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(note);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> notes_;
    std::vector<std::pair<std::string, Attributes>> events_;
};

class OtherInstallerTest : public ::testing::Test {
protected:
    // The pipes live in the profile's /tmp, so the folder has to exist before a test starts a
    // handler. The profile member is already constructed when this body runs.
    OtherInstallerTest() { lumaris::testing::MakeDirs(profile_.Root() + "/tmp"); }

    // Reads the next message (not the empty one) within the test's patience.
    static bool Next(CommBridge& bridge, CommBridgeMessage& message) {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < end) {
            // Zero means a message was read and a negative result means the channel failed.
            // Anything else means nothing has arrived yet, so the loop pauses and tries again.
            const int32_t r = bridge.Read(message);
            if (r == 0) return true;
            if (r < 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static int32_t Send(CommBridge& bridge, uint32_t type, const std::string& text) {
        CommBridgeMessage message;
        message.type = type;
        message.id = CommBridge::kDefaultId;
        message.data = text;
        return bridge.Write(message);
    }

    // Members are destroyed in reverse order, so the host goes before the profile; handlers are
    // locals of the tests and are gone before both.
    lumaris::testing::ProfileScope profile_;
    FakeHost host_;
};

TEST_F(OtherInstallerTest, WaitTimeComesFromTheConfigurationWithinItsBounds) {
    // Empty, non-numeric and negative texts give the default of 300 seconds. Values above 600
    // seconds are cut to 600: "601" gives 600000 ms, and so does the twenty-digit number, which
    // does not fit into 64 bits.
    const std::pair<const char*, uint64_t> cases[] = {{"300", 300000}, {"", 300000},     {"abc", 300000},
                                                      {"5", 5000},     {"600", 600000},  {"601", 600000},
                                                      {"-5", 300000},  {"99999999999999999999", 600000}};
    for (const auto& [text, ms] : cases) {
        host_.waitText = text;
        OtherInstallerHandler handler(&host_);
        EXPECT_EQ(handler.getInstallerWaitTimeMs(), ms) << text;
    }
}

TEST_F(OtherInstallerTest, RunningCopyTellsEachLateCopyItsProductAndComesToTheFront) {
    OtherInstallerHandler handler(&host_);
    ASSERT_TRUE(handler.start(OtherInstallerHandler::kModeListening));
    EXPECT_EQ(handler.sendPacket(1, "x"), -4);  // nothing connected yet

    // The second round shows that the handler listens again after a peer has left; it is never
    // restarted in between.
    for (int copy = 0; copy < 2; ++copy) {
        CommBridge late;
        // Mode 3 is the late copy's side of the bridge; the running copy's side is opened with
        // mode 1 in PlayRunningCopy.
        ASSERT_EQ(late.initCommBridge(3, OtherInstallerHandler::kPipeName, true, 20000), 0) << copy;
        CommBridgeMessage active;
        ASSERT_TRUE(Next(late, active)) << copy;
        EXPECT_EQ(active.type, 1u);
        XmlDocument doc;
        doc.Create();
        ASSERT_TRUE(doc.LoadString(active.data)) << active.data;
        std::string sap, page, progress, elapsed;
        EXPECT_TRUE(doc.SelectValue("/activeMsg/sapCode", sap));
        EXPECT_TRUE(doc.SelectValue("/activeMsg/pageName", page));
        EXPECT_TRUE(doc.SelectValue("/activeMsg/progress", progress));
        EXPECT_TRUE(doc.SelectValue("/activeMsg/timeElapsed", elapsed));
        doc.Destroy();
        EXPECT_EQ(sap, "KQWQ");
        EXPECT_EQ(page, "MAIN_SCREEN");
        EXPECT_EQ(progress, "42");
        // The elapsed time depends on the clock, so only its presence is checked.
        EXPECT_FALSE(elapsed.empty());

        ASSERT_EQ(Send(late, OtherInstallerHandler::kPacketFocus, ""), 0);
        // Notes add up over the rounds, two for each copy: the second round waits for four and
        // looks at indexes 2 and 3.
        auto notes = host_.WaitForNotes(2 * (copy + 1));
        ASSERT_EQ(notes.size(), 2u * (copy + 1));
        EXPECT_EQ(notes[2 * copy], "view showSameInstallerAlreadyRunningExperience|");
        EXPECT_EQ(notes[2 * copy + 1], "front");
        // The late copy goes away; the running copy waits for the next one.
        late.closeBridge();
    }
}

TEST_F(OtherInstallerTest, RunningCopyStopsListeningOnceItsWaitTimeIsUsed) {
    // With no wait time the running copy gives up listening, so the late copy finds nobody to
    // connect to.
    host_.waitText = "0";
    {
        OtherInstallerHandler running(&host_);
        ASSERT_TRUE(running.start(OtherInstallerHandler::kModeListening));
        OtherInstallerHandler late(&host_);
        // The late copy cannot succeed here, so one second keeps the failing connection short.
        late.setConnectTimeoutMs(1000);
        ASSERT_TRUE(late.start(OtherInstallerHandler::kModeNotifying));
        auto notes = host_.WaitForNotes(2);
        // Both handlers report to the same host, so exactly two notes also means that the running
        // copy reported nothing.
        ASSERT_EQ(notes.size(), 2u);
        EXPECT_EQ(notes[0], "error 81 1 BootsrapperLockAcquireFailed");
        EXPECT_EQ(notes[1], "event no-response");
    }
    const auto events = host_.Events();
    ASSERT_EQ(events.size(), 1u);
    // The quantity repeats the configured wait time, here "0" and "300" in the tests that keep the
    // default. The product lists the matching process names, joined with " | ".
    EXPECT_EQ(events[0].second, (Attributes{{"event.error_code", "81"},
                                             {"event.error_type", "voz"},
                                             {"event.error_desc", "commBridgeInitFailed"},
                                             {"qwi.sub_error_code", "4"},
                                             {"trn.quantity", "0"},
                                             {"trn.product", "Lumaris Installer | Orvex Helper | SET-UP tool"}}));
}

// True once a descriptor of this process holds the FIFO open for writing.
bool OpenForWriting(const std::string& path) {
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        char target[4096];
        // readlink adds no terminating zero, so the string is built from the returned length. A
        // descriptor that was closed in the meantime gives -1 and is skipped.
        const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof(target) - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        std::string flags;
        // The file holds pairs of key and value, and the flags are octal. The lowest two bits are
        // the access mode, where 1 is write-only: 0100001 & 3 gives 1, while a read end gives 0.
        while (info >> key >> flags) {
            if (key == "flags:" && (std::stoul(flags, nullptr, 8) & 3u) == 1u) return true;
        }
    }
    return false;
}

// The test plays the running copy: it waits for the late copy, sends one active message and hands
// back what the late copy sends. Closing at once waits until the late copy's side is fully open,
// so that the channel ends after the connection rather than during it.
std::future<std::vector<CommBridgeMessage>> PlayRunningCopy(const std::string& active, bool closeAtOnce) {
    // The texts are captured by value because the task can outlive the caller's arguments. The
    // future's destructor waits for the task, so a test cannot leave it running.
    return std::async(std::launch::async, [active, closeAtOnce] {
        std::vector<CommBridgeMessage> got;
        CommBridge running;
        if (running.initCommBridge(1, OtherInstallerHandler::kPipeName, true, 20000) != 0) return got;
        if (closeAtOnce) {
            // The links under /proc/self/fd show resolved paths, so the name is made canonical
            // before it is compared. The FIFO has to exist for that, which is why this follows the
            // successful open.
            const std::string in = std::filesystem::canonical(
                lumaris::platform::Profile::Current()->SystemPath("/tmp") + "/" +
                OtherInstallerHandler::kPipeName + "_IN");
            const auto end = std::chrono::steady_clock::now() + kPatience;
            while (!OpenForWriting(in) && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else {
            CommBridgeMessage message;
            message.type = OtherInstallerHandler::kPacketActive;
            message.id = CommBridge::kDefaultId;
            message.data = active;
            running.Write(message);
            const auto end = std::chrono::steady_clock::now() + kPatience;
            while (std::chrono::steady_clock::now() < end) {
                CommBridgeMessage in;
                const int32_t r = running.Read(in);
                if (r < 0) break;
                if (r == 0) {
                    // The closing notice is stored before the loop ends, so a caller can tell a
                    // peer that left without a word from one that sent something first.
                    got.push_back(in);
                    if (in.type == CommBridge::kNoticeType) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        running.closeBridge();
        return got;
    });
}

TEST_F(OtherInstallerTest, LateCopyHandsOverOrShowsTheErrorByProduct) {
    const std::string xmlSame =
        "<activeMsg><sapCode>KQWQ</sapCode><pageName>WELCOME_SCREEN</pageName><progress>7</progress>"
        "<timeElapsed>12</timeElapsed></activeMsg>";
    const std::string xmlOther =
        "<activeMsg><sapCode>ABCD</sapCode><pageName>MAIN_SCREEN</pageName><progress>70</progress>"
        "<timeElapsed>3</timeElapsed></activeMsg>";
    struct Case {
        const char* what;
        std::string active;
        bool same;
        Attributes attributes;
    };
    const Case cases[] = {
        {"same product", xmlSame, true,
         {{"event.pagename", "WELCOME_SCREEN"}, {"event.count", "7"}, {"trn.number", "12"}, {"trn.quantity", "300"}}},
        {"bare product code", "KQWQ", true, {{"trn.quantity", "300"}}},
        {"different product", xmlOther, false,
         {{"event.pagename", "MAIN_SCREEN"},
          {"event.count", "70"},
          {"trn.number", "3"},
          {"trn.quantity", "300"},
          {"event.error_code", "81"},
          {"event.error_type", "voz"},
          {"event.error_desc", "ABCD"}}},
    };
    for (const auto& c : cases) {
        // A new host for each case lets the count of notes start at zero.
        FakeHost host;
        auto running = PlayRunningCopy(c.active, false);
        {
            OtherInstallerHandler late(&host);
            ASSERT_TRUE(late.start(OtherInstallerHandler::kModeNotifying));
            auto notes = host.WaitForNotes(2);
            ASSERT_EQ(notes.size(), 2u) << c.what;
            // The order matters as well: the same product reports its event before it ends the
            // workflow, a different one shows the error before it reports.
            if (c.same) {
                EXPECT_EQ(notes, (std::vector<std::string>{"event same-product", "terminate"})) << c.what;
            } else {
                EXPECT_EQ(notes, (std::vector<std::string>{"error 81 1 BootsrapperLockAcquireFailed",
                                                           "event different-product"}))
                    << c.what;
            }
            EXPECT_EQ(host.Events()[0].second, c.attributes) << c.what;
        }
        auto got = lumaris::testing::GetWithin(running, "the running copy played by the test to end its channel");
        ASSERT_FALSE(got.empty()) << c.what;
        // The same product must send an empty focus packet first. For a different product the
        // first thing to arrive is the closing notice, which proves that no focus request was
        // sent.
        if (c.same) {
            EXPECT_EQ(got[0].type, OtherInstallerHandler::kPacketFocus) << c.what;
            EXPECT_EQ(got[0].data, "") << c.what;
        } else {
            EXPECT_EQ(got[0].type, CommBridge::kNoticeType) << c.what;
        }
    }
}

TEST_F(OtherInstallerTest, LateCopyReportsAChannelThatEndsWithoutAnAnswer) {
    // The text is empty because closing at once never sends it.
    auto running = PlayRunningCopy("", true);
    {
        OtherInstallerHandler late(&host_);
        ASSERT_TRUE(late.start(OtherInstallerHandler::kModeNotifying));
        auto notes = host_.WaitForNotes(2);
        ASSERT_EQ(notes.size(), 2u);
        EXPECT_EQ(notes[0], "error 81 1 BootsrapperLockAcquireFailed");
        EXPECT_EQ(notes[1], "event no-response");
    }
    lumaris::testing::GetWithin(running, "the running copy played by the test to end its channel");
    const auto events = host_.Events();
    ASSERT_EQ(events.size(), 1u);
    // The connection had been made here, so the description differs from the
    // "commBridgeInitFailed" of a failed connect, and the sub error code is empty.
    EXPECT_EQ(events[0].second.at("event.error_desc"), "commBridgeIPCFailed");
    EXPECT_EQ(events[0].second.at("qwi.sub_error_code"), "");
}

TEST_F(OtherInstallerTest, DestroyingAWaitingHandlerReportsNothing) {
    for (int mode : {OtherInstallerHandler::kModeListening, OtherInstallerHandler::kModeNotifying}) {
        OtherInstallerHandler handler(&host_);
        // With ten minutes to connect, the wait cannot run out by itself; the destructor at the
        // end of each round has to break it off without reporting an error.
        handler.setConnectTimeoutMs(600000);
        ASSERT_TRUE(handler.start(mode));
    }
    // A count of 0 does not wait, which is enough because both handlers are already destroyed.
    EXPECT_TRUE(host_.WaitForNotes(0).empty());
}

}  // namespace
