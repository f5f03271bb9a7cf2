// The install helper connection: tokens, the hand-shake against a helper played in process, its
// waits on a fake clock, and the checks that refuse a helper before it is started.
#include "installer/instances/InstallHelperInterface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "installer/app/ApplicationContext.h"
#include "installer/instances/tests/InstallHelperPeer.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "testing/support/ProfileScope.h"

namespace fs = std::filesystem;

namespace {

constexpr std::time_t kFixedTime = 1772600819;  // 2026-03-04 05:06:59 UTC

std::string NewPipe() {
    std::string guid;
    OOBEUtils::CreateGUID(guid);
    return guid;
}

// Gives each test its own profile and a helper connection with a fixed time. helper_ is declared
// last and so destroyed first, while the members that its timing callbacks refer to still exist.
class InstallHelperTest : public ::testing::Test {
protected:
    InstallHelperTest() {
        fs::create_directories(profile_.Root() + "/tmp");
        // Tokens depend on the time, so it has to stand still for them to match the digests
        // written in the tests.
        timing_.now = [] { return kFixedTime; };
        helper_.setTiming(timing_);
    }

    // A fake clock for the waits: a pause only adds to slept_. With fromAuth, slept_ counts from
    // the AUTH message on (its tokens read the time), and the pauses before it are real.
    void UseFakeClock(bool fromAuth) {
        // Starts from a copy of timing_, so only the clock and the pauses are replaced.
        InstallHelperTiming timing = timing_;
        authSent_ = false;
        timing.now = [this, fromAuth] {
            // Each reading of the time sets the count back to zero, so what remains is the waiting
            // done after the AUTH tokens were made.
            if (fromAuth) slept_ = std::chrono::milliseconds(0);
            authSent_ = true;
            return kFixedTime;
        };
        timing.sleep = [this, fromAuth](std::chrono::milliseconds d) {
            // The peer needs real time to deliver its SYNC. With pauses that only count, the hour
            // allowed for it could be used up before the peer had run at all.
            if (fromAuth && !authSent_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            slept_ += d;
        };
        helper_.setTiming(timing);
    }

    lumaris::testing::ProfileScope profile_;
    InstallHelperTiming timing_;
    std::chrono::milliseconds slept_{0};
    bool authSent_ = false;
    InstallHelperInterface helper_;
};

// Compares both tokens with fixed digests for two pairs of words. The ABCDE and XYZ digests return
// in the hand-shake test, which uses the same words and time.
TEST_F(InstallHelperTest, TokensFromTheWordsAndTheMinute) {
    struct Row {
        const char* prefix;
        const char* suffix;
        const char* md5;
        const char* sha256;
    };
    const Row rows[] = {
        {"ORVEX", "IHK", "4dc2374c8edaea65a1985924c3dca2bb",
         "d118301d1fe53bed734024486c321188fc0383b00bd4704ce07ec5159acb8970"},
        {"ABCDE", "XYZ", "0f2992d0f3f91d8ae3beee2ad720a343",
         "ac15fba7581cb8bc7d2954bb5758295ec8ac45bd5328e5b3e93bf7d718e2ee80"},
    };
    // The stamp is day, month and year, then hour and minute. The 59 seconds are dropped, so
    // tokens stay the same within one minute; the zero time shows that fields are padded.
    EXPECT_EQ(InstallHelperInterface::tokenTimeStamp(kFixedTime), "04032026:05:06");
    EXPECT_EQ(InstallHelperInterface::tokenTimeStamp(0), "01011970:00:00");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.prefix);
        std::string token, token2;
        InstallHelperInterface::computeTokens(row.prefix, row.suffix, kFixedTime, token, token2);
        EXPECT_EQ(token, row.md5);
        EXPECT_EQ(token2, row.sha256);
    }
}

