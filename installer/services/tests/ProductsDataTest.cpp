// The products service's data: versions, the newest usable one, platform priority and custom
// entries from tables of responses; and fetches from a products service played by a local HTTPS
// server (query, headers by sign-in state, error bodies, the fetch thread).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/app/ContextServices.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/ServiceFixtures.h"
#include "testing/support/LogCapture.h"

namespace {

using lumaris::testing::ProductPlatform;
using lumaris::testing::ProductsServiceFixture;
using lumaris::testing::ProductVersion;

// Order is preference, most wanted first. The names are upper case while the ids in the test
// documents are lower case, so these tests also rely on the match ignoring case: OSX10-64 has to
// find "osx10-64".
const std::vector<std::string> kIntelPriority = {"MACUNIVERSAL", "OSX10-64", "OSX10", "OSX"};
const std::vector<std::string> kArmPriority = {"MACUNIVERSAL", "MACARM64", "OSX10-64", "OSX10", "OSX"};

// Architecture 2 takes the Arm priority list and every other value the Intel one. A test that
// changes facts.architecture afterwards keeps the list chosen here, so the two can be varied
// apart.
ProductsHostFacts Facts(const std::string& locale = "en_US", uint32_t architecture = 1) {
    ProductsHostFacts facts;
    facts.architecture = architecture;
    facts.locale = locale;
    facts.platformPriority = architecture == 2 ? kArmPriority : kIntelPriority;
    return facts;
}

// productEntries go to the version itself and platformEntries to its first platform, so a row can
// put the same key at either level. Writing to platforms[0] relies on a new ProductVersion already
// having one platform.
ProductVersion Version(const std::string& version, std::map<std::string, std::string> productEntries = {},
                       std::map<std::string, std::string> platformEntries = {}) {
    ProductVersion v;
    v.version = version;
    v.customEntries = std::move(productEntries);
    v.platforms[0].customEntries = std::move(platformEntries);
    return v;
}

// Takes the version by value and changes only its first platform, so calls can be nested around
// Version() inside a table row. Without a locales argument the build is en_US only.
ProductVersion WithPlatform(ProductVersion v, const std::string& id, std::vector<std::string> locales = {"en_US"}) {
    v.platforms[0].id = id;
    v.platforms[0].locales = std::move(locales);
    return v;
}

}  // namespace

// Each row separates two answers: the ordered list keeps unusable versions, while the latest
// version skips them. In the first row 10.1 heads the list but is disabled on its platform, so the
// latest is 10.0. The numeric row would fail with a text comparison, which puts "10.9" after
// "10.10".
TEST(ProductsDataVersions, LatestUsableVersionTable) {
    const std::map<std::string, std::string> disabled = {{"isVersionDisabled", "true"}};
    struct Row {
        const char* name;
        std::vector<ProductVersion> versions;
        ProductsHostFacts facts;
        // Every version in the response, newest first, whether or not this host can use it.
        std::vector<std::string> ordered;
        // The newest usable version, or "0.0" when there is none.
        std::string latest;
    } rows[] = {
        {"disabled at platform level",
         {Version("10.0"), Version("9.0"), Version("10.1", {}, disabled)},
         Facts(),
         {"10.1", "10.0", "9.0"},
         "10.0"},
        {"disabled at product level in capitals",
         {Version("10.1", {{"isVersionDisabled", "TRUE"}}), Version("10.0")},
         Facts(),
         {"10.1", "10.0"},
         "10.0"},
        {"French locale needs a French or multilingual build",
         {WithPlatform(Version("10.1"), "osx10-64", {"en_US"}), WithPlatform(Version("10.0"), "osx10", {"mul"})},
         Facts("fr_FR"),
         {"10.1", "10.0"},
         "10.0"},
        {"other locales take any build",
         {WithPlatform(Version("10.1"), "osx10-64", {"en_US"}), WithPlatform(Version("10.0"), "osx10", {"mul"})},
         Facts("de_DE"),
         {"10.1", "10.0"},
         "10.1"},
        {"no platform for this host", {WithPlatform(Version("10.1"), "win64"), Version("10.0")}, Facts(),
         {"10.1", "10.0"}, "10.0"},
        {"numeric order", {Version("9.0"), Version("10.9"), Version("10.10")}, Facts(), {"10.10", "10.9", "9.0"},
         "10.10"},
        {"none usable", {Version("2.0", disabled), WithPlatform(Version("1.0"), "win64")}, Facts(), {"2.0", "1.0"},
         "0.0"},
        {"no versions", {}, Facts(), {}, "0.0"},
    };
    // Each row gets its own ProductsData, so no versions carry over. The host facts are set before
    // the response is loaded, as in the other tests here.
    for (const Row& r : rows) {
        ProductsData data;
        data.setHostFacts(r.facts);
        ASSERT_TRUE(data.loadProductsResponse(ProductsServiceFixture::Document(r.versions))) << r.name;
        EXPECT_EQ(data.getProductVersions(), r.ordered) << r.name;
        EXPECT_EQ(data.getLatestVersion(), r.latest) << r.name;
        // A response that loads but lists no versions gives false here. That differs from a failed
        // load, after which hasProductVersions() is expected to be true.
        EXPECT_EQ(data.hasProductVersions(), !r.ordered.empty()) << r.name;
    }
}

