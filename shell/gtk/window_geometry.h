// The main window's size and position, remembered in the preferences under
// "MainWindow" ({"x", "y", "width", "height", "maximized"}).
#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "common/json.h"

namespace tvf::gtk {

inline constexpr const char* wnkMainWindowName = "MainWindow";

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;

    Json toJson() const;
    // Nothing for a value that is not a usable frame (too small, wrong types).
    static std::optional<WindowGeometry> fromJson(const Json& value);
};

// Places the window at the stored frame, or centres it at its default size
// when none is stored. Call before the window is shown.
void restoreWindowGeometry(GtkWindow* window);
// The window's current frame.
WindowGeometry currentWindowGeometry(GtkWindow* window);
// Stores the frame when it changed.
void saveWindowGeometry(const WindowGeometry& geometry);

}  // namespace tvf::gtk
