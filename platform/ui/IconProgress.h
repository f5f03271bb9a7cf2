#pragma once
// The application icon with a progress bar over its bottom edge, used as the icon of every window.
// Linux has no dock tile: the window icon stands in for it. Main thread only.
#include <cstdint>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace lumaris::platform::ui {

constexpr int kIconSize = 128;
constexpr int kIconBarHeight = 10;

// The application icon: iconFile (a PNG) when it loads, else a plain square.
GdkPixbuf* LoadApplicationIcon(const std::string& iconFile);

// A copy of icon with the bar drawn over its bottom kIconBarHeight rows: with
// f = floor(min(value, maximum) / maximum * width), the left f columns green, the rest black.
// value 0 (or maximum 0): a plain copy, no bar. The caller owns the result.
GdkPixbuf* IconWithProgress(GdkPixbuf* icon, uint64_t value, uint64_t maximum);

// Makes icon the default icon and the icon of every open window.
void SetApplicationIcon(GdkPixbuf* icon);

}  // namespace lumaris::platform::ui
