/*
 * Converts a file entry to and from its archive object. Reading goes through the lenient json_read
 * helpers, so a wrongly typed member falls back to a default instead of failing the entry.
 */
#include "store/file_entry.h"

#include "store/json_read.h"
#include "store/keys.h"

namespace tvf {

using namespace store_detail;

Json TVFFileEntryInStorage::encodeArchive() const {
    Json out = Json::object();
    out[kPathKey] = path();
    out[kSizeKey] = size();
    out[kPrioKey] = prio();
    return out;
}

TVFFileEntryInStorage::Ptr TVFFileEntryInStorage::initWithArchive(const Json& obj) {
    if (!obj.is_object()) return nullptr;
    return fileEntryWithPath(stringValue(member(obj, kPathKey)).value_or(""),
                             numberAsInt64(member(obj, kSizeKey)).value_or(0),
                             numberAsInt32(member(obj, kPrioKey)).value_or(1));
}

}  // namespace tvf
