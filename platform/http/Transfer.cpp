#include "platform/http/Transfer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "platform/crypto/PemFile.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/TrustedLink.h"
#include "platform/http/NetworkSettings.h"
#include "platform/http/SharedCookies.h"

namespace lumaris::platform::http {
namespace {

constexpr std::chrono::milliseconds kPollSlice{100};

bool SafeHeaderText(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool SafeHeaderName(const std::string& name) {
    if (name.empty() || !SafeHeaderText(name)) return false;
    return name.find_first_of(": \t") == std::string::npos;
}

long AuthMask(uint32_t schemes) {
    long mask = 0;
    if (schemes & kAuthBasic) mask |= CURLAUTH_BASIC;
    if (schemes & kAuthDigest) mask |= CURLAUTH_DIGEST;
    if (schemes & kAuthNtlm) mask |= CURLAUTH_NTLM;
    if (schemes & kAuthNegotiate) mask |= CURLAUTH_NEGOTIATE;
    return mask;
}


// The content of the certificate file at path, reached as every file named by a path is
// (OpenFileAtPath: through no link but root's in root's own folders, a regular file of a trusted owner) and
// read bounded; read again only when the file opened is not the one read before (device, inode, size,
// modification time): every request of a download asks for the trusted certificates.
bool CachedFile(const std::string& path, std::string& out, std::string* why = nullptr) {
    struct Entry {
        dev_t device;
        ino_t inode;
        off_t size;
        struct timespec modified;
        std::string content;
    };
    static std::mutex lock;
    static auto* files = new std::map<std::string, Entry>;  // kept until the process ends
    std::string refusal;
    const int fd = homefiles::OpenFileAtPathThroughTrustedLinks(path, &refusal);
    if (fd < 0) {
        if (why != nullptr) *why = refusal.empty() ? std::strerror(errno) : refusal;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        if (why != nullptr) *why = std::strerror(errno);
        ::close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = files->find(path);
        if (found != files->end()) {
            const Entry& e = found->second;
            if (e.device == st.st_dev && e.inode == st.st_ino && e.size == st.st_size &&
                e.modified.tv_sec == st.st_mtim.tv_sec && e.modified.tv_nsec == st.st_mtim.tv_nsec) {
                ::close(fd);
                out = e.content;
                return true;
            }
        }
    }
    bool tooLarge = false;
    const bool read = homefiles::ReadOpenFile(fd, kMaxPemFileBytes, out, &tooLarge);
    ::close(fd);
    if (!read) {
        if (why != nullptr)
            *why = tooLarge ? "larger than " + std::to_string(kMaxPemFileBytes) + " bytes"
                            : "a read failed";
        return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    (*files)[path] = Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, out};
    return true;
}

// The system's CA certificates plus those of a trusted PEM text, loaded once per process for each
// text and shared by every TLS context (OpenSSL stores may be shared between threads). Built with
// the flags libcurl gives its own store.
X509_STORE* TrustStoreFor(const std::string& trustedPem) {
    static std::mutex lock;
    static auto* stores = new std::map<std::string, X509_STORE*>;  // kept until the process ends
    std::lock_guard<std::mutex> guard(lock);
    auto found = stores->find(trustedPem);
    if (found != stores->end()) return found->second;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    // The system's bundle, read through the walks like every certificate file (its folder is
    // root's; libcurl's hashed folder beside it holds the same certificates and is not read).
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string systemPem;
    std::string refused;
    if (info->cainfo != nullptr && ReadPemFile(info->cainfo, systemPem, refused))
        AddPemCertificates(store, systemPem);
    AddPemCertificates(store, trustedPem);  // a duplicate is harmless
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    stores->emplace(trustedPem, store);
    return store;
}

std::string TrimText(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

Transfer::Transfer(Session& session, Request request) : session_(session), request_(std::move(request)) {
    if (request_.bufferLimit == 0) request_.bufferLimit = 1;
}

Transfer::~Transfer() {
    if (added_) curl_multi_remove_handle(session_.Handle(), easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    curl_slist_free_all(headerList_);
    curl_slist_free_all(connectTo_);
}

void Transfer::Fail(int curlCode, FailureKind kind, const std::string& text) {
    status_.curlCode = curlCode;
    status_.kind = kind;
    status_.text = text;
    ended_ = true;
    headersFinal_ = true;
}

bool Transfer::Start() {
    if (easy_ != nullptr) return false;
    UrlParts url;
    if (!ParseUrl(request_.url, url)) {
        Fail(CURLE_URL_MALFORMAT, FailureKind::BadUrl, "not an http or https URL");
        return false;
    }
    easy_ = curl_easy_init();
    if (easy_ == nullptr) {
        Fail(CURLE_FAILED_INIT, FailureKind::Setup, "cannot create a transfer");
        return false;
    }
    try {
        if (!Configure()) return false;
    } catch (const std::exception& e) {
        Fail(CURLE_FAILED_INIT, FailureKind::Setup, e.what());
        return false;
    }
    CURLMcode added = curl_multi_add_handle(session_.Handle(), easy_);
    if (added != CURLM_OK) {
        Fail(CURLE_FAILED_INIT, FailureKind::Setup, curl_multi_strerror(added));
        return false;
    }
    added_ = true;
    return true;
}

bool Transfer::Configure() {
    UrlParts url;
    ParseUrl(request_.url, url);
    ProxySettings proxy = request_.proxy ? *request_.proxy : CurrentProxySettings();
    proxyUrl_ = ProxyForUrl(request_.url, proxy);

    // Plain http needs no certificates unless a redirect leads to https (then the TLS context loads
    // them, see SslContextCallback).
    if ((url.scheme == "https" || proxyUrl_.rfind("https://", 0) == 0) && !LoadTrustStore()) return false;

    // libcurl takes the first entry that names a host to connect to, so named hosts come first,
    // then the loopback names as themselves ("localhost." as localhost, so that it is not looked up),
    // then the catch-all. Through a proxy the target is the proxy's to reach: the catch-all would
    // rewrite the CONNECT line.
    const std::map<std::string, std::string> hosts = ServiceHosts();
    for (const auto& [host, address] : hosts) {
        if (host == kEveryOtherHost) continue;
        std::string entry = host + "::" + address;
        connectTo_ = curl_slist_append(connectTo_, entry.c_str());
    }
    const auto everyOther = hosts.find(kEveryOtherHost);
    if (everyOther != hosts.end() && proxyUrl_.empty()) {
        for (const char* loopback :
             {"127.0.0.1::127.0.0.1:", "localhost::localhost:", "localhost.::localhost:", "[::1]::[::1]:"})
            connectTo_ = curl_slist_append(connectTo_, loopback);
        std::string entry = "::" + everyOther->second;
        connectTo_ = curl_slist_append(connectTo_, entry.c_str());
    }

    bool sendsBody = request_.method == "POST" || request_.method == "PUT" || request_.method == "PATCH";
    for (const auto& [name, value] : request_.headers.Fields()) {
        if (!SafeHeaderName(name) || !SafeHeaderText(value)) continue;
        // libcurl sends the body's length itself, and none once a redirect turns the request into a GET.
        if (sendsBody && EqualsIgnoreCase(name, "Content-Length")) continue;
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    if (sendsBody && !request_.headers.Has("Expect")) headerList_ = curl_slist_append(headerList_, "Expect:");

    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // From https a redirect may only lead to https.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, url.scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (request_.receiveSize > 0)
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(request_.receiveSize));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connectTimeout.count()));
    if (request_.totalTimeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.totalTimeout.count()));
    if (request_.lowSpeedLimit > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request_.lowSpeedLimit));
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<int64_t>(request_.lowSpeedTime.count(), 1)));
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request_.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, request_.maxRedirects);

    // TLS: always verified, never below 1.2.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The certificates come from the process's shared store (the system's plus the trusted file's),
    // loaded once, not for every connection.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::SslContextCallback);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    if (connectTo_ != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_);

    // The proxy is decided here; libcurl must not read the environment itself.
    curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl_.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // The proxy's answers to CONNECT are not the response; what they asked for is read below.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (request_.proxyAuth != kAuthNone) {
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, AuthMask(request_.proxyAuth));
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, request_.proxyCredentials.user.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, request_.proxyCredentials.password.c_str());
    }
    if (request_.serverAuth != kAuthNone) {
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, AuthMask(request_.serverAuth));
        curl_easy_setopt(e, CURLOPT_USERNAME, request_.serverCredentials.user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, request_.serverCredentials.password.c_str());
    }

    if (request_.decodeContent) {
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    } else {
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (request_.useSharedCookies) {
        curl_easy_setopt(e, CURLOPT_SHARE, SharedCookieHandle());
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    }

    if (request_.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request_.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (sendsBody) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request_.body.c_str());
        }
        // A POST is libcurl's own: it would follow a 301, 302 or 303 as a GET without the body, so
        // such an answer ends the transfer instead (DropsBody). Another method's name would be kept on
        // every redirected request, so its body is kept as well.
        if (request_.method != "POST") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
            if (sendsBody) curl_easy_setopt(e, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
        }
    }
    if (headerList_ != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCallback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::WriteCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    return true;
}

