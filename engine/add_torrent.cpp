// Bringing downloads into the session: .torrent files, magnet links and web
// links, with the user's confirmation where it is wanted.
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <filesystem>

#include "common/preferences.h"
#include "common/strings.h"
#include "engine/preference_keys.h"
#include "engine/torrent_engine.h"
#include "engine/web_fetch.h"
#include "store/download_info.h"
#include "store/file_entry.h"
#include "store/torrent_data.h"
#include "store/url.h"
#include "system/log.h"

namespace tvf {

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kResumeFileSizeLimit = 8000000;
constexpr auto kFetchRetryDelay = std::chrono::seconds(10);
constexpr int kFetchRetries = 3;

std::string urlScheme(const std::string& url) {
    if (!hasUrlScheme(url)) return "";
    return url.substr(0, url.find(':'));
}

bool isKnownScheme(const std::string& scheme) {
    return scheme == "file" || scheme == "http" || scheme == "https" || scheme == "magnet";
}

// Paused and auto-managed; the session decides when it runs.
void setAddFlags(lt::add_torrent_params& p) {
    p.flags &= ~lt::torrent_flags::duplicate_is_error;
    p.flags |= lt::torrent_flags::paused | lt::torrent_flags::auto_managed;
    p.storage_mode = lt::storage_mode_sparse;
}

std::string keyOf(const TVFDownloadInfo& info) {
    return info.torrentKey().value_or("");
}

}  // namespace

std::uint8_t toLibtorrentPriority(int prio) {
    if (prio <= 0) return 0;
    if (prio == 1) return 4;
    return static_cast<std::uint8_t>(std::min(prio + 3, 7));
}

bool TVFennTorrent::shouldConfirmTorrentAdd() const {
    return prefs().boolForKey(pkShouldConfirmTorrentAdd);
}

std::optional<std::string> TVFennTorrent::addTorrentWithJsonStr(std::string_view json) {
    std::optional<std::string> answer;
    ltQueue().sync([&] {
        DownloadInfoPtr added;
        answer = addOneTorrent(json, added);
        // On disk before the answer tells the page.
        if (added) journalRecord(added);
    });
    return answer;
}

void TVFennTorrent::addTorrentWithJsonStrAsync(std::string json, AddAnswer answered) {
    std::weak_ptr<TVFennTorrent> weak = self_;
    ltQueue().async([weak, json = std::move(json), answered = std::move(answered)] {
        std::optional<std::string> answer;
        if (auto e = weak.lock()) answer = e->addTorrentWithJsonStr(json);
        if (answered) answered(std::move(answer));
    });
}

void TVFennTorrent::addTorrentsWithJsonStrAsync(std::string json, Task done) {
    std::weak_ptr<TVFennTorrent> weak = self_;
    ltQueue().async([weak, json = std::move(json), done = std::move(done)] {
        if (auto e = weak.lock()) e->addTorrentsWithJsonStr(json);
        if (done) done();
    });
}

