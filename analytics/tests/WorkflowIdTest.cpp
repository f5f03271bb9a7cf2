// Workflow ids kept in the process user's "Orvex/OOBE" folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "analytics/VantrelIngestCommonData.h"
#include "analytics/WorkflowId.h"
#include "testing/support/ChildWait.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace {

using AnalyticsFramework::GetWorkflowId;
using AnalyticsFramework::IsBracedGuid;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

// A valid id for tests to plant: getting it back proves that the file was read, getting another
// proves that it was not used.
constexpr const char* kSomeId = "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}";

// home_ stands above scope_ because ProcessHome() reads it while scope_ is being built. The
// profile then points the process home at the temporary folder, so ids are kept there and not in
// the real home.
class WorkflowIds : public ::testing::Test {
protected:
    WorkflowIds() : scope_(ProcessHome()) {}
    Json::Value ProcessHome() {
        Json::Value keys(Json::objectValue);
        keys["processHome"] = home_.Path();
        return keys;
    }
    std::string Folder() const { return home_.Path() + "/Library/Application Support/Orvex/OOBE"; }
    std::string File(const char* name) const { return Folder() + "/" + name; }
    void Store(const char* name, const std::string& content) {
        std::filesystem::create_directories(Folder());
        WriteFile(File(name), content);
    }

    lumaris::testing::TempDir home_;
    lumaris::testing::ProfileScope scope_;
};

// IsBracedGuid also takes lower-case digits, so newly made ids need this stricter check. The cast
// keeps the argument within the range islower allows when char is signed.
bool IsUpperCaseId(const std::string& id) {
    if (!IsBracedGuid(id)) return false;
    for (char c : id)
        if (std::islower(static_cast<unsigned char>(c))) return false;
    return true;
}

TEST_F(WorkflowIds, TheWorkflowIdIsMadeOnceAndKeptAcrossCalls) {
    const std::string id = GetWorkflowId(0, false);
    EXPECT_TRUE(IsUpperCaseId(id)) << id;
    EXPECT_EQ(ReadFile(File("temp_pxb_wid")), id);
    EXPECT_EQ(AnalyticsFramework::WorkflowIdFolder(), Folder());
    struct stat st {};
    ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
    // The mask 07777 keeps the special bits too, so 0755 rules out setuid, setgid and sticky as
    // well as wider access.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A later run finds the same file.
    EXPECT_EQ(GetWorkflowId(0, false), id);
    // A reset is asked for here, but kind 0 keeps its id; the reset renews kind 1 alone.
    EXPECT_EQ(GetWorkflowId(0, true), id);
}

TEST_F(WorkflowIds, ResetOfTheInstallersIdWritesANewOne) {
    Store("temp_ins_pxb_wid", kSomeId);
    EXPECT_EQ(GetWorkflowId(1, false), kSomeId);
    // Two resets in a row must give two different ids, each written over the one before; the
    // lookup without a reset then returns the newest.
    const std::string first = GetWorkflowId(1, true);
    EXPECT_TRUE(IsUpperCaseId(first)) << first;
    EXPECT_NE(first, kSomeId);
    EXPECT_EQ(ReadFile(File("temp_ins_pxb_wid")), first);
    const std::string second = GetWorkflowId(1, true);
    EXPECT_NE(second, first);
    EXPECT_EQ(ReadFile(File("temp_ins_pxb_wid")), second);
    EXPECT_EQ(GetWorkflowId(1, false), second);
}

TEST_F(WorkflowIds, EachKindHasItsOwnFile) {
    const std::string ids[] = {GetWorkflowId(0, false), GetWorkflowId(1, false), GetWorkflowId(2, false)};
    const char* names[] = {"temp_pxb_wid", "temp_ins_pxb_wid", "logged_out_guid"};
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(ReadFile(File(names[kind])), ids[kind]);
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    // Kinds run from 0 to 2; one step past either end gives an empty text.
    EXPECT_EQ(GetWorkflowId(3, false), "");
    EXPECT_EQ(GetWorkflowId(-1, true), "");
}

