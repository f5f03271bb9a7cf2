#include "platform/diskimage/ImageFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include "testing/support/ChildWait.h"
#include "testing/support/TempDir.h"

namespace di = lumaris::platform::diskimage;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

void PutBe64(unsigned char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

std::string Trailer(uint64_t offset, uint64_t length) {
    std::string t(di::kTrailerSize, '\0');
    auto* p = reinterpret_cast<unsigned char*>(t.data());
    std::memcpy(p, "koly", 4);
    PutBe64(p + di::kPlistOffsetField, offset);
    PutBe64(p + di::kPlistLengthField, length);
    return t;
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

}  // namespace

TEST(ImageTrailer, BoundsThePropertyListByTheFile) {
    struct Case {
        const char* what;
        uint64_t offset, length, fileSize;
        bool ok;
    } cases[] = {
        {"inside", 100, 200, 1512, true},
        {"ends where the trailer starts", 0, 1000, 1512, true},
        {"empty list", 1000, 0, 1512, true},
        {"one byte into the trailer", 0, 1001, 1512, false},
        {"offset past the data", 1001, 0, 1512, false},
        {"offset past the end", 5000, 10, 1512, false},
        {"offset plus length wraps", kMax - 10, 20, 1512, false},
        {"huge length", 0, kMax, 1512, false},
        {"huge offset", kMax, 0, 1512, false},
        {"longer than the limit in a big file", 0, di::kMaxPlistLength + 1, di::kMaxPlistLength * 4, false},
        {"at the limit in a big file", 0, di::kMaxPlistLength, di::kMaxPlistLength * 4, true},
        {"file shorter than a trailer", 0, 0, 511, false},
        {"file that is only a trailer", 0, 0, 512, true},
    };
    for (const auto& c : cases) {
        std::string t = Trailer(c.offset, c.length);
        auto loc = di::ParseTrailer(reinterpret_cast<const unsigned char*>(t.data()), c.fileSize);
        ASSERT_EQ(loc.has_value(), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(loc->offset, c.offset) << c.what;
            EXPECT_EQ(loc->length, c.length) << c.what;
        }
    }
    EXPECT_FALSE(di::ParseTrailer(nullptr, 4096).has_value());
}

TEST(ImageFile, WritesPayloadPlistAndABigEndianTrailer) {
    TempDir dir;
    const std::string path = dir / "a.dmg";
    ASSERT_TRUE(di::WriteImageFile(path, "<plist/>", "PAYLOAD"));
    std::string bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), 7 + 8 + di::kTrailerSize);
    EXPECT_EQ(bytes.substr(0, 15), "PAYLOAD<plist/>");
    std::string trailer = bytes.substr(15);
    EXPECT_EQ(trailer.substr(0, 4), "koly");
    EXPECT_EQ(trailer.substr(di::kPlistOffsetField, 8), std::string("\0\0\0\0\0\0\0\x07", 8));
    EXPECT_EQ(trailer.substr(di::kPlistLengthField, 8), std::string("\0\0\0\0\0\0\0\x08", 8));

    std::string plist;
    int error = -1;
    EXPECT_EQ(di::ReadImagePlist(path, plist, error), di::ReadStatus::Ok);
    EXPECT_EQ(plist, "<plist/>");
    EXPECT_EQ(error, 0);
}

TEST(ImageFile, ReadsAnImageTheUserMayNotWrite) {
    TempDir dir;
    const std::string path = dir / "ro.dmg";
    ASSERT_TRUE(di::WriteImageFile(path, "<plist>x</plist>"));
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    std::string plist;
    int error = 0;
    EXPECT_EQ(di::ReadImagePlist(path, plist, error), di::ReadStatus::Ok);
    EXPECT_EQ(plist, "<plist>x</plist>");
}

TEST(ImageFile, DamagedFilesGiveNoData) {
    TempDir dir;
    const std::string good = std::string(3000, 'p') + "<plist>ok</plist>";
    struct Case {
        const char* what;
        std::string content;
        di::ReadStatus status;
    } cases[] = {
        {"empty", "", di::ReadStatus::NoTrailer},
        {"shorter than a trailer", std::string(511, 'x'), di::ReadStatus::NoTrailer},
        {"trailer of zeros", std::string(512, '\0'), di::ReadStatus::Ok},
        {"length beyond the file", std::string(100, 'x') + Trailer(0, 101), di::ReadStatus::BadTrailer},
        {"offset beyond the file", std::string(100, 'x') + Trailer(1u << 30, 10), di::ReadStatus::BadTrailer},
        {"huge length", std::string(100, 'x') + Trailer(0, kMax), di::ReadStatus::BadTrailer},
        {"text where the trailer should be", std::string(600, 'A'), di::ReadStatus::BadTrailer},
    };
    for (const auto& c : cases) {
        const std::string path = dir / "case.dmg";
        WriteFile(path, c.content);
        std::string plist = "untouched";
        int error = 0;
        EXPECT_EQ(di::ReadImagePlist(path, plist, error), c.status) << c.what;
        if (c.status != di::ReadStatus::Ok) {
            EXPECT_EQ(plist, "untouched") << c.what;
        }
    }

    // An image cut short loses its trailer: the fields are read from what now ends the file.
    struct Cut {
        off_t bytes;
        di::ReadStatus status;
    } cuts[] = {
        {100, di::ReadStatus::Ok},          // the fields land on zero bytes of the old trailer: an empty list
        {200, di::ReadStatus::BadTrailer},  // they land on property-list text
        {211, di::ReadStatus::BadTrailer},
    };
    const std::string path = dir / "cut.dmg";
    ASSERT_TRUE(di::WriteImageFile(path, "<plist>" + std::string(2000, 'z') + "</plist>", good));
    for (const auto& cut : cuts) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        ASSERT_EQ(::truncate(path.c_str(), st.st_size - cut.bytes), 0);
        std::string plist;
        int error = 0;
        EXPECT_EQ(di::ReadImagePlist(path, plist, error), cut.status) << cut.bytes;
        EXPECT_EQ(plist, "") << cut.bytes;
    }
}

