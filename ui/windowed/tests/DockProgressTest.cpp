/*
 * Runs a DockProgress with a total of 100 and reads back the icon it puts on the test window,
 * pixel by pixel. For each value the bar row and a row above it are compared with fixed colours,
 * then the icon and the window showing it are saved as PNGs.
 */
#include "ui/windowed/DockProgress.h"

#include "platform/ui/IconProgress.h"
#include "platform/ui/WindowSnapshot.h"
#include "ui/windowed/tests/GuiTest.h"

namespace {

struct Pixel {
    int r, g, b;
    bool operator==(const Pixel&) const = default;
};

Pixel At(GdkPixbuf* pixbuf, int x, int y) {
    // Rows may be padded, so the offset goes by the row stride and not by width times channels.
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                      x * gdk_pixbuf_get_n_channels(pixbuf);
    return {p[0], p[1], p[2]};
}

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
    return out << "(" << p.r << "," << p.g << "," << p.b << ")";
}

class DockProgressTest : public guitest::GuiTest {};

}  // namespace

TEST_F(DockProgressTest, TheWindowIconShowsTheBar) {
    using lumaris::platform::ui::kIconSize;
    const Pixel green{0, 255, 0}, black{0, 0, 0}, plain{0x5a, 0x6e, 0x82};
    const int barRow = kIconSize - 5;
    const int aboveBar = kIconSize - 11;
    GtkWidget* image = gtk_image_new();
    gtk_fixed_put(GTK_FIXED(fixed_), image, 20, 20);
    gtk_widget_show(image);

    DockProgress progress(100);
    struct Row {
        uint64_t value;
        int greenColumns;  // -1: no bar
    };
    // Half of the total must fill 64 columns, 150 no more than 100 does, and 1 must still show one
    // column. At 0 even the black rest of the bar is absent.
    const Row rows[] = {{0, -1}, {50, 64}, {100, kIconSize}, {150, kIconSize}, {1, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        progress.setProgress(row.value);
        GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(window_));
        ASSERT_NE(icon, nullptr);
        ASSERT_EQ(gdk_pixbuf_get_width(icon), kIconSize);
        EXPECT_EQ(At(icon, kIconSize / 2, aboveBar), plain);
        if (row.greenColumns < 0) {
            EXPECT_EQ(At(icon, 0, barRow), plain);
            EXPECT_EQ(At(icon, kIconSize - 1, barRow), plain);
        } else {
            // The assertion stops at the first wrong column, so a shifted bar gives one failure
            // instead of many.
            for (int x = 0; x < kIconSize; ++x)
                ASSERT_EQ(At(icon, x, barRow), x < row.greenColumns ? green : black) << "column " << x;
        }
        gtk_image_set_from_pixbuf(GTK_IMAGE(image), icon);
        const std::string suffix = "-" + std::to_string(row.value);
        EXPECT_TRUE(lumaris::platform::ui::SavePixbufPng(icon, ArtifactPath(suffix + "-icon")));
        SavePng(suffix);
    }
}
