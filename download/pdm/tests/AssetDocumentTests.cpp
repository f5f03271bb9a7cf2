/*
 * Feeds small XML documents to the asset, action and manifest readers and compares the resulting
 * objects, the error record and the captured log lines with expected values. The reader tests
 * build a document with the shared XML helpers, pass it to a factory, to an asset's initialize or
 * to a manifest function, and then look at the getters. The URL upgrade is checked both on its own
 * and through the assets that use it. The action runner is tested without XML for the most part:
 * scripted actions return preset results and write their sequence numbers to a shared trace. A log
 * capture has to exist before the call it observes, so it is created first wherever log lines are
 * counted.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download/pdm/Asset.h"
#include "download/pdm/Assets.h"
#include "download/pdm/Manifest.h"
#include "download/pdm/PackageHosts.h"
#include "download/pdm/tests/AssetTestSupport.h"
#include "testing/support/TempDir.h"

namespace pdm = orvex::PackageDownloadManager;
using pdmtest::AssetXml;
using pdmtest::Element;
using pdmtest::ExtractActionXml;
using pdmtest::ManifestXml;
using pdmtest::PdmLogCapture;
using pdmtest::PlainAssetInner;

namespace {

// The trailing slash matters: expected URLs are built by plain concatenation, so kBase +
// "pkg/a.zip" has exactly one slash at the joint. The host is not one that the URL upgrade
// rewrites, so joined URLs come back unchanged.
const std::string kBase = "https://base.test/root/";

// What the getters of a created asset must return. Rows whose document is refused leave it
// value-initialized, and the test does not read it for them.
struct Expected {
    uint32_t type;
    std::string assetUrl;
    std::string validationUrl;
    // Kept apart from text because the two getters are compared separately: the asset has to
    // report the presence of inline validation text as well as its content.
    bool hasText;
    std::string text;
    uint32_t sequence;
    uint64_t size;
};

// One document with its outcome. The log is part of the outcome, since a refused document yields
// just a null pointer and the reason can be told from the logged lines alone.
struct AssetRow {
    const char* name;
    std::string document;
    // Decides how far the row is checked: with false, the test stops after the log lines.
    bool created;
    Expected expected;
    // Lines at Warn and above, in order: level, function, message.
    std::vector<pdmtest::PdmLine> problems;
    // When set, the text must occur in exactly one captured line, and that line must have level
    // 30. Such lines lie below the problems list, so they do not count there.
    std::string info;  // an Info line that must be there, or empty
};

// A level 40 line for the expected problems. An empty function name is a real expectation, not a
// wildcard: the captured line must have an empty one too.
pdmtest::PdmLine W(const std::string& function, const std::string& text) {
    return {40, function, text};
}
// The level 50 counterpart, needed where an unknown action name is logged more severely than the
// lines that follow from it.
pdmtest::PdmLine E(const std::string& function, const std::string& text) {
    return {50, function, text};
}
// The factory's closing line when an asset refuses its document. It comes after the asset's own
// warning, so it stands last in the rows that use it. A type that matches no asset class is
// refused earlier and does not produce it.
const pdmtest::PdmLine kInitFailed = W("AssetFactory", "The asset initialization failed");

// Adds the sequence number 5 and size 2048 that the plain expectation contains, after whatever the
// caller passes in. Rows that test one of these two elements write both out themselves, because
// going through here would put a second copy in the document.
std::string Urls(const std::string& extra) {
    return extra + Element("sequence_no", "5") + Element("asset_size", "2048");
}

// Each row goes through a new factory and a new log capture. Successful rows differ from the plain
// result in the fields under test, and refused rows list the complete chain of problems from the
// innermost reader outwards.
TEST(AssetReader, AssetDocumentTable) {
    const std::string validation = Element("validation_data", "https://v.test/data.xml");
    const std::string path = Element("asset_path", "https://files.test/p.zip");
    // The baseline result: no inline text, sequence 5 and size 2048 as written by Urls, and both
    // URLs exactly as the document gives them.
    const Expected plain{
        pdm::kAssetZip, "https://files.test/p.zip", "https://v.test/data.xml", false, "", 5, 2048};
    // Takes the expectation by value, so the change applies to a copy and plain stays the baseline
    // for the next row.
    auto with = [&](Expected e, auto change) {
        change(e);
        return e;
    };
    // Numbers are read from their leading digits: "4096 bytes" gives 4096 and "12th" gives 12,
    // while "n5", "big", "-7" and a size of 0 are refused. For the validation URL the relative
    // form beats type2, type2 beats type1, and type1 beats validation_data. A document that is
    // empty, malformed or without a type gives null with no line at Warn or above, unlike an
    // unknown type, which is logged.
    const std::vector<AssetRow> rows = {
        {"plain ZIP", AssetXml("ZIP", validation + path + Urls("")), true, plain, {}, ""},
        {"BINARY",
         AssetXml("BINARY", validation + path + Urls("")),
         true,
         with(plain, [](Expected& e) { e.type = pdm::kAssetBinary; }),
         {},
         ""},
        {"DMG",
         AssetXml("DMG", validation + path + Urls("")),
         true,
         with(plain, [](Expected& e) { e.type = pdm::kAssetDmg; }),
         {},
         ""},
        {"size with trailing text",
         AssetXml("ZIP",
                  validation + path + Element("sequence_no", "5") + Element("asset_size", "4096 bytes")),
         true,
         with(plain, [](Expected& e) { e.size = 4096; }),
         {},
         ""},
        {"sequence with trailing text",
         AssetXml("ZIP", validation + path + Element("sequence_no", "12th") + Element("asset_size", "2048")),
         true,
         with(plain, [](Expected& e) { e.sequence = 12; }),
         {},
         ""},
        {"size missing",
         AssetXml("ZIP", validation + path + Element("sequence_no", "5")),
         false,
         {},
         {W("Asset", "Asset size not specified for asset"), kInitFailed},
         ""},
        {"size 0",
         AssetXml("ZIP", validation + path + Element("sequence_no", "5") + Element("asset_size", "0")),
         false,
         {},
         {W("Asset", "Specified asset size (0) is invalid"), kInitFailed},
         ""},
        {"size not numeric",
         AssetXml("ZIP", validation + path + Element("sequence_no", "5") + Element("asset_size", "big")),
         false,
         {},
         {W("Asset", "Specified asset size (big) is invalid"), kInitFailed},
         ""},
        {"size negative",
         AssetXml("ZIP", validation + path + Element("sequence_no", "5") + Element("asset_size", "-7")),
         false,
         {},
         {W("Asset", "Specified asset size (-7) is invalid"), kInitFailed},
         ""},
        {"sequence without leading digits",
         AssetXml("ZIP", validation + path + Element("sequence_no", "n5") + Element("asset_size", "2048")),
         false,
         {},
         {W("Asset", "Sequence number (n5) is invalid"), kInitFailed},
         ""},
        {"sequence missing",
         AssetXml("ZIP", validation + path + Element("asset_size", "2048")),
         false,
         {},
         {W("Asset", "Sequence number is not found or is invalid"), kInitFailed},
         ""},
        {"every validation source: the relative URL wins",
         AssetXml("ZIP", Element("validation_data", "https://v.test/data.xml") + "<validation_urls>" +
                             Element("type1", "https://v.test/t1.xml") +
                             Element("type2", "https://v.test/t2.xml") + "</validation_urls>" +
                             Element("validation_data_rel_url", "val/rel.xml") + path + Urls("")),
         true,
         with(plain, [](Expected& e) { e.validationUrl = kBase + "val/rel.xml"; }),
         {},
         ""},
        {"type2 over type1 and validation_data",
         AssetXml("ZIP", Element("validation_data", "https://v.test/data.xml") + "<validation_urls>" +
                             Element("type1", "https://v.test/t1.xml") +
                             Element("type2", "https://v.test/t2.xml") + "</validation_urls>" + path +
                             Urls("")),
         true,
         with(plain, [](Expected& e) { e.validationUrl = "https://v.test/t2.xml"; }),
         {},
         "Using Type2 validation URL"},
        {"type1 over validation_data",
         AssetXml("ZIP", Element("validation_data", "https://v.test/data.xml") + "<validation_urls>" +
                             Element("type1", "https://v.test/t1.xml") + "</validation_urls>" + path +
                             Urls("")),
         true,
         with(plain, [](Expected& e) { e.validationUrl = "https://v.test/t1.xml"; }),
         {},
         "Using Type1 validation URL"},
        {"validation text without URL",
         AssetXml("ZIP", Element("validation_data_string", "&lt;validationInfo/&gt;") + path + Urls("")),
         true,
         with(plain,
              [](Expected& e) {
                  // Inline text is enough as a validation source, so the asset is created although
                  // its URL is empty. The escaped brackets in the document arrive decoded.
                  e.validationUrl = "";
                  e.hasText = true;
                  e.text = "<validationInfo/>";
              }),
         {},
         ""},
        {"validation text and URL",
         AssetXml("ZIP", Element("validation_data_string", "<![CDATA[<validationInfo/>]]>") + validation +
                             path + Urls("")),
         true,
         with(plain,
              [](Expected& e) {
                  // CDATA gives the same text as the escaped form. The URL keeps its plain value,
                  // since inline text does not displace a URL given beside it.
                  e.hasText = true;
                  e.text = "<validationInfo/>";
              }),
         {},
         ""},
        {"no validation at all",
         AssetXml("ZIP", path + Urls("")),
         false,
         {},
         {W("Asset",
            "Neither relative, absolute Validation data url nor validation String not found for asset."),
          kInitFailed},
         ""},
        {"relative package path wins",
         AssetXml("ZIP", validation + path + Element("asset_rel_path", "pkg/a.zip") + Urls("")),
         true,
         with(plain, [](Expected& e) { e.assetUrl = kBase + "pkg/a.zip"; }),
         {},
         ""},
        {"no package path",
         AssetXml("ZIP", validation + Urls("")),
         false,
         {},
         {W("Asset", "Neither relative nor absolute Asset path not found for asset."), kInitFailed},
         ""},
        {"plain http on the production host becomes its secure twin",
         AssetXml("ZIP", validation + Element("asset_path", "http://pkgdl.orvex.com/p/a.zip") + Urls("")),
         true,
         with(plain, [](Expected& e) { e.assetUrl = "https://pkgdls.orvex.com/p/a.zip"; }),
         {},
         ""},
        {"https on the production host stays",
         AssetXml("ZIP", validation + Element("asset_path", "https://pkgdl.orvex.com/p/a.zip") + Urls("")),
         true,
         with(plain, [](Expected& e) { e.assetUrl = "https://pkgdl.orvex.com/p/a.zip"; }),
         {},
         ""},
        {"type in lower case",
         AssetXml("zip", validation + path + Urls("")),
         false,
         {},
         {W("AssetFactory", "The type zip does not correspond to any asset type")},
         ""},
        {"no type", "<asset>" + validation + path + Urls("") + "</asset>", false, {}, {}, ""},
        {"not XML", "<asset><asset_type>ZIP</asset_type>", false, {}, {}, ""},
        {"empty", "", false, {}, {}, ""},
        {"action name with a capital letter",
         AssetXml("ZIP", validation + path +
                             Urls(Element("actions", "<action>" + Element("name", "Extract") +
                                                         Element("sequence_no", "1") + "</action>"))),
         false,
         {},
         {E("", "The action name Extract does not correspond to any action type"),
          W("Asset", "Actions specified for asset are invalid"), kInitFailed},
         ""},
        {"action with sequence 0",
         AssetXml("ZIP", validation + path +
                             Urls(Element("actions", ExtractActionXml("1") + ExtractActionXml("0")))),
         false,
         {},
         {W("Action", "Invalid sequence number specified for action"),
          W("", "The action initialization failed"), W("Asset", "Actions specified for asset are invalid"),
          kInitFailed},
         ""},
        {"action without sequence",
         AssetXml("ZIP", validation + path +
                             Urls(Element("actions", "<action>" + Element("name", "extract") + "</action>"))),
         false,
         {},
         {W("Action", "Sequence number could not be determined for action"),
          W("", "The action initialization failed"), W("Asset", "Actions specified for asset are invalid"),
          kInitFailed},
         ""},
        {"action without name",
         AssetXml("ZIP",
                  validation + path +
                      Urls(Element("actions", "<action>" + Element("sequence_no", "1") + "</action>"))),
         false,
         {},
         {W("Asset", "Actions specified for asset are invalid"), kInitFailed},
         ""},
    };
    for (const AssetRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture per row, made before the factory runs, keeps lines of earlier rows out of
        // the comparison.
        PdmLogCapture log;
        pdm::AssetFactory factory;
        std::unique_ptr<pdm::AssetBase> asset = factory.create(row.document, kBase);
        // An ASSERT leaves the whole test function, so a mismatch here also skips the rows after
        // it. The checks below rely on the pointer being null exactly when the row says so.
        ASSERT_EQ(asset != nullptr, row.created);
        const auto problems = log.Problems();
        // Has to hold before the loop, which indexes both lists with the same i and would run past
        // the shorter one.
        ASSERT_EQ(problems.size(), row.problems.size());
        for (size_t i = 0; i < problems.size(); ++i) {
            EXPECT_EQ(problems[i].level, row.problems[i].level) << i;
            EXPECT_EQ(problems[i].function, row.problems[i].function) << i;
            EXPECT_EQ(problems[i].message, row.problems[i].message) << i;
        }
        if (!row.info.empty()) {
            // Asserted rather than expected, because the next line takes element 0.
            ASSERT_EQ(log.WithText(row.info).size(), 1u);
            EXPECT_EQ(log.WithText(row.info)[0].level, 30);
        }
        // Refused rows end here, after their log lines were compared. Everything below
        // dereferences the asset.
        if (!asset) continue;
        EXPECT_EQ(asset->getAssetType(), row.expected.type);
        EXPECT_EQ(asset->getAssetPath(), row.expected.assetUrl);
        EXPECT_EQ(asset->getValidationUrl(), row.expected.validationUrl);
        EXPECT_EQ(asset->hasValidationDataString(), row.expected.hasText);
        EXPECT_EQ(asset->getValidationDataString(), row.expected.text);
        EXPECT_EQ(asset->getSequenceNumber(), row.expected.sequence);
        EXPECT_EQ(asset->getAssetSize(), row.expected.size);
    }
}

// The upgrade works on the joined URL and not on the base or the relative path alone. The same
// inner document is used with three bases, so the differences in the results come from the base.
TEST(AssetReader, StageHostAndRelativePathsAreUpgradedAfterJoining) {
    pdm::AssetFactory factory;
    // No absolute path is given, so the package URL can come from the base alone. Size 1 is
    // enough, as just 0 and unreadable sizes are refused.
    const std::string inner = Element("validation_data", "https://v.test/v.xml") +
                              Element("asset_rel_path", "pkg/a.zip") + Element("sequence_no", "1") +
                              Element("asset_size", "1");
    // Both parts of the URL change for the production host: the scheme becomes https and the host
    // becomes its secure twin, while the joined path is kept.
    auto production = factory.create(AssetXml("BINARY", inner), "http://pkgdl.orvex.com/root/");
    ASSERT_TRUE(production);
    EXPECT_EQ(production->getAssetPath(), "https://pkgdls.orvex.com/root/pkg/a.zip");
    // The stage host has no twin, so the scheme changes and the host stays.
    auto stage = factory.create(AssetXml("BINARY", inner), "http://pkgfiles-stage.orvex.com/root/");
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->getAssetPath(), "https://pkgfiles-stage.orvex.com/root/pkg/a.zip");
    // Text joined to the base may change the host: the joined URL decides.
    auto other = factory.create(AssetXml("BINARY", inner), "http://pkgdl.orvex.com.other.test/");
    ASSERT_TRUE(other);
    // The known host is just a prefix of this one. The match is on the whole host, so even the
    // scheme is left as it was.
    EXPECT_EQ(other->getAssetPath(), "http://pkgdl.orvex.com.other.test/pkg/a.zip");
}

// An upgrade needs the http scheme and an exact host match; any other input comes back unchanged.
// Within an upgraded URL only scheme and host are replaced, so user part, port, path, query and
// fragment survive.
TEST(PackageHosts, SecurePackageUrlTable) {
    struct Row {
        const char* in;
        const char* out;
    };
    // The mixed-case row shows that scheme and host are compared without regard to case, that port
    // 8080 is kept, and that the same host inside the query is not rewritten. Several rows put a
    // known host where it is not the host: in the path, in the query, before an @ sign, or as part
    // of a longer name. These must pass through untouched, as must ftp, https, a URL without a
    // scheme and the empty string.
    const Row rows[] = {
        {"http://pkgdl.orvex.com/a/b.zip", "https://pkgdls.orvex.com/a/b.zip"},
        {"http://pkgdl.orvex.com", "https://pkgdls.orvex.com"},
        {"HTTP://PKGDL.Orvex.com:8080/a?u=http://pkgdl.orvex.com#f",
         "https://pkgdls.orvex.com:8080/a?u=http://pkgdl.orvex.com#f"},
        {"http://user@pkgdl.orvex.com/a", "https://user@pkgdls.orvex.com/a"},
        {"http://pkgfiles-stage.orvex.com/p.zip", "https://pkgfiles-stage.orvex.com/p.zip"},
        {"http://pkgfiles-stage.orvex.com:81/p.zip", "https://pkgfiles-stage.orvex.com:81/p.zip"},
        {"https://pkgdl.orvex.com/a", "https://pkgdl.orvex.com/a"},
        {"https://pkgfiles-stage.orvex.com/a", "https://pkgfiles-stage.orvex.com/a"},
        {"http://pkgdl.orvex.com.other.test/a", "http://pkgdl.orvex.com.other.test/a"},
        {"http://xpkgdl.orvex.com/a", "http://xpkgdl.orvex.com/a"},
        {"http://other.test/pkgdl.orvex.com/a", "http://other.test/pkgdl.orvex.com/a"},
        {"http://pkgdl.orvex.com@other.test/a", "http://pkgdl.orvex.com@other.test/a"},
        {"http://other.test/?h=pkgfiles-stage.orvex.com", "http://other.test/?h=pkgfiles-stage.orvex.com"},
        {"ftp://pkgdl.orvex.com/a", "ftp://pkgdl.orvex.com/a"},
        {"pkgdl.orvex.com/a", "pkgdl.orvex.com/a"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(pdm::SecurePackageUrl(row.in), row.out);
    }
}

// Action data is a multimap, so a repeated key adds an entry instead of overwriting one. An item
// without a key is dropped and does not make the action fail.
TEST(ActionReader, DataItemsKeepDuplicatesAndSkipItemsWithoutKey) {
    PdmLogCapture log;
    pdm::ActionFactory factory;
    // Four items, three results: mode twice, flag with an empty value because its value element is
    // absent, and the orphan value left out.
    const std::string data =
        "<data><key>mode</key><value>a</value></data>"
        "<data><key>mode</key><value>b</value></data>"
        "<data><value>orphan</value></data>"
        "<data><key>flag</key></data>";
    auto action = factory.create(ExtractActionXml("4", data));
    ASSERT_TRUE(action);
    EXPECT_EQ(action->getSequenceNumber(), 4u);
    EXPECT_EQ(action->getType(), static_cast<uint32_t>(pdm::kActionExtract));
    // Keys sort flag before mode, and equal keys keep their insertion order. Comparing two
    // multimaps goes element by element, so this also requires a to come before b, as in the
    // document.
    const std::multimap<std::string, std::string> expected = {{"flag", ""}, {"mode", "a"}, {"mode", "b"}};
    EXPECT_EQ(action->getActionData(), expected);
    // Skipping the orphan item is not reported at Warn or above.
    EXPECT_TRUE(log.Problems().empty());
}

// An asset whose actions can be looked at.
class InspectedAsset : public pdm::AssetBase {
public:
    // Sets the type directly, so tests call initialize themselves and still hold the object after
    // a refusal, where the factory would return null.
    InspectedAsset() : pdm::AssetBase(pdm::kAssetZip) {}
    // Opens the base's action map for reading; the asset keeps ownership of the actions.
    const std::map<uint32_t, std::unique_ptr<pdm::ActionBase>>& actions() const { return actions_; }
};

// The map key is the action's sequence number, which gives both the order and the replacement. The
// document lists 7, 2, 7 and the map ends up with 2 and 7.
TEST(ActionReader, ActionsAreKeptBySequenceAndALaterDuplicateReplacesTheEarlier) {
    const std::string actions = ExtractActionXml("7", "<data><key>k</key><value>first</value></data>") +
                                ExtractActionXml("2") +
                                ExtractActionXml("7", "<data><key>k</key><value>second</value></data>");
    InspectedAsset asset;
    ASSERT_TRUE(asset.initialize(AssetXml("ZIP", PlainAssetInner("10", actions))));
    // Guards the iterator steps below, which need two entries.
    ASSERT_EQ(asset.actions().size(), 2u);
    auto it = asset.actions().begin();
    EXPECT_EQ(it->first, 2u);
    // This action was written without data items, so it also shows that none leak over from its
    // neighbours.
    EXPECT_TRUE(it->second->getActionData().empty());
    ++it;
    EXPECT_EQ(it->first, 7u);
    const std::multimap<std::string, std::string> second = {{"k", "second"}};
    // The second action with number 7 takes the place of the first as a whole. Had their data been
    // merged, "first" would still be listed under k.
    EXPECT_EQ(it->second->getActionData(), second);
}

// Two valid actions come before one whose name is not supported. The refusal applies to the list
// as a whole, so a failed initialize does not leave a partial list behind.
TEST(ActionReader, AFailedActionDropsTheActionsReadBeforeIt) {
    const std::string actions = ExtractActionXml("1") + ExtractActionXml("2") +
                                "<action><name>copy</name><sequence_no>3</sequence_no></action>";
    InspectedAsset asset;
    EXPECT_FALSE(asset.initialize(AssetXml("ZIP", PlainAssetInner("10", actions))));
    EXPECT_TRUE(asset.actions().empty());
}

// An action that returns its scripted results in turn (the last one from then on).
class ScriptedAction : public pdm::ActionBase {
public:
    // Sequence number and result value are written straight into the base's fields, as no document
    // is parsed. The results list needs at least one entry, because execute indexes it with size()
    // - 1 as the upper bound.
    ScriptedAction(uint32_t type, uint32_t sequence, std::vector<int32_t> results, int64_t value,
                   std::vector<uint32_t>& trace)
        : pdm::ActionBase(type), results_(std::move(results)), trace_(trace) {
        sequenceNumber_ = sequence;
        resultValue_ = value;
    }
    int32_t execute(pdm::AssetBase*) override {
        // Recorded before the result is chosen, so pending and failed runs appear in the trace as
        // well.
        trace_.push_back(sequenceNumber_);
        // With results {1, 2, 0} the calls return 1, 2, 0 and then 0 again for each further call,
        // since the index stops at 2.
        const int32_t result = results_[std::min(calls_, results_.size() - 1)];
        ++calls_;
        return result;
    }

private:
    std::vector<int32_t> results_;
    size_t calls_ = 0;
    // Shared by the actions of a test, which is what makes their relative order visible. It is a
    // reference, so the vector has to outlive the running of the actions; the tests declare it
    // before the asset.
    std::vector<uint32_t>& trace_;
};

// An asset filled by hand, which tests the runner inherited from the base without involving the
// XML readers.
class ScriptedAsset : public pdm::AssetBase {
public:
    ScriptedAsset() : pdm::AssetBase(pdm::kAssetBinary) {}
    void add(std::unique_ptr<pdm::ActionBase> action) {
        // Taken while action still owns the object; the next line moves it into the map. Adding
        // the same number again would replace the earlier action.
        const uint32_t sequence = action->getSequenceNumber();
        actions_[sequence] = std::move(action);
    }
};

// With nothing to run, the out-parameters are left alone. The odd starting values 99 and 42 make
// any write to them show up.
TEST(ExecuteActions, NoActionsIsDoneAtOnce) {
    pdm::AssetFactory factory;
    auto asset = factory.create(AssetXml("ZIP", PlainAssetInner()), kBase);
    ASSERT_TRUE(asset);
    uint32_t type = 99;
    int64_t value = 42;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionDone);
    EXPECT_EQ(type, 99u);
    EXPECT_EQ(value, 42);
}

// The actions are added as 30, 10, 20 and must run as 10, 20, 30. Type and value are those of the
// last one run, number 30, not those of the last one added.
TEST(ExecuteActions, RunsInSequenceOrderAndReportsTheLastAction) {
    std::vector<uint32_t> trace;
    ScriptedAsset asset;
    asset.add(std::make_unique<ScriptedAction>(5, 30, std::vector<int32_t>{0}, 300, trace));
    asset.add(std::make_unique<ScriptedAction>(1, 10, std::vector<int32_t>{0}, 100, trace));
    asset.add(std::make_unique<ScriptedAction>(3, 20, std::vector<int32_t>{0}, 200, trace));
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset.executeActions(type, value), pdm::kActionDone);
    EXPECT_EQ(trace, (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(type, 5u);
    EXPECT_EQ(value, 300);
    // Everything ran: a further call runs nothing.
    EXPECT_EQ(asset.executeActions(type, value), pdm::kActionDone);
    // The position stays behind the last action after success, in contrast to a failure, which
    // resets it.
    EXPECT_EQ(trace.size(), 3u);
}

// Walks one asset through pending, failed and done over three calls. The middle action is scripted
// as 1 (pending), 2 (failed) and 0 (done), so each call meets its next result.
TEST(ExecuteActions, PendingKeepsThePositionAndFailureStartsOver) {
    std::vector<uint32_t> trace;
    ScriptedAsset asset;
    asset.add(std::make_unique<ScriptedAction>(1, 1, std::vector<int32_t>{0}, 11, trace));
    asset.add(std::make_unique<ScriptedAction>(0, 2, std::vector<int32_t>{1, 2, 0}, 22, trace));
    asset.add(std::make_unique<ScriptedAction>(1, 3, std::vector<int32_t>{0}, 33, trace));
    // Starting values that no action here uses, so the first call's results cannot be mistaken for
    // leftovers.
    uint32_t type = 9;
    int64_t value = -1;

    // 2 is not done yet: the value of the pending action is not reported.
    EXPECT_EQ(asset.executeActions(type, value), pdm::kActionPending);
    EXPECT_EQ(trace, (std::vector<uint32_t>{1, 2}));
    // The type already names the pending action (0), while the value is still 11 from the action
    // finished before it.
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(value, 11);

    // The same action runs again, and fails.
    EXPECT_EQ(asset.executeActions(type, value), pdm::kActionFailed);
    // One new entry: action 1 is not repeated, because the pending result kept the position at
    // action 2.
    EXPECT_EQ(trace, (std::vector<uint32_t>{1, 2, 2}));
    EXPECT_EQ(type, 0u);
    // Unlike a pending action, a failed one does report its value.
    EXPECT_EQ(value, 22);

    // After a failure the next call starts from the first action.
    EXPECT_EQ(asset.executeActions(type, value), pdm::kActionDone);
    // Action 1 runs a second time after the failure, action 2 now returns its third result, 0, and
    // action 3 gets its first run.
    EXPECT_EQ(trace, (std::vector<uint32_t>{1, 2, 2, 1, 2, 3}));
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(value, 33);
}

// Result 7 is none of the codes for done, pending or failed. The run ends there, and the trace
// shows that the second action was not started.
TEST(ExecuteActions, AnUnknownResultCountsAsFailure) {
    std::vector<uint32_t> trace;
    ScriptedAsset asset;
    asset.add(std::make_unique<ScriptedAction>(1, 1, std::vector<int32_t>{7}, 5, trace));
    asset.add(std::make_unique<ScriptedAction>(1, 2, std::vector<int32_t>{0}, 6, trace));
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset.executeActions(type, value), pdm::kActionFailed);
    EXPECT_EQ(trace, (std::vector<uint32_t>{1}));
}

// Manifest reading.

std::string Asset(const std::string& type, const std::string& sequence, const std::string& size,
                  const std::string& relPath) {
    // The path is relative, so the package URL depends on the base passed to the reader.
    // Validation data is fixed and valid, which leaves type, sequence and size as the possible
    // reasons for a refusal.
    return AssetXml(type, Element("validation_data", "https://v.test/v.xml") +
                              Element("asset_rel_path", relPath) + Element("sequence_no", sequence) +
                              Element("asset_size", size));
}

// The reader hands back one asset although the manifest lists two, and it is the one listed last.
// Every getter checked here differs between the two, so a mix of both would be noticed.
TEST(ManifestReader, ALaterAssetReplacesAnEarlierOne) {
    PdmLogCapture log;
    pdm::AssetFactory factory;
    std::string version;
    std::unique_ptr<pdm::AssetBase> asset;
    pdm::PdmError error;
    const std::string text =
        ManifestXml(Asset("ZIP", "1", "100", "first.zip") + Asset("BINARY", "2", "200", "second.bin"));
    ASSERT_TRUE(pdm::ReadManifestText(text, kBase, factory, version, asset, error));
    EXPECT_EQ(version, "2.1");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->getAssetSize(), 200u);
    EXPECT_EQ(asset->getSequenceNumber(), 2u);
    EXPECT_EQ(asset->getAssetPath(), kBase + "second.bin");
    EXPECT_EQ(asset->getAssetType(), static_cast<uint32_t>(pdm::kAssetBinary));
    EXPECT_TRUE(log.Problems().empty());
    // The record is preset even on success; the caller only looks at it after a failure.
    EXPECT_EQ(error.code, -3);
    EXPECT_FALSE(error.recoverable);
}

// Every refusal leaves the same record, a non-recoverable -3 with an empty message, and the
// explanation goes to reason and to the log. The out-parameters show how far reading got before it
// stopped.
TEST(ManifestReader, FailureTable) {
    struct Row {
        const char* name;
        std::string text;
        std::string message;
        bool version;  // the version was read
        bool asset;    // an asset was kept
    };
    // In the malformed row the second line has 11 characters, which gives column 11, and the
    // version is not handed out although its element is complete. An unsupported second asset
    // fails the read but leaves the first one in place. An invalid first asset, size 0, stops the
    // read at once, so the valid second one is not picked up.
    const std::vector<Row> rows = {
        // Where parsing stopped, never the text (it may be a file of another's).
        {"not XML", "<manifest><version>1</version>\nsecret-line",
         "Could not init xml parser with download manifest XML: Start-end tags mismatch at line 2, column 11",
         false, false},
        {"empty", "", "Could not init xml parser with download manifest XML: the text is empty", false,
         false},
        {"no version", ManifestXml(Asset("ZIP", "1", "1", "a.zip"), false), "Could not find manifest version",
         false, false},
        {"no asset", "<manifest><version>2.1</version><asset_list/></manifest>",
         "Could not find the asset info in manifest file", true, false},
        {"unsupported second asset",
         ManifestXml(Asset("ZIP", "1", "100", "a.zip") + Asset("TAR", "2", "1", "b.tar")),
         "This asset type is not supported", true, true},
        {"invalid first asset",
         ManifestXml(Asset("ZIP", "1", "0", "a.zip") + Asset("ZIP", "2", "5", "b.zip")),
         "This asset type is not supported", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PdmLogCapture log;
        pdm::AssetFactory factory;
        std::string version;
        std::unique_ptr<pdm::AssetBase> asset;
        // Filled with values opposite to the expected ones, so the checks below prove that the
        // reader overwrites code, flag and message.
        pdm::PdmError error(0, true, "stale");
        EXPECT_FALSE(pdm::ReadManifestText(row.text, kBase, factory, version, asset, error));
        EXPECT_EQ(error.code, -3);
        EXPECT_FALSE(error.recoverable);
        EXPECT_EQ(error.message, "");
        EXPECT_EQ(error.reason, row.message);
        // Exactly one level 50 line carries the same text as the record, so a failure is not
        // logged twice.
        EXPECT_EQ(log.Count(50, "PackageDownloadManager", row.message), 1u);
        EXPECT_EQ(version, row.version ? "2.1" : "");
        EXPECT_EQ(asset != nullptr, row.asset);
        if (asset) {
            // The 100 identifies the first asset of the row; the unsupported second one has size
            // 1.
            EXPECT_EQ(asset->getAssetSize(), 100u);
        }
    }
}

// Reads a real file, first with success and then from a path that does not exist, using the same
// out-parameters for both calls.
TEST(ManifestReader, ReadsAFile) {
    lumaris::testing::TempDir dir;
    const std::string path = dir / "manifest.xml";
    // The file starts with an XML declaration, which the text tests do not have, so this also
    // covers that it is accepted.
    lumaris::testing::WriteFile(path,
                                "<?xml version=\"1.0\"?>\n" + ManifestXml(Asset("DMG", "3", "300", "c.dmg")));
    pdm::AssetFactory factory;
    std::string version;
    std::unique_ptr<pdm::AssetBase> asset;
    pdm::PdmError error;
    ASSERT_TRUE(pdm::ReadManifestFile(path, kBase, factory, version, asset, error));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->getAssetType(), static_cast<uint32_t>(pdm::kAssetDmg));
    EXPECT_EQ(asset->getAssetPath(), kBase + "c.dmg");

    // Created after the successful read, so the count below concerns the failed one alone.
    PdmLogCapture log;
    const std::string missing = dir / "none.xml";
    // Passes the asset from the first read again on purpose, to see what a failure does to it.
    EXPECT_FALSE(pdm::ReadManifestFile(missing, kBase, factory, version, asset, error));
    EXPECT_EQ(error.code, -3);
    EXPECT_EQ(log.Count(50, "PackageDownloadManager",
                        "Could not init xml parser with download manifest file at " + missing),
              1u);
    // The earlier asset is not touched by a failed read.
    ASSERT_TRUE(asset);
    // Still the size from the first file: a reader that cleared the pointer up front would fail
    // here.
    EXPECT_EQ(asset->getAssetSize(), 300u);
}

}  // namespace
