#pragma once
// The page-to-native bridge message: {"token": ..., "method": ..., "args": [...]} posted by the
// bridge script of an installer page. Reading it never throws; any message that is not one of
// ours is dropped.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lumaris::platform::ui {

inline constexpr size_t kBridgeMessageMaxBytes = 4u << 20;
inline constexpr unsigned kBridgeMessageMaxDepth = 8;

struct BridgeCall {
    std::string method;
    std::vector<std::string> args;  // texts; anything else reads as an empty text
};

// True for a URL of the installer's own pages (kResourceOrigin).
bool IsInstallerPage(const std::string& url);

// The call a message carries. Nothing unless page is an installer page, token is not empty,
// the text is within kBridgeMessageMaxBytes and kBridgeMessageMaxDepth, and it is an object whose
// "token" equals token and whose "method" is a text. The page and size are checked before parsing.
std::optional<BridgeCall> ReadBridgeMessage(const std::string& text, const std::string& page, const std::string& token);

}  // namespace lumaris::platform::ui
