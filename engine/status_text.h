// Texts and figures of the download status records.
#pragma once

#include <cstdint>
#include <string>

namespace tvf {

// "1h 2m 5s", "2m 5s" or "59s".
std::string etaText(int64_t secondsLeft);
// Uploaded over downloaded as "%.2f"; "0.00" when nothing was downloaded.
std::string ratioText(int64_t uploaded, int64_t downloaded);
// Whole percent of the wanted bytes that are done.
int percentDone(bool finishedOrSeeding, int64_t wanted, int64_t wantedDone);

}  // namespace tvf