TEST_F(WorkflowIds, ALongerFileGivesItsFirst38Characters) {
    // A line end or more may follow the id: only the first 38 characters count, 36 for the id and
    // two for its braces.
    Store("temp_pxb_wid", std::string(kSomeId) + "\r\n");
    EXPECT_EQ(GetWorkflowId(0, false), kSomeId);
    Store("temp_pxb_wid", std::string(kSomeId) + "trailing text of any length");
    EXPECT_EQ(GetWorkflowId(0, false), kSomeId);
}

TEST_F(WorkflowIds, AFileThatHoldsNoIdIsReplaced) {
    // Apart from the first two, the rows hold at least 38 characters, so they fail on their form
    // and not on their length. The last one has a zero byte where a dash belongs; the explicit
    // length 38 keeps the string from ending there.
    const std::string rows[] = {
        "",
        "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5}",    // 37 characters
        "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D-X",   // no braces
        "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5G}",   // not hexadecimal
        "{0A1B2C3D4-E5F-6A7B-8C9D-0E1F2A3B4C5D}",   // dash misplaced
        "{x\" --evil=1 ; rm -rf ~ #............}",  // would reach a launch argument
        "--pxbWorkflowID=../../../../etc/passwd\n",
        std::string("{0A1B2C3D-4E5F-6A7B\0" "8C9D-0E1F2A3B4C5D}", 38),
    };
    for (const std::string& content : rows) {
        SCOPED_TRACE(content);
        Store("temp_pxb_wid", content);
        const std::string id = GetWorkflowId(0, false);
        EXPECT_TRUE(IsUpperCaseId(id)) << id;
        EXPECT_EQ(ReadFile(File("temp_pxb_wid")), id);
    }
}

TEST_F(WorkflowIds, ALinkInPlaceOfTheFileIsNotFollowed) {
    lumaris::testing::TempDir elsewhere;
    const std::string target = elsewhere / "target";
    // The target holds a valid id, so refusing it can only be due to the link. The link itself
    // gives way to a plain file, and the target keeps its content.
    WriteFile(target, kSomeId);
    std::filesystem::create_directories(Folder());
    std::filesystem::create_symlink(target, File("temp_pxb_wid"));

    const std::string id = GetWorkflowId(0, false);
    EXPECT_NE(id, kSomeId);
    EXPECT_TRUE(IsUpperCaseId(id)) << id;
    EXPECT_FALSE(std::filesystem::is_symlink(File("temp_pxb_wid")));
    EXPECT_EQ(ReadFile(File("temp_pxb_wid")), id);
    EXPECT_EQ(ReadFile(target), kSomeId);
}

TEST_F(WorkflowIds, AFolderInPlaceOfTheFileGivesAnUnstoredId) {
    // A folder at the file's path is neither read as an id nor replaced, so the id is returned
    // without being stored.
    std::filesystem::create_directories(File("temp_pxb_wid"));
    const std::string id = GetWorkflowId(0, false);
    EXPECT_TRUE(IsUpperCaseId(id)) << id;
    EXPECT_TRUE(std::filesystem::is_directory(File("temp_pxb_wid")));
}

