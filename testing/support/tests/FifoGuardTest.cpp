#include "testing/support/FifoGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace lumaris::testing {
namespace {

enum class Open { Reader, Writer, WriterThenReader, None, RegularFile };

// A thread opens the planted FIFO blocking, as a faulty product would; the guard must let it go and
// tell it. A FIFO nobody opens, and a regular file at the name, are never told.
TEST(FifoGuard, TellsAndLetsGoABlockingOpenOnly) {
    const struct {
        const char* name;
        Open open;
        bool waited;
    } rows[] = {
        {"a reader blocked in open", Open::Reader, true},
        {"a writer blocked in open", Open::Writer, true},
        {"a writer, then a reader, blocked in open", Open::WriterThenReader, true},
        {"nobody opens it", Open::None, false},
        {"a regular file at the name", Open::RegularFile, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.Path() + "/pipe";
        if (row.open == Open::RegularFile) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        } else {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        FifoGuard guard(path, std::chrono::milliseconds(50));
        std::future<bool> opened = std::async(std::launch::async, [&] {
            bool wrote = true;
            if (row.open == Open::Writer || row.open == Open::WriterThenReader) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                wrote = fd >= 0 && ::write(fd, "x", 1) == 1;
                if (fd >= 0) ::close(fd);
            }
            if (row.open == Open::Reader || row.open == Open::WriterThenReader) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                char c = 0;
                ssize_t got = -1;
                while (fd >= 0 && (got = ::read(fd, &c, 1)) > 0) {
                }
                const bool end = got == 0;
                if (fd >= 0) ::close(fd);
                return wrote && end;
            }
            return wrote;
        });
        if (opened.wait_for(kWaitBound) != std::future_status::ready) {
            // Let the blocked open go, so that the failure is told rather than hung on.
            ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            ADD_FAILURE() << "the blocked open was not let go";
        }
        EXPECT_TRUE(opened.get());
        guard.Stop();
        EXPECT_EQ(guard.Waited(), row.waited);
    }
}

}  // namespace
}  // namespace lumaris::testing
