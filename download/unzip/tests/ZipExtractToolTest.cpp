// The zip_extract tool: what it prints and its exit status.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include "download/unzip/tests/UnzipFixture.h"
#include "testing/support/RunProcess.h"

extern char** environ;

using namespace unzip_test;
using lumaris::testing::FileEntry;
using lumaris::testing::FolderEntry;
using lumaris::testing::RunProcess;

TEST_F(UnzipTest, ZipExtractToolReportsEntriesBytesAndResult) {
    Write({FolderEntry("d/"), FileEntry("d/a.txt", "alpha"), FileEntry("b.bin", Noise(70000))});
    auto result = RunProcess({LUMARIS_ZIP_EXTRACT_TOOL, zip, dest});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "entry d/\nentry d/a.txt\nentry b.bin\nresult ok entries=3 bytes=70005\n");
    EXPECT_EQ(Read(dest + "/b.bin"), Noise(70000));

    // A failed entry: the handler's message and a non-zero status.
    Write({FileEntry("ok.txt", "fine"), FileEntry("../evil", "payload")});
    result = RunProcess({LUMARIS_ZIP_EXTRACT_TOOL, zip, work + "/out2"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.out.find("result failed entries=1 bytes=4\n"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("UnzipHandler: Refusing entry with an unsafe name: ../evil"), std::string::npos)
        << result.err;

    EXPECT_EQ(RunProcess({LUMARIS_ZIP_EXTRACT_TOOL, zip}).exitCode, 1);
    EXPECT_EQ(RunProcess({LUMARIS_ZIP_EXTRACT_TOOL, zip, dest, "--entry-mode", "x"}).exitCode, 1);
}

// The byte count is what the tool wrote into the destination it holds, even when that folder's name
// is given to another folder meanwhile. The tool's output goes to a small pipe the test leaves
// unread, so the tool stops in a write of its "entry" lines long before the last entry; the folder is
// exchanged then, and the test reads on.
TEST_F(UnzipTest, ZipExtractToolCountsWhatItWroteAfterTheDestinationIsExchanged) {
    constexpr int kEntries = 1200;  // far more output than the pipe and the tool's buffer hold
    std::vector<ZipEntrySpec> entries;
    uint64_t total = 0;
    for (int i = 0; i < kEntries; ++i) {
        const std::string content = Noise(static_cast<size_t>(1 + i % 97), static_cast<uint32_t>(i + 1));
        total += content.size();
        entries.push_back(FileEntry("an-entry-with-a-long-name-so-that-the-output-fills-the-pipe-" +
                                        std::to_string(10000 + i) + ".txt",
                                    content));
    }
    Write(entries);
    fs::create_directories(dest);

    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe; the entry count covers a larger one
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string tool = LUMARIS_ZIP_EXTRACT_TOOL;
    std::vector<char*> argv = {const_cast<char*>(tool.c_str()), const_cast<char*>(zip.c_str()),
                               const_cast<char*>(dest.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ASSERT_EQ(spawned, 0);

    // The first output shows the destination was opened and entries made.
    struct pollfd ready {
        pipeFds[0], POLLIN, 0
    };
    const bool started = ::poll(&ready, 1, 120000) == 1;
    if (started) {
        EXPECT_EQ(::rename(dest.c_str(), (work + "/held").c_str()), 0);
        fs::create_directories(dest);
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << "no output from the tool";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string result =
        "result ok entries=" + std::to_string(kEntries) + " bytes=" + std::to_string(total) + "\n";
    ASSERT_GE(out.size(), result.size());
    EXPECT_EQ(out.substr(out.size() - result.size()), result);
    // Every entry went to the folder the tool held; the folder now at the name got nothing.
    EXPECT_EQ(Tree(work + "/held").size(), static_cast<size_t>(kEntries));
    EXPECT_TRUE(Tree(dest).empty());
}
