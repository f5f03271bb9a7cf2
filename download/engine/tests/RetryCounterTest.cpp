/*
 * Checks how RetryCounter turns a series of error records into actions: retry, back off, pause or
 * fatal. process() counts a record and returns the action, and result() or copyResult() then gives
 * the details of that same decision. Counts are kept per error class, and for class 18 also per
 * segment, so the tests feed several records to one counter and look at what changes at the limit.
 * The two resets differ in reach: resetIntermittent() leaves classes 7 and 13 alone, and
 * resetCounts() leaves the segment counts. fileSystemErrorFor() is also tested directly, as a
 * mapping from a code to type, message and retryable flag.
 */
#include "download/engine/RetryCounter.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <vector>

#include "download/engine/EngineLog.h"
#include "download/engine/tests/TestSupport.h"

namespace gde {
namespace {

// The defaults give a record without code or server wait, for segment 0, so a test names only what
// it depends on.
TransferErrorInfo record(uint32_t errorClass, int64_t code = 0, uint64_t retryAfter = 0,
                         uint64_t segment = 0) {
    TransferErrorInfo r;
    r.errorClass = errorClass;
    r.errorCode = code;
    r.retryAfterSeconds = retryAfter;
    r.message = "m";
    r.segmentIndex = segment;
    return r;
}

// One row per class: the code and the decision on a first occurrence.
struct ClassCase {
    uint32_t errorClass;
    int32_t errorType;
    uint32_t action;
    // Does not follow from the action: classes 1 and 2 both pause, but only class 2 is retryable.
    uint8_t retryable;
};

void PrintTo(const ClassCase& c, std::ostream* os) {
    *os << "class " << c.errorClass;
}

class ClassTable : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassTable, FirstOccurrence) {
    RetryCounter counter;
    const ClassCase& c = GetParam();
    // The code 77 has to come back as extendedErrorCode. For class 1 it must also be a code
    // without a type of its own, unlike ENOSPC, or the expected type would change.
    EXPECT_EQ(counter.process(record(c.errorClass, 77)), c.action);
    DownloadErrorInfo out;
    counter.copyResult(out);
    EXPECT_EQ(out.errorType, c.errorType);
    EXPECT_EQ(out.action, c.action);
    EXPECT_EQ(out.isRetryable, c.retryable);
    EXPECT_EQ(out.extendedErrorCode, 77u);
    EXPECT_EQ(counter.classCount(c.errorClass), 1u);
}

// Class 42 lies beyond the numbered rows and gets the same decision as class 19: fatal and not
// retryable.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassTable,
    ::testing::Values(ClassCase{0, ERROR_NONE, kActionNone, 1},
                      ClassCase{1, ERROR_FILE_HANDLING, kActionPause, 0},
                      ClassCase{2, ERROR_WRITE_PERMISSION, kActionPause, 1},
                      ClassCase{3, ERROR_OUTPUT_DISK_FULL, kActionPause, 1},
                      ClassCase{4, ERROR_HTTP_FAILURE, kActionFatal, 0},
                      ClassCase{5, ERROR_HTTP_FAILURE, kActionFatal, 0},
                      ClassCase{6, ERROR_HTTP_INVALID_URL, kActionFatal, 0},
                      ClassCase{7, ERROR_NETWORK_UNAVAILABLE, kActionRetry, 1},
                      ClassCase{8, ERROR_SERVER_UNRESPONSIVE, kActionRetry, 1},
                      ClassCase{9, ERROR_SERVER_UNRESPONSIVE, kActionRetry, 1},
                      ClassCase{10, ERROR_CLIENT_AUTHENTICATION_REQUIRED, kActionFatal, 0},
                      ClassCase{11, ERROR_PROXY_AUTHENTICATION_REQUIRED, kActionPause, 1},
                      ClassCase{12, ERROR_HTTP_FAILURE, kActionRetry, 1},
                      ClassCase{13, ERROR_HTTP_FAILURE, kActionBackOff, 1},
                      ClassCase{14, ERROR_HTTP_FAILURE, kActionRetry, 1},
                      ClassCase{15, ERROR_HTTP_FAILURE, kActionFatal, 0},
                      ClassCase{16, ERROR_SERVER_UNRESPONSIVE, kActionPause, 1},
                      ClassCase{17, ERROR_HTTP_FAILURE, kActionFatal, 0},
                      ClassCase{18, ERROR_DOWNLOAD_FILE_INVALID, kActionRetry, 1},
                      ClassCase{19, ERROR_HTTP_FAILURE, kActionFatal, 0},
                      ClassCase{42, ERROR_HTTP_FAILURE, kActionFatal, 0}));

