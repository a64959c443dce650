// Which files are audio or video, what they are called, how long they play
// and what their thumbnail looks like: the play item record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "media/images.h"

namespace tvf {

class MediaInfoLibrary;

inline constexpr const char* kFTypeAudio = "audio";
inline constexpr const char* kFTypeVideo = "video";
// Type identifiers that the type database test looks for (MIME major types
// audio/* and video/* on this platform).
inline constexpr const char* kUTIAudio = "public.audio";
inline constexpr const char* kUTIVideo = "public.video";

// Play item record keys.
inline constexpr const char* kPlayItemFileKey = "file";
inline constexpr const char* kPlayItemTypeKey = "type";
inline constexpr const char* kPlayItemExtensionKey = "extension";
inline constexpr const char* kPlayItemSizeKey = "size";
inline constexpr const char* kPlayItemCreatedKey = "created";
inline constexpr const char* kPlayItemNameKey = "name";
inline constexpr const char* kPlayItemAvmKey = "avm";
inline constexpr const char* kPlayItemLengthKey = "length";
inline constexpr const char* kThumbnailKey = "thumbnail";
inline constexpr const char* kThumbnailSha1Key = "thumbnailSha1";
inline constexpr const char* kThumbnailWidthKey = "thumbnailWidth";
inline constexpr const char* kThumbnailHeightKey = "thumbnailHeight";

// How much of a file the content test reads (libmagic's byte limit).
inline constexpr size_t kMagicPrefixBytes = 64 * 1024;

// File locations are plain file-system paths throughout.
class TVFAVMetadataReader {
  public:
    // A reader whose "thumbs" folder inside `cacheDir` exists (created with
    // its parents); null when it cannot be created.
    static std::shared_ptr<TVFAVMetadataReader> avMetadataReaderWithCacheDir(
        const std::string& cacheDir);

    const std::string& cacheDirectory() const { return cacheDirectory_; }
    void setCacheDirectory(std::string dir) { cacheDirectory_ = std::move(dir); }
    const std::string& thumbsDirectory() const { return thumbsDirectory_; }
    void setThumbsDirectory(std::string dir) { thumbsDirectory_ = std::move(dir); }

    // Every non-folder entry below `folder`, depth first in directory order.
    // Hidden entries (dot names, names listed in a folder's ".hidden") are
    // skipped and hidden folders not entered; symbolic links are listed as
    // entries and never followed. Unreadable parts are skipped.
    std::vector<std::string> fileURLsForPath(const std::string& folder) const;

    // --- Type detection: "audio", "video" or nothing. ---

    // True when the extension says the file is certainly not media (cue
    // sheets, logs, pictures, ...).
    static bool noAVFileByExt(const std::string& path);
    // Extensions decided by name alone ("wv" audio, "mp4" video).
    static std::optional<std::string> avFileTypeByExt(const std::string& path);
    // The desktop type database's content type for the file's name; nothing
    // when it does not know (it answers application/octet-stream).
    static std::optional<std::string> UTIForUrl(const std::string& path, TVFError* error = nullptr);
    static std::optional<std::string> avFileTypeByUTI(const std::string& path);
    // libmagic on the first kMagicPrefixBytes of a regular file's content,
    // with the system's compiled database.
    static std::optional<std::string> avFileTypeByMagic(const std::string& path);
    static std::optional<std::string> avFileTypeByMagic(const std::string& path,
                                                        const std::string& magicFile);
    // The tests that look at the name only: never-media extensions,
    // name-decided extensions, type database. Nothing when they do not know.
    static std::optional<std::string> avFileTypeByName(const std::string& path);
    // The whole chain: never-media extensions, name-decided extensions, type
    // database, content.
    static std::optional<std::string> avFileTypeForFileUrl(const std::string& path);
    // The compiled magic database, by path.
    static const std::string& magicFileStr();

    // --- Metadata. ---

    // The play item record, or nothing when the file cannot be examined (the
    // error is filled) or is not audio or video (the error is cleared).
    // `mediaInfo` defaults to the process-wide binding.
    static std::optional<Json> metadataForFileUrl(const std::string& path,
                                                  TVFError* error = nullptr,
                                                  MediaInfoLibrary* mediaInfo = nullptr);
    // The five keys every record has ("file", "type", "extension", "size",
    // "created"); nothing when the file cannot be read (error filled) or is
    // not a regular file (error cleared).
    static std::optional<Json> baseRecordForFile(const std::string& path, const std::string& type,
                                                 TVFError* error = nullptr);
    // The reader's part of the record for a file of a known type (TagLib for
    // audio, MediaInfo and the frame grab for video).
    static std::optional<Json> readerMetadataForType(const std::string& path,
                                                     const std::string& type,
                                                     MediaInfoLibrary* mediaInfo = nullptr);
    // The record from the base and the reader's part: the base alone (with a
    // log line) when the reader gave nothing, the file name as "name" when
    // the reader found none.
    static Json recordFrom(Json base, const std::optional<Json>& reader);
    // "avm", "name", "length" and the thumbnail keys from TagLib.
    static std::optional<Json> taglibMetadataForFileUrl(const std::string& path);
    // "avm", "name", "length" (text) and the thumbnail keys from MediaInfo
    // and, without an embedded cover, the frame at 2 s.
    static std::optional<Json> videoMetadataForFileUrl(const std::string& path,
                                                       MediaInfoLibrary* mediaInfo = nullptr);

    // Thumbnail dictionary (the four thumbnail keys, or empty).
    static Json pngThumbnailForData(std::string_view bytes);
    static Json pngThumbnailForImg(const Image& img);
    // The image drawn at thumbnail size; empty for an empty or 0-sized image.
    static Image scaledImage(const Image& img);
    // The frame at 2 s with the display rotation applied, or empty.
    static Image thumbnailImageFromVideoURL(const std::string& path);

  private:
    TVFAVMetadataReader() = default;

    std::string cacheDirectory_;
    std::string thumbsDirectory_;
};

// The extension as written (case kept, no dot; "" when the last path
// component has no dot).
std::string pathExtension(const std::string& path);
// The last path component.
std::string lastPathComponent(const std::string& path);

}  // namespace tvf
