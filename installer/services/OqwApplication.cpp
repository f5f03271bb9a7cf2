/*
 * Turns the application list, or a single local application file, into the fields of
 * OqwApplication. The list reaches parseLoadedList from a file or from text; there each
 * application element is reparsed as a document of its own, its package sizes are summed, and its
 * name decides which fields it fills. The context overload builds the inputs from live installer
 * state and afterwards copies a cleared log-collection flag back. Success needs a matching
 * platform and both required applications, so callers should read the record only after kParsed.
 */
#include "installer/services/OqwApplication.h"

#include "foundation/StringUtils.h"
#include "foundation/XmlDocument.h"
#include "installer/app/ApplicationContext.h"
#include "installer/app/ContextServices.h"
#include "installer/instances/MessageGateway.h"
#include "installer/config/ModuleLog.h"
#include "installer/config/YVMUtils.h"

namespace {

constexpr const char* kTag = "OqwApplication";

// Both paths start at "/application", so they match only in a document made by ReparseNode from
// one application element, not in the whole list. With several packages the first match is taken.
constexpr const char* kPackageVersionPath = "/application/packageSets/packageSet/packages/package/version";
constexpr const char* kPackageManifestPath =
    "/application/packageSets/packageSet/packages/package/manifestUrl";

// The text of the first match; empty when nothing matches.
std::string ValueAt(const XmlDocument& doc, const std::string& xpath) {
    std::string value;
    if (!doc.SelectValue(xpath, value)) value.clear();
    return value;
}

// A relative manifest URL ("/...") is made absolute with the secure CDN text.
std::string WithCdnPrefix(const std::string& url, const std::string& secureCdn) {
    // No separator is inserted, because the relative URL brings its own slash: "/pxb/m.xml"
    // becomes the CDN text followed by "/pxb/m.xml". An empty URL stays empty, which lets the
    // completeness test at the end of parseLoadedList notice a missing manifest.
    return !url.empty() && url[0] == '/' ? secureCdn + url : url;
}

// Serialises node and loads the text as a document of its own; a failure logs noStringMessage when
// the node cannot be serialised, else the corrupt-document line.
bool ReparseNode(const XmlDocument& from, XmlDocument::Node node, XmlDocument& into,
                 const char* noStringMessage) {
    // Going through text gives the element its own root, so absolute paths reach only its content
    // and later additions to it leave the source list unchanged.
    std::string text;
    if (!from.NodeToString(node, text)) {
        YVM_LOG(50, kTag, "%s", noStringMessage);
        return false;
    }
    into.Create();
    if (!into.LoadString(text)) {
        YVM_LOG(50, kTag, "Inside parseApplicationInfoXML, Invalid/corrupt application xml");
        return false;
    }
    return true;
}

}  // namespace

std::string OqwApplication::requestedPlatform() {
    return getPlatformName();
}

// Gathers the inputs from the context and leaves the parsing to the overload. The feature data may
// be absent; log collection then counts as off.
int OqwApplication::parseApplicationInfoXML(const std::string& path) {
    ApplicationContext* ctx = ApplicationContext::getInstance();
    FeaturesData* features = ctx->featuresData.get();
    ApplicationListInputs inputs;
    inputs.requestedPlatform = requestedPlatform();
    inputs.manifestUrl = ctx->config.getManifestUrl();
    inputs.lctEnabled = features && features->lctEnabled.load();
    // The raw pointers captured here are used only while the parse below runs, since inputs is
    // local to this call. A message gateway takes precedence, and the feature data gets the
    // location only when there is no gateway.
    inputs.setLogCollectorLocation = [ctx, features](const std::string& location) {
        if (ctx->messageGateway) {
            ctx->messageGateway->setLogCollectorLocation(location);
        } else if (features) {
            features->setLctLocation(location);
        }
    };
    const bool wasEnabled = inputs.lctEnabled;
    const int result = parseApplicationInfoXML(path, inputs);
    // Only a change from on to off is written back, so parsing can't switch log collection on.
    // This happens whatever the result, even when a later element makes the parse fail.
    if (wasEnabled && !inputs.lctEnabled && features) features->lctEnabled.store(false);
    return result;
}

