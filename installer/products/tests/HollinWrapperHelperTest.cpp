/*
 * Tests the helper that loads the signed HollinWrapper library and carries messages between it and
 * the three managers. A double takes the library's place: it follows a JSON script found through
 * an environment variable and leaves a JSON record of what it was asked. Tests read that record
 * for the outgoing side and the fake host for what the managers made of the incoming side. The
 * library has to be placed, the script written and the receivers set before initialize, since
 * messages can arrive from then on.
 */
#include "installer/products/HollinWrapperHelper.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "installer/products/AsyncProductInstallManager.h"
#include "installer/products/ProductInstallManager.h"
#include "installer/products/QWDManager.h"
#include "installer/types/WorkflowTypes.h"
#include "installer/products/tests/FakeDesktopServiceHost.h"
#include "installer/products/tests/FakeWaitClock.h"
#include "installer/products/tests/MakerSigning.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace fs = std::filesystem;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

constexpr const char* kStatusTopic = "hollin.SuiteMessage.oqwx.apps.status";

// An omitted body becomes an empty string in the script, not a missing or null member.
Json::Value Message(const std::string& topic, const std::string& data = "") {
    Json::Value message(Json::objectValue);
    message["topic"] = topic;
    message["data"] = data;
    return message;
}

// The code PHSP equals host_.sap; the product manager drops a status that names another product.
std::string Status(const std::string& status, int percent) {
    return "<response><sapCode>PHSP</sapCode><status><command>install</command><status>" + status +
           "</status><totalProgressPercent>" + std::to_string(percent) + "</totalProgressPercent></status></response>";
}

// The managers hold on to host_, clock_ and *helper_, so these are declared before them and
// outlive them. profile_ comes before signing_, which writes its certificates into the profile's
// folder.
class HollinWrapperHelperTest : public ::testing::Test {
protected:
    HollinWrapperHelperTest() : signing_(profile_.Dir()) {
        // The trust file and the pinned anchor have to be in the profile before the helper checks
        // a signature, or even the maker's library would be refused.
        profile_.Update(signing_.ProfileKeys());
        library_ = HollinWrapperHelper::libraryPath();
        scriptPath_ = profile_.Dir() + "/hollin-script.json";
        recordPath_ = profile_.Dir() + "/hollin-record.json";
        // The script itself names the record file, so the double writes where Record reads.
        script_["record"] = recordPath_;
        ::setenv("LUMARIS_HOLLIN_SCRIPT", scriptPath_.c_str(), 1);
        host_.sap = "PHSP";
    }
    ~HollinWrapperHelperTest() override {
        // No message reaches the managers once they start to go.
        helper_->shutdown();
        ::unsetenv("LUMARIS_HOLLIN_SCRIPT");
    }

    // The double at the library's place, signed by cert (unsigned when null).
    void Place(const lumaris::testing::TestCertificate* cert, const char* double_ = LUMARIS_HOLLIN_DOUBLE) {
        MakeDirs(fs::path(library_).parent_path().string());
        // copy_file without an overwrite option throws when the target exists, so an earlier
        // double has to go first.
        fs::remove(library_);
        // A signature left by an earlier call would otherwise sit beside a library that this call
        // means to leave unsigned.
        fs::remove(library_ + ".sig");
        fs::copy_file(double_, library_);
        if (cert) MakerSigning::Sign(library_, *cert);
    }
    // A change to script_ has no effect on the double until it is written out here.
    void WriteScript() { WriteFile(scriptPath_, Json::writeString(Json::StreamWriterBuilder(), script_)); }
    // Parse errors are ignored: with no record file the result is a null value, whose members read
    // as empty text, false or size 0. A check for emptiness therefore needs another check that the
    // record exists.
    Json::Value Record() {
        Json::Value record;
        std::ifstream in(recordPath_);
        std::string errors;
        Json::parseFromStream(Json::CharReaderBuilder(), in, &record, &errors);
        return record;
    }
    void Wire(HollinWrapperHelper& helper) { helper.setReceivers(&async_, &qwd_, &product_); }

