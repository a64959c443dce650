// Helpers for tests that drive GTK in this process: running the default main
// context until something happened, and saving window pictures as artifacts.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace tvf::test {

// Runs the default main context until `done` answers true or `timeout`
// passed; returns the last answer. Generous timeouts: these wait for events,
// they do not measure time.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// Runs pending main-context work for a while.
inline void pumpFor(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(2000);
    }
}

// Saves what the X server shows of a mapped window as PNG (no compositor
// under Xvfb, so this is what a user would see). False when it failed.
inline bool saveWindowPicture(GtkWidget* window, const std::string& path) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return false;
    int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, w, h);
    if (!pixbuf) return false;
    bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return ok;
}

// The result of a script run in the page (awaited when it is a Promise), as
// JSON text; "undefined" for no value, "error: ..." when it threw.
inline std::string runScript(WebKitWebView* view, const std::string& body) {
    struct State {
        bool done = false;
        std::string result;
    } state;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* s = static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, &error);
            if (!value) {
                s->result = std::string("error: ") + (error ? error->message : "?");
                g_clear_error(&error);
            } else {
                if (jsc_value_is_undefined(value)) {
                    s->result = "undefined";
                } else {
                    gchar* json = jsc_value_to_json(value, 0);
                    s->result = json ? json : "undefined";
                    g_free(json);
                }
                g_object_unref(value);
            }
            s->done = true;
        },
        &state);
    pumpUntil([&] { return state.done; });
    return state.result;
}

// Saves what a web view shows as PNG (its content is drawn by the page's
// compositor, which a window picture may not catch).
inline bool saveViewPicture(WebKitWebView* view, const std::string& path) {
    struct State {
        bool done = false;
        bool ok = false;
        std::string path;
    } state{false, false, path};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (surface) {
                s->ok =
                    cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
            s->done = true;
        },
        &state);
    pumpUntil([&] { return state.done; });
    return state.ok;
}

}  // namespace tvf::test
