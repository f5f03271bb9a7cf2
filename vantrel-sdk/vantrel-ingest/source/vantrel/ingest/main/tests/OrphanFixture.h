#pragma once
// The orphan instance tests' fixture: leftover work folders of the fixture's configuration filled
// with stored events and open multipart events, and an orphan instance whose handlers record what
// it hands back.
#include "PipelineFixture.h"

#include "vantrel/core/filesystem/LockedPath.h"
#include "vantrel/ingest/main/MPEventProcessor.h"
#include "vantrel/ingest/main/OrphanInstance.h"

namespace orphan_test {

using namespace pipeline_test;
using vantrel::OrphanInstance;

class OrphanTest : public PipelineTest {
public:
    OrphanTest() {
        auto config = provider_->getConfig();
        config.batchSize = 40;
        provider_->updateConfig(config);
    }
    ~OrphanTest() override { orphan_.reset(); }

    // A new work folder of the configuration, held until the returned object goes.
    std::unique_ptr<vantrel::Path> Leftover() { return vantrel::ingest::StoragePaths::workPath<1>("guid", true); }

    // Stores events marked first..first+n-1 in one queue of the folder while SaveOnly.
    void Store(const vantrel::Path& folder, PipelineKind kind, int first, int n) {
        const vantrel::Path queue = kind == PipelineKind::auth ? vantrel::ingest::StoragePaths::authEventsPath(folder, true)
                                                               : vantrel::ingest::StoragePaths::anonEventsPath(folder, true);
        Pipeline pipeline(*provider_, queue, nullptr, "main", kind);
        for (int i = first; i < first + n; ++i) pipeline.submitEvent(Event(i), true);
    }

    // Begins a multipart event with one part and leaves it open.
    vantrel::utils::Guid OpenMultipart(const vantrel::Path& folder) {
        vantrel::MPEventProcessor processor(*provider_, vantrel::ingest::StoragePaths::multiPartEventsPath(folder, true),
                                            nullptr, "main");
        processor.start();
        const auto guid = vantrel::utils::Guid::generate();
        processor.begin(guid);
        processor.addPart(guid, "", R"({"marker":"multipart-marker"})", 0);
        return guid;
    }

    void StartOrphan() {
        orphan_ = std::make_unique<OrphanInstance>(
            *provider_, nullptr, [](const std::string& event, bool) { return R"({"data":)" + event + "}"; },
            [this](const std::error_code& e, const std::vector<std::string>& v, const std::vector<std::string>& i) {
                Record(e, v, i);
            },
            [this](const std::error_code& e, const std::vector<std::string>& v, const std::vector<std::string>& i) {
                Record(e, v, i);
            },
            [this](const std::string&, PipelineKind, Item i, Action a, Reason r, uint64_t n) {
                std::lock_guard lock(reports_.mutex);
                reports_.counts[{i, a, r}] += n;
                reports_.changed.notify_all();
            },
            [this](const char* json, bool, bool, int, const char*) {
                std::lock_guard lock(reports_.mutex);
                multipart_.emplace_back(json);
                reports_.changed.notify_all();
            });
    }

    void Record(const std::error_code& e, const std::vector<std::string>& valid, const std::vector<std::string>& invalid) {
        std::lock_guard lock(reports_.mutex);
        reports_.errors.emplace_back(e, valid, invalid);
        reports_.changed.notify_all();
    }

    // Waits for the deletion line of the folder and then for the removal it announces.
    void WaitForDeletion(const std::string& folder) {
        WaitForMessage("Delete: path=" + folder);
        lumaris::testing::WaitUntil([&] { return !std::filesystem::exists(folder); },
                                    "the orphan instance to remove " + folder);
    }

    // Moves the clock on by the search interval until the n-th search has been logged. Timers of
    // pipelines already gone may still be pending on the clock, so a count of timers cannot tell
    // when the search timer is armed.
    void AdvanceUntilSearch(size_t n) {
        const auto giveUp = std::chrono::steady_clock::now() + lumaris::testing::kWaitBound;
        for (;;) {
            if (std::chrono::steady_clock::now() >= giveUp)
                throw lumaris::testing::WaitTimeout("orphan search " + std::to_string(n) +
                                                        " (\"Starting new orphan instance\")",
                                                    lumaris::testing::kWaitBound);
            clock_.advance(OrphanInstance::kSearchInterval);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < deadline) {
                if (log_->messagesStartingWith("Starting new orphan instance").size() >= n) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    // True when another holder (the orphan instance) holds the folder's lock.
    static bool LockedByAnother(const vantrel::Path& folder) {
        vantrel::LockedPath probe{vantrel::Path(folder)};
        return probe.isLocked();
    }

    // Every marker the fake service received, in order.
    std::vector<std::string> ReceivedMarkers() const {
        std::vector<std::string> all;
        for (const auto& request : server_.Requests())
            for (auto& marker : Markers(request)) all.push_back(marker);
        return all;
    }
    static std::vector<std::string> MarkersOf(int first, int n) {
        std::vector<std::string> markers;
        for (int i = first; i < first + n; ++i) markers.push_back("clear-text-marker-" + std::to_string(i));
        return markers;
    }

    std::vector<std::string> multipart_;
    std::unique_ptr<OrphanInstance> orphan_;
};

}  // namespace orphan_test
