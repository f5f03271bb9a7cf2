#pragma once
// The package download workflow: a list of numbered states chosen by the initiator kind, worked
// off one step at a time by the manager thread. A state handler finishes its state, records an
// error (the run stops), or returns and runs again at the next step.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::PackageDownloadManager {

class PDMInstance;
struct PdmError;

enum PdmWorkflowState : uint32_t {
    DOWNLOAD_ASSET_MANIFEST = 0,
    PARSE_ASSET_MANIFEST = 1,
    DOWNLOAD_ASSET_VALIDATION = 2,
    PARSE_ASSET_VALIDATION = 3,
    CHECK_ASSET_ALREADY_DOWNLOADED = 4,
    START_OVERLAPPED_EXTRACTION = 5,
    DOWNLOAD_ASSET = 6,
    WAIT_OVERLAPPED_EXTRACTION = 7,
    VALIDATE_ASSET_SIGNATURE = 8,
    EXECUTE_ASSET = 9,
    END_WORKFLOW = 10,
};

class WorkflowGeneratorBase {
public:
    virtual ~WorkflowGeneratorBase() = default;
    // True when an instance is given.
    virtual bool generate(PDMInstance* instance);
    const std::vector<uint32_t>& states() const { return states_; }

protected:
    std::vector<uint32_t> states_;
};

class PDMWorkflowGenerator : public WorkflowGeneratorBase {
public:
    PDMWorkflowGenerator();
    // The state list of the instance's initiator kind; an unknown kind gets an empty list.
    bool generate(PDMInstance* instance) override;
    const std::map<uint32_t, std::vector<uint32_t>>& table() const { return table_; }

private:
    std::map<uint32_t, std::vector<uint32_t>> table_;
};

class WorkflowManagerBase {
public:
    virtual ~WorkflowManagerBase() = default;
    virtual void dispatch(uint32_t state, PDMInstance* instance) {}
};

// Walks the generated list; its index is kept across runs of the same instance.
class PdmWorkflowCursor {
public:
    explicit PdmWorkflowCursor(const WorkflowGeneratorBase* generator) : generator_(generator) {}
    // Dispatches the state at the index; true when the list is exhausted (nothing dispatched).
    bool step(WorkflowManagerBase& manager, PDMInstance* instance);
    void advance() { ++index_; }
    std::optional<uint32_t> current() const;
    uint32_t index() const { return index_; }

private:
    uint32_t index_ = 0;
    const WorkflowGeneratorBase* generator_;
};

class PDMWorkflowManager : public WorkflowManagerBase {
public:
    PDMWorkflowManager() = default;
    void dispatch(uint32_t state, PDMInstance* instance) override;
    // The completion work of the state, then the cursor moves on.
    void stateDone(uint32_t state);

private:
    void downloadManifest();
    void parseManifest();
    void downloadValidation();
    void parseValidation();
    void checkAssetAlreadyDownloaded();
    void startOverlappedExtraction();
    void downloadAsset();
    void waitOverlappedExtraction();
    void validateSignature();
    void executeAsset();

    // False (the error set) when the run is refused before its download.
    bool setUpDownloader(uint32_t state);
    void pollDownload(uint32_t state);
    void reportDownloadError();
    bool createValidator(PdmError& error);

    int32_t currentState_ = -1;
    PDMInstance* instance_ = nullptr;
};

// Share of a workflow state in the overall percentage, for a state percentage of 0..100.
int32_t ProgressShare(uint32_t initiatorKind, uint32_t workflowState, int32_t percent);

// "Lumaris/<version>/Mac-<major>.<minor>": the User-Agent of the validation document request.
std::string buildUserAgent();

// Maps an engine error code to the error code the package download manager records.
int32_t PdmCodeForEngineError(int32_t engineErrorType);

namespace testhooks {
// Runs on the manager thread each time a state is dispatched, before its handler (null: none).
void SetBeforeState(std::function<void(uint32_t state)> hook);
}  // namespace testhooks

}  // namespace orvex::PackageDownloadManager