    ProfileScope profile_;
    MakerSigning signing_;
    ModuleLogCapture log_;
    std::string library_;
    std::string scriptPath_;
    std::string recordPath_;
    Json::Value script_{Json::objectValue};
    FakeDesktopServiceHost host_;
    FakeWaitClock clock_;
    // Declared before the managers: goes last, after they stopped sending.
    std::unique_ptr<HollinWrapperHelper> helper_ = std::make_unique<HollinWrapperHelper>();
    QWDManager qwd_{host_, clock_};
    ProductInstallManager product_{host_, *helper_, clock_};
    // Built without a host, so a test that sends it messages calls attach first.
    AsyncProductInstallManager async_;
};

TEST_F(HollinWrapperHelperTest, ProductInstallRunsThroughTheWrapper) {
    Place(&signing_.maker);
    // Sent by the double in answer to the registration: the acknowledgement, then 40 percent, then
    // the completion that ends the install.
    Json::Value replies(Json::arrayValue);
    replies.append(Message("hollin.SuiteMessage.oqwx.apps.registrationAck"));
    replies.append(Message(kStatusTopic, Status("inProgress", 40)));
    replies.append(Message(kStatusTopic, Status("Completed", 100)));
    script_["replies"]["hollin.SuiteMessage.oqwx.apps.registerForStatusMessages"] = replies;
    WriteScript();
    Wire(*helper_);

    ASSERT_TRUE(helper_->initialize());
    EXPECT_TRUE(helper_->initialize());
    EXPECT_TRUE(log_.Has(20, "Already initialized. return"));
    product_.registerWithAppBL();
    // The replies need not have been handled when registerWithAppBL returns, so the end state is
    // awaited.
    ASSERT_TRUE(host_.awaitChange([&] { return host_.state.load() == POST_PRODUCT_INSTALL; }));

    const Json::Value record = Record();
    EXPECT_EQ(record["client"].asString(), "QWDI");
    const Json::Value& sent = record["sent"];
    // The install needs just two messages: the registration, and the deregistration that follows
    // the completed status.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["topic"].asString(), "hollin.SuiteMessage.oqwx.apps.registerForStatusMessages");
    EXPECT_EQ(sent[1]["topic"].asString(), "hollin.SuiteMessage.oqwx.apps.deregisterForStatusMessages");
    for (const auto& message : sent) {
        ASSERT_TRUE(message["data"].isString());  // never a null text
        EXPECT_EQ(message["data"].asString(), "");
        EXPECT_EQ(message["destination"].asString(), "ODCS");
        EXPECT_EQ(message["fourth"].asString(), "");
        EXPECT_EQ(message["fifth"].asUInt64(), 0u);
    }
    EXPECT_EQ(host_.productProgress, (std::vector<int>{40, 100}));
    EXPECT_TRUE(log_.Has(30, "sending Msg to AppsBL hollin.SuiteMessage.oqwx.apps.registerForStatusMessages"));
    EXPECT_TRUE(log_.Has(10, "Msg received: hollin.SuiteMessage.oqwx.apps.registrationAck  !"));

    // The fixture's destructor shuts the helper down again, so a second call has to do no harm.
    helper_->shutdown();
    EXPECT_TRUE(Record()["closed"].asBool());
}

TEST_F(HollinWrapperHelperTest, TopicsAreMatchedWhole) {
    Place(&signing_.maker);
    host_.state = INSTALLING_ASYNC_PRODUCT;
    Json::Value onInit(Json::arrayValue);
    // A prefix and an extension of the status topic are not the status topic.
    onInit.append(Message("hollin.SuiteMessage.oqwx.apps.stat", Status("Completed", 100)));
    onInit.append(Message(std::string(kStatusTopic) + ".more", Status("Completed", 100)));
    onInit.append(Message("hollin.SuiteMessage.any.oqwx.app.ProductDeploymentEvent",
                          "<message><productCode>ASYNC</productCode><eventType>Progress</eventType>"
                          "<progress>50</progress></message>"));
    onInit.append(Message("hollin.SuiteMessage.any.oqwx.app.AppsUILoaded"));
    script_["onInit"] = onInit;
    WriteScript();
    // The onInit messages are not replies to anything sent and arrive on initialisation, so the
    // async manager needs its host, and the helper its receivers, before initialize.
    async_.attach(&host_, &qwd_, &product_);
    Wire(*helper_);

    ASSERT_TRUE(helper_->initialize());
    ASSERT_TRUE(host_.awaitChange([&] { return host_.state.load() == TERMINATE_PXB; }));
    // Handling a product status records the close button, so an empty list shows that neither
    // near-miss topic got through.
    EXPECT_TRUE(host_.closeButton.empty());
    // The 50 percent of the message reaches the view as 55: async progress is put on another
    // scale, while product progress is passed on as it came.
    EXPECT_EQ(host_.asyncProgress, (std::vector<int>{55}));
    EXPECT_TRUE(host_.appsLoaded.load());
}