// The failure event's id, looked up in a fresh process (no id handed out yet): the run's id, the one
// its later lookups give, and stored for them. Only the first bytes of a regular file count; a FIFO,
// a link or a huge file never holds the process up, and a link is not followed.
TEST_F(WorkflowIds, TheFailureEventCarriesTheRunsId) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        std::string expected;  // empty: a new id
    };
    const std::string elsewhere = home_ / "elsewhere";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // plain open would hang. The last row puts 64 << 20 = 67108864 bytes after the id, of which
    // none is needed.
    const Row rows[] = {
        {"a stored id", [&] { Store("temp_pxb_wid", std::string(kSomeId) + "\n"); }, kSomeId},
        {"nothing stored (a first run)", [] {}, ""},
        {"a FIFO",
         [&] {
             std::filesystem::create_directories(Folder());
             ASSERT_EQ(::mkfifo(File("temp_pxb_wid").c_str(), 0600), 0);
         },
         ""},
        {"a link to an id",
         [&] {
             std::filesystem::create_directories(Folder());
             WriteFile(elsewhere, kSomeId);
             std::filesystem::create_symlink(elsewhere, File("temp_pxb_wid"));
         },
         ""},
        {"an id followed by 64 MiB", [&] { Store("temp_pxb_wid", std::string(kSomeId) + std::string(64 << 20, 'x')); },
         kSomeId},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share home_, so the file, FIFO or link of one row has to go before the next is
        // prepared.
        std::filesystem::remove_all(Folder());
        std::filesystem::remove(elsewhere);
        row.prepare();
        int answer[2];
        ASSERT_EQ(::pipe(answer), 0);
        // The lookups run in the child alone; the parent just reads the file back, so no row
        // leaves an id in the memory that the next child inherits.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The failure event's id, then the run's later lookup.
            std::string id = VantrelIngestCommonData::getDeviceGuid();
            // Two ids of 38 characters in one text: 76 bytes, which the parent splits at 38.
            id += GetWorkflowId(0, false);
            (void)!::write(answer[1], id.data(), id.size());
            ::_exit(0);
        }
        ::close(answer[1]);
        // The child is waited for before the pipe is read. That cannot deadlock, since 76 bytes
        // fit in a pipe, and with the parent's write end closed a child that wrote nothing gives
        // end of file instead of a read that blocks.
        int status = 0;
        lumaris::testing::WaitForExit(child, &status, "the failure event's id");
        char buffer[128] = {};
        const ssize_t got = ::read(answer[0], buffer, sizeof buffer);
        ::close(answer[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::string both(buffer, got > 0 ? static_cast<size_t>(got) : 0);
        EXPECT_EQ(both.size(), 76u) << both;
        // substr(38) throws on a shorter text, so a bad answer ends this row here and the next
        // ones still run.
        if (both.size() != 76u) continue;
        const std::string device = both.substr(0, 38);
        EXPECT_EQ(device, both.substr(38)) << "the run's later lookup gives the failure event's id";
        if (row.expected.empty()) {
            EXPECT_TRUE(IsUpperCaseId(device)) << device;
            EXPECT_NE(device, kSomeId) << "a link is not followed";
        } else {
            EXPECT_EQ(device, row.expected);
        }
        EXPECT_EQ(ReadFile(File("temp_pxb_wid")).substr(0, 38), device) << "stored for the next run";
    }
}

