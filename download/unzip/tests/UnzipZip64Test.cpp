// ZIP64 archives as Python's zipfile and Info-ZIP zip make them, and ZIP64 fields that lie.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>

#include "download/unzip/tests/UnzipFixture.h"
#include "download/unzip/tests/ZipBytes.h"
#include "testing/support/RunProcess.h"

using namespace unzip_test;
using lumaris::testing::ReadFile;
using lumaris::testing::RunProcess;
using lumaris::testing::WriteFile;
using orvex::UnzipFileInfo;
using orvex::UnzipProgressInfo;

namespace {

// Both tools are run by absolute path, so the archives come from the system's own Python and zip
// whatever PATH holds.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kZip = "/usr/bin/zip";
// 4097 MiB plus 4 bytes is 4,296,015,876, just over the 4,294,967,295 that a 32-bit field can
// record. The "big" branch of the script writes the same 4097 blocks and tail, so the two must
// change together.
constexpr uint64_t kBigSize = (4097ull << 20) + 4;  // past 4 GiB; ends with "tail"

// Makes the archive of one shape with Python's zipfile. "big" writes its entry of zeros as holes, so
// the archive of over 4 GiB takes a few kilobytes of disk.
const char* kMakeArchive = R"PY(
import io, sys, zipfile
kind, path = sys.argv[1], sys.argv[2]
ZERO = bytes(1 << 20)

class Sparse(io.FileIO):
    def write(self, b):
        if b is ZERO:
            self.seek(len(ZERO), 1)
            return len(ZERO)
        return super().write(b)

if kind == 'force':
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in [('a.txt', b'alpha\n' * 1000), ('d/b.bin', bytes(range(256)) * 300), ('e/', b'')]:
            if name.endswith('/'):
                z.writestr(name, data)
                continue
            with z.open(name, 'w', force_zip64=True) as f:
                f.write(data)
elif kind == 'many':
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED) as z:
        for i in range(65540):
            z.writestr('d%d/f%d' % (i % 100, i), b'%d' % i)
elif kind == 'big':
    with Sparse(path, 'w+b') as fp, zipfile.ZipFile(fp, 'w') as z:
        z.writestr('before.txt', b'first')
        info = zipfile.ZipInfo('big.bin')
        info.file_size = 4097 << 20
        with z.open(info, 'w') as f:
            for _ in range(4097):
                f.write(ZERO)
            f.write(b'tail')
        z.writestr('after.txt', b'last', zipfile.ZIP_DEFLATED)
        z.writestr('dir/after2.txt', b'x' * 5000, zipfile.ZIP_DEFLATED)
)PY";

class Zip64 : public UnzipTest {
protected:
    // With -c, Python puts the arguments after the script in sys.argv[1] and [2], which the script
    // reads as kind and path. A failed ASSERT here returns from this helper and not from the test
    // that called it.
    void MakeWithPython(const std::string& kind) {
        const auto result = RunProcess({kPython, "-c", kMakeArchive, kind, zip});
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }
};

// SkipBig is a plain function registered with a null argument, so it hands its findings to the
// test through this global. The test clears it before the run it checks.
std::vector<std::string> big;  // entry names met at phase 1
int32_t SkipBig(UnzipProgressInfo* info) {
    if (info->phase == orvex::kUnzipPhaseEntryStart && info->entryName == "big.bin") {
        big.push_back(info->entryName);
        return orvex::kUnzipSkip;
    }
    return orvex::kUnzipContinue;
}

// What a hand-made ZIP64 archive of one stored entry records, each value open to a lie.
struct Zip64Values {
    // The fields are in the order the brace lists of the tests fill them: local sizes, central
    // sizes, offset, then the two defaults. In both headers the uncompressed size comes before the
    // compressed one.
    uint64_t localUncompressed;
    uint64_t localCompressed;
    uint64_t centralUncompressed;
    uint64_t centralCompressed;
    uint64_t centralOffset;  // the local header's offset
    // Written to the ZIP64 end record, while the central directory still holds one record whatever
    // the value.
    uint64_t entryCount = 1;
    // When false, the central record keeps its 0xFFFFFFFF marks but has no extra field to resolve
    // them.
    bool centralExtra = true;
};

