#include "platform/diskimage/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/ownfiles/OwnFiles.h"

namespace lumaris::platform::diskimage {
namespace {

uint64_t ReadBe64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

void PutBe64(unsigned char* p, uint64_t v) {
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
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = 0;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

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

std::optional<PlistLocation> ParseTrailer(const unsigned char* trailer, uint64_t fileSize) {
    if (trailer == nullptr || fileSize < kTrailerSize) return std::nullopt;
    PlistLocation loc;
    loc.offset = ReadBe64(trailer + kPlistOffsetField);
    loc.length = ReadBe64(trailer + kPlistLengthField);
    const uint64_t dataEnd = fileSize - kTrailerSize;
    if (loc.length > kMaxPlistLength) return std::nullopt;
    if (loc.offset > dataEnd || loc.length > dataEnd - loc.offset) return std::nullopt;
    return loc;
}

ReadStatus ReadImagePlist(const std::string& path, std::string& plist, int& error) {
    error = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return ReadStatus::OpenFailed;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        return ReadStatus::OpenFailed;
    }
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

bool WriteImageFile(const std::string& path, const std::string& plist, const std::string& payload) {
    unsigned char trailer[kTrailerSize];
    std::memset(trailer, 0, sizeof trailer);
    std::memcpy(trailer, "koly", 4);
    PutBe32(trailer + 4, 4);                                    // version
    PutBe32(trailer + 8, static_cast<uint32_t>(kTrailerSize));  // header size
    PutBe64(trailer + 32, payload.size());                      // data fork length (at offset 24: 0)
    PutBe64(trailer + kPlistOffsetField, payload.size());
    PutBe64(trailer + kPlistLengthField, plist.size());

    // The folder is reached once (a link on the way followed only when root's or this process's
    // user's); the image is written under a fresh name made there exclusively, then named last, over
    // nothing but an earlier file of the run's own. In a person's home all of it is done as the person.
    const size_t slash = path.find_last_of('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    const homefiles::HeldFolder folder = homefiles::HeldFolder::Open(folderPath, {});
    if (!folder.ok()) return false;
    homefiles::ActAs as(folder.person());
    if (!as.ok()) return false;
    std::string tmp;
    const int fd = ownfiles::MakeOwnTempFile(folder.fd(), "." + name + ".tmp", 0644, tmp);
    if (fd < 0) return false;
    const homefiles::FileIdentity made = homefiles::IdentityOf(fd);
    bool ok = made.known && WriteFully(fd, payload.data(), payload.size()) &&
              WriteFully(fd, plist.data(), plist.size()) && WriteFully(fd, trailer, sizeof trailer) &&
              ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // Over nothing first; only when something is there, over the run's own single-link file.
    ok = ok && (folder.Rename(tmp, name, false, &made) == 0 ||
                (errno == EEXIST && folder.Rename(tmp, name, true, &made) == 0));
    if (!ok) {
        folder.RemoveFile(tmp, &made);
        return false;
    }
    return true;
}

}  // namespace lumaris::platform::diskimage
