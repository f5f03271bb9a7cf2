/*
 * Checks the device identifiers at two levels: the factory, which picks a chain by kind and caches
 * the result, and the chain classes, which append a digest to the text of the identifier they
 * wrap. Profile scopes supply a made-up machine, so the digests are known in advance. The
 * factory's cache outlives a test and has to be cleared around each use.
 */
#include "signin/platform/DeviceIdentifier.h"

#include <gtest/gtest.h>

#include "signin/platform/tests/IdentityScope.h"
#include "testing/support/ProfileScope.h"

using lumaris::testing::ProfileScope;
using namespace orvex::zol::internal;
using namespace signin_tests;

namespace {

class Failing : public DeviceIdentifier {
public:
    int32_t GetIdentifier(std::string& identifier) override {
        identifier = "partial";
        return 1;
    }
    int32_t IsSameIdentifier(const std::string&, bool& same) override {
        same = false;
        return 1;
    }
};

// Clears the factory's cache on entry and exit, so a test neither sees identifiers from an earlier
// one nor leaves its own behind, even when an assertion returns early.
struct CacheCleared {
    CacheCleared() { DeviceIdentifierFactory::ClearCache(); }
    ~CacheCleared() { DeviceIdentifierFactory::ClearCache(); }
};

}  // namespace

TEST(DeviceIdentifierFactory, KindsGiveSerialUserOrBoth) {
    CacheCleared cleared;
    ProfileScope profile(Machine());
    const std::string s = kSerialDigest;
    const std::string u = kAliceDigest;
    struct Case {
        DeviceIdentifierKind kind;
        // Kinds other than 1 and 2 fall back to the serial digest, the negative one included.
        std::string expected;
    } cases[] = {{0, s}, {1, s + "-" + u}, {2, u}, {3, s}, {-1, s}};
    for (const auto& c : cases) {
        std::string id;
        EXPECT_EQ(DeviceIdentifierFactory::GetIdentifier(c.kind, id), 0) << c.kind;
        EXPECT_EQ(id, c.expected) << c.kind;
    }
    std::string both;
    DeviceIdentifierFactory::GetIdentifier(1, both);
    // Two digests of 128 characters together, plus the hyphen.
    EXPECT_EQ(both.size(), 129u);
}

TEST(DeviceIdentifierFactory, CachedPerKindUntilCleared) {
    CacheCleared cleared;
    ProfileScope profile(Machine());
    std::string before0, before3;
    DeviceIdentifierFactory::GetIdentifier(0, before0);
    // Changes the serial while kind 0 is still cached; a fresh computation would now give another
    // digest.
    profile.Update(Machine("ANOTHERSERIAL"));
    std::string again, fresh3;
    DeviceIdentifierFactory::GetIdentifier(0, again);
    EXPECT_EQ(again, before0);  // cached: no digest was computed
    DeviceIdentifierFactory::GetIdentifier(3, fresh3);
    EXPECT_NE(fresh3, before0);  // kind 3 has a key of its own
    EXPECT_EQ(DeviceIdentifierFactory::ClearCache(), 0);
    DeviceIdentifierFactory::GetIdentifier(0, again);
    // After clearing, kind 0 is computed from the new serial and so equals what kind 3 gave.
    EXPECT_EQ(again, fresh3);
}

TEST(DeviceIdentifierChain, DecoratorsAndLeaf) {
    ProfileScope profile(Machine());
    // No separator after an empty wrapped text; the separator of the class otherwise.
    DeviceIdentifierForDevice overEmpty(std::make_unique<DeviceIdentifierImpl>());
    DeviceIdentifierForDevice overText(std::make_unique<DeviceIdentifierImpl>("base"));
    std::string id;
    EXPECT_EQ(overEmpty.GetIdentifier(id), 0);
    EXPECT_EQ(id, kSerialDigest);
    // The variable still holds the previous digest, so this also shows that the result replaces
    // the old text.
    EXPECT_EQ(overText.GetIdentifier(id), 0);
    EXPECT_EQ(id, std::string("base.") + kSerialDigest);

    // IsSameIdentifier computes first when nothing was computed.
    DeviceIdentifierForVDI vdi(std::make_unique<DeviceIdentifierImpl>());
    bool same = false;
    EXPECT_EQ(vdi.IsSameIdentifier(kAliceDigest, same), 0);
    EXPECT_TRUE(same);
    // A mismatch returns 1, the same status as a failure, so the status alone does not tell them
    // apart.
    EXPECT_EQ(vdi.IsSameIdentifier("other", same), 1);
    EXPECT_FALSE(same);

    // A failing wrapped identifier: its text, unchanged, and 1.
    DeviceIdentifierForUser overFailing(std::make_unique<Failing>());
    id = "x";
    EXPECT_EQ(overFailing.GetIdentifier(id), 1);
    EXPECT_EQ(id, "partial");

    DeviceIdentifierImpl empty;
    // Preset to true so that the call has to write false itself; an empty identifier matches
    // nothing, not even another empty text.
    same = true;
    EXPECT_EQ(empty.IsSameIdentifier("", same), 1);
    EXPECT_FALSE(same);
    DeviceIdentifierImpl leaf("abc");
    EXPECT_EQ(leaf.IsSameIdentifier("abc", same), 0);
    EXPECT_TRUE(same);
    EXPECT_EQ(leaf.IsSameIdentifier("abd", same), 1);
    EXPECT_FALSE(same);
}
