// Dictionary and archive keys of download records, file entries and the saved
// torrent list.
#pragma once

namespace tvf {

inline constexpr const char* kFileKey = "file";
inline constexpr const char* kUrlKey = "url";
inline constexpr const char* kOrigUrlKey = "origUrl";
inline constexpr const char* kCategoryKey = "category";
inline constexpr const char* kNameKey = "name";
inline constexpr const char* kIdKey = "id";
inline constexpr const char* kHashKey = "hash";
inline constexpr const char* kFolderKey = "folder";
inline constexpr const char* kCompletedKey = "completed";
inline constexpr const char* kSizeKey = "size";
inline constexpr const char* kFilesKey = "files";
inline constexpr const char* kAddConfirmedKey = "addConfirmed";
inline constexpr const char* kUrlDwnErrCntKey = "urlDwnErrCnt";
inline constexpr const char* kBadUrlKey = "badUrl";
inline constexpr const char* kAddedKey = "added";

// File entries.
inline constexpr const char* kPathKey = "path";
inline constexpr const char* kPrioKey = "prio";

// Archived objects name their class under this key.
inline constexpr const char* kClassKey = "$class";

// Root entry of the saved torrent list.
inline constexpr const char* kLtDataKey = "ltData";

// The category of a record that names none.
inline constexpr const char* kDefaultCategory = "Other";

}  // namespace tvf
