/*
 * Saves a window's current pixels as a PNG and counts the colours in an image, so that a blank
 * picture can be told from a drawn one.
 */
#include "platform/ui/WindowSnapshot.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <set>

namespace lumaris::platform::ui {

bool SavePixbufPng(GdkPixbuf* pixbuf, const std::string& path) {
    return pixbuf != nullptr && gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr) != FALSE;
}

size_t SampledColours(GdkPixbuf* pixbuf) {
    // Looks at every second pixel of every second row, so a 5 by 5 image gives 9 samples. Alpha is
    // ignored; one flat colour gives 1, a null pixbuf 0.
    std::set<uint32_t> colours;
    if (!pixbuf) return 0;
    const int n = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); y += 2) {
        for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); x += 2) {
            // Rows may be padded, so the offset uses the rowstride, not width times n.
            const guchar* p = pixels + y * gdk_pixbuf_get_rowstride(pixbuf) + x * n;
            colours.insert(static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]);
        }
    }
    return colours.size();
}

bool SaveWindowPng(GtkWidget* window, const std::string& path) {
    GdkWindow* gdkWindow = window ? gtk_widget_get_window(window) : nullptr;
    // A widget that is not realized has no GdkWindow yet.
    if (gdkWindow == nullptr) return false;
    // Lets the display server finish pending drawing before the pixels are read.
    gdk_display_sync(gdk_window_get_display(gdkWindow));
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, gdk_window_get_width(gdkWindow),
                                                   gdk_window_get_height(gdkWindow));
    const bool saved = SavePixbufPng(pixels, path);
    if (pixels) g_object_unref(pixels);
    return saved;
}

}  // namespace lumaris::platform::ui
