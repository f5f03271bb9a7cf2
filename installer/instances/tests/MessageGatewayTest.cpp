// The gateway's packets: what each received packet does, and the bodies it sends.
#include "installer/instances/MessageGateway.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "installer/app/ContextServices.h"
#include "installer/types/WorkflowRecords.h"
#include "installer/signin/UserProfile.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"

namespace {

// The accessor goes through the context on every call, so after a test puts a new gateway into the
// context, the same call reaches the new one.
class MessageGatewayPackets : public WorkflowTest {
protected:
    MessageGateway& gateway() { return *ctx_->messageGateway; }
    std::vector<SentPacket> sent() { return packets(); }
};

// The flags are all written as "true" except enableLCT, whose upper-case "TRUE" is there to show
// that the comparison is case-sensitive.
constexpr const char* kFullInit =
    "<?xml version=\"1.0\"?><init><tempLocation>/t</tempLocation><installHelperPipeName>helper-pipe"
    "</installHelperPipeName><sessionId>session-1</sessionId><isEDTWorkflow>true</isEDTWorkflow>"
    "<oqwVersion>5.2.1</oqwVersion><userGuid>U1</userGuid><userServiceLevel>L1</userServiceLevel>"
    "<userServiceCode>C1</userServiceCode><countryCode>DE</countryCode><contextGUID>{G-1}</contextGUID>"
    "<contextInit>true</contextInit><enableLCT>TRUE</enableLCT><precheckLctConsent>true</precheckLctConsent>"
    "<lctErrorCodeList>1,2</lctErrorCodeList><vcRedistHandlingDisable>true</vcRedistHandlingDisable></init>";

// All rows share one context and one gateway and must run in this order, because later rows check
// what earlier ones left behind. The second init, for example, expects version 5.2.1 and the pipe
// name from the first, and the ignored init expects the session "s2" from the second.
TEST_F(MessageGatewayPackets, EachPacketDoesItsPart) {
    // The block and the progress record go through the production encoders, so these rows check
    // that encoding and decoding agree. Only the state is changed from the initial block, and 55
    // is the value the progress row looks for.
    WorkflowStateBlock block = InitialStateBlock();
    block.state = DOWNLOAD_AND_LOAD_VOZ;
    const std::string blockText = EncodeStateBlock(block, "");
    const std::string progressText = EncodeProgressRecord({3, 4, 55});

    // The child flag is put into the context before the packet is handled, keepsConnection is the
    // result expected from handlePacket, and check runs straight after it, before the next row can
    // change the shared state.
    struct Row {
        const char* what;
        bool child;
        uint32_t id;
        std::string body;
        bool keepsConnection;
        std::function<void()> check;
    };
    const Row rows[] = {
        {"init in the child", true, 1, kFullInit, true,
         [&] {
             EXPECT_EQ(ctx_->connectionGuid, "helper-pipe");
             EXPECT_EQ(ctx_->instanceGuid, "session-1");
             EXPECT_EQ(ctx_->edtWorkflow, "true");
             EXPECT_EQ(ctx_->getTargetAppVersion(), "5.2.1");
             EXPECT_EQ(ETSWrapper::getInstance()->userGuid(), "U1");
             EXPECT_EQ(ETSWrapper::getInstance()->countryCode(), "DE");
             // One init packet has to supply both analytics wrappers, so the same user values are
             // looked up in each of them.
             const auto user = IngestWrapper::getInstance()->userData();
             EXPECT_EQ(user.guid, "U1");
             EXPECT_EQ(user.serviceLevel, "L1");
             EXPECT_EQ(user.serviceCode, "C1");
             EXPECT_EQ(user.countryCode, "DE");
             // The packet's GUID must be what comes back here.
             std::string generated;
             EXPECT_EQ(ctx_->config.getContextGuid(generated), "{G-1}");
             EXPECT_FALSE(ctx_->featuresData->lctEnabled.load());  // "TRUE" is not "true"
             EXPECT_TRUE(ctx_->featuresData->lctPrecheckEnabled.load());
             // The list is kept as the text that arrived, not split into numbers.
             EXPECT_EQ(ctx_->featuresData->lctErrorCodeList(), "1,2");
             EXPECT_TRUE(ctx_->featuresData->vcRedistHandlingDisabled.load());
         }},
        {"init without a version keeps the version", true, 1, "<init><sessionId>s2</sessionId></init>", true,
         [&] {
             // Elements missing from an init leave their values alone: the session changes to
             // "s2", while the version and the pipe name stay as the first row set them.
             EXPECT_EQ(ctx_->getTargetAppVersion(), "5.2.1");
             EXPECT_EQ(ctx_->instanceGuid, "s2");
             EXPECT_EQ(ctx_->connectionGuid, "helper-pipe");
         }},
        {"init in the user instance is ignored", false, 1, "<init><sessionId>s3</sessionId></init>", true,
         [&] { EXPECT_EQ(ctx_->instanceGuid, "s2"); }},
        {"view message from the page", false, 2, "<msg><message>pageSaid</message><data>{\"a\":1}</data></msg>",
         true,
         [&] {
             // The assertion guards the back() calls below. It leaves only this lambda, so the
             // remaining rows still run.
             ASSERT_FALSE(view_->messages().empty());
             EXPECT_EQ(view_->messages().back().name, "pageSaid");
             EXPECT_EQ(view_->messages().back().data, "{\"a\":1}");
             EXPECT_TRUE(view_->messages().back().fromView);
         }},
        {"view message to the page", false, 3, "<msg><message>showIt</message><data>{}</data></msg>", true,
         [&] { EXPECT_EQ(view_->lastData("showIt"), "{}"); }},
        {"state block", false, 6, blockText, true, [&] { EXPECT_EQ(wf().getState(), DOWNLOAD_AND_LOAD_VOZ); }},
        {"proxy data", true, 7,
         "<proxydata><username>pu</username><password>pw-secret</password><remember>true</remember></proxydata>",
         true,
         [&] {
             // The user name is passed on to the context, both wrappers and the page. The page's
             // message holds "pu" alone, without the password.
             EXPECT_EQ(ctx_->getProxyUser(), "pu");
             EXPECT_EQ(ctx_->getProxyPassword(), "pw-secret");
             EXPECT_TRUE(ctx_->rememberProxyCredentials.load());
             EXPECT_EQ(IngestWrapper::getInstance()->proxyUser(), "pu");
             EXPECT_EQ(ETSWrapper::getInstance()->proxyUser(), "pu");
             EXPECT_EQ(view_->lastData("setProxyCredentials"), "pu");
         }},
        {"proxy data without remember", true, 7, "<proxydata/>", true,
         [&] {
             // A missing user name keeps the old one, but a missing remember element counts as
             // false and clears the flag set by the row before.
             EXPECT_EQ(ctx_->getProxyUser(), "pu");
             EXPECT_FALSE(ctx_->rememberProxyCredentials.load());
         }},
        {"progress", false, 8, progressText, true, [&] { EXPECT_EQ(wf().progressRecord().progress, 55u); }},
        {"version", false, 9, "6.0.0", true, [&] { EXPECT_EQ(ctx_->getTargetAppVersion(), "6.0.0"); }},
        {"log collector location", false, 16, "https://127.0.0.1:1/lct", true,
         [&] { EXPECT_EQ(ctx_->featuresData->lctLocation(), "https://127.0.0.1:1/lct"); }},
        {"empty location changes nothing", false, 16, "", true,
         [&] { EXPECT_EQ(ctx_->featuresData->lctLocation(), "https://127.0.0.1:1/lct"); }},
        {"start log collection", false, 17, "lct-data", true,
         [&] {
             // The packet's text becomes the handler's error code. The collection has to be waited
             // for before the page's messages are counted, since it may still be running when
             // handlePacket returns.
             LctWorkflowHandler* lct = ctx_->getLctWorkflowHandler();
             EXPECT_EQ(lct->errorCode(), "lct-data");
             lct->waitForCollection();
             EXPECT_EQ(view_->count("showLCTProgress"), 1);
         }},
        {"unknown id", false, 12, "x", true, [&] {}},
        {"terminate", false, 4, "Pipe is closed on other end or is invalid", false,
         [&] {
             // The text of the terminate packet is not used as the reason as it stands; the
             // gateway reports its own short code for it.
             EXPECT_EQ(gateway().connectionState(), kGatewayInactive);
             EXPECT_EQ(gateway().inactivityReason(), "-commBridgeIPCFailed");
         }},
        {"invalid parent", false, 5, "", false,
         [&] { EXPECT_EQ(gateway().inactivityReason(), "-commBridgeIPCFailed"); }},
    };
    // The capture has to exist before the first packet, because the log checks after the loop
    // cover all rows together.
    ModuleLogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ctx_->isElevatedChild = row.child;
        // Each row starts from a connected gateway. Without this the "invalid parent" row would
        // begin in the inactive state that "terminate" leaves.
        gateway().setConnectionState(kGatewayConnected);
        CommBridgeMessage packet;
        // The row's number goes into the type, which is what selects the handling; the id is the
        // same for all packets and plays no part in the choice.
        packet.type = row.id;
        packet.id = 0xFFFF;
        packet.data = row.body;
        EXPECT_EQ(gateway().handlePacket(packet), row.keepsConnection);
        row.check();
    }
    // An unknown type is only logged: its row also expects the connection to be kept.
    EXPECT_TRUE(log.Has(30, "Unhandled IPC message: 12"));
    EXPECT_TRUE(log.Has(30, "Message received from other viewMediator: 'pageSaid' fromView:1"));
    // The proxy packet was handled while the capture ran, so this would catch its password in any
    // captured line.
    for (const auto& line : log.All())
        EXPECT_EQ(line.message.find("pw-secret"), std::string::npos) << line.message;
}

