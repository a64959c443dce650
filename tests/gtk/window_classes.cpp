/*
 * Finds the WM_CLASS names of one process's visible top-level windows on the display named by
 * $DISPLAY. It walks the root window's direct children, keeps those that are viewable, and picks
 * out the ones whose _NET_WM_PID property equals the given process id. The property data, the
 * class strings and the child list are each freed, and the display is closed, before the function
 * returns. If no connection can be made, the list comes back empty.
 */
#include "window_classes.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tvf::test {

std::vector<std::pair<std::string, std::string>> windowClassesOf(pid_t pid) {
    std::vector<std::pair<std::string, std::string>> classes;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return classes;
    Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    // Only the root's direct children are examined; XQueryTree writes the root it reports back
    // into root.
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            // One item of CARDINAL type is asked for. Xlib returns 32-bit format data as an array
            // of long, hence the unsigned long read. A window without the property, or with
            // another process's id, is not ours.
            bool ours = XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL,
                                           &type, &format, &items, &after, &data) == Success &&
                        data && items == 1 &&
                        *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
            if (data) XFree(data);
            XClassHint hint{};
            if (ours && XGetClassHint(display, children[i], &hint)) {
                classes.emplace_back(hint.res_name ? hint.res_name : "",
                                     hint.res_class ? hint.res_class : "");
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return classes;
}

}  // namespace tvf::test
