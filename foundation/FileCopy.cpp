/*
 * Copies one regular file into a newly created one, within a byte budget that callers can share
 * across several copies. CopyRegularFileAt opens the source by name under the link and owner
 * rules, then passes the descriptor to CopyOpenFileAt, which does the copying. Only a successful
 * copy reduces the budget; a failed one removes its target and keeps the errno of the failure.
 */
#include "foundation/FileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/homefiles/HomeFiles.h"

namespace OOBEUtils {

bool CopyOpenFileAt(int from, int toDir, const char* toName, uint64_t& budget, std::optional<mode_t> mode) {
    struct stat st {};
    if (from < 0 || toDir < 0 || ::fstat(from, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > budget) {
        errno = EFBIG;
        return false;
    }
    // O_EXCL ensures the file is this call's own, so the clean-up below cannot delete an older
    // one; 0600 keeps it private until its final mode is set.
    const int to =
        ::openat(toDir, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (to < 0) return false;
    bool ok = true;
    uint64_t copied = 0;
    char buffer[1 << 16];
    // One byte past the size it had tells a file that grows.
    while (ok && copied <= size) {
        // With size 10, up to 11 bytes are asked for: an 11th means growth and fails, while a file
        // that shrank is copied as far as it goes.
        const uint64_t left = size + 1 - copied;
        const ssize_t n =
            ::read(from, buffer, left < sizeof buffer ? static_cast<size_t>(left) : sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        copied += static_cast<uint64_t>(n);
        if (copied > size) {
            errno = EFBIG;
            ok = false;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    // Without mode, 04775 becomes 0755.
    const mode_t bits = mode ? *mode : (st.st_mode & 0777 & ~static_cast<mode_t>(022));
    // fsync brings out late write errors while the copy can still be refused.
    ok = ok && ::fchmod(to, bits) == 0 && ::fsync(to) == 0;
    const int saved = errno;
    ::close(to);
    if (!ok) {
        ::unlinkat(toDir, toName, 0);
        errno = saved;
        return false;
    }
    budget -= copied;
    return true;
}

bool CopyRegularFileAt(int fromDir, const char* name, int toDir, const char* toName, uint64_t& budget,
                       std::optional<mode_t> mode) {
    if (fromDir < 0) return false;
    // A regular file with one link and a trusted owner, reached without a link and without blocking;
    // the copy keeps none of others' write bits, so a source they may write is copied.
    lumaris::platform::homefiles::FileAccess access;
    access.rule.othersMayWrite = true;
    const int from = lumaris::platform::homefiles::OpenFileAt(fromDir, name, access);
    if (from < 0) return false;
    const bool ok = CopyOpenFileAt(from, toDir, toName, budget, mode);
    const int saved = errno;
    ::close(from);
    errno = saved;
    return ok;
}

}  // namespace OOBEUtils
