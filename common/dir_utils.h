// Folders of the program and whole-file writes.
#pragma once

#include <sys/types.h>
#include <optional>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tvf::DirUtils {

// The user's home folder ($HOME, else the password database's).
std::string homeDirectory();
// An XDG base folder: the variable when it holds an absolute path, else the
// fallback below the home folder. Read from the environment on every call.
std::string xdgDirectory(const char* variable, const char* fallbackBelowHome);

// $XDG_DATA_HOME/tovinfenn (logs, crash archives, the legacy list). Not created here.
std::string applicationSupportDirectory();
// $XDG_CACHE_HOME/com.halvorn.TovinFenn.
std::string applicationCacheDirectory();
// The user's Downloads folder, or nothing when no home is known.
std::optional<std::string> userDownloadsDirectory();
// $XDG_CONFIG_HOME/tovinfenn (the preference file).
std::string applicationConfigDirectory();

// Creates the folder and every missing parent. True when it exists afterwards;
// otherwise logs "can't create dir %@, error: %@" and fills `error`.
bool createDir(const std::string& path, TVFError* error = nullptr);

// Writes the bytes to the path atomically: a temporary file in the same folder
// is written, flushed and renamed over the target, so the target holds either
// its old content or exactly `data`. Returns 0 on success, -1 on failure
// with errno telling why.
int saveFile(const std::string& path, std::string_view data);
// The same, the file getting `mode` whatever it had before (0600 for files
// that hold secrets or personal data).
int saveFile(const std::string& path, std::string_view data, mode_t mode);

// Takes group and other permissions away from an existing file (0600) or
// folder (0700) of ours; nothing for a missing path. For the profile's
// secrets and personal data, which may predate that rule.
void makePrivate(const std::string& path);

// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

}  // namespace tvf::DirUtils