int OqwApplication::parseApplicationInfoXML(const std::string& path, ApplicationListInputs& inputs) {
    YVM_LOG(10, kTag, "Inside parseApplicationInfoXML, Parsing applications xml recieved from server");
    XmlDocument doc;
    doc.Create();
    if (!doc.LoadFile(path)) {
        YVM_LOG(50, kTag,
                "Inside parseApplicationInfoXML, Invalid/corrupt application info xml recieved from server");
        return kParseFailed;
    }
    return parseLoadedList(doc, inputs);
}

int OqwApplication::parseApplicationInfoText(const std::string& text, ApplicationListInputs& inputs) {
    YVM_LOG(10, kTag, "Inside parseApplicationInfoXML, Parsing applications xml recieved from server");
    XmlDocument doc;
    doc.Create();
    if (!doc.LoadString(text)) {
        YVM_LOG(50, kTag,
                "Inside parseApplicationInfoXML, Invalid/corrupt application info xml recieved from server");
        return kParseFailed;
    }
    return parseLoadedList(doc, inputs);
}

// Shared end of both list entries; doc must already be loaded. Elements are handled in list order
// and fields are filled on the way, so a failure in the third element leaves what the first two
// stored.
int OqwApplication::parseLoadedList(const XmlDocument& doc, ApplicationListInputs& inputs) {
    const XmlDocument::Node cdn = doc.SelectNodeImpl("/applications/cdn");
    const std::string secureCdn = ValueAt(doc, "/applications/cdn/secure");

    uint32_t count = 0;
    const XmlDocument::NodeVector applications = doc.SelectNodeList("/applications/application", &count);
    // Only the number is tested here. Whether the two required names are among the elements shows
    // in the final test, so a list of two with one of them missing passes this point and ends as
    // kParseFailed.
    if (count != 2 && count != 3) {
        YVM_LOG(
            50, kTag,
            "Inside parseApplicationInfoXML, Invalid number of application nodes in application info xml: %d",
            static_cast<int>(count));
        return kBadApplicationCount;
    }

    // The sum restarts for each list, otherwise a second parse on the same record would add to the
    // first one's total.
    totalAssetSize = 0;
    // A negative size counts as nothing; the sum stops at the largest value.
    auto AddAssetSize = [this](int64_t size) {
        if (size <= 0) return;
        const uint64_t add = static_cast<uint64_t>(size);
        // The room left is compared before adding, because unsigned addition would wrap. With a
        // total of UINT64_MAX - 5 and a size of 10, 10 exceeds the 5 left and the total becomes
        // UINT64_MAX instead of 4.
        totalAssetSize = add > UINT64_MAX - totalAssetSize ? UINT64_MAX : totalAssetSize + add;
    };
    // Sizes are added before the name is looked at, so packages of every application count,
    // including the log collector's when log collection is off.
    for (const XmlDocument::Node& application : applications) {
        XmlDocument appDoc;
        if (!ReparseNode(doc, application, appDoc,
                         "Inside parseApplicationInfoXML, Error in getting XML string of application node"))
            return kParseFailed;

        uint32_t setCount = 0;
        for (const XmlDocument::Node& packageSet :
             appDoc.SelectNodeList("/application/packageSets/packageSet", &setCount)) {
            // Each level becomes its own document so that the next absolute path sees one set,
            // then one package. Run on appDoc, a path through all sets would return the packages
            // of every set each time.
            XmlDocument setDoc;
            if (!ReparseNode(appDoc, packageSet, setDoc,
                             "Inside parseApplicationInfoXML, Error in getting XML string of packageSet"))
                return kParseFailed;
            uint32_t packageCount = 0;
            for (const XmlDocument::Node& package :
                 setDoc.SelectNodeList("/packageSet/packages/package", &packageCount)) {
                XmlDocument packageDoc;
                if (!ReparseNode(setDoc, package, packageDoc,
                                 "Inside parseApplicationInfoXML, Error in getting XML string of package"))
                    return kParseFailed;
                std::string size;
                // A package without a size fails the whole list, since the total would otherwise
                // be too small without notice.
                if (!packageDoc.SelectValue("/package/assetSize", size)) {
                    YVM_LOG(50, kTag,
                            "Inside parseApplicationInfoXML, package size tag not found in application xml");
                    return kParseFailed;
                }
                AddAssetSize(OOBEUtils::ParseNumber(size));
            }
        }

        std::string name;
        if (!appDoc.SelectValue("/application/name", name)) {
            YVM_LOG(50, kTag,
                    "Inside parseApplicationInfoXML, Application name tag not found in application xml");
            return kParseFailed;
        }
        if (name == "QWPXB") {
            // A missing node gives an empty string rather than an error here; the final test turns
            // an empty version or manifest URL into a failure.
            pxbVersion = ValueAt(appDoc, kPackageVersionPath);
            pxbManifestUrl = WithCdnPrefix(ValueAt(appDoc, kPackageManifestPath), secureCdn);
        } else if (name == "Lumaris") {
            XmlDocument::Node root;
            // The CDN element and the configured manifest URL are added before the document is
            // serialised below, so oqwApplicationXml carries both. Moved after ToString, they
            // would be lost. The CDN element is optional and is skipped when the list has none.
            if (appDoc.GetRootElement(root)) {
                XmlDocument::Node copy = cdn;
                if (copy) XmlDocument::AppendCopy(copy, root);
                XmlDocument::AppendTextElement("manifestUrl", inputs.manifestUrl, root);
            }
            appDoc.ToString(oqwApplicationXml);
            oqwVersion = ValueAt(appDoc, "/application/version");
            platform = ValueAt(appDoc, "/application/platform");
        } else if (name == "QWLCT" && inputs.lctEnabled) {
            // A log collector without a manifest URL doesn't fail the parse; it only turns the
            // feature off, which the context overload then passes on.
            if (!appDoc.SelectNode(kPackageManifestPath)) {
                YVM_LOG(50, kTag, "Inside parseApplicationInfoXML, Lct ManifestUrl not present");
                inputs.lctEnabled = false;
            } else {
                const std::string location = WithCdnPrefix(ValueAt(appDoc, kPackageManifestPath), secureCdn);
                // Calling an empty std::function throws, so callers that don't want the location
                // may leave the callback unset.
                if (inputs.setLogCollectorLocation) inputs.setLogCollectorLocation(location);
                YVM_LOG(10, kTag, "Inside parseApplicationInfoXML, Lct ManifestUrl: %s", location.c_str());
            }
        }
    }

    // The comparison is exact: a request for "macarm64" answered with "osx10" fails even if
    // everything else was found. It runs before the completeness test, so a mismatch is the error
    // that gets logged.
    if (inputs.requestedPlatform != platform) {
        YVM_LOG(50, kTag,
                "The requestedOQWPlatform(%s) is different from the receivedOQWPlatform(%s), showing error.",
                inputs.requestedPlatform.c_str(), platform.c_str());
        return kParseFailed;
    }
    // The desktop application's version is not part of this test; kParsed can come with an empty
    // oqwVersion.
    if (!pxbVersion.empty() && !pxbManifestUrl.empty() && !oqwApplicationXml.empty()) {
        YVM_LOG(10, kTag, "Parsing of applications xml recieved from server successful");
        return kParsed;
    }
    YVM_LOG(50, kTag, "QWPXB or Lumaris application info not present");
    return kParseFailed;
}

// Touches only the version and platform. Unlike the list parse it compares no platform and
// requires no node, so true means that the file loaded, not that either value was found.
bool OqwApplication::parseApplicationInfoXMLFromPath(const std::string& path) {
    YVM_LOG(10, kTag, "Parsing applications xml recieved from path:%s", path.c_str());
    XmlDocument doc;
    doc.Create();
    if (!doc.LoadFile(path)) {
        YVM_LOG(50, kTag, "Invalid/corrupt application info xml recieved");
        return false;
    }
    std::string value;
    if (doc.SelectValue("/application/version", value)) oqwVersion = value;
    value.clear();
    if (doc.SelectValue("/application/platform", value)) platform = value;
    YVM_LOG(10, kTag, "Parsing of applications xml recieved with %s on %s platform", oqwVersion.c_str(),
            platform.c_str());
    return true;
}
