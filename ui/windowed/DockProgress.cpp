/*
 * Each update builds its picture from the unmarked icon_, so bars never pile up on one another.
 */
#include "ui/windowed/DockProgress.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/bundle/MainBundle.h"
#include "platform/ui/IconProgress.h"
#include "platform/ui/MainThread.h"

namespace ui = lumaris::platform::ui;

DockProgress::DockProgress(uint64_t maximum) : maximum_(maximum) {
    ui::PerformAndWait([this] {
        icon_ = ui::LoadApplicationIcon(lumaris::platform::MainBundleResource("AppIcon.png").value_or(""));
        ui::SetApplicationIcon(icon_);
    });
}

DockProgress::~DockProgress() {
    GdkPixbuf* icon = icon_;
    // A false result means the lambda was not run, so the reference is dropped here instead, once
    // in either case.
    if (!ui::PerformAndWait([icon] { g_object_unref(icon); })) g_object_unref(icon);
}

void DockProgress::setProgress(uint64_t value) {
    ui::PerformAndWait([this, value] {
        GdkPixbuf* shown = ui::IconWithProgress(icon_, value, maximum_);
        ui::SetApplicationIcon(shown);
        g_object_unref(shown);
    });
}
