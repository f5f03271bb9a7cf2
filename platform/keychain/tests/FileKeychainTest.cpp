/*
 * Exercises FileKeychain on a real folder tree under a temporary profile: items are created,
 * searched, changed and deleted through its calls, and the files behind them are inspected,
 * damaged, replaced by links or locked from outside. Create and Find in the fixture carry most
 * tests through the keychain's calls, while the folder helpers together with RecordName give the
 * path of the record behind an item. Failures are expected as statuses: a record that cannot be
 * opened gives errSecDecode, and a folder lock held elsewhere gives errSecInteractionNotAllowed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <json/value.h>
#include <sys/stat.h>

#include <filesystem>
#include <chrono>
#include <functional>
#include <set>
#include <fstream>
#include <thread>

#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/RecordCodec.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace lumaris::platform::keychain {
namespace {

using lumaris::testing::ProfileScope;

class FileKeychainTest : public ::testing::Test {
protected:
    FileKeychainTest() : scope_(Extra()) {}
    static Json::Value Extra() {
        Json::Value extra(Json::objectValue);
        return extra;
    }
    // The home path lies under the scope's root, which is known only once scope_ is built, so it
    // is added by an update here and not through Extra. UserFolder relies on this value.
    void SetUp() override {
        Json::Value extra(Json::objectValue);
        extra["processHome"] = scope_.Root() + "/Users/me";
        scope_.Update(extra);
    }
    std::string UserFolder() const { return scope_.Root() + "/Users/me/Library/Keychains"; }
    std::string SystemFolder() const { return scope_.Root() + "/Library/Keychains"; }

    // Makes a generic password item with a fresh access object and returns the status of the last
    // call alone; the two calls before it are expected to succeed. The domain picks the keychain
    // written to, and ref, when given, receives a reference for later changes.
    OSStatus Create(const std::string& service, const std::string& account, const std::string& data,
                    Domain domain = Domain::User, ItemRef* ref = nullptr) {
        KeychainRef keychain;
        EXPECT_EQ(keychain_.CopyDomainDefault(domain, keychain), errSecSuccess);
        AccessRef access;
        EXPECT_EQ(keychain_.AccessCreate("test item", nullptr, access), errSecSuccess);
        return keychain_.ItemCreateFromContent(kClassGenericPassword, {kTypeNote, service, account}, data, &keychain,
                                               access, ref);
    }
    // Searches by service and account without naming a keychain, asking for data, attributes and
    // reference at once. match is written only on success, so after a failure it still holds what
    // an earlier call put there.
    OSStatus Find(const std::string& service, const std::string& account, Match& match) {
        Query query;
        query.service = service;
        query.account = account;
        query.returnData = query.returnAttributes = query.returnRef = true;
        std::vector<Match> found;
        OSStatus status = keychain_.ItemCopyMatching(query, found);
        if (status == errSecSuccess) match = found.at(0);
        return status;
    }

    // Declared before keychain_, so the profile is in place when the store is built and is still
    // there when the store is destroyed.
    ProfileScope scope_;
    FileKeychain keychain_;
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a
    // comparison with 0700 also fails when one of those is set.
    return st.st_mode & 07777;
}

TEST_F(FileKeychainTest, CreatedItemReadsBackWithItsAttributesAndTimes) {
    // Item times come from the coarse clock, which may lag the precise one by a tick.
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // The cast keeps the product in 64 bits: 1700000000 s and 5 ns become 1700000000000000005.
    const int64_t before = static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    ASSERT_EQ(Create("svc", "acct", "secret value"), errSecSuccess);
    Match match;
    ASSERT_EQ(Find("svc", "acct", match), errSecSuccess);
    ASSERT_TRUE(match.data && match.attributes && match.ref);
    EXPECT_EQ(*match.data, "secret value");
    EXPECT_EQ(match.attributes->type, kTypeNote);
    EXPECT_EQ(match.attributes->itemClass, kClassGenericPassword);
    EXPECT_EQ(match.attributes->service, "svc");
    EXPECT_EQ(match.attributes->account, "acct");
    // Create passes no label for the item, so the service name is used; "test item" labels the
    // access object only.
    EXPECT_EQ(match.attributes->label, "svc");
    EXPECT_GE(match.attributes->modificationNs, before);
    // A new item carries one time in both fields; only a later change parts them.
    EXPECT_EQ(match.attributes->creationNs, match.attributes->modificationNs);
    EXPECT_EQ(match.attributes->acl.size(), 3u);
    EXPECT_EQ(match.ref->folder, UserFolder());
}

TEST_F(FileKeychainTest, FolderKeyAndRecordsAreOwnerOnlyAndHoldNoPlainText) {
    ASSERT_EQ(Create("svc", "acct", "plain-secret-text"), errSecSuccess);
    EXPECT_EQ(ModeOf(UserFolder()), 0700u);
    EXPECT_EQ(ModeOf(UserFolder() + "/.keychain.key"), 0600u);
    std::string record = UserFolder() + "/" + RecordName(kClassGenericPassword, "svc", "acct");
    EXPECT_EQ(ModeOf(record), 0600u);
    std::string bytes = lumaris::testing::ReadFile(record);
    EXPECT_EQ(bytes.find("plain-secret-text"), std::string::npos);
    // The attributes are sealed together with the data, so the account name must not be readable
    // either.
    EXPECT_EQ(bytes.find("acct"), std::string::npos);
}

TEST_F(FileKeychainTest, DomainsHaveTheirOwnFolders) {
    // The accounts differ between the domains, so a search by service and account can match in one
    // folder only.
    ASSERT_EQ(Create("svc", "u", "1", Domain::User), errSecSuccess);
    ASSERT_EQ(Create("svc", "s", "2", Domain::System), errSecSuccess);
    EXPECT_TRUE(std::filesystem::exists(UserFolder() + "/" + RecordName(kClassGenericPassword, "svc", "u")));
    EXPECT_TRUE(std::filesystem::exists(SystemFolder() + "/" + RecordName(kClassGenericPassword, "svc", "s")));
    EXPECT_EQ(ModeOf(SystemFolder()), 0700u);
    Match match;
    ASSERT_EQ(Find("svc", "s", match), errSecSuccess);  // searched without naming a keychain
    EXPECT_EQ(match.attributes->domain, Domain::System);
}

// The keychain folder's parents are reached by the walk: another user's link on the way (into a folder
// of root's) is not followed, and nothing is made there.
TEST_F(FileKeychainTest, KeychainBehindAnotherUsersLinkIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const std::string library = scope_.Root() + "/Library";
    // Root can enter a 0700 folder of its own, so its permissions would not stop the create: only
    // the refusal of the link can.
    const std::string rootOnly = scope_.Dir() + "/root-only";
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
    std::error_code ec;
    // The folder is moved aside to free its name for the link. The error code needs no check,
    // since a folder still in place would make symlink fail with EEXIST and end the test.
    std::filesystem::rename(library, library + ".away", ec);
    ASSERT_EQ(::symlink(rootOnly.c_str(), library.c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and give away the target
    // folder.
    ASSERT_EQ(::lchown(library.c_str(), 2002, 2002), 0);

    EXPECT_NE(Create("svc", "s", "2", Domain::System), errSecSuccess);
    // The status alone would not show a folder or key file made before the failure.
    EXPECT_TRUE(std::filesystem::is_empty(rootOnly));
}

TEST_F(FileKeychainTest, DuplicateAndMissingItemsGiveTheirStatuses) {
    ASSERT_EQ(Create("svc", "acct", "a"), errSecSuccess);
    EXPECT_EQ(Create("svc", "acct", "b"), errSecDuplicateItem);
    Match match;
    EXPECT_EQ(Find("svc", "other", match), errSecItemNotFound);
    // A listing that matches nothing answers not found, and not success with an empty result.
    Query list;
    list.account = "nobody";
    list.matchAll = true;
    list.returnAttributes = true;
    std::vector<Match> found;
    EXPECT_EQ(keychain_.ItemCopyMatching(list, found), errSecItemNotFound);
    Query del;
    del.service = "svc";
    del.account = "other";
    EXPECT_EQ(keychain_.ItemDelete(del), errSecItemNotFound);
    // The query still names "svc", so changing the account is enough to aim it at the existing
    // item.
    del.account = "acct";
    EXPECT_EQ(keychain_.ItemDelete(del), errSecSuccess);
    EXPECT_EQ(Find("svc", "acct", match), errSecItemNotFound);
}

TEST_F(FileKeychainTest, DamagedRecordOrKeyGivesAnErrorStatusNeverData) {
    ASSERT_EQ(Create("svc", "acct", "data"), errSecSuccess);
    std::string record = UserFolder() + "/" + RecordName(kClassGenericPassword, "svc", "acct");
    // The good bytes are kept aside, and each case starts from them, so the damage of one case
    // does not carry over into the next.
    std::string bytes = lumaris::testing::ReadFile(record);
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    // Flipping the lowest bit of the middle byte is caught by GCM's tag check, and a cut to 10
    // bytes leaves less than a full 16-byte tag. The last case puts the good record back first, so
    // that only the key is wrong.
    std::vector<Case> cases = {
        {"flipped byte", [&] { std::string b = bytes; b[b.size() / 2] ^= 1; lumaris::testing::WriteFile(record, b); }},
        {"truncated", [&] { lumaris::testing::WriteFile(record, bytes.substr(0, 10)); }},
        {"other key", [&] { lumaris::testing::WriteFile(record, bytes);
                            // The replacement has the length of a real key, 32 bytes as in
                            // kRecordKeyBytes, so the failure comes from its content and not from
                            // its size.
                            lumaris::testing::WriteFile(UserFolder() + "/.keychain.key", std::string(32, 'k')); }},
    };
    for (const auto& c : cases) {
        c.damage();
        Match match;
        EXPECT_EQ(Find("svc", "acct", match), errSecDecode) << c.name;
    }
    // A record moved under another name does not open either.
    ASSERT_EQ(Create("svc", "second", "x"), errSecSuccess);
    // The new record is sealed under the key now in the folder, so the file name is the only
    // mismatch left: the copy bears the name of "acct" but is bound to that of "second".
    std::string second = UserFolder() + "/" + RecordName(kClassGenericPassword, "svc", "second");
    std::filesystem::copy_file(second, record, std::filesystem::copy_options::overwrite_existing);
    Match match;
    EXPECT_EQ(Find("svc", "acct", match), errSecDecode);
}

TEST_F(FileKeychainTest, ModifyReplacesDataAndMovesTheModificationTime) {
    ItemRef ref;
    ASSERT_EQ(Create("svc", "acct", "old", Domain::User, &ref), errSecSuccess);
    Match first;
    ASSERT_EQ(Find("svc", "acct", first), errSecSuccess);
    std::string data = "new";
    // Type, service and account stay as they were: writing an item back under its own name must
    // not count as a duplicate.
    ItemContent content{kTypeNote, "svc", "acct"};
    ASSERT_EQ(keychain_.ItemModifyAttributesAndData(ref, &content, &data), errSecSuccess);
    Match second;
    ASSERT_EQ(Find("svc", "acct", second), errSecSuccess);
    EXPECT_EQ(*second.data, "new");
    // Strictly later, even when the create and the change fall within one tick of the coarse
    // clock. The creation time has to survive the rewrite.
    EXPECT_GT(second.attributes->modificationNs, first.attributes->modificationNs);
    EXPECT_EQ(second.attributes->creationNs, first.attributes->creationNs);
    // Renaming onto another item is a duplicate; a removed item is no longer a valid reference.
    ASSERT_EQ(Create("svc", "taken", "t"), errSecSuccess);
    // This name already belongs to the item created just above. No new data is passed with it, so
    // the call is a rename alone.
    ItemContent clash{kTypeNote, "svc", "taken"};
    EXPECT_EQ(keychain_.ItemModifyAttributesAndData(ref, &clash, nullptr), errSecDuplicateItem);
    Query del;
    del.service = "svc";
    del.account = "acct";
    ASSERT_EQ(keychain_.ItemDelete(del), errSecSuccess);
    EXPECT_EQ(keychain_.ItemModifyAttributesAndData(ref, nullptr, &data), errSecInvalidItemRef);
}

TEST_F(FileKeychainTest, AccountListingAndDeletionMatchEveryService) {
    ASSERT_EQ(Create("A-1", "acct", "1"), errSecSuccess);
    ASSERT_EQ(Create("B-2", "acct", "2"), errSecSuccess);
    // Shares the "A-" prefix with the first service but has another account, so it must stay out
    // of the listing and survive the deletion.
    ASSERT_EQ(Create("A-3", "other", "3"), errSecSuccess);
    // The service is left unset, which leaves the account as the only condition.
    Query list;
    list.account = "acct";
    list.matchAll = true;
    list.returnAttributes = true;
    std::vector<Match> found;
    ASSERT_EQ(keychain_.ItemCopyMatching(list, found), errSecSuccess);
    // Collected into a set because the order of the matches is not part of what is checked.
    std::set<std::string> services;
    for (const auto& m : found) services.insert(m.attributes->service);
    EXPECT_EQ(services, (std::set<std::string>{"A-1", "B-2"}));
    Query del;
    del.account = "acct";
    // matchAll is not set here, yet both items go: the listing that follows finds neither of them.
    EXPECT_EQ(keychain_.ItemDelete(del), errSecSuccess);
    EXPECT_EQ(keychain_.ItemCopyMatching(list, found), errSecItemNotFound);
    Match match;
    EXPECT_EQ(Find("A-3", "other", match), errSecSuccess);
}

TEST_F(FileKeychainTest, AclEntriesAreStoredAsWritten) {
    KeychainRef keychain;
    ASSERT_EQ(keychain_.CopyDomainDefault(Domain::User, keychain), errSecSuccess);
    AccessRef access;
    ASSERT_EQ(keychain_.AccessCreate("label", nullptr, access), errSecSuccess);
    std::vector<AclRef> entries;
    ASSERT_EQ(keychain_.AccessCopyACLList(access, entries), errSecSuccess);
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(entries[0]->applications.has_value());  // this process only, by default
    // Changing the entries changes the access object they came from. That happens before the item
    // exists, so the new values can reach the stored record only through the create below.
    for (const AclRef& e : entries) ASSERT_EQ(keychain_.ACLSetContents(e, std::nullopt, "label", 0x40), errSecSuccess);
    ItemRef ref;
    ASSERT_EQ(keychain_.ItemCreateFromContent(kClassGenericPassword, {kTypeNote, "s", "a"}, "d", &keychain, access, &ref),
              errSecSuccess);
    AccessRef stored;
    ASSERT_EQ(keychain_.ItemCopyAccess(ref, stored), errSecSuccess);
    // The count is checked first, since the loop below would pass over an empty list without
    // testing anything.
    ASSERT_EQ(stored->entries.size(), entries.size());
    for (const AclRef& e : stored->entries) {
        EXPECT_FALSE(e->applications.has_value());
        EXPECT_EQ(e->promptSelector, 0x40);
    }
}

// No item is made beforehand, so the first use of the folder is contended as well as the later
// writes.
TEST_F(FileKeychainTest, ConcurrentWritersKeepEveryItem) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            // Each thread has a store object of its own, so nothing held inside one object can put
            // the writers in order; they meet only in the folder.
            FileKeychain keychain;
            for (int i = 0; i < 10; ++i) {
                KeychainRef ref;
                keychain.CopyDomainDefault(Domain::User, ref);
                AccessRef access;
                keychain.AccessCreate("l", nullptr, access);
                // The accounts run from "0-0" to "3-9" without a repeat, so no create has a reason
                // to answer duplicate.
                EXPECT_EQ(keychain.ItemCreateFromContent(kClassGenericPassword,
                                                         {kTypeNote, "svc", std::to_string(t) + "-" + std::to_string(i)},
                                                         "d", &ref, access, nullptr),
                          errSecSuccess);
            }
        });
    }
    for (auto& th : threads) th.join();
    Query list;
    list.service = "svc";
    list.matchAll = true;
    std::vector<Match> found;
    ASSERT_EQ(keychain_.ItemCopyMatching(list, found), errSecSuccess);
    // 4 threads with 10 items each; an item lost to another writer would lower the count.
    EXPECT_EQ(found.size(), 40u);
}

// The folder's lock held by another process for good ("flock -x <lock> sleep 40"): every call answers
// within a few seconds instead of waiting for it.
TEST_F(FileKeychainTest, AHeldLockGivesAStatusNotAHang) {
    // Sets up the folder, and leaves an item for the last search to find once the lock is free
    // again.
    ASSERT_EQ(Create("svc", "acct", "data"), errSecSuccess);
    const std::string lock = UserFolder() + "/.keychain.lock";
    pid_t holder = ::fork();
    // The child reaches _exit only when flock cannot be started; the wait below then runs out with
    // held still false.
    if (holder == 0) {
        ::setpgid(0, 0);  // flock and its sleep are stopped together
        ::execl("/usr/bin/flock", "flock", "-x", lock.c_str(), "sleep", "40", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(holder, 0);
    // Waits (bounded) until the holder has the lock.
    bool held = false;
    // At most 1000 rounds of 10 ms, about 10 s.
    for (int i = 0; i < 1000 && !held; ++i) {
        int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        // A shared lock that is refused without waiting means the holder has the exclusive one. If
        // it is granted instead, the close below gives it up at once, so the probe does not keep
        // flock from taking it.
        held = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        if (fd >= 0) ::close(fd);
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not an ASSERT: leaving the test here would skip the kill below and leave the holder running.
    EXPECT_TRUE(held) << "flock did not take the lock within 10 s";
    const auto started = std::chrono::steady_clock::now();
    Match match;
    EXPECT_EQ(Find("svc", "acct", match), errSecInteractionNotAllowed);
    EXPECT_EQ(Create("svc", "other", "data"), errSecInteractionNotAllowed);
    Query query;
    query.service = "svc";
    query.account = "acct";
    EXPECT_EQ(keychain_.ItemDelete(query), errSecInteractionNotAllowed);
    // The bound covers all three calls together. It lies below the holder's 40 s, so a call that
    // waited for the holder to finish would overstep it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "a call waited for the lock";
    ::kill(-holder, SIGKILL);
    // The kill above goes to the whole process group, because sleep inherits flock's lock
    // descriptor and would keep the lock alive by itself.
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(Find("svc", "acct", match), errSecSuccess);
}

// A writer killed between its temporary file and the rename leaves the file; the next call that takes
// the folder's lock removes it.
TEST_F(FileKeychainTest, TemporaryFilesOfDeadWritersAreRemoved) {
    ASSERT_EQ(Create("svc", "acct", "data"), errSecSuccess);
    const std::string stale = UserFolder() + "/.tmp-0123456789ab";
    lumaris::testing::WriteFile(stale, "sealed secret of a dead writer");
    Match match;
    // A plain search is enough to trigger the removal, since reading takes the folder's lock too.
    EXPECT_EQ(Find("svc", "acct", match), errSecSuccess);
    EXPECT_FALSE(std::filesystem::exists(stale));
}

// Records and keys are read without following a link, and only up to a bound.
TEST_F(FileKeychainTest, LinksAndOversizedRecordsAreNotRead) {
    ASSERT_EQ(Create("svc", "acct", "data"), errSecSuccess);
    const std::string record = UserFolder() + "/" + RecordName(kClassGenericPassword, "svc", "acct");
    const std::string elsewhere = scope_.Dir() + "/elsewhere";
    // The record stays intact behind the link, so a read that followed the link would succeed;
    // errSecDecode shows that it was refused.
    std::filesystem::rename(record, elsewhere);
    ASSERT_EQ(::symlink(elsewhere.c_str(), record.c_str()), 0);
    Match match;
    EXPECT_EQ(Find("svc", "acct", match), errSecDecode);
    ASSERT_EQ(::unlink(record.c_str()), 0);
    // This target has no end, so a read that followed the link without a bound would never finish.
    ASSERT_EQ(::symlink("/dev/zero", record.c_str()), 0);
    EXPECT_EQ(Find("svc", "acct", match), errSecDecode);
    ASSERT_EQ(::unlink(record.c_str()), 0);
    // A regular file this time, 2 * 1024 * 1024 = 2097152 bytes long, so the refusal of links
    // plays no part in the result.
    lumaris::testing::WriteFile(record, std::string(2 * 1024 * 1024, 'x'));
    EXPECT_EQ(Find("svc", "acct", match), errSecDecode);
}

}  // namespace
}  // namespace lumaris::platform::keychain
