/*
 * Pulls the raw bytes of the first embedded cover picture out of each TagLib tag kind: ID3v2, APE,
 * MP4, ASF, FLAC picture blocks and Xiph comments. Each function accepts a null tag or file and
 * returns nothing when the tag, field or picture is absent. Bytes are copied into a std::string,
 * so nothing returned points into TagLib's objects.
 */
#include "media/cover_extractors.h"

#include <apetag.h>
#include <asftag.h>
#include <attachedpictureframe.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <id3v2tag.h>
#include <mp4tag.h>
#include <xiphcomment.h>

#include "media/base64.h"

namespace tvf {

namespace {

std::optional<std::string> bytes(const TagLib::ByteVector& v) {
    // An empty ByteVector gives an empty string, not nothing.
    return std::string(v.data(), v.size());
}

}  // namespace

std::optional<std::string> extractImageDataFromID3V2Tags(const TagLib::ID3v2::Tag* tag) {
    if (!tag) return std::nullopt;
    // Only the first APIC frame is used, whatever its picture type.
    const TagLib::ID3v2::FrameList& frames = tag->frameList("APIC");
    if (frames.isEmpty()) return std::nullopt;
    auto* pic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frames.front());
    if (!pic) return std::nullopt;
    // picture() returns a copy: keep it alive while its bytes are read.
    TagLib::ByteVector data = pic->picture();
    return bytes(data);
}

std::optional<std::string> extractImageDataFromAPETags(const TagLib::APE::Tag* tag) {
    if (!tag) return std::nullopt;
    const TagLib::APE::ItemListMap& items = tag->itemListMap();
    // Only the front-cover item is read.
    auto it = items.find("COVER ART (FRONT)");
    if (it == items.end()) return std::nullopt;
    TagLib::ByteVector value = it->second.binaryData();
    // The item holds a description, a NUL, then the image: "cover.jpg\0<image>" yields the bytes
    // after the NUL; without a NUL there is no image.
    int zero = value.find(TagLib::ByteVector(1, '\0'));
    if (zero < 0) return std::nullopt;
    TagLib::ByteVector image = value.mid(static_cast<unsigned int>(zero) + 1);
    return bytes(image);
}

std::optional<std::string> extractImageDataFromMP4Tags(const TagLib::MP4::Tag* tag) {
    if (!tag || !tag->contains("covr")) return std::nullopt;
    // The first cover atom wins.
    TagLib::MP4::CoverArtList covers = tag->item("covr").toCoverArtList();
    if (covers.isEmpty()) return std::nullopt;
    TagLib::ByteVector data = covers.front().data();
    return bytes(data);
}

std::optional<std::string> extractImageDataFromASFTags(const TagLib::ASF::Tag* tag) {
    if (!tag || !tag->contains("WM/Picture")) return std::nullopt;
    TagLib::ASF::AttributeList attrs = tag->attribute("WM/Picture");
    if (attrs.isEmpty()) return std::nullopt;
    TagLib::ASF::Picture pic = attrs.front().toPicture();
    // A picture attribute that does not parse as valid gives nothing.
    if (!pic.isValid()) return std::nullopt;
    TagLib::ByteVector data = pic.picture();
    return bytes(data);
}

std::optional<std::string> extractImageDataFromFLACFile(TagLib::FLAC::File* file) {
    if (!file) return std::nullopt;
    TagLib::List<TagLib::FLAC::Picture*> pictures = file->pictureList();
    // The first picture block is used, whatever its type.
    if (pictures.isEmpty() || !pictures.front()) return std::nullopt;
    TagLib::ByteVector data = pictures.front()->data();
    return bytes(data);
}

std::optional<std::string> extractImageDataFromOggXiphCommentTag(TagLib::Ogg::XiphComment* tag) {
    if (!tag) return std::nullopt;
    const TagLib::Ogg::FieldListMap& fields = tag->fieldListMap();
    auto it = fields.find("METADATA_BLOCK_PICTURE");
    if (it == fields.end()) {
        // TagLib 1.11 and later decode the field while reading and keep the
        // result in the picture list (text that is not Base64 is dropped).
        // Pictures from the legacy "COVERART" field carry the bare MIME type
        // "image/" and are not covers of this kind.
        for (const TagLib::FLAC::Picture* pic : tag->pictureList()) {
            if (!pic || pic->mimeType() == "image/") continue;
            TagLib::ByteVector data = pic->data();
            return bytes(data);
        }
        return std::nullopt;
    }
    // A field present with no values gives nothing.
    if (it->second.isEmpty()) return std::nullopt;
    TagLib::ByteVector text = it->second.front().data(TagLib::String::UTF8);
    // The field holds Base64 of a whole FLAC picture block; strict decoding rejects text with line
    // breaks.
    auto block = base64DecodeStrict(std::string_view(text.data(), text.size()));
    if (!block || block->empty()) return std::nullopt;
    TagLib::FLAC::Picture pic;
    // Parsing splits the block into its header fields and image; only the image bytes are
    // returned.
    if (!pic.parse(TagLib::ByteVector(block->data(), static_cast<unsigned int>(block->size())))) {
        return std::nullopt;
    }
    TagLib::ByteVector data = pic.data();
    return bytes(data);
}

}  // namespace tvf
