/*
 * Loads the window icon, draws progress onto copies of it and hands the result to GTK. Decoding
 * shrinks or enlarges the image while it loads, and a plain square replaces one that cannot be
 * decoded. The pixbufs returned by the load and draw functions are new references that the caller
 * must release. IconWithProgress leaves its input untouched, so the same base icon can be drawn on
 * again for each new value.
 */
#include "platform/ui/IconProgress.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "platform/homefiles/HomeFiles.h"

namespace lumaris::platform::ui {

namespace homefiles = lumaris::platform::homefiles;

namespace {

constexpr size_t kMaxIconBytes = 4u << 20;

// Scales the image to fit the icon square, keeping its proportions.
void FitIcon(GdkPixbufLoader* loader, int width, int height, gpointer) {
    if (width <= 0 || height <= 0) return;
    // The smaller ratio makes both sides fit: 256x64 gives 0.5 and so 128x32. For 1000x2 the
    // height rounds to 0, which the lower bound raises to 1.
    const double scale = std::min(static_cast<double>(kIconSize) / width, static_cast<double>(kIconSize) / height);
    gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::lround(width * scale))),
                               std::max(1, static_cast<int>(std::lround(height * scale))));
}

// The icon decoded from bytes read through the home door (no link, no wait, bounded).
GdkPixbuf* DecodeIcon(const std::string& iconFile) {
    std::string bytes;
    if (iconFile.empty() || !homefiles::ReadFileAtPath(iconFile, kMaxIconBytes, bytes)) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    g_signal_connect(loader, "size-prepared", G_CALLBACK(FitIcon), nullptr);
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                                 bytes.size(), nullptr) != FALSE;
    // Closed even after a failed write, because a loader must be closed before its last reference
    // goes.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
    GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the pixbuf, so without this reference the icon would go with it.
    if (icon != nullptr) g_object_ref(icon);
    g_object_unref(loader);
    return icon;
}

}  // namespace

GdkPixbuf* LoadApplicationIcon(const std::string& iconFile) {
    if (GdkPixbuf* icon = DecodeIcon(iconFile)) {
        // Returns a new pixbuf, so the decoded one is released here.
        GdkPixbuf* withAlpha = gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
        g_object_unref(icon);
        return withAlpha;
    }
    GdkPixbuf* plain = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize);
    // The colour is read as RGBA, and the final ff makes the square opaque.
    gdk_pixbuf_fill(plain, 0x5a6e82ffu);
    return plain;
}

GdkPixbuf* IconWithProgress(GdkPixbuf* icon, uint64_t value, uint64_t maximum) {
    GdkPixbuf* copy = gdk_pixbuf_copy(icon);
    if (value == 0 || maximum == 0) return copy;
    const int width = gdk_pixbuf_get_width(copy);
    const int height = gdk_pixbuf_get_height(copy);
    const int barHeight = std::min(kIconBarHeight, height);
    // Capping value at maximum keeps the bar within the icon. With width 128, value 1 of 3 gives
    // 42.67, so 42 columns are green and 86 black.
    const double share = static_cast<double>(std::min(value, maximum)) / static_cast<double>(maximum);
    const int filled = static_cast<int>(std::floor(share * width));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gdk_cairo_set_source_pixbuf(cr, copy, 0, 0);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 1, 0);
    cairo_rectangle(cr, 0, height - barHeight, filled, barHeight);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, filled, height - barHeight, width - filled, barHeight);
    cairo_fill(cr);
    cairo_destroy(cr);
    // The copy is the source of the painting, so it is released after the cairo context is gone.
    g_object_unref(copy);
    GdkPixbuf* result = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
    cairo_surface_destroy(surface);
    return result;
}

void SetApplicationIcon(GdkPixbuf* icon) {
    gtk_window_set_default_icon(icon);
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next)
        gtk_window_set_icon(GTK_WINDOW(item->data), icon);
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(windows);
}

}  // namespace lumaris::platform::ui