// "data" stored, every size and offset in ZIP64 fields, ZIP64 end record and locator.
std::string Zip64Archive(const std::string& data, const Zip64Values& v) {
    // The checksum is that of the true data, so a refusal in the tests comes from the sizes,
    // offsets or count and not from a wrong CRC.
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    std::string archive;
    Put32(archive, 0x04034b50);
    Put16(archive, 45);
    Put16(archive, 0);
    Put16(archive, 0);
    Put32(archive, 0);
    Put32(archive, crc);
    // All ones in a 32-bit size means that the real value is in the ZIP64 extra field.
    Put32(archive, 0xFFFFFFFF);
    Put32(archive, 0xFFFFFFFF);
    Put16(archive, 1);
    // Length of the extra field: a 4-byte header (ID 1, then payload length 16) and two 8-byte
    // sizes. It must match the bytes appended after the name, or the data would seem to start
    // elsewhere.
    Put16(archive, 20);
    archive += "f";
    Put16(archive, 1);
    Put16(archive, 16);
    Put64(archive, v.localUncompressed);
    Put64(archive, v.localCompressed);
    archive += data;
    // The true start of the central directory, for the end record. It is not v.centralOffset,
    // which is what the central record claims for the local header. With 11 bytes of data it is 30
    // + 1 + 20 + 11 = 62.
    const uint64_t centralOffset = archive.size();
    std::string central;
    Put32(central, 0x02014b50);
    // The high byte 3 names Unix as the maker, which gives the upper half of the external
    // attributes its meaning as a file mode.
    Put16(central, (3 << 8) | 45);
    Put16(central, 45);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, 0);
    Put32(central, crc);
    Put32(central, 0xFFFFFFFF);
    Put32(central, 0xFFFFFFFF);
    Put16(central, 1);
    // 4 bytes of header and three 8-byte values make 28. The third value is the local header's
    // offset, which the local extra field does not have.
    Put16(central, v.centralExtra ? 28 : 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    // The Unix mode sits in the upper 16 bits: a regular file, rw-r--r--.
    Put32(central, 0100644u << 16);
    Put32(central, 0xFFFFFFFF);
    central += "f";
    if (v.centralExtra) {
        Put16(central, 1);
        Put16(central, 24);
        // The format fixes this order, uncompressed, compressed, offset, and a value is present
        // when its 32-bit field is marked. Here all three are.
        Put64(central, v.centralUncompressed);
        Put64(central, v.centralCompressed);
        Put64(central, v.centralOffset);
    }
    archive += central;
    // Offset and size of the central directory are the real ones, so the end record can lie in its
    // entry count alone.
    AppendZip64End(archive, centralOffset, central.size(), v.entryCount);
    return archive;
}

}  // namespace

TEST_F(Zip64, PythonForcedZip64FieldsAreRead) {
    // The bytes looked for below are the extra field's ID 1 and length 16, little-endian. Their
    // count is passed to the string because two of them are zero and would end a C string.
    MakeWithPython("force");
    // The local headers carry ZIP64 extra fields.
    EXPECT_NE(ReadFile(zip).find(std::string("\x01\x00\x10\x00", 4)), std::string::npos);
    ASSERT_TRUE(Extract());
    // The expected contents are built again here from the same pattern as in the script's "force"
    // branch.
    std::string alpha;
    for (int i = 0; i < 1000; ++i)
        alpha += "alpha\n";
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        for (int c = 0; c < 256; ++c)
            bytes += static_cast<char>(c);
    EXPECT_EQ(Read(dest + "/a.txt"), alpha);
    EXPECT_EQ(Read(dest + "/d/b.bin"), bytes);
    EXPECT_TRUE(fs::is_directory(dest + "/e"));
}

TEST_F(Zip64, MoreThan65535Entries) {
    MakeWithPython("many");
    auto handler = Handler();
    ASSERT_TRUE(handler->open(zip));
    // Starts at 1 because goToFirstFile already stands on an entry that the loop does not count.
    uint64_t count = 1;
    ASSERT_TRUE(handler->goToFirstFile());
    while (handler->goToNextFile())
        ++count;
    EXPECT_EQ(count, 65540u);
    // After goToNextFile fails, the handler still stands on the last entry. Numbers start at 0, so
    // that is 65539 of 65540, more than 16 bits can hold.
    uint64_t position = 0, number = 0;
    ASSERT_TRUE(handler->getFilePos(position, number));
    EXPECT_EQ(number, 65539u);
    ASSERT_TRUE(handler->extractEntries(dest, false, -1));
    // The first and last entries and the two around the 16-bit wrap: cut to 16 bits, 65536 would
    // become 0. Entry 65536 is d36/f65536 and contains its own number.
    for (int i : {0, 65535, 65536, 65539})
        EXPECT_EQ(Read(dest + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i)), std::to_string(i))
            << i;
    // Directories add 0 here, so the 100 "d" folders do not disturb the count.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest))
        files += e.is_regular_file();
    EXPECT_EQ(files, 65540u);
}