// One version offers three platforms, each with its own OS range, so the range that comes back
// tells which platform was chosen. The priority list has to decide and not the document's order:
// osx10 comes first in the document, yet the Intel list must pick osx10-64.
TEST(ProductsDataVersions, PriorityListChoosesThePlatform) {
    ProductVersion v = Version("1.0");
    v.platforms = {ProductPlatform{}, ProductPlatform{}, ProductPlatform{}};
    v.platforms[0].id = "osx10";
    v.platforms[0].osRange = "10.0-";
    v.platforms[1].id = "osx10-64";
    v.platforms[1].osRange = "11.0-";
    v.platforms[2].id = "macarm64";
    v.platforms[2].osRange = "12.0-";
    v.platforms[2].customEntries = {{"translationModeEnabled", "true"}};
    const std::string document = ProductsServiceFixture::Document({v});

    struct Row {
        std::vector<std::string> priority;
        std::string range;
    } rows[] = {{kIntelPriority, "11.0-"}, {{"OSX10"}, "10.0-"}, {kArmPriority, "12.0-"}, {{"WIN64"}, ""}};
    for (const Row& r : rows) {
        ProductsData data;
        ProductsHostFacts facts = Facts();
        facts.platformPriority = r.priority;
        data.setHostFacts(facts);
        ASSERT_TRUE(data.loadProductsResponse(document));
        std::vector<std::string> ranges;
        EXPECT_EQ(data.getOSRange("1.0", ranges), !r.range.empty()) << r.range;
        EXPECT_EQ(ranges, r.range.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.range});
    }
}

TEST(ProductsDataVersions, CustomEntriesAndTranslationMode) {
    // Version 3.0 has entries at both levels and only a macarm64 build; 2.0 has no entries at all.
    // The argument varies just the translation entry, so any change in the result comes from its
    // spelling.
    const auto document = [](const std::string& translation) {
        ProductVersion v = Version("3.0", {{"compatibilityCheckScript", "function checkCompatibility() {}"},
                                           {"systemRequirementURL", "https://help.example.test/req"}},
                                   {{"translationModeEnabled", translation}});
        v.platforms[0].id = "macarm64";
        v.platforms[0].bundleId = "com.orvex.three";
        return ProductsServiceFixture::Document({v, Version("2.0")});
    };
    ProductsData arm;
    arm.setHostFacts(Facts("en_US", 2));
    ASSERT_TRUE(arm.loadProductsResponse(document("true")));
    EXPECT_EQ(arm.getCompatibilityCheckScript("3.0"), "function checkCompatibility() {}");
    // A version without the entry gives an empty script, not the script of the newer version.
    EXPECT_EQ(arm.getCompatibilityCheckScript("2.0"), "");
    EXPECT_EQ(arm.getSystemRequirementURL(), "https://help.example.test/req");
    std::string bundle;
    EXPECT_TRUE(arm.getBundleId(bundle));
    EXPECT_EQ(bundle, "com.orvex.three");
    EXPECT_TRUE(arm.isTranslationModeEnabled());

    // Loading again into the same object must replace the earlier "true". The comparison is
    // stricter than for isVersionDisabled, where "TRUE" counts as well.
    ASSERT_TRUE(arm.loadProductsResponse(document("TRUE")));  // exactly "true" only
    EXPECT_FALSE(arm.isTranslationModeEnabled());

    // The Intel priority list has no MACARM64, so version 3.0 has no platform for this host, and
    // its "true" must not turn the mode on.
    ProductsData intel;
    intel.setHostFacts(Facts("en_US", 1));
    ASSERT_TRUE(intel.loadProductsResponse(document("true")));
    EXPECT_FALSE(intel.isTranslationModeEnabled());
}

