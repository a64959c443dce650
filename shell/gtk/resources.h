// Where the desktop shell finds its page and images: installed beside the
// program (<prefix>/share/tovinfenn), else in the source tree for a build that
// runs without installing.
#pragma once

#include <optional>
#include <string>

namespace tvf::gtk {

// The page, resource "UI/main" of type "html".
std::string pageFilePath();
// The file URI the view loads.
std::string pageUri();
// The folder of the program's images (the status icon, the application
// icons the page names).
std::string imagesDirectory();
// The image called `name` (".svg" or ".png"), or nothing when there is none.
// Names with a path separator or ".." name nothing.
std::optional<std::string> imagePath(const std::string& name);

}  // namespace tvf::gtk