// Five capitals and three capitals are accepted. Empty words, lower-case letters and wrong lengths
// give the built-in pair. The bad rows are wrong in both words, so they do not show what happens
// when only one is bad.
TEST_F(InstallHelperTest, WordsComeFromTheConfigurationWhenWellFormed) {
    ConfigXml& config = ApplicationContext::getInstance()->config;
    struct Row {
        const char* prefix;
        const char* suffix;
        const char* wantPrefix;
        const char* wantSuffix;
    };
    const Row rows[] = {
        {"", "", "ORVEX", "IHK"},
        {"ABCDE", "XYZ", "ABCDE", "XYZ"},
        {"abcde", "XY", "ORVEX", "IHK"},
        {"ABCDEF", "XYZ1", "ORVEX", "IHK"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.prefix);
        config.setValue("installHelperTokenPrefix", row.prefix);
        config.setValue("installHelperTokenSuffix", row.suffix);
        ModuleLogCapture log;
        std::string prefix, suffix;
        InstallHelperInterface::tokenWords(prefix, suffix);
        EXPECT_EQ(prefix, row.wantPrefix);
        EXPECT_EQ(suffix, row.wantSuffix);
        for (const auto& line : log.All()) {
            // An empty prefix would be found in every line, so the first row searches for a
            // control character instead.
            EXPECT_EQ(line.message.find(row.prefix[0] ? row.prefix : "\x01"), std::string::npos) << line.message;
        }
    }
}

// Plays the whole exchange with a peer that answers well, then sends over the same channel again
// to show that it stayed open after the hand-shake.
TEST_F(InstallHelperTest, HandshakeSendsAuthAndKeepsTheChannelForReinit) {
    ApplicationContext::getInstance()->config.setValue("installHelperTokenPrefix", "ABCDE");
    ApplicationContext::getInstance()->config.setValue("installHelperTokenSuffix", "XYZ");
    const std::string pipe = NewPipe();
    ModuleLogCapture log;
    HelperPeer peer(pipe, {});
    ASSERT_TRUE(helper_.initCommunicationChannel(pipe));
    // The peer takes messages on its own side, so the test waits for the first one before looking
    // at it.
    ASSERT_TRUE(peer.waitForReceived(1));

    const auto auth = MessageFields(peer.received()[0]);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"msgId", "AUTH"},
        {"token", "0f2992d0f3f91d8ae3beee2ad720a343"},
        {"pid", std::to_string(::getpid())},
        {"token2", "ac15fba7581cb8bc7d2954bb5758295ec8ac45bd5328e5b3e93bf7d718e2ee80"},
    };
    // Lists of pairs are compared, so the order of the fields counts as well as their values.
    EXPECT_EQ(auth, want);

    // An empty pipe name is refused and must not be sent: the count of two below covers only AUTH
    // and the REINIT with a name.
    EXPECT_FALSE(helper_.sendReinitPacket(""));
    EXPECT_TRUE(helper_.sendReinitPacket("next-pipe"));
    ASSERT_TRUE(peer.waitForReceived(2));
    EXPECT_EQ(peer.received().size(), 2u);
    const std::vector<std::pair<std::string, std::string>> reinit = {{"msgId", "REINIT"}, {"pipeName", "next-pipe"}};
    EXPECT_EQ(MessageFields(peer.received()[1]), reinit);

    // Neither the words nor the tokens reach the log.
    for (const auto& line : log.All()) {
        // The tokens are searched by their first eight digits, so a shortened token in the log is
        // caught too.
        for (const char* secret : {"ABCDE", "XYZ", "0f2992d0", "ac15fba7"})
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
    helper_.closeChannel();
}

