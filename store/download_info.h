// The record of one download, shared by the engine, the data store, the file
// selection window and the saved list. Every field is read and written whole
// and on its own; nothing locks several fields together.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "store/field.h"
#include "store/file_entry.h"

namespace tvf {

// Values of addConfirmed.
enum TVFAddConfirmState : uint64_t {
    TVFAddPending = 0,           // the user has not confirmed yet
    TVFAddAutoConfirmed = 1,     // no confirmation wanted, or taken over from the legacy list
    TVFAddDeclined = 2,          // the user cancelled the file selection
    TVFAddUserConfirmed = 3,     // the user pressed OK; priorities still to apply
    TVFAddSelectionApplied = 4,  // the engine applied the chosen priorities
};

class TVFDownloadInfo;

// Where a registered record reports that one of its identity fields (id, hash,
// links) changed, so that the data store can keep its index current.
struct TVFIdentityWatch {
    std::mutex mutex;
    std::vector<std::weak_ptr<TVFDownloadInfo>> changed;
};

class TVFDownloadInfo : public std::enable_shared_from_this<TVFDownloadInfo> {
  public:
    using Ptr = std::shared_ptr<TVFDownloadInfo>;
    using Files = std::vector<TVFFileEntryInStorage::Ptr>;
    using FilesPtr = std::shared_ptr<const Files>;

    // An empty record (no links, category "Other"). Records normally come
    // from initWithDictionary.
    TVFDownloadInfo();
    TVFDownloadInfo(const TVFDownloadInfo&) = delete;
    TVFDownloadInfo& operator=(const TVFDownloadInfo&) = delete;

    // A record from a dictionary; null (with an error line in the log) when
    // it names no link. Values of unexpected types are treated as absent.
    static Ptr initWithDictionary(const Json& dict);
    static Ptr downloadInfoWithDictionary(const Json& dict) { return initWithDictionary(dict); }
    // The same from JSON text; null for text that is not JSON.
    static Ptr initWithJsonStr(std::string_view json);
    static Ptr downloadInfoWithJsonStr(std::string_view json) { return initWithJsonStr(json); }

    // The class name an archived record carries under "$class".
    static const char* const kClassName;

    // Archive form: the dictionary form with "$class" and, when known, the
    // time it was added ("added"). Reading it back keeps category, folder,
    // hash, name, size, addConfirmed, both links, completed and that time. Reading gives null for a
    // non-object, another class or a record without a link.
    Json encodeArchive() const;
    static Ptr initWithArchive(const Json& obj);

    // The nine-entry dictionary the page sees.
    Json toDictionary() const;

    // The hash once known, the link text before; nothing without either.
    std::optional<std::string> torrentKey() const;
    // True when both records denote the same download. Absent and empty
    // values equal nothing.
    bool hasSameIdAs(const TVFDownloadInfo& other) const;
    // The folder to reveal: the torrent's own folder when it exists there,
    // else the folder holding the data.
    std::optional<std::string> containingFolder() const;

    static std::string urlFromUrlStr(std::string_view text);

    bool isAddConfirmed() const;
    bool shouldConfirmTorrentAdd() const { return addConfirmed() == TVFAddPending; }
    bool shouldApplyAddConfirmation() const { return addConfirmed() == TVFAddUserConfirmed; }
    bool inSession() const { return torrentSessId().has_value(); }

    // Fields.
    bool isBadUrl() const { return badUrl_.load(); }
    void setBadUrl(bool v) {
        badUrl_.store(v);
        touched();
    }
    bool isCompleted() const { return completed_.load(); }
    // Changes nothing, the revision included, when the value is the same.
    void setCompleted(bool v) {
        if (completed_.load() == v) return;
        completed_.store(v);
        touched();
    }

    std::optional<int32_t> torrentId() const { return loadOptional(torrentId_); }
    void setTorrentId(std::optional<int32_t> v);
    std::optional<int32_t> torrentSessId() const { return loadOptional(torrentSessId_); }
    void setTorrentSessId(std::optional<int32_t> v) {
        storeOptional(torrentSessId_, v);
        touched();
    }

