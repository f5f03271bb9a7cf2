// The workflow's table, cursor, progress arithmetic, error texts and the instance's initiator check.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "download/engine/RetryCounter.h"
#include "download/pdm/PDMInstance.h"
#include "download/pdm/PdmWorkflow.h"
#include "download/pdm/tests/PdmTestSupport.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace orvex::PackageDownloadManager {
namespace {

using testing::RecordingClient;
using testing::RecordingLogger;

using States = std::vector<uint32_t>;

// The kind is set directly on the instance, without init, because the generator reads the list
// from the kind alone. Kind 1 needs no manifest states and begins at 6. Kind 3 is the list of kind
// 2 with 5 put before the download in 6, and 7 after it.
TEST(PdmWorkflowGenerator, StateListPerInitiatorKind) {
    const std::map<uint32_t, States> expected = {
        {0, {0, 1, 2, 3, 6, 9, 10}},
        {1, {6, 8, 10}},
        {2, {1, 2, 3, 4, 6, 9, 10}},
        {3, {1, 2, 3, 4, 5, 6, 7, 9, 10}},
    };
    for (const auto& [kind, states] : expected) {
        PDMInstance instance;
        instance.initiator.kind = kind;
        // ASSERT here, because back() on an empty list a few lines below would be undefined.
        ASSERT_TRUE(instance.generator.generate(&instance)) << kind;
        EXPECT_EQ(instance.generator.states(), states) << kind;
        EXPECT_EQ(instance.generator.states().back(), static_cast<uint32_t>(END_WORKFLOW)) << kind;
    }
}

// An unknown kind is no failure: generate answers true with an empty list, and only a missing
// instance makes it return false. The run test with kind 9 relies on this.
TEST(PdmWorkflowGenerator, UnknownKindGetsAnEmptyListAndNoInstanceFails) {
    PDMWorkflowGenerator generator;
    EXPECT_FALSE(generator.generate(nullptr));
    PDMInstance instance;
    instance.initiator.kind = 7;
    ASSERT_TRUE(generator.generate(&instance));
    EXPECT_TRUE(generator.states().empty());
    EXPECT_EQ(generator.table().count(7u), 1u);
    // The lookup of kind 7 leaves an entry of its own in the table, next to those of the four
    // known kinds: 4 + 1 = 5.
    EXPECT_EQ(generator.table().size(), 5u);
}

// Stands in for the real manager, so the cursor can be stepped without any state doing its work.
// It notes the state and never advances the cursor, which leaves the advancing to the test.
class RecordingManager : public WorkflowManagerBase {
public:
    void dispatch(uint32_t state, PDMInstance*) override { dispatched.push_back(state); }
    States dispatched;
};

// Shows the split between step and advance: step dispatches the current state but stays on it, and
// only advance moves on. A state that is still working is therefore dispatched again at the next
// step.
TEST(PdmWorkflowCursor, StepsDispatchTheCurrentStateUntilTheListEnds) {
    PDMInstance instance;
    instance.initiator.kind = kInitiatorSingleFile;
    ASSERT_TRUE(instance.generator.generate(&instance));
    PdmWorkflowCursor cursor(&instance.generator);
    RecordingManager manager;
    EXPECT_EQ(cursor.current(), std::optional<uint32_t>(DOWNLOAD_ASSET));
    EXPECT_FALSE(cursor.step(manager, &instance));
    EXPECT_FALSE(cursor.step(manager, &instance));  // not finished: the same state again
    cursor.advance();
    EXPECT_FALSE(cursor.step(manager, &instance));
    cursor.advance();
    EXPECT_EQ(cursor.current(), std::optional<uint32_t>(END_WORKFLOW));
    // Dispatching the last state does not yet end the workflow. The cursor has to be advanced past
    // it before step returns true.
    EXPECT_FALSE(cursor.step(manager, &instance));
    cursor.advance();
    EXPECT_EQ(cursor.current(), std::nullopt);
    // The list has run out, so step returns true and dispatches nothing. That is why the expected
    // record holds four entries for five calls: 6 twice, then 8 and 10.
    EXPECT_TRUE(cursor.step(manager, &instance));
    EXPECT_EQ(manager.dispatched, (States{6, 6, 8, 10}));
    // The index now equals the length of the list {6, 8, 10}, one past its last position.
    EXPECT_EQ(cursor.index(), 3u);
}

// 11 lies just above the highest state in the lists, 10. The manager warns and leaves the cursor
// where it was, so an unknown state neither fails nor skips a step.
TEST(PdmWorkflowManager, UnknownStateIsOnlyLogged) {
    RecordingLogger log;
    PDMInstance instance;
    PDMWorkflowManager manager;
    manager.dispatch(11, &instance);
    EXPECT_TRUE(log.Has("WARN", "Unknown state 11 received by PDM workflow Manager"));
    EXPECT_EQ(instance.cursor.index(), 0u);
}

// The share is the state's weight times the percent, divided by 100 with the fraction dropped.
// Kind 0 splits the whole into 5, 5, 70 and 20, kind 1 gives it all to the asset, and kinds 2 and
// 3 split it into 5 and 95. A state without weight for the kind, or an unknown kind, yields 0.
TEST(PdmProgress, ShareOfEveryStateAndKind) {
    struct Case {
        uint32_t kind;
        uint32_t state;
        int32_t percent;
        int32_t share;
    };
    // The uneven percents pin the rounding down: 39 % of 5 is 1.95 and gives 1, 9 % of 20 is 1.8
    // and gives 1, 50 % of 95 is 47.5 and gives 47.
    const Case cases[] = {
        {0, DOWNLOAD_ASSET_MANIFEST, 100, 5},
        {0, DOWNLOAD_ASSET_MANIFEST, 39, 1},
        {0, DOWNLOAD_ASSET_VALIDATION, 100, 5},
        {0, DOWNLOAD_ASSET_VALIDATION, 19, 0},
        {0, DOWNLOAD_ASSET, 100, 70},
        {0, DOWNLOAD_ASSET, 33, 23},
        {0, EXECUTE_ASSET, 100, 20},
        {0, EXECUTE_ASSET, 9, 1},
        {0, PARSE_ASSET_MANIFEST, 100, 0},
        {0, END_WORKFLOW, 100, 0},
        {1, DOWNLOAD_ASSET, 100, 100},
        {1, DOWNLOAD_ASSET, 57, 57},
        {1, DOWNLOAD_ASSET_MANIFEST, 100, 0},
        {1, EXECUTE_ASSET, 100, 0},
        {2, DOWNLOAD_ASSET_VALIDATION, 100, 5},
        {2, DOWNLOAD_ASSET, 100, 95},
        {2, DOWNLOAD_ASSET, 50, 47},
        {2, EXECUTE_ASSET, 100, 0},
        {3, DOWNLOAD_ASSET_VALIDATION, 60, 3},
        {3, DOWNLOAD_ASSET, 99, 94},
        {3, WAIT_OVERLAPPED_EXTRACTION, 100, 0},
        {9, DOWNLOAD_ASSET, 100, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgressShare(c.kind, c.state, c.percent), c.share)
            << "kind " << c.kind << " state " << c.state << " percent " << c.percent;
}

// With the last argument true, a state is credited with its full share whatever percent is passed,
// here 0. Crediting the full list of a kind has to reach exactly 100, so a changed weight must be
// balanced by another one of the same kind.
TEST(PdmProgress, EveryCreditedShareAddsUpToTheWhole) {
    struct Case {
        uint32_t kind;
        States credited;
        int32_t total;
    };
    // The second row leaves out state 2 and its 5, so such a run ends at 95 and not at 100.
    const Case cases[] = {
        {0, {0, 1, 2, 3, 6, 9, 10}, 100},
        {0, {0, 1, 3, 6, 9, 10}, 95},  // validation data inside the asset document
        {1, {6, 8, 10}, 100},
        {2, {1, 2, 3, 4, 6, 9, 10}, 100},
        {3, {1, 2, 3, 4, 5, 6, 7, 9, 10}, 100},
    };
    for (const Case& c : cases) {
        PDMInstance instance;
        instance.initiator.kind = c.kind;
        for (uint32_t state : c.credited)
            instance.updateProgress(state, 0, true);
        // The reported percent and the accumulated one agree here because every update was a
        // credit and no state is left halfway.
        Progress p;
        instance.getProgress(p);
        EXPECT_EQ(p.percent, c.total) << c.kind;
        EXPECT_EQ(instance.accumulatedPercent, c.total) << c.kind;
    }
}

// The reported percent is the credited sum plus the share of the running state, and it is replaced
// only by a higher value. The client hears of a change only when that value rises, so seven
// updates lead to five notifications.
TEST(PdmProgress, StartsAtMinusOneNeverDecreasesAndNotifiesOnlyRises) {
    RecordingClient client;
    PDMInstance instance;
    instance.initiator.kind = kInitiatorManifestUrl;
    instance.initiator.client = &client;
    Progress p;
    // -1 means that nothing was reported yet. It lies below 0, which makes the first update to 0
    // count as a rise.
    instance.getProgress(p);
    EXPECT_EQ(p.percent, -1);
    EXPECT_EQ(p.state, static_cast<uint32_t>(PDM_IDLE));

    instance.updateProgress(DOWNLOAD_ASSET_MANIFEST, 0, false);   // 0
    instance.updateProgress(DOWNLOAD_ASSET_MANIFEST, 60, false);  // 3
    instance.updateProgress(DOWNLOAD_ASSET_MANIFEST, 40, false);  // 2: no change
    instance.updateProgress(DOWNLOAD_ASSET_MANIFEST, 0, true);    // 5, credited
    instance.updateProgress(DOWNLOAD_ASSET, 10, false);           // 5 + 7
    instance.updateProgress(DOWNLOAD_ASSET, 250, false);          // percent cut to 100: 5 + 70
    instance.updateProgress(DOWNLOAD_ASSET, 5, false);            // lower: no change
    instance.getProgress(p);
    EXPECT_EQ(p.percent, 75);
    // Only the manifest was credited. The asset's 70 show in the reported percent but are not
    // added to the sum until its state is credited as well.
    EXPECT_EQ(instance.accumulatedPercent, 5);
    EXPECT_EQ(client.Percents(), (std::vector<int32_t>{0, 3, 5, 12, 75}));
}

// The text is put together in a fixed order: P with the manager's code, PS with the extended code
// if asked for, then the caller's own entry. Commas stand only between parts that exist, so an
// empty message leaves just "P:-3". The recoverable flag alone chooses between the paused and the
// stopped state.
TEST(PdmError, MessageEntriesAndStatePerRecord) {
    struct Case {
        int32_t code;
        bool recoverable;
        bool withExtended;
        uint32_t extended;
        std::string message;  // as built by the caller
        std::string expected;
        uint32_t state;
    };
    // The last row shows that the flag decides about the PS entry and not the value: an extended
    // code of 0 is still written as "PS:0".
    const Case cases[] = {
        {-3, false, false, 0, "", "P:-3", PDM_STOPPED_WITH_ERROR},
        {-220, false, false, 0, "", "P:-220", PDM_STOPPED_WITH_ERROR},
        {-4, false, true, 404, "G:-4", "P:-4,PS:404,G:-4", PDM_STOPPED_WITH_ERROR},
        {-8, true, true, 407, "G:-8", "P:-8,PS:407,G:-8", PDM_PAUSED_WITH_ERROR},
        {-60, true, true, 417, "G:-60", "P:-60,PS:417,G:-60", PDM_PAUSED_WITH_ERROR},
        {-190, true, true, 7, "G:-100", "P:-190,PS:7,G:-100", PDM_PAUSED_WITH_ERROR},
        {-210, false, true, 0, "G:-40", "P:-210,PS:0,G:-40", PDM_STOPPED_WITH_ERROR},
    };
    for (const Case& c : cases) {
        RecordingClient client;
        PDMInstance instance;
        instance.initiator.client = &client;
        // Has to be set before setError, which takes the PS number from the instance and not from
        // the error.
        instance.lastExtendedErrorCode = c.extended;
        PdmError error(c.code, c.recoverable, c.message);
        error.detail = "https://host/x";
        instance.setError(error, c.withExtended);
        PdmError got;
        instance.getError(got);
        EXPECT_EQ(got.message, c.expected) << c.code;
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.recoverable, c.recoverable);
        EXPECT_EQ(got.detail, "https://host/x");
        EXPECT_EQ(instance.getState(), c.state) << c.code;
        Progress p;
        instance.getProgress(p);
        EXPECT_EQ(p.state, c.state);
        // Each error reaches the client exactly once, and with the finished text, not the one the
        // caller passed in. ASSERT protects the access to the first element below.
        ASSERT_EQ(client.Errors().size(), 1u);
        EXPECT_EQ(client.Errors()[0].message, c.expected);
    }
}

// Some engine codes pass through unchanged, -70, -80, -90 and -100 become -190, and the other
// listed ones become -210. Even 0 maps to -210, so call this only once the engine has really
// failed.
TEST(PdmError, EngineCodesMapToManagerCodes) {
    const std::pair<int32_t, int32_t> cases[] = {
        {-45, -45},   {-30, -30}, {-20, -20}, {-15, -15},  {-10, -10},  {-8, -8},
        {-4, -4},     {-60, -60}, {-50, -50}, {-70, -190}, {-80, -190}, {-90, -190},
        {-100, -190}, {-7, -210}, {-9, -210}, {-40, -210}, {-55, -210}, {0, -210},
    };
    for (const auto& [engine, expected] : cases)
        EXPECT_EQ(PdmCodeForEngineError(engine), expected) << engine;
}

// Only the first two parts of the system version are used: 13.4.1 becomes 13.4. The second check
// changes the profile and expects the new version at once, so the text must not be kept from an
// earlier call.
TEST(PdmUserAgent, ProductVersionAndOperatingSystemVersion) {
    Json::Value keys(Json::objectValue);
    keys["osVersion"] = "13.4.1";
    lumaris::testing::ProfileScope profile(keys);
    EXPECT_EQ(buildUserAgent(), "Lumaris/6.0.0.571/Mac-13.4");
    keys["osVersion"] = "14.0.0";
    profile.Update(keys);
    EXPECT_EQ(buildUserAgent(), "Lumaris/6.0.0.571/Mac-14.0");
}

// Kinds 0 and 1 need a URL, while kinds 2 and 3 need data, which a URL can't replace. The location
// is required too. Kind 9 is accepted, since init does not judge the kind itself, and such a run
// ends at its first step.
TEST(PdmInit, InitiatorChecks) {
    struct Case {
        uint32_t kind;
        std::string url;
        std::string location;
        std::string data;
        int32_t result;
        std::string message;
    };
    const Case cases[] = {
        {0, "", "/tmp/x", "", -10, "Failed to Init PDM instance as the initiator URL is empty"},
        {1, "", "/tmp/x", "", -10, "Failed to Init PDM instance as the initiator URL is empty"},
        {0, "https://h/m.xml", "", "", -10, "Failed to Init PDM instance as the operation URL is empty"},
        {2, "", "/tmp/x", "", -10, "Failed to Init PDM instance as the initiator data is empty"},
        {3, "https://h/m.xml", "/tmp/x", "", -10,
         "Failed to Init PDM instance as the initiator data is empty"},
        {2, "", "/tmp/x", "<manifest/>", 0, ""},
        {3, "", "/tmp/x", "<manifest/>", 0, ""},
        {0, "https://h/m.xml", "/tmp/x", "", 0, ""},
        {9, "https://h/m.xml", "/tmp/x", "", 0, ""},
    };
    for (const Case& c : cases) {
        // A new recorder for each case, so that a message logged by an earlier case can't satisfy
        // the check of this one.
        RecordingLogger log;
        PdmHandle handle = nullptr;
        create(&handle);
        PdmInitRecord record;
        record.initiator.kind = c.kind;
        record.initiator.initiatorUrl = c.url;
        record.initiator.operationLocation = c.location;
        record.initiator.initiatorData = c.data;
        // A rejected init still leaves a handle behind that must be destroyed. The flag checked
        // below is what makes start refuse it.
        EXPECT_EQ(init(&handle, record), c.result) << c.kind << " " << c.url;
        if (c.result != 0) {
            EXPECT_TRUE(log.Has("ERROR", c.message)) << c.message;
            EXPECT_FALSE(handle->initialised);
            // Never initialised: nothing to start, and destroy has nothing to cancel.
            EXPECT_EQ(start(&handle), kPdmNotInitialised);
        } else {
            EXPECT_TRUE(handle->initialised);
            EXPECT_EQ(handle->initiator.kind, c.kind);
        }
        destroy(&handle);
        // destroy also clears the caller's handle, so it can't be used again by mistake.
        EXPECT_EQ(handle, nullptr);
    }
}

// init and start answer a null handle with different codes. destroy accepts both a pointer to a
// null handle and a null pointer.
TEST(PdmInit, NullHandlesAreAnsweredWithoutACrash) {
    PdmHandle handle = nullptr;
    PdmInitRecord record;
    EXPECT_EQ(init(&handle, record), kPdmInitiatorRejected);
    EXPECT_EQ(start(&handle), kPdmNotInitialised);
    Progress p;
    getProgress(&handle, p);
    EXPECT_EQ(p.percent, -1);
    destroy(&handle);
    destroy(nullptr);
}

// Kind 9 has an empty state list, so the first step already finds the end and the run completes
// without using the URL. No state is credited, which is why the percent is still -1 in a completed
// run.
TEST(PdmRun, UnknownKindCompletesAtTheFirstStep) {
    lumaris::testing::ProfileScope profile;
    lumaris::testing::TempDir dir;
    PdmInitRecord record;
    record.initiator.kind = 9;
    record.initiator.initiatorUrl = "https://127.0.0.1:1/none";
    record.initiator.operationLocation = dir.Path();
    const testing::RunResult run = testing::RunToEnd(record, std::chrono::seconds(10));
    ASSERT_EQ(run.startResult, 0);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.progress.state, static_cast<uint32_t>(PDM_COMPLETED));
    EXPECT_EQ(run.progress.percent, -1);
    EXPECT_EQ(run.error.code, 0);
}

