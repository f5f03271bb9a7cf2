// Files and folders another local user (uid 2001) prepared in a home that root serves: each layout is
// refused with its status, nothing is made outside the home, and no read blocks or grows unbounded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <future>

#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/RecordCodec.h"
#include "signin/base/LibraryVersion.h"
#include "signin/platform/NotificationFiles.h"
#include "signin/storage/DataStorageFs.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace orvex::zol::internal {
namespace {

namespace kc = lumaris::platform::keychain;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::WriteFile;

// Ownership is set by number, so no account with this uid has to exist.
constexpr uid_t kOtherUid = 2001;
constexpr char kService[] = "User DT";
constexpr char kAccount[] = "principal";

#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the layouts belong to another user"

// Hands over the entry itself: on a link, lchown changes the link and not its target. chmod does
// follow links, so mode 0 stands for leaving the mode alone. A failed ASSERT returns from this
// function only; the caller goes on in a test already marked as failed.
void GiveToOther(const std::string& path, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), kOtherUid, kOtherUid), 0) << path;
    if (mode != 0) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
}

// A home whose file store and keychain root uses; "outside" is a folder beside it.
class Home {
public:
    // Only the home and the folder beside it are made here; the store and keychain folders are
    // left to each layout, since their owner and mode are often what is tested. The reset comes
    // after the profile names the new home, so that no store object set up for an earlier home is
    // used.
    Home() {
        Json::Value extra(Json::objectValue);
        extra["processHome"] = Path();
        profile.Update(extra);
        MakeDirs(Path());
        MakeDirs(Outside());
        testhooks::ResetDataStorageFs();
    }
    ~Home() { testhooks::ResetDataStorageFs(); }
    std::string Path() const { return profile.Root() + "/Users/victim"; }
    std::string Store() const {
        return Path() + "/Library/Group Containers/" + kAppGroupIdentifier;
    }
    std::string Keychains() const { return Path() + "/Library/Keychains"; }
    std::string Outside() const { return profile.Dir() + "/outside"; }
    // A valid sealed item file for the service, made in a store of its own and copied in.
    std::string ValidItemBytes() {
        // Saves through this home's own store, takes the raw bytes and deletes the item, so a
        // caller that writes them back plants content just as a real save leaves it. A refusal
        // then has to come from the owner or mode, not from damaged data. The checks are EXPECT
        // because ASSERT cannot be used in a function that returns a value.
        DataStorageFs* fs = DataStorageFs::GetInstance();
        EXPECT_EQ(fs->SaveItemToFsStorage(kService, kAccount, "planted principal", nullptr), STORAGE_SUCCESS);
        std::string bytes = lumaris::testing::ReadFile(Store() + "/" + kService);
        EXPECT_EQ(fs->DeleteItemFromFsStorage(kService, kAccount), STORAGE_SUCCESS);
        return bytes;
    }
    ProfileScope profile;
};

// Runs the call on its own thread; fails the test when it has not returned within 30 s (a hang).
template <typename T>
T WithinBound(std::function<T()> call, const std::string& what) {
    // launch::async starts the call on another thread at once; a deferred call would run only
    // inside get(), and the wait could not bound it.
    auto future = std::async(std::launch::async, std::move(call));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // The destructor of a future from std::async waits for its thread, so returning or
        // throwing from here would hang on the very call being bounded. Ending the process is the
        // way out.
        ADD_FAILURE() << what << " did not return within 30 s";
        std::abort();  // the call cannot be abandoned safely
    }
    return future.get();
}

