/*
 * Exercises DownloadGlobalData through an EngineHarness: the notification registry, the error
 * queue, the per-thread activity records, the naming or inflating of a finished download, and the
 * clean-up of its output. The completion tests share a fixture that prepares a run, closes it and
 * fills its partial with known bytes, so they start at the step that gives the file its final
 * name. Engine calls return a plain result and leave the details in errorInfo(), so failing cases
 * check both and then the files on disk. A disk-space source is installed through a free function,
 * so the tests put it back to null before the source goes out of scope.
 */
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "download/engine/DiskSpace.h"
#include "download/engine/DownloadGlobalData.h"
#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/FileHandler.h"
#include "download/engine/tests/EngineHarness.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/support/Wait.h"

namespace gde {
namespace {

using testing::EngineHarness;
using testing::EngineLogLines;
using testing::readWholeFile;
using testing::RecordingIntercept;
using testing::transferError;
using testing::writeWholeFile;
namespace fs = std::filesystem;

// Packs the text as one complete gzip member in a single deflate call, so that two results can be
// joined into a stream of two members. Window bits of 31 (15 plus 16) ask zlib for a gzip header
// and trailer instead of its own.
std::string gzipBytes(const std::string& plain) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst case for this stream, so a single Z_FINISH call has the room to
    // end with Z_STREAM_END. With less room the member would be left unfinished.
    std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
    // The cast is only for zlib's non-const input pointer; deflate reads the input and does not
    // write to it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cuts the string to the packed length. Otherwise its spare zero bytes would follow the
    // member, which the unzip tests below expect to fail.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// --- notification registry ---

TEST(Intercepts, CalledInRegistrationOrderUntilOneStops) {
    EngineHarness h;
    std::vector<int> order;
    // The result 4 is neither zero nor the stop value, so the second intercept still runs and its
    // 9 is what the notification returns.
    RecordingIntercept first([&](uint32_t, void*, uint32_t) {
        order.push_back(1);
        return 4;
    });
    RecordingIntercept second([&](uint32_t, void*, uint32_t) {
        order.push_back(2);
        return 9;
    });
    ASSERT_TRUE(h.data->addDLEIntercept(NOTIFY_PROGRESS, &first));
    ASSERT_TRUE(h.data->addDLEIntercept(NOTIFY_PROGRESS, &second));
    EXPECT_EQ(h.data->notifyIntercepts(NOTIFY_PROGRESS, nullptr, 0), 9);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Registration is per kind: both intercepts were added for progress only, so an error notice
    // finds none and gives 0.
    EXPECT_EQ(h.data->notifyIntercepts(NOTIFY_ERROR, nullptr, 0), 0);
}

// The stop value ends the round at the intercept that returned it and is passed on to the
// notifier, so the one registered after it sees no call.
TEST(Intercepts, MinusFiveStopsTheRest) {
    EngineHarness h;
    RecordingIntercept stopper([](uint32_t, void*, uint32_t) { return kInterceptStop; });
    RecordingIntercept later;
    h.data->addDLEIntercept(NOTIFY_SEGMENT_WRITTEN, &stopper);
    h.data->addDLEIntercept(NOTIFY_SEGMENT_WRITTEN, &later);
    EXPECT_EQ(h.data->notifyIntercepts(NOTIFY_SEGMENT_WRITTEN, nullptr, 0), kInterceptStop);
    EXPECT_EQ(stopper.calls().size(), 1u);
    EXPECT_TRUE(later.calls().empty());
}

// A null intercept is turned away at registration rather than at the first notification, and it
// leaves a configuration error and a warning in the log.
TEST(Intercepts, NullInterceptIsRefused) {
    EngineLogLines lines;
    EngineHarness h;
    EXPECT_FALSE(h.data->addDLEIntercept(NOTIFY_PROGRESS, nullptr));
    EXPECT_EQ(h.data->errorInfo().errorType, ERROR_INVALID_CONFIGURATION);
    EXPECT_EQ(h.data->errorInfo().message, "target object is null");
    EXPECT_TRUE(
        lines.has(kEngineWarn, "DownloadGlobalData::addDLEIntercept : invalid param. intercept is null"));
}

// Two download threads check their segments at the same time; other notifications wait for them.
TEST(Intercepts, SegmentChecksRunSideBySide) {
    EngineHarness h;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool release = false;
    RecordingIntercept checker([&](uint32_t kind, void*, uint32_t) {
        // Progress notices pass straight through, so the gate below holds segment checks only. If
        // the progress call blocked here too, the test could not tell the engine's waiting from
        // its own.
        if (kind != NOTIFY_SEGMENT_DOWNLOADED) return 0;
        std::unique_lock<std::mutex> guard(m);
        ++inside;
        cv.notify_all();
        // The time limit keeps a failed assertion in the main thread from leaving these tasks
        // blocked for good.
        cv.wait_for(guard, std::chrono::seconds(30), [&] { return release; });
        return 0;
    });
    h.data->addDLEIntercept(NOTIFY_SEGMENT_DOWNLOADED, &checker);
    h.data->addDLEIntercept(NOTIFY_PROGRESS, &checker);

    // The tasks need threads of their own (launch::async): a deferred task would not start until
    // it was waited for, and nobody would be inside the intercept.
    auto a = std::async(std::launch::async,
                        [&] { h.data->notifyIntercepts(NOTIFY_SEGMENT_DOWNLOADED, nullptr, 1); });
    auto b = std::async(std::launch::async,
                        [&] { h.data->notifyIntercepts(NOTIFY_SEGMENT_DOWNLOADED, nullptr, 2); });
    {
        std::unique_lock<std::mutex> guard(m);
        // Both being inside at once is the proof. If the registry let in one segment notice at a
        // time, inside would stay at 1 while the first waits for its release.
        ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(30), [&] { return inside == 2; }));
    }
    auto progress =
        std::async(std::launch::async, [&] { h.data->notifyIntercepts(NOTIFY_PROGRESS, nullptr, 3); });
    // Timeout is the wanted result: the progress notice must still be held while both segment
    // checks are inside. A thread slow to start would also read as a timeout, so the order of the
    // recorded calls is checked at the end as well.
    EXPECT_EQ(progress.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    {
        // The flag changes under the mutex the waiters hold while testing it, so the change cannot
        // fall between a waiter's test and its sleep and be missed.
        std::lock_guard<std::mutex> guard(m);
        release = true;
    }
    cv.notify_all();
    lumaris::testing::WaitReady(a, "the first segment notice to pass the released intercept");
    lumaris::testing::WaitReady(b, "the second segment notice to pass the released intercept");
    lumaris::testing::WaitReady(progress, "the progress notice held behind the segment notices");
    // get() would rethrow anything the task threw; the waits before it only make sure that it
    // returns.
    a.get();
    b.get();
    progress.get();
    ASSERT_EQ(checker.calls().size(), 3u);
    // The progress call is the third one recorded, after both segment checks.
    EXPECT_EQ(checker.calls()[2].kind, static_cast<uint32_t>(NOTIFY_PROGRESS));
}

// --- error queue ---

TEST(ErrorQueue, EmptyQueueGivesNoAction) {
    EngineHarness h;
    DownloadErrorInfo out;
    // 99 is a marker: it must still be there afterwards, because an empty queue leaves the
    // caller's class untouched.
    uint32_t errorClass = 99;
    EXPECT_EQ(h.data->getNextError(out, errorClass), static_cast<uint32_t>(kActionNone));
    EXPECT_EQ(errorClass, 99u);
}

// Errors are served by class and not by arrival: the intermittent error is queued first, yet the
// connection error comes out first. Each call takes out what it served, so the count goes from 2
// to 1 to 0.
TEST(ErrorQueue, LowestClassComesFirst) {
    EngineHarness h;
    h.data->addError(transferError(ERROR_HTTP_INTERMITTENT, 500));
    h.data->addError(transferError(ERROR_HTTP_CONNECTION_ERR, 7));
    DownloadErrorInfo out;
    uint32_t errorClass = 0;
    EXPECT_EQ(h.data->getNextError(out, errorClass), static_cast<uint32_t>(kActionRetry));
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_HTTP_CONNECTION_ERR));
    EXPECT_EQ(out.extendedErrorCode, 7u);
    EXPECT_EQ(h.data->queuedErrorCount(), 1u);
    EXPECT_EQ(h.data->getNextError(out, errorClass), static_cast<uint32_t>(kActionRetry));
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_HTTP_INTERMITTENT));
    EXPECT_EQ(h.data->queuedErrorCount(), 0u);
}

