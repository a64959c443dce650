// The entry points of the fuzz targets: each feeds one buffer of outside
// input to one of the program's parsers. libFuzzer drives them (scripts/fuzz),
// and the regression test replays every saved input through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvf::fuzz {

// The saved list file and single download records.
void savedList(const uint8_t* data, size_t size);
// One line of the headless protocol.
void headlessLine(const uint8_t* data, size_t size);
// The torrent search service's answers.
void searchAnswer(const uint8_t* data, size_t size);
// A buffer of rtnetlink messages as the kernel hands them over.
void rtnetlink(const uint8_t* data, size_t size);
// The media helper's answer lines (and its requests, as the helper reads them).
void mediaHelperAnswer(const uint8_t* data, size_t size);

struct Target {
    const char* name;
    void (*run)(const uint8_t*, size_t);
};
const std::vector<Target>& targets();

}  // namespace tvf::fuzz
