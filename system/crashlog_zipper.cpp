/*
 * Builds a crash archive in the log folder from the ordinary and crash logs for the local date of
 * `now`, and names the archive and stamps every entry with that same instant.
 */
#include "system/crashlog_zipper.h"

#include <minizip/zip.h>

#include <ctime>

#include "common/dir_utils.h"
#include "system/log_files.h"

namespace tvf::TVFCrashlogZipper {

std::string archiveName(std::chrono::system_clock::time_point now) {
    return "crash-" + formatLocalTime(now, "%Y-%m-%d-%I-%M-%S") + ".zip";
}

namespace {

// Writes one deflated zip64 entry stamped with `now` in local time; tm_mon stays 0-based, as in
// std::tm.
bool addEntry(zipFile zf, const std::string& name, const std::string& content,
              std::chrono::system_clock::time_point now) {
    zip_fileinfo info{};
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&secs, &tm);
    info.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);
    if (zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              9, /*zip64=*/1) != ZIP_OK) {
        return false;
    }
    bool ok = true;
    size_t off = 0;
    while (off < content.size()) {
        // zipWriteInFileInZip takes an unsigned length, so content goes in pieces of at most 1
        // GiB: 2.5 GiB is written as 1, 1 and 0.5 GiB.
        unsigned chunk = static_cast<unsigned>(std::min<size_t>(content.size() - off, 1u << 30));
        if (zipWriteInFileInZip(zf, content.data() + off, chunk) != ZIP_OK) {
            ok = false;
            break;
        }
        off += chunk;
    }
    // The entry is closed even after a failed write, and both the writes and the close must
    // succeed.
    return zipCloseFileInZip(zf) == ZIP_OK && ok;
}

}  // namespace

std::string createZip(const std::string& folder, std::chrono::system_clock::time_point now) {
    std::string path = folder + "/" + archiveName(now);
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) return "";
    bool ok = true;
    for (LogFileKind kind : {LogFileKind::Ordinary, LogFileKind::Crash}) {
        std::string name = logFileName(kind, now);
        std::string content = DirUtils::readFile(folder + "/" + name).value_or("");
        // addEntry is evaluated first, so the second log is still written when the first one
        // failed.
        ok = addEntry(zf, name, content, now) && ok;
    }
    ok = zipClose(zf, nullptr) == ZIP_OK && ok;
    return ok ? path : "";
}

}  // namespace tvf::TVFCrashlogZipper
