/*
 * Walks the text one code point at a time after g_utf8_make_valid, copying each unchanged except
 * the bidirectional formatting ones, which become U+FFFD; isolatedName wraps that result in an
 * isolate pair.
 */
#include "shell/gtk/display_text.h"

#include <glib.h>

namespace tvf::gtk {
namespace {

bool isBidiFormatting(gunichar c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string shownName(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out;
    out.reserve(text.size());
    // The loop stops at the first NUL of the repaired copy.
    for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (isBidiFormatting(c)) {
            out += "\xEF\xBF\xBD";  // U+FFFD
        } else {
            out.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
        }
    }
    g_free(valid);
    return out;
}

std::string isolatedName(std::string_view text) {
    return "\xE2\x81\xA8" + shownName(text) + "\xE2\x81\xA9";  // U+2068 ... U+2069
}

}  // namespace tvf::gtk