TEST(ProductsDataVersions, EmptyOrBrokenBodyNeverBlocks) {
    ModuleLogCapture log;
    ProductsData data;
    data.setHostFacts(Facts());
    EXPECT_EQ(data.fetchStatus(), ProductsData::kNotFetched);
    EXPECT_FALSE(data.loadProductsResponse(""));
    EXPECT_TRUE(log.Has(40, "Could not get ProductSpecific data since it is empty"));
    EXPECT_EQ(data.fetchStatus(), ProductsData::kFetchFailed);
    // After a failed load hasProductVersions() is true although no version is known, so callers
    // can't take a failure for a product that has no versions. The latest version "0.0" is what
    // shows that nothing usable was loaded.
    EXPECT_TRUE(data.hasProductVersions());
    EXPECT_EQ(data.getLatestVersion(), "0.0");
    // The elements are never closed, so this body reaches the XML parser and fails there, unlike
    // the empty body above, which has a message of its own.
    EXPECT_FALSE(data.loadProductsResponse("<channels><products>"));
    EXPECT_TRUE(log.Has(40, "failed in to init products data with XML Parser"));
    std::vector<std::string> ranges;
    EXPECT_FALSE(data.getOSRange("1.0", ranges));
    EXPECT_TRUE(data.hasProductVersions());
}

// ---- Fetches from the products service --------------------------------------------------------------

class ProductsService : public WorkflowTest {
protected:
    // The base class has already built ctx_ and service_ is constructed before this body runs, so
    // both can be used here. The service URL has a query already, so the product parameters must
    // be joined to it with "&".
    ProductsService() {
        profile_.Update(lumaris::testing::HttpProfileKeys());
        ctx_->config.setValue("productServiceUrl", service_.Url() + "?channel=qwm");
        ctx_->config.setValue("sapCode", "KQWQ");
        ctx_->config.setContextGuid("{CTX-1}", "false");
        ProductsHostFacts facts = Facts();
        ctx_->productsData->setHostFacts(facts);
        service_.Publish({Version("2.0"), Version("1.0")});
    }
    // The context's own instance. Tests that need one with no earlier fetch create a separate
    // ProductsData, which reads the same configuration.
    ProductsData& data() { return *ctx_->productsData; }

    ProductsServiceFixture service_;
};

// The platform list in the query must follow the architecture and not platformPriority: the rows
// all keep the Intel priority list, yet architecture 2 adds macarm64 and filterTranslatedApps, and
// architecture 0 leaves only osx10.
TEST_F(ProductsService, QueryByArchitectureAndServiceUrl) {
    struct Row {
        uint32_t architecture;
        std::string serviceUrl;
        std::string code;
        std::string expected;
    } rows[] = {
        {1, "https://p.example.test/all?channel=qwm", "KQWQ",
         "https://p.example.test/all?channel=qwm&platform=macuniversal,osx10-64,osx10&_type=xml&productType=Desktop"
         "&payload=true&sapCode=KQWQ"},
        {2, "https://p.example.test/all?channel=qwm", "KQWQ",
         "https://p.example.test/all?channel=qwm&platform=macarm64,macuniversal,osx10-64,osx10&filterTranslatedApps="
         "true&_type=xml&productType=Desktop&payload=true&sapCode=KQWQ"},
        {0, "https://p.example.test/all?channel=qwm", "KQWQ",
         "https://p.example.test/all?channel=qwm&platform=osx10&_type=xml&productType=Desktop&payload=true"
         "&sapCode=KQWQ"},
        // A service URL without a query starts one.
        {1, "https://p.example.test/all", "",
         "https://p.example.test/all?platform=macuniversal,osx10-64,osx10&_type=xml&productType=Desktop"
         "&payload=true"},
    };
    for (const Row& r : rows) {
        // The fetch below must reach the local server, so its URL is set first. The row's example
        // URL replaces it only afterwards, for building the query, and is not contacted.
        ctx_->config.setValue("productServiceUrl", service_.Url());
        ProductsData products;
        ProductsHostFacts facts = Facts();
        facts.architecture = r.architecture;
        products.setHostFacts(facts);
        // The last row skips the fetch and expects no sapCode, even though the fixture configures
        // one: the query takes the code a fetch has stored, not the configuration value.
        if (!r.code.empty()) products.fetchProductsData(r.code, false);  // stores the code
        ctx_->config.setValue("productServiceUrl", r.serviceUrl);
        EXPECT_EQ(products.buildProductsQueryUrl(), r.expected);
    }
}

