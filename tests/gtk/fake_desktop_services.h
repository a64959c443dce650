// Stand-ins for the desktop's notification server and status area on the
// private test bus: they record what the program sends them.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace tvf::test {

class FakeDesktopServices {
  public:
    struct Notification {
        std::string title;
        std::string body;
    };

    // Owns the notification and status-area names on the session bus; with
    // `statusArea` false the desktop has no status area.
    explicit FakeDesktopServices(bool statusArea = true);
    ~FakeDesktopServices();
    FakeDesktopServices(const FakeDesktopServices&) = delete;
    FakeDesktopServices& operator=(const FakeDesktopServices&) = delete;

    // True once every name is owned.
    bool ready() const { return owned_ == wanted_; }

    std::vector<Notification> notifications;
    // Services that registered a status item, in order.
    std::vector<std::string> statusItems;

  private:
    static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar* path,
                             const gchar* interface, const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer self);

    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    std::vector<guint> registrations_;
    std::vector<guint> names_;
    int owned_ = 0;
    int wanted_ = 0;
};

}  // namespace tvf::test