// The bodies are compared as whole strings, so a change in element order, escaping or the XML
// declaration fails here even if the receiving side could still read it.
TEST_F(MessageGatewayPackets, SentBodies) {
    ctx_->connectionGuid = "helper-pipe";
    ctx_->instanceGuid = "session-1";
    ctx_->edtWorkflow = "false";
    lumaris::testing::SignedInUser user;
    // Only the part before the "@" is sent: the expected userGuid is "U1".
    user.userId = "U1@OrvexID";
    user.countryCode = "DE";
    // Empty values still produce their elements, so the init body has an empty userServiceLevel
    // and userServiceCode instead of leaving them out.
    user.serviceLevel = user.serviceCode = "";
    signInLocally(user);
    ctx_->config.setContextGuid("{G}", "false");
    ctx_->featuresData->lctEnabled = true;
    ctx_->featuresData->lctPrecheckEnabled = false;  // on by default
    ctx_->setProxyCredentials("pu", "pw-secret");
    ModuleLogCapture log;

    EXPECT_EQ(gateway().sendInitPacket(), 0);
    // The last argument picks the packet type: true sends type 2, a message that came from the
    // page, and false sends type 3, one meant for the page.
    gateway().sendMessageToOtherViewMediator("pageSaid", "{\"k\":\"<&>\"}", true);
    gateway().sendMessageToOtherViewMediator("showIt", "{}", false);
    gateway().sendProxyData();
    gateway().sendOqwVersion("5.2.1");

    const auto packets = sent();
    // The indexes below depend on this count, so the test stops here if a packet is missing or
    // extra.
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[0].id, 1u);
    // The temporary folder can differ from run to run, so it is taken from the context. The
    // expected init has no oqwVersion element; here the version travels later, in its own packet.
    const std::string temp = ctx_->getTempLocation();
    EXPECT_EQ(packets[0].body,
              "<?xml version=\"1.0\"?><init><tempLocation>" + temp +
                  "</tempLocation><installHelperPipeName>helper-pipe</installHelperPipeName><sessionId>session-1"
                  "</sessionId><isEDTWorkflow>false</isEDTWorkflow><userGuid>U1</userGuid><userServiceLevel></userServiceLevel>"
                  "<userServiceCode></userServiceCode><countryCode>DE</countryCode><contextGUID>{G}</contextGUID><contextInit>false"
                  "</contextInit><enableLCT>true</enableLCT><precheckLctConsent>false</precheckLctConsent>"
                  "<lctErrorCodeList></lctErrorCodeList><vcRedistHandlingDisable>false</vcRedistHandlingDisable></init>");
    EXPECT_EQ(packets[1].id, 2u);
    // The data is escaped as XML text: "<&>" becomes "&lt;&amp;&gt;", while the JSON quotes stay
    // as they are.
    EXPECT_EQ(packets[1].body,
              "<?xml version=\"1.0\"?><msg><message>pageSaid</message><data>{\"k\":\"&lt;&amp;&gt;\"}</data></msg>");
    EXPECT_EQ(packets[2].id, 3u);
    EXPECT_EQ(packets[3].id, 7u);
    EXPECT_EQ(packets[3].body,
              "<?xml version=\"1.0\"?><proxydata><username>pu</username><password>pw-secret</password><remember>"
              "false</remember></proxydata>");
    // The version is sent as bare text without XML, and afterwards it is also the context's target
    // version.
    EXPECT_EQ(packets[4].id, 9u);
    EXPECT_EQ(packets[4].body, "5.2.1");
    EXPECT_EQ(ctx_->getTargetAppVersion(), "5.2.1");
    for (const auto& line : log.All())
        EXPECT_EQ(line.message.find("pw-secret"), std::string::npos) << line.message;

    // The child sends no init packet; without a sink and not initialised nothing is sent.
    ctx_->isElevatedChild = true;
    // A result of 0 does not prove that a packet went out: in the child the call succeeds, yet the
    // count stays at five.
    EXPECT_EQ(gateway().sendInitPacket(), 0);
    EXPECT_EQ(sent().size(), 5u);
    gateway().setPacketSink(nullptr);
    EXPECT_EQ(gateway().sendPacket(9, "x"), -4);
}

