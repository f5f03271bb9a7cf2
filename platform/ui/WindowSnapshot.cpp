#include "platform/ui/WindowSnapshot.h"

#include <gtk/gtk.h>

namespace lumaris::platform::ui {

bool SavePixbufPng(GdkPixbuf* pixbuf, const std::string& path) {
    return pixbuf != nullptr && gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr) != FALSE;
}

bool SaveWindowPng(GtkWidget* window, const std::string& path) {
    GdkWindow* gdkWindow = window ? gtk_widget_get_window(window) : nullptr;
    if (gdkWindow == nullptr) return false;
    gdk_display_sync(gdk_window_get_display(gdkWindow));
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, gdk_window_get_width(gdkWindow),
                                                   gdk_window_get_height(gdkWindow));
    const bool saved = SavePixbufPng(pixels, path);
    if (pixels) g_object_unref(pixels);
    return saved;
}

}  // namespace lumaris::platform::ui
