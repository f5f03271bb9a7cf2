#include "platform/ui/IconProgress.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace lumaris::platform::ui {

GdkPixbuf* LoadApplicationIcon(const std::string& iconFile) {
    if (!iconFile.empty()) {
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(iconFile.c_str(), kIconSize, kIconSize, nullptr)) {
            GdkPixbuf* withAlpha = gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
            g_object_unref(icon);
            return withAlpha;
        }
    }
    GdkPixbuf* plain = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize);
    gdk_pixbuf_fill(plain, 0x5a6e82ffu);
    return plain;
}

GdkPixbuf* IconWithProgress(GdkPixbuf* icon, uint64_t value, uint64_t maximum) {
    GdkPixbuf* copy = gdk_pixbuf_copy(icon);
    if (value == 0 || maximum == 0) return copy;
    const int width = gdk_pixbuf_get_width(copy);
    const int height = gdk_pixbuf_get_height(copy);
    const int barHeight = std::min(kIconBarHeight, height);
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
    g_list_free(windows);
}

}  // namespace lumaris::platform::ui
