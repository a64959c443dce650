/*
 * Keeps the preferences as one JSON object: values stored in the file, with registered defaults
 * beneath them. All access goes through mutex_. Readers look up stored_ first, then defaults_, and
 * coerce the result to the type asked for. Every change rewrites the whole file atomically with
 * mode 0600 through writeLocked(). A file that cannot be parsed is renamed aside, and the store
 * then starts from its defaults.
 */
#include "common/preferences.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/dir_utils.h"
#include "common/error.h"
#include "system/log.h"
#include "system/log_files.h"

namespace tvf {

namespace fs = std::filesystem;

PreferenceStore::PreferenceStore(std::string path) : path_(std::move(path)) {
    std::error_code ec;
    // A missing file leaves stored_ empty, so every read falls back to defaults.
    if (!fs::exists(path_, ec)) return;
    // It holds the web password's hash: the user's alone, also when an
    // earlier version wrote it for everyone to read.
    DirUtils::makePrivate(path_);
    fs::path p(path_);
    if (p.has_parent_path()) DirUtils::makePrivate(p.parent_path().string());
    auto text = DirUtils::readFile(path_);
    std::optional<Json> parsed;
    if (text) parsed = jsonToDict(*text);
    // jsonToDict also accepts arrays, so the top level is checked for an object here.
    if (parsed && parsed->is_object()) {
        stored_ = std::move(*parsed);
        return;
    }
    // Keep the damaged file for the user and start from the defaults.
    std::string aside = path_ + ".damaged-" + formatLocalTime(Clock::now(), "%Y%m%d-%H%M%S");
    fs::rename(path_, aside, ec);
    logError("preferences file %@ is damaged or unreadable, kept as %@; using defaults", path_,
             aside);
}

PreferenceStore& PreferenceStore::standard() {
    // The store is allocated and never deleted, so no destructor runs for it at exit.
    static PreferenceStore* store =
        new PreferenceStore(DirUtils::applicationConfigDirectory() + "/preferences.json");
    return *store;
}

void PreferenceStore::registerDefaults(const Json& defaults) {
    if (!defaults.is_object()) return;
    std::lock_guard lock(mutex_);
    // A later registration replaces an earlier default for the same key. Defaults are never
    // written to the file.
    for (auto it = defaults.begin(); it != defaults.end(); ++it) defaults_[it.key()] = it.value();
}

Json PreferenceStore::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    std::string k(key);
    if (auto it = stored_.find(k); it != stored_.end()) return *it;
    if (auto it = defaults_.find(k); it != defaults_.end()) return *it;
    // Returns null when neither stored values nor defaults have the key, so typed readers give
    // their zero values.
    return nullptr;
}

bool PreferenceStore::hasStoredValue(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return stored_.contains(std::string(key));
}

bool PreferenceStore::boolForKey(std::string_view key) const {
    Json v = object(key);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        return s == "YES" || s == "yes" || s == "true" || s == "1";
    }
    return false;
}

long long PreferenceStore::integerForKey(std::string_view key) const {
    Json v = object(key);
    // Floats are checked first and truncated, so 3.7 gives 3.
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
    if (v.is_number()) return v.get<long long>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        try {
            // stoll reads a leading number, so "12abc" gives 12. Non-numeric or out-of-range text
            // throws and gives 0.
            return std::stoll(v.get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

std::string PreferenceStore::stringForKey(std::string_view key) const {
    Json v = object(key);
    if (v.is_string()) return v.get<std::string>();
    // Numbers and booleans come back as JSON text, so true gives "true".
    if (v.is_number() || v.is_boolean()) return v.dump();
    return "";
}

Json PreferenceStore::arrayForKey(std::string_view key) const {
    Json v = object(key);
    return v.is_array() ? v : Json::array();
}

void PreferenceStore::setObject(std::string_view key, const Json& value) {
    std::lock_guard lock(mutex_);
    if (value.is_null()) {
        // Erasing the key lets a registered default show through again.
        stored_.erase(std::string(key));
    } else {
        stored_[std::string(key)] = value;
    }
    // The whole file is rewritten on every call. A failed write is logged, but the caller receives
    // no result.
    writeLocked();
}

void PreferenceStore::removeObject(std::string_view key) {
    setObject(key, nullptr);
}

bool PreferenceStore::setObjects(const Json& values, std::string* error) {
    if (!values.is_object()) return true;
    std::lock_guard lock(mutex_);
    // The snapshot lets the whole batch be undone when the file write fails.
    Json before = stored_;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value().is_null()) {
            stored_.erase(it.key());
        } else {
            stored_[it.key()] = it.value();
        }
    }
    if (writeLocked(error)) return true;
    // What the file does not hold is not kept either: a later write of
    // another value must not save these behind the caller's back.
    stored_ = std::move(before);
    return false;
}

bool PreferenceStore::synchronize() {
    std::lock_guard lock(mutex_);
    return writeLocked();
}

bool PreferenceStore::writeLocked(std::string* error) {
    fs::path p(path_);
    int err = 0;
    TVFError dirError;
    if (p.has_parent_path() && !DirUtils::createDir(p.parent_path().string(), &dirError)) {
        // EIO stands in when createDir reported no code.
        err = dirError.code != 0 ? dirError.code : EIO;
    } else if (DirUtils::saveFile(
                   path_, stored_.dump(2, ' ', false, Json::error_handler_t::replace), 0600) != 0) {
        err = errno;
    }
    if (err == 0) {
        if (p.has_parent_path()) DirUtils::makePrivate(p.parent_path().string());
        return true;
    }
    std::string text =
        "can't write the settings file " + path_ + ": " + std::system_category().message(err);
    logError("%@", text);
    if (error) *error = std::move(text);
    return false;
}

Json PreferenceStore::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    // Stored values override defaults key by key, and new keys follow in stored order.
    Json all = defaults_;
    for (auto it = stored_.begin(); it != stored_.end(); ++it) all[it.key()] = it.value();
    return all;
}

Json PreferenceStore::persistentDomain() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

bool PreferenceStore::valuesEqual(const Json& a, const Json& b) {
    auto numeric = [](const Json& v) -> std::optional<double> {
        if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
        if (v.is_number()) return v.get<double>();
        return std::nullopt;
    };
    auto na = numeric(a);
    auto nb = numeric(b);
    // Booleans and numbers compare by value, so true equals 1 and 1 equals 1.0. All other values
    // use JSON equality, so "1" differs from 1.
    if (na && nb) return *na == *nb;
    return a == b;
}

}  // namespace tvf
