/*
 * Checks what callers take from the IngestWrapper and ETSWrapper singletons: attributes and a
 * summary read from status XML, two separate start marks, and names for error codes. State set
 * through getInstance lasts until destroyInstance, so each test ends with that call and leaves the
 * next one a new instance.
 */
#include <gtest/gtest.h>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "testing/support/LogCapture.h"

TEST(IngestWrapper, VozStatusDataBecomesAttributes) {
    struct Row {
        const char* name;
        const char* xml;
        IngestWrapper::Attributes added;
        bool invalid;
        const char* summary;
    };
    // A param inside install_result and ets_params becomes an attribute with qwi. before its name,
    // even when install_result lies deeper. A param outside ets_params adds nothing and is no
    // error. The summary puts its separator after each pair, the last one too.
    const Row rows[] = {
        {"parameters",
         "<install_result><status>0</status><ets_params><param name=\"packages\">2</param>"
         "<param name=\"reason\">none</param></ets_params></install_result>",
         {{"qwi.packages", "2"}, {"qwi.reason", "none"}, {"keep", "1"}},
         false,
         "qwi.packages : 2 {{|}} qwi.reason : none {{|}} "},
        {"nested deeper",
         "<root><install_result><ets_params><param name=\"a\">b</param></ets_params></install_result></root>",
         {{"qwi.a", "b"}, {"keep", "1"}},
         false,
         "qwi.a : b {{|}} "},
        {"elsewhere", "<install_result><param name=\"a\">b</param></install_result>", {{"keep", "1"}}, false, ""},
        {"not XML", "<install_result><ets_params>", {{"keep", "1"}}, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::LogCapture log;
        IngestWrapper::Attributes extra{{"keep", "1"}};
        // Neither output starts empty: the attribute keep must survive, while the old summary must
        // go, even when the XML is refused.
        std::string summary = "old";
        EXPECT_EQ(IngestWrapper::getInstance()->addVOZStatusData(row.xml, extra, summary), !row.invalid);
        EXPECT_EQ(extra, row.added);
        EXPECT_EQ(summary, row.summary);
        EXPECT_TRUE(log.Has(std::string("Inside addVOZStatusData | VOZStatusXML: ") + row.xml));
        EXPECT_EQ(log.Has("Inside addVOZStatusData | Invalid XML"), row.invalid);
    }
    IngestWrapper::destroyInstance();
}

TEST(IngestWrapper, StartMarksBeginClear) {
    IngestWrapper::destroyInstance();
    IngestWrapper* ingest = IngestWrapper::getInstance();
    EXPECT_FALSE(ingest->isDownloadStartReported());
    EXPECT_FALSE(ingest->isInstallStartReported());
    ingest->setInstallStartReported(true);
    EXPECT_TRUE(ingest->isInstallStartReported());
    EXPECT_FALSE(ingest->isDownloadStartReported());
    IngestWrapper::destroyInstance();
    // A new instance must not inherit the mark set on the destroyed one.
    EXPECT_FALSE(IngestWrapper::getInstance()->isInstallStartReported());
    IngestWrapper::destroyInstance();
}

TEST(ETSWrapper, ErrorNames) {
    std::string name = "unchanged";
    EXPECT_TRUE(ETSWrapper::getInstance()->getErrorName(201, name));
    EXPECT_EQ(name, "VOZ_STATUS_DOWNLOAD_ERROR");
    EXPECT_TRUE(ETSWrapper::getInstance()->getErrorName(-20, name));
    EXPECT_EQ(name, "ERROR_WRITE_PERMISSION");
    // Set back so that codes without a name can be seen to leave the caller's text alone.
    name = "unchanged";
    EXPECT_FALSE(ETSWrapper::getInstance()->getErrorName(0, name));
    EXPECT_FALSE(ETSWrapper::getInstance()->getErrorName(215, name));
    EXPECT_EQ(name, "unchanged");
    ETSWrapper::destroyInstance();
}
