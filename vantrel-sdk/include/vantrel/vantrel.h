/*
 * The telemetry SDK's public interface: ingest configuration, ingest instances, events, flush,
 * online and exit, the host's four HTTP hooks and the seven functions through which the host
 * drives a request. Plain C; every function may be called from any thread and none lets an
 * exception out. Every function except the hook setters and the host-to-SDK functions returns a
 * vantrel_error (0 on success).
 *
 * Inside the SDK's calls into the host (the four HTTP hooks, the status callback and the flush
 * callback) a call that would wait for work the calling thread is part of is refused, does nothing
 * and returns VANTREL_ERROR_PRECONDITION_FAILED: vantrel_exit, vantrel_ingest_start and
 * vantrel_ingest_flush without a callback (a flush with a callback is accepted). The other
 * functions work there; while a vantrel_exit on another thread is ending the instances they return
 * VANTREL_ERROR_INGEST_INSTANCE_NOT_FOUND instead of waiting. exit() called inside a hook or
 * callback (the cancel hook that vantrel_exit calls included), or on a thread that a hook or
 * callback starts and waits for, ends the process with its status: the SDK stops without waiting
 * for a flush (events not yet accepted stay stored for the next run) or for any hook or callback
 * still running; one that returns meanwhile does not come back into the SDK (its thread waits for
 * the process to end). No hook or callback is called while the SDK holds a lock that the public
 * functions take.
 *
 * The refusal is per thread: it cannot see a hook or callback that hands one of those calls to
 * another thread and waits for it. Such a hook never returns (the call waits for the work the hook
 * is part of, the hook waits for the call): from inside a hook, start those calls on another
 * thread without waiting for them, or flush with a callback.
 */
#ifndef VANTREL_VANTREL_H
#define VANTREL_VANTREL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t vantrel_error;
enum {
    VANTREL_ERROR_NONE = 0,
    VANTREL_ERROR_UNKNOWN = 1,
    VANTREL_ERROR_INVALID_JSON = 2,
    VANTREL_ERROR_INVALID_EVENT_FORMAT = 3,
    VANTREL_ERROR_INVALID_ARGUMENT = 4,
    VANTREL_ERROR_TAV_UNAUTHORIZED = 5,
    VANTREL_ERROR_DISK_FULL = 6,
    VANTREL_ERROR_HTTP_CALLBACK_NOT_SET = 7,
    VANTREL_ERROR_HTTP_SESSION_CREATION_FAILED = 8,
    VANTREL_ERROR_HTTP_SESSION_REQUEST_FAILED = 9,
    VANTREL_ERROR_IAAS_FILE_NOT_FOUND_OR_NOT_READABLE = 10,
    VANTREL_ERROR_IAAS_FILE_EMPTY = 11,
    VANTREL_ERROR_IAAS_FILE_INVALID_FORMAT = 12,
    VANTREL_ERROR_IAAS_NO_RULE_MATCHED = 13,
    VANTREL_ERROR_INGEST_INSTANCE_NOT_FOUND = 14,
    VANTREL_ERROR_EVENT_TOO_BIG = 15,
    VANTREL_ERROR_CACHE_LOCK_ERROR = 16,
    VANTREL_ERROR_TIMEOUT = 17,
    VANTREL_ERROR_PRECONDITION_FAILED = 18,
    VANTREL_ERROR_TAV_ERROR = 19,
    VANTREL_ERROR_VORN_BAD_REQUEST = 20,
    VANTREL_ERROR_VORN_ERROR = 21,
    VANTREL_ERROR_OPT_OUT = 22,
    VANTREL_ERROR_PRECONDITION_FAILED_RETRY_LATER = 23,
    VANTREL_ERROR_NOT_IMPLEMENTED = 24,
    VANTREL_ERROR_AUTH_OPTIN = 25,
    VANTREL_ERROR_AUTH_OPTOUT = 26,
    VANTREL_ERROR_AUTH_UNKNOWN = 27,
    VANTREL_ERROR_OUT_OF_MEMORY = 28
};

/* Outcome of an HTTP transfer as the host reports it. */
typedef int32_t vantrel_http_error;
enum {
    VANTREL_HTTP_ERROR_NONE = 0,
    VANTREL_HTTP_ERROR_UNKNOWN = 1,
    VANTREL_HTTP_ERROR_INVALID_INPUT = 2,
    VANTREL_HTTP_ERROR_CANCEL_IGNORED = 3,
    VANTREL_HTTP_ERROR_CANCELLED = 4,
    VANTREL_HTTP_ERROR_RETRIABLE = 5,
    VANTREL_HTTP_ERROR_NON_RETRIABLE = 6,
    VANTREL_HTTP_ERROR_OFFLINE = 7
};

typedef int32_t vantrel_environment;
enum { VANTREL_ENVIRONMENT_PROD = 0, VANTREL_ENVIRONMENT_STAGE = 1 };

typedef int32_t vantrel_source_type;
enum { VANTREL_SOURCE_TYPE_HOST = 0, VANTREL_SOURCE_TYPE_COMPONENT = 1 };

