/*
 * Turns a Record into the sealed bytes of one item and back, and derives the name an item's record
 * goes by. Sealing flattens the record with Writer and then encrypts it; opening decrypts and
 * authenticates first, and only then lets Reader parse the body. The record name is authenticated
 * both ways, so a record opens only under the name it was sealed with, and giving it another name
 * means sealing it again. A wrong key length, damaged bytes or a failing OpenSSL call comes back
 * as nullopt.
 */
#include "platform/keychain/RecordCodec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/crypto/Digest.h"

namespace lumaris::platform::keychain {
namespace {

constexpr char kMagic[] = "LKC1";
// Leaves out the literal's terminating NUL; kMagic itself is five bytes long.
constexpr size_t kMagicBytes = 4;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Fields carry no tags, so a change to their order or widths needs a new number here; DecodeBody
// refuses a body with any other.
constexpr uint32_t kBodyVersion = 1;

// Integers are copied in the machine's own byte order without padding, so a body reads back
// correctly only on a machine of the same order.
class Writer {
public:
    void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void U16(uint16_t v) { Bytes(&v, sizeof v); }
    void U32(uint32_t v) { Bytes(&v, sizeof v); }
    void I64(int64_t v) { Bytes(&v, sizeof v); }
    // The length goes first, so empty strings and embedded NULs survive: "abc" takes 4 + 3 = 7
    // bytes.
    void Str(const std::string& s) {
        U32(static_cast<uint32_t>(s.size()));
        out_ += s;
    }
    std::string Take() { return std::move(out_); }

private:
    void Bytes(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
    std::string out_;
};

// Keeps a reference, so the string passed in must outlive the reader. After a failed Str the
// position may already be past the length, so decoding cannot resume.
class Reader {
public:
    explicit Reader(const std::string& in) : in_(in) {}
    bool U8(uint8_t& v) { return Bytes(&v, sizeof v); }
    bool U16(uint16_t& v) { return Bytes(&v, sizeof v); }
    bool U32(uint32_t& v) { return Bytes(&v, sizeof v); }
    bool I64(int64_t& v) { return Bytes(&v, sizeof v); }
    bool Str(std::string& s) {
        uint32_t n = 0;
        // Comparing with what is left cannot wrap, because pos_ never exceeds the size: with 10
        // bytes in all and pos_ at 8, a length of 3 is refused.
        if (!U32(n) || n > in_.size() - pos_) return false;
        s.assign(in_, pos_, n);
        pos_ += n;
        return true;
    }
    bool AtEnd() const { return pos_ == in_.size(); }

private:
    bool Bytes(void* p, size_t n) {
        if (n > in_.size() - pos_) return false;
        std::memcpy(p, in_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    const std::string& in_;
    size_t pos_ = 0;
};

std::string EncodeBody(const Record& r) {
    Writer w;
    const ItemAttributes& a = r.attributes;
    w.U32(kBodyVersion);
    w.U32(a.itemClass);
    w.U32(a.type);
    w.I64(a.creationNs);
    w.I64(a.modificationNs);
    w.Str(a.service);
    w.Str(a.account);
    w.Str(a.label);
    w.Str(r.data);
    w.U32(static_cast<uint32_t>(a.acl.size()));
    for (const AclEntry& e : a.acl) {
        // The flag keeps nullopt, which admits any application, apart from an empty list, which is
        // written as 1 and a count of 0.
        w.U8(e.applications ? 1 : 0);
        if (e.applications) {
            w.U32(static_cast<uint32_t>(e.applications->size()));
            for (const auto& app : *e.applications) w.Str(app);
        }
        w.Str(e.description);
        w.U16(e.promptSelector);
        w.U32(static_cast<uint32_t>(e.authorizations.size()));
        for (const auto& auth : e.authorizations) w.Str(auth);
    }
    return w.Take();
}

// Must read the fields in exactly the order EncodeBody writes them.
std::optional<Record> DecodeBody(const std::string& body) {
    Reader rd(body);
    Record r;
    ItemAttributes& a = r.attributes;
    uint32_t version = 0, aclCount = 0;
    if (!rd.U32(version) || version != kBodyVersion) return std::nullopt;
    if (!rd.U32(a.itemClass) || !rd.U32(a.type) || !rd.I64(a.creationNs) || !rd.I64(a.modificationNs) ||
        !rd.Str(a.service) || !rd.Str(a.account) || !rd.Str(a.label) || !rd.Str(r.data) || !rd.U32(aclCount)) {
        return std::nullopt;
    }
    if (aclCount > 1024) return std::nullopt;
    for (uint32_t i = 0; i < aclCount; ++i) {
        AclEntry e;
        uint8_t hasApps = 0;
        if (!rd.U8(hasApps) || hasApps > 1) return std::nullopt;
        if (hasApps) {
            uint32_t n = 0;
            // Checked before the vector is sized from it; otherwise a count near four billion
            // would allocate that many strings before the first read failed.
            if (!rd.U32(n) || n > 1024) return std::nullopt;
            std::vector<std::string> apps(n);
            for (auto& app : apps)
                if (!rd.Str(app)) return std::nullopt;
            e.applications = std::move(apps);
        }
        uint32_t nAuth = 0;
        if (!rd.Str(e.description) || !rd.U16(e.promptSelector) || !rd.U32(nAuth) || nAuth > 1024) return std::nullopt;
        e.authorizations.resize(nAuth);
        for (auto& auth : e.authorizations)
            if (!rd.Str(auth)) return std::nullopt;
        a.acl.push_back(std::move(e));
    }
    if (!rd.AtEnd()) return std::nullopt;
    return r;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// The result is magic, nonce, ciphertext and tag, in that order. An item with empty strings and no
// ACL entries has a 48-byte body and seals to 4 + 12 + 48 + 16 = 80 bytes.
std::optional<std::string> SealRecord(const Record& record, const std::string& key, const std::string& recordName) {
    if (key.size() != kRecordKeyBytes) return std::nullopt;
    std::string body = EncodeBody(record);
    unsigned char nonce[kNonceBytes];
    // Drawn anew for each seal, because GCM loses its protection when a nonce repeats under the
    // same key.
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    int len = 0;
    std::string out(kMagic, kMagicBytes);
    out.append(reinterpret_cast<const char*>(nonce), kNonceBytes);
    std::vector<unsigned char> ct(body.size() + 16);
    int total = 0;
    // The null output buffer makes the first update take the name as additional authenticated
    // data, which has to go in before the body.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(recordName.data()),
                          static_cast<int>(recordName.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), ct.data(), &len, reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(body.size())) != 1) {
        return std::nullopt;
    }
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), ct.data() + total, &len) != 1) return std::nullopt;
    total += len;
    unsigned char tag[kTagBytes];
    // The tag can be fetched only after the final call.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) != 1) return std::nullopt;
    out.append(reinterpret_cast<const char*>(ct.data()), static_cast<size_t>(total));
    out.append(reinterpret_cast<const char*>(tag), kTagBytes);
    return out;
}

std::optional<Record> OpenRecord(const std::string& sealed, const std::string& key, const std::string& recordName) {
    if (key.size() != kRecordKeyBytes) return std::nullopt;
    // Also keeps the ctLen subtraction below from wrapping: 80 sealed bytes leave 48 of
    // ciphertext.
    if (sealed.size() < kMagicBytes + kNonceBytes + kTagBytes) return std::nullopt;
    if (sealed.compare(0, kMagicBytes, kMagic, kMagicBytes) != 0) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const unsigned char* nonce = bytes + kMagicBytes;
    const unsigned char* ct = nonce + kNonceBytes;
    size_t ctLen = sealed.size() - kMagicBytes - kNonceBytes - kTagBytes;
    unsigned char tag[kTagBytes];
    std::memcpy(tag, ct + ctLen, kTagBytes);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    // The spare bytes keep data() non-null when ctLen is 0; OpenSSL would take a null output as a
    // request to add authenticated data.
    std::vector<unsigned char> plain(ctLen + 16);
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(recordName.data()),
                          static_cast<int>(recordName.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(ctLen)) != 1) {
        return std::nullopt;
    }
    int total = len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1) return std::nullopt;
    // The tag set above is compared here. Until this succeeds, plain holds unverified bytes that
    // must not be decoded.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &len) != 1) return std::nullopt;
    total += len;
    return DecodeBody(std::string(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(total)));
}

// The same class, service and account give the same name each time, so an item can be found by
// name without opening other records.
std::string RecordName(uint32_t itemClass, const std::string& service, const std::string& account) {
    std::string input = std::to_string(itemClass);
    // The NUL separators keep field boundaries in the digest: service "ab" with account "c"
    // differs from "a" with "bc".
    input.push_back('\0');
    input += service;
    input.push_back('\0');
    input += account;
    std::vector<uint8_t> digest;
    platform::ComputeDigest(platform::DigestKind::Sha256, input.data(), input.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string name;
    for (uint8_t b : digest) {
        name.push_back(kHex[b >> 4]);
        name.push_back(kHex[b & 15]);
    }
    return name + ".item";
}

}  // namespace lumaris::platform::keychain