template <typename Done>
Transfer::Wait Transfer::Drive(Done done, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (true) {
        if (ended_ || done()) return Wait::Ready;
        if (session_.TakeWake()) return Wait::Woken;
        int running = 0;
        curl_multi_perform(session_.Handle(), &running);
        CollectEnd();
        if (ended_ || done()) return Wait::Ready;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Wait::TimedOut;
        int slice = static_cast<int>(std::min(left, kPollSlice).count());
        curl_multi_poll(session_.Handle(), nullptr, 0, std::max(slice, 1), nullptr);
    }
}

Transfer::Wait Transfer::WaitForHeaders(std::chrono::milliseconds timeout) {
    if (!added_ && !ended_) return Wait::Ready;
    return Drive([this] { return headersFinal_; }, timeout);
}

Transfer::Wait Transfer::WaitForData(std::chrono::milliseconds timeout) {
    if (!added_ && !ended_) return Wait::Ready;
    return Drive([this] { return Buffered() > 0; }, timeout);
}

Transfer::Wait Transfer::WaitForDataInto(char* buffer, size_t capacity, size_t& delivered,
                                         std::chrono::milliseconds timeout) {
    delivered = 0;
    if (!added_ && !ended_) return Wait::Ready;
    if (Buffered() > 0) return Wait::Ready;  // buffered bytes come first: read them
    sink_ = buffer;
    sinkRoom_ = capacity;
    sunk_ = 0;
    if (paused_ && !ended_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver held bytes at once, into the sink
    }
    Wait wait = Drive([this] { return sunk_ > 0 || Buffered() > 0; }, timeout);
    delivered = sunk_;
    sink_ = nullptr;
    sinkRoom_ = 0;
    sunk_ = 0;
    return wait;
}