// The actions of consecutive records of one class, occurrence by occurrence (1-based).
struct SequenceCase {
    uint32_t errorClass;
    std::vector<uint32_t> actions;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << "class " << c.errorClass;
}

class Sequence : public ::testing::TestWithParam<SequenceCase> {};

std::vector<uint32_t> repeat(uint32_t action, size_t times) {
    return std::vector<uint32_t>(times, action);
}

// The first vector is taken by value, so appending to it leaves the caller's vector as it was.
std::vector<uint32_t> concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_P(Sequence, ActionsPerOccurrence) {
    // One counter takes the whole sequence, because each action depends on the occurrences before
    // it.
    RetryCounter counter;
    const auto& expected = GetParam().actions;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(counter.process(record(GetParam().errorClass)), expected[i]) << "occurrence " << i + 1;
    }
}

// Intermittent classes: 12 retries, the 13th pauses and restarts the count, the 14th retries again.
const std::vector<uint32_t> kIntermittent = concat(concat(repeat(kActionRetry, 12), {kActionPause}),
                                                   concat(repeat(kActionRetry, 12), {kActionPause}));

// The intermittent rows run through the cycle twice, 26 records, since 13 would show the pause but
// not the restart of the count. Class 7 runs to 17 records, where a restart would show as a retry
// at the 14th.
INSTANTIATE_TEST_SUITE_P(
    Table, Sequence,
    ::testing::Values(SequenceCase{8, kIntermittent}, SequenceCase{9, kIntermittent},
                      SequenceCase{12, kIntermittent}, SequenceCase{14, kIntermittent},
                      // Server unreachable: 12 retries, then every further occurrence pauses.
                      SequenceCase{7, concat(repeat(kActionRetry, 12), repeat(kActionPause, 5))},
                      // Back-off twice, the third pauses, then the count starts again.
                      SequenceCase{13, {kActionBackOff, kActionBackOff, kActionPause, kActionBackOff}},
                      SequenceCase{16, repeat(kActionPause, 3)}, SequenceCase{11, repeat(kActionPause, 3)},
                      SequenceCase{6, repeat(kActionFatal, 2)}));

TEST(RetryCounter, OvershootLogLines) {
    testing::EngineLogLines log;
    RetryCounter counter;
    for (int i = 0; i < 13; ++i)
        counter.process(record(8));
    EXPECT_TRUE(log.has(kEngineInfo, "Retry count overshoot for ERROR_HTTP_CONNECTION_ERR - 13"));
    // The pause at the 13th record has put this count back to 0. Class 7 below keeps its 13, which
    // is why it goes on pausing, and its line is logged as an error and not as information.
    EXPECT_EQ(counter.classCount(8), 0u);
    for (int i = 0; i < 13; ++i)
        counter.process(record(7));
    EXPECT_TRUE(log.has(kEngineError, "Retry count overshoot for ERROR_HTTP_SERVER_UNREACHABLE - 13"));
    EXPECT_EQ(counter.classCount(7), 13u);
    for (int i = 0; i < 13; ++i)
        counter.process(record(14));
    EXPECT_TRUE(log.has(kEngineInfo, "Retry count overshoot for ERROR_HTTP_INTERMITTENT - 13"));
}

