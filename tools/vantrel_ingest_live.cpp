/*
 * Takes host events into five queues under one work folder and passes state changes to three of
 * them. Single events are completed by the preset and land in auth or anon; multipart events
 * collect in their processor, which holds a callback into the same submit path. When auth, anon or
 * the orphan instance hands events back, resubmit spreads them over this instance's own queues.
 * These callbacks capture the instance, so construction and teardown follow a fixed order around
 * the pipelines.
 */
#include "vantrel_ingest_live.h"

#include <filesystem>
#include <iostream>

#include "vantrel/core/utils/Time.h"
#include "vantrel/ingest/event/WorkFolders.h"

namespace vantrel_ingest {

using vantrel::ingest::PipelineKind;
using Paths = vantrel::ingest::StoragePaths;

namespace {

// The enumerator's value is the slot in pipelines_, so the five kinds must keep distinct values
// from 0 to 4.
int Index(PipelineKind kind) {
    return static_cast<int>(kind);
}

}  // namespace

LiveInstance::LiveInstance(vantrel::IngestConfigProvider& provider, const std::string& sessionGuid,
                           vantrel::Pipeline::CounterCallback counter)
    : provider_(provider), work_(Paths::workPath<1>(provider.configGuid(), true)), preset_(provider) {
    preset_.setSessionGuid(sessionGuid);
    const struct {
        PipelineKind kind;
        vantrel::Path (*folder)(const vantrel::Path&, bool);
    } queues[] = {{PipelineKind::meta, &Paths::metaEventsPath},
                  {PipelineKind::auth_invalid, &Paths::authInvalidEventsPath},
                  {PipelineKind::auth, &Paths::authEventsPath},
                  {PipelineKind::anon_invalid, &Paths::anonInvalidEventsPath},
                  {PipelineKind::anon, &Paths::anonEventsPath}};
    const auto payload = [this](const std::string& event, bool withIdentity) {
        return preset_.getPayload(event, withIdentity);
    };
    // Slots come from the kind, not the row, so reordering the table misplaces nothing.
    for (const auto& queue : queues) {
        auto pipeline = std::make_unique<vantrel::Pipeline>(provider_, queue.folder(*work_, true), nullptr, "main",
                                                            queue.kind);
        pipeline->counterCallback = counter;
        if (queue.kind == PipelineKind::meta || queue.kind == PipelineKind::auth || queue.kind == PipelineKind::anon)
            pipeline->payloadBuilder = payload;
        pipelines_[Index(queue.kind)] = std::move(pipeline);
    }
    // The error code is ignored: the split into valid and invalid alone decides where events go.
    const auto authErrors = [this](const std::error_code&, const std::vector<std::string>& valid,
                                   const std::vector<std::string>& invalid) {
        resubmit(PipelineKind::auth, PipelineKind::auth_invalid, valid, invalid);
    };
    const auto anonErrors = [this](const std::error_code&, const std::vector<std::string>& valid,
                                   const std::vector<std::string>& invalid) {
        resubmit(PipelineKind::anon, PipelineKind::anon_invalid, valid, invalid);
    };
    pipelines_[Index(PipelineKind::auth)]->errorHandler = authErrors;
    pipelines_[Index(PipelineKind::anon)]->errorHandler = anonErrors;
    const auto submit = [this](const char* json, bool batch, bool auth, int validate, const char*) {
        submitEvent(json, batch, auth, static_cast<vantrel::TriBool>(validate));
    };
    multipart_ = std::make_unique<vantrel::MPEventProcessor>(provider_, Paths::multiPartEventsPath(*work_, true),
                                                             nullptr, "main");
    // Set before start, so a finished event has somewhere to go from the beginning.
    multipart_->setSubmitCallback(submit);
    multipart_->start();
    // Built last, because its callbacks reach into pipelines_, whose slots must be filled by then.
    orphan_ = std::make_unique<vantrel::OrphanInstance>(provider_, nullptr, payload, authErrors, anonErrors, counter,
                                                        submit);
}

// The orphan and multipart objects can submit into pipelines_, so they end while all five
// pipelines exist. The pipelines in turn end before preset_, which their payload builders read.
LiveInstance::~LiveInstance() {
    orphan_.reset();
    multipart_.reset();
    for (auto& pipeline : pipelines_) pipeline.reset();
}

void LiveInstance::changeState(vantrel::State state) {
    for (PipelineKind kind : {PipelineKind::meta, PipelineKind::auth, PipelineKind::anon})
        pipelines_[Index(kind)]->changeState(state);
    orphan_->updateState(state, state);
}

void LiveInstance::submitEvent(const std::string& data, bool batch, bool auth, vantrel::TriBool validate) {
    pipelines_[Index(auth ? PipelineKind::auth : PipelineKind::anon)]->submitEvent(
        preset_.getEventPayload(data, validate, ""), batch);
}

// Bypasses submitEvent, so returned events are not completed by the preset a second time. With
// auth, valid {a, c} and invalid {b}, a and c rejoin auth and b goes to auth_invalid.
void LiveInstance::resubmit(PipelineKind valid, PipelineKind invalid, const std::vector<std::string>& validEvents,
                            const std::vector<std::string>& invalidEvents) {
    for (const auto& event : validEvents) pipelines_[Index(valid)]->submitEvent(event, true);
    for (const auto& event : invalidEvents) pipelines_[Index(invalid)]->submitEvent(event, true);
}

vantrel::utils::Guid LiveInstance::beginMultipartEvent() {
    const vantrel::utils::Guid guid = vantrel::utils::Guid::generate();
    const std::string attributes = preset_.buildEventAttributes("{}", guid, vantrel::utils::formatTimestampMillis());
    // begin comes before the first part. The attributes travel under an empty key with a last
    // argument of 1, where ordinary parts pass 0.
    multipart_->begin(guid);
    multipart_->addPart(guid, "", attributes, 1);
    return guid;
}

void LiveInstance::addMultipartEventPart(const vantrel::utils::Guid& guid, const std::string& key,
                                         const std::string& value) {
    multipart_->addPart(guid, key, value, 0);
}

void LiveInstance::endMultipartEvent(const vantrel::utils::Guid& guid) {
    multipart_->end(guid);
}

// Invalid queues are left out: meta 1, auth 3, anon 2 and auth_invalid 4 give 6.
uint64_t LiveInstance::storedEvents() {
    uint64_t n = 0;
    for (PipelineKind kind : {PipelineKind::meta, PipelineKind::auth, PipelineKind::anon})
        n += pipelines_[Index(kind)]->getNumEvents();
    return n;
}

size_t LiveInstance::otherWorkFolders() const {
    size_t n = 0;
    std::error_code error;
    const std::filesystem::path own(work_->string());
    // If the parent cannot be opened, the error overload yields no entries and the result is 0.
    for (const auto& entry : std::filesystem::directory_iterator(own.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        // With own folder 1 beside 2, 3 and tmp, the count is 2. is_directory follows links, hence
        // the separate symlink test.
        if (entry.path() != own && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
            entry.is_directory(error) && !entry.is_symlink(error))
            ++n;
    }
    return n;
}

}  // namespace vantrel_ingest
