#pragma once
// A PNG of what a window shows on the screen.
#include <cstddef>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;

namespace lumaris::platform::ui {

// Saves the window's pixels (it must be shown) to path; false when they cannot be read or written.
bool SaveWindowPng(GtkWidget* window, const std::string& path);
bool SavePixbufPng(GdkPixbuf* pixbuf, const std::string& path);
// The distinct colours of every other pixel of every other row: a blank image has one.
size_t SampledColours(GdkPixbuf* pixbuf);

}  // namespace lumaris::platform::ui