TEST(ImageFile, OpenFailuresCarryTheSystemError) {
    TempDir dir;
    std::string plist;
    int error = 0;
    EXPECT_EQ(di::ReadImagePlist(dir / "missing.dmg", plist, error), di::ReadStatus::OpenFailed);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(di::ReadImagePlist(dir.Path(), plist, error), di::ReadStatus::OpenFailed);
    EXPECT_EQ(error, EISDIR);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(di::ReadImagePlist(fifo, plist, error), di::ReadStatus::OpenFailed);
    EXPECT_EQ(error, EINVAL);
}

// An image is read only at its own name: a link there (to an image or to anything else) is not followed.
TEST(ImageFile, IsNotReadThroughALinkAtItsName) {
    TempDir dir;
    const std::string image = dir / "real.dmg";
    ASSERT_TRUE(di::WriteImageFile(image, "<plist/>", "payload"));
    const std::string link = dir / "link.dmg";
    ASSERT_EQ(::symlink(image.c_str(), link.c_str()), 0);
    std::string plist;
    int error = 0;
    EXPECT_EQ(di::ReadImagePlist(image, plist, error), di::ReadStatus::Ok);
    EXPECT_EQ(di::ReadImagePlist(link, plist, error), di::ReadStatus::OpenFailed);
    EXPECT_EQ(error, ELOOP);
}

// An image is written under a fresh name of its own and named last, over nothing but an earlier file
// of this process's own. Each row plants at the image's name and at the temporary name the writer
// once used ("<image>.tmp-<pid>"), writes in a child (so that a wait ends the child, not the test)
// and checks what it answered and what became of the planted entries.
TEST(ImageFile, IsWrittenUnderAFreshNameAndNamedOverNothingButItsOwn) {
    const bool root = ::geteuid() == 0;
    auto isLink = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const std::string& image, const std::string& old, const std::string& other)> plant;
        bool written;
        std::function<void(const std::string& image, const std::string& old, const std::string& other)> check;
    } cases[] = {
        {"nothing there", false, [](auto&, auto&, auto&) {}, true, [](auto&, auto&, auto&) {}},
        {"an earlier image of its own", false, [](auto& image, auto&, auto&) { WriteFile(image, "old"); }, true,
         [](auto&, auto&, auto&) {}},
        {"a FIFO at the old temporary name", false,
         [](auto&, auto& old, auto&) { ASSERT_EQ(::mkfifo(old.c_str(), 0600), 0); }, true,
         [](auto&, auto& old, auto&) {
             struct stat st {};
             EXPECT_TRUE(::lstat(old.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
         }},
        {"a link at the old temporary name", false,
         [](auto&, auto& old, auto& other) { ASSERT_EQ(::symlink(other.c_str(), old.c_str()), 0); }, true,
         [&](auto&, auto& old, auto& other) {
             EXPECT_TRUE(isLink(old));
             EXPECT_EQ(ReadFile(other), "another's");
         }},
        {"another user's file at the old temporary name", true,
         [](auto&, auto& old, auto&) {
             WriteFile(old, "another's");
             ASSERT_EQ(::chown(old.c_str(), 65534, 65534), 0);
         },
         true, [](auto&, auto& old, auto&) { EXPECT_EQ(ReadFile(old), "another's"); }},
        {"a link at the image's name", false,
         [](auto& image, auto&, auto& other) { ASSERT_EQ(::symlink(other.c_str(), image.c_str()), 0); }, false,
         [&](auto& image, auto&, auto& other) {
             EXPECT_TRUE(isLink(image));
             EXPECT_EQ(ReadFile(other), "another's");
         }},
        {"another user's file at the image's name", true,
         [](auto& image, auto&, auto&) {
             WriteFile(image, "another's");
             ASSERT_EQ(::chown(image.c_str(), 65534, 65534), 0);
         },
         false, [](auto& image, auto&, auto&) { EXPECT_EQ(ReadFile(image), "another's"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;
        TempDir dir;
        const std::string image = dir / "out.dmg";
        const std::string other = dir / "other";
        WriteFile(other, "another's");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string old = image + ".tmp-" + std::to_string(::getpid());
            c.plant(image, old, other);
            ::umask(0);
            ::_exit(di::WriteImageFile(image, "<plist/>", "PAYLOAD") ? 0 : 1);
        }
        int status = 0;
        // Past the bound the child is killed: the row fails and the next one runs.
        const bool ended = lumaris::testing::WaitForExitQuietly(pid, &status);
        EXPECT_TRUE(ended) << c.what << ": still waiting at the bound";
        if (!ended) continue;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.written ? 0 : 1);
        const std::string old = image + ".tmp-" + std::to_string(pid);
        c.check(image, old, other);
        if (c.written) {
            struct stat st {};
            if (::lstat(image.c_str(), &st) != 0) {
                ADD_FAILURE() << "no image written";
                continue;
            }
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1u);
            EXPECT_EQ(st.st_mode & 07777, 0644u) << "whatever the umask";
            std::string plist;
            int error = 0;
            EXPECT_EQ(di::ReadImagePlist(image, plist, error), di::ReadStatus::Ok);
            EXPECT_EQ(plist, "<plist/>");
        }
        // Nothing is left under a temporary name of the writer's own.
        size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            entries += entry.path().filename().string().rfind(".out.dmg.tmp", 0) == 0 ? 1 : 0;
        EXPECT_EQ(entries, 0u);
    }
}