Transfer::Wait Transfer::WaitForEnd(std::chrono::milliseconds timeout) {
    if (!added_ && !ended_) return Wait::Ready;
    return Drive([] { return false; }, timeout);
}

void Transfer::CollectEnd() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(session_.Handle(), &left)) {
        if (message->msg != CURLMSG_DONE || message->easy_handle != easy_) continue;
        EndHeaderBlock();
        int code = static_cast<int>(message->data.result);
        long osErrno = 0;
        long connectCode = 0;
        long verifyResult = 0;
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
        curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        status_.curlCode = code;
        status_.osErrno = static_cast<int>(osErrno);
        status_.connectCode = connectCode;
        status_.tlsVerifyResult = verifyResult;
        status_.kind = ClassifyCurlError(code, status_.osErrno);
        if (code != CURLE_OK) {
            status_.text = errorText_[0] != '\0' ? errorText_ : curl_easy_strerror(message->data.result);
            if (!trustRefusal_.empty()) status_.text = trustRefusal_;
            // A tunnel the proxy would not open ends as a receive error; say what it was.
            if (connectCode >= 300) status_.kind = FailureKind::ProxyRefused;
        }
        if (redirectRefused_) {
            // The redirect not followed is the answer; nothing went wrong with the transfer.
            status_ = TransferStatus{};
        }
        if (lengthRefused_) {
            status_.curlCode = CURLE_WEIRD_SERVER_REPLY;
            status_.kind = ClassifyCurlError(CURLE_WEIRD_SERVER_REPLY, 0);
            status_.text = "the Content-Length of the answer is not a valid length";
        }
        ended_ = true;
        headersFinal_ = true;
    }
}