// Each row plants its layout in a fresh Home, reads the item, then saves over the same layout, so
// the write status is that of a store which has already refused a read.
TEST(HostileLayoutsAsRoot, FileStoreRefusesWhatAnotherUserPrepared) {
    REQUIRE_ROOT();
    struct Layout {
        const char* name;
        std::function<void(Home&)> prepare;
        // The status tells where the refusal falls: NOT_AVAILABLE when the store folder itself is
        // unacceptable, DATA_RETRIEVAL when the folder is good and the item in it is not.
        SecureStorageStatus read;   // the item's read
        SecureStorageStatus write;  // a save over it
    };
    const Layout layouts[] = {
        {"store folder of another user, 0777, holding a planted principal",
         [](Home& home) {
             // The bytes have to be made first, while the folder is still root's; once it is given
             // away, the store refuses the save that makes them.
             const std::string bytes = home.ValidItemBytes();
             WriteFile(home.Store() + "/" + kService, bytes);
             GiveToOther(home.Store() + "/" + kService, 0666);
             GiveToOther(home.Store(), 0777);
         },
         STORAGE_ERROR_NOT_AVAILABLE, STORAGE_ERROR_NOT_AVAILABLE},
        {"store folder of our own but open to all",
         [](Home& home) {
             MakeDirs(home.Store());
             // Root owns this folder, so the mode alone must cause the refusal: whoever can write
             // to a folder can swap the files in it.
             ASSERT_EQ(::chmod(home.Store().c_str(), 0777), 0);
         },
         STORAGE_ERROR_NOT_AVAILABLE, STORAGE_ERROR_NOT_AVAILABLE},
        {"a principal of another user in our store",
         [](Home& home) {
             const std::string bytes = home.ValidItemBytes();
             WriteFile(home.Store() + "/" + kService, bytes);
             // With mode 0600 in a folder of root's, the item's owner is the only thing wrong. The
             // save is refused too, so the planted file is not replaced.
             GiveToOther(home.Store() + "/" + kService, 0600);
         },
         STORAGE_ERROR_DATA_RETRIEVAL, STORAGE_ERROR_DATA_RETRIEVAL},
        {"a dangling link as the item",
         [](Home& home) {
             MakeDirs(home.Store());
             // A save that followed the link would create made-by-root in the outside folder,
             // which the is_empty check at the end of the loop would catch.
             ASSERT_EQ(::symlink((home.Outside() + "/made-by-root").c_str(), (home.Store() + "/" + kService).c_str()), 0);
         },
         STORAGE_ERROR_DATA_RETRIEVAL, STORAGE_ERROR_DATA_RETRIEVAL},
        {"a FIFO as the item",
         [](Home& home) {
             MakeDirs(home.Store());
             // Opening a FIFO to read normally blocks until a writer comes, and none does here;
             // WithinBound turns such a hang into a failure.
             ASSERT_EQ(::mkfifo((home.Store() + "/" + kService).c_str(), 0666), 0);
         },
         STORAGE_ERROR_DATA_RETRIEVAL, STORAGE_ERROR_DATA_RETRIEVAL},
        {"a link to /dev/zero as the item",
         [](Home& home) {
             MakeDirs(home.Store());
             // This device never reaches end of file, so a read to the end through the link would
             // grow without limit.
             ASSERT_EQ(::symlink("/dev/zero", (home.Store() + "/" + kService).c_str()), 0);
         },
         STORAGE_ERROR_DATA_RETRIEVAL, STORAGE_ERROR_DATA_RETRIEVAL},
        {"an item longer than any write",
         [](Home& home) {
             MakeDirs(home.Store());
             // 2 * 1024 * 1024 is 2,097,152 bytes. This is the one row whose save succeeds: the
             // file is a regular one of root's own, so it is too long to read but may be replaced.
             WriteFile(home.Store() + "/" + kService, std::string(2 * 1024 * 1024, 'A'));
         },
         STORAGE_ERROR_DATA_RETRIEVAL, STORAGE_SUCCESS},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Home home;
        layout.prepare(home);
        // ValidItemBytes() may already have used the store object, so it is reset after the
        // planting and the read meets the layout afresh.
        testhooks::ResetDataStorageFs();
        DataStorageFs* fs = DataStorageFs::GetInstance();
        std::string data = "unchanged";
        EXPECT_EQ(WithinBound<SecureStorageStatus>(
                      [&] { return fs->GetItemFromFsStorage(kService, kAccount, data, nullptr); }, "the read"),
                  layout.read);
        // Each row expects the read to fail, and a failed read must leave the caller's string as
        // it was.
        EXPECT_EQ(data, "unchanged");
        EXPECT_EQ(WithinBound<SecureStorageStatus>(
                      [&] { return fs->SaveItemToFsStorage(kService, kAccount, "mine", nullptr); }, "the save"),
                  layout.write);
        EXPECT_TRUE(std::filesystem::is_empty(home.Outside())) << "something was made outside the home";
    }
}

