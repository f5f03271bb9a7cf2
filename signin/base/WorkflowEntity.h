#pragma once
// The workflow descriptor: a web page an application must show before a sign-in request goes on,
// as parsed from and written to its JSON document.
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace orvex::zol::internal {

enum WorkflowOnAbort : int32_t { Abort = 0, Continue = 1, Retry = 2 };

class WorkflowDimensions {
public:
    WorkflowDimensions(int32_t width, int32_t height) : width(width), height(height) {}
    int32_t GetWidth() const { return width; }
    int32_t GetHeight() const { return height; }

    int32_t width;
    int32_t height;
};

class WorkflowInitialAuth {
public:
    WorkflowInitialAuth(std::string clientId, std::string scope, std::string responseType)
        : clientId(std::move(clientId)), scope(std::move(scope)), responseType(std::move(responseType)) {}
    const std::string& GetClientId() const { return clientId; }
    const std::string& GetScope() const { return scope; }
    const std::string& GetResponseType() const { return responseType; }

    std::string clientId;
    std::string scope;
    std::string responseType;
};

class WorkflowEntity {
public:
    WorkflowEntity(std::string type, std::string version, std::string instanceId, std::string id,
                   std::string entryUrl, std::string unauthenticatedEntryUrl, std::string interceptUrl,
                   bool chainedWorkflow, WorkflowOnAbort onAbort, WorkflowInitialAuth* initialAuth,
                   std::string initialContent, WorkflowDimensions* minDimensions, WorkflowDimensions* maxDimensions,
                   WorkflowDimensions* initialDimensions, std::shared_ptr<WorkflowEntity> postAuthWorkflow);
    WorkflowEntity(const WorkflowEntity&) = delete;
    WorkflowEntity& operator=(const WorkflowEntity&) = delete;
    ~WorkflowEntity() = default;

    // A new descriptor read from the document, or null. ok is true on entry and false exactly when
    // null is returned: text that is not JSON or nests deeper than 1000 levels, a root that is
    // neither an object nor null, a text member or "chainedWorkflow" of a refused kind. A bad
    // "initialAuth", dimension or "postAuthWorkflow" block only leaves that block out. "initialAuth"
    // is an object or, as ToJson writes it, a text holding one.
    static std::unique_ptr<WorkflowEntity> FromJson(const std::string& text, bool& ok);

    // The document, rendered with sorted keys and tab indentation. False, text unchanged, on an error.
    bool ToJson(std::string& text) const;
    // Fills value with the document's members; errors of the JSON library pass to the caller.
    bool ToJsonValue(Json::Value& value) const;

    const std::string& GetType() const { return type; }
    const std::string& GetVersion() const { return version; }
    const std::string& GetId() const { return id; }
    const std::string& GetInstanceId() const { return instanceId; }
    const std::string& GetEntryUrl() const { return entryUrl; }
    const std::string& GetUnauthenticatedEntryUrl() const { return unauthenticatedEntryUrl; }
    const std::string& GetInterceptUrl() const { return interceptUrl; }
    const std::string& GetInitialContent() const { return initialContent; }
    const std::string& GetExternalBrowserAuthWFUrl() const { return externalBrowserAuthWFUrl; }
    const std::string& GetOriginalEntryUrl() const { return originalEntryUrl; }
    bool GetChainedWorkflow() const { return chainedWorkflow; }
    WorkflowOnAbort GetOnAbort() const { return onAbort; }
    WorkflowInitialAuth* GetInitialAuth() const { return initialAuth.get(); }
    WorkflowDimensions* GetInitialDimensions() const { return initialDimensions.get(); }
    WorkflowDimensions* GetMinDimensions() const { return minDimensions.get(); }
    WorkflowDimensions* GetMaxDimensions() const { return maxDimensions.get(); }
    std::shared_ptr<WorkflowEntity> GetPostAuthWorkflow() const { return postAuthWorkflow; }

    void SetId(const std::string& value) { id = value; }
    void SetEntryUrl(const std::string& value) { entryUrl = value; }
    void SetExternalBrowserAuthWFUrl(const std::string& value) { externalBrowserAuthWFUrl = value; }
    void SetOriginalEntryUrl(const std::string& value) { originalEntryUrl = value; }
    // Takes ownership; the block replaced is deleted.
    void SetInitialAuth(WorkflowInitialAuth* auth) { initialAuth.reset(auth); }

    // entryUrl not empty and an initialAuth block with client id and scope.
    bool HasValidInitialAuth() const;

private:
    friend class WorkflowReader;

    std::string type;
    std::string version;
    std::string id;
    std::string instanceId;
    std::string entryUrl;
    std::string unauthenticatedEntryUrl;
    std::string interceptUrl;
    bool chainedWorkflow;
    WorkflowOnAbort onAbort;
    std::unique_ptr<WorkflowInitialAuth> initialAuth;
    std::string initialContent;
    std::unique_ptr<WorkflowDimensions> minDimensions;
    std::unique_ptr<WorkflowDimensions> maxDimensions;
    std::unique_ptr<WorkflowDimensions> initialDimensions;
    std::shared_ptr<WorkflowEntity> postAuthWorkflow;
    std::string externalBrowserAuthWFUrl;
    std::string originalEntryUrl;
};

}  // namespace orvex::zol::internal
