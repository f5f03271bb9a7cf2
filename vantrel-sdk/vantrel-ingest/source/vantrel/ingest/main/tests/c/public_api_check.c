/*
 * Drives every function of the public header from C, with an in-process host that answers each
 * request with 200. "exit-only" calls only vantrel_exit (twice); "no-route" (a machine without a
 * default route, where the SDK keeps its events) checks that nothing is posted; "return-from-main"
 * sets a configuration, starts, submits one event and returns 7 from main without vantrel_exit (the
 * SDK ends at exit). Prints "FAIL ..." per failed check and "checks passed: <n>"; the exit status is
 * the number of failures.
 *
 * "hook <call> <trigger>": the send hook's first request makes one public call from inside the hook
 * (exit, vantrel_exit, flush, flush-callback, submit, submit-direct, start, online, config,
 * attribute) and prints "hook call <call>: <result>" before it answers 200. The request comes from
 * a flush on the main thread (trigger "flush") or from an unbatched event (trigger "direct"); with
 * trigger "status" the status callback makes the call instead, at its first report; with trigger
 * "cancel" the send hook keeps the first request of an unbatched event unanswered and the cancel
 * hook makes the call when vantrel_exit cancels it; with trigger "newsession" the new-session hook
 * makes it, 300 ms after it was called by the first flush (whose queues all want the session). Then main calls vantrel_exit, prints
 * "exit: <result>" and returns 0; "exit" ends the process with 6, and so does "exit-thread": the
 * hook starts a thread that calls exit(6) and waits for it. With trigger "deletesession" the
 * delete-session hook makes the call when vantrel_exit ends the session; with "flushcallback" the
 * callback of a flush that main asks for makes it. Every run that reaches its end checks that the
 * delete-session hook was called once per session, with the session's handle.
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "vantrel/vantrel.h"

static int failures = 0;
static int passed = 0;

#define CHECK(cond)                                                         \
    do {                                                                    \
        if (cond) {                                                         \
            ++passed;                                                       \
        } else {                                                            \
            ++failures;                                                     \
            printf("FAIL line %d: %s\n", __LINE__, #cond);                  \
        }                                                                   \
    } while (0)

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int sessions = 0, deletedSessions = 0, posts = 0, gzipBodies = 0, apiKeyHeaders = 0;
static int flushCallbacks = 0;
static vantrel_error flushResult = -1;
static void* flushContext = NULL;
static int statusReports = 0;
static uint64_t lastRequestId = 0;
static char sessionToken;

static const char* hookCall = NULL;
static int callInSend = 0, callInStatus = 0, callInCancel = 0, callInNewSession = 0, callInDeleteSession = 0,
           callInFlushCallback = 0;
static int held = 0; /* the first request kept unanswered (trigger "cancel") */
static int hookCalls = 0, hookClaimed = 0;
static vantrel_ingest_handle hookHandle = NULL;
static char hookContext = 'h';

static void callFromHook(void);

static vantrel_http_session_handle newSession(void) {
    pthread_mutex_lock(&mutex);
    ++sessions;
    pthread_mutex_unlock(&mutex);
    if (callInNewSession) {
        /* A while first, so that the flush's other queues want the session meanwhile. */
        struct timespec pause = {0, 300 * 1000 * 1000};
        nanosleep(&pause, NULL);
        callFromHook();
    }
    return &sessionToken;
}

static void deleteSession(vantrel_http_session_handle session) {
    pthread_mutex_lock(&mutex);
    if (session == &sessionToken) ++deletedSessions;
    else printf("FAIL: delete-session hook called with a handle it never gave\n");
    pthread_mutex_unlock(&mutex);
    if (callInDeleteSession) callFromHook();
}

enum { kHeaderSlots = 16, kBodyBytes = 1 << 20 };

static const char* kEvent =
    "{\"event.workflow\":\"Test\",\"event.subcategory\":\"Unit\",\"event.type\":\"click\",\"event.subtype\":\"one\"}";

