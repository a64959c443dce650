// Texts and figures of the download status records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvf {

// "1h 2m 5s", "2m 5s" or "59s".
std::string etaText(int64_t secondsLeft);
// Uploaded over downloaded as "%.2f"; "0.00" when nothing was downloaded.
std::string ratioText(int64_t uploaded, int64_t downloaded);
// Whole percent of the wanted bytes that are done.
int percentDone(bool finishedOrSeeding, int64_t wanted, int64_t wantedDone);

// Appends `text` as a JSON string, byte for byte as toJsonStr writes it
// (invalid UTF-8 replaced, control characters escaped).
void appendJsonString(std::string& out, std::string_view text);

// The values of one download's status record, in the order the page gets
// them. The texts are only looked at while the record is written.
struct StatusRecordFields {
    std::string_view id, url, origUrl, hash, category, folder, name;
    int64_t size = 0;
    std::string_view file;
    bool paused = false, completed = false;
    int64_t percent = 0, downSpeed = 0, upSpeed = 0;
    std::string_view eta;
    int64_t peers = 0, seeders = 0, leechers = 0;
    std::string_view ratio, error;
    int64_t added = 0;  // when the download was added, milliseconds since 1970
};

// The argument of UpdateDownloads for one download: a one-element array
// holding its 21-key record, as toJsonStr writes it. The status loop sends
// one per download each pass, so it is written directly instead of through a
// JSON value.
std::string statusRecordText(const StatusRecordFields& f);

}  // namespace tvf
