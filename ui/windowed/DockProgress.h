#pragma once
// The install progress as a bar over the application icon, which every window shows as its icon
// (Linux has no dock tile). The bar is hidden at 0; values above the maximum show a full bar.
#include <cstdint>

typedef struct _GdkPixbuf GdkPixbuf;

class DockProgress {
public:
    explicit DockProgress(uint64_t maximum);
    ~DockProgress();
    DockProgress(const DockProgress&) = delete;
    DockProgress& operator=(const DockProgress&) = delete;

    // Performed on the main thread, waiting.
    void setProgress(uint64_t value);

private:
    uint64_t maximum_;
    GdkPixbuf* icon_ = nullptr;  // the application icon without a bar
};