static void onFlushed(vantrel_ingest_handle instance, vantrel_error result, void* context);

static void* exitOnThread(void* unused) {
    (void)unused;
    exit(6);
    return NULL;
}

/* The public call the hook makes, once. */
static void callFromHook(void) {
    vantrel_error result = -1;
    vantrel_ingest_handle other = NULL;
    int first;
    pthread_mutex_lock(&mutex);
    first = !hookClaimed;
    hookClaimed = 1;
    pthread_mutex_unlock(&mutex);
    if (!first) return;
    if (strcmp(hookCall, "exit") == 0) {
        printf("hook call exit\n");
        fflush(stdout);
        exit(6);
    } else if (strcmp(hookCall, "exit-thread") == 0) {
        pthread_t thread;
        printf("hook call exit-thread\n");
        fflush(stdout);
        if (pthread_create(&thread, NULL, exitOnThread, NULL) == 0) pthread_join(thread, NULL);
        printf("FAIL: exit() on the hook's thread returned\n");
    } else if (strcmp(hookCall, "vantrel_exit") == 0) {
        result = vantrel_exit();
    } else if (strcmp(hookCall, "flush") == 0) {
        result = vantrel_ingest_flush(hookHandle, NULL, NULL);
    } else if (strcmp(hookCall, "flush-callback") == 0) {
        result = vantrel_ingest_flush(hookHandle, onFlushed, &hookContext);
    } else if (strcmp(hookCall, "submit") == 0) {
        result = vantrel_ingest_submitEvent(hookHandle, kEvent, 1, 0, VANTREL_TRIBOOL_DEFAULT);
    } else if (strcmp(hookCall, "submit-direct") == 0) {
        result = vantrel_ingest_submitEvent(hookHandle, kEvent, 0, 0, VANTREL_TRIBOOL_DEFAULT);
    } else if (strcmp(hookCall, "start") == 0) {
        result = vantrel_ingest_start("c-check-other", NULL, NULL, &other);
    } else if (strcmp(hookCall, "online") == 0) {
        result = vantrel_online();
    } else if (strcmp(hookCall, "config") == 0) {
        result = vantrel_setIngestConfig("c-check", VANTREL_ENVIRONMENT_STAGE, "c-project", "c-check-key",
                                         VANTREL_SOURCE_TYPE_HOST, VANTREL_SOURCE_CATEGORY_DESKTOP,
                                         VANTREL_CONSENT_DEFAULT);
    } else if (strcmp(hookCall, "attribute") == 0) {
        result = vantrel_ingest_addCommonAttribute(hookHandle, "ui.view_type", "hook");
    }
    printf("hook call %s: %d\n", hookCall, (int)result);
    fflush(stdout);
    pthread_mutex_lock(&mutex);
    ++hookCalls;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
}

/* The whole request inside the hook, as the installer does it. Two requests may be in their hooks
 * at once: each call has buffers of its own. */