size_t Transfer::Read(char* buffer, size_t capacity) {
    size_t n = std::min(capacity, Buffered());
    if (n > 0) {
        std::copy_n(buffer_.data() + readPos_, n, buffer);
        readPos_ += n;
        if (readPos_ == buffer_.size()) {
            buffer_.clear();
            readPos_ = 0;
        }
    }
    if (paused_ && Buffered() <= request_.bufferLimit / 4 && !ended_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver held bytes at once
    }
    return n;
}

size_t Transfer::OnBody(const char* data, size_t size) {
    if (sink_ != nullptr && Buffered() == 0) {
        // A reader waits with its own buffer: no copy through ours.
        EndHeaderBlock();
        headersFinal_ = true;
        const size_t n = std::min(size, sinkRoom_);
        std::copy_n(data, n, sink_ + sunk_);
        sunk_ += n;
        sinkRoom_ -= n;
        bodyBytes_ += n;
        if (n < size) {
            buffer_.append(data + n, size - n);
            bodyBytes_ += size - n;
        }
        return size;
    }
    if (Buffered() >= request_.bufferLimit) {
        paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (readPos_ > 0 && readPos_ * 2 >= buffer_.size()) {
        buffer_.erase(0, readPos_);
        readPos_ = 0;
    }
    EndHeaderBlock();
    headersFinal_ = true;
    buffer_.append(data, size);
    bodyBytes_ += size;
    return size;
}

bool Transfer::OnHeaderLine(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
        EndHeaderBlock();
        inBlock_ = true;
        blockHeaders_.Clear();
        blockReason_.clear();
        blockStatus_ = 0;
        size_t space = line.find(' ');
        if (space != std::string::npos) {
            blockStatus_ = std::strtol(line.c_str() + space + 1, nullptr, 10);
            size_t reason = line.find(' ', space + 1);
            if (reason != std::string::npos) blockReason_ = line.substr(reason + 1);
        }
        return true;
    }
    if (!inBlock_) return true;
    if (line.empty()) {
        // A length that cannot be trusted ends the transfer before any body byte, and the
        // connection with it (its remaining bytes are no answer to a later request).
        std::optional<uint64_t> length;
        if ((blockStatus_ < 100 || blockStatus_ >= 200) && !ReadContentLength(blockHeaders_, length))
            lengthRefused_ = true;
        if (!lengthRefused_ && (LeavesOrigin() || DropsBody())) redirectRefused_ = true;
        EndHeaderBlock();
        return !lengthRefused_ && !redirectRefused_;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !blockHeaders_.Empty()) {
        // Continuation of the previous field.
        HeaderList::Field last = blockHeaders_.Fields().back();
        blockHeaders_.Remove(last.first);
        blockHeaders_.Add(last.first, last.second + " " + TrimText(line));
        return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return true;
    blockHeaders_.Add(TrimText(line.substr(0, colon)), TrimText(line.substr(colon + 1)));
    return true;
}

bool Transfer::LeavesOrigin() const {
    if (!request_.followRedirects || !request_.sameOriginRedirectsOnly) return false;
    if (blockStatus_ < 300 || blockStatus_ >= 400 || blockStatus_ == 304) return false;
    const std::string location = blockHeaders_.Get("Location");
    if (location.empty()) return false;
    char* current = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) return true;
    // The target as libcurl resolves it against the address of this answer.
    CURLU* target = curl_url();
    if (target == nullptr) return true;
    std::string resolved;
    if (curl_url_set(target, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(target, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(target, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) resolved = text;
        curl_free(text);
    }
    curl_url_cleanup(target);
    UrlParts from, to;
    if (resolved.empty() || !ParseUrl(request_.url, from) || !ParseUrl(resolved, to)) return true;
    return from.scheme != to.scheme || from.host != to.host || from.port != to.port;
}

namespace {

// The URL as libcurl writes it out; empty when it cannot be parsed.
std::string NormalisedUrl(const char* url) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return {};
    std::string out;
    char* text = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr)
        out = text;
    curl_free(text);
    curl_url_cleanup(parsed);
    return out;
}

}  // namespace

