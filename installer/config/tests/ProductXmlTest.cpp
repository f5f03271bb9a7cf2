/*
 * Checks how ConfigXml turns its settings and the answers of a ProductXmlInputs object into the
 * product description file: which elements appear, in what order and with what text, and how the
 * file is put on disk. The fixture connects a ConfigXml to fake inputs and records its log lines
 * in a global list that is emptied before each test. A test sets values or flags and creates the
 * file, often through Write, which loads it back for the checks on names and texts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "foundation/XmlDocument.h"
#include "installer/config/ConfigXml.h"
#include "installer/config/ModuleLog.h"
#include "installer/config/ProductXmlInputs.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

// Global because the log function is a plain pointer and cannot carry an object. No lock guards
// it, so the code under test must log from one thread.
std::vector<std::pair<int32_t, std::string>> gLines;

int RecordLine(int32_t level, const char*, const char* className, const char*, const char*,
               const char* format, ...) {
    char buf[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // Lines of other classes are dropped. A null class name is replaced first, since a std::string
    // must not be built from a null pointer.
    if (std::string(className ? className : "") == "ConfigXml") gLines.emplace_back(level, buf);
    return 0;
}

bool Logged(int32_t level, const std::string& message) {
    for (const auto& [l, m] : gLines) {
        if (l == level && m == message) return true;
    }
    return false;
}

// The defaults describe a fresh install whose description has not been passed on yet; a test sets
// just the fields it is about.
struct FakeInputs : ProductXmlInputs {
    bool passed = false;
    bool launchQwd = false;
    bool launchOds = false;
    bool skipDialog = false;
    std::vector<std::string> refs;
    bool update = false;

    bool isProductInfoXMLPassed() const override { return passed; }
    bool isWorkflowInLaunchQwd() const override { return launchQwd; }
    bool isWorkflowInLaunchOds() const override { return launchOds; }
    bool shouldSkipTranslatedAppDialog() const override { return skipDialog; }
    std::vector<std::string> getRefProductList() const override { return refs; }
    bool isUpdate() const override { return update; }
};

class ProductXmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = g_moduleLogFunction;
        g_moduleLogFunction = &RecordLine;
        gLines.clear();
        // The config keeps the pointer and asks again at each createProductXml, so a test can
        // change inputs_ between two writes.
        config_.setProductXmlInputs(&inputs_);
        // A fixed GUID makes the output predictable; without one, createProductXml generates its
        // own.
        config_.setContextGuid("G-1", "false");
    }
    void TearDown() override { g_moduleLogFunction = previous_; }

    // The names of the root's children, in order, and the document.
    std::vector<std::string> Write(bool addActionList = true, bool addSapCode = true) {
        EXPECT_TRUE(config_.createProductXml(path_, addActionList, addSapCode));
        XmlDocument doc;
        doc.Create();
        EXPECT_TRUE(doc.LoadFile(path_));
        XmlDocument::Node root;
        EXPECT_TRUE(doc.GetRootElement(root));
        EXPECT_STREQ(root.name(), "product_info");
        std::vector<std::string> names;
        for (XmlDocument::Node child : root.children())
            names.push_back(child.name());
        // Replaced by each call, so texts_ describes the latest file and not an earlier one.
        texts_ = XmlDocument::GetChildTextMap(root);
        return names;
    }

    ProfileScope profile_;
    TempDir dir_;
    // Built from dir_, so it has to be declared after it.
    std::string path_ = dir_ / "productInfo.xml";
    // Declared before config_, so the object outlives the config that points to it.
    FakeInputs inputs_;
    ConfigXml config_;
    XmlDocument::TextMap texts_;
    ModuleLogFunction previous_ = nullptr;
};

using Names = std::vector<std::string>;

}  // namespace

// Compares the whole file byte for byte, which fixes element order, tabs and the final newline.
// Several values change on the way: "abc" becomes "ABC", "Com" and "Org" gain ":QWI" while "Svc"
// does not, and the ampersand is escaped again.
TEST_F(ProductXmlTest, FullDocument) {
    ASSERT_TRUE(config_.initWithXmlString(
        "<config><sapCode>abc</sapCode><additionalProducts>X,Y</additionalProducts><actionList>install</"
        "actionList>"
        "<locale>de_DE</locale><context_params>a=b&amp;c</context_params><userGuid>U1</userGuid>"
        "<contextComName>Com</contextComName><contextSvcName>Svc</contextSvcName><contextOrigin>Org</"
        "contextOrigin>"
        "<context_guid>G-1</context_guid></config>"));
    inputs_.skipDialog = true;
    inputs_.refs = {"R1", "R2"};
    inputs_.update = true;
    ASSERT_TRUE(config_.createProductXml(path_, true, true));
    const std::string expected =
        "<?xml version=\"1.0\"?>\n"
        "<product_info>\n"
        "\t<SAPCode>ABC</SAPCode>\n"
        "\t<skipTranslatedAppDialog>true</skipTranslatedAppDialog>\n"
        "\t<additionalProducts>X,Y</additionalProducts>\n"
        "\t<refProductList>\n"
        "\t\t<refProduct>R1</refProduct>\n"
        "\t\t<refProduct>R2</refProduct>\n"
        "\t</refProductList>\n"
        "\t<actionList>install</actionList>\n"
        "\t<locale>de_DE</locale>\n"
        "\t<context_guid>G-1</context_guid>\n"
        "\t<context_params>a=b&amp;c</context_params>\n"
        "\t<context_user_guid>U1</context_user_guid>\n"
        "\t<context_com_name>Com:QWI</context_com_name>\n"
        "\t<context_svc_name>Svc</context_svc_name>\n"
        "\t<context_origin>Org:QWI</context_origin>\n"
        "\t<context_qwd_installation_mode>update</context_qwd_installation_mode>\n"
        "\t<showCME>true</showCME>\n"
        "</product_info>\n";
    EXPECT_EQ(ReadFile(path_), expected);
    EXPECT_TRUE(Logged(30, "Inside createProductXml. addActionList(1) addSapCode(1)"));
    EXPECT_TRUE(Logged(30, "Inside createProductXml. Adding params for QWD UI"));
    // This log line carries the whole document, so it is recognised by its beginning and one
    // element instead of an exact match.
    bool dataLogged = false;
    for (const auto& [level, message] : gLines) {
        dataLogged |= level == 30 &&
                      message.rfind("Inside createProductXml. ProductXml data : <?xml", 0) == 0 &&
                      message.find("<SAPCode>ABC</SAPCode>") != std::string::npos;
    }
    EXPECT_TRUE(dataLogged);
}

// Shows which elements do not depend on a value: locale, context_params and the reference list are
// written even when empty, while the user GUID and the service name are left out. With no name to
// join, "QWI" stands alone without the colon.
TEST_F(ProductXmlTest, MinimalDocumentUsesDefaults) {
    EXPECT_EQ(Write(false, false),
              (Names{"refProductList", "locale", "context_guid", "context_params", "context_com_name",
                     "context_origin", "context_qwd_installation_mode", "showCME"}));
    EXPECT_EQ(texts_["refProductList"], "");
    EXPECT_EQ(texts_["locale"], "");
    EXPECT_EQ(texts_["context_com_name"], "QWI");
    EXPECT_EQ(texts_["context_origin"], "QWI");
    EXPECT_EQ(texts_["context_qwd_installation_mode"], "fresh");
    EXPECT_EQ(texts_["showCME"], "true");
    EXPECT_TRUE(Logged(30, "Inside createProductXml. addActionList(0) addSapCode(0)"));
}

// For the ABC rows the code is left out in one case, when the description was passed, the in-app
// value is "true" and the workflow is in launch QWD, all at once. The three rows after that case
// each turn one condition off, and the code returns. The "kkzu" row meets all three and still
// writes its secondary code, so they do not matter there; its lower-case spelling shows that case
// does not count.
TEST_F(ProductXmlTest, ProductCodeElements) {
    struct Row {
        const char* sapCode;
        const char* secondary;
        bool passed;
        const char* inApp;
        bool launchQwd;
        Names expectedFirst;  // children before refProductList
    } rows[] = {
        // Desktop-application-only installs write the secondary code, if any.
        {"KQWQ", "", false, "", false, {}},
        {"KQWQ", "PHSP", false, "", false, {"SAPCode"}},
        {"kkzu", "PHSP", true, "true", true, {"SAPCode"}},
        // Otherwise the product code, unless the description already went to an in-app launch.
        {"ABC", "PHSP", false, "", false, {"SAPCode", "additionalProducts"}},
        {"ABC", "", true, "true", true, {}},
        {"ABC", "", false, "true", true, {"SAPCode", "additionalProducts"}},
        {"ABC", "", true, "false", true, {"SAPCode", "additionalProducts"}},
        {"ABC", "", true, "true", false, {"SAPCode", "additionalProducts"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.sapCode) + "/" + row.secondary + "/" + std::to_string(row.passed) + "/" +
                     row.inApp + "/" + std::to_string(row.launchQwd));
        // A new config for each row keeps values from carrying over to the next.
        ConfigXml config;
        config.setValue("sapCode", row.sapCode);
        config.setValue("secondarySapCode", row.secondary);
        config.setValue("additionalProducts", "X");
        config.setValue("isInAppInstaller", row.inApp);
        FakeInputs inputs;
        inputs.passed = row.passed;
        inputs.launchQwd = row.launchQwd;
        config.setProductXmlInputs(&inputs);
        ASSERT_TRUE(config.createProductXml(path_, false, true));
        XmlDocument doc;
        doc.Create();
        ASSERT_TRUE(doc.LoadFile(path_));
        XmlDocument::Node root;
        ASSERT_TRUE(doc.GetRootElement(root));
        Names first;
        for (XmlDocument::Node child : root.children()) {
            // The reference list marks the end of the elements under test. It is present in each
            // row because launchOds keeps its default of false.
            if (std::string(child.name()) == "refProductList") break;
            first.push_back(child.name());
        }
        EXPECT_EQ(first, row.expectedFirst);
        const std::string code = XmlDocument::GetChildTextMap(root)["SAPCode"];
        if (!row.expectedFirst.empty()) {
            // Where the product install is skipped and a secondary code is set, that code is
            // expected, for example PHSP for KQWQ. In the remaining rows that write a code it is
            // ABC.
            EXPECT_EQ(code, *row.secondary && config.shouldSkipProductInstall() ? row.secondary : "ABC");
        }
    }
}

TEST_F(ProductXmlTest, SkipDialogOnlyWithTheProductCode) {
    inputs_.skipDialog = true;
    config_.setValue("sapCode", "ABC");
    // Position 0 holds the product code, so the dialog element comes right after it. Without the
    // code the file starts with the reference list, although skipDialog is still set.
    EXPECT_EQ(Write(false, true)[1], "skipTranslatedAppDialog");
    EXPECT_EQ(Write(false, false)[0], "refProductList");
}

// The value is set for both writes, so the argument alone decides whether the element appears.
TEST_F(ProductXmlTest, ActionListOnlyWhenAsked) {
    config_.setValue("actionList", "install");
    Names names = Write(false, false);
    EXPECT_EQ(std::count(names.begin(), names.end(), "actionList"), 0);
    names = Write(true, false);
    EXPECT_EQ(std::count(names.begin(), names.end(), "actionList"), 1);
    EXPECT_EQ(texts_["actionList"], "install");
}

TEST_F(ProductXmlTest, ReferenceListExceptInLaunchOds) {
    inputs_.launchOds = true;
    inputs_.refs = {"R1"};
    Names names = Write();
    EXPECT_EQ(std::count(names.begin(), names.end(), "refProductList"), 0);
    // Checked before the next Write, which does log this line; the recorded lines are not cleared
    // between writes.
    EXPECT_FALSE(Logged(30, "Inside createProductXml. Adding params for QWD UI"));
    inputs_.launchOds = false;
    // An empty list still gets its element, so the workflow decides here and not the number of
    // products.
    inputs_.refs.clear();
    names = Write();
    EXPECT_EQ(std::count(names.begin(), names.end(), "refProductList"), 1);
}

// The element needs both a value and a description that has not been passed on yet. Each half is
// taken away in turn, and passed is reset in between so that the last write depends on the empty
// value alone.
TEST_F(ProductXmlTest, UserGuidOnlyBeforeTheFirstLaunch) {
    config_.setValue("userGuid", "U1");
    Names names = Write();
    EXPECT_EQ(texts_["context_user_guid"], "U1");
    inputs_.passed = true;
    names = Write();
    EXPECT_EQ(std::count(names.begin(), names.end(), "context_user_guid"), 0);
    inputs_.passed = false;
    config_.setValue("userGuid", "");
    names = Write();
    EXPECT_EQ(std::count(names.begin(), names.end(), "context_user_guid"), 0);
}

TEST_F(ProductXmlTest, GeneratedContextGuidIsKept) {
    // The fixture's config already has a GUID from SetUp, so a new one is needed to make
    // createProductXml generate it.
    ConfigXml config;
    ASSERT_TRUE(config.createProductXml(path_, false, false));
    XmlDocument doc;
    doc.Create();
    ASSERT_TRUE(doc.LoadFile(path_));
    std::string written;
    ASSERT_TRUE(doc.SelectValue("/product_info/context_guid", written));
    // A GUID in text form has 32 hexadecimal digits and four hyphens, 36 characters without
    // braces.
    EXPECT_EQ(written.size(), 36u);
    EXPECT_EQ(written.find_first_of("{}"), std::string::npos);
    std::string generated;
    // Asking afterwards returns the GUID that was written, not a new one, and the out parameter
    // tells that it was generated.
    EXPECT_EQ(config.getContextGuid(generated), written);
    EXPECT_EQ(generated, "true");
}

TEST_F(ProductXmlTest, InstallationMode) {
    Write();
    EXPECT_EQ(texts_["context_qwd_installation_mode"], "fresh");
    inputs_.update = true;
    Write();
    EXPECT_EQ(texts_["context_qwd_installation_mode"], "update");
}

// Writing through the link would overwrite the victim file. The link itself has to give way to a
// new regular file, and the victim keeps its text.
TEST_F(ProductXmlTest, LinkAtThePathIsReplacedByAFile) {
    const std::string victim = dir_ / "victim";
    WriteFile(victim, "keep");
    ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
    Write();
    struct stat st {};
    // lstat looks at the path itself; stat would follow a leftover link and report the regular
    // file behind it.
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(victim), "keep");
}

// Here the folder part of the path is the link, not the file name. The write is refused instead of
// following it, and the last check makes sure that nothing landed in the real folder.
TEST_F(ProductXmlTest, LinkedFolderIsRefused) {
    MakeDirs(dir_ / "real");
    ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "via").c_str()), 0);
    const std::string path = dir_ / "via/productInfo.xml";
    EXPECT_FALSE(config_.createProductXml(path, false, false));
    EXPECT_TRUE(Logged(40, "Could not write xml at path=\"" + path + "\""));
    EXPECT_NE(::access((dir_ / "real/productInfo.xml").c_str(), F_OK), 0);
}

// The parent folder is not created on demand; the caller must have made it.
TEST_F(ProductXmlTest, MissingFolderFails) {
    const std::string path = dir_ / "missing/productInfo.xml";
    EXPECT_FALSE(config_.createProductXml(path, false, false));
    EXPECT_TRUE(Logged(40, "Could not write xml at path=\"" + path + "\""));
}

TEST_F(ProductXmlTest, FileIsReadableByAllWritableByItsOwner) {
    Write();
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits, so
    // none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Changing a file's owner needs root. The skip ends the test here for other users, after the
    // mode has already been checked.
    if (geteuid() != 0) GTEST_SKIP() << "giving the file to the console user needs root";
    EXPECT_EQ(st.st_uid, 1000u);  // the profile's console user
    EXPECT_EQ(st.st_gid, 1000u);
}