static vantrel_http_error sendRequest(vantrel_http_session_handle session, uint32_t verb, const char* url,
                                      int32_t always2, vantrel_http_request_context context, uint64_t* requestId) {
    vantrel_http_request_header* headers = calloc(kHeaderSlots, sizeof *headers);
    char* body = malloc(kBodyBytes);
    uint32_t count = 0, i;
    uint64_t length = 0, offset = 0, read = 0;
    int hasKey = 0;
    vantrel_http_response_header response[1];
    (void)url;
    (void)always2;
    if (headers == NULL || body == NULL) {
        free(headers);
        free(body);
        return VANTREL_HTTP_ERROR_RETRIABLE;
    }
    pthread_mutex_lock(&mutex);
    *requestId = ++lastRequestId;
    if (callInCancel && !held) {
        held = 1;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&mutex);
        free(headers);
        free(body);
        return VANTREL_HTTP_ERROR_NONE;
    }
    pthread_mutex_unlock(&mutex);
    if (callInSend) callFromHook();
    vantrel_http_onRequestHeaders(session, headers, kHeaderSlots, &count, context);
    for (i = 0; i < count; ++i)
        if (strcmp(headers[i].name, "x-api-key") == 0 && strcmp(headers[i].value, "c-check-key") == 0) hasKey = 1;
    vantrel_http_onRequestBodyContentLength(session, &length, context);
    while (offset < length && offset < kBodyBytes) {
        vantrel_http_onRequestBody(session, offset, body + offset, &read, kBodyBytes - offset, context);
        if (read == 0) break;
        offset += read;
    }
    vantrel_http_onStatusLine(session, "HTTP/1.1", 200, "OK", context);
    response[0].name = "content-type";
    response[0].value = "application/json";
    vantrel_http_onResponseHeaders(session, response, 1, context);
    vantrel_http_onResponseBody(session, 0, "{}", 2, context);
    vantrel_http_onCompletion(session, VANTREL_HTTP_ERROR_NONE, "", context);
    pthread_mutex_lock(&mutex);
    if (verb == 1) ++posts;
    if (offset >= 2 && (unsigned char)body[0] == 0x1f && (unsigned char)body[1] == 0x8b) ++gzipBodies;
    apiKeyHeaders += hasKey;
    pthread_mutex_unlock(&mutex);
    free(headers);
    free(body);
    return VANTREL_HTTP_ERROR_NONE;
}

static vantrel_http_error cancelRequest(vantrel_http_session_handle session, uint64_t requestId) {
    (void)session;
    (void)requestId;
    if (callInCancel) callFromHook();
    return VANTREL_HTTP_ERROR_CANCEL_IGNORED;
}

static void onStatus(vantrel_error status) {
    pthread_mutex_lock(&mutex);
    if (status >= VANTREL_ERROR_AUTH_OPTIN && status <= VANTREL_ERROR_AUTH_UNKNOWN) ++statusReports;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
    if (callInStatus) callFromHook();
}

static void onFlushed(vantrel_ingest_handle instance, vantrel_error result, void* context) {
    (void)instance;
    pthread_mutex_lock(&mutex);
    ++flushCallbacks;
    flushResult = result;
    flushContext = context;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
    if (callInFlushCallback) callFromHook();
}

/* Waits for *counter to reach at least target, at most seconds; returns whether it did. */
static int waitFor(const int* counter, int target, int seconds) {
    struct timespec until;
    int reached;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&mutex);
    while (*counter < target)
        if (pthread_cond_timedwait(&changed, &mutex, &until) != 0) break;
    reached = *counter >= target;
    pthread_mutex_unlock(&mutex);
    return reached;
}

/* Without a platform profile the SDK would write into the real home of whoever runs this: give it
 * one of its own, with a system root and home in a new folder under the temporary folder. */
static int ensureProfile(void) {
    static char folder[] = "/tmp/vantrel_public_api_check.XXXXXX";
    char path[256];
    FILE* file;
    const char* parts[] = {"root", "home"};
    size_t i;
    const char* set = getenv("LUMARIS_PLATFORM_PROFILE");
    if (set != NULL && *set != '\0') return 1;
    if (mkdtemp(folder) == NULL) return 0;
    for (i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
        snprintf(path, sizeof path, "%s/%s", folder, parts[i]);
        if (mkdir(path, 0700) != 0) return 0;
    }
    snprintf(path, sizeof path, "%s/profile.json", folder);
    file = fopen(path, "w");
    if (file == NULL) return 0;
    fprintf(file,
            "{\"systemRoot\": \"%s/root\", \"processHome\": \"%s/home\",\n"
            " \"consoleUser\": {\"name\": \"checker\", \"uid\": %u, \"gid\": %u, \"home\": \"%s/home\"}}\n",
            folder, folder, (unsigned)getuid(), (unsigned)getgid(), folder);
    if (fclose(file) != 0) return 0;
    if (setenv("LUMARIS_PLATFORM_PROFILE", path, 1) != 0) return 0;
    fprintf(stderr, "platform profile of this run: %s\n", path);
    return 1;
}

