/*
 * Writes ZIP archives through minizip and builds the byte streams that go into them. The entry
 * helpers fill a ZipEntrySpec, which ZipArchiveWriter passes on between open() and close();
 * WriteZip does the whole sequence in one call. Crc32 and Deflate supply the values and bytes for
 * raw entries, and Lzma2Encode those for Lzma2Entry. AppleDoubleFile stands alone and returns the
 * finished file as a string.
 */
#include "testing/zip/ZipWriter.h"

#include <lzma.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace lumaris::testing {
namespace {

void Be16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}
// Most significant byte first: 0x00051607 is appended as 00 05 16 07.
void Be32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}
// Overwrites four bytes that must already exist, so the length and all later offsets stay as they
// are.
void PutBe32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

}  // namespace

ZipEntrySpec FileEntry(const std::string& name, const std::string& data, uint32_t mode) {
    ZipEntrySpec e;
    e.name = name;
    e.data = data;
    e.unixMode = mode;
    return e;
}

ZipEntrySpec FolderEntry(const std::string& name, uint32_t mode) {
    ZipEntrySpec e;
    e.name = name;
    e.unixMode = mode;
    e.method = 0;
    return e;
}

ZipEntrySpec LinkEntry(const std::string& name, const std::string& target) {
    ZipEntrySpec e;
    e.name = name;
    e.data = target;
    // The octal file type 0120000 marks a symbolic link, with permissions 777; the target path is
    // the entry's content.
    e.unixMode = 0120777;
    e.method = 0;
    return e;
}

ZipEntrySpec Lzma2Entry(const std::string& name, const std::string& data, uint32_t mode) {
    ZipEntrySpec e;
    e.name = name;
    uint8_t property = 0;
    std::string stream = Lzma2Encode(data, property);
    e.data = std::string(1, static_cast<char>(property)) + stream;
    e.unixMode = mode;
    e.method = 0;
    // The entry is stored, so the archive's own size fields count the property byte and stream.
    // The unpacked size travels here instead: 1000 bytes of data give the text "1000".
    e.localExtra = std::to_string(data.size());
    return e;
}

// The result is lost here; call close() yourself to learn whether the archive is complete.
ZipArchiveWriter::~ZipArchiveWriter() {
    close();
}

bool ZipArchiveWriter::open(const std::string& path) {
    // Finishes an archive that is still open, whose result is dropped, before its handle is
    // replaced.
    close();
    zip_ = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ok_ = zip_ != nullptr;
    return ok_;
}

