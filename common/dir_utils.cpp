#include "common/dir_utils.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "system/log.h"

namespace tvf::DirUtils {

namespace fs = std::filesystem;

// Read from the environment on every call (not GLib's cached copy), so a
// changed XDG variable is seen at once.
std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    return g_get_home_dir();
}

std::string xdgDirectory(const char* var, const char* fallbackBelowHome) {
    const char* v = std::getenv(var);
    if (v && *v == '/') return v;
    return homeDirectory() + "/" + fallbackBelowHome;
}

std::string applicationSupportDirectory() {
    return xdgDirectory("XDG_DATA_HOME", ".local/share") + "/tovinfenn";
}

std::string applicationCacheDirectory() {
    return xdgDirectory("XDG_CACHE_HOME", ".cache") + "/com.halvorn.TovinFenn";
}

std::string applicationConfigDirectory() {
    return xdgDirectory("XDG_CONFIG_HOME", ".config") + "/tovinfenn";
}

std::optional<std::string> userDownloadsDirectory() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
        // GLib answers the home folder itself when no Downloads folder is set.
        if (homeDirectory() != dir) return std::string(dir);
    }
    std::string home = homeDirectory();
    if (home.empty()) return std::nullopt;
    return home + "/Downloads";
}

bool createDir(const std::string& path, TVFError* error) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (fs::is_directory(path)) return true;
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    TVFError err(ec.value(), ec.category().name(), ec.message());
    logError("can't create dir %@, error: %@", path, err.description());
    if (error) *error = err;
    return false;
}

int saveFile(const std::string& path, std::string_view data) {
    // Keep the old file's permissions when there is one; new files get 0644.
    struct stat st {};
    mode_t mode = (::stat(path.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0644;
    return saveFile(path, data, mode);
}

void makePrivate(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
    if (S_ISDIR(st.st_mode)) {
        if (st.st_mode & 077) ::chmod(path.c_str(), (st.st_mode & 07700) | 0700);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 077)) {
        ::chmod(path.c_str(), st.st_mode & 07600);
    }
}

int saveFile(const std::string& path, std::string_view data, mode_t mode) {
    fs::path target(path);
    std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
    // The temporary name must fit the file system's 255 bytes too: a long
    // name gets a short one.
    std::string name = target.filename().string();
    std::string tmpl =
        name.size() + 8 <= 255 ? dir + "/." + name + ".XXXXXX" : dir + "/.tvf-save.XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return -1;
    const char* p = data.data();
    size_t left = data.size();
    int err = 0;  // the first failure's reason
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    (void)::fchmod(fd, mode);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmpl.c_str());
        errno = err;  // the reason, for the caller to tell
        return -1;
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

}  // namespace tvf::DirUtils
