#include "fuzz/fuzz_targets.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "bridge/search/search_client.h"
#include "media/media_helper_protocol.h"
#include "store/torrent_data.h"
#include "system/network/rtnetlink.h"

namespace tvf::fuzz {

namespace {

std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

void savedList(const uint8_t* data, size_t size) {
    auto store = TVFennTorrentData::fromArchiveJsonStr(text(data, size));
    if (store) {
        // What was read is written back, and reads again.
        std::string again = store->archiveJsonStr();
        if (!TVFennTorrentData::fromArchiveJsonStr(again)) __builtin_trap();
    }
    if (auto info = TVFDownloadInfo::downloadInfoWithJsonStr(text(data, size))) {
        (void)info->toDictionary();
        (void)TVFDownloadInfo::initWithArchive(info->encodeArchive());
    }
}

void searchAnswer(const uint8_t* data, size_t size) {
    Json results = searchResultsFromAnswer(std::string(text(data, size)));
    (void)searchResultPayload("1", results);
}

void rtnetlink(const uint8_t* data, size_t size) {
    // The kernel's buffers are 4-byte aligned; so is this copy.
    std::unique_ptr<uint32_t[]> aligned(new uint32_t[size / 4 + 1]);
    if (size) std::memcpy(aligned.get(), data, size);
    (void)parseNetlinkMessages(aligned.get(), size);
}

void mediaHelperAnswer(const uint8_t* data, size_t size) {
    std::string_view line = text(data, size);
    (void)parseMediaHelperType(line);
    if (auto reader = parseMediaHelperReader(line); reader && *reader) {
        // What passed the check is what the play list merges and sends.
        (void)toJsonStr(**reader);
    }
    if (auto request = parseMediaHelperRequest(line)) {
        if (!parseMediaHelperRequest(encodeMediaHelperRequest(*request))) __builtin_trap();
    }
}

}  // namespace tvf::fuzz