TEST(RetryCounter, ServerUnreachablePausesUntilCountsAreReset) {
    RetryCounter counter;
    for (int i = 0; i < 13; ++i)
        counter.process(record(7));
    EXPECT_EQ(counter.process(record(7)), kActionPause);
    counter.resetIntermittent();  // class 7 is not intermittent
    EXPECT_EQ(counter.process(record(7)), kActionPause);
    // This reset does reach class 7, so its next record counts as the first again and is retried.
    counter.resetCounts();
    EXPECT_EQ(counter.process(record(7)), kActionRetry);
}

TEST(RetryCounter, DataFlowClearsTheIntermittentClassesOnly) {
    testing::EngineLogLines log;
    RetryCounter counter;
    for (uint32_t c : {8u, 9u, 12u, 14u, 7u, 13u})
        counter.process(record(c));
    // Class 8 stands at 1 before this call. Without the reset, the last of the twelve records at
    // the end of the test would be its 13th and would pause.
    counter.resetIntermittent();
    for (uint32_t c : {8u, 9u, 12u, 14u})
        EXPECT_EQ(counter.classCount(c), 0u) << c;
    EXPECT_EQ(counter.classCount(7), 1u);
    EXPECT_EQ(counter.classCount(13), 1u);
    EXPECT_TRUE(log.has(kEngineInfo, "resetting intermitent error 8 from to 1 to 0"));
    // Twelve more connection errors retry again after the reset.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(counter.process(record(8)), kActionRetry);
}

TEST(RetryCounter, BackOffWaitsForTheLargerOfRetryAfterAndTheRandomWait) {
    RetryCounter counter;
    // 45 seconds lies above the random range of a first back-off, 10 to 14, so the server's wait
    // wins and the result is exact.
    EXPECT_EQ(counter.process(record(13, 503, 45)), kActionBackOff);
    EXPECT_EQ(counter.result().retryAfterSeconds, 45u);
    // Takes class 13 back to its first occurrence. Otherwise the next record would be the second,
    // with a wait of 30 to 39 seconds.
    counter.resetCounts();

    EXPECT_EQ(counter.process(record(13, 503, 0)), kActionBackOff);
    EXPECT_GE(counter.result().retryAfterSeconds, 10u);
    EXPECT_LE(counter.result().retryAfterSeconds, 14u);
    EXPECT_EQ(counter.process(record(13, 503, 0)), kActionBackOff);
    EXPECT_GE(counter.result().retryAfterSeconds, 30u);
    EXPECT_LE(counter.result().retryAfterSeconds, 39u);
    EXPECT_EQ(counter.process(record(13, 503, 0)), kActionPause);
    // A pause carries no wait, so the 30 to 39 seconds of the decision before must not linger in
    // the result.
    EXPECT_EQ(counter.result().retryAfterSeconds, 0u);
}

TEST(RetryCounter, SegmentValidationCountsPerSegment) {
    testing::EngineLogLines log;
    RetryCounter counter;
    // Alternating between two segments brings class 18 to 20 records without a fatal action, so
    // the limit of 10 retries holds for each segment and not for the class.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(counter.process(record(18, 417, 0, 3)), kActionRetry);
        EXPECT_EQ(counter.process(record(18, 418, 0, 4)), kActionRetry);
    }
    EXPECT_EQ(counter.process(record(18, 417, 0, 3)), kActionFatal);
    EXPECT_TRUE(log.has(kEngineInfo, "Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - 11"));
    // The fatal decision clears the count of the segment it concerns, while segment 4 keeps its
    // 10.
    EXPECT_EQ(counter.segmentCount(3), 0u);
    EXPECT_EQ(counter.segmentCount(4), 10u);
    counter.resetCounts();  // segment counts stay
    EXPECT_EQ(counter.segmentCount(4), 10u);
    // The 11th failure of segment 4; had resetCounts() cleared its count, this would be a retry.
    // The code is 417 here and was 418 before, so a change of code does not start a new count.
    EXPECT_EQ(counter.process(record(18, 417, 0, 4)), kActionFatal);
}