// init only checks that a location was given, so it succeeds in each of these cases and the
// failure shows in start. The instance then stays idle and does not enter an error state.
TEST(PdmRun, StartFailsWhenTheOperationLocationCannotBePrepared) {
    lumaris::testing::ProfileScope profile;
    lumaris::testing::TempDir dir;
    lumaris::testing::WriteFile(dir / "file", "x");
    struct Case {
        uint32_t kind;
        std::string location;
    };
    // The two kinds with manifest data fail as soon as the folder is missing. The single file case
    // needs a path that can't be created, hence one below a regular file.
    const Case cases[] = {
        {kInitiatorManifestData, dir / "missing"},
        {kInitiatorOverlapped, dir / "missing"},
        {kInitiatorSingleFile, dir / "file/below"},
    };
    for (const Case& c : cases) {
        PdmHandle handle = nullptr;
        create(&handle);
        PdmInitRecord record;
        record.initiator.kind = c.kind;
        record.initiator.initiatorUrl = "https://127.0.0.1:1/pkg.bin";
        record.initiator.initiatorData = "<manifest/>";
        record.initiator.operationLocation = c.location;
        ASSERT_EQ(init(&handle, record), 0);
        EXPECT_EQ(start(&handle), kPdmFailed) << c.kind;
        EXPECT_EQ(handle->getState(), static_cast<uint32_t>(PDM_IDLE));
        destroy(&handle);
    }
}

}  // namespace
}  // namespace orvex::PackageDownloadManager
