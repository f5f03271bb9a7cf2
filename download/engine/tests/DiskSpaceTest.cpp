/*
 * Checks the disk space functions against a scripted DiskSpaceSource: the quota query, the
 * enough-space decision built on it, and the mapping of a failed file call to an error code and
 * then to the client's message. The fixture puts its fake in place of the source before a test and
 * takes it out afterwards, so a test sets the fake's fields first and calls the engine function
 * second. Most cases are rows of tables, each run as a test of its own. One last test uses no fake
 * and asks the volume holding a temporary folder.
 */
#include "download/engine/DiskSpace.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <ostream>

#include <cerrno>

#include "download/engine/EngineLog.h"
#include "download/engine/RetryCounter.h"
#include "download/engine/TransferErrorInfo.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/support/TempDir.h"

namespace gde {
namespace {

// Answers from its fields, whatever path or user is asked about. The defaults describe an ordinary
// user on a volume with quotas on, an empty quota record and no free bytes.
class FakeDiskSpace : public DiskSpaceSource {
public:
    bool superuser = false;
    // 1 means that quotas are on, 0 that they are off, and -1 that the query failed with stateErr
    // as its errno.
    int state = 1;
    int stateErr = 0;
    bool quotaOk = true;
    int quotaErr = 0;
    QuotaRecord quota;
    bool pathExists = true;
    uint64_t free = 0;
    // Counts the two quota questions; freeBytes and isSuperuser leave it alone, so 0 means that no
    // quota was looked up.
    int queries = 0;