std::optional<std::string> TVFennTorrent::addOneTorrent(std::string_view json,
                                                        DownloadInfoPtr& added) {
    auto data = ltData();
    if (!data) return std::nullopt;
    auto given = TVFDownloadInfo::initWithJsonStr(json);
    if (!given || !given->torrentKey()) {
        // Nothing to keep and nothing to add: the user still hears of it.
        std::string what = utf8Prefix(json, 200);
        refuseAdd(nullptr, what,
                  jsonToDict(json) ? "it names no .torrent file, magnet link or web link"
                                   : "it is not a download record");
        return std::nullopt;
    }
    // A new download is added now; an earlier record of it keeps its time.
    given->setAddedTime(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    auto info = data->registerDownloadInfo(given);
    if (!info) return std::nullopt;
    if (info->shouldConfirmTorrentAdd() && !shouldConfirmTorrentAdd()) {
        info->setAddConfirmed(TVFAddAutoConfirmed);
    }
    auto ec = downloadWithDownloadInfo(info);
    if (isRefusal(ec)) {
        refuseAdd(info, ec);
        return std::nullopt;
    }
    if (auto key = info->torrentKey(); key && data->downloadInfoByString(*key) == info)
        added = info;
    std::string key = std::to_string(info->torrentId().value_or(0));
    if (auto hash = info->torrentHash(); hash && !hash->empty()) key = *hash;
    // The download is there already: the page shows that one.
    if (ec == lt::errors::duplicate_torrent) return kAlreadyListedPrefix + key;
    return key;
}

void TVFennTorrent::addTorrentsWithJsonStr(std::string_view json) {
    ltQueue().sync([&] { p_addTorrentsWithJsonStr(json); });
}

void TVFennTorrent::p_addTorrentsWithJsonStr(std::string_view json) {
    auto arr = jsonToArray(json);
    if (!arr || !arr->is_array()) {
        std::string what = utf8Prefix(json, 200);
        refuseAdd(nullptr, what, "it is not a list of download records");
        return;
    }
    makeRoomForAlerts(arr->size());
    std::vector<DownloadInfoPtr> added;
    for (const auto& element : *arr) {
        if (element.is_object()) {
            DownloadInfoPtr one;
            addOneTorrent(toJsonStr(element), one);
            if (one) added.push_back(std::move(one));
        } else {
            refuseAdd(nullptr, utf8Prefix(toJsonStr(element), 200), "it is not a download record");
        }
    }
    // One synced write for the whole batch.
    journalRecords(added);
}

bool TVFennTorrent::isRefusal(const boost::system::error_code& ec) {
    // A duplicate is answered as the download already listed; a record in
    // the wrong state for a step is the engine's business, not the user's
    // input.
    return ec && ec != lt::errors::duplicate_torrent && ec != lt::errors::invalid_torrent_handle;
}

bool TVFennTorrent::neverLoads(const boost::system::error_code& ec) {
    // A missing file may come back (a drive not mounted yet); a link of an
    // unknown kind, a magnet link or .torrent file that does not parse never
    // becomes usable.
    if (!isRefusal(ec) || ec == lt::errors::missing_location) return false;
    return ec == lt::errors::unsupported_url_protocol || ec == lt::errors::missing_info_hash ||
           ec.category() == lt::bdecode_category() || ec.category() == lt::libtorrent_category();
}

namespace {

// What the user gave, as the refusal names it.
std::string sourceText(const TVFDownloadInfo& r) {
    std::string url = r.origUrl().empty() ? r.torrentUrl() : r.origUrl();
    if (auto path = filePathFromUrl(url)) return *path;
    return url;
}

std::string refusalReason(const TVFDownloadInfo& r, const boost::system::error_code& ec) {
    if (ec == lt::errors::missing_location) return "the file does not exist";
    if (ec == lt::errors::unsupported_url_protocol) return "Unsupported URL protocol";
    if (auto msg = r.errorMsg(); msg && !msg->empty()) return *msg;
    if (ec.category() == lt::bdecode_category() || ec.category() == lt::libtorrent_category()) {
        return "not a usable .torrent file: " + ec.message();
    }
    return ec.message();
}

}  // namespace

void TVFennTorrent::refuseAdd(const DownloadInfoPtr& r, const boost::system::error_code& ec) {
    if (!r) return;
    std::string why = refusalReason(*r, ec);
    if (!r->errorMsg() || r->errorMsg()->empty()) r->setErrorMsg(why);
    // Only a record that is this one and not in the session goes: an earlier
    // record of the same download stays as it is.
    if (auto data = ltData(); data && !r->inSession()) {
        if (data->downloadInfoMatchingAnyId(*r) == r) removeTorrentWithDownloadInfo(r);
    }
    dropFetchedFile(*r);
    refuseAdd(nullptr, sourceText(*r), why);
}

void TVFennTorrent::dropFetchedFile(const TVFDownloadInfo& info) const {
    // The temporary folder holds the program's own files only: .torrent
    // files fetched from links and those uploaded from a browser.
    auto path = filePathFromUrl(info.torrentUrl());
    if (!path) return;
    std::error_code ec;
    if (fs::path(*path).parent_path() == fs::path(m_tmpDir.get())) fs::remove(*path, ec);
}

void TVFennTorrent::refuseAdd(const DownloadInfoPtr&, const std::string& what,
                              const std::string& why) {
    logError("can't add %@: %@", what, why);
    if (auto d = delegate()) d->addRefused(what, why);
}

TVFError TVFennTorrent::addTorrentWithDownloadInfo(const DownloadInfoPtr& info) {
    return ec2err(downloadWithDownloadInfo(info));
}

boost::system::error_code TVFennTorrent::downloadWithDownloadInfo(const DownloadInfoPtr& given) {
    auto data = ltData();
    if (!data || !given) return lt::errors::invalid_torrent_handle;
    DownloadInfoPtr r = data->registerDownloadInfo(given);
    if (!r) return lt::errors::invalid_torrent_handle;
    if (r->addConfirmed() == TVFAddDeclined) {
        removeTorrentWithDownloadInfo(r);
        return {};
    }
    // Already in the list: answered as such, and the download running under
    // it is left as it is.
    if (r->inSession() && r->isAddConfirmed() && !r->shouldApplyAddConfirmation())
        return lt::errors::duplicate_torrent;
    if (r->isBadUrl()) {
        r->setErrorMsg("Can't download metadata");
        return lt::errors::torrent_missing_info;
    }
    if (!r->torrentFolder() || r->torrentFolder()->empty()) {
        r->setTorrentFolder(r->isCompleted() ? m_strDwndFolder.get() : m_strIncompleteDir.get());
    }
    if (r->origUrl().empty()) r->setOrigUrl(r->torrentUrl());
    std::string scheme = urlScheme(r->torrentUrl());
    if (!isKnownScheme(scheme)) {
        logError("unknown url scheme: %@, dwnInfo = %@", scheme, toJsonStr(r->toDictionary()));
        r->setErrorMsg("Unsupported URL protocol");
        return lt::errors::unsupported_url_protocol;
    }
    if (firstTorrentFilePath(*r)) return downloadWithTorrentFile(r);
    if (scheme == "magnet") return downloadWithMagnetLink(r);
    if (scheme == "http" || scheme == "https") return downloadWithRemoteTorrent(r);
    return lt::errors::missing_location;
}

boost::system::error_code TVFennTorrent::parseTorrentFile(const TVFDownloadInfo& info,
                                                          std::shared_ptr<lt::torrent_info>& ti,
                                                          bool& isSavedCopy) const {
    auto local = localTorrentFilePath(info);
    auto path = local ? local : otherTorrentFilePath(info);
    isSavedCopy = local.has_value();
    if (!path) return lt::errors::missing_location;  // vanished since it was found
    lt::error_code ec;
    auto parsed = std::make_shared<lt::torrent_info>(*path, ec);
    if (ec) return ec;
    ti = std::move(parsed);
    return {};
}

void TVFennTorrent::rekey(const DownloadInfoPtr& info, const std::string& newHash) {
    auto previous = info->torrentHash();
    info->setTorrentHash(newHash);
    if (previous != std::optional<std::string>(newHash)) {
        if (auto data = ltData()) data->reRegisterDownloadInfoByHash(info, previous);
    }
}

boost::system::error_code TVFennTorrent::joinRecord(const DownloadInfoPtr& r,
                                                    const DownloadInfoPtr& existing) {
    // The store has this torrent under another link (a magnet link with other
    // hashes, or its .torrent file): the new record goes, and the answer
    // names the download that is there.
    if (auto data = ltData()) data->removeDownloadInfo(r);
    if (existing->torrentUrl() != r->torrentUrl()) dropFetchedFile(*r);
    r->setTorrentHash(existing->torrentHash());
    return downloadWithDownloadInfo(existing);
}

namespace {

// `to` becomes a second name of `from`, replacing what was there at once.
bool linkOver(const std::string& from, const std::string& to) {
    std::string tmp = to + ".link";
    std::error_code ec;
    fs::remove(tmp, ec);
    fs::create_hard_link(from, tmp, ec);
    if (!ec) fs::rename(tmp, to, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace

void TVFennTorrent::migrateKeyIfNeeded(const DownloadInfoPtr& r, const lt::torrent_info& ti) {
    // Earlier versions named hybrid torrents by their truncated v2 hash. Such
    // a record, its resume data and its local copy move to the v1 hash: new
    // names first, the list under the new key next, the old names last, so
    // that a stop at any moment leaves every file findable.
    const lt::info_hash_t& ih = ti.info_hashes();
    if (!ih.has_v1() || !ih.has_v2()) return;
    std::string oldKey = r->torrentHash().value_or("");
    if (oldKey.empty() || oldKey != truncatedV2HashText(ih)) return;
    if (magnetNamesOnlyV2(r->origUrl()) || magnetNamesOnlyV2(r->torrentUrl())) return;
    std::string newKey = sha1Hash2String(ih.v1);
    if (otherRecordOfTorrent(r, ih)) return;
    std::string name = r->torrentName().value_or(ti.name());
    std::string oldCopy = localTorrentFilePathFromStringHash(oldKey, name);
    std::string newCopy = localTorrentFilePathFromStringHash(newKey, name);
    std::string oldResume = resumeFilePathFromTorrentHash(oldKey);
    std::string newResume = resumeFilePathFromTorrentHash(newKey);
    std::error_code ec;
    bool haveResume = fs::exists(oldResume, ec);
    if (oldCopy.empty() || newCopy.empty() || !linkOver(oldCopy, newCopy) ||
        (haveResume && !linkOver(oldResume, newResume))) {
        logError("can't move the download %@ to its v1 hash %@ in %@", oldKey, newKey,
                 m_strResumeDir.get());
        return;
    }
    rekey(r, newKey);
    if (r->torrentUrl() == fileUrlFromPath(oldCopy)) r->setTorrentUrl(fileUrlFromPath(newCopy));
    keyMigrationLeftovers_.push_back(oldCopy);
    if (haveResume) keyMigrationLeftovers_.push_back(oldResume);
    logInfo("the download %@ is now kept under its v1 hash %@", oldKey, newKey);
}

void TVFennTorrent::finishKeyMigrations() {
    if (keyMigrationLeftovers_.empty()) return;
    if (!saveTorrentListSync()) return;  // the old names stay until a later start
    for (const std::string& path : keyMigrationLeftovers_) deleteFile(path);
    keyMigrationLeftovers_.clear();
}

boost::system::error_code TVFennTorrent::downloadWithTorrentFile(const DownloadInfoPtr& r) {
    std::shared_ptr<lt::torrent_info> ti;
    bool isSavedCopy = false;
    if (auto ec = parseTorrentFile(*r, ti, isSavedCopy)) return ec;
    if (!isSavedCopy) {
        if (auto other = otherRecordOfTorrent(r, ti->info_hashes())) return joinRecord(r, other);
        std::string hash = sha1Hash2String(keyHash(ti->info_hashes()));
        if (hash.empty()) return lt::errors::missing_info_hash;
        rekey(r, hash);
        if (!ti->name().empty()) r->setTorrentName(ti->name());
        saveTorrentListAsync();
    } else if (migratingKeys_) {
        migrateKeyIfNeeded(r, *ti);
    }
    // Sizes count the real files only; earlier versions counted padding too.
    if (int64_t size = realTotalSize(ti->files()); r->torrentSize() != size)
        r->setTorrentSize(size);
    if (r->shouldConfirmTorrentAdd() && shouldConfirmTorrentAdd()) {
        if (!r->files()) {
            r->setFiles(
                std::make_shared<const TVFDownloadInfo::Files>(filesFromStorage(ti->files())));
        }
        if (auto d = delegate()) d->confirmTorrentAdd(r);
        return {};
    }
    if (r->inSession()) return updateFilePriosAndResumeWithDownloadInfo(r);
    return addConfirmedTorrentWithDownloadInfo(r);
}

bool TVFennTorrent::readResumeData(const std::string& key, lt::add_torrent_params& p) const {
    std::string path = resumeFilePathFromTorrentHash(key);
    std::vector<char> buf;
    boost::system::error_code ec;
    int r = libtorrent__load_file(path, buf, ec, kResumeFileSizeLimit);
    if (r != 0) {
        if (ec.value() != 0 && ec.value() != -1) {
            logError("Can't load resume file %@, error code: %d ", path, ec.value());
        }
        return false;
    }
    lt::error_code dec;
    lt::add_torrent_params resumed = lt::read_resume_data(buf, dec);
    if (dec) return false;  // not resume data: the torrent starts without it
    // What the resume data knows wins, the save path included; the link,
    // metadata and flags of this add stay.
    std::string savePath = resumed.save_path.empty() ? p.save_path : resumed.save_path;
    auto ti = p.ti ? p.ti : resumed.ti;
    auto prios = p.file_priorities.empty() ? resumed.file_priorities : p.file_priorities;
    auto flags = p.flags;
    // A download the user stopped stays stopped: paused and left out of the
    // session's queue. Any other keeps the add's flags.
    if ((resumed.flags & lt::torrent_flags::paused) &&
        !(resumed.flags & lt::torrent_flags::auto_managed)) {
        flags |= lt::torrent_flags::paused;
        flags &= ~lt::torrent_flags::auto_managed;
    }
    auto renamed = p.renamed_files;
    p = std::move(resumed);
    if (p.renamed_files.empty()) p.renamed_files = std::move(renamed);
    p.save_path = savePath;
    p.ti = ti;
    p.file_priorities = prios;
    p.flags = flags;
    p.storage_mode = lt::storage_mode_sparse;
    return true;
}

boost::system::error_code TVFennTorrent::downloadWithMagnetLink(const DownloadInfoPtr& r) {
    lt::error_code ec;
    lt::add_torrent_params parsed = lt::parse_magnet_uri(r->torrentUrl(), ec);
    if (ec) {
        r->setErrorMsg(
            formatLogText("Can't parse magnet URI, error code: %d", {std::to_string(ec.value())}));
        return ec;
    }
    // A link with both a v1 and a v2 hash names the download by its v1 hash;
    // one with a v2 hash only, by the truncated v2 hash.
    std::string hashText = sha1Hash2String(keyHash(parsed.info_hashes));
    if (hashText.empty()) return lt::errors::missing_info_hash;
    if (auto other = otherRecordOfTorrent(r, parsed.info_hashes)) return joinRecord(r, other);
    rekey(r, hashText);
    if (!parsed.name.empty()) r->setTorrentName(parsed.name);

    lt::add_torrent_params p = std::move(parsed);
    setAddFlags(p);
    p.save_path = r->torrentFolder().value_or(m_strIncompleteDir.get());
    if (!readResumeData(hashText, p))
        startAtOnce(p);
    else
        seedAtOnce(*r, p);
    applyPendingStop(hashText, p);
    if (auto data = ltData()) data->markDownloadInfoInSession(r);
    if (m_ses) m_ses->async_add_torrent(std::move(p));
    saveTorrentListAsync();
    return {};
}

void TVFennTorrent::startAtOnce(lt::add_torrent_params& p) const {
    // libtorrent's queue starts a paused torrent at its next pass, and checks
    // its files in a pass of its own: a new download waited up to a second
    // before it looked for peers. With no download limit to respect it runs
    // from the start and stays in the queue, which still limits the seeds.
    if (prefs().integerForKey(pkActiveDownloads) < 0) p.flags &= ~lt::torrent_flags::paused;
}

void TVFennTorrent::seedAtOnce(const TVFDownloadInfo& r, lt::add_torrent_params& p) {
    // libtorrent's queue runs a few seeds ("activeSeeds") besides those it
    // has seen idle, and it takes a minute (auto_manage_startup) of idling to
    // see it: after a restart, the seeds beyond the first few showed
    // "Completed, paused" and did not announce for that long. So they seed
    // from the start, out of the queue, and go back into it once it can tell
    // the idle ones from those really uploading.
    if (!r.isCompleted() || !(p.flags & lt::torrent_flags::auto_managed) || !m_ses) return;
    p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    lt::info_hash_t hashes = p.ti ? p.ti->info_hashes() : p.info_hashes;
    bool first;
    {
        std::lock_guard lock(heldSeedsMutex_);
        first = heldSeeds_.empty();
        heldSeeds_.push_back(hashes);
    }
    if (!first) return;
    auto idleAfter = std::chrono::seconds(
        m_ses->get_settings().get_int(lt::settings_pack::auto_manage_startup) + 5);
    std::weak_ptr<TVFennTorrent> weak = self_;
    scheduleAfter_(std::chrono::duration_cast<std::chrono::milliseconds>(idleAfter), [weak] {
        ltQueue().async([weak] {
            if (auto e = weak.lock()) e->returnSeedsToQueue();
        });
    });
}

void TVFennTorrent::returnSeedsToQueue() {
    std::vector<lt::info_hash_t> held;
    {
        std::lock_guard lock(heldSeedsMutex_);
        held.swap(heldSeeds_);
    }
    if (!m_ses || mustQuit) return;
    for (const lt::torrent_handle& h : m_ses->get_torrents()) {
        if (std::find(held.begin(), held.end(), h.info_hashes()) == held.end()) continue;
        // One the user stopped meanwhile stays stopped, out of the queue;
        // one resumed since is in the queue already.
        lt::torrent_flags_t flags = h.flags();
        if (flags & (lt::torrent_flags::paused | lt::torrent_flags::auto_managed)) continue;
        h.set_flags(lt::torrent_flags::auto_managed);
    }
}

void TVFennTorrent::applyPendingStop(const std::string& key, lt::add_torrent_params& p) const {
    // A stop the page asked for that the last run did not carry out.
    auto data = ltData();
    if (!data || !data->hasStopRequest(key)) return;
    p.flags |= lt::torrent_flags::paused;
    p.flags &= ~lt::torrent_flags::auto_managed;
}

bool TVFennTorrent::isFetching(const std::string& url) const {
    std::lock_guard lock(const_cast<std::mutex&>(fetchMutex_));
    return openedRemoteUrls_.count(url) > 0;
}

boost::system::error_code TVFennTorrent::downloadWithRemoteTorrent(const DownloadInfoPtr& r) {
    if (mustQuit) return {};  // kept under its link: fetched at the next start
    std::string url = r->torrentUrl();
    {
        std::lock_guard lock(fetchMutex_);
        if (!openedRemoteUrls_.insert(url).second) return {};  // a fetch is in flight
    }
    std::weak_ptr<TVFennTorrent> weak = self_;
    fetchUrlToFolder(url, m_tmpDir.get(), [weak, r, url](WebFetchResult result) {
        if (auto engine = weak.lock()) {
            engine->fetchFinished(r, url, std::move(result));
        } else if (!result.file.empty()) {
            std::error_code ec;
            fs::remove(result.file, ec);
        }
    });
    return {};
}

void TVFennTorrent::fetchFinished(const DownloadInfoPtr& r, const std::string& url,
                                  WebFetchResult result) {
    // The fetch is over before anything follows from it, so that a retry
    // (however soon it runs) is not taken for a fetch still in flight.
    {
        std::lock_guard lock(fetchMutex_);
        openedRemoteUrls_.erase(url);
    }
    std::weak_ptr<TVFennTorrent> weak = self_;
    std::optional<std::string> dest;
    if (result.ok && !result.cancelled && !mustQuit) {
        // A name of its own: two links suggesting the same name both arrive.
        dest = moveToUniqueName(result.file, m_tmpDir.get(), result.suggestedName);
        if (!dest) result.error = "can't keep the fetched file in " + m_tmpDir.get();
    }
    if (!dest) {
        std::error_code ec;
        if (!result.file.empty()) fs::remove(result.file, ec);
    }
    if (result.cancelled || mustQuit) return;  // the record stays under its link
    if (!result.magnet.empty()) {
        // The link led to a magnet link: the download goes on with that.
        r->setOrigUrl(r->torrentUrl());
        r->setTorrentUrl(result.magnet);
        ltQueue().async([weak, r] {
            if (auto e = weak.lock()) e->continueAdd(r);
        });
        return;
    }
    if (!dest) {
        int32_t n = r->urlDwnErrCnt();
        r->setUrlDwnErrCnt(n + 1);
        if (n >= kFetchRetries) {
            logError("can't downloadWithRemoteTorrent - downloads max retry no exceeded");
            r->setBadUrl(true);
            r->setErrorMsg("Can't download metadata: " + result.error);
            ltQueue().async([weak, r] {
                if (auto e = weak.lock()) e->refuseAdd(r, lt::errors::torrent_missing_info);
            });
            return;
        }
        logWarn("can't fetch %@: %@; trying again in 10 seconds", url, result.error);
        scheduleAfter_(std::chrono::duration_cast<std::chrono::milliseconds>(kFetchRetryDelay),
                       [weak, r] {
                           auto e = weak.lock();
                           if (!e || e->mustQuit) return;
                           ltQueue().async([weak, r] {
                               if (auto e = weak.lock()) e->continueAdd(r);
                           });
                       });
        return;
    }
    r->setOrigUrl(r->torrentUrl());
    r->setTorrentUrl(fileUrlFromPath(*dest));
    ltQueue().async([weak, r] {
        if (auto e = weak.lock()) e->continueAdd(r);
    });
}

void TVFennTorrent::continueAdd(const DownloadInfoPtr& r) {
    if (mustQuit) return;
    auto ec = downloadWithDownloadInfo(r);
    if (isRefusal(ec)) refuseAdd(r, ec);
}

boost::system::error_code TVFennTorrent::updateFilePriosAndResumeWithDownloadInfo(
    const DownloadInfoPtr& r) {
    std::string hash = r->torrentHash().value_or("");
    if (!r->inSession()) {
        logError(
            "invalid dwnInfo state for updateFilePriosAndResumeWithDownloadInfo: the torrent "
            "%@ should be in session",
            hash);
        return lt::errors::invalid_torrent_handle;
    }
    if (!r->shouldApplyAddConfirmation()) {
        logError(
            "invalid dwnInfo state for updateFilePriosAndResumeWithDownloadInfo: expected "
            "shouldApplyAddConfirmation state for torrent %@ ",
            hash);
        return lt::errors::invalid_torrent_handle;
    }
    if (auto data = ltData()) data->addUpdatedFilesPriosQueue(keyOf(*r));
    // The transfer starts as soon as the choice is applied.
    requestStatusPass();
    return {};
}

boost::system::error_code TVFennTorrent::addConfirmedTorrentWithDownloadInfo(
    const DownloadInfoPtr& r) {
    std::string hash = r->torrentHash().value_or("");
    if (r->inSession()) {
        logError(
            "invalid dwnInfo state for addConfirmedTorrentWithDownloadInfo: expected "
            "!inSession state for torrent %@ ",
            hash);
        return lt::errors::duplicate_torrent;
    }
    if (!r->isAddConfirmed()) {
        logError(
            "invalid dwnInfo state for addConfirmedTorrentWithDownloadInfo: expected "
            "isAddConfirmed state for torrent %@ ",
            hash);
        return lt::errors::invalid_torrent_handle;
    }
    std::shared_ptr<lt::torrent_info> ti;
    bool isSavedCopy = false;
    if (auto ec = parseTorrentFile(*r, ti, isSavedCopy)) return ec;

    auto files = r->files();
    if (files) {
        bool anyZero = false;
        for (const auto& f : *files) {
            if (f && f->prio() == 0) {
                anyZero = true;
                break;
            }
        }
        if (!anyZero) {
            r->setFiles(nullptr);  // the whole torrent is wanted
            files = nullptr;
        }
    }
    std::string key = r->torrentHash().value_or("");
    if (key.empty()) key = sha1Hash2String(keyHash(ti->info_hashes()));
    if (!isSavedCopy) {
        std::string saved;
        if (auto ec = saveTorrentFileInResumeDir(*ti, key, saved)) return ec;
        dropFetchedFile(*r);  // the saved copy takes its place
    }
    lt::add_torrent_params p;
    p.ti = ti;
    setAddFlags(p);
    p.save_path = r->torrentFolder().value_or(m_strIncompleteDir.get());
    if (files) {
        p.file_priorities.reserve(files->size());
        for (const auto& f : *files) {
            p.file_priorities.push_back(
                lt::download_priority_t(toLibtorrentPriority(f ? f->prio() : 1)));
        }
    }
    // A torrent named like a folder the program keeps for itself is put
    // beside it (resume data that renamed it already wins below).
    for (auto& [index, path] : reservedNameRenames(ti->files())) p.renamed_files[index] = path;
    if (!readResumeData(key, p))
        startAtOnce(p);
    else
        seedAtOnce(*r, p);
    applyPendingStop(key, p);
    if (auto data = ltData()) data->markDownloadInfoInSession(r);
    if (m_ses) m_ses->async_add_torrent(std::move(p));
    return {};
}

}  // namespace tvf
