#pragma once
// A package download manager played by the test: each instance ends with the next scripted
// outcome, after one poll in the running state. Records what the client handed over.
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "download/pdm/PackageDownloadManager.h"
#include "installer/app/Bootstrapper.h"

namespace pdmt {

namespace pdm = orvex::PackageDownloadManager;

struct Outcome {
    int32_t initResult = 0;
    int32_t startResult = 0;
    uint32_t state = pdm::PDM_COMPLETED;
    int32_t code = 0;
    bool recoverable = true;
    // Written to the operation location under the file name when the run completes (kind 1).
    std::string fileContent;
    bool writeFile = false;
    // Runs when the run completes, with the records handed to init.
    std::function<void(const pdm::PdmInitRecord&)> onComplete;
};

class ScriptedManager {
public:
    void push(const Outcome& outcome) {
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_.push_back(outcome);
    }

    PdmFunctions functions() {
        PdmFunctions f;
        f.create = [this](pdm::PdmHandle* h) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++creates;
            auto* instance = new Instance;
            if (!outcomes_.empty()) {
                instance->outcome = outcomes_.front();
                outcomes_.pop_front();
            }
            *h = reinterpret_cast<pdm::PdmHandle>(instance);
        };
        f.init = [this](pdm::PdmHandle* h, const pdm::PdmInitRecord& record) {
            std::lock_guard<std::mutex> lock(mutex_);
            Instance* i = get(h);
            i->record = record;
            records.push_back(record);
            std::ifstream probe(record.initiator.operationLocation + "/" + record.initiator.fileName);
            fileExistedAtInit.push_back(probe.good());
            return i->outcome.initResult;
        };
        f.start = [this](pdm::PdmHandle* h) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++starts;
            return get(h)->outcome.startResult;
        };
        f.getProgress = [this](pdm::PdmHandle* h, pdm::Progress& progress) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++progressPolls;
            Instance* i = get(h);
            if (i->polls++ == 0) {
                progress.state = pdm::PDM_RUNNING;
                progress.percent = 50;
                notify(*i, pdm::PDM_NOTIFY_PROGRESS, &progress, sizeof progress);
                return;
            }
            if (!i->finished) finish(*i);
            progress.state = i->outcome.state;
            progress.percent = 100;
        };
        f.getError = [this](pdm::PdmHandle* h, pdm::PdmError& error) {
            std::lock_guard<std::mutex> lock(mutex_);
            Instance* i = get(h);
            error = i->finished ? pdm::PdmError(i->outcome.code, i->outcome.recoverable,
                                                "P:" + std::to_string(i->outcome.code))
                                : pdm::PdmError(0, true, "");
        };
        f.destroy = [this](pdm::PdmHandle* h) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++destroys;
            delete get(h);
            *h = nullptr;
        };
        return f;
    }

    std::vector<pdm::PdmInitRecord> records;
    std::vector<bool> fileExistedAtInit;
    int creates = 0;
    int starts = 0;
    int destroys = 0;
    int progressPolls = 0;

private:
    struct Instance {
        Outcome outcome;
        pdm::PdmInitRecord record;
        int polls = 0;
        bool finished = false;
    };

    static Instance* get(pdm::PdmHandle* h) { return reinterpret_cast<Instance*>(*h); }

    static void notify(const Instance& i, uint32_t kind, void* data, uint32_t size) {
        if (i.record.initiator.client) i.record.initiator.client->notify(&kind, data, size);
    }

    void finish(Instance& i) {
        i.finished = true;
        if (i.outcome.writeFile) {
            std::ofstream out(i.record.initiator.operationLocation + "/" + i.record.initiator.fileName);
            out << i.outcome.fileContent;
        }
        if (i.outcome.onComplete) i.outcome.onComplete(i.record);
        if (i.outcome.code != 0) {
            pdm::PdmError error(i.outcome.code, i.outcome.recoverable, "P:" + std::to_string(i.outcome.code));
            notify(i, pdm::PDM_NOTIFY_ERROR, &error, sizeof error);
        }
    }

    std::mutex mutex_;
    std::deque<Outcome> outcomes_;
};

inline Outcome Completed(std::string content = {}) {
    Outcome o;
    o.fileContent = std::move(content);
    o.writeFile = true;
    return o;
}

inline Outcome Failed(int32_t code, bool recoverable = true, uint32_t state = pdm::PDM_STOPPED_WITH_ERROR) {
    Outcome o;
    o.code = code;
    o.recoverable = recoverable;
    o.state = state;
    return o;
}

}  // namespace pdmt
