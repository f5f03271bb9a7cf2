// Runs inside a fresh network namespace (as root) with the fake ingest service on its loopback:
// after going online the session finds no default route, so the instance keeps its events
// stored; once a veth pair gets an address and a default route they are posted.
// Exits as testing/support/NetworkNamespace.h says.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"
#include "testing/support/NetworkNamespace.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"
#include "testing/vantrel/host/ReferenceHost.h"
#include "vantrel/ingest/main/IngestInstanceImpl.h"
#include "vantrel/ingest/session/SessionImpl.h"
#include "vantrel/service/ServiceRequests.h"

namespace {

// Guards statusReports. OnStatus writes the count under this lock and both waits in main read it
// under the same lock.
std::mutex statusMutex;
std::condition_variable statusChanged;
int statusReports = 0;

// The status code is ignored and only the number of reports matters. Because the count persists, a
// report that arrives before main starts waiting is still seen by the wait's predicate.
void OnStatus(vantrel_error) {
    std::lock_guard lock(statusMutex);
    ++statusReports;
    statusChanged.notify_all();
}

}  // namespace

int main() {
    lumaris::testing::NamespaceChecks checks;
    // The result is not returned, so a failed check does not stop the run and the later steps
    // still execute.
    auto check = [&](bool ok, const std::string& what) { checks.Check(ok, what); };
    auto ip = &lumaris::testing::NamespaceChecks::Ip;
    auto Eventually = [](const std::function<bool()>& condition) {
        return lumaris::testing::WaitUntilQuietly(condition, std::chrono::seconds(60));
    };
    if (!ip({"link", "set", "lo", "up"})) {
        std::cerr << "cannot bring the loopback up\n";
        return lumaris::testing::kChildCannotRun;
    }
    lumaris::testing::ScopedCaptureLogger logger(vantrel::LogLevel::debug);
    // The certificate is made for the stage host name, although the connection goes to a loopback
    // address.
    lumaris::testing::TestPki pki({vantrel::service::ingest::kStageHost});
    lumaris::testing::FakeIngestServer::Options options;
    options.certificatePem = pki.Server().certificatePem;
    options.privateKeyPem = pki.Server().privateKeyPem;
    lumaris::testing::FakeIngestServer server(options);
    Json::Value keys = lumaris::testing::HttpProfileKeys(pki);
    // The server must already exist here, since its port becomes part of the mapping from the
    // stage host to 127.0.0.1.
    keys["serviceHosts"][vantrel::service::ingest::kStageHost] = "127.0.0.1:" + std::to_string(server.Port());
    lumaris::testing::ProfileScope profile(keys);
    lumaris::testing::ReferenceHost host(lumaris::testing::ReferenceHost::Mode::InsideHook);
    {
        // The session lives in an inner block, so this reference is released before the host,
        // profile and server declared outside.
        auto session = std::make_shared<vantrel::SessionImpl>();  // the platform's network monitor
        vantrel::Session::install(session);
        auto config = vantrel::service::config::ingest::defaultConfig();
        config.metaEventEnabled = false;
        config.environment = vantrel::Environment::stage;
        session->setIngestConfigRecord("netns", config);
        auto& instance = *static_cast<vantrel::IngestInstanceImpl*>(
            session->createIngestInstance("netns", "{}", &OnStatus, &vantrel::IngestInstanceImpl::create));
        auto& anon = instance.pipeline(vantrel::ingest::PipelineKind::anon);
        // Exactly one configured batch is stored, and the same number is compared with the store's
        // count while offline.
        const uint64_t batch = config.batchSize;
        for (uint64_t i = 0; i < batch; ++i)
            instance.submitEvent(R"({"event.workflow":"Netns","event.subcategory":"Test","event.type":"stored"})", true,
                                 false, -1, "{}");
        {
            std::unique_lock lock(statusMutex);
            check(statusChanged.wait_for(lock, std::chrono::seconds(60), [] { return statusReports >= 1; }),
                  "the first state task's report");
        }
        session->setOnline();
        {
            // The state task that follows going online.
            std::unique_lock lock(statusMutex);
            // The count is cumulative and never reset: 1 satisfied the wait before setOnline, so 2
            // asks for one further report.
            check(statusChanged.wait_for(lock, std::chrono::seconds(60), [] { return statusReports >= 2; }),
                  "a state task after going online");
        }
        // These four checks look for things that have not happened, so they come after the second
        // report; made earlier, they could pass before the session had reacted to going online.
        check(!logger->has("network is online"), "no default route: offline");
        check(anon.getState() == vantrel::State::SaveOnly, "the anon line saves only");
        check(anon.getNumEvents() == batch, "the events stay stored");
        check(server.Requests().empty(), "nothing is posted");

        // Failing to create the pair ends the run as unable to run, not as a failed check, after
        // the same session teardown as the normal path.
        if (!ip({"link", "add", "vsn0", "type", "veth", "peer", "name", "vsn1"})) {
            std::cerr << "cannot make a veth pair here\n";
            session->shutdown();
            vantrel::Session::install(nullptr);
            return lumaris::testing::kChildCannotRun;
        }
        // Both ends are brought up because a veth interface has no carrier while its peer is down.
        check(ip({"link", "set", "vsn1", "up"}), "ip link set vsn1 up");
        check(ip({"link", "set", "vsn0", "up"}), "ip link set vsn0 up");
        check(ip({"addr", "add", "10.204.0.1/24", "dev", "vsn0"}), "ip addr add");
        check(ip({"route", "add", "default", "via", "10.204.0.2", "dev", "vsn0"}), "ip route add default");
        check(Eventually([&] { return anon.getState() == vantrel::State::On; }), "the anon line goes On with the route");
        check(server.WaitForRequests(1, std::chrono::seconds(60)), "the stored batch is posted");
        // Polled separately, since the server can have the request before the client has handled
        // the response and dropped the events.
        check(Eventually([&] { return anon.getNumEvents() == 0; }), "and leaves the store");
        check(logger->has("network is online"), "logs network is online");
        session->shutdown();
        vantrel::Session::install(nullptr);
    }
    return checks.ExitCode();
}