// Where nothing can be stored, one process still keeps one id per kind: every lookup gives the same.
TEST(UnstoredWorkflowIds, OneProcessKeepsOneIdPerKind) {
    struct Row {
        const char* name;
        std::function<void(const std::string& home)> prepare;
        bool homeExists;
    };
    const Row rows[] = {
        // Neither the home nor the folder above it is made.
        {"no folder at the home", [](const std::string&) {}, false},
        {"a file in place of Library",
         [](const std::string& home) {
             std::filesystem::create_directories(home);
             WriteFile(home + "/Library", "x");
         },
         true},
        {"folders in place of the files",
         [](const std::string& home) {
             for (const char* name : {"temp_pxb_wid", "temp_ins_pxb_wid", "logged_out_guid"})
                 std::filesystem::create_directories(home + "/Library/Application Support/Orvex/OOBE/" + name);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::TempDir root;
        // Lies two levels below root with neither level made yet, so the checks can tell whether a
        // lookup creates the home or the folder above it.
        const std::string home = root / "gone/missing-home";
        row.prepare(home);
        Json::Value keys(Json::objectValue);
        keys["processHome"] = home;
        lumaris::testing::ProfileScope scope(keys);
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(kind);
            const std::string first = GetWorkflowId(kind, false);
            EXPECT_TRUE(IsUpperCaseId(first)) << first;
            EXPECT_EQ(GetWorkflowId(kind, false), first);
            // kind != 1 asks for a reset of kinds 0 and 2, which must change nothing; kind 1 is
            // just looked up again.
            EXPECT_EQ(GetWorkflowId(kind, kind != 1), first) << "a reset renews only the installer's id";
        }
        EXPECT_EQ(VantrelIngestCommonData::getDeviceGuid(), GetWorkflowId(0, false)) << "the failure event's id";
        EXPECT_EQ(std::filesystem::exists(home), row.homeExists);
        if (!row.homeExists) {
            EXPECT_FALSE(std::filesystem::exists(root / "gone")) << "no folder above the home";
        }
        // A reset of the installer's id gives a new one, and that one is kept from then on.
        const std::string before = GetWorkflowId(1, false);
        const std::string renewed = GetWorkflowId(1, true);
        EXPECT_NE(renewed, before);
        EXPECT_EQ(GetWorkflowId(1, false), renewed);
    }
}

// The entries below folder, each with its content when it is a file.
std::map<std::string, std::string> TreeOf(const std::string& folder) {
    // Keyed by path, so two trees compare equal only if no entry came or went and no file's
    // content changed.
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        tree[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path().string()) : "";
    return tree;
}

// A link at the home or at a folder on the way to the ids is not followed: the id stored where it
// leads is neither read nor replaced, nothing is made there, nothing is stored, a warning names the
// file, and the process keeps one id per kind.
TEST(WorkflowIdsBehindALink, NothingIsFollowedAndTheIdIsKeptForTheRun) {
    const std::string way = "home/Library/Application Support/Orvex/OOBE";
    struct Row {
        const char* name;
        const char* link;  // a start of `way`; "home" is the home itself
    };
    const Row rows[] = {
        {"the home is a link to a folder", "home"},
        {"Library is a link", "home/Library"},
        {"Application Support is a link", "home/Library/Application Support"},
        {"Orvex is a link", "home/Library/Application Support/Orvex"},
        {"OOBE is a link", "home/Library/Application Support/Orvex/OOBE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::TempDir root;
        // The link stands for a start of way, and the rest is made below the target: for
        // home/Library, 12 characters long, the id lies in elsewhere/Application
        // Support/Orvex/OOBE. In the last row nothing remains, and it lies in elsewhere itself.
        const std::string target = root / "elsewhere";
        // Where the link leads already holds an id.
        const std::string planted = target + way.substr(std::string(row.link).size());
        std::filesystem::create_directories(planted);
        WriteFile(planted + "/temp_pxb_wid", kSomeId);
        const std::filesystem::path link = root / row.link;
        // The folders above the link are real ones, so the link is the one irregular part of the
        // way.
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_directory_symlink(target, link);
        const auto before = TreeOf(target);
        Json::Value keys(Json::objectValue);
        keys["processHome"] = root / "home";
        lumaris::testing::ProfileScope scope(keys);
        lumaris::testing::LogCapture log;

        // Gives an empty text where no stored id can be read, instead of making one as
        // GetWorkflowId does.
        EXPECT_EQ(AnalyticsFramework::StoredWorkflowId(0), "") << "read through no link";
        const std::string first = GetWorkflowId(0, false);
        EXPECT_NE(first, kSomeId) << "read through no link";
        EXPECT_TRUE(IsUpperCaseId(first)) << first;
        EXPECT_EQ(GetWorkflowId(0, false), first) << "kept for the run";
        EXPECT_EQ(TreeOf(target), before) << "nothing made or written where the link leads";
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link is left as it was";
        // One and the same line must have level 40 or more, the file's name and the words on this
        // run only; parts spread over several lines do not count.
        bool warned = false;
        for (const auto& line : log.Lines())
            warned = warned || (line.level >= 40 && line.message.find("temp_pxb_wid") != std::string::npos &&
                                line.message.find("this run only") != std::string::npos);
        EXPECT_TRUE(warned) << "a warning names the file";
    }
}

TEST(WorkflowIdForm, BracedGuids) {
    EXPECT_TRUE(IsBracedGuid(kSomeId));
    // Lower case is valid in form. Below, W is no hexadecimal digit, the added space makes 39
    // characters, and the last text lacks its braces.
    EXPECT_TRUE(IsBracedGuid("{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}"));
    EXPECT_FALSE(IsBracedGuid("{WDEFAULT-D7CA-4F31-B4C0-15DB86C98250}"));
    EXPECT_FALSE(IsBracedGuid(std::string(kSomeId) + " "));
    EXPECT_FALSE(IsBracedGuid("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"));
}

}  // namespace
