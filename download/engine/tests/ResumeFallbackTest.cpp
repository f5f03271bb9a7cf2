// A download interrupted by a stop is started again by a new file download manager after its resume
// file or its partial file was damaged: the run starts from the beginning, says so in the log and
// ends with the server's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "download/engine/EngineLog.h"
#include "download/engine/FileDownloadManager.h"
#include "download/engine/tests/EngineHarness.h"
#include "download/engine/tests/RunHarness.h"
#include "download/engine/tests/TestSupport.h"
#include "download/engine/tests/WriteGate.h"

namespace gde {
namespace {

namespace fs = std::filesystem;
using testing::EngineHarness;
using testing::EngineLogLines;
using testing::readWholeFile;
using testing::waitFor;
using testing::writeWholeFile;

// Each test calls interruptedRun(), which stops a download while its writes are held at a gate,
// and then secondRun(), which repeats the same input with a new manager and returns the bytes
// taken from the network. That count tells the two outcomes apart: fewer than kSize when saved
// data was used, exactly kSize when everything was fetched again. Between the runs the
// parameterised test applies one row of the table, which damages a file on disk and returns the
// log line to look for. Log capture begins after the first run and the damage, so the captured
// lines belong to the second run.
constexpr uint64_t kSegment = 0x10000;
constexpr uint64_t kConnections = 4;
// 40 full segments and a short last one: 40 * 65536 + 777 = 2622217 bytes, so the resume file has
// 41 slots.
constexpr uint64_t kSize = 40 * kSegment + 777;
constexpr const char* kResumeFileInvalid =
    "okmd file is not valid. And download should begin from beginning.";

struct Damage {
    // Ends up in the generated test name, so it must be unique in the table and hold only letters,
    // digits or underscores.
    const char* name;
    // Damages the files of the interrupted run; returns the log line that the next run must write.
    std::function<std::string(const std::string& partial, const std::string& resume)> apply;
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class ResumeFallback : public ::testing::TestWithParam<Damage> {
protected:
    void SetUp() override { h.server.content = testing::patternBytes(kSize); }

    DownloadInput input() const {
        DownloadInput in = h.input();
        in.preference.segmentSize = kSegment;
        in.preference.connectionCount = kConnections;
        in.adaptiveThreadActivation = 0;
        return in;
    }

    // The gate is not owned and may be null. The hook keeps the raw pointer, so a gate must
    // outlive the manager. The sleeper returns at once, so waits that go through it cost the test
    // no time.
    std::unique_ptr<FileDownloadManager> make(testing::WriteGate* gate) {
        auto m = std::make_unique<FileDownloadManager>(h.factory);
        m->globalData().setSleeper([](std::chrono::milliseconds) {});
        if (gate != nullptr) m->globalData().setWriteHook([gate](uint64_t, uint32_t) { gate->write(); });
        return m;
    }

    // A run stopped after some segments were written, leaving its partial and resume files.
    void interruptedRun() {
        // Declared before the manager so that it is destroyed after it, also when an ASSERT
        // returns early: the manager's write hook points to this gate.
        testing::WriteGate gate;
        gate.holdAfter(10);
        auto m = make(&gate);
        ASSERT_EQ(m->init(input()), 0);
        ASSERT_EQ(m->start(), 0);
        ASSERT_TRUE(waitFor([&] { return gate.holding(); }, 120));
        // Tied to the end of the running state, which stop() brings about. Opening the gate
        // outright here would let writes go on while the download still ran, and it could finish.
        gate.releaseWhen([&m] { return m->state() != DLE_RUNNING; });
        EXPECT_EQ(m->stop(), 0);
        m.reset();
        ASSERT_TRUE(fs::exists(partial()));
        ASSERT_TRUE(fs::exists(resume()));
        // The partial file has its full size although only some segments were written, so its
        // length says nothing about progress. It does make a shorter file recognisable as damaged.
        ASSERT_EQ(fs::file_size(partial()), kSize);
    }

    // Runs the download to its end with a new manager; the bytes it fetched.
    uint64_t secondRun() {
        auto m = make(nullptr);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(m->init(input()), 0);
        EXPECT_EQ(m->start(), 0);
        EXPECT_TRUE(waitFor(
            [&] {
                // The failed states end the wait too, so a failing run is reported at once and not
                // after 120 seconds.
                const uint32_t s = m->state();
                return s == DLE_COMPLETE || s == DLE_FAILED || s == DLE_RENAME_FAILED;
            },
            120));
        EXPECT_EQ(m->state(), DLE_COMPLETE);
        const uint64_t fetched = m->globalData().networkBytes.load();
        EXPECT_EQ(m->stop(), 0);
        return fetched;
    }

    std::string target() const { return h.outDir() + "/file.bin"; }
    std::string partial() const { return target() + ".okmdownload"; }
    // The names nest: file.bin, file.bin.okmdownload, file.bin.okmdownload.okmd.
    std::string resume() const { return partial() + ".okmd"; }

    EngineHarness h;
};

// The control case, without which a manager that ignored resume files would pass the other tests.
// A TEST_F has no parameter, so GetParam() must not be called here.
TEST_F(ResumeFallback, IntactFilesAreResumed) {
    interruptedRun();
    EngineLogLines lines;
    const uint64_t fetched = secondRun();
    EXPECT_LT(fetched, kSize);
    EXPECT_FALSE(lines.has(kEngineWarn, kResumeFileInvalid));
    EXPECT_TRUE(readWholeFile(target()) == h.server.content);
    EXPECT_FALSE(fs::exists(resume()));
}

TEST_P(ResumeFallback, DamagedFilesStartTheDownloadAgain) {
    interruptedRun();
    const std::string line = GetParam().apply(partial(), resume());
    EngineLogLines lines;
    const uint64_t fetched = secondRun();
    EXPECT_TRUE(lines.has(kEngineWarn, line)) << line;
    // One full copy exactly: a smaller count would mean that old data was kept, a larger one that
    // something was fetched twice.
    EXPECT_EQ(fetched, kSize);
    EXPECT_TRUE(readWholeFile(target()) == h.server.content);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(resume()));
}

std::string cutTo(const std::string& path, uint64_t size) {
    fs::resize_file(path, size);
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResumeFallback,
    ::testing::Values(Damage{"resumeFileCutInHalf",
                             [](const std::string&, const std::string& resume) {
                                 // The first half still begins with the signature but has lost the
                                 // closing tag of the header block.
                                 cutTo(resume, fs::file_size(resume) / 2);
                                 return std::string(kResumeFileInvalid);
                             }},
                      Damage{"resumeFileEmpty",
                             [](const std::string&, const std::string& resume) {
                                 cutTo(resume, 0);
                                 return std::string(kResumeFileInvalid);
                             }},
                      Damage{"resumeFileGarbage",
                             [](const std::string&, const std::string& resume) {
                                 // The length is read before the file is rewritten and stays the
                                 // same, so only the content gives the damage away.
                                 writeWholeFile(resume, testing::patternBytes(fs::file_size(resume), 7));
                                 return std::string(kResumeFileInvalid);
                             }},
                      Damage{"resumeSlotGarbage",
                             [](const std::string&, const std::string& resume) {
                                 std::string bytes = readWholeFile(resume);
                                 // Slot 3 starts at 18 + 21 * 3 = 81, after the signature and
                                 // three slots of 21 bytes. Only its 20 digit columns are
                                 // overwritten and the header block stays intact, so one
                                 // unreadable slot is enough to reject the whole file.
                                 bytes.replace(18 + 21 * 3, 20, std::string(20, 'x'));
                                 writeWholeFile(resume, bytes);
                                 return std::string(kResumeFileInvalid);
                             }},
                      Damage{"partialFileMissing",
                             [](const std::string& partial, const std::string&) {
                                 fs::remove(partial);
                                 return "the partial file " + partial +
                                        " is missing. The download starts from the beginning.";
                             }},
                      Damage{"partialFileShort",
                             [](const std::string& partial, const std::string&) {
                                 // 3 * 65536 + 5 = 196613 bytes, which ends 5 bytes into the
                                 // fourth segment.
                                 cutTo(partial, 3 * kSegment + 5);
                                 return "the partial file " + partial + " holds " +
                                        std::to_string(3 * kSegment + 5) + " bytes where " +
                                        std::to_string(kSize) +
                                        " are expected. The download starts from the beginning.";
                             }},
                      Damage{"partialFileEmpty",
                             [](const std::string& partial, const std::string&) {
                                 cutTo(partial, 0);
                                 return "the partial file " + partial + " holds 0 bytes where " +
                                        std::to_string(kSize) +
                                        " are expected. The download starts from the beginning.";
                             }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gde
