// The per-user preference store: a flat JSON object in
// $XDG_CONFIG_HOME/tovinfenn/preferences.json, with a registration domain of
// defaults that answer reads of keys never written.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tvf {

class PreferenceStore {
  public:
    // Loads the file at `path`. A damaged or unreadable file is logged, kept
    // beside as "<name>.damaged-<time>", and the store starts empty.
    explicit PreferenceStore(std::string path);

    // The store of the user's preference file, made on first use.
    static PreferenceStore& standard();

    const std::string& path() const { return path_; }

    // Adds defaults (keys to values) to the registration domain.
    void registerDefaults(const Json& defaults);

    // The stored value, else the registered default, else null.
    Json object(std::string_view key) const;
    bool hasStoredValue(std::string_view key) const;

    // Typed reads. Numbers read as booleans (non-zero is true) and booleans as
    // numbers; strings "YES"/"true"/"1" read as true.
    bool boolForKey(std::string_view key) const;
    long long integerForKey(std::string_view key) const;
    std::string stringForKey(std::string_view key) const;  // "" when none
    Json arrayForKey(std::string_view key) const;          // [] when none

    // Stores a value and writes the file. A null value removes the key.
    void setObject(std::string_view key, const Json& value);
    void removeObject(std::string_view key);
    // Stores several values with one write. When the file cannot be
    // written none of them is kept, and `error` (if given) says which file
    // and why.
    bool setObjects(const Json& values, std::string* error = nullptr);

    // Writes the stored values to the file (atomically). False on failure.
    bool synchronize();

    // Registered defaults overlaid with the stored values.
    Json dictionaryRepresentation() const;
    // Stored values only.
    Json persistentDomain() const;

    // Value equality as the preference store sees it: numbers and booleans
    // compare by value, so 0 equals false and 1 equals true.
    static bool valuesEqual(const Json& a, const Json& b);

  private:
    bool writeLocked(std::string* error = nullptr);

    std::string path_;
    mutable std::mutex mutex_;
    Json stored_ = Json::object();
    Json defaults_ = Json::object();
};

}  // namespace tvf
