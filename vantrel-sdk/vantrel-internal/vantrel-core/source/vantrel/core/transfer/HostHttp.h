#pragma once
// The host HTTP interface: four hooks the host installs and seven functions through which it
// drives a request. The request context is an opaque value; the SDK looks it up among its live
// requests, so a stale or repeated one is logged and ignored.
#include <stdint.h>

#include "vantrel/core/types/ErrorCategories.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* vantrel_http_session_handle;
typedef void* vantrel_http_request_context;

// Verbs: 0 PUT, 1 POST, 2 GET, 4 HEAD.
typedef struct vantrel_http_request_header {
    char name[1024];
    char value[8192];
} vantrel_http_request_header;

typedef struct vantrel_http_response_header {
    const char* name;
    const char* value;
} vantrel_http_response_header;

typedef vantrel_http_session_handle (*vantrel_http_new_session_callback)(void);
typedef void (*vantrel_http_delete_session_callback)(vantrel_http_session_handle session);
typedef vantrel_http_error (*vantrel_http_send_request_callback)(vantrel_http_session_handle session, uint32_t verb,
                                                                 const char* url, int32_t always2,
                                                                 vantrel_http_request_context context,
                                                                 uint64_t* requestId);
typedef vantrel_http_error (*vantrel_http_cancel_request_callback)(vantrel_http_session_handle session,
                                                                   uint64_t requestId);

void vantrel_http_setNewSessionCallback(vantrel_http_new_session_callback callback);
void vantrel_http_setDeleteSessionCallback(vantrel_http_delete_session_callback callback);
void vantrel_http_setSendRequestCallback(vantrel_http_send_request_callback callback);
void vantrel_http_setCancelRequestCallback(vantrel_http_cancel_request_callback callback);

void vantrel_http_onRequestHeaders(vantrel_http_session_handle session, vantrel_http_request_header* headers,
                                   uint32_t capacity, uint32_t* count, vantrel_http_request_context context);
void vantrel_http_onRequestBodyContentLength(vantrel_http_session_handle session, uint64_t* length,
                                             vantrel_http_request_context context);
void vantrel_http_onRequestBody(vantrel_http_session_handle session, uint64_t offset, char* buffer,
                                uint64_t* count, uint64_t size, vantrel_http_request_context context);
void vantrel_http_onStatusLine(vantrel_http_session_handle session, const char* version, int32_t status,
                               const char* reason, vantrel_http_request_context context);
void vantrel_http_onResponseHeaders(vantrel_http_session_handle session, const vantrel_http_response_header* headers,
                                    int32_t count, vantrel_http_request_context context);
void vantrel_http_onResponseBody(vantrel_http_session_handle session, uint64_t offset, const char* data,
                                 uint64_t size, vantrel_http_request_context context);
void vantrel_http_onCompletion(vantrel_http_session_handle session, uint32_t result, const char* message,
                               vantrel_http_request_context context);

#ifdef __cplusplus
}

namespace vantrel::transfer::hook {
vantrel_http_new_session_callback getNewSessionCallback();
vantrel_http_delete_session_callback getDeleteSessionCallback();
vantrel_http_send_request_callback getSendRequestCallback();
vantrel_http_cancel_request_callback getCancelRequestCallback();
}  // namespace vantrel::transfer::hook
#endif
