/*
 * Builds download records from dictionaries, JSON text and archived objects, and writes them back
 * in the page's dictionary form or the archive form. Every reader ends in initWithDictionary: JSON
 * text is parsed first, and archives are first rebuilt as a dictionary holding only the string and
 * number keys they carry. Each field is stored on its own, and changes to the id, hash or links
 * also bump the revision and, when a watch is set, queue a weak pointer to the record for the data
 * store to reindex.
 */
#include "store/download_info.h"

#include <algorithm>
#include <filesystem>

#include "common/strings.h"
#include "store/json_read.h"
#include "store/keys.h"
#include "store/url.h"
#include "system/log.h"

namespace tvf {

using namespace store_detail;

namespace {

// Absent or non-string values give nullopt. A blank string gives "", which some callers treat as
// absent and others store as-is.
std::optional<std::string> trimmedString(const Json& dict, const char* key) {
    auto s = stringValue(member(dict, key));
    if (!s) return std::nullopt;
    return trim(*s);
}

// The file list of a dictionary: an array of entry objects. Anything else,
// an empty array, or an array with an element that is no entry leaves the
// list absent, so no file is ever given another file's place.
TVFDownloadInfo::FilesPtr filesFrom(const Json* v) {
    if (!v || !v->is_array() || v->empty()) return nullptr;
    auto files = std::make_shared<TVFDownloadInfo::Files>();
    files->reserve(v->size());
    for (const auto& el : *v) {
        auto entry = TVFFileEntryInStorage::initWithArchive(el);
        // One bad element drops the whole list rather than leaving a gap that would shift later
        // entries.
        if (!entry) return nullptr;
        files->push_back(std::move(entry));
    }
    return files;
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two absent values, or two empty ones, never match.
    return a && b && !a->empty() && *a == *b;
}

bool sameUrl(const std::string& a, const std::string& b) {
    return !a.empty() && a == b;
}

}  // namespace

const char* const TVFDownloadInfo::kClassName = "TVFDownloadInfo";

TVFDownloadInfo::TVFDownloadInfo() : torrentCategory_(kDefaultCategory) {}

TVFDownloadInfo::Ptr TVFDownloadInfo::initWithDictionary(const Json& dict) {
    auto link = trimmedString(dict, kFileKey);
    // A blank "file" falls back to "url". For example, {"file": "  ", "url": "x"} uses "x".
    if (!link || link->empty()) link = trimmedString(dict, kUrlKey);
    if (!link || link->empty()) {
        logError("missing url for TVFDownloadInfo, params = %@", toJsonStr(dict));
        return nullptr;
    }
    auto rec = std::make_shared<TVFDownloadInfo>();
    std::string url = urlFromUrlStr(*link);
    rec->torrentUrl_.set(url);
    // An empty "origUrl" names nothing: the record keeps its own link.
    auto orig = trimmedString(dict, kOrigUrlKey);
    rec->origUrl_.set(orig && !orig->empty() ? urlFromUrlStr(*orig) : url);

    auto category = trimmedString(dict, kCategoryKey);
    // A blank or non-string category becomes kDefaultCategory.
    rec->torrentCategory_.set(category && !category->empty() ? *category : kDefaultCategory);
    rec->torrentName_.set(trimmedString(dict, kNameKey));
    // The id is kept only when it reads as an int32. Otherwise it stays at kNoId and reads as
    // absent.
    storeOptional(rec->torrentId_, numberAsInt32(member(dict, kIdKey)));
    rec->torrentHash_.set(trimmedString(dict, kHashKey));
    rec->torrentFolder_.set(trimmedString(dict, kFolderKey));
    rec->completed_.store(numberAsBool(member(dict, kCompletedKey)).value_or(false));
    // Without a readable size, the field stays at kNoSize and torrentSize() returns nullopt.
    if (auto size = numberAsInt64(member(dict, kSizeKey))) rec->torrentSize_.store(*size);
    rec->files_.set(filesFrom(member(dict, kFilesKey)));
    rec->addConfirmed_.store(
        numberAsUInt64(member(dict, kAddConfirmedKey)).value_or(TVFAddPending));
    int32_t errCount = numberAsInt32(member(dict, kUrlDwnErrCntKey)).value_or(0);
    rec->urlDwnErrCnt_.store(errCount);
    // Negative times clamp to 0, meaning unknown. For example, -5 is stored as 0.
    rec->addedTime_.store(std::max<int64_t>(0, numberAsInt64(member(dict, kAddedKey)).value_or(0)));
    bool bad = numberAsBool(member(dict, kBadUrlKey)).value_or(false);
    // Three or more download errors mark the link bad even when the flag is false.
    rec->badUrl_.store(bad || errCount > 2);
    return rec;
}

TVFDownloadInfo::Ptr TVFDownloadInfo::initWithJsonStr(std::string_view json) {
    auto dict = jsonToDict(json);
    if (!dict) return nullptr;
    return initWithDictionary(*dict);
}

Json TVFDownloadInfo::toDictionary() const {
    Json d = Json::object();
    fillDictionary(d);
    return d;
}

void TVFDownloadInfo::fillDictionary(Json& d) const {
    // Absent name, folder, hash and size are written as "" or 0. Id, session id, files, error
    // count, bad-link flag and added time are left out.
    d[kCategoryKey] = torrentCategory();
    d[kFolderKey] = torrentFolder().value_or("");
    d[kHashKey] = torrentHash().value_or("");
    d[kNameKey] = torrentName().value_or("");
    d[kSizeKey] = torrentSize().value_or(0);
    d[kAddConfirmedKey] = addConfirmed();
    d[kUrlKey] = torrentUrl();
    d[kOrigUrlKey] = origUrl();
    d[kCompletedKey] = isCompleted();
}

Json TVFDownloadInfo::encodeArchive() const {
    Json d = Json::object();
    d[kClassKey] = kClassName;
    fillDictionary(d);
    // Only a positive time is written, so a record with an unknown time round-trips without an
    // "added" key.
    if (int64_t added = addedTime(); added > 0) d[kAddedKey] = added;
    return d;
}

TVFDownloadInfo::Ptr TVFDownloadInfo::initWithArchive(const Json& obj) {
    if (!obj.is_object()) return nullptr;
    // A missing "$class" is accepted. Only a different class name rejects the object.
    if (auto cls = member(obj, kClassKey); cls && *cls != kClassName) return nullptr;
    Json dict = Json::object();
    // No file list is ever read from an archive. A JSON null fails the array test in filesFrom, so
    // files stays null.
    dict[kFilesKey] = nullptr;
    // "file" is not copied, so the link comes from "url" alone. A non-string value becomes "",
    // which leaves a name, hash or folder as an empty string rather than absent.
    for (const char* key : {kCategoryKey, kFolderKey, kHashKey, kNameKey, kUrlKey, kOrigUrlKey}) {
        dict[key] = stringValue(member(obj, key)).value_or("");
    }
    // Numbers of the wrong type read as zero.
    auto number = [&](const char* key) -> Json {
        const Json* v = member(obj, key);
        if (v && (v->is_number() || v->is_boolean())) return *v;
        return 0;
    };
    dict[kSizeKey] = number(kSizeKey);
    dict[kAddConfirmedKey] = number(kAddConfirmedKey);
    dict[kCompletedKey] = number(kCompletedKey);
    dict[kAddedKey] = number(kAddedKey);
    return initWithDictionary(dict);
}

std::optional<std::string> TVFDownloadInfo::torrentKey() const {
    auto hash = torrentHash();
    // An empty hash falls through to the link text, and an empty link gives nullopt.
    if (hash && !hash->empty()) return hash;
    std::string url = torrentUrl();
    if (!url.empty()) return url;
    return std::nullopt;
}

bool TVFDownloadInfo::hasSameIdAs(const TVFDownloadInfo& other) const {
    auto id = torrentId(), otherId = other.torrentId();
    if (id && otherId && *id == *otherId) return true;
    if (sameText(torrentHash(), other.torrentHash())) return true;
    std::string url = torrentUrl(), orig = origUrl();
    std::string otherUrl = other.torrentUrl(), otherOrig = other.origUrl();
    // Links match across fields too. For example, if this record has origUrl "o" and the other has
    // torrentUrl "o", sameUrl(otherUrl, orig) is true.
    return sameUrl(url, otherUrl) || sameUrl(orig, otherOrig) || sameUrl(otherOrig, url) ||
           sameUrl(otherUrl, orig);
}

std::optional<std::string> TVFDownloadInfo::containingFolder() const {
    auto folder = torrentFolder();
    if (!folder) return std::nullopt;
    auto name = torrentName();
    if (!name) return folder;
    std::filesystem::path joined = std::filesystem::path(*folder) / *name;
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, and a failure counts as "not a
    // directory".
    if (std::filesystem::is_directory(joined, ec)) return joined.string();
    return folder;
}

std::string TVFDownloadInfo::urlFromUrlStr(std::string_view text) {
    return tvf::urlFromUrlStr(text);
}

bool TVFDownloadInfo::isAddConfirmed() const {
    uint64_t v = addConfirmed();
    // Pending and Declined, and any unlisted value, count as unconfirmed.
    return v == TVFAddAutoConfirmed || v == TVFAddUserConfirmed || v == TVFAddSelectionApplied;
}

void TVFDownloadInfo::setTorrentId(std::optional<int32_t> v) {
    storeOptional(torrentId_, v);
    identityChanged();
}

void TVFDownloadInfo::setTorrentHash(std::optional<std::string> v) {
    torrentHash_.set(std::move(v));
    identityChanged();
}

void TVFDownloadInfo::setTorrentUrl(std::string v) {
    torrentUrl_.set(std::move(v));
    identityChanged();
}

void TVFDownloadInfo::setOrigUrl(std::string v) {
    origUrl_.set(std::move(v));
    identityChanged();
}

void TVFDownloadInfo::identityChanged() {
    // The revision is bumped before the record is queued, so a reader draining the queue sees at
    // least this revision.
    touched();
    auto watch = watch_.get();
    if (!watch) return;
    // Weak, so the queue never keeps a record alive. The pointer is empty if the record is not
    // owned by a shared_ptr.
    std::weak_ptr<TVFDownloadInfo> self = weak_from_this();
    std::lock_guard lock(watch->mutex);
    watch->changed.push_back(std::move(self));
}

}  // namespace tvf