// With both signer flags false the library stays unsigned; signedByMaker wins if both are set.
struct RefusalRow {
    const char* name;
    bool signedByMaker;
    bool signedByForeign;
    bool altered;
    mode_t folderMode;
};

// Each row spoils one condition and keeps the rest in order, so a refusal can be put down to that
// condition.
TEST_F(HollinWrapperHelperTest, OnlyTheMakersUnalteredLibraryIsLoaded) {
    WriteScript();
    const std::vector<RefusalRow> rows = {
        {"unsigned", false, false, false, 0755},
        {"foreign signer", false, true, false, 0755},
        {"altered after signing", true, false, true, 0755},
        {"folder others can write", true, false, false, 0777},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Place(row.signedByMaker ? &signing_.maker : row.signedByForeign ? &signing_.foreign : nullptr);
        // The added bytes are not covered by the signature, which stays beside the library
        // unchanged.
        if (row.altered) std::ofstream(library_, std::ios::app) << "tail";
        ::chmod(fs::path(library_).parent_path().c_str(), row.folderMode);
        // Without this the warning of the previous row would satisfy the check of this one.
        log_.Clear();
        // A fresh helper for each row, so no row depends on what an earlier attempt left behind.
        HollinWrapperHelper helper;
        EXPECT_FALSE(helper.initialize());
        EXPECT_FALSE(helper.isInitialized());
        EXPECT_FALSE(fs::exists(recordPath_));  // initializeHollin never ran
        bool warned = false;
        // Only the start of the text is compared, because the reason after it differs from row to
        // row.
        for (const auto& line : log_.All())
            warned |= line.level == 40 && line.message.rfind("Could not load library HollinWrapper.dylib : Error : ", 0) == 0;
        EXPECT_TRUE(warned);
        ::chmod(fs::path(library_).parent_path().c_str(), 0755);
    }
    // The same library signed by the maker loads.
    Place(&signing_.maker);
    // The counter-check: without it the refusals could as well come from a broken set-up.
    HollinWrapperHelper helper;
    EXPECT_TRUE(helper.initialize());
}

// Nothing is placed here. An absent library is an ordinary case and gives no level 40 line, unlike
// a library that is present but refused.
TEST_F(HollinWrapperHelperTest, MissingLibraryFailsQuietly) {
    EXPECT_FALSE(helper_->initialize());
    for (const auto& line : log_.All()) EXPECT_NE(line.level, 40) << line.message;
}

// The missing function is noticed before initializeHollin is called, so the double leaves no
// record.
TEST_F(HollinWrapperHelperTest, LibraryWithoutCloseFunctionFails) {
    Place(&signing_.maker, LUMARIS_HOLLIN_DOUBLE_NOCLOSE);
    WriteScript();
    EXPECT_FALSE(helper_->initialize());
    EXPECT_TRUE(log_.Has(50, "Could not get handle to HollinWrapper.dylib lib function closeHollin() !"));
    EXPECT_FALSE(fs::exists(recordPath_));
}

TEST_F(HollinWrapperHelperTest, RefusedRegistrationFailsAndCanBeRetried) {
    Place(&signing_.maker);
    script_["initResult"] = 3;
    WriteScript();
    EXPECT_FALSE(helper_->initialize());
    EXPECT_TRUE(log_.Has(50, "HollinWrapper.dylib lib function initializeHollin() returned error!"));
    // The double was reached and refused with its result 3. This also proves that the record
    // exists, which the size check below relies on.
    EXPECT_EQ(Record()["client"].asString(), "QWDI");
    // Sends before a successful initialisation go nowhere.
    helper_->sendMessage("hollin.SuiteMessage.oqwx.apps.deregisterForStatusMessages", "");
    EXPECT_EQ(Record()["sent"].size(), 0u);

    // The same helper tries again with the library still in place, so the failed attempt must not
    // leave it marked as initialised.
    script_["initResult"] = 0;
    WriteScript();
    EXPECT_TRUE(helper_->initialize());
}

}  // namespace
