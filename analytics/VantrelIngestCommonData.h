#pragma once
// The attributes of the installer's own failure event, read from the machine at the moment of
// the call.
#include <map>
#include <string>

class VantrelIngestCommonData {
public:
    using Fields = std::map<std::string, std::string>;

    // event.category, event.offline, event.dts_start/end, consumer.name, source.platform and
    // source.os_version; time receives the time text. False when the OS version cannot be read.
    static bool getAttributes(Fields& fields, std::string& time);
    // Local time "yyyy-MM-ddTHH:mm:ss.SSS+hh:mm".
    static void getTimestamp(std::string& time);
    // The run's workflow id for "temp_pxb_wid": GetWorkflowId's (the stored id, else the one this
    // process gave out, else a new one, stored where the folder below the home can be made).
    static std::string getDeviceGuid();
    static std::string getCpuName();
    // "Mac-x86:64" (native), "Mac-ARM-x86:64" (translated on Arm hardware) or "NA".
    static std::string getPlatform();
};
