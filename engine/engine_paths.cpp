// Where the engine keeps its files, the local .torrent copies and the file
// entries of a torrent.
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_info.hpp>

#include <filesystem>

#include "common/dir_utils.h"
#include "engine/torrent_engine.h"
#include "store/download_info.h"
#include "store/file_entry.h"
#include "store/url.h"

namespace tvf {

namespace lt = libtorrent;
namespace fs = std::filesystem;

constexpr const char* kResumeExtension = "resume";
constexpr const char* kTorrentExtension = "torrent";
constexpr const char* kLtDataFile = ".ltData";

std::string sha1Hash2String(const lt::sha1_hash& hash) {
    if (hash.is_all_zeros()) return "";
    return lt::aux::to_hex(hash);
}

lt::sha1_hash keyHash(const lt::info_hash_t& ih) {
    return ih.get_best();
}

std::string TVFennTorrent::resumeFilePathFromTorrentHash(const std::string& hash) const {
    return m_strResumeDir.get() + "/" + hash + "." + kResumeExtension;
}

std::string TVFennTorrent::resumeFilePathFromInfoHash(const lt::sha1_hash& hash) const {
    return resumeFilePathFromTorrentHash(sha1Hash2String(hash));
}

namespace {

// A torrent's name may only become a file name inside the resume folder.
bool usableFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

std::string TVFennTorrent::localTorrentFilePathFromStringHash(const std::string& hash,
                                                              const std::string& name) const {
    return localTorrentFilePathIn(m_strResumeDir.get(), hash, name);
}

std::string TVFennTorrent::localTorrentFilePathIn(const std::string& dir, const std::string& hash,
                                                  const std::string& name) {
    if (!usableFileName(name) || hash.empty() || name.size() > 255) return "";
    std::string suffix = "." + hash + "." + kTorrentExtension;
    // Long names are shortened so the whole file name fits the file system's
    // limit, cutting only between UTF-8 characters.
    std::string base = name;
    if (base.size() + suffix.size() > 255) {
        base.resize(255 - suffix.size());
        while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80) {
            base.pop_back();
        }
        if (!base.empty() && (static_cast<unsigned char>(base.back()) & 0x80)) base.pop_back();
    }
    return dir + "/" + base + suffix;
}

std::string TVFennTorrent::localTorrentFilePathFromSha1Hash(const lt::sha1_hash& hash,
                                                            const std::string& name) const {
    return localTorrentFilePathFromStringHash(sha1Hash2String(hash), name);
}

std::string TVFennTorrent::tListDataPath() const {
    return m_strResumeDir.get() + "/" + kLtDataFile;
}

std::optional<std::string> TVFennTorrent::localTorrentFilePath(const TVFDownloadInfo& info) const {
    auto hash = info.torrentHash();
    auto name = info.torrentName();
    if (!hash || hash->empty() || !name || name->empty()) return std::nullopt;
    std::string path = localTorrentFilePathFromStringHash(*hash, *name);
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

std::optional<std::string> TVFennTorrent::otherTorrentFilePath(const TVFDownloadInfo& info) {
    for (const std::string& url : {info.torrentUrl(), info.origUrl()}) {
        auto path = filePathFromUrl(url);
        std::error_code ec;
        if (path && fs::is_regular_file(*path, ec)) return path;
    }
    return std::nullopt;
}

std::optional<std::string> TVFennTorrent::firstTorrentFilePath(const TVFDownloadInfo& info) const {
    if (auto local = localTorrentFilePath(info)) return local;
    return otherTorrentFilePath(info);
}

boost::system::error_code TVFennTorrent::saveTorrentFileInResumeDir(const lt::torrent_info& ti,
                                                                    std::string& savedFileName) {
    savedFileName = localTorrentFilePathFromSha1Hash(keyHash(ti.info_hashes()), ti.name());
    if (savedFileName.empty()) return lt::errors::missing_location;
    std::vector<char> buf;
    try {
        lt::create_torrent ct(ti);
        lt::bencode(std::back_inserter(buf), ct.generate());
    } catch (const std::exception&) {
        return lt::errors::missing_location;
    }
    if (DirUtils::saveFile(savedFileName, std::string_view(buf.data(), buf.size())) != 0) {
        return lt::errors::missing_location;
    }
    return {};
}

bool TVFennTorrent::deleteFile(const std::string& path) {
    std::error_code ec;
    return fs::remove_all(path, ec) > 0 && !ec;
}

std::vector<std::shared_ptr<TVFFileEntryInStorage>> TVFennTorrent::filesFromStorage(
    const lt::file_storage& storage) {
    std::vector<std::shared_ptr<TVFFileEntryInStorage>> files;
    files.reserve(static_cast<size_t>(storage.num_files()));
    for (lt::file_index_t i : storage.file_range()) {
        files.push_back(TVFFileEntryInStorage::fileEntryWithPath(storage.file_path(i),
                                                                 storage.file_size(i), 1));
    }
    return files;
}

}  // namespace tvf