// Types come in the order of submission and add up over a test, so later checks look at the end of
// the list and not at its whole content.
std::vector<std::string> EtsEventTypes() {
    std::vector<std::string> types;
    for (const auto& e : ETSWrapper::getInstance()->submittedEvents())
        types.push_back(e.at("eventType"));
    return types;
}

// The branches run one after another on the same context, and each changes only the flags it
// needs. The administrator flag set for the second branch, for instance, still holds in the third.
TEST_F(MessageGatewayPackets, InitialisationBranches) {
    ModuleLogCapture log;
    // A child without administrator rights.
    ctx_->isElevatedChild = true;
    ctx_->isAdmin = false;
    EXPECT_FALSE(gateway().InitMessageGateway(ctx_->arguments));
    EXPECT_TRUE(log.Has(50, "Not admin and child process. Error case."));
    EXPECT_EQ(EtsEventTypes(), std::vector<std::string>{"pxb-init-failure"});
    auto ingest = IngestWrapper::getInstance()->sentEvents();
    ASSERT_EQ(ingest.size(), 1u);
    EXPECT_EQ(ingest[0].at("event.subcategory"), "Elevation+SSO");
    EXPECT_EQ(ingest[0].at("event.error_desc"), "not-admin-and-child");
    EXPECT_EQ(ingest[0].at("event.error_code"), "1");

    // An administrator child whose peer never opens its end.
    const char* argv[] = {"Install", "--pipename=gw-test"};
    ASSERT_TRUE(ctx_->arguments.Parse(2, argv));
    // The temporary folders are made under the profile's own root, and the second gets the usual
    // mode of such a folder: writable by everyone, with the sticky bit.
    std::filesystem::create_directories(profile_.Root() + "/tmp");
    std::filesystem::create_directories(profile_.Root() + "/private/tmp");
    ::chmod((profile_.Root() + "/private/tmp").c_str(), 01777);
    ctx_->isAdmin = true;
    MessageGatewayTiming timing;
    // No peer will come, so a zero timeout makes the connection fail at once.
    timing.connectTimeoutMs = 0;
    gateway().setTiming(timing);
    // Initialisation succeeds although the connection does not. The failure shows only in the
    // state and the reason, which may be read only after waitForIPCChannel.
    EXPECT_TRUE(gateway().InitMessageGateway(ctx_->arguments));
    gateway().waitForIPCChannel();
    EXPECT_EQ(gateway().pipeName(), "gw-test");
    EXPECT_EQ(gateway().connectionState(), kGatewayInactive);
    EXPECT_EQ(gateway().inactivityReason(), "-commBridgeInitFailed-4-1023");
    EXPECT_TRUE(log.Has(50, "Error initializing IPC"));
    // A second call on an initialised gateway returns true and does no more than log, even though
    // its channel has already failed.
    EXPECT_TRUE(gateway().InitMessageGateway(ctx_->arguments));
    EXPECT_TRUE(log.Has(40, "Already initialized MessageGateway."));

    // An administrator run without child needs no channel.
    ctx_->messageGateway = std::make_unique<MessageGateway>();
    ctx_->isElevatedChild = false;
    ctx_->isSilentUpdate = true;
    EXPECT_TRUE(gateway().InitMessageGateway(ctx_->arguments));
    EXPECT_TRUE(log.Has(30, "Admin and not child process. No need for IPC"));
    EXPECT_EQ(EtsEventTypes().back(), "pxb-security-prompt-skipped");
    // Initialisation succeeded without a channel, so sending still fails with the same -4 as on a
    // gateway that was never initialised.
    EXPECT_EQ(gateway().sendPacket(CB_PktID_OqwVersion, "1"), -4);

    // The user instance whose administrator prompt is dismissed starts nothing; a later call asks
    // again.
    const std::string pkexec = profile_.Dir() + "/pkexec";
    // The script stands in for pkexec and exits with 126, the status pkexec gives when the user
    // dismisses the prompt.
    lumaris::testing::WriteFile(pkexec, "#!/bin/sh\nexit 126\n");
    ::chmod(pkexec.c_str(), 0755);
    Json::Value keys;
    keys["elevation"] = "pkexec";
    keys["tools"]["pkexec"] = pkexec;
    profile_.Update(keys);
    ctx_->messageGateway = std::make_unique<MessageGateway>();
    ctx_->isAdmin = false;
    // Both attempts use the same gateway. A failed start must not mark it as initialised, or the
    // second call would return true without asking.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(gateway().InitMessageGateway(ctx_->arguments));
        EXPECT_EQ(gateway().inactivityReason(), "-processLaunchFailed");
        const auto types = EtsEventTypes();
        // This keeps size() - 2 from wrapping around when fewer than two events were submitted.
        ASSERT_GE(types.size(), 2u);
        EXPECT_EQ(types[types.size() - 2], "pxb-security-prompt");
        EXPECT_EQ(types.back(), "pxb-security-prompt-no");
        ingest = IngestWrapper::getInstance()->sentEvents();
        EXPECT_EQ(ingest.back().at("event.subtype"), "credentials");
        EXPECT_EQ(ingest.back().at("event.value"), "no");
    }
    EXPECT_TRUE(log.Has(50, "Authorization cancelled by user"));
    // No child arguments were made: the name is still the one from the command line.
    EXPECT_EQ(gateway().pipeName(), "gw-test");
}

// No channel is opened here; the arguments can be built on a gateway that was never initialised.
TEST_F(MessageGatewayPackets, ChildArgumentsGetANewPipeNameEachTime) {
    ctx_->locale = "fr_FR";
    std::vector<std::string> first;
    gateway().buildChildArguments(first);
    ASSERT_EQ(first.size(), 2u);
    // The name passed to the child is also kept in the gateway, so both ends can meet on the same
    // pipe.
    EXPECT_EQ(first[0], "--pipename=" + gateway().pipeName());
    EXPECT_EQ(first[1], "--locale=fr_FR");
    const char* argv[] = {"Install", "--test=qa 1"};
    ASSERT_TRUE(ctx_->arguments.Parse(2, argv));
    // Old content is replaced, not appended to: with "left over" kept, there would be four entries
    // instead of three.
    std::vector<std::string> second = {"left over"};
    gateway().buildChildArguments(second);
    ASSERT_EQ(second.size(), 3u);
    // Each call replaces the pipe name, so a name read before the latest call no longer matches
    // the gateway's.
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(second[0], "--pipename=" + gateway().pipeName());
    // The value with a space stays one argument and gets no quotes.
    EXPECT_EQ(second[2], "--test=qa 1");
}

}  // namespace