TEST(HostileLayoutsAsRoot, FlagsAndKeyFilesOfAnotherUserAreNotObeyed) {
    REQUIRE_ROOT();
    {
        SCOPED_TRACE("a local flags file turning the store off");
        Home home;
        MakeDirs(home.Store());
        const std::string flags = home.Store() + "/" + kLocalFlagsFile;
        // The pieces join to {"MAC_FS_OVERRIDE": "<version>"} with the library's own version as
        // the value, so the override applies to the library under test.
        WriteFile(flags, std::string(R"({"MAC_FS_OVERRIDE": ")") + kZolLibVersion + "\"}");
        testhooks::ResetDataStorageFs();
        // This is the control: the same file does turn the store off while root owns it, so the
        // opposite answer below can only be due to the change of owner and mode.
        EXPECT_FALSE(DataStorageFs::GetInstance()->IsFeatureSupported()) << "our own flags file is obeyed";
        GiveToOther(flags, 0644);
        testhooks::ResetDataStorageFs();
        EXPECT_TRUE(DataStorageFs::GetInstance()->IsFeatureSupported());
    }
    {
        SCOPED_TRACE("a key file of another user");
        Home home;
        const std::string key = home.Outside() + "/key";
        // The next test saves successfully with a key file of these same 32 bytes, so the content
        // is not what is refused here.
        WriteFile(key, std::string(32, 'k'));
        GiveToOther(key, 0644);
        Json::Value extra(Json::objectValue);
        extra[kFsStoreKeyFileSetting] = key;
        home.profile.Update(extra);
        testhooks::ResetDataStorageFs();
        // The save has to fail outright; a success would mean that the other user's key was used
        // or that another key quietly took its place.
        EXPECT_EQ(DataStorageFs::GetInstance()->SaveItemToFsStorage(kService, kAccount, "mine", nullptr),
                  STORAGE_ERROR_ENCRYPTION_FAILED);
    }
}

// A key file in the console user's home is read as that user, however its path is spelt: root's own
// file there, which she may not read, is refused; hers is used.
TEST(HostileLayoutsAsRoot, AKeyFileInTheHomeIsReadAsThePerson) {
    REQUIRE_ROOT();
    constexpr uid_t kPerson = 1000;  // the profile's console user when root runs the tests
    for (const bool hers : {false, true}) {
        // All three spellings name one file, for example <home>/./keys/key for the last, so the
        // result may depend on the owner but not on the text of the path. With two owners this
        // makes six runs.
        for (const char* spelling : {"/", "//", "/./"}) {
            SCOPED_TRACE(std::string(hers ? "her key" : "root's key") + ", spelt with " + spelling);
            Home home;
            // This is the console user's home from the profile, not home.Path(), which is the home
            // given to root's process.
            const std::string folder = home.profile.Home();
            home.profile.MakeHomeDirs(folder + "/keys");
            const std::string key = folder + "/keys/key";
            WriteFile(key, std::string(32, 'k'));
            // With 0600 a file of root's is closed to her but open to root, so a successful save
            // with root's key would show that it was read as root.
            ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
            if (hers) ASSERT_EQ(::chown(key.c_str(), kPerson, kPerson), 0);
            Json::Value extra(Json::objectValue);
            extra[kFsStoreKeyFileSetting] = folder + spelling + "keys/key";
            home.profile.Update(extra);
            testhooks::ResetDataStorageFs();
            EXPECT_EQ(DataStorageFs::GetInstance()->SaveItemToFsStorage(kService, kAccount, "mine", nullptr),
                      hers ? STORAGE_SUCCESS : STORAGE_ERROR_ENCRYPTION_FAILED);
        }
    }
}

