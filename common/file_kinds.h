// Names, icons and free space for file kinds, from the desktop's type database
// (GIO content types, backed by shared-mime-info).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvf::NKTFileUtils {

// The content type for a file-name extension (given without the dot), or
// nothing when the database has no type for it.
std::optional<std::string> UTIforFileExtension(std::string_view ext);

// The description of a content type, or nothing.
std::optional<std::string> localizedDescriptionForUTIType(std::string_view type);

// The description of the extension's type; "XYZ File" when there is none.
std::string localizedDescriptionForExtension(std::string_view ext);

// The themed icon name for an extension or a content type
// ("text-x-generic" when the database knows nothing better).
std::string iconForFileExtension(std::string_view extOrType);

// Free bytes on the file system holding the path; nothing when it cannot be
// queried (for example, the path does not exist).
std::optional<uint64_t> freeSpaceOnVolumeForPath(const std::string& path);

}  // namespace tvf::NKTFileUtils