// Signed out, a successful fetch is not reused: two calls make two requests. The second call
// passes an empty code, and its query must still carry KQWQ.
TEST_F(ProductsService, SignedOutFetchesEveryTimeWithoutTheExtraHeaders) {
    ASSERT_TRUE(data().fetchProductsData("KQWQ", false));
    ASSERT_TRUE(data().fetchProductsData("", false));
    const auto requests = service_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.query,
                  "channel=qwm&platform=macuniversal,osx10-64,osx10&_type=xml&productType=Desktop&payload=true"
                  "&sapCode=KQWQ");
        EXPECT_EQ(request.Header("x-orvex-app-id"), "LumarisInstaller");
        EXPECT_EQ(request.Header("Accept"), "application/xml");
        // These three accompany a signed-in user's fetch; the signed-in test below expects each of
        // them.
        for (const char* name : {"x-api-key", "Authorization", "x-context-guid"})
            EXPECT_FALSE(request.HasHeader(name)) << name;
    }
    EXPECT_EQ(data().getProductVersions(), (std::vector<std::string>{"2.0", "1.0"}));
}

TEST_F(ProductsService, SignedInFetchCarriesTheUserAndIsNotRepeated) {
    {
        lumaris::testing::SignedInUser user;
        user.accessToken = "access-2";
        signInLocally(user);
    }
    // Both captures start after the sign-in and before the fetch, so the lines examined below
    // include those of the request.
    lumaris::testing::LogCapture foundationLog;
    ModuleLogCapture installerLog;

    ASSERT_TRUE(data().fetchProductsData("KQWQ", false));
    ASSERT_TRUE(data().fetchProductsData("KQWQ", false));  // answered without a request
    auto requests = service_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("x-api-key"), ProductsData::kDefaultApiKey);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer access-2");
    EXPECT_EQ(requests[0].Header("x-context-guid"), "{CTX-1}");

    // The key is a configuration value, and never reaches a log.
    bool maskedSeen = false;
    // Searching for the key and the token alone would also pass if no headers were logged.
    // Requiring the masked x-api-key line as well proves that the header was logged with its value
    // hidden.
    for (const auto& line : foundationLog.Lines()) {
        EXPECT_EQ(line.message.find(ProductsData::kDefaultApiKey), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("access-2"), std::string::npos) << line.message;
        maskedSeen = maskedSeen || line.message.find("x-api-key : ****") != std::string::npos;
    }
    EXPECT_TRUE(maskedSeen);
    for (const auto& line : installerLog.All())
        EXPECT_EQ(line.message.find(ProductsData::kDefaultApiKey), std::string::npos) << line.message;

    // A new instance has fetched nothing, so its call does send a request, the second in total.
    // That request shows the configured key taking the place of the default.
    ProductsData second;
    second.setHostFacts(Facts());
    ctx_->config.setValue("productServiceApiKey", "configured-key");
    ASSERT_TRUE(second.fetchProductsData("KQWQ", false));
    requests = service_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("x-api-key"), "configured-key");
}

TEST_F(ProductsService, ErrorBodyIsNoDataAndAFailedFetchIsRepeated) {
    {
        lumaris::testing::SignedInUser user;
        user.accessToken = "access-3";
        signInLocally(user);
    }
    // The error body is a valid document with version 9.0, so only the HTTP status can cause the
    // rejection. If the body were parsed anyway, the latest version would be "9.0" and not "0.0".
    service_.SetStatus(500, ProductsServiceFixture::Document({Version("9.0")}));
    EXPECT_FALSE(data().fetchProductsData("KQWQ", false));
    EXPECT_EQ(data().fetchStatus(), ProductsData::kFetchFailed);
    EXPECT_TRUE(data().hasProductVersions());
    EXPECT_EQ(data().getLatestVersion(), "0.0");

    // Status 0 returns the service to its published versions, 2.0 and 1.0. The user is signed in,
    // so a successful fetch would have been reused; the second request shows that a failure is
    // not.
    service_.SetStatus(0);
    EXPECT_TRUE(data().fetchProductsData("KQWQ", false));
    EXPECT_EQ(service_.Requests().size(), 2u);
    EXPECT_EQ(data().getLatestVersion(), "2.0");
}

TEST_F(ProductsService, ReadersWaitForTheFetchThread) {
    // The second argument moves the fetch to a thread of its own, and the reads below follow with
    // no explicit wait.
    ASSERT_TRUE(data().fetchProductsData("KQWQ", true));
    // A reader that did not wait could see an empty list here. The single request counted at the
    // end shows that readers wait for the running fetch and start none themselves.
    EXPECT_EQ(data().getProductVersions(), (std::vector<std::string>{"2.0", "1.0"}));
    EXPECT_EQ(data().fetchStatus(), ProductsData::kFetched);
    EXPECT_EQ(data().productCode(), "KQWQ");
    EXPECT_EQ(service_.Requests().size(), 1u);
}