    bool isSuperuser() override { return superuser; }
    int userQuotaState(const std::string&, int& err) override {
        ++queries;
        err = stateErr;
        return state;
    }
    // The record is handed out even when quotaOk is false, so the caller has to go by the return
    // value and not by the contents of out.
    bool userQuota(const std::string&, uid_t, QuotaRecord& out, int& err) override {
        ++queries;
        err = quotaErr;
        out = quota;
        return quotaOk;
    }
    bool freeBytes(const std::string&, uint64_t& out) override {
        out = free;
        return pathExists;
    }
};

class DiskSpace : public ::testing::Test {
protected:
    void SetUp() override { setDiskSpaceSource(&fake_); }
    // The source is shared by the whole process while fake_ dies with the fixture, so the pointer
    // must be withdrawn here or a later test would reach a destroyed object.
    void TearDown() override { setDiskSpaceSource(nullptr); }
    FakeDiskSpace fake_;
};

TEST_F(DiskSpace, SuperuserHasNoQuotaAndNothingIsAsked) {
    fake_.superuser = true;
    // An odd starting value: finding 77 again shows that the superuser path returns 0 without
    // writing to available.
    uint64_t available = 77;
    EXPECT_EQ(util_GetQuotaSize("/x", available), 0);
    EXPECT_EQ(fake_.queries, 0);
    EXPECT_EQ(available, 77u);
}

// One quota answer and the expected outcome: result is 1 when a quota applies, 0 when there is
// none to heed and -1 on failure.
struct QuotaCase {
    int state;
    int stateErr;
    bool quotaOk;
    uint64_t soft;
    uint64_t hard;
    uint64_t used;
    int result;
    uint64_t available;
};

// GoogleTest finds this by the argument's namespace and uses it to describe a failing row; without
// it the row would be shown as raw bytes.
void PrintTo(const QuotaCase& c, std::ostream* os) {
    *os << "state " << c.state << " errno " << c.stateErr << " soft " << c.soft << " hard " << c.hard
        << " used " << c.used;
}

class QuotaTable : public DiskSpace, public ::testing::WithParamInterface<QuotaCase> {};

TEST_P(QuotaTable, Result) {
    const QuotaCase& c = GetParam();
    fake_.state = c.state;
    fake_.stateErr = c.stateErr;
    fake_.quotaOk = c.quotaOk;
    fake_.quotaErr = c.quotaOk ? 0 : EIO;
    fake_.quota = {c.soft, c.hard, c.used};
    // Starts at 5, so the rows that expect 0 prove that the call overwrote it, on the failing
    // paths too.
    uint64_t available = 5;
    EXPECT_EQ(util_GetQuotaSize("/x", available), c.result);
    EXPECT_EQ(available, c.available);
}

// A soft limit wins over the hard one: 500000 - 400000 leaves 100000, while without a soft limit
// 1000000 - 400000 leaves 600000. With 700000 used of 500000 the answer is 0, where an unsigned
// subtraction would wrap to a huge value. The errno rows split failures into those that count as
// "no quota" (0) and those reported as errors (-1).
INSTANTIATE_TEST_SUITE_P(
    Table, QuotaTable,
    ::testing::Values(QuotaCase{1, 0, true, 0, 1000000, 400000, 1,
                                600000},  // the hard limit when no soft one
                      QuotaCase{1, 0, true, 500000, 1000000, 400000, 1, 100000},
                      QuotaCase{1, 0, true, 500000, 0, 700000, 1, 0},  // over the limit: nothing left
                      QuotaCase{1, 0, true, 0, 0, 400000, 0, 0},       // zero limit: no quota
                      QuotaCase{0, 0, true, 9, 9, 0, 0, 0},            // quotas off
                      QuotaCase{-1, ENOSYS, true, 0, 0, 0, 0, 0},      // not supported
                      QuotaCase{-1, EOPNOTSUPP, true, 0, 0, 0, 0, 0},
                      QuotaCase{-1, ENOTBLK, true, 0, 0, 0, 0, 0}, QuotaCase{-1, EPERM, true, 0, 0, 0, 0, 0},
                      QuotaCase{-1, EIO, true, 0, 0, 0, -1, 0},  // any other failure
                      QuotaCase{1, 0, false, 0, 0, 0, -1, 0}));

TEST_F(DiskSpace, QuotaFailureIsLogged) {
    testing::EngineLogLines log;
    fake_.state = -1;
    fake_.stateErr = EIO;
    uint64_t available = 0;
    EXPECT_EQ(util_GetQuotaSize("/x", available), -1);
    EXPECT_TRUE(log.hasPrefix(kEngineError,
                              "Error util_GetQuotaSize got (-1) while querying isQutoaEnabled. Errorno (" +
                                  std::to_string(EIO) + ")"));
    // The failed quota query also decides the space check, which refuses and adds a log line of
    // its own.
    EXPECT_FALSE(hasEnoughDiskSpace("/x", 0));
    EXPECT_TRUE(log.has(kEngineError, "Error util_GetQuotaSize got error."));
}

struct SpaceCase {
    int quotaState;
    uint64_t quotaLimit;  // hard limit, nothing used
    bool pathExists;
    uint64_t free;
    uint64_t required;
    bool enough;
};

void PrintTo(const SpaceCase& c, std::ostream* os) {
    *os << "quota " << c.quotaState << "/" << c.quotaLimit << " free " << c.free << " required "
        << c.required;
}

class SpaceTable : public DiskSpace, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(SpaceTable, Enough) {
    const SpaceCase& c = GetParam();
    fake_.state = c.quotaState;
    fake_.quota = {0, c.quotaLimit, 0};
    fake_.pathExists = c.pathExists;
    fake_.free = c.free;
    EXPECT_EQ(hasEnoughDiskSpace("/x", c.required), c.enough);
}

// Space must exceed the need: 100 free satisfies 99 but not 100. With a quota the smaller figure
// counts, so 50 of quota refuses 50 although 100 is free, and 100 free refuses 200 although the
// quota allows 500. The last row takes both sizes past 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, SpaceTable,
    ::testing::Values(SpaceCase{0, 0, true, 100, 0, true}, SpaceCase{0, 0, true, 100, 99, true},
                      SpaceCase{0, 0, true, 100, 100, false}, SpaceCase{0, 0, false, 100, 0, false},
                      SpaceCase{1, 50, true, 100, 49, true}, SpaceCase{1, 50, true, 100, 50, false},
                      SpaceCase{1, 500, true, 100, 200, false},
                      SpaceCase{0, 0, true, 6ull << 30, 5ull << 30, true}));

// systemError is the errno of the failed call, 0 when it is unknown; code is the expected
// classification.
struct ClassifyCase {
    int systemError;
    bool pathExists;
    uint64_t free;
    int64_t code;
    bool volumeAnswers = true;  // false: its folder went away between the looks
};

void PrintTo(const ClassifyCase& c, std::ostream* os) {
    *os << "errno " << c.systemError << " exists " << c.pathExists << " free " << c.free;
}

class ClassifyTable : public DiskSpace, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(ClassifyTable, Code) {
    lumaris::testing::TempDir dir;
    const ClassifyCase& c = GetParam();
    // Whether the path exists is looked up on the real file system, so the row needs a real folder
    // or a missing one; the free space still comes from the fake.
    const std::string path = c.pathExists ? dir.Path() : dir / "missing/file";
    fake_.state = 0;
    fake_.free = c.free;
    fake_.pathExists = c.volumeAnswers;
    // The failed call wanted 10 bytes, so a row with 5 free counts as a full disk and one with
    // 1000 does not.
    EXPECT_EQ(classifyDiskError(path, 10, c.systemError), c.code);
    // A volume that cannot be asked tells no free space at all, not 0 bytes.
    uint64_t available = 0;
    EXPECT_EQ(availableDiskSpace(path, available), c.volumeAnswers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyTable,
    ::testing::Values(ClassifyCase{ENOSPC, true, 1000, kDiskFullCode},
                      ClassifyCase{EDQUOT, true, 1000, kDiskFullCode},
                      ClassifyCase{ENOENT, true, 1000, ENOENT}, ClassifyCase{ENOTDIR, true, 1000, ENOTDIR},
                      // Another failure the system named is that failure, wherever and however full.
                      ClassifyCase{EIO, false, 1000, EIO}, ClassifyCase{EIO, true, 1000, EIO},
                      ClassifyCase{EIO, true, 5, EIO}, ClassifyCase{EACCES, true, 1000, EACCES},
                      // An unknown failure: the path, then the volume tells.
                      ClassifyCase{0, false, 0, ENOENT}, ClassifyCase{0, true, 5, kDiskFullCode},
                      ClassifyCase{0, true, 1000, kOtherFileSystemCode},
                      // Not a full disk: a volume that does not answer.
                      ClassifyCase{0, true, 0, kOtherFileSystemCode, false}));

// What the client is told of a failed call by its errno, on a volume with no room left: a full disk
// only for ENOSPC and EDQUOT; any other errno in its own words, with the path.
struct ErrnoCase {
    int systemError;
    int32_t errorType;
    const char* said;  // after the words of the type
};

void PrintTo(const ErrnoCase& c, std::ostream* os) {
    *os << "errno " << c.systemError;
}

class ErrnoTable : public DiskSpace, public ::testing::WithParamInterface<ErrnoCase> {};

TEST_P(ErrnoTable, OnlyANamedFullDiskIsSaidToBeFull) {
    lumaris::testing::TempDir dir;
    const std::string path = dir / "big.bin.okmdownload";
    fake_.state = 0;
    fake_.free = 0;  // nothing left on the volume
    const ErrnoCase& c = GetParam();
    DownloadErrorInfo out;
    // Runs the two steps as one: the errno becomes a code, and the code with the path becomes the
    // error type and message.
    fileSystemErrorFor(classifyDiskError(path, 1u << 20, c.systemError), path, out);
    EXPECT_EQ(out.errorType, c.errorType);
    const std::string said = c.errorType == ERROR_OUTPUT_DISK_FULL
                                 ? "The disk is full to create file at:" + path
                                 : "There is some error in handling the file system. " + path + ": " + c.said;
    EXPECT_EQ(out.message, said);
}

// The volume has 0 bytes free in each row, so a check of free space ahead of the errno would
// wrongly turn the last five into a full disk. The whole message is compared, so the system's
// wording must match to the letter.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrnoTable,
    ::testing::Values(ErrnoCase{ENOSPC, ERROR_OUTPUT_DISK_FULL, ""}, ErrnoCase{EDQUOT, ERROR_OUTPUT_DISK_FULL, ""},
                      ErrnoCase{EIO, ERROR_FILE_HANDLING, "Input/output error"},
                      ErrnoCase{EFBIG, ERROR_FILE_HANDLING, "File too large"},
                      ErrnoCase{EPERM, ERROR_FILE_HANDLING, "Operation not permitted"},
                      ErrnoCase{EINVAL, ERROR_FILE_HANDLING, "Invalid argument"},
                      ErrnoCase{EROFS, ERROR_FILE_HANDLING, "Read-only file system"}));

// Stands outside the fixture, so no fake is installed. The results must hold on any machine:
// UINT64_MAX bytes can't be free, and the quota query may answer 0 or 1 but must not fail.
TEST(DiskSpaceOnThisSystem, RealVolume) {
    lumaris::testing::TempDir dir;
    EXPECT_TRUE(hasEnoughDiskSpace(dir.Path(), 0));
    EXPECT_FALSE(hasEnoughDiskSpace(dir / "missing/folder", 0));
    EXPECT_FALSE(hasEnoughDiskSpace(dir.Path(), UINT64_MAX));
    uint64_t available = 0;
    EXPECT_NE(util_GetQuotaSize(dir.Path(), available), -1);
}

}  // namespace
}  // namespace gde
