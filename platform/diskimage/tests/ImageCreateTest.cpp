// The image tool's create in a shared folder (1777) where another user plants entries: its folder
// and inputs are reached as the project's walk rules say, and nothing of root's ends up in an image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/diskimage/ImageFile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"
#include "testing/support/Wait.h"

namespace di = lumaris::platform::diskimage;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

constexpr uid_t kOther = 65534;
constexpr uid_t kConsoleUid = 1000;  // ProfileScope's console user for a run as root
const char kSecret[] = "root secret 7f3a";
const char kGoodPlist[] = "<plist version=\"1.0\"><dict/></plist>";

struct Place {
    std::string shared;    // 1777, another user's entries planted in it
    std::string rootZone;  // root's 0755 folder the other user cannot write
    std::string secret;    // root's 0600 file
    std::string plist;     // the run's own property list
    std::string home;      // the console user's home
    std::string hers;      // another user's 0755 folder
};

// A link at `at` to target, another user's when another is set.
void PlantLink(const std::string& target, const std::string& at, bool another) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    if (another) {
        ASSERT_EQ(::lchown(at.c_str(), kOther, kOther), 0) << at;
    }
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Each row plants entries in the shared folder, runs "hdiutil create" with the arguments it gives
// and checks the answer: refused with no image anywhere, or an image holding exactly the inputs.
TEST(ImageCreate, ReachesItsFolderAndInputsOnlyAsTheWalkRulesSay) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const Place&)> plant;
        std::function<std::vector<std::string>(const Place&)> args;  // after "create"
        std::function<std::string(const Place&)> image;              // where an image would land
        bool made;
        const char* payload;   // what a made image carries
        bool persons = false;  // a made image is the console user's (root's run in that user's home)
        const char* says = nullptr;  // the refusal's reason, the walk's own
    };
    const std::vector<Case> cases = {
        {"the image's folder is another user's link to root's folder", true,
         [](const Place& p) { PlantLink(p.rootZone, p.shared + "/evil", true); },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.plist, p.shared + "/evil/img.dmg"};
         },
         [](const Place& p) { return p.rootZone + "/img.dmg"; }, false, "", false,
         "/shared/evil is a link of another user's"},
        {"the image's folder is in another user's folder others may change, its work folder swapped", true,
         [](const Place& p) {
             const std::string theirs = p.hers + "/open";
             ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
             ASSERT_EQ(::mkdir((theirs + "/work").c_str(), 0755), 0);
             ASSERT_EQ(::chown((theirs + "/work").c_str(), kOther, kOther), 0);
             ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
         },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.plist, p.hers + "/open/work/img.dmg"};
         },
         [](const Place& p) { return p.hers + "/open/work/img.dmg"; }, false, "", false,
         "/open/work: a folder of uid 65534's in a folder of uid 65534's that every user"},
        {"the image's folder is this user's own link", false,
         [](const Place& p) { PlantLink(p.rootZone, p.shared + "/mine", false); },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.plist, p.shared + "/mine/img.dmg"};
         },
         [](const Place& p) { return p.rootZone + "/img.dmg"; }, true, ""},
        {"the plist is another user's link to a root-only file", true,
         [](const Place& p) { PlantLink(p.secret, p.shared + "/p.plist", true); },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.shared + "/p.plist", p.shared + "/img.dmg"};
         },
         [](const Place& p) { return p.shared + "/img.dmg"; }, false, ""},
        {"the payload is another user's link to a root-only file", true,
         [](const Place& p) { PlantLink(p.secret, p.shared + "/pay", true); },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.plist, "-payload", p.shared + "/pay",
                                             p.shared + "/img.dmg"};
         },
         [](const Place& p) { return p.shared + "/img.dmg"; }, false, ""},
        {"a folder on the plist's way is another user's link", true,
         [](const Place& p) {
             PlantLink(std::filesystem::path(p.secret).parent_path(), p.shared + "/d", true);
         },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.shared + "/d/rootonly", p.shared + "/img.dmg"};
         },
         [](const Place& p) { return p.shared + "/img.dmg"; }, false, ""},
        {"the plist is a third user's own file", true,
         [](const Place& p) {
             WriteFile(p.shared + "/theirs.plist", "<plist>theirs</plist>");
             ASSERT_EQ(::chmod((p.shared + "/theirs.plist").c_str(), 0600), 0);
             ASSERT_EQ(::chown((p.shared + "/theirs.plist").c_str(), kOther, kOther), 0);
         },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.shared + "/theirs.plist", p.shared + "/img.dmg"};
         },
         [](const Place& p) { return p.shared + "/img.dmg"; }, false, ""},
        {"the plist is a FIFO", false,
         [](const Place& p) { ASSERT_EQ(::mkfifo((p.shared + "/f.plist").c_str(), 0666), 0); },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.shared + "/f.plist", p.shared + "/img.dmg"};
         },
         [](const Place& p) { return p.shared + "/img.dmg"; }, false, ""},
        {"the payload is a FIFO", false,
         [](const Place& p) { ASSERT_EQ(::mkfifo((p.shared + "/f.pay").c_str(), 0666), 0); },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.plist, "-payload", p.shared + "/f.pay",
                                             p.shared + "/img.dmg"};
         },
         [](const Place& p) { return p.shared + "/img.dmg"; }, false, ""},
        {"the plist is longer than an image may hold", false,
         [](const Place& p) {
             WriteFile(p.shared + "/big.plist", "");
             ASSERT_EQ(
                 ::truncate((p.shared + "/big.plist").c_str(), static_cast<off_t>(di::kMaxPlistLength + 1)),
                 0);
         },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.shared + "/big.plist", p.shared + "/img.dmg"};
         },
         [](const Place& p) { return p.shared + "/img.dmg"; }, false, ""},
        {"the run's own plist and payload", false,
         [](const Place& p) { WriteFile(p.shared + "/own.pay", "PAYLOAD"); },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.plist, "-payload", p.shared + "/own.pay",
                                             p.shared + "/img.dmg"};
         },
         [](const Place& p) { return p.shared + "/img.dmg"; }, true, "PAYLOAD"},
        {"root's plist in another user's folder", true,
         [](const Place& p) { WriteFile(p.hers + "/root.plist", kGoodPlist); },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.hers + "/root.plist", p.shared + "/img.dmg"};
         },
         [](const Place& p) { return p.shared + "/img.dmg"; }, false, "", false,
         "a file of root's in a folder of uid 65534's, who may have put it there"},
        {"the payload through root's folder in another user's folder", true,
         [](const Place& p) {
             ASSERT_EQ(::mkdir((p.hers + "/roots").c_str(), 0755), 0);
             WriteFile(p.hers + "/roots/pay", "PAYLOAD");
         },
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.plist, "-payload", p.hers + "/roots/pay",
                                             p.shared + "/img.dmg"};
         },
         [](const Place& p) { return p.shared + "/img.dmg"; }, false, "", false,
         "a folder of root's in a folder of uid 65534's, who may have put it there"},
        {"the image's folder is in the console user's home", true, [](const Place&) {},
         [](const Place& p) {
             return std::vector<std::string>{"-plist", p.plist, p.home + "/img.dmg"};
         },
         [](const Place& p) { return p.home + "/img.dmg"; }, true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;
        ProfileScope scope;
        Place p{scope.Dir() + "/shared",
                scope.Dir() + "/rootzone",
                scope.Dir() + "/rootonly",
                scope.Dir() + "/good.plist",
                scope.Home(),
                scope.Dir() + "/hers"};
        ASSERT_EQ(::chmod(scope.Dir().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(p.shared.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(p.shared.c_str(), 01777), 0);
        ASSERT_EQ(::mkdir(p.rootZone.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(p.rootZone.c_str(), 0755), 0);
        WriteFile(p.secret, kSecret);
        ASSERT_EQ(::chmod(p.secret.c_str(), 0600), 0);
        WriteFile(p.plist, kGoodPlist);
        ASSERT_EQ(::mkdir(p.hers.c_str(), 0755), 0);
        if (root) ASSERT_EQ(::chown(p.hers.c_str(), kOther, kOther), 0);
        c.plant(p);
        if (::testing::Test::HasFatalFailure()) continue;

        std::vector<std::string> argv{lumaris::testing::HdiutilTool(), "create"};
        for (auto& a : c.args(p))
            argv.push_back(std::move(a));
        lumaris::testing::ProcessResult result;
        try {
            // A FIFO read without O_NONBLOCK would wait for a writer for good: bounded here, by the
            // bound only a hang reaches (a sanitizer build's start alone has taken 21 s under load).
            result = lumaris::testing::RunProcess(argv, {}, lumaris::testing::kWaitBound);
        } catch (const lumaris::testing::WaitTimeout&) {
            ADD_FAILURE() << "create still waiting at the bound";
            continue;
        }
        const std::string image = c.image(p);
        if (!c.made) {
            EXPECT_NE(result.exitCode, 0) << result.out;
            EXPECT_NE(result.err.find("hdiutil: create failed"), std::string::npos) << result.err;
            if (c.says != nullptr) EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
            EXPECT_FALSE(Exists(image)) << image;
        } else {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            std::string plist;
            int error = 0;
            EXPECT_EQ(di::ReadImagePlist(image, plist, error), di::ReadStatus::Ok) << image;
            EXPECT_EQ(plist, kGoodPlist);
            struct stat st {};
            if (::lstat(image.c_str(), &st) == 0) {
                EXPECT_EQ(ReadFile(image).substr(0, std::string(c.payload).size()), c.payload);
                EXPECT_EQ(st.st_uid, c.persons ? kConsoleUid : ::geteuid());
                EXPECT_EQ(st.st_mode & 07777, 0644u);
            }
        }
        // Root's secret is in no file the run left in either folder.
        for (const auto& folder : {p.shared, p.rootZone}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                const auto status = std::filesystem::symlink_status(entry.path());
                if (status.type() != std::filesystem::file_type::regular || entry.file_size() > (1u << 20))
                    continue;
                EXPECT_EQ(ReadFile(entry.path()).find(kSecret), std::string::npos) << entry.path();
            }
        }
    }
}
