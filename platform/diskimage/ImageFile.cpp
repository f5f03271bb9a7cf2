/*
 * Reads and writes disk images laid out as a data fork, a property list and, at the very end, a
 * fixed-size trailer whose big-endian fields say where the other two lie. Readers therefore start
 * from the end: ParseTrailer checks the property list's place against the file size before
 * anything is read from it. CheckVolume goes on to the data fork, which may hold a squashfs
 * volume. Both writers go through WriteImage, which builds the file under a temporary name and
 * renames it once it is complete.
 */
#include "platform/diskimage/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/ownfiles/OwnFiles.h"

namespace lumaris::platform::diskimage {
namespace {

// Most significant byte first, whatever the machine's own order: bytes ending in 01 02, with zeros
// before them, give 258.
uint64_t ReadBe64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

uint32_t ReadBe32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | p[i];
    return v;
}

constexpr char kSquashfsMagic[4] = {'h', 's', 'q', 's'};

void PutBe64(unsigned char* p, uint64_t v) {
    // Filled from the last byte backwards, as the lowest 8 bits belong at the end.
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

void PutBe32(unsigned char* p, uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

// Reads exactly `size` bytes at `offset`; false on an error or end of file (errno set, 0 at EOF).
bool ReadFully(int fd, void* buf, size_t size, uint64_t offset) {
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
        // pread leaves the descriptor's own position alone, so reads may come in any order and do
        // not disturb the caller. It may return less than asked, hence the loop.
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero return does not set errno; clearing it lets callers tell a file that ended
            // early from a read error.
            if (n == 0) errno = 0;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Writes at the descriptor's current position, so successive calls lay their parts one after
// another.
bool WriteFully(int fd, const void* buf, size_t size) {
    auto* p = static_cast<const unsigned char*>(buf);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Checks only the place of the property list; the "koly" mark is not looked at here. The size is
// tested first, since the subtraction below would wrap for a file shorter than a trailer.
std::optional<PlistLocation> ParseTrailer(const unsigned char* trailer, uint64_t fileSize) {
    if (trailer == nullptr || fileSize < kTrailerSize) return std::nullopt;
    PlistLocation loc;
    loc.offset = ReadBe64(trailer + kPlistOffsetField);
    loc.length = ReadBe64(trailer + kPlistLengthField);
    const uint64_t dataEnd = fileSize - kTrailerSize;
    if (loc.length > kMaxPlistLength) return std::nullopt;
    // Compared by subtraction because offset + length could overflow. With dataEnd 1000 and offset
    // 900, a length of 100 passes and 101 is refused.
    if (loc.offset > dataEnd || loc.length > dataEnd - loc.offset) return std::nullopt;
    return loc;
}

ReadStatus ReadImagePlist(const std::string& path, std::string& plist, int& error) {
    error = 0;
    // The folder is reached once (a link on the way followed only when root's or this process's
    // user's) and the image opened in it without following a link; in a person's home as the person.
    const size_t slash = path.find_last_of('/');
    // "/a/b.img" splits into "/a" and "b.img", "/b.img" into "/" and "b.img", and a bare "b.img"
    // is looked up in ".".
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const homefiles::HeldFolder folder = homefiles::HeldFolder::Open(folderPath, {});
    if (!folder.ok()) {
        error = errno;
        return ReadStatus::OpenFailed;
    }
    int fd = -1;
    {
        homefiles::ActAs as(folder.person());
        if (!as.ok()) {
            error = errno != 0 ? errno : EPERM;
            return ReadStatus::OpenFailed;
        }
        // A path ending in a slash leaves no name and opens the folder itself, which
        // ReadImagePlistAt then refuses with EISDIR. O_NONBLOCK keeps the open from waiting on a
        // FIFO.
        fd = ::openat(folder.fd(), name.empty() ? "." : name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        // Saved before the scope closes, as the destructor of `as` may change errno.
        error = fd < 0 ? errno : 0;
    }
    if (fd < 0) return ReadStatus::OpenFailed;
    const ReadStatus status = ReadImagePlistAt(fd, plist, error);
    ::close(fd);
    return status;
}

// Works on a descriptor the caller keeps and closes. `plist` is set only on Ok; ReadFailed with
// error 0 means that the file ended early.
ReadStatus ReadImagePlistAt(int fd, std::string& plist, int& error) {
    error = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        return ReadStatus::OpenFailed;
    }
    // Tested on the open descriptor, so the answer is about the very file that is read below.
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return ReadStatus::OpenFailed;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kTrailerSize) return ReadStatus::NoTrailer;
    unsigned char trailer[kTrailerSize];
    if (!ReadFully(fd, trailer, sizeof trailer, size - kTrailerSize)) {
        error = errno;
        return ReadStatus::ReadFailed;
    }
    auto loc = ParseTrailer(trailer, size);
    if (!loc) return ReadStatus::BadTrailer;
    std::string text(static_cast<size_t>(loc->length), '\0');
    if (loc->length > 0 && !ReadFully(fd, text.data(), text.size(), loc->offset)) {
        error = errno;
        return ReadStatus::ReadFailed;
    }
    plist = std::move(text);
    return ReadStatus::Ok;
}

// Returns None as long as the file has not shown itself to be a volume image, unreadable ones
// included. Once the flag is found, any flaw is Bad, with `why` set. `where` is filled before its
// checks, so its values count only with Ok.
VolumeCheck CheckVolume(int fd, VolumeLocation& where, std::string& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return VolumeCheck::None;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kTrailerSize) return VolumeCheck::None;
    unsigned char trailer[kTrailerSize];
    if (!ReadFully(fd, trailer, sizeof trailer, size - kTrailerSize)) return VolumeCheck::None;
    const auto plist = ParseTrailer(trailer, size);
    if (!plist || std::memcmp(trailer, "koly", 4) != 0) return VolumeCheck::None;
    if ((ReadBe32(trailer + kFlagsField) & kVolumeFlag) == 0) return VolumeCheck::None;
    where.offset = ReadBe64(trailer + kDataForkOffsetField);
    where.length = ReadBe64(trailer + kDataForkLengthField);
    // The volume must end where the property list begins or earlier: with the list at 1000 and a
    // volume at 0, up to 1000 bytes fit. At least 4 are needed for the magic.
    if (where.length < 4 || where.length > kMaxVolumeLength || where.offset > plist->offset ||
        where.length > plist->offset - where.offset) {
        why = "its volume lies outside the image or is too long";
        return VolumeCheck::Bad;
    }
    if (where.offset != 0) {
        why = "its volume does not start the image";
        return VolumeCheck::Bad;
    }
    unsigned char magic[4];
    if (!ReadFully(fd, magic, sizeof magic, where.offset) || std::memcmp(magic, kSquashfsMagic, 4) != 0) {
        why = "its volume is not a squashfs file system";
        return VolumeCheck::Bad;
    }
    return VolumeCheck::Ok;
}

namespace {

// Writes an image whose data fork writeFork puts first (length bytes): then the property list and
// the trailer. As WriteImageFile says.
bool WriteImage(const std::string& path, const std::string& plist, uint64_t forkLength, bool volume,
                const std::function<bool(int fd)>& writeFork, std::string& why) {
    unsigned char trailer[kTrailerSize];
    std::memset(trailer, 0, sizeof trailer);
    std::memcpy(trailer, "koly", 4);
    PutBe32(trailer + 4, 4);                                    // version
    PutBe32(trailer + 8, static_cast<uint32_t>(kTrailerSize));  // header size
    PutBe32(trailer + kFlagsField, volume ? kVolumeFlag : 0);
    // The parts follow each other without gaps: a fork of 1000 bytes and a list of 200 put the
    // list at 1000 and the trailer at 1200. `writeFork` must therefore write exactly forkLength
    // bytes.
    PutBe64(trailer + kDataForkOffsetField, 0);
    PutBe64(trailer + kDataForkLengthField, forkLength);
    PutBe64(trailer + kPlistOffsetField, forkLength);
    PutBe64(trailer + kPlistLengthField, plist.size());

    // The folder is reached once (a link on the way followed only when root's or this process's
    // user's); the image is written under a fresh name made there exclusively, then named last, over
    // nothing but an earlier file of the run's own. In a person's home all of it is done as the person.
    const size_t slash = path.find_last_of('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Each refusal says why: the walk's own reason, or the error of the step that failed.
    const auto fails = [&why, &path](const std::string& reason) {
        // Building the message may change errno, so it is taken first and put back for the caller.
        const int error = errno;
        why = "cannot write " + path + ": " + (reason.empty() ? std::string(std::strerror(error)) : reason);
        errno = error;
        return false;
    };
    if (name.empty() || name == "." || name == "..") return fails("not a file name");
    std::string refused;
    const homefiles::HeldFolder folder = homefiles::HeldFolder::Open(folderPath, {}, &refused);
    if (!folder.ok()) return fails(refused.empty() ? std::string() : refused + ": " + std::strerror(errno));
    homefiles::ActAs as(folder.person());
    if (!as.ok()) return fails("the owner of " + folderPath + " cannot be acted as");
    std::string tmp;
    // Made in the target folder, so the final rename stays within one folder.
    const int fd = ownfiles::MakeOwnTempFile(folder.fd(), "." + name + ".tmp", 0644, tmp);
    if (fd < 0) return fails("cannot make a file in " + folderPath + ": " + std::strerror(errno));
    // Recorded while the file is open and passed to the renames and the removal below, to tell
    // them which file is meant.
    const homefiles::FileIdentity made = homefiles::IdentityOf(fd);
    // The order is the layout of the file, since each write continues where the last one ended.
    // fsync comes before the rename, so the final name is not given to data still waiting to be
    // written out.
    bool ok = made.known && writeFork(fd) && WriteFully(fd, plist.data(), plist.size()) &&
              WriteFully(fd, trailer, sizeof trailer) && ::fsync(fd) == 0;
    // close stands on the left so that it runs even after a failed write; its own error counts as
    // a failure too.
    ok = (::close(fd) == 0) && ok;
    std::string reason;
    if (ok) {
        // Over nothing first; only when something is there, over the run's own single-link file.
        ok = folder.Rename(tmp, name, false, &made) == 0 ||
             (errno == EEXIST && folder.Rename(tmp, name, true, &made) == 0);
        if (!ok) reason = homefiles::HeldFolder::LastRefusal();
    }
    if (!ok) {
        // The removal may change errno, which `fails` still needs for its message.
        const int error = errno;
        folder.RemoveFile(tmp, &made);
        errno = error;
        return fails(reason);
    }
    return true;
}

}  // namespace

bool WriteImageFile(const std::string& path, const std::string& plist, const std::string& payload,
                    std::string* why) {
    std::string reason;
    // The payload goes in as a plain data fork without the volume flag, so CheckVolume answers
    // None for such an image.
    const bool ok = WriteImage(
        path, plist, payload.size(), false,
        [&](int fd) { return WriteFully(fd, payload.data(), payload.size()); }, reason);
    if (!ok && why) *why = reason;
    return ok;
}

bool WriteVolumeImageFile(const std::string& path, const std::string& plist, int volumeFd, std::string& why) {
    // The size taken here fixes the fork length in the trailer as well as the number of bytes
    // copied.
    struct stat st {};
    if (::fstat(volumeFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "the volume is not a regular file";
        return false;
    }
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    if (length > kMaxVolumeLength) {
        why = "the volume is larger than " + std::to_string(kMaxVolumeLength) + " bytes";
        return false;
    }
    unsigned char magic[4];
    // The same magic that CheckVolume asks for, tested before any file is made.
    if (length < sizeof magic || !ReadFully(volumeFd, magic, sizeof magic, 0) ||
        std::memcmp(magic, kSquashfsMagic, sizeof magic) != 0) {
        why = "the volume is not a squashfs file system";
        return false;
    }
    // Streamed by position, exactly the length found: a file that shrinks meanwhile fails the write.
    const bool ok = WriteImage(
        path, plist, length, true,
        [&](int fd) {
            std::vector<unsigned char> buffer(1u << 20);
            uint64_t done = 0;
            while (done < length) {
                // The last piece may be shorter: 2.5 MiB are copied as 1, 1 and 0.5 MiB.
                const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
                if (!ReadFully(volumeFd, buffer.data(), chunk, done) || !WriteFully(fd, buffer.data(), chunk))
                    return false;
                done += chunk;
            }
            return true;
        },
        why);
    return ok;
}

}  // namespace lumaris::platform::diskimage
