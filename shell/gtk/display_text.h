// Text from outside (torrent and file names) as the desktop windows show it.
// A name must not be able to reorder what it shows or what follows it: the
// bidirectional formatting characters (U+202A to U+202E embeddings and
// overrides, U+2066 to U+2069 isolates) each become a visible U+FFFD, so
// "gpj.exe" after a right-to-left override reads as it is stored, not as
// "exe.jpg". Invalid UTF-8 is repaired the same way.
#pragma once

#include <string>
#include <string_view>

namespace tvf::gtk {

// The name with its bidirectional formatting characters made visible.
std::string shownName(std::string_view text);

// shownName between U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL
// ISOLATE, for a name inside other text (a window title): a right-to-left
// name keeps its own direction without moving the text around it.
std::string isolatedName(std::string_view text);

}  // namespace tvf::gtk
