/*
 * Converts the main window's frame to and from JSON and applies it to a GtkWindow, using the
 * preferences key wnkMainWindowName. fromJson rejects any stored value that cannot be used.
 * restoreWindowGeometry falls back to centring, and saveWindowGeometry writes only when the value
 * differs from what is stored.
 */
#include "shell/gtk/window_geometry.h"

#include "common/preferences.h"

namespace tvf::gtk {
namespace {

// Smaller frames are damaged values, not a window anyone would want.
constexpr int kMinSide = 200;
// Bound for every stored number. Values outside it are refused before the int cast, so the cast
// cannot overflow.
constexpr int kMaxSide = 100000;

std::optional<int> readInt(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (v < -kMaxSide || v > kMaxSide) return std::nullopt;
    // Fractions are truncated toward zero; for example, 250.7 becomes 250.
    return static_cast<int>(v);
}

}  // namespace

Json WindowGeometry::toJson() const {
    return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"maximized", maximized}};
}

std::optional<WindowGeometry> WindowGeometry::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto x = readInt(value, "x"), y = readInt(value, "y");
    auto w = readInt(value, "width"), h = readInt(value, "height");
    // Coordinates may be negative, but a side below kMinSide rejects the whole frame; for example,
    // width 199 gives nothing.
    if (!x || !y || !w || !h || *w < kMinSide || *h < kMinSide) return std::nullopt;
    WindowGeometry g{*x, *y, *w, *h, false};
    auto m = value.find("maximized");
    // A missing or non-boolean "maximized" value means not maximized.
    g.maximized = m != value.end() && m->is_boolean() && m->get<bool>();
    return g;
}

void restoreWindowGeometry(GtkWindow* window) {
    auto stored = WindowGeometry::fromJson(PreferenceStore::standard().object(wnkMainWindowName));
    if (!stored) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        return;
    }
    // Sets the default size rather than the current size, so it takes effect when the window is
    // first shown. Maximizing comes last, so the unmaximized frame stays the stored one.
    gtk_window_set_default_size(window, stored->width, stored->height);
    gtk_window_move(window, stored->x, stored->y);
    if (stored->maximized) gtk_window_maximize(window);
}

WindowGeometry currentWindowGeometry(GtkWindow* window) {
    WindowGeometry g;
    gtk_window_get_position(window, &g.x, &g.y);
    gtk_window_get_size(window, &g.width, &g.height);
    g.maximized = gtk_window_is_maximized(window);
    return g;
}

void saveWindowGeometry(const WindowGeometry& geometry) {
    auto& prefs = PreferenceStore::standard();
    Json value = geometry.toJson();
    // Comparing with the stored JSON skips the write when the frame has not changed.
    if (prefs.object(wnkMainWindowName) != value) prefs.setObject(wnkMainWindowName, value);
}

}  // namespace tvf::gtk