// Each script changes one thing in the peer's default behaviour, which passes the hand-shake, so a
// row's result comes from that change alone. One row, despite the test's name, is expected to
// succeed.
TEST_F(InstallHelperTest, AnswersThatFailTheHandshake) {
    struct Row {
        const char* name;
        HelperPeer::Script script;
        bool ok;
        std::vector<std::pair<int, std::string>> lines;
    };
    auto resp = [](const std::string& inner) { return "<msg><msgId>AUTH_RESP</msgId>" + inner + "</msg>"; };
    HelperPeer::Script lowerSync;
    lowerSync.sync = "<msg><msgId>sync</msgId></msg>";
    HelperPeer::Script notXml;
    notXml.sync = "SYNC";
    HelperPeer::Script noSign;
    noSign.authResp = resp("<eStatus>true</eStatus>");
    HelperPeer::Script capitalFalse;
    // Accepted: the capital F keeps this from counting as the "false" that means not elevated.
    capitalFalse.authResp = resp("<eStatus>False</eStatus><signStatus>true</signStatus>");
    HelperPeer::Script notElevated;
    notElevated.authResp = resp("<eStatus>false</eStatus><signStatus>true</signStatus>");
    HelperPeer::Script notGenuine;
    notGenuine.authResp = resp("<eStatus>true</eStatus><signStatus>false</signStatus>");
    HelperPeer::Script wrongId;
    // Both states are good here, so the wrong msgId is what must fail.
    wrongId.authResp = "<msg><msgId>AUTH</msgId><eStatus>true</eStatus><signStatus>true</signStatus></msg>";
    HelperPeer::Script goesAway;
    goesAway.closeAfterAuth = true;

    const Row rows[] = {
        {"lower-case SYNC", lowerSync, false, {{40, "Validation of SYNC pkt failed!"}}},
        {"SYNC not XML", notXml, false, {{40, "Validation of SYNC pkt failed!"}}},
        {"no signStatus", noSign, false, {{40, "Validation of AUTH_RESP pkt failed"}}},
        {"eStatus False", capitalFalse, true, {}},
        {"not elevated", notElevated, false,
         {{40, "Install Helper is not elevated"}, {40, "Validation of AUTH_RESP pkt failed"}}},
        {"not genuine", notGenuine, false,
         {{40, "Install Helper is not genuine"}, {40, "Validation of AUTH_RESP pkt failed"}}},
        {"wrong answer", wrongId, false, {{40, "Validation of AUTH_RESP pkt failed"}}},
        // The bridge's notice arrives as the answer: no ten-minute wait.
        {"helper goes away", goesAway, false, {{40, "Validation of AUTH_RESP pkt failed"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModuleLogCapture log;
        const std::string pipe = NewPipe();
        HelperPeer peer(pipe, row.script);
        EXPECT_EQ(helper_.initCommunicationChannel(pipe), row.ok);
        for (const auto& [level, text] : row.lines) EXPECT_TRUE(log.Has(level, text)) << text;
        // The refusal has to come from the answer itself, not from a wait that ran out.
        EXPECT_FALSE(log.Has(40, "time out in reading from pipe"));
        // All rows share one helper_, so the channel is closed before the next row opens its own
        // pipe.
        helper_.closeChannel();
    }
}

// Checks the default limits as numbers, then lets both waits run out on the fake clock, which
// takes almost no real time.
TEST_F(InstallHelperTest, WaitsForSyncAnHourAndForTheAnswerTenMinutes) {
    struct Row {
        const char* name;
        HelperPeer::Script script;
        std::chrono::milliseconds waited;
        const char* line;
    };
    HelperPeer::Script silent;
    silent.silent = true;
    HelperPeer::Script syncOnly;
    syncOnly.syncOnly = true;
    const Row rows[] = {
        {"no SYNC", silent, std::chrono::hours(1), "Did not receive SYNC pkt."},
        {"no AUTH_RESP", syncOnly, std::chrono::minutes(10), "Did not receive AUTH_RESP pkt"},
    };
    EXPECT_EQ(InstallHelperTiming{}.syncTimeoutMs, 3600000u);
    EXPECT_EQ(InstallHelperTiming{}.authRespTimeoutMs, 600000u);
    EXPECT_EQ(InstallHelperTiming{}.openTimeoutMs, 120000u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModuleLogCapture log;
        // The count is a member and would carry over from the row before.
        slept_ = std::chrono::milliseconds(0);
        const std::string pipe = NewPipe();
        HelperPeer peer(pipe, row.script);
        // Only the row that gets as far as AUTH counts from there; its ten minutes must not
        // include the wait for SYNC. The silent row counts every pause from the start.
        UseFakeClock(row.script.syncOnly);
        EXPECT_FALSE(helper_.initCommunicationChannel(pipe));
        // The pauses must add up to the limit exactly, so a last pause that runs past it would
        // fail the test.
        EXPECT_EQ(slept_, row.waited);
        EXPECT_TRUE(log.Has(40, "time out in reading from pipe"));
        EXPECT_TRUE(log.Has(40, row.line));
    }
}

// The order matters, since launching takes the first place that exists. Two levels are taken off
// the program's path: "/d/app/setup" leads to "/d/ElevationManager/Orvex Installer".
TEST_F(InstallHelperTest, LooksBesideTheInstallersFolderThenInTheCommonFolder) {
    std::string program;
    ASSERT_TRUE(OOBEUtils::GetRunningProgramPath(program));
    const std::vector<std::string> want = {
        fs::path(program).parent_path().parent_path().string() + "/ElevationManager/Orvex Installer",
        profile_.Root() + "/Library/Application Support/Orvex/Orvex Desktop Common/ElevationManager/Orvex Installer",
    };
    EXPECT_EQ(helper_.candidates(), want);
}

TEST_F(InstallHelperTest, StoppingTheWorkflowEndsTheWait) {
    HelperPeer::Script silent;
    silent.silent = true;
    const std::string pipe = NewPipe();
    HelperPeer peer(pipe, silent);
    UseFakeClock(false);
    // Raised before the call, so the wait has to end before its first pause. The log line is the
    // one that a run-out wait for SYNC also gives.
    ApplicationContext::getInstance()->stopRequested = true;
    ModuleLogCapture log;
    EXPECT_FALSE(helper_.initCommunicationChannel(pipe));
    EXPECT_EQ(slept_, std::chrono::milliseconds(0));
    EXPECT_TRUE(log.Has(40, "Did not receive SYNC pkt."));
}

// The helper runs as root: it is refused before it is started unless it is the maker's code in a
// place that no other user can change.
class InstallHelperLaunchTest : public InstallHelperTest {
protected:
    // signing_ is built from profile_, which exists already because the base class is constructed
    // first. The candidates are replaced by two places inside the test's own folders, so an
    // installed helper cannot influence the result.
    InstallHelperLaunchTest() : signing_(profile_.Dir()) {
        profile_.Update(signing_.ProfileKeys());
        first_ = profile_.Dir() + "/downloads/ElevationManager/Orvex Installer";
        second_ = profile_.Root() + "/Library/Application Support/Orvex/Orvex Desktop Common/ElevationManager/Orvex Installer";
        helper_.setCandidates({first_, second_});
    }

    MakerSigning signing_;
    std::string first_;
    std::string second_;
};

// Puts a helper in place for each row, tries to launch it, and checks the refusal, its log line
// and that nothing ran.
TEST_F(InstallHelperLaunchTest, RefusesAHelperThatIsNotTheMakersOrNotProtected) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        std::string line;
    };
    const std::string folder = fs::path(first_).parent_path().string();
    // An empty line stands for a failed code check at the first place. Only the missing helper has
    // a text of its own, and it names the second place, the last one looked at.
    const Row rows[] = {
        {"missing", [] {}, "Install Helper does not exists at path '" + second_ + "'"},
        {"unsigned", [&] { PlaceInstallHelper(first_, nullptr); }, ""},
        {"another company's", [&] { PlaceInstallHelper(first_, &signing_.foreign); }, ""},
        {"group-writable file",
         [&] {
             // The signature is good in this row, so the write permission for the group is the
             // only reason left to refuse.
             PlaceInstallHelper(first_, &signing_.maker);
             ::chmod(first_.c_str(), 0775);
         },
         ""},
        {"folder others may change",
         [&] {
             // Here file and signature are both good and only the folder is open: whoever can
             // write there could swap the file after it was checked.
             PlaceInstallHelper(first_, &signing_.maker);
             ::chmod(folder.c_str(), 0777);
         },
         ""},
        // The first place wins even when the second holds a good helper.
        {"first place unsigned",
         [&] {
             // Falling through to the good second helper would be a failure: a refused first place
             // ends the launch.
             PlaceInstallHelper(first_, nullptr);
             PlaceInstallHelper(second_, &signing_.maker);
         },
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both places are emptied so that no row finds the helper of the one before.
        fs::remove_all(profile_.Dir() + "/downloads");
        fs::remove_all(fs::path(second_).parent_path());
        InstallHelperScript script(profile_.Dir());
        row.prepare();
        ModuleLogCapture log;
        EXPECT_FALSE(helper_.launchInstallHelper("user-pipe"));
        if (!row.line.empty()) {
            EXPECT_TRUE(log.Has(40, row.line));
        } else {
            EXPECT_TRUE(log.Has(30, "Install Helper Path is " + first_));
            bool refused = false;
            // The message is matched only at its start, because the reason for the refusal may
            // follow and differs between rows.
            for (const auto& l : log.All())
                refused |= l.level == 40 && l.message.rfind("Install Helper at " + first_ + " failed its code check", 0) == 0;
            EXPECT_TRUE(refused);
        }
        // This line would mean that a start had been attempted and failed, which is not the same
        // as refusing beforehand.
        EXPECT_FALSE(log.Has(40, "Failed to execute the Install Helper process!"));
        // Nothing was started.
        EXPECT_FALSE(fs::exists(script.record()));
        ::chmod(folder.c_str(), 0755);
    }
}

}  // namespace