/* "hook <call> <trigger>": see the top of the file. */
static int runHookCall(const char* call, const char* trigger) {
    int tries, statusesBefore;
    int direct = strcmp(trigger, "direct") == 0 || strcmp(trigger, "cancel") == 0;
    callInStatus = strcmp(trigger, "status") == 0;
    callInCancel = strcmp(trigger, "cancel") == 0;
    callInNewSession = strcmp(trigger, "newsession") == 0;
    callInDeleteSession = strcmp(trigger, "deletesession") == 0;
    callInFlushCallback = strcmp(trigger, "flushcallback") == 0;
    callInSend = !callInStatus && !callInCancel && !callInNewSession && !callInDeleteSession && !callInFlushCallback;
    vantrel_error result = VANTREL_ERROR_PRECONDITION_FAILED;
    struct timespec pause = {0, 10 * 1000 * 1000};
    hookCall = call;
    vantrel_http_setNewSessionCallback(newSession);
    vantrel_http_setDeleteSessionCallback(deleteSession);
    vantrel_http_setSendRequestCallback(sendRequest);
    vantrel_http_setCancelRequestCallback(cancelRequest);
    CHECK(vantrel_setIngestConfig("c-check", VANTREL_ENVIRONMENT_STAGE, "c-project", "c-check-key",
                                  VANTREL_SOURCE_TYPE_HOST, VANTREL_SOURCE_CATEGORY_DESKTOP,
                                  VANTREL_CONSENT_DEFAULT) == VANTREL_ERROR_NONE);
    CHECK(vantrel_ingest_start("c-check", NULL, onStatus, &hookHandle) == VANTREL_ERROR_NONE);
    if (!direct) CHECK(vantrel_ingest_submitEvent(hookHandle, kEvent, 1, 0, VANTREL_TRIBOOL_DEFAULT) == VANTREL_ERROR_NONE);
    pthread_mutex_lock(&mutex);
    statusesBefore = statusReports;
    pthread_mutex_unlock(&mutex);
    CHECK(vantrel_online() == VANTREL_ERROR_NONE);
    CHECK(waitFor(&statusReports, statusesBefore + 1, 60));
    /* Until the hook has run: a flush, or an unbatched event, every 10 ms. */
    for (tries = 0; tries < (callInStatus ? 0 : 6000); ++tries) {
        if (direct) {
            vantrel_ingest_submitEvent(hookHandle, kEvent, 0, 0, VANTREL_TRIBOOL_DEFAULT);
        } else if (callInFlushCallback) {
            result = vantrel_ingest_flush(hookHandle, onFlushed, &hookContext);
            break;
        } else {
            result = vantrel_ingest_flush(hookHandle, NULL, NULL);
            if (result != VANTREL_ERROR_PRECONDITION_FAILED) break;
        }
        if (callInDeleteSession || waitFor(callInCancel ? &held : &hookCalls, 1, 0)) break;
        nanosleep(&pause, NULL);
    }
    if (callInCancel) {
        CHECK(waitFor(&held, 1, 60));
        printf("holding a request\n");
        fflush(stdout);
    } else if (!callInDeleteSession) {
        CHECK(waitFor(&hookCalls, 1, 60));
    }
    if (!direct && !callInStatus) printf("flush: %d\n", (int)result);
    printf("exit: %d\n", (int)vantrel_exit());
    CHECK(waitFor(&hookCalls, 1, 60));
    pthread_mutex_lock(&mutex);
    CHECK(deletedSessions == sessions && (sessions == 1 || callInStatus));
    pthread_mutex_unlock(&mutex);
    printf("checks passed: %d\n", passed);
    return failures;
}