TEST(RetryCounter, FatalClasses) {
    for (uint32_t c = 0; c < 21; ++c) {
        // Narrower than the fatal action: classes 15, 17 and 19 also give kActionFatal in the
        // class table, yet isFatalClass() is false for them.
        bool fatal = c == 4 || c == 5 || c == 6 || c == 10;
        EXPECT_EQ(RetryCounter::isFatalClass(c), fatal) << c;
    }
}

struct FileSystemCase {
    int64_t code;
    int32_t errorType;
    const char* message;
    uint8_t retryable;
};

void PrintTo(const FileSystemCase& c, std::ostream* os) {
    *os << "code " << c.code;
}

class FileSystemTable : public ::testing::TestWithParam<FileSystemCase> {};

TEST_P(FileSystemTable, CodeGivesTypeAndMessage) {
    DownloadErrorInfo out;
    // A value that no row expects, so the last check shows that fileSystemErrorFor() sets the
    // action itself.
    out.action = 9;
    fileSystemErrorFor(GetParam().code, "/p/f", out);
    EXPECT_EQ(out.errorType, GetParam().errorType);
    EXPECT_EQ(out.message, GetParam().message);
    EXPECT_EQ(out.isRetryable, GetParam().retryable);
    EXPECT_EQ(out.extendedErrorCode, static_cast<uint64_t>(GetParam().code));
    EXPECT_EQ(out.action, kActionPause);
}

// Several codes share a type: 514, ENOENT and ENOTDIR all give -80, and ENOSPC, EDQUOT and 10020
// all give -30. The path goes at the end of the message, except that the text for 10030 has none
// and the one for EIO adds the system's own description after it. That description is the Linux
// wording, so the row depends on the platform and its language setting.
INSTANTIATE_TEST_SUITE_P(
    Table, FileSystemTable,
    ::testing::Values(
        FileSystemCase{
            EACCES, -20,
            "Access is denied to read or write the file (or directory) at the given location: /p/f", 1},
        FileSystemCase{
            513, -20, "Access is denied to read or write the file (or directory) at the given location: /p/f",
            1},
        FileSystemCase{514, -80,
                       "The path used is invalid or unavailable and hence operation is not permitted at this "
                       "path:/p/f",
                       1},
        FileSystemCase{ENOENT, -80,
                       "The path used is invalid or unavailable and hence operation is not permitted at this "
                       "path:/p/f",
                       1},
        FileSystemCase{ENOTDIR, -80,
                       "The path used is invalid or unavailable and hence operation is not permitted at this "
                       "path:/p/f",
                       1},
        FileSystemCase{10020, -30, "The disk is full to create file at:/p/f", 1},
        FileSystemCase{ENOSPC, -30, "The disk is full to create file at:/p/f", 1},
        FileSystemCase{EDQUOT, -30, "The disk is full to create file at:/p/f", 1},
        FileSystemCase{10030, -70, "There is some error in handling the file system.", 0},
        FileSystemCase{EIO, -70, "There is some error in handling the file system. /p/f: Input/output error", 0}));

TEST(RetryCounter, FileSystemClassUsesTheCodeWithoutPath) {
    RetryCounter counter;
    // A record has no path to pass on, so the message checked below ends at the colon. The
    // record's own message, "m", does not appear in it.
    EXPECT_EQ(counter.process(record(1, ENOSPC)), kActionPause);
    EXPECT_EQ(counter.result().errorType, ERROR_OUTPUT_DISK_FULL);
    EXPECT_EQ(counter.result().isRetryable, 1);
    EXPECT_EQ(counter.result().message, "The disk is full to create file at:");
    // Same class, other code: the type and the retryable flag follow the code, while the action
    // stays a pause.
    EXPECT_EQ(counter.process(record(1, EIO)), kActionPause);
    EXPECT_EQ(counter.result().errorType, ERROR_FILE_HANDLING);
    EXPECT_EQ(counter.result().isRetryable, 0);
}

}  // namespace
}  // namespace gde
