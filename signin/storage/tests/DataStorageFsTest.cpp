/*
 * Checks DataStorageFs, which keeps one encrypted item file per service in a store folder, by
 * calling its methods and then looking at the files on disk. The store is a process-wide singleton
 * tied to the current profile, so a test sets up a profile and any switch files, calls
 * testhooks::ResetDataStorageFs, and only then GetInstance. The item tests share a fixture that
 * does this, while the folder, key and switch tests build their own profile because they need
 * other settings before the store is made. The tests reset again at their end so that the next one
 * does not meet a store made for a profile that is gone.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "platform/folders/Profile.h"
#include "signin/platform/ZolTelemetryRecorder.h"
#include "signin/platform/Encoding.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/storage/DataStorageFs.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
using namespace orvex::zol::internal;

namespace {

// The key expected when the profile names no key file. Its 32 characters, without the closing
// zero, are the 32 bytes that AES-256 needs.
constexpr char kDefaultKey[] = "ZolFileStoreDefaultKey-0135-0019";

// AES-256-CBC with a zero IV and PKCS#7 padding, done here independently of the store.
bool Decrypt(const std::string& cipher, const std::string& key, std::string& plain) {
    // The key must hold at least 32 bytes, as OpenSSL takes only a pointer and reads that many
    // without knowing the length.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[16] = {};
    // EVP_DecryptUpdate may need room for one block more than its input, hence the 16 spare bytes.
    std::string out(cipher.size() + 16, '\0');
    int n = 0, tail = 0;
    // The chain stops at the first failing step. EVP_DecryptFinal_ex checks the padding, so a
    // wrong key mostly fails there, but random bytes can end in valid padding about once in 256
    // tries. A true result therefore does not prove the key, and callers compare the text as well.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 iv) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                reinterpret_cast<const unsigned char*>(cipher.data()),
                                static_cast<int>(cipher.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The text is written only on success, so a failed call leaves the caller's string as it was.
    // For 48 bytes of ciphertext made from 32 bytes of data, the update step gives n = 32, holding
    // the last block back, and the final step finds only padding there and gives tail = 0.
    if (ok) plain = out.substr(0, static_cast<size_t>(n + tail));
    return ok;
}

// Asks OSUtils for the folder and not the store, so that a test can put files there before the
// store is constructed. A failed lookup is recorded but does not stop the test.
std::string StoreFolder() {
    std::string folder;
    EXPECT_EQ(OSUtils::GetFsStorageFolderLocation(folder), 0);
    return folder;
}

// A profile with a process home of its own (the store lies in the process's home; root never takes
// the console user's home as its own).
class StoreProfile : public ProfileScope {
public:
    // This takes two steps because the process home lies under Root(), which is known only after
    // the base class is built. The update carries the extra keys again along with processHome.
    explicit StoreProfile(const Json::Value& extra = Json::Value(Json::objectValue)) : ProfileScope(extra) {
        MakeDirs(ProcessHome());
        Json::Value keys = extra;
        keys["processHome"] = ProcessHome();
        Update(keys);
    }
    std::string ProcessHome() const { return Root() + "/var/process-home"; }
};

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
// comparing with 0700 also rules out those three. If stat fails, the zeroed struct gives mode 0
// and the message names the path.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The profile member is built before SetUp and destroyed after TearDown, so both resets run while
// the profile is in place.
class FileStore : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::ResetDataStorageFs();
        // The recorded events are shared by the whole process. Without clearing them, the tests
        // that end by expecting no events would see those of earlier tests.
        ClearRecordedStorageEvents();
        ClearRecordedStorageSuccesses();
    }
    void TearDown() override { testhooks::ResetDataStorageFs(); }
    // Asks for the instance on each call and keeps no reference, so a test that resets the store
    // midway gets the new one from its next call.
    DataStorageFs& Store() { return *DataStorageFs::GetInstance(); }

    StoreProfile profile_;
};

TEST_F(FileStore, ItemIsEncryptedWithTheKeyAndReadBack) {
    // The data fills two whole AES blocks, so PKCS#7 adds a third: 32 + 16 = 48 bytes of
    // ciphertext. Base64 turns these into 48 / 3 * 4 = 64 characters, and a file of exactly that
    // size has no line end.
    const std::string data(32, 'd');
    EXPECT_EQ(Store().SaveItemToFsStorage("com.orvex.zol.svc", "User DT", data, nullptr), 0u);
    const std::string folder = Store().GetFsStorageFolderLocation();
    EXPECT_EQ(ModeOf(folder), 0700u);
    // The file name is the service name as given. The account has no part in it, which is why a
    // service can hold only one item.
    const std::string path = folder + "/com.orvex.zol.svc";
    EXPECT_EQ(ModeOf(path), 0600u);
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.size(), 64u);
    std::string cipher, plain;
    Base64DecodeTo(cipher, text);
    EXPECT_EQ(cipher.size(), 48u);
    ASSERT_TRUE(Decrypt(cipher, kDefaultKey, plain));
    EXPECT_EQ(plain, data);

    std::string read;
    EXPECT_EQ(Store().GetItemFromFsStorage("com.orvex.zol.svc", "User DT", read, nullptr), 0u);
    EXPECT_EQ(read, data);
    // 16 bytes gain a whole block of padding.
    EXPECT_EQ(Store().SaveItemToFsStorage("s16", "a", std::string(16, 'x'), nullptr), 0u);
    // 16 bytes of data become 32 of ciphertext, and Base64 needs 11 groups of 4 characters for
    // them, which is 44.
    EXPECT_EQ(ReadFile(folder + "/s16").size(), 44u);
    EXPECT_TRUE(RecordedStorageEvents().empty());
}

TEST_F(FileStore, AttributesHaveAFileOfTheirOwnAndComeBackBeforeTheTime) {
    KeyValueList attributes{{"k", "v"}, {"n", "2 3"}};
    ASSERT_EQ(Store().SaveItemToFsStorage("svc", "acct", "secret", &attributes), 0u);
    const std::string folder = Store().GetFsStorageFolderLocation();
    EXPECT_TRUE(std::filesystem::exists(Store().GetAttributesFilePath("svc")));
    EXPECT_NE(Store().GetAttributesFilePath("svc"), Store().GetItemFilePath("svc"));
    EXPECT_EQ(ModeOf(folder + "/" + kFsAttributesFolder), 0700u);
    // Sets the item file's own modification time to a known second, since that is where both time
    // results below come from.
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimes((folder + "/svc").c_str(), times), 0);

    std::string data;
    KeyValueList read;
    EXPECT_EQ(Store().GetItemFromFsStorage("svc", "acct", data, &read), 0u);
    EXPECT_EQ(data, "secret");
    // The stored pairs come back in their order, and the time is added last, in milliseconds:
    // 1700000000 s * 1000.
    EXPECT_EQ(read, (KeyValueList{{"k", "v"}, {"n", "2 3"}, {"OrvexTime", "1700000000000"}}));
    uint64_t date = 0;
    EXPECT_EQ(Store().GetItemModificationDate("svc", "acct", date), 0u);
    // The same time is given in microseconds here: 1700000000 s * 1000000.
    EXPECT_EQ(date, 1700000000000000u);

    // Clearing takes the item and its attributes, never the attributes entry as an item.
    EXPECT_EQ(Store().ClearUserStorageHavingInputKey("", "acct"), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder + "/svc"));
    EXPECT_FALSE(std::filesystem::exists(Store().GetAttributesFilePath("svc")));
    // The empty prefix matches every name, the attributes folder's too. No event here shows that
    // clearing passed over that folder without an error.
    EXPECT_TRUE(RecordedStorageEvents().empty());
}

// Saving for a second account replaces the item, and reading or deleting works with either
// account. Status 8 means there is no such item, and it is an ordinary answer that records no
// event.
TEST_F(FileStore, OneItemPerServiceAndMissingItems) {
    EXPECT_EQ(Store().SaveItemToFsStorage("svc", "first", "one", nullptr), 0u);
    EXPECT_EQ(Store().SaveItemToFsStorage("svc", "second", "two", nullptr), 0u);
    std::string data;
    EXPECT_EQ(Store().GetItemFromFsStorage("svc", "first", data, nullptr), 0u);
    EXPECT_EQ(data, "two");
    // The preset text and the preset date below show that a call answering 8 leaves its output
    // alone.
    data = "unchanged";
    EXPECT_EQ(Store().GetItemFromFsStorage("absent", "a", data, nullptr), 8u);
    EXPECT_EQ(data, "unchanged");
    EXPECT_EQ(Store().DeleteItemFromFsStorage("absent", "a"), 8u);
    uint64_t date = 7;
    EXPECT_EQ(Store().GetItemModificationDate("absent", "a", date), 8u);
    EXPECT_EQ(date, 7u);
    EXPECT_EQ(Store().DeleteItemFromFsStorage("svc", "second"), 0u);
    EXPECT_EQ(Store().GetItemFromFsStorage("svc", "first", data, nullptr), 8u);
    EXPECT_TRUE(RecordedStorageEvents().empty());
}

// Each case breaks one rule for the service name, the account or the data size, and status 5 must
// come back before anything reaches the disk.
TEST_F(FileStore, RefusedParametersWriteNothing) {
    struct Case {
        std::string service, account, data;
    };
    const Case cases[] = {
        {"svc", "a", ""},          {"", "a", "d"},         {std::string(256, 's'), "a", "d"},
        {"svc", "", "d"},          {"a/b", "a", "d"},      {"/abs", "a", "d"},
        {".", "a", "d"},           {"..", "a", "d"},       {"ctl\x01", "a", "d"},
        {"del\x7f", "a", "d"},     {"svc", std::string(514, 'k'), "d"},
        {"svc", "a", std::string(512001, 'd')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Store().SaveItemToFsStorage(c.service, c.account, c.data, nullptr), 5u) << c.service;
        std::string data;
        // A read has no data to check, so only the names decide its answer. The empty and the
        // oversized data cases use the valid name "svc" and get as far as finding no file, which
        // gives 8, while "a/b" or ".." still gives 5. Cases with a bad account are left out
        // because they would be refused for that reason.
        if (!c.account.empty() && c.account.size() < 514) {
            const bool validName = c.service == "svc";
            EXPECT_EQ(Store().GetItemFromFsStorage(c.service, c.account, data, nullptr), validName ? 8u : 5u)
                << c.service;
        }
    }
    EXPECT_EQ(Store().DeleteItemFromFsStorage("..", "a"), 5u);
    // Counting all entries, and not just looking for the items, also catches temporary files and
    // an attributes folder left by a refused save.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(Store().GetFsStorageFolderLocation()))
        ++entries;
    EXPECT_EQ(entries, 0u);
    EXPECT_TRUE(RecordedStorageEvents().empty());
    // Names with dots inside are fine.
    EXPECT_EQ(Store().SaveItemToFsStorage("a..b", "a", "d", nullptr), 0u);
}

// With attributes, 500 characters is the longest account accepted. At 501 the save gives 5 and
// leaves no item file, so the caller does not end up with an item whose attributes are missing.
TEST_F(FileStore, TooLongAttributeAccountRollsTheItemBack) {
    KeyValueList attributes{{"k", "v"}};
    EXPECT_EQ(Store().SaveItemToFsStorage("svc", std::string(501, 'a'), "data", &attributes), 5u);
    EXPECT_FALSE(std::filesystem::exists(Store().GetItemFilePath("svc")));
    EXPECT_EQ(Store().SaveItemToFsStorage("svc", std::string(500, 'a'), "data", &attributes), 0u);
    EXPECT_TRUE(std::filesystem::exists(Store().GetItemFilePath("svc")));
}

TEST_F(FileStore, UndecryptableItemStaysAndIsReported) {
    const std::string path = Store().GetItemFilePath("svc");
    // Ten bytes cannot be CBC ciphertext, whose length is a multiple of 16, so decryption fails
    // whatever the key.
    const unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    WriteFile(path, Base64Encode(ten, 10));
    std::string data = "unchanged";
    EXPECT_EQ(Store().GetItemFromFsStorage("svc", "User DT", data, nullptr), 13u);
    EXPECT_EQ(data, "unchanged");
    // The file must survive the failed read. Deleting it would lose an item that might be readable
    // again with the right key.
    EXPECT_TRUE(std::filesystem::exists(path));
    // The same read may record events of other kinds, so only those with subtype 410 are counted,
    // and there must be exactly one.
    std::vector<RecordedStorageEvent> items;
    for (const auto& event : RecordedStorageEvents())
        if (event.subType == 410) items.push_back(event);
    ASSERT_EQ(items.size(), 1u);
    // The text carries the same status, 13, that the read returned.
    EXPECT_EQ(items[0].errorDescription, "SecureStorageStatus:13");
    EXPECT_EQ(items[0].status, 239);
    EXPECT_EQ(items[0].details.storageKind, 1);
}

TEST_F(FileStore, EmptyItemFileCountsAsNoItem) {
    // An empty file has nothing to decrypt, so the read answers 8 as for a missing file, and not
    // the 13 that undecryptable bytes give.
    WriteFile(Store().GetItemFilePath("svc"), "");
    std::string data;
    EXPECT_EQ(Store().GetItemFromFsStorage("svc", "a", data, nullptr), 8u);
}

TEST_F(FileStore, ClearingComparesThePrefixLiterally) {
    EXPECT_EQ(Store().ClearUserStorageHavingInputKey("com.", "a"), 0u);  // empty folder
    // The names tell a literal prefix from a pattern. As a wildcard "com*" would take the first
    // four, but taken literally it takes only "com*x".
    for (const char* service : {"com.orvex.a", "com.orvex.b", "com*x", "comma", "other"})
        ASSERT_EQ(Store().SaveItemToFsStorage(service, "a", "d", nullptr), 0u);
    // A folder whose name begins with the prefix cleared below. Clearing must remove item files
    // only and leave it in place.
    MakeDirs(Store().GetFsStorageFolderLocation() + "/com.locks");
    EXPECT_EQ(Store().ClearUserStorageHavingInputKey("com*", "a"), 0u);
    EXPECT_FALSE(std::filesystem::exists(Store().GetItemFilePath("com*x")));
    EXPECT_TRUE(std::filesystem::exists(Store().GetItemFilePath("comma")));
    // The dot counts as well: "com." takes com.orvex.a and com.orvex.b, but not "comma", which an
    // unescaped dot in a regular expression would match.
    EXPECT_EQ(Store().ClearUserStorageHavingInputKey("com.", "a"), 0u);
    EXPECT_FALSE(std::filesystem::exists(Store().GetItemFilePath("com.orvex.a")));
    EXPECT_FALSE(std::filesystem::exists(Store().GetItemFilePath("com.orvex.b")));
    EXPECT_TRUE(std::filesystem::exists(Store().GetItemFilePath("other")));
    EXPECT_TRUE(std::filesystem::is_directory(Store().GetFsStorageFolderLocation() + "/com.locks"));
    // A prefix that matches nothing is a success, as is clearing the empty folder at the start.
    EXPECT_EQ(Store().ClearUserStorageHavingInputKey("nothing", "a"), 0u);
}

TEST(FileStoreFolder, ItemsWithoutAStoreFolderGiveNotAvailable) {
    TempDir tmp;
    // A plain file stands where the process home should be, so no store folder can be created
    // below it.
    WriteFile(tmp / "not-a-folder", "");
    Json::Value keys(Json::objectValue);
    keys["processHome"] = tmp / "not-a-folder";
    ProfileScope profile(keys);
    testhooks::ResetDataStorageFs();
    DataStorageFs& store = *DataStorageFs::GetInstance();
    EXPECT_EQ(store.GetFsStorageFolderLocation(), "");
    // With an empty folder path, an item name joined to it could end up as a path relative to the
    // working directory. The check below makes sure no such file appears there.
    const std::string cwd = std::filesystem::current_path();
    std::string data;
    EXPECT_EQ(store.SaveItemToFsStorage("relative-item", "a", "d", nullptr), 4u);
    EXPECT_EQ(store.GetItemFromFsStorage("relative-item", "a", data, nullptr), 4u);
    EXPECT_EQ(store.DeleteItemFromFsStorage("relative-item", "a"), 4u);
    // Clearing reports the lack of a folder as 3, where the calls for a single item give 4.
    EXPECT_EQ(store.ClearUserStorageHavingInputKey("", "a"), 3u);
    EXPECT_FALSE(std::filesystem::exists(cwd + "/relative-item"));
    // The switch does not depend on the folder: the feature still counts as supported although no
    // item can be stored.
    EXPECT_TRUE(store.IsFeatureSupported());
    testhooks::ResetDataStorageFs();
}

TEST(FileStoreKey, KeyFileFromTheProfileIsUsedAndNeverLogged) {
    TempDir tmp;
    const std::string key = "0123456789abcdef0123456789ABCDEF";
    // The line end is not part of the key. The store has to cut it off, or the 33 bytes would not
    // be the key that Decrypt is given below.
    WriteFile(tmp / "key", key + "\n");
    Json::Value keys(Json::objectValue);
    keys[kFsStoreKeyFileSetting] = tmp / "key";
    signin_tests::LogScope scope(keys);
    // The process home lies under the root of the profile that LogScope makes, so it can be added
    // only now. The key file setting stays in the same set of keys.
    MakeDirs(scope.Profile().Root() + "/var/process-home");
    keys["processHome"] = scope.Profile().Root() + "/var/process-home";
    scope.Profile().Update(keys);
    testhooks::ResetDataStorageFs();
    DataStorageFs& store = *DataStorageFs::GetInstance();
    ASSERT_EQ(store.SaveItemToFsStorage("svc", "a", "payload", nullptr), 0u);
    std::string cipher, plain;
    Base64DecodeTo(cipher, ReadFile(store.GetItemFilePath("svc")));
    ASSERT_TRUE(Decrypt(cipher, key, plain));
    EXPECT_EQ(plain, "payload");
    // Decrypting with the default key may pass the padding check by chance, so the text is
    // compared too. If Decrypt fails, "payload" is still in the string from the call above, but
    // the && does not get that far.
    EXPECT_FALSE(Decrypt(cipher, kDefaultKey, plain) && plain == "payload");

    // A key file that holds no 32-byte key fails the store instead of falling back.
    WriteFile(tmp / "key", "short");
    // There is no reset after the key file changed, so this shows that the running store reads the
    // file again. Saving without a usable key gives 12 and reading gives 13.
    EXPECT_EQ(store.SaveItemToFsStorage("svc2", "a", "payload", nullptr), 12u);
    EXPECT_EQ(store.GetItemFromFsStorage("svc", "a", plain, nullptr), 13u);
    EXPECT_FALSE(std::filesystem::exists(store.GetItemFilePath("svc2")));
    // The log is searched for the key and for the stored text, after both good and failing calls,
    // so error messages are covered as well.
    EXPECT_TRUE(signin_tests::LinesWith(scope.DefaultLog(), key).empty());
    EXPECT_TRUE(signin_tests::LinesWith(scope.DefaultLog(), "payload").empty());
    testhooks::ResetDataStorageFs();
}

// Switch files placed before the store is made, and the switches they give.
struct SwitchCase {
    const char* what;
    // The content "/" stands for a folder of that name in place of a file.
    std::map<std::string, std::string> storeFiles;  // relative to the store folder
    std::map<std::string, std::string> rootFiles;   // relative to the system root
    // The expected answer of IsFeatureSupported, and below it that of IsLegacyStorageSupported.
    bool feature;
    bool legacy;
};

// GoogleTest finds this function through the argument's namespace, so it has to stand beside the
// struct. Without it, a failing case would be printed as raw bytes.
void PrintTo(const SwitchCase& c, std::ostream* os) {
    *os << c.what;
}

class Switches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(Switches, AtConstruction) {
    const SwitchCase& c = GetParam();
    StoreProfile profile;
    testhooks::ResetDataStorageFs();
    // The folder comes from OSUtils because asking the store for it would construct the store, and
    // the switch files below would come too late.
    const std::string folder = StoreFolder();
    for (const auto& [name, content] : c.storeFiles) {
        if (content == "/") MakeDirs(folder + "/" + name);
        else WriteFile(folder + "/" + name, content);
    }
    for (const auto& [name, content] : c.rootFiles) {
        // The file below the system root lies several folders deep, and these must exist before it
        // can be written.
        MakeDirs(std::filesystem::path(profile.Root() + "/" + name).parent_path());
        WriteFile(profile.Root() + "/" + name, content);
    }
    DataStorageFs& store = *DataStorageFs::GetInstance();
    EXPECT_EQ(store.IsFeatureSupported(), c.feature) << c.what;
    EXPECT_EQ(store.IsLegacyStorageSupported(), c.legacy) << c.what;
    testhooks::ResetDataStorageFs();
}

const std::string kOverrideThis = R"({"MAC_FS_OVERRIDE": "1.35.0.19"})";
// The raw string keeps both backslashes, and JSON turns each pair into one, so the expression is
// 1\.35\.0\.19 with literal dots.
const std::string kFullThis = R"({"MAC_FS_FULL_ENABLE": "1\\.35\\.0\\.19"})";
// This is the path of a file, relative to the system root. It is the second place for local flags,
// used when the store folder has no such file.
const std::string kLocalFolder = "Library/Application Support/Orvex/ZOL/FS_FLAGS_LOCAL.CONFIG";

INSTANTIATE_TEST_SUITE_P(
    Table, Switches,
    ::testing::Values(
        SwitchCase{"nothing", {}, {}, true, true},
        SwitchCase{"marker", {{"LEGACY_FALLBACK", ""}}, {}, false, true},
        SwitchCase{"marker folder does not count", {{"LEGACY_FALLBACK", "/"}}, {}, true, true},
        SwitchCase{"local override", {{"FS_FLAGS_LOCAL.CONFIG", kOverrideThis}}, {}, false, true},
        SwitchCase{"local override elsewhere", {}, {{kLocalFolder, kOverrideThis}}, false, true},
        SwitchCase{"store folder's local file wins",
                   {{"FS_FLAGS_LOCAL.CONFIG", R"({"MAC_FS_OVERRIDE": "2.0"})"}},
                   {{kLocalFolder, kOverrideThis}},
                   true,
                   true},
        SwitchCase{"full enable", {{"FS_FLAGS_LOCAL.CONFIG", kFullThis}}, {}, true, false},
        SwitchCase{"full enable beats the capability file",
                   {{"FS_FLAGS_LOCAL.CONFIG", kFullThis}, {".CAPABILITY", "1"}},
                   {},
                   true,
                   false},
        SwitchCase{"both in local: only the store off, legacy by capability",
                   {{"FS_FLAGS_LOCAL.CONFIG", R"({"MAC_FS_OVERRIDE": ".*", "MAC_FS_FULL_ENABLE": ".*"})"},
                    {".CAPABILITY", "2"}},
                   {},
                   false,
                   false},
        SwitchCase{"server override", {{".FS_FLAGS_SERVER.CONFIG", kOverrideThis}}, {}, false, true},
        SwitchCase{"server full enable is not read",
                   {{".FS_FLAGS_SERVER.CONFIG", R"({"MAC_FS_FULL_ENABLE": ".*"})"}},
                   {},
                   true,
                   true},
        SwitchCase{"other version", {{"FS_FLAGS_LOCAL.CONFIG", R"({"MAC_FS_OVERRIDE": "1.35.0.2"})"}}, {}, true, true},
        SwitchCase{"blank after comma", {{"FS_FLAGS_LOCAL.CONFIG", R"({"MAC_FS_OVERRIDE": "1.0, 1.35.0.19"})"}}, {},
                   true, true},
        SwitchCase{"list", {{"FS_FLAGS_LOCAL.CONFIG", R"({"MAC_FS_OVERRIDE": "1.0,1.35.0.19"})"}}, {}, false, true},
        SwitchCase{"invalid expression lists nothing", {{"FS_FLAGS_LOCAL.CONFIG", R"({"MAC_FS_OVERRIDE": "[("})"}},
                   {}, true, true},
        SwitchCase{"not JSON", {{"FS_FLAGS_LOCAL.CONFIG", "{nope"}}, {}, true, true},
        SwitchCase{"not a text", {{"FS_FLAGS_LOCAL.CONFIG", R"({"MAC_FS_OVERRIDE": 1})"}}, {}, true, true},
        SwitchCase{"capability 2", {{".CAPABILITY", "2"}}, {}, true, false},
        SwitchCase{"capability 2 in blanks", {{".CAPABILITY", " \n2 \n"}}, {}, true, false},
        SwitchCase{"capability 3", {{".CAPABILITY", "3"}}, {}, true, true},
        SwitchCase{"capability word", {{".CAPABILITY", "two"}}, {}, true, true},
        SwitchCase{"capability empty", {{".CAPABILITY", ""}}, {}, true, true}));

TEST(FileStoreFlags, ServerFlagsAreStoredForTheNextRead) {
    StoreProfile profile;
    testhooks::ResetDataStorageFs();
    DataStorageFs& store = *DataStorageFs::GetInstance();
    const std::string path = store.GetFsStorageFolderLocation() + "/.FS_FLAGS_SERVER.CONFIG";
    // None of these holds a text under MAC_FS_OVERRIDE, so no file may be written. They run first,
    // while the file does not exist yet.
    for (const char* nothing : {"", "null", "Null", "NULL", "{nope", R"({"OTHER": "1"})", R"({"MAC_FS_OVERRIDE": 3})"}) {
        store.ProcessFsFlags(nothing);
        EXPECT_FALSE(std::filesystem::exists(path)) << nothing;
    }
    store.ProcessFsFlags(R"({"MAC_FS_OVERRIDE": "1x35x0x19", "other": 1})");
    // Each x became an escaped dot and the unknown key was dropped. The file has two backslashes
    // before each dot, written as four in this literal, and parsing the JSON leaves one, so the
    // expression matches only literal dots.
    EXPECT_EQ(ReadFile(path), "{\n\t\"MAC_FS_OVERRIDE\" : \"1\\\\.35\\\\.0\\\\.19\"\n}");
    EXPECT_EQ(ModeOf(path), 0600u);
    // Storing the flags does not change the running store. Its switches move only when the file is
    // read, by the call below or by a new instance.
    EXPECT_TRUE(store.IsFeatureSupported());
    EXPECT_EQ(store.SetFsFlagsFromConfigFile(), 0u);
    EXPECT_FALSE(store.IsFeatureSupported());
    EXPECT_TRUE(store.IsLegacyStorageSupported());

    // Only exactly this version matches the server's form.
    testhooks::ResetDataStorageFs();
    // The file has to go before GetInstance, or the new store would start with the feature already
    // off.
    std::filesystem::remove(path);
    DataStorageFs& again = *DataStorageFs::GetInstance();
    again.ProcessFsFlags(R"({"MAC_FS_OVERRIDE": "1x35x0x1"})");
    again.SetFsFlagsFromConfigFile();
    EXPECT_TRUE(again.IsFeatureSupported());
    // A value without any x is stored as it came, its dots not escaped.
    again.ProcessFsFlags(R"({"MAC_FS_OVERRIDE": "1.35.0.19"})");
    EXPECT_NE(ReadFile(path).find("\"1.35.0.19\""), std::string::npos);
    testhooks::ResetDataStorageFs();
}

TEST(FileStoreFlags, MarkerKeepsTheStoreOffForGood) {
    StoreProfile profile;
    testhooks::ResetDataStorageFs();
    WriteFile(StoreFolder() + "/LEGACY_FALLBACK", "");
    DataStorageFs& store = *DataStorageFs::GetInstance();
    EXPECT_FALSE(store.IsFeatureSupported());
    // With the marker present the server's flags are not even stored.
    store.ProcessFsFlags(R"({"MAC_FS_OVERRIDE": "9x9"})");
    EXPECT_FALSE(std::filesystem::exists(store.GetFsStorageFolderLocation() + "/.FS_FLAGS_SERVER.CONFIG"));
    // The marker outranks the setter for the feature, but legacy storage can still be switched off
    // below.
    store.SetFeatureSupported(true);
    EXPECT_FALSE(store.IsFeatureSupported());
    store.SetLegacyStorageSupported(false);
    EXPECT_FALSE(store.IsLegacyStorageSupported());
    testhooks::ResetDataStorageFs();
}

}  // namespace

namespace {

// A writer killed between its temporary file and the rename leaves ".<item>.tmp-*"; the next opening of
// the store removes it, unless a live writer still holds the item's lock.
TEST_F(FileStore, TemporaryFilesOfDeadWritersAreRemovedAtTheNextOpening) {
    // This hides the fixture's profile. It must come before the first Store() call, since the
    // store is made for the profile current at that moment.
    StoreProfile profile;
    ASSERT_EQ(Store().SaveItemToFsStorage("User DT", "principal", "p", nullptr), STORAGE_SUCCESS);
    const std::string folder = StoreFolder();
    // The name follows the pattern for the item "User DT". That item's file exists and nobody
    // holds its lock, so the writer counts as dead.
    const std::string dead = folder + "/.User DT.tmp-a1b2c3";
    const std::string live = folder + "/.Busy.tmp-d4e5f6";
    WriteFile(dead, "an old secret");
    // The lock is taken on the item file and not on the temporary one, so "Busy" must exist for
    // it.
    WriteFile(folder + "/Busy", "");
    WriteFile(live, "being written");
    const int busy = ::open((folder + "/Busy").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    // A flock lock belongs to the open file description, so it also blocks another open of the
    // same file within this process. That lets the test play the live writer itself.
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);
    testhooks::ResetDataStorageFs();
    // The call is made only to construct the store, which is when old temporary files are removed.
    Store();
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live)) << "a live writer's file was removed";
    ::close(busy);
    // The closed descriptor released the lock, so the next construction takes the same file for a
    // dead writer's and removes it.
    testhooks::ResetDataStorageFs();
    Store();
    EXPECT_FALSE(std::filesystem::exists(live));
}

}  // namespace