    std::optional<std::string> torrentName() const { return torrentName_.get(); }
    void setTorrentName(std::optional<std::string> v) {
        torrentName_.set(std::move(v));
        touched();
    }
    std::optional<std::string> torrentHash() const { return torrentHash_.get(); }
    void setTorrentHash(std::optional<std::string> v);
    std::string torrentCategory() const { return torrentCategory_.get(); }
    void setTorrentCategory(std::string v) {
        torrentCategory_.set(std::move(v));
        touched();
    }
    std::optional<std::string> torrentFolder() const { return torrentFolder_.get(); }
    void setTorrentFolder(std::optional<std::string> v) {
        torrentFolder_.set(std::move(v));
        touched();
    }

    // URL texts; "" when there is none.
    std::string torrentUrl() const { return torrentUrl_.get(); }
    void setTorrentUrl(std::string v);
    std::string origUrl() const { return origUrl_.get(); }
    void setOrigUrl(std::string v);

    std::optional<int64_t> torrentSize() const {
        int64_t v = torrentSize_.load();
        return v == kNoSize ? std::nullopt : std::optional<int64_t>(v);
    }
    void setTorrentSize(std::optional<int64_t> v) {
        torrentSize_.store(v.value_or(kNoSize));
        touched();
    }

    // The file entries, or null. The entries themselves are shared and their
    // priorities may be changed in place.
    FilesPtr files() const { return files_.get(); }
    void setFiles(FilesPtr v) {
        files_.set(std::move(v));
        touched();
    }

    uint64_t addConfirmed() const { return addConfirmed_.load(); }
    void setAddConfirmed(uint64_t v) {
        addConfirmed_.store(v);
        touched();
    }
    int32_t urlDwnErrCnt() const { return urlDwnErrCnt_.load(); }
    void setUrlDwnErrCnt(int32_t v) {
        urlDwnErrCnt_.store(v);
        touched();
    }
    // When the download was first added, in milliseconds since 1970; 0 when
    // not known (lists of earlier versions kept no time).
    int64_t addedTime() const { return addedTime_.load(); }
    void setAddedTime(int64_t v) {
        if (addedTime_.load() == v) return;
        addedTime_.store(v);
        touched();
    }
    std::optional<std::string> errorMsg() const { return errorMsg_.get(); }
    void setErrorMsg(std::optional<std::string> v) {
        errorMsg_.set(std::move(v));
        touched();
    }

    // The data store that should hear of identity changes (null: none).
    void setIdentityWatch(std::shared_ptr<TVFIdentityWatch> w) { watch_.set(std::move(w)); }

    // A number that grows with every change of a field, read before the
    // fields it vouches for: whoever read the fields after seeing revision r
    // and sees r again later read what is still there. In-place changes of
    // the file entries' priorities do not count.
    uint64_t revision() const { return revision_.load(std::memory_order_acquire); }

  private:
    static constexpr int64_t kNoId = std::numeric_limits<int64_t>::min();
    static constexpr int64_t kNoSize = std::numeric_limits<int64_t>::min();

    static std::optional<int32_t> loadOptional(const std::atomic<int64_t>& a) {
        int64_t v = a.load();
        return v == kNoId ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(v));
    }
    static void storeOptional(std::atomic<int64_t>& a, std::optional<int32_t> v) {
        a.store(v ? *v : kNoId);
    }
    void identityChanged();
    // After every change of a field.
    void touched() { revision_.fetch_add(1, std::memory_order_release); }
    void fillDictionary(Json& d) const;

    std::atomic<bool> badUrl_{false};
    std::atomic<bool> completed_{false};
    std::atomic<int64_t> torrentId_{kNoId};
    std::atomic<int64_t> torrentSessId_{kNoId};
    store_detail::Field<std::optional<std::string>> torrentName_;
    store_detail::Field<std::optional<std::string>> torrentHash_;
    store_detail::Field<std::string> torrentCategory_;
    store_detail::Field<std::optional<std::string>> torrentFolder_;
    store_detail::Field<std::string> torrentUrl_;
    store_detail::Field<std::string> origUrl_;
    std::atomic<int64_t> torrentSize_{kNoSize};
    store_detail::Field<FilesPtr> files_;
    std::atomic<uint64_t> addConfirmed_{TVFAddPending};
    std::atomic<int32_t> urlDwnErrCnt_{0};
    std::atomic<int64_t> addedTime_{0};
    store_detail::Field<std::optional<std::string>> errorMsg_;
    store_detail::Field<std::shared_ptr<TVFIdentityWatch>> watch_;
    std::atomic<uint64_t> revision_{0};
};

}  // namespace tvf