TEST_F(Zip64, InfoZipForcedZip64AndStreamedEntries) {
    const std::string input = work + "/in";
    fs::create_directories(input + "/sub");
    // Noise gives the same bytes for the same arguments, so the checks below call it again instead
    // of keeping a copy.
    WriteFile(input + "/a.txt", Noise(300000, 3));
    WriteFile(input + "/sub/b.txt", "bee");
    // -fz: ZIP64 fields in every header.
    auto result =
        RunProcess({"/bin/sh", "-c", "cd '" + input + "' && " + kZip + " -q -r -fz '" + zip + "' a.txt sub"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(Extract());
    EXPECT_EQ(Read(dest + "/a.txt"), Noise(300000, 3));
    EXPECT_EQ(Read(dest + "/sub/b.txt"), "bee");

    // Data from a pipe: sizes in a data descriptor after the data.
    fs::remove(zip);
    // The old archive must go because zip adds to an existing one, and the old output must go so
    // that it cannot satisfy the next check.
    fs::remove_all(dest);
    // The final "-" makes zip read standard input and name the entry "-", hence the path "/-"
    // below. The shell reports the status of zip, the last command of the pipe.
    result = RunProcess(
        {"/bin/sh", "-c", "cd '" + input + "' && cat a.txt | " + kZip + " -q -fz '" + zip + "' -"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(Extract());
    EXPECT_EQ(Read(dest + "/-"), Noise(300000, 3));
}

TEST_F(Zip64, ArchiveOver4GiBIsReadThroughItsZip64Offsets) {
    MakeWithPython("big");
    struct stat st {};
    ASSERT_EQ(stat(zip.c_str(), &st), 0);
    ASSERT_GT(static_cast<uint64_t>(st.st_size), kBigSize);
    // st_blocks counts units of 512 bytes. Staying under 64 MiB shows that the zeros became holes
    // and take no disk space.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64ull << 20);  // sparse

    auto handler = Handler();
    ASSERT_TRUE(handler->open(zip));
    UnzipFileInfo info;
    ASSERT_TRUE(handler->goToFirstFile());
    // The script writes before.txt, big.bin, after.txt and dir/after2.txt in that order, and the
    // steps here rely on it.
    ASSERT_TRUE(handler->goToNextFile());
    ASSERT_TRUE(handler->getCurrentFileInfo(info));
    EXPECT_EQ(info.name, "big.bin");
    EXPECT_EQ(info.uncompressedSize, kBigSize);
    // The entry is stored, not deflated, so both sizes are equal and neither fits in 32 bits.
    EXPECT_EQ(info.compressedSize, kBigSize);
    ASSERT_TRUE(handler->goToNextFile());
    ASSERT_TRUE(handler->getCurrentFileInfo(info));
    EXPECT_EQ(info.name, "after.txt");
    // This header follows the data of big.bin, so its offset too exceeds 32 bits.
    EXPECT_GT(info.localHeaderOffset, kBigSize);
    uint64_t position = 0, number = 0;
    // Saved while the handler stands on after.txt. It is then sent back to the first entry, so the
    // jump must really move it.
    ASSERT_TRUE(handler->getFilePos(position, number));

    // Straight to an entry past 4 GiB, as the extraction while downloading does.
    ASSERT_TRUE(handler->goToFirstFile());
    ASSERT_TRUE(handler->goToFilePos(position, number));
    ASSERT_TRUE(handler->extractCurrentEntry(dest, false, -1, true));
    EXPECT_EQ(Read(dest + "/after.txt"), "last");

    // The whole archive but the 4 GiB of zeros, which the progress callback skips.
    fs::remove_all(dest);
    big.clear();
    handler->setProgressCallback(&SkipBig, nullptr);
    ASSERT_TRUE(handler->extractAll(zip, dest, false, -1));
    // One name means the callback met the start of big.bin once. Its absence from the tree shows
    // that a skipped entry leaves no file.
    EXPECT_EQ(big, (std::vector<std::string>{"big.bin"}));
    EXPECT_EQ(Tree(dest), (std::vector<std::string>{"after.txt", "before.txt", "dir", "dir/after2.txt"}));
    EXPECT_EQ(Read(dest + "/before.txt"), "first");
    EXPECT_EQ(Read(dest + "/dir/after2.txt"), std::string(5000, 'x'));
}

// Writes 4 GiB: run by hand with LUMARIS_LARGE_TESTS=1 (kept out of CI for its disk use and time).
TEST_F(Zip64, LargeEntryOver4GiBIsExtractedWhole) {
    if (std::getenv("LUMARIS_LARGE_TESTS") == nullptr)
        GTEST_SKIP() << "writes a file of over 4 GiB: set LUMARIS_LARGE_TESTS=1 to run it";
    MakeWithPython("big");
    ASSERT_TRUE(Extract());
    EXPECT_EQ(fs::file_size(dest + "/big.bin"), kBigSize);
    std::ifstream file(dest + "/big.bin", std::ios::binary);
    // Seeks to the last 4 bytes instead of reading over 4 GiB back. Offsets cut to 32 bits would
    // miss the tail.
    file.seekg(static_cast<std::streamoff>(kBigSize - 4));
    std::string tail(4, '\0');
    file.read(tail.data(), 4);
    EXPECT_EQ(tail, "tail");
    EXPECT_EQ(Read(dest + "/after.txt"), "last");
}

// Every case changes a value or two of an otherwise valid archive. With n = 11 the data occupies
// bytes 51 to 61 and the central directory starts at 62, so a compressed size of n + 1 reaches one
// byte into it, and the offset 30 + 1 + 20 + n points exactly at it.
TEST_F(Zip64, LyingZip64FieldsAreRefused) {
    const std::string data = "stored data";
    const uint64_t n = data.size();
    struct Case {
        const char* what;
        Zip64Values values;
        const char* message;
    };
    // A record that lies cannot be reached.
    const std::string unreadable = "Failed to go to First File.";
    // The cases keep pointers into the string above, which therefore has to outlive them. In the
    // last case 11 bytes are present and 11 + 5 = 16 declared, the numbers in its message.
    const Case cases[] = {
        {"compressed size past the archive", {n, n, n, 1ull << 40, 0}, unreadable.c_str()},
        {"compressed size into the central directory",
         {n, n, n, n + 1, 0},
         "Failed to unzOpenCurrentFilePassword: f"},
        {"offset past the archive", {n, n, n, n, 1ull << 33}, unreadable.c_str()},
        {"offset at the central directory", {n, n, n, n, 30 + 1 + 20 + n}, unreadable.c_str()},
        {"marked fields without a ZIP64 field", {n, n, n, n, 0, 1, false}, unreadable.c_str()},
        {"local sizes differ from the central ones",
         {n + 1, n, n, n, 0},
         "Failed to unzOpenCurrentFilePassword: f"},
        {"local compressed size differs", {n, n - 1, n, n, 0}, "Failed to unzOpenCurrentFilePassword: f"},
        {"stored size longer than its data",
         {n + 5, n, n + 5, n, 0},
         "Size of f is 11 bytes instead of the declared 16"},
    };
    for (const auto& c : cases) {
        // Without clearing, a message from the case before could satisfy the check for this one.
        log.Clear();
        fs::remove_all(dest);
        WriteFile(zip, Zip64Archive(data, c.values));
        EXPECT_FALSE(Extract()) << c.what;
        EXPECT_TRUE(Logged(c.message))
            << c.what << ": " << (log.Lines().empty() ? "" : log.Lines().back().message);
        // A refused entry must leave nothing behind, not even a partial file.
        EXPECT_TRUE(Tree(dest).empty()) << c.what;
    }
    // An entry count that the central directory cannot hold: the archive does not open.
    Zip64Values many{n, n, n, n, 0};
    // The central directory is 46 + 1 + 28 = 75 bytes, room for a single record.
    many.entryCount = 1ull << 40;
    WriteFile(zip, Zip64Archive(data, many));
    log.Clear();
    EXPECT_FALSE(Extract());
    EXPECT_TRUE(Logged("Could not open zip File: " + zip + " with error: not a readable zip archive"));

    // The honest archive extracts.
    WriteFile(zip, Zip64Archive(data, {n, n, n, n, 0}));
    // Shows that the refusals above come from the altered values and not from a mistake in
    // Zip64Archive.
    ASSERT_TRUE(Extract());
    EXPECT_EQ(Read(dest + "/f"), data);
}