TEST(ErrorQueue, AListStopsAtAPauseAndGoesAsAWhole) {
    EngineHarness h;
    // All fifteen errors share one class, and each carries its index as the extended code, so the
    // test can tell which of them was returned.
    for (int i = 0; i < 15; ++i)
        h.data->addError(transferError(ERROR_HTTP_CONNECTION_ERR, i));
    DownloadErrorInfo out;
    uint32_t errorClass = 0;
    // The 13th occurrence pauses; the two after it are dropped with the list.
    EXPECT_EQ(h.data->getNextError(out, errorClass), static_cast<uint32_t>(kActionPause));
    // The codes count from 0, so the 13th error is the one that carries 12.
    EXPECT_EQ(out.extendedErrorCode, 12u);
    EXPECT_EQ(h.data->queuedErrorCount(), 0u);
}

TEST(ErrorQueue, DropErrorsRemovesOneClass) {
    EngineHarness h;
    h.data->addError(transferError(ERROR_HTTP_CONNECTION_ERR));
    h.data->addError(transferError(ERROR_HTTP_INTERMITTENT));
    h.data->dropErrors(ERROR_HTTP_CONNECTION_ERR);
    DownloadErrorInfo out;
    uint32_t errorClass = 0;
    // Without the drop the connection error would be served here, as in LowestClassComesFirst.
    // Getting the intermittent class shows that only the named class was emptied.
    h.data->getNextError(out, errorClass);
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_HTTP_INTERMITTENT));
}

