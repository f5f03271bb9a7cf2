#include "signin/platform/OSErrorMap.h"

namespace orvex::zol::internal {

const std::unordered_set<int64_t> IgnoredOSStatusSet = {0, -25300, -25299};

int32_t MapOSErrorToZolError(int64_t status) {
    switch (status) {
        // URL loading
        case -1001:
            return 15;  // timed out
        case -1002:
            return 58;  // unsupported URL
        case -1003:
            return 57;  // cannot find host
        case -1004:
            return 5;  // cannot connect to host
        case -1005:
            return 59;  // network connection lost
        case -1006:
            return 6;  // DNS lookup failed
        case -1007:
            return 61;  // too many redirects
        case -1008:
            return 60;  // resource unavailable
        case -1009:
            return 4;  // not connected to the internet
        case -1017:
            return 18;  // cannot parse response
        case -1200:
            return 62;  // secure connection failed
        case -1201:
            return 63;  // server certificate has bad date
        case -1202:
            return 64;  // server certificate untrusted
        case -1203:
            return 65;  // server certificate has unknown root
        case -1204:
            return 66;  // server certificate not yet valid
        case -1205:
            return 67;  // client certificate rejected
        case -1206:
            return 68;  // client certificate required
        case -2000:
            return 69;  // cannot load from network
        // CFNetwork HTTP
        case 300:
            return 70;  // authentication type unsupported
        case 301:
            return 73;  // bad credentials
        case 302:
            return 59;  // connection lost
        case 305:
            return 11;  // bad URL
        case 307:
            return 72;  // bad proxy credentials
        case 310:
            return 71;  // HTTPS proxy connection failure
        case 311:
            return 21;  // unexpected response to CONNECT
        // Security and keychain
        case -34:
            return 79;  // disk full
        case -61:
            return 78;  // write permission
        case -108:
            return 80;  // allocation
        case -128:
            return 81;  // user cancelled
        case -25291:
            return 82;  // not available
        case -25292:
            return 83;  // read only
        case -25294:
            return 84;  // no such keychain
        case -25295:
            return 85;  // invalid keychain
        case -25299:
            return 92;  // duplicate item
        case -25300:
            return 91;  // item not found
        case -25301:
            return 86;  // buffer too small
        case -25302:
            return 87;  // data too large
        case -25304:
            return 93;  // invalid item reference
        case -25305:
            return 94;  // invalid search reference
        case -25306:
            return 95;  // no such class
        case -25307:
            return 88;  // no default keychain
        case -25319:
            return 90;  // invalid preferences domain
        case -25320:
            return 89;  // in dark wake
        default:
            return -1;
    }
}

}  // namespace orvex::zol::internal