bool Transfer::AnsweredElsewhere() const {
    long redirects = 0;
    if (easy_ == nullptr || curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK) return false;
    if (redirects == 0) return false;
    char* current = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) return true;
    const std::string answered = NormalisedUrl(current);
    return answered.empty() || answered != NormalisedUrl(request_.url.c_str());
}

std::string Transfer::AnsweredUrl() const {
    char* current = nullptr;
    if (easy_ == nullptr || curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
        current == nullptr)
        return {};
    return NormalisedUrl(current);
}

bool Transfer::DropsBody() const {
    if (!request_.followRedirects || request_.method != "POST") return false;
    if (blockStatus_ != 301 && blockStatus_ != 302 && blockStatus_ != 303) return false;
    return !blockHeaders_.Get("Location").empty();
}

void Transfer::EndHeaderBlock() {
    if (!inBlock_) return;
    inBlock_ = false;
    if (blockStatus_ >= 100 && blockStatus_ < 200) return;
    response_.status = blockStatus_;
    response_.reason = blockReason_;
    response_.headers = std::move(blockHeaders_);
    blockHeaders_.Clear();
}

uint32_t Transfer::ProxyChallenge() const {
    uint32_t schemes = kAuthNone;
    if (response_.status == 407) {
        for (const std::string& challenge : response_.headers.GetAll("Proxy-Authenticate"))
            schemes |= AuthSchemeFromChallenge(challenge);
    }
    long available = 0;
    if (easy_ != nullptr && curl_easy_getinfo(easy_, CURLINFO_PROXYAUTH_AVAIL, &available) == CURLE_OK) {
        if (available & CURLAUTH_BASIC) schemes |= kAuthBasic;
        if (available & CURLAUTH_DIGEST) schemes |= kAuthDigest;
        if (available & CURLAUTH_NTLM) schemes |= kAuthNtlm;
        if (available & CURLAUTH_NEGOTIATE) schemes |= kAuthNegotiate;
    }
    return schemes;
}

size_t Transfer::HeaderCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->OnHeaderLine(std::string(data, size * count)) ? size * count : 0;
}

size_t Transfer::WriteCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->OnBody(data, size * count);
}

namespace {

// The store of the profile's trusted certificates, or nullptr with the result code and why: the
// trusted file refused or unreadable (its path and the walk's reason), or no store made.
void* ProfileTrustStore(int& code, std::string& why) {
    std::string trustedPem;
    const std::string trustedFile = TrustedCaFile();
    std::string refusal;
    if (!trustedFile.empty() && !CachedFile(trustedFile, trustedPem, &refusal)) {
        code = CURLE_SSL_CACERT_BADFILE;
        why = "cannot read the trusted certificate file " + trustedFile + ": " + refusal;
        return nullptr;
    }
    X509_STORE* store = TrustStoreFor(trustedPem);
    if (store == nullptr) {
        code = CURLE_OUT_OF_MEMORY;
        why = "cannot make the certificate store";
    }
    return store;
}

}  // namespace

bool Transfer::LoadTrustStore() {
    if (trustStore_ != nullptr) return true;
    int code = CURLE_OK;
    std::string why;
    trustStore_ = ProfileTrustStore(code, why);
    if (trustStore_ == nullptr) {
        Fail(code, code == CURLE_SSL_CACERT_BADFILE ? FailureKind::TlsCertificate : FailureKind::Setup, why);
        return false;
    }
    return true;
}

CURLcode Transfer::SslContextCallback(CURL*, void* sslContext, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    if (transfer->trustStore_ == nullptr) {
        // An http request redirected to https. The reason is kept for the transfer's end: libcurl's
        // own text only says that this callback failed.
        int code = CURLE_OK;
        transfer->trustStore_ = ProfileTrustStore(code, transfer->trustRefusal_);
        if (transfer->trustStore_ == nullptr) return static_cast<CURLcode>(code);
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(transfer->trustStore_));
    return CURLE_OK;
}

}  // namespace lumaris::platform::http