// A failure is remembered: each later add() is refused until open() succeeds again.
bool ZipArchiveWriter::add(const ZipEntrySpec& e) {
    if (zip_ == nullptr || !ok_) return false;
    zip_fileinfo info{};
    // The Unix mode sits in the upper 16 bits: 0100644 is 0x81A4 and becomes 0x81A40000.
    info.external_fa = static_cast<uLong>(e.unixMode) << 16;
    // The extra field goes into the local header only; the central directory gets none. Negative
    // window bits mean deflate data without a zlib header, as ZIP requires.
    const int opened = zipOpenNewFileInZip4_64(
        zip_, e.name.c_str(), &info, e.localExtra.empty() ? nullptr : e.localExtra.data(),
        static_cast<uInt>(e.localExtra.size()), nullptr, 0, nullptr, e.method,
        e.method == 0 ? 0 : Z_DEFAULT_COMPRESSION, e.raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL,
        Z_DEFAULT_STRATEGY, nullptr, 0, 0x0314, 0, e.zip64 ? 1 : 0);
    if (opened != ZIP_OK) return ok_ = false;
    if (!e.data.empty() &&
        zipWriteInFileInZip(zip_, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK)
        ok_ = false;
    // Runs even after a failed write, so the entry does not stay open. For a raw entry the
    // declared size and CRC are recorded unchecked; otherwise minizip works them out itself.
    const int closed =
        e.raw ? zipCloseFileInZipRaw64(zip_, e.uncompressedSize, e.crc) : zipCloseFileInZip(zip_);
    if (closed != ZIP_OK) ok_ = false;
    return ok_;
}

// True only if every add() and the final write succeeded. A second call returns false because no
// archive is open any more.
bool ZipArchiveWriter::close() {
    if (zip_ == nullptr) return false;
    const bool closed = zipClose(zip_, nullptr) == ZIP_OK;
    zip_ = nullptr;
    return closed && ok_;
}

bool WriteZip(const std::string& path, const std::vector<ZipEntrySpec>& entries) {
    ZipArchiveWriter writer;
    if (!writer.open(path)) return false;
    // Stops at the first failure but still closes, which frees the handle and returns false
    // through the remembered state.
    for (const ZipEntrySpec& e : entries)
        if (!writer.add(e)) break;
    return writer.close();
}

uint32_t Crc32(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string Deflate(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the largest possible output, so a single call with Z_FINISH can complete;
    // the buffer is then cut to the bytes produced.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Checked after deflateEnd so that throwing does not leak the stream's state.
    if (ret != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::string Lzma2Encode(const std::string& data, uint8_t& propertyByte, uint32_t dictionarySize) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.dict_size = dictionarySize;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint32_t propertySize = 0;
    uint8_t property = 0;
    if (lzma_properties_size(&propertySize, &filters[0]) != LZMA_OK || propertySize != 1 ||
        lzma_properties_encode(&filters[0], &property) != LZMA_OK)
        throw std::runtime_error("lzma properties");
    propertyByte = property;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
    std::string out;
    std::vector<uint8_t> piece(1 << 16);
    stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
    stream.avail_in = data.size();
    lzma_ret ret = LZMA_OK;
    // All input is supplied at once, so LZMA_FINISH applies from the first call and the loop only
    // drains output in pieces of 64 KiB. It ends on the end of the stream or an error, and the
    // last piece may be partly filled.
    while (ret == LZMA_OK) {
        stream.next_out = piece.data();
        stream.avail_out = piece.size();
        ret = lzma_code(&stream, LZMA_FINISH);
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size() - stream.avail_out);
    }
    lzma_end(&stream);
    if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
    return out;
}

// Offsets are unknown until the parts are laid out, so zeros are written first and patched
// afterwards. All offsets count from the start of the file, including those inside the ATTR block.
std::string AppleDoubleFile(const std::string& finderInfo,
                            const std::vector<std::pair<std::string, std::string>>& attributes,
                            const std::string& resourceFork) {
    // Header, two entries (Finder information, resource fork), Finder information, padding, then
    // the ATTR block with its entries and values, then the resource fork.
    std::string out;
    Be32(out, 0x00051607);
    Be32(out, 0x00020000);
    out.append(16, ' ');  // filler
    Be16(out, 2);
    const size_t table = out.size();
    // Room for two entries of three 32-bit numbers: id, offset and length.
    out.append(24, '\0');
    const size_t finderStart = out.size();
    std::string info = finderInfo;
    // Shorter information is padded with zeros and longer is cut, so the part is always 32 bytes.
    info.resize(32, '\0');
    out += info;
    // The table ends at 50 and the information at 82; two more bytes put the ATTR block at 84, a
    // multiple of 4.
    out.append(2, '\0');
    if (!attributes.empty()) {
        Be32(out, 0x41545452);  // "ATTR"
        Be32(out, 0);
        const size_t totalAt = out.size();
        Be32(out, 0);  // total size
        const size_t dataStartAt = out.size();
        Be32(out, 0);  // data start
        const size_t dataLengthAt = out.size();
        Be32(out, 0);  // data length
        out.append(12, '\0');
        Be16(out, 0);
        Be16(out, static_cast<uint16_t>(attributes.size()));
        std::vector<size_t> offsetSlots;
        for (const auto& [name, value] : attributes) {
            offsetSlots.push_back(out.size());
            Be32(out, 0);
            Be32(out, static_cast<uint32_t>(value.size()));
            Be16(out, 0);
            // The length includes the closing zero and has one byte, so a name may have at most
            // 254 characters.
            out += static_cast<char>(name.size() + 1);
            out += name;
            out += '\0';
            // The first entry starts at 120; with a name of 3 characters it ends at 135 and one
            // zero brings the next to 136.
            while (out.size() % 4 != 0)
                out += '\0';
        }
        const size_t dataStart = out.size();
        for (size_t i = 0; i < attributes.size(); ++i) {
            PutBe32(out, offsetSlots[i], static_cast<uint32_t>(out.size()));
            out += attributes[i].second;
        }
        PutBe32(out, dataStartAt, static_cast<uint32_t>(dataStart));
        PutBe32(out, dataLengthAt, static_cast<uint32_t>(out.size() - dataStart));
        PutBe32(out, totalAt, static_cast<uint32_t>(out.size()));
    }
    // The Finder entry covers its padding and the ATTR block too: 34 bytes without attributes,
    // with the fork then starting at 84.
    const size_t finderLength = out.size() - finderStart;
    const size_t forkStart = out.size();
    out += resourceFork;
    std::string entries;
    Be32(entries, 9);
    Be32(entries, static_cast<uint32_t>(finderStart));
    Be32(entries, static_cast<uint32_t>(finderLength));
    Be32(entries, 2);
    Be32(entries, static_cast<uint32_t>(forkStart));
    Be32(entries, static_cast<uint32_t>(resourceFork.size()));
    // Replaces 24 bytes with 24, so the offsets just recorded remain valid.
    out.replace(table, entries.size(), entries);
    return out;
}

}  // namespace lumaris::testing