// --- thread activity ---

TEST(ThreadActivity, RecordsFollowTheClock) {
    EngineHarness h;
    h.data->ensureThreadRecords(2);
    EXPECT_EQ(h.data->threadRecords().size(), 2u);
    // The harness clock is moved by hand, so each mark gets an exact time and the test needs no
    // sleeping.
    h.clock = 500;
    h.data->markJobStarted(1);
    h.clock = 503;
    h.data->markDataReceived(1);
    h.clock = 510;
    h.data->markJobEnded(1);
    // The bytes are added after the job has ended and still count for the thread's record.
    h.data->addThreadBytes(1, 4096);
    // A local copy of the records keeps the reference below valid, and later marks in the engine
    // do not change it.
    auto records = h.data->threadRecords();
    const ThreadActivityRecord& r = records.at(1);
    EXPECT_EQ(r.jobStartTime, 500u);
    EXPECT_EQ(r.lastDataTime, 503u);
    EXPECT_EQ(r.jobEndTime, 510u);
    EXPECT_EQ(r.inJob, 0);
    EXPECT_EQ(r.bytesReceived, 4096u);
    h.data->markJobStarted(1);
    // Starting a second job clears the last data time, so the 503 of the first job cannot pass for
    // data of the new one.
    EXPECT_EQ(h.data->threadRecords().at(1).lastDataTime, 0u);
    EXPECT_EQ(h.data->threadRecords().at(1).inJob, 1);
}

// A count is cleared by responseCompleted() and not by bytes arriving; the second half shows that
// a requested single stream switches even that clearing off.
TEST(ThreadActivity, OnlyACompletedResponseClearsIntermittentCounts) {
    EngineHarness h;
    h.data->recordThroughRetryCounter(transferError(ERROR_HTTP_CONNECTION_ERR));
    ASSERT_EQ(h.data->retryClassCount(ERROR_HTTP_CONNECTION_ERR), 1u);
    // Bytes of a response that may still fail clear nothing.
    h.data->addThreadBytes(0, 10);
    EXPECT_EQ(h.data->retryClassCount(ERROR_HTTP_CONNECTION_ERR), 1u);
    h.data->responseCompleted();
    EXPECT_EQ(h.data->retryClassCount(ERROR_HTTP_CONNECTION_ERR), 0u);

    // From here on the completed response leaves the count at 1, where the same call brought it to
    // 0 before.
    h.data->singleStreamRequested = 1;
    h.data->recordThroughRetryCounter(transferError(ERROR_HTTP_CONNECTION_ERR));
    h.data->responseCompleted();
    EXPECT_EQ(h.data->retryClassCount(ERROR_HTTP_CONNECTION_ERR), 1u);
}

// --- completion ---

class Completion : public ::testing::Test {
protected:
    // Leaves a closed run whose partial holds known text. The harness has to make the partial
    // first, because only the file the run itself made is named or inflated; writing the text into
    // it keeps it that same file.
    void SetUp() override {
        ASSERT_TRUE(h.prepare());
        h.data->close();
        writeWholeFile(temp(), "downloaded");
    }
    // The partial lies in the same folder as the final file, under the final name with a suffix
    // added.
    std::string temp() const { return h.outDir() + "/file.bin.okmdownload"; }
    std::string final() const { return h.outDir() + "/file.bin"; }

    // Ten bytes are the length of the text that SetUp writes, and the announced length that the
    // size check below compares with.
    EngineHarness h{testing::patternBytes(10)};
};

