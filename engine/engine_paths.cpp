// Where the engine keeps its files, the local .torrent copies and the file
// entries of a torrent.
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include <filesystem>

#include "common/dir_utils.h"
#include "engine/torrent_engine.h"
#include "store/download_info.h"
#include "store/file_entry.h"
#include "store/torrent_data.h"
#include "store/url.h"

namespace tvf {

namespace lt = libtorrent;
namespace fs = std::filesystem;

constexpr const char* kResumeExtension = "resume";
constexpr const char* kTorrentExtension = "torrent";
constexpr const char* kLtDataFile = ".ltData";

// An all-zero hash gives empty text, which callers take as no key; any other gives 40 hex
// characters.
std::string sha1Hash2String(const lt::sha1_hash& hash) {
    if (hash.is_all_zeros()) return "";
    return lt::aux::to_hex(hash);
}

lt::sha1_hash keyHash(const lt::info_hash_t& ih) {
    // Hybrid torrents are known everywhere else (magnet links, trackers,
    // other clients, search results) by their v1 hash; get_best() would
    // give the truncated v2 one.
    return ih.has_v1() ? ih.v1 : ih.get_best();
}

// The sha1_hash built from the v2 data keeps only the first 20 of its 32 bytes.
std::string truncatedV2HashText(const lt::info_hash_t& ih) {
    return ih.has_v2() ? sha1Hash2String(lt::sha1_hash(ih.v2.data())) : std::string();
}

bool magnetNamesOnlyV2(const std::string& link) {
    if (link.rfind("magnet:", 0) != 0) return false;
    lt::error_code ec;
    lt::add_torrent_params p = lt::parse_magnet_uri(link, ec);
    // True only for a magnet link that parses and names a v2 hash without a v1 one.
    return !ec && !p.info_hashes.has_v1() && p.info_hashes.has_v2();
}

// Looks the torrent up under its v1 key first, then under the truncated v2 text. For a v2-only
// hash keyHash already yields the truncated v2 hash, so v1 and v2 text are equal and the second
// lookup is skipped.
DownloadInfoPtr TVFennTorrent::downloadInfoByHashes(const lt::info_hash_t& ih) const {
    auto data = ltData();
    if (!data) return nullptr;
    std::string v1 = sha1Hash2String(keyHash(ih));
    if (!v1.empty()) {
        if (auto info = data->downloadInfoByString(v1)) return info;
    }
    // A download added by a v2-only magnet link keeps the truncated v2 hash
    // as its key once its metadata shows a v1 hash too.
    std::string v2 = truncatedV2HashText(ih);
    if (!v2.empty() && v2 != v1) return data->downloadInfoByString(v2);
    return nullptr;
}

// The key a record was stored under wins over the one computed from the hashes, so a download
// first keyed by its v2 text keeps that key.
std::string TVFennTorrent::keyTextOf(const lt::info_hash_t& ih) const {
    if (auto info = downloadInfoByHashes(ih)) {
        if (auto hash = info->torrentHash(); hash && !hash->empty()) return *hash;
    }
    return sha1Hash2String(keyHash(ih));
}

// Finds a record of the same torrent under either key that is not `info` itself.
DownloadInfoPtr TVFennTorrent::otherRecordOfTorrent(const DownloadInfoPtr& info,
                                                    const lt::info_hash_t& ih) const {
    auto data = ltData();
    if (!data) return nullptr;
    for (const std::string& key : {sha1Hash2String(keyHash(ih)), truncatedV2HashText(ih)}) {
        if (key.empty()) continue;
        if (auto other = data->downloadInfoByString(key); other && other != info) return other;
    }
    return nullptr;
}

// Strips a trailing "/.incomplete" and the slashes around it, e.g. "/dl/.incomplete/" becomes
// "/dl" and "/.incomplete" becomes "/". A path without that tail comes back unchanged, trailing
// slashes included.
std::string finalFolderOf(const std::string& savePath) {
    constexpr std::string_view kTail = "/.incomplete";
    std::string path = savePath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() < kTail.size() ||
        path.compare(path.size() - kTail.size(), kTail.size(), kTail) != 0)
        return savePath;
    path.resize(path.size() - kTail.size());
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path.empty() ? "/" : path;
}

bool isReservedTopLevelName(std::string_view name) {
    return name == ".resume" || name == ".incomplete";
}

// Only the part before the first '/' is checked, so ".resume/a.txt" becomes "_.resume/a.txt" while
// "dir/.resume" is left alone.
std::vector<std::pair<lt::file_index_t, std::string>> reservedNameRenames(
    const lt::file_storage& files) {
    std::vector<std::pair<lt::file_index_t, std::string>> renames;
    for (lt::file_index_t i : files.file_range()) {
        std::string path = files.file_path(i);
        std::string_view top(path);
        top = top.substr(0, top.find('/'));
        if (!isReservedTopLevelName(top)) continue;
        // The way libtorrent renames a clashing file: the data keeps its
        // tree, under a name that is free.
        renames.emplace_back(i, "_" + path);
    }
    return renames;
}

// Padding files are counted out, so the total is the bytes the user actually gets.
int64_t realTotalSize(const lt::file_storage& files) {
    int64_t total = 0;
    for (lt::file_index_t i : files.file_range()) {
        if (!files.pad_file_at(i)) total += files.file_size(i);
    }
    return total;
}