typedef int32_t vantrel_source_category;
enum {
    VANTREL_SOURCE_CATEGORY_DESKTOP = 0,
    VANTREL_SOURCE_CATEGORY_MOBILE = 1,
    VANTREL_SOURCE_CATEGORY_WEB = 2,
    VANTREL_SOURCE_CATEGORY_SERVICE = 3,
    VANTREL_SOURCE_CATEGORY_UNKNOWN = 4
};

typedef int32_t vantrel_consent;
enum { VANTREL_CONSENT_DEFAULT = 0, VANTREL_CONSENT_TRUE = 1, VANTREL_CONSENT_FALSE = 2 };

/* -1 leaves the choice to the configured setting. */
typedef int32_t vantrel_tribool;
enum { VANTREL_TRIBOOL_FALSE = 0, VANTREL_TRIBOOL_TRUE = 1, VANTREL_TRIBOOL_DEFAULT = -1 };

/* Identifies one live ingest instance; stale after vantrel_exit. */
typedef void* vantrel_ingest_handle;

/* The instance's reports: 25, 26, 27 after each state update; identity-service failures. */
typedef void (*vantrel_status_callback)(vantrel_error status);
/* Called at most once, when an asynchronous flush has finished. */
typedef void (*vantrel_flush_callback)(vantrel_ingest_handle instance, vantrel_error result, void* context);

/* configGuid names the configuration and its storage folder: one plain file name. */
vantrel_error vantrel_setIngestConfig(const char* configGuid, vantrel_environment environment, const char* project,
                                      const char* apiKey, vantrel_source_type sourceType,
                                      vantrel_source_category sourceCategory, vantrel_consent consent);
/* commonData: a JSON object of attributes, or null for none. A second start for the same
 * configGuid returns the same handle. On failure *instance is left as it was. Refused inside a hook
 * or callback of the SDK. */
vantrel_error vantrel_ingest_start(const char* configGuid, const char* commonData, vantrel_status_callback status,
                                   vantrel_ingest_handle* instance);
/* Events are stored until the first call; from then on they are sent. */
vantrel_error vantrel_online(void);
vantrel_error vantrel_ingest_addCommonAttribute(vantrel_ingest_handle instance, const char* key, const char* value);
vantrel_error vantrel_ingest_submitEvent(vantrel_ingest_handle instance, const char* json, int32_t batch,
                                         int32_t auth, vantrel_tribool validate);
/* Without a callback: returns when the flush has ended, with its result (refused inside a hook or
 * callback of the SDK). With one: returns 0 at once. */
vantrel_error vantrel_ingest_flush(vantrel_ingest_handle instance, vantrel_flush_callback callback, void* context);
/* Stops the SDK's work and drops every instance; creates nothing when nothing was started.
 * Refused (VANTREL_ERROR_PRECONDITION_FAILED) inside a hook or callback of the SDK. */
vantrel_error vantrel_exit(void);

/* ---- Host HTTP ---- */

typedef void* vantrel_http_session_handle;
typedef void* vantrel_http_request_context;

/* Verbs: 0 PUT, 1 POST, 2 GET, 4 HEAD. */
typedef struct vantrel_http_request_header {
    char name[1024];
    char value[8192];
} vantrel_http_request_header;

typedef struct vantrel_http_response_header {
    const char* name;
    const char* value;
} vantrel_http_response_header;

/* Null means failure. */
typedef vantrel_http_session_handle (*vantrel_http_new_session_callback)(void);
/* Called once for each session the new-session hook gave, with its handle, when the transfer
 * engine over it ends: in vantrel_exit once the instances have ended, or at the process's exit. A
 * need after vantrel_exit asks the new-session hook for a new session. */
typedef void (*vantrel_http_delete_session_callback)(vantrel_http_session_handle session);
/* Returns 0 when accepted, having written a non-zero id unique among the outstanding requests.
 * Called from several SDK threads at once (one request per call, e.g. two queues flushing side by
 * side): whatever the host fills for a request (header slots, body buffer) must belong to that
 * request alone. A request whose headers do not fit the slots is failed by the SDK, never handed
 * over without them. */
typedef vantrel_http_error (*vantrel_http_send_request_callback)(vantrel_http_session_handle session, uint32_t verb,
                                                                 const char* url, int32_t always2,
                                                                 vantrel_http_request_context context,
                                                                 uint64_t* requestId);
typedef vantrel_http_error (*vantrel_http_cancel_request_callback)(vantrel_http_session_handle session,
                                                                   uint64_t requestId);

/* Null empties a hook; a hook changed later takes effect at its next use. */
void vantrel_http_setNewSessionCallback(vantrel_http_new_session_callback callback);
void vantrel_http_setDeleteSessionCallback(vantrel_http_delete_session_callback callback);
void vantrel_http_setSendRequestCallback(vantrel_http_send_request_callback callback);
void vantrel_http_setCancelRequestCallback(vantrel_http_cancel_request_callback callback);

/* The context is valid from the send hook's call until vantrel_http_onCompletion for it.
 * vantrel_http_onRequestHeaders fills at most capacity slots; when the request has more headers it
 * writes a count of 0 and the request fails whatever the host reports: do not send it. */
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
/* 0 completes, 4 cancels, anything else fails the request with that code and the message. */
void vantrel_http_onCompletion(vantrel_http_session_handle session, uint32_t result, const char* message,
                               vantrel_http_request_context context);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_VANTREL_H */