// An empty name stands for the name the download was set up with, here file.bin.
TEST_F(Completion, RenameMovesTheTemporaryFile) {
    ASSERT_TRUE(h.data->renameOutput(""));
    EXPECT_EQ(readWholeFile(final()), "downloaded");
    EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(Completion, RenameToAnotherName) {
    ASSERT_TRUE(h.data->renameOutput("other.bin"));
    EXPECT_EQ(readWholeFile(h.outDir() + "/other.bin"), "downloaded");
}

// With the name taken, the naming fails and both files keep their contents: the older one at the
// final name and the download at the partial's. The action is a pause.
TEST_F(Completion, RenameNeverReplacesAFile) {
    writeWholeFile(final(), "older");
    EXPECT_FALSE(h.data->renameOutput(""));
    DownloadErrorInfo error = h.data->errorInfo();
    EXPECT_EQ(error.errorType, ERROR_RENAME_FAILED);
    // The message names the owner of the file in the way. The test wrote that file itself, so the
    // owner is whoever runs the test: root by name, others by uid.
    EXPECT_EQ(error.message,
              "Failed to rename the file as there is already another file with that name present: " +
                  final() + " holds a file of " +
                  (::geteuid() == 0 ? std::string("root") : "uid " + std::to_string(::geteuid())) +
                  "'s, which is left as it is");
    EXPECT_EQ(error.action, static_cast<uint32_t>(kActionPause));
    EXPECT_EQ(readWholeFile(final()), "older");
    EXPECT_EQ(readWholeFile(temp()), "downloaded");
}

// The refusal of a taken name is worded from the one look that found it: a swap between that look and
// the wording changes nothing in the line.
TEST_F(Completion, ATakenNameIsSaidAsTheLookFoundIt) {
    const std::string me = ::geteuid() == 0 ? std::string("root") : "uid " + std::to_string(::geteuid());
    struct Row {
        const char* name;
        // Runs from the hook between the look at the final name and the wording of the refusal,
        // and swaps what stands at that name.
        std::function<void(const std::string& path)> meanwhile;
    };
    const Row rows[] = {
        {"gone meanwhile", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
        {"a folder meanwhile",
         [](const std::string& path) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         }},
        {"a link meanwhile",
         [](const std::string& path) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             // The link leads to an existing folder, so a second look, whether at the link or
             // through it, would no longer find the plain file that the message speaks of.
             ASSERT_EQ(::symlink("/", path.c_str()), 0);
         }},
        {"left as it is", [](const std::string&) {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears whatever the row before left at the name: a file, a folder or a link. remove_all
        // takes away a link itself and does not follow it, so the root folder it points to is not
        // touched.
        fs::remove_all(final());
        writeWholeFile(final(), "older");
        int ran = 0;
        gde::testhooks::SetBetweenForeignLookAndLine([&](const std::string& at) {
            // Counted so that a row cannot pass without its swap having happened; ran must be
            // exactly 1.
            ++ran;
            EXPECT_EQ(at, "file.bin");
            row.meanwhile(final());
        });
        const bool renamed = h.data->renameOutput("");
        // The hook refers to locals of this row, so it is taken out before they go out of scope.
        gde::testhooks::SetBetweenForeignLookAndLine(nullptr);
        EXPECT_FALSE(renamed);
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(h.data->errorInfo().message,
                  "Failed to rename the file as there is already another file with that name present: " +
                      final() + " holds a file of " + me + "'s, which is left as it is");
        EXPECT_EQ(readWholeFile(temp()), "downloaded");
    }
    fs::remove_all(final());
}

// Makes the calling thread's file system one without a rename that refuses to replace and without
// hard links: renameat2 fails with EINVAL, linkat with EPERM. The thread keeps it until it ends.
bool withoutNoReplaceNorLinks() {
    // Loads the system call number and compares it twice. A match jumps 0 ahead, to the return
    // with the errno; a mismatch jumps 1 ahead, over that return. For linkat the first comparison
    // skips to the second, which matches and gives EPERM. Any other number reaches the final
    // allow.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    // The length counts instructions and not bytes.
    program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
    program.filter = filter;
    // The order matters: without no_new_privs the kernel accepts a filter only from a caller with
    // CAP_SYS_ADMIN. The flags value 0 puts the filter on the calling thread alone, not on the
    // whole process.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Where the file system cannot refuse to replace in the rename itself, an entry that appears at the
// final name just before the naming stays: the naming fails rather than replace it by another way.
TEST_F(Completion, NamingNeverReplacesWhereTheRenameCannotRefuseTo) {
    // The file appears at the final name only when the hook runs, so it is the naming step itself
    // that has to refuse.
    h.data->setNameHook([](const std::string&, const std::string& target) { writeWholeFile(target, "theirs"); });
    // Starts as true so that an early return from the thread fails the check below instead of
    // passing as a refused naming.
    bool named = true;
    // The naming gets a thread of its own because a filter cannot be taken off again. On the main
    // thread the later tests would lose renameat2 and linkat too.
    std::thread naming([&] {
        if (!withoutNoReplaceNorLinks()) {
            ADD_FAILURE() << "no filter for the naming thread: " << std::strerror(errno);
            return;
        }
        named = h.data->renameOutput("");
    });
    naming.join();
    EXPECT_FALSE(named);
    EXPECT_EQ(readWholeFile(final()), "theirs");
    EXPECT_EQ(readWholeFile(temp()), "downloaded");
    EXPECT_NE(h.data->errorInfo().errorType, 0);
}

// Only the very partial the run wrote takes the final name: another file put at the partial's name
// (the person's own, in a folder of theirs) is never named, and the run does not complete.
TEST_F(Completion, OnlyThePartialTheRunWroteIsNamed) {
    // The other file is made beside the partial and renamed over it, so the name now leads to a
    // different file. Writing into the partial in place would leave it the run's own.
    h.data->setNameHook([](const std::string& source, const std::string&) {
        writeWholeFile(source + ".theirs", "theirs");
        fs::rename(source + ".theirs", source);
    });
    EXPECT_FALSE(h.data->renameOutput(""));
    EXPECT_FALSE(fs::exists(final()));
    // The replacing file stays where it was put: it is neither named nor removed.
    EXPECT_EQ(readWholeFile(temp()), "theirs");
    EXPECT_NE(h.data->errorInfo().errorType, 0);
}

// A file step that fails on its way says where and why, whatever another user did to the names
// meanwhile (driven here by the naming hook and a missing file): the path, then the reason after it,
// never the bare words with nothing after them.
TEST_F(Completion, AFileFailureOnItsWaySaysWhereAndWhy) {
    struct Row {
        const char* name;
        // Brings the failure about and returns the error that it left behind.
        std::function<DownloadErrorInfo()> act;
        std::string said;  // the path and its reason
    };
    const Row rows[] = {
        {"another file put at the partial's name before the naming",
         [&] {
             h.data->setNameHook([](const std::string& source, const std::string&) {
                 writeWholeFile(source + ".theirs", "theirs");
                 fs::rename(source + ".theirs", source);
             });
             EXPECT_FALSE(h.data->renameOutput(""));
             return h.data->errorInfo();
         },
         temp() + ": not the very file the run made there"},
        {"the partial gone from its name before the naming",
         [&] {
             // Here the name is empty when the naming comes, so the reason is the system's own
             // text for a missing file and not the one about a different file.
             h.data->setNameHook([](const std::string& source, const std::string&) { fs::remove(source); });
             EXPECT_FALSE(h.data->renameOutput(""));
             return h.data->errorInfo();
         },
         temp() + ": No such file or directory"},
        {"the output file cannot be opened (through the retry counter)",
         [&] {
             // This row does not go through renameOutput: the error of the file handler passes
             // through the retry counter, and the path and reason must still be in the message
             // that comes out.
             const HeldFolder folder = HeldFolder::Open(h.outDir(), HeldFolder::Options{});
             FileHandler file;
             EXPECT_FALSE(file.open(folder, "gone.bin"));
             h.data->recordThroughRetryCounter(file.getErrorInfo());
             return h.data->errorInfo();
         },
         h.outDir() + "/gone.bin: No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Puts a file back at the partial's name, since the first row leaves another file there
        // and the second leaves none.
        writeWholeFile(temp(), "downloaded");
        const DownloadErrorInfo error = row.act();
        // Taken out after each row so that one row's hook cannot act in the next.
        h.data->setNameHook(nullptr);
        EXPECT_NE(error.errorType, 0);
        EXPECT_NE(error.message.find(row.said), std::string::npos) << error.message;
    }
}

// With the tail segments first, renameOutput reports success but leaves the partial under its own
// name, so true does not always mean that the final file exists.
TEST_F(Completion, TailFirstReportsSuccessWithoutRenaming) {
    DownloadInput in = h.input();
    in.preference.tailSegmentsFirst = 1;
    // init runs again so that the engine takes in the changed preference.
    ASSERT_TRUE(h.data->init(in));
    EXPECT_TRUE(h.data->renameOutput(""));
    EXPECT_TRUE(fs::exists(temp()));
    EXPECT_FALSE(fs::exists(final()));
}

// A missing partial is reported as a bad path, unlike a taken name, which gives
// ERROR_RENAME_FAILED.
TEST_F(Completion, RenameOfAMissingFileReportsTheFileSystemError) {
    EngineLogLines lines;
    fs::remove(temp());
    EXPECT_FALSE(h.data->renameOutput(""));
    EXPECT_EQ(h.data->errorInfo().errorType, ERROR_BAD_PATH_NAME);
    EXPECT_TRUE(lines.hasPrefix(kEngineError, "Failed to rename file " + temp()));
}

// The one size check every road runs before the file is named: the caller's expected size and bound,
// and the length the size request announced.
TEST_F(Completion, TheFinalSizeIsEverySizeTheRunKnows) {
    struct Case {
        const char* name;
        bool announced;     // the size request gave the length (10)
        uint64_t expected;  // the caller's expected size
        uint64_t most;      // the caller's bound
        uint64_t size;
        uint64_t code;  // 0: passes
    };
    // Every known size here is 10. A file of 9 bytes is a mismatch and one of 11 is too large,
    // whichever source gave the size; with no size known, 9 passes.
    const Case cases[] = {
        {"announced, as long", true, 0, 0, 10, 0},
        {"announced, shorter", true, 0, 0, 9, kSegmentSizeMismatchCode},
        {"announced, longer", true, 0, 0, 11, kFileTooLargeCode},
        {"nothing known", false, 0, 0, 9, 0},
        {"expected, as long", false, 10, 0, 10, 0},
        {"expected, shorter", false, 10, 0, 9, kSegmentSizeMismatchCode},
        {"expected, longer", false, 10, 0, 11, kFileTooLargeCode},
        {"bound, longer", false, 0, 10, 11, kFileTooLargeCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reference into the engine's own preference, so the settings below reach
        // checkFinalSize. All three are written for each row, and nothing carries over from the
        // row before.
        EnginePreference& pref = h.data->getPreference();
        pref.version.sizeKnown = c.announced;
        pref.preference.expectedFileSize = c.expected;
        pref.preference.maxFileSize = c.most;
        // Clears the error of the row before, so the code checked below comes from this call.
        h.data->setErrorInfo(DownloadErrorInfo{});
        EXPECT_EQ(h.data->checkFinalSize(c.size), c.code == 0);
        const DownloadErrorInfo error = h.data->errorInfo();
        if (c.code != 0) {
            EXPECT_EQ(error.errorType, ERROR_DOWNLOAD_FILE_INVALID);
            EXPECT_EQ(error.extendedErrorCode, c.code);
            // Not retryable in either direction, too short or too long.
            EXPECT_EQ(error.isRetryable, 0);
        }
    }
}

// Inflating also does the naming: the plain content appears under the final name and the packed
// partial is gone, so no renameOutput call follows.
TEST_F(Completion, UnzipInflatesAndRemovesTheSource) {
    EngineLogLines lines;
    const std::string plain = testing::patternBytes(100000);
    writeWholeFile(temp(), gzipBytes(plain));
    ASSERT_TRUE(h.data->unzipResponse(""));
    EXPECT_EQ(readWholeFile(final()), plain);
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_TRUE(lines.has(kEngineInfo, "successfully unzipped the gzip response"));
}

// Only the very partial the run wrote is inflated: another file put at its name is never read.
TEST_F(Completion, UnzipReadsOnlyThePartialTheRunWrote) {
    // The other file is valid gzip, so only its not being the run's own file can make the call
    // fail.
    writeWholeFile(temp() + ".theirs", gzipBytes("THEIRS"));
    fs::rename(temp() + ".theirs", temp());
    EXPECT_FALSE(h.data->unzipResponse(""));
    EXPECT_FALSE(fs::exists(final()));
    EXPECT_NE(h.data->errorInfo().errorType, 0);
}

TEST_F(Completion, UnzipOfDamagedDataKeepsTheSource) {
    EngineLogLines lines;
    std::string damaged = gzipBytes(testing::patternBytes(1000));
    // Half of the stream lacks its end and trailer, so the input runs out before the gzip member
    // is complete.
    damaged.resize(damaged.size() / 2);
    writeWholeFile(temp(), damaged);
    EXPECT_FALSE(h.data->unzipResponse(""));
    EXPECT_TRUE(lines.has(kEngineError, "Failed in Unzipping the gzipped http response"));
    EXPECT_EQ(h.data->errorInfo().errorType, ERROR_DOWNLOAD_FILE_INVALID);
    // The damaged source stays as it was, and no half-inflated file is left under the final name.
    EXPECT_EQ(readWholeFile(temp()), damaged);
    EXPECT_FALSE(fs::exists(final()));
}

// A volume with a fixed free space and no quota.
class FixedFreeSpace : public DiskSpaceSource {
public:
    explicit FixedFreeSpace(uint64_t free) : free_(free) {}
    bool isSuperuser() override { return true; }
    // No quota record is offered here or by userQuota, which leaves freeBytes as the only call
    // that gives a figure.
    int userQuotaState(const std::string&, int&) override { return 0; }
    bool userQuota(const std::string&, uid_t, QuotaRecord&, int&) override { return false; }
    bool freeBytes(const std::string&, uint64_t& out) override {
        out = free_;
        return true;
    }

private:
    uint64_t free_;
};

// What a gzip answer inflates to is bounded: by the size the file may have, else by the space the
// volume has free; every member of the stream counts, and bytes after the last member fail it.
TEST_F(Completion, UnzipIsBoundedAndTakesEveryMember) {
    // Two members of 1001 bytes inflate to 2002. A limit of 2002 lets them through, while 2001
    // fails in the second member although the first fits by itself, so the limit must count the
    // sum.
    const std::string a = testing::patternBytes(1001);
    const std::string b(1001, 'b');
    const std::string big = testing::patternBytes(300000);
    struct Case {
        const char* name;
        std::string packed;
        uint64_t maxFileSize;  // 0: no size known
        uint64_t freeBytes;    // what the volume reports
        bool ok;
        std::string inflated;  // the file when ok
        int32_t errorType;     // when not ok
    };
    // The big text inflates to 300000 bytes: one byte over a file limit of 299999 makes the
    // download invalid, while 200000 bytes of free space give a full disk instead. The error type
    // tells which limit was hit.
    const Case cases[] = {
        {"two members, just the size they may have", gzipBytes(a) + gzipBytes(b), 2002, 1u << 30, true, a + b, 0},
        {"two members, no size, just within the free space", gzipBytes(a) + gzipBytes(b), 0, 2003, true, a + b, 0},
        {"a member and garbage", gzipBytes(a) + "garbage!", 0, 1u << 30, false, "", ERROR_DOWNLOAD_FILE_INVALID},
        {"a member and zero padding", gzipBytes(a) + std::string(512, '\0'), 0, 1u << 30, false, "",
         ERROR_DOWNLOAD_FILE_INVALID},
        {"a byte past that size", gzipBytes(big), big.size() - 1, 1u << 30, false, "",
         ERROR_DOWNLOAD_FILE_INVALID},
        {"the second member past that size", gzipBytes(a) + gzipBytes(b), 2001, 1u << 30, false, "",
         ERROR_DOWNLOAD_FILE_INVALID},
        {"no size, more than the volume has free", gzipBytes(big), 0, 200000, false, "", ERROR_OUTPUT_DISK_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by a row that succeeded would make the next one fail for a taken name.
        fs::remove(final());
        // A row after one that inflated (and removed) the partial prepares a new run's partial: only
        // the very file a run wrote is inflated.
        if (!fs::exists(temp())) ASSERT_TRUE(h.prepare());
        writeWholeFile(temp(), c.packed);
        FixedFreeSpace volume(c.freeBytes);
        setDiskSpaceSource(&volume);
        h.data->getPreference().preference.maxFileSize = c.maxFileSize;
        h.data->setErrorInfo(DownloadErrorInfo{});
        const bool ok = h.data->unzipResponse("");
        // The volume is a local of this row, so the source is put back before the row ends and
        // before the ASSERT below can leave the test.
        setDiskSpaceSource(nullptr);
        ASSERT_EQ(ok, c.ok);
        if (c.ok) {
            // Compared as a bool, so that a mismatch does not print both contents.
            EXPECT_TRUE(readWholeFile(final()) == c.inflated);
            continue;
        }
        EXPECT_EQ(h.data->errorInfo().errorType, c.errorType);
        EXPECT_FALSE(fs::exists(final()));
        EXPECT_EQ(readWholeFile(temp()), c.packed);
    }
    // The error says what happened.
    fs::remove(final());
    // The last row failed and kept its partial, so it can be refilled without preparing a new run.
    writeWholeFile(temp(), gzipBytes(big));
    h.data->getPreference().preference.maxFileSize = 1000;
    EXPECT_FALSE(h.data->unzipResponse(""));
    EXPECT_EQ(h.data->errorInfo().message, "The gzipped http response inflates past the 1000 bytes the file may have");
    EXPECT_EQ(h.data->errorInfo().extendedErrorCode, kFileTooLargeCode);
    EXPECT_EQ(h.data->errorInfo().isRetryable, 0);
}

// A download the volume cannot hold is refused before anything is made, its folder included.
TEST(Preparation, RefusedForLackOfSpaceMakesNothing) {
    // The download needs 200000 bytes and the volume below reports 1000.
    EngineHarness h(testing::patternBytes(200000));
    FixedFreeSpace volume(1000);
    setDiskSpaceSource(&volume);
    const bool prepared = h.prepare();
    setDiskSpaceSource(nullptr);
    EXPECT_FALSE(prepared);
    EXPECT_EQ(h.data->errorInfo().errorType, ERROR_OUTPUT_DISK_FULL);
    EXPECT_FALSE(fs::exists(h.outDir()));
}

// The given name lies in a folder that does not exist, so there is nowhere to write. The packed
// partial stays complete.
TEST_F(Completion, UnzipThatCannotWriteKeepsTheSourceAndFails) {
    const std::string packed = gzipBytes("content");
    writeWholeFile(temp(), packed);
    EXPECT_FALSE(h.data->unzipResponse("missing-folder/out.bin"));
    EXPECT_EQ(h.data->errorInfo().errorType, ERROR_BAD_PATH_NAME);
    EXPECT_EQ(readWholeFile(temp()), packed);
}

// The same refusal as for renaming, worded for unzipping: the older file and the packed partial
// both keep their contents.
TEST_F(Completion, UnzipNeverReplacesAFile) {
    const std::string packed = gzipBytes("content");
    writeWholeFile(temp(), packed);
    writeWholeFile(final(), "older");
    EXPECT_FALSE(h.data->unzipResponse(""));
    EXPECT_EQ(h.data->errorInfo().errorType, ERROR_RENAME_FAILED);
    EXPECT_EQ(h.data->errorInfo().message,
              "Failed to unzip the file as there is already another file with that name present: " + final() +
                  " holds a file of " +
                  (::geteuid() == 0 ? std::string("root") : "uid " + std::to_string(::geteuid())) +
                  "'s, which is left as it is");
    EXPECT_EQ(readWholeFile(final()), "older");
    EXPECT_EQ(readWholeFile(temp()), packed);
}

// --- clean-up ---

TEST(CleanOutput, RemovesTheFolderTheEngineCreated) {
    EngineHarness h(testing::patternBytes(100));
    // This file lies in the parent of the output folder, so it shows that the removal goes no
    // higher than the folder the engine made.
    writeWholeFile(h.dir / "beside", "keep");
    ASSERT_TRUE(h.prepare());
    // The output folder did not exist before prepare(), so the engine marks it as its own, and
    // cleanOutput may take it away whole.
    ASSERT_EQ(h.data->createdDirectory, 1);
    h.data->close();
    h.data->cleanOutput();
    EXPECT_FALSE(fs::exists(h.outDir()));
    EXPECT_EQ(readWholeFile(h.dir / "beside"), "keep");
}

TEST(CleanOutput, RemovesOnlyWhatTheEngineCreatedInAnExistingFolder) {
    EngineHarness h(testing::patternBytes(100));
    fs::create_directories(h.outDir());
    writeWholeFile(h.outDir() + "/other", "keep");
    ASSERT_TRUE(h.prepare());
    // The folder was there first, so only the partial and the resume file may go. The other file
    // in it and thus the folder remain.
    ASSERT_EQ(h.data->createdDirectory, 0);
    ASSERT_EQ(h.data->createdFile, 1);
    h.data->close();
    h.data->cleanOutput();
    EXPECT_FALSE(fs::exists(h.data->temporaryFilePath()));
    EXPECT_FALSE(fs::exists(h.data->resumeFilePath()));
    EXPECT_EQ(readWholeFile(h.outDir() + "/other"), "keep");
}

TEST(CleanOutput, KeepsATemporaryFileOfAnEarlierRun) {
    EngineHarness h(testing::patternBytes(100));
    fs::create_directories(h.outDir());
    writeWholeFile(h.outDir() + "/file.bin.okmdownload", "earlier");
    ASSERT_TRUE(h.prepare());
    // The partial was there before this run, so it does not count as created by it. cleanOutput
    // keeps it and removes only the resume file.
    ASSERT_EQ(h.data->createdFile, 0);
    h.data->close();
    h.data->cleanOutput();
    EXPECT_TRUE(fs::exists(h.data->temporaryFilePath()));
    EXPECT_FALSE(fs::exists(h.data->resumeFilePath()));
}

// The call does nothing while several streams may be running: 77 stays. With singleStream set, the
// same call brings the count to 0.
TEST(Progress, ResetOnlyInSingleStream) {
    EngineHarness h;
    h.data->downloadedBytes = 77;
    h.data->resetProgressForSingleStream();
    EXPECT_EQ(h.data->downloadedBytes.load(), 77u);
    h.data->getPreference().singleStream = 1;
    h.data->resetProgressForSingleStream();
    EXPECT_EQ(h.data->downloadedBytes.load(), 0u);
}

}  // namespace
}  // namespace gde