// Gives "<resume folder>/<hash>.resume"; an empty hash still yields a path, named ".resume".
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
    // Returns empty text for an unusable name, an empty hash or a name over 255 bytes, and callers
    // treat that as no path.
    if (!usableFileName(name) || hash.empty() || name.size() > 255) return "";
    std::string suffix = "." + hash + "." + kTorrentExtension;
    // Long names are shortened so the whole file name fits the file system's
    // limit, cutting only between UTF-8 characters.
    std::string base = name;
    // With a 40-character hash the suffix takes 49 bytes, so the name is cut to 206.
    if (base.size() + suffix.size() > 255) {
        base.resize(255 - suffix.size());
        // Drops UTF-8 continuation bytes, which have their top two bits set to 10.
        while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80) {
            base.pop_back();
        }
        // The lead byte left over starts the last multi-byte character, which is dropped whole,
        // complete or not, so no partial character remains.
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
    // Only an existing regular file counts; a file system error also yields nothing.
    if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

std::optional<std::string> TVFennTorrent::otherTorrentFilePath(const TVFDownloadInfo& info) {
    // The torrent URL is tried before the original one.
    for (const std::string& url : {info.torrentUrl(), info.origUrl()}) {
        auto path = filePathFromUrl(url);
        std::error_code ec;
        if (path && fs::is_regular_file(*path, ec)) return path;
    }
    return std::nullopt;
}

std::optional<std::string> TVFennTorrent::firstTorrentFilePath(const TVFDownloadInfo& info) const {
    // The copy in the resume folder is preferred over a file the URLs point to.
    if (auto local = localTorrentFilePath(info)) return local;
    return otherTorrentFilePath(info);
}

std::vector<char> torrentFileBytes(const lt::torrent_info& ti) {
    // The info section exactly as received, so that the copy has the same
    // hashes; generating it anew would need the piece layers of v2 files,
    // which a torrent from a magnet link does not have yet.
    auto section = ti.info_section();
    // No info section means no metadata yet, and the caller gets no bytes.
    if (section.empty()) return {};
    lt::entry e{lt::entry::dictionary_type{}};
    e["info"] = lt::entry::preformatted_type(section.begin(), section.end());
    if (!ti.trackers().empty()) {
        lt::entry::list_type tiers;
        for (const auto& t : ti.trackers()) {
            // Tier numbers may skip values; the gaps become empty tier lists so each URL lands at
            // its own tier index.
            if (tiers.size() <= t.tier) tiers.resize(t.tier + 1u, lt::entry::list_type{});
            tiers[t.tier].list().push_back(t.url);
        }
        // The first tracker listed becomes the single announce URL for clients that ignore
        // announce-list.
        e["announce"] = ti.trackers().front().url;
        e["announce-list"] = std::move(tiers);
    }
    lt::entry::list_type seeds;
    for (const auto& w : ti.web_seeds()) {
        // Only URL seeds go into url-list; HTTP seeds of the other kind are not kept.
        if (w.type == lt::web_seed_entry::url_seed) seeds.push_back(w.url);
    }
    if (!seeds.empty()) e["url-list"] = std::move(seeds);
    if (ti.v2()) {
        lt::entry::dictionary_type layers;
        const lt::file_storage& files = ti.files();
        for (lt::file_index_t i : files.file_range()) {
            auto layer = ti.piece_layer(i);
            // Files with no piece layer and padding files are skipped; the layers are keyed by the
            // file's raw 32-byte root hash.
            if (layer.empty() || files.pad_file_at(i)) continue;
            lt::sha256_hash root = files.root(i);
            layers[std::string(root.data(), root.size())] =
                std::string(layer.data(), static_cast<size_t>(layer.size()));
        }
        if (!layers.empty()) e["piece layers"] = std::move(layers);
    }
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), e);
    return buf;
}

boost::system::error_code TVFennTorrent::saveTorrentFileInResumeDir(const lt::torrent_info& ti,
                                                                    const std::string& key,
                                                                    std::string& savedFileName) {
    // savedFileName is set before any step can fail, so on failure it may still hold the path that
    // was tried.
    savedFileName = localTorrentFilePathFromStringHash(key, ti.name());
    // Every failure, whether of the name, the info section or the write, is reported as
    // missing_location.
    if (savedFileName.empty()) return lt::errors::missing_location;
    std::vector<char> buf = torrentFileBytes(ti);
    if (buf.empty()) return lt::errors::missing_location;
    if (DirUtils::saveFile(savedFileName, std::string_view(buf.data(), buf.size())) != 0) {
        return lt::errors::missing_location;
    }
    return {};
}

bool TVFennTorrent::deleteFile(const std::string& path) {
    std::error_code ec;
    // remove_all also removes folders with their contents; a path that did not exist counts as a
    // failure.
    return fs::remove_all(path, ec) > 0 && !ec;
}

std::vector<std::shared_ptr<TVFFileEntryInStorage>> TVFennTorrent::filesFromStorage(
    const lt::file_storage& storage) {
    std::vector<std::shared_ptr<TVFFileEntryInStorage>> files;
    files.reserve(static_cast<size_t>(storage.num_files()));
    // Every entry starts with priority 1.
    for (lt::file_index_t i : storage.file_range()) {
        files.push_back(TVFFileEntryInStorage::fileEntryWithPath(storage.file_path(i),
                                                                 storage.file_size(i), 1));
        // Padding files keep their places, so that indices stay libtorrent's.
    }
    return files;
}

}  // namespace tvf
