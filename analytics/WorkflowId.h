#pragma once
// Workflow ids: small files in "Orvex/OOBE" of the process user's Application Support folder that
// tie the installer's runs and the desktop application's first launch together. Each file holds
// one id, "{" + GUID + "}" (38 characters).
#include <cstdint>
#include <string>

namespace AnalyticsFramework {

enum WorkflowIdKind : int32_t {
    kWorkflowId = 0,           // "temp_pxb_wid"
    kInstallerWorkflowId = 1,  // "temp_ins_pxb_wid"
    kLoggedOutId = 2,          // "logged_out_guid"
};

// The id stored for the kind. A file whose first 38 characters are not a brace-enclosed GUID (or
// that is missing, unreadable or not a regular file) is replaced by the id this process last gave
// out for that file, or by a new one; with kind 1 and reset a new id is always written. An id that
// cannot be stored (no folder, an unwritable file) is still kept: one process hands out one id per
// file. The folders below the home are made as needed; a missing home is never made, nor any
// folder above it (nothing is stored then). The home and every folder on the way are reached
// without following a link: a home that is a link, or a link on the way, stores nothing and
// follows nothing (a warning names the file; the id is kept for the run). The fixed default id is
// returned when no GUID can be made; an unknown kind gives an empty text. Safe to call from any
// thread.
std::string GetWorkflowId(int32_t kind, bool reset);

// The id GetWorkflowId last gave out in this process for the kind's file, stored or not; empty
// when none (creates nothing).
std::string KeptWorkflowId(int32_t kind);

// The id stored in the kind's file (its first 38 characters, reached and read as GetWorkflowId
// reaches it, without blocking); empty when there is none or it is not a brace-enclosed GUID
// (creates nothing).
std::string StoredWorkflowId(int32_t kind);

// The folder holding the files: "<process user's home>/Library/Application Support/Orvex/OOBE";
// empty when the process user has no home.
std::string WorkflowIdFolder();

// True when text is "{" + 8-4-4-4-12 hexadecimal digits + "}".
bool IsBracedGuid(const std::string& text);

}  // namespace AnalyticsFramework