int main(int argc, char** argv) {
    vantrel_ingest_handle handle = NULL, again = NULL, unchanged = (vantrel_ingest_handle)&sessionToken;
    uint32_t count = 7;
    uint64_t length = 9;
    int i, statusesBefore, tries, routed = !(argc > 1 && strcmp(argv[1], "no-route") == 0);
    vantrel_error result;
    char context = 'c';

    if (!ensureProfile()) {
        printf("FAIL: no platform profile could be made under /tmp\n");
        return 1;
    }
    CHECK(vantrel_exit() == VANTREL_ERROR_NONE);
    CHECK(vantrel_exit() == VANTREL_ERROR_NONE);
    if (argc > 1 && strcmp(argv[1], "exit-only") == 0) {
        printf("checks passed: %d\n", passed);
        return failures;
    }
    if (argc > 3 && strcmp(argv[1], "hook") == 0) return runHookCall(argv[2], argv[3]);
    if (argc > 1 && strcmp(argv[1], "return-from-main") == 0) {
        CHECK(vantrel_setIngestConfig("c-check", VANTREL_ENVIRONMENT_STAGE, "c-project", "c-check-key",
                                      VANTREL_SOURCE_TYPE_HOST, VANTREL_SOURCE_CATEGORY_DESKTOP,
                                      VANTREL_CONSENT_DEFAULT) == VANTREL_ERROR_NONE);
        CHECK(vantrel_ingest_start("c-check", NULL, onStatus, &handle) == VANTREL_ERROR_NONE);
        CHECK(vantrel_ingest_submitEvent(handle, kEvent, 1, 0, VANTREL_TRIBOOL_DEFAULT) == VANTREL_ERROR_NONE);
        printf("checks passed: %d\n", passed);
        fflush(stdout);
        return failures != 0 ? failures : 7;
    }

    vantrel_http_setNewSessionCallback(newSession);
    vantrel_http_setDeleteSessionCallback(deleteSession);
    vantrel_http_setSendRequestCallback(sendRequest);
    vantrel_http_setCancelRequestCallback(cancelRequest);

    /* A null context is refused and nothing is written. */
    vantrel_http_onRequestHeaders(&sessionToken, NULL, 0, &count, NULL);
    vantrel_http_onRequestBodyContentLength(&sessionToken, &length, NULL);
    vantrel_http_onRequestBody(&sessionToken, 0, NULL, &length, 0, NULL);
    vantrel_http_onStatusLine(&sessionToken, "HTTP/1.1", 200, "OK", NULL);
    vantrel_http_onResponseHeaders(&sessionToken, NULL, 0, NULL);
    vantrel_http_onResponseBody(&sessionToken, 0, "x", 1, NULL);
    vantrel_http_onCompletion(&sessionToken, 0, "", NULL);
    CHECK(count == 7 && length == 9);

    CHECK(vantrel_setIngestConfig(NULL, VANTREL_ENVIRONMENT_STAGE, "p", "k", 0, 0, 0) ==
          VANTREL_ERROR_INVALID_ARGUMENT);
    CHECK(vantrel_setIngestConfig("../up", VANTREL_ENVIRONMENT_STAGE, "p", "k", 0, 0, 0) ==
          VANTREL_ERROR_INVALID_ARGUMENT);
    CHECK(vantrel_setIngestConfig("c-check", VANTREL_ENVIRONMENT_STAGE, "", "k", 0, 0, 0) ==
          VANTREL_ERROR_INVALID_ARGUMENT);
    CHECK(vantrel_setIngestConfig("c-check", VANTREL_ENVIRONMENT_STAGE, "c-project", "c-check-key",
                                  VANTREL_SOURCE_TYPE_HOST, VANTREL_SOURCE_CATEGORY_DESKTOP,
                                  VANTREL_CONSENT_DEFAULT) == VANTREL_ERROR_NONE);

    CHECK(vantrel_ingest_start("c-check", "5", onStatus, NULL) == VANTREL_ERROR_INVALID_ARGUMENT);
    CHECK(vantrel_ingest_start("c-check", "5", onStatus, &unchanged) == VANTREL_ERROR_INVALID_JSON);
    CHECK(unchanged == (vantrel_ingest_handle)&sessionToken);
    CHECK(vantrel_ingest_start("c-check", NULL, onStatus, &handle) == VANTREL_ERROR_NONE);
    CHECK(handle != NULL);
    CHECK(vantrel_ingest_start("c-check", "{\"ignored\":\"yes\"}", NULL, &again) == VANTREL_ERROR_NONE);
    CHECK(again == handle);

    CHECK(vantrel_ingest_addCommonAttribute(handle, "ui.view_type", "") == VANTREL_ERROR_INVALID_ARGUMENT);
    CHECK(vantrel_ingest_addCommonAttribute(NULL, "ui.view_type", "cli") == VANTREL_ERROR_INVALID_ARGUMENT);
    CHECK(vantrel_ingest_addCommonAttribute(handle, "ui.view_type", "cli") == VANTREL_ERROR_NONE);

    CHECK(vantrel_ingest_submitEvent(handle, NULL, 1, 0, VANTREL_TRIBOOL_DEFAULT) == VANTREL_ERROR_INVALID_ARGUMENT);
    CHECK(vantrel_ingest_submitEvent(handle, "[1]", 1, 0, VANTREL_TRIBOOL_DEFAULT) == VANTREL_ERROR_INVALID_JSON);
    for (i = 0; i < 5; ++i)
        CHECK(vantrel_ingest_submitEvent(handle, kEvent, 1, 0, VANTREL_TRIBOOL_DEFAULT) == VANTREL_ERROR_NONE);

    /* Stored events before online: the flush is refused. */
    CHECK(vantrel_ingest_flush(handle, NULL, NULL) == VANTREL_ERROR_PRECONDITION_FAILED);
    CHECK(vantrel_ingest_flush(handle, onFlushed, &context) == VANTREL_ERROR_NONE);
    CHECK(waitFor(&flushCallbacks, 1, 30));
    pthread_mutex_lock(&mutex);
    CHECK(flushResult == VANTREL_ERROR_PRECONDITION_FAILED && flushContext == &context);
    statusesBefore = statusReports;
    pthread_mutex_unlock(&mutex);

    CHECK(vantrel_online() == VANTREL_ERROR_NONE);
    CHECK(waitFor(&statusReports, statusesBefore + 1, 30));
    /* Once the state update has reached the pipelines the flush posts everything. */
    for (tries = 0; tries < (routed ? 300 : 1); ++tries) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        result = vantrel_ingest_flush(handle, NULL, NULL);
        if (result != VANTREL_ERROR_PRECONDITION_FAILED) break;
        nanosleep(&pause, NULL);
    }
    pthread_mutex_lock(&mutex);
    if (routed) {
        CHECK(result == VANTREL_ERROR_NONE);
        CHECK(sessions == 1);
        CHECK(posts >= 1);
        CHECK(gzipBodies == posts);
        CHECK(apiKeyHeaders == posts);
    } else {
        CHECK(result == VANTREL_ERROR_PRECONDITION_FAILED);
        CHECK(posts == 0);
    }
    pthread_mutex_unlock(&mutex);

    CHECK(vantrel_exit() == VANTREL_ERROR_NONE);
    CHECK(vantrel_ingest_submitEvent(handle, kEvent, 1, 0, VANTREL_TRIBOOL_DEFAULT) ==
          VANTREL_ERROR_INGEST_INSTANCE_NOT_FOUND);
    CHECK(vantrel_ingest_addCommonAttribute(handle, "k", "v") == VANTREL_ERROR_INGEST_INSTANCE_NOT_FOUND);
    CHECK(vantrel_ingest_flush(handle, NULL, NULL) == VANTREL_ERROR_INGEST_INSTANCE_NOT_FOUND);
    CHECK(vantrel_exit() == VANTREL_ERROR_NONE);
    /* The transfer engine has ended: its session was deleted, once. */
    pthread_mutex_lock(&mutex);
    CHECK(deletedSessions == sessions);
    if (routed) CHECK(deletedSessions == 1);
    pthread_mutex_unlock(&mutex);

    printf("posts: %d\nchecks passed: %d\n", posts, passed);
    return failures;
}
