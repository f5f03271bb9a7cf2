#pragma once
// How a web sign-in workflow ended, as the application reports it, with the events seen while the
// page was shown. Not changed once handed to the controller.
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::zol {

class ZolWorkflowEventRecord {
public:
    ZolWorkflowEventRecord(int32_t kind, int32_t code, int32_t value, std::string text1, std::string text2,
                           std::string text3)
        : kind(kind),
          code(code),
          value(value),
          text1(std::move(text1)),
          text2(std::move(text2)),
          text3(std::move(text3)) {}

    const int32_t& GetKind() const { return kind; }
    const int32_t& GetCode() const { return code; }
    const int32_t& GetValue() const { return value; }
    const std::string& GetText1() const { return text1; }
    const std::string& GetText2() const { return text2; }
    const std::string& GetText3() const { return text3; }
    bool operator==(const ZolWorkflowEventRecord&) const = default;

    int32_t kind;
    int32_t code;
    int32_t value;
    std::string text1;
    std::string text2;
    std::string text3;
};

class WorkflowResult {
public:
    // extra empty, flag false, no events.
    WorkflowResult(std::string id, std::string instanceId, std::string version, std::string type,
                   std::string response)
        : id(std::move(id)),
          instanceId(std::move(instanceId)),
          version(std::move(version)),
          type(std::move(type)),
          response(std::move(response)) {}

    const std::string& GetId() const { return id; }
    const std::string& GetInstanceId() const { return instanceId; }
    const std::string& GetVersion() const { return version; }
    const std::string& GetType() const { return type; }
    const std::string& GetResponse() const { return response; }
    const std::string& GetExtra() const { return extra; }
    bool GetFlag() const { return flag; }
    std::vector<ZolWorkflowEventRecord>& GetWorkflowEvents() { return workflowEvents; }
    const std::vector<ZolWorkflowEventRecord>& GetWorkflowEvents() const { return workflowEvents; }
    void SetResponse(const std::string& value) { response = value; }

    std::string id;
    std::string instanceId;
    std::string version;
    std::string type;
    std::string response;  // the URL or data the workflow ended with
    std::string extra;     // processed in place of response when set and authorization is synchronous
    bool flag = false;     // check that the stored device token is still there before resuming
    std::vector<ZolWorkflowEventRecord> workflowEvents;
};

}  // namespace orvex::zol
