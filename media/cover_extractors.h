// Embedded cover pictures from TagLib tags. Each returns the bytes of the
// first matching picture, whatever its picture type, or nothing. Tags are
// only read.
#pragma once

#include <optional>
#include <string>

namespace TagLib {
namespace ID3v2 {
class Tag;
}
namespace APE {
class Tag;
}
namespace MP4 {
class Tag;
}
namespace ASF {
class Tag;
}
namespace FLAC {
class File;
}
namespace Ogg {
class XiphComment;
}
}  // namespace TagLib

namespace tvf {

// The first "APIC" frame of the tag.
std::optional<std::string> extractImageDataFromID3V2Tags(const TagLib::ID3v2::Tag* tag);
// The "COVER ART (FRONT)" item: a file name, one zero byte, then the image.
// Nothing when the value holds no zero byte.
std::optional<std::string> extractImageDataFromAPETags(const TagLib::APE::Tag* tag);
// The first picture of the "covr" item; nothing for a null tag.
std::optional<std::string> extractImageDataFromMP4Tags(const TagLib::MP4::Tag* tag);
// The first "WM/Picture" attribute, only when it is a valid picture.
std::optional<std::string> extractImageDataFromASFTags(const TagLib::ASF::Tag* tag);
// The first picture of the file's picture list.
std::optional<std::string> extractImageDataFromFLACFile(TagLib::FLAC::File* file);
// The first "METADATA_BLOCK_PICTURE" value: strict Base64 of a FLAC picture
// block (as TagLib keeps it: in the comment's picture list).
std::optional<std::string> extractImageDataFromOggXiphCommentTag(TagLib::Ogg::XiphComment* tag);

}  // namespace tvf