TEST(HostileLayoutsAsRoot, KeychainRefusesWhatAnotherUserPrepared) {
    REQUIRE_ROOT();
    // Used both to prepare a layout and to try the save afterwards, always for the same service
    // and account that read looks up.
    auto create = [](kc::FileKeychain& keychain) {
        kc::ItemContent content;
        content.service = kService;
        content.account = kAccount;
        return keychain.ItemCreateFromContent(kc::kClassGenericPassword, content, "mine", nullptr, nullptr, nullptr);
    };
    auto read = [](kc::FileKeychain& keychain) {
        kc::Query query;
        query.itemClass = kc::kClassGenericPassword;
        query.service = kService;
        query.account = kAccount;
        query.returnData = true;
        std::vector<kc::Match> found;
        return keychain.ItemCopyMatching(query, found);
    };
    struct Layout {
        const char* name;
        std::function<void(Home&, kc::FileKeychain&)> prepare;
        // errSecWrPerm is expected where the folder or the lock file is another user's,
        // errSecDecode where the record or the key is.
        kc::OSStatus read;
    };
    const Layout layouts[] = {
        {"keychain folder of another user, 0777",
         [](Home& home, kc::FileKeychain&) {
             MakeDirs(home.Keychains());
             GiveToOther(home.Keychains(), 0777);
         },
         kc::errSecWrPerm},
        {"a record of another user",
         [&](Home& home, kc::FileKeychain& keychain) {
             // The keychain makes its own record, key and lock file here, so in this row and the
             // two after it only the owner and mode of one file are wrong.
             ASSERT_EQ(create(keychain), kc::errSecSuccess);
             GiveToOther(home.Keychains() + "/" +
                             kc::RecordName(kc::kClassGenericPassword, kService, kAccount),
                         0666);
         },
         kc::errSecDecode},
        {"a key of another user",
         [&](Home& home, kc::FileKeychain& keychain) {
             ASSERT_EQ(create(keychain), kc::errSecSuccess);
             GiveToOther(home.Keychains() + "/.keychain.key", 0666);
         },
         kc::errSecDecode},
        {"a lock file of another user",
         [&](Home& home, kc::FileKeychain& keychain) {
             ASSERT_EQ(create(keychain), kc::errSecSuccess);
             GiveToOther(home.Keychains() + "/.keychain.lock", 0666);
         },
         kc::errSecWrPerm},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Home home;
        kc::FileKeychain keychain;
        layout.prepare(home, keychain);
        // The instance that created the item is the one asked, so an answer from anything it
        // remembered, without a look at the files, would show as a success.
        EXPECT_EQ(WithinBound<kc::OSStatus>([&] { return read(keychain); }, "the read"), layout.read);
        // Listed after the read and before the save, so a difference can only come from the save.
        // The names are sorted because directory_iterator promises no order; contents are not
        // compared.
        const std::vector<std::string> before = [&] {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(home.Keychains()))
                names.push_back(entry.path().filename());
            std::sort(names.begin(), names.end());
            return names;
        }();
        // Any failure will do for the save; what matters besides is that it adds and removes no
        // file.
        EXPECT_NE(WithinBound<kc::OSStatus>([&] { return create(keychain); }, "the save"), kc::errSecSuccess);
        std::vector<std::string> after;
        for (const auto& entry : std::filesystem::directory_iterator(home.Keychains()))
            after.push_back(entry.path().filename());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << "the refused keychain was changed";
    }
}

}  // namespace
}  // namespace orvex::zol::internal
