/*
 * Decides whether a path holds audio or video and builds its play item record. Type tests run
 * cheapest first: a never-media extension list, extensions decided by name, the desktop
 * content-type database by name, then libmagic on a prefix of the content. metadataForFileUrl
 * takes the five base keys from statx, then asks TagLib (audio) or MediaInfo plus a frame grab
 * (video) for name, length and cover, and recordFrom merges the two with the base keys winning.
 * Covers become a scaled PNG data URI with its SHA1 and size. Folder listing walks the tree depth
 * first, skipping hidden names and never following links.
 */
#include "media/av_metadata_reader.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <magic.h>
#include <sys/stat.h>

#include <aifffile.h>
#include <apefile.h>
#include <asffile.h>
#include <fileref.h>
#include <flacfile.h>
#include <mp4file.h>
#include <mpcfile.h>
#include <mpegfile.h>
#include <trueaudiofile.h>
#include <vorbisfile.h>
#include <wavpackfile.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "common/dir_utils.h"
#include "common/strings.h"
#include "media/base64.h"
#include "media/cover_extractors.h"
#include "media/media_info_library.h"
#include "media/video_frame.h"
#include "system/log.h"

namespace tvf {

namespace {

using StringSet = std::unordered_set<std::string>;

// Fixed sets, built once on first use (function-local statics are safe
// against concurrent first use).
const StringSet& possibleMismatchedExtensions() {
    // Compared against the lowered extension, so entries must be lower case; a match ends type
    // detection before any database or content test runs.
    static const StringSet s{"log", "m3u", "jpg", "accurip", "cue", "png", "pdf", "txt"};
    return s;
}
const StringSet& audioExtTypes() {
    // Because the extension is lowered first, "TRACK.WV" counts as audio as well.
    static const StringSet s{"wv"};
    return s;
}
const StringSet& videoExtTypes() {
    static const StringSet s{"mp4"};
    return s;
}
const StringSet& magicAudioMimeTypes() {
    // Exact libmagic answers that mean audio; any other answer, "video/mp4" aside, leaves the file
    // untyped.
    static const StringSet s{"audio/mp4",   "audio/mpeg",      "audio/x-flac",
                             "audio/x-wav", "application/ogg", "audio/x-w64"};
    return s;
}
const StringSet& magicVideoMimeTypes() {
    static const StringSet s{"video/mp4"};
    return s;
}

// Only ASCII A to Z change, so the result does not depend on the locale and UTF-8 bytes pass
// through as they are.
std::string asciiLower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string lowerExtension(const std::string& path) {
    return asciiLower(pathExtension(path));
}

// The content type's MIME major type stands for the two type identifiers.
bool conformsTo(const std::string& contentType, const char* uti) {
    // Any identifier other than the two known ones maps to no supertype and never conforms.
    const char* super = std::strcmp(uti, kUTIAudio) == 0   ? "audio/*"
                        : std::strcmp(uti, kUTIVideo) == 0 ? "video/*"
                                                           : nullptr;
    return super && g_content_type_is_a(contentType.c_str(), super);
}

// Names a folder's ".hidden" file lists, as the desktop's file managers do.
std::unordered_set<std::string> hiddenNamesIn(const std::filesystem::path& folder) {
    std::unordered_set<std::string> names;
    // A missing or unreadable ".hidden" gives an empty set, so nothing extra is hidden.
    auto text = DirUtils::readFile((folder / ".hidden").string());
    if (!text) return names;
    size_t pos = 0;
    // Splits on '\n'; the bound pos <= size lets a last line without a newline through, and empty
    // lines are dropped. Example: "a\n\nb" gives {"a", "b"}, and the loop ends with pos at size +
    // 1.
    while (pos <= text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(pos, end - pos);
        if (!line.empty()) names.insert(line);
        pos = end + 1;
    }
    return names;
}

void walk(const std::filesystem::path& folder, std::vector<std::string>& out) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // An unopenable folder adds nothing; skip_permission_denied folds permission errors into that
    // same quiet case.
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    // Read once per folder; its names match whole file names in this folder only.
    auto hidden = hiddenNamesIn(folder);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while advancing ends this folder's listing, keeping what was already added, and
        // the caller's own loop goes on.
        if (ec) return;
        const fs::path& p = it->path();
        std::string name = p.filename().string();
        // Dot names and listed names are skipped whether file or folder, so hidden folders are
        // never entered.
        if (name.empty() || name[0] == '.' || hidden.count(name)) continue;
        std::error_code sec;
        // symlink_status describes the link itself, so a link to a folder is listed as an entry
        // instead of walked, which also keeps link loops from recursing.
        fs::file_status st = it->symlink_status(sec);
        if (sec) continue;
        if (st.type() == fs::file_type::directory) {
            walk(p, out);
        } else {
            // Everything that is not a folder is listed, links, pipes and devices included; type
            // tests come later.
            out.push_back(p.string());
        }
    }
}

// Reads "Yes", "true", "1", " +01" as true, like the library's own texts.
bool textReadsTrue(const std::string& s) {
    // Trace: " +01" skips the blank, the sign and the zero and stops on '1', reading true; "0" and
    // "" run out and read false; "No" stops on 'N'.
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i >= s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// The leading integer of a text ("90500.000" gives 90500); nothing when the
// text does not start with one.
std::optional<long long> leadingInteger(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    // A leading '-' negates the result: "-5" gives -5.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // Text with no digit after the blanks and sign, such as "" or "N/A", gives nothing.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (v > (LLONG_MAX - 9) / 10) break;  // saturate on absurd values
        v = v * 10 + (s[i] - '0');
    }
    // Only digits before the first non-digit count, so "90500.000" stops at the '.'.
    return neg ? -v : v;
}

// Each TagLib file class is matched to the tags it can carry and tried in preference order; the
// first cover found wins and any other class gives nothing.
std::optional<std::string> coverBytesFor(TagLib::File* file) {
    using namespace TagLib;
    if (auto* f = dynamic_cast<MPEG::File*>(file)) {
        std::optional<std::string> data;
        // ID3v2 is tried before APE; passing false asks for an existing tag without creating one.
        if (f->hasID3v2Tag()) data = extractImageDataFromID3V2Tags(f->ID3v2Tag(false));
        if (!data && f->hasAPETag()) data = extractImageDataFromAPETags(f->APETag(false));
        return data;
    }
    if (auto* f = dynamic_cast<MP4::File*>(file)) return extractImageDataFromMP4Tags(f->tag());
    if (auto* f = dynamic_cast<RIFF::AIFF::File*>(file)) {
        return f->hasID3v2Tag() ? extractImageDataFromID3V2Tags(f->tag()) : std::nullopt;
    }
    if (auto* f = dynamic_cast<FLAC::File*>(file)) {
        // FLAC's own picture blocks come before an ID3v2 tag.
        auto data = extractImageDataFromFLACFile(f);
        if (!data && f->hasID3v2Tag()) data = extractImageDataFromID3V2Tags(f->ID3v2Tag(false));
        return data;
    }
    if (auto* f = dynamic_cast<ASF::File*>(file)) return extractImageDataFromASFTags(f->tag());
    if (auto* f = dynamic_cast<APE::File*>(file)) {
        return f->hasAPETag() ? extractImageDataFromAPETags(f->APETag(false)) : std::nullopt;
    }
    if (auto* f = dynamic_cast<MPC::File*>(file)) {
        return f->hasAPETag() ? extractImageDataFromAPETags(f->APETag(false)) : std::nullopt;
    }
    if (auto* f = dynamic_cast<WavPack::File*>(file)) {
        return f->hasAPETag() ? extractImageDataFromAPETags(f->APETag(false)) : std::nullopt;
    }
    if (auto* f = dynamic_cast<TrueAudio::File*>(file)) {
        return f->hasID3v2Tag() ? extractImageDataFromID3V2Tags(f->ID3v2Tag(false)) : std::nullopt;
    }
    if (auto* f = dynamic_cast<Ogg::Vorbis::File*>(file)) {
        return extractImageDataFromOggXiphCommentTag(f->tag());
    }
    return std::nullopt;
}

void mergeInto(Json& record, const Json& extra) {
    // Keys already present are overwritten by those of extra, so the order of merges decides which
    // value wins.
    for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
}

}  // namespace

std::string pathExtension(const std::string& path) {
    // Only the last component is searched, so a dot in a folder name is ignored: "/a.b/c" gives ""
    // and "x.tar.gz" gives "gz".
    std::string name = lastPathComponent(path);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string lastPathComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // For "/a/b" the slash at 2 is found and "b" returned; for "/" the slash is the last character
    // and the result is "".
    size_t slash = path.rfind('/', end - 1);
    // For an empty path end - 1 wraps to npos, which rfind takes as search all; the empty result
    // comes from this check.
    if (end == 0) return {};
    return slash == std::string::npos ? path.substr(0, end)
                                      : path.substr(slash + 1, end - slash - 1);
}

std::shared_ptr<TVFAVMetadataReader> TVFAVMetadataReader::avMetadataReaderWithCacheDir(
    const std::string& cacheDir) {
    std::string thumbs = (std::filesystem::path(cacheDir) / "thumbs").string();
    // The thumbs folder is made before any reader exists, so a returned reader never points at a
    // missing folder.
    if (!DirUtils::createDir(thumbs)) return nullptr;
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    std::shared_ptr<TVFAVMetadataReader> reader(new TVFAVMetadataReader());
    reader->cacheDirectory_ = cacheDir;
    reader->thumbsDirectory_ = thumbs;
    return reader;
}

std::vector<std::string> TVFAVMetadataReader::fileURLsForPath(const std::string& folder) const {
    std::vector<std::string> out;
    // Results come back in directory iteration order, unsorted.
    walk(folder, out);
    return out;
}

bool TVFAVMetadataReader::noAVFileByExt(const std::string& path) {
    // Case is ignored: "Scan.JPG" counts as never-media.
    return possibleMismatchedExtensions().count(lowerExtension(path)) > 0;
}

std::optional<std::string> TVFAVMetadataReader::avFileTypeByExt(const std::string& path) {
    std::string ext = lowerExtension(path);
    if (audioExtTypes().count(ext)) return std::string(kFTypeAudio);
    if (videoExtTypes().count(ext)) return std::string(kFTypeVideo);
    return std::nullopt;
}

std::optional<std::string> TVFAVMetadataReader::UTIForUrl(const std::string& path,
                                                          TVFError* error) {
    std::string name = lastPathComponent(path);
    gboolean uncertain = FALSE;
    // Only the name is passed, with no data and size 0, so the file is never opened; the uncertain
    // flag is not consulted.
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    std::optional<std::string> out;
    // An unknown answer counts as no type at all.
    if (type && !g_content_type_is_unknown(type)) out = std::string(type);
    // The guessed string is the caller's to free and is freed after copying, on every path.
    g_free(type);
    // The error is written only on failure; on success it stays as the caller left it.
    if (!out && error) *error = TVFError(ENOENT, "GIO", "no content type for " + name);
    return out;
}

std::optional<std::string> TVFAVMetadataReader::avFileTypeByUTI(const std::string& path) {
    auto type = UTIForUrl(path);
    if (!type) return std::nullopt;
    // A known type that is neither audio nor video, such as "image/png", gives nothing.
    if (conformsTo(*type, kUTIAudio)) return std::string(kFTypeAudio);
    if (conformsTo(*type, kUTIVideo)) return std::string(kFTypeVideo);
    return std::nullopt;
}

const std::string& TVFAVMetadataReader::magicFileStr() {
    // A fixed system location; the two-argument avFileTypeByMagic lets a caller pass another
    // database.
    static const std::string path = "/usr/lib/file/magic.mgc";
    return path;
}

std::optional<std::string> TVFAVMetadataReader::avFileTypeByMagic(const std::string& path) {
    return avFileTypeByMagic(path, magicFileStr());
}

std::optional<std::string> TVFAVMetadataReader::avFileTypeByMagic(const std::string& path,
                                                                  const std::string& magicFile) {
    // Only a prefix of the file is read: every type the sets name shows in
    // its first bytes, and a whole large file costs time for nothing. A
    // pipe or device would block or never end: only regular files count.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // An unopenable path gives nothing, like an unrecognised one.
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string prefix;
    // The prefix is the smaller of file size and kMagicPrefixBytes: a 10 000-byte file is read
    // whole, a 5 MB file only its first 65 536 bytes.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        prefix.resize(static_cast<size_t>(
            std::min<off_t>(st.st_size, static_cast<off_t>(kMagicPrefixBytes))));
        size_t got = 0;
        // pread at explicit offsets; EINTR retries, while errors or end of file stop the loop.
        while (got < prefix.size()) {
            ssize_t n =
                pread(fd, prefix.data() + got, prefix.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // Shrunk to what arrived, so libmagic never sees trailing zero bytes.
        prefix.resize(got);
    } else {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);

    // A handle per call: nothing of libmagic is shared between threads.
    magic_t cookie = magic_open(MAGIC_MIME_TYPE);
    if (!cookie) {
        logError("can't initialize magic library!");
        return std::nullopt;
    }
    size_t limit = kMagicPrefixBytes;
    // Keeps libmagic's own read limit equal to the prefix size.
    magic_setparam(cookie, MAGIC_PARAM_BYTES_MAX, &limit);
    std::optional<std::string> mime;
    // A database that fails to load gives nothing, the same as an unknown type.
    if (magic_load(cookie, magicFile.c_str()) == 0) {
        // The answer belongs to the cookie, so it is copied before magic_close.
        if (const char* answer = magic_buffer(cookie, prefix.data(), prefix.size()))
            mime = std::string(answer);
    }
    magic_close(cookie);
    if (!mime) return std::nullopt;
    // Exact match only: "audio/ogg" or "video/webm" give nothing.
    if (magicAudioMimeTypes().count(*mime)) return std::string(kFTypeAudio);
    if (magicVideoMimeTypes().count(*mime)) return std::string(kFTypeVideo);
    return std::nullopt;
}

std::optional<std::string> TVFAVMetadataReader::avFileTypeByName(const std::string& path) {
    // The never-media test runs first, so "a.jpg" stops here whatever later tests would say.
    if (noAVFileByExt(path)) return std::nullopt;
    if (auto t = avFileTypeByExt(path)) return t;
    return avFileTypeByUTI(path);
}

std::optional<std::string> TVFAVMetadataReader::avFileTypeForFileUrl(const std::string& path) {
    if (noAVFileByExt(path)) return std::nullopt;
    if (auto t = avFileTypeByExt(path)) return t;
    if (auto t = avFileTypeByUTI(path)) return t;
    // libmagic comes last because it is the only test that reads the file.
    return avFileTypeByMagic(path);
}

std::optional<Json> TVFAVMetadataReader::baseRecordForFile(const std::string& path,
                                                           const std::string& type,
                                                           TVFError* error) {
    struct statx stx {};
    // statx follows symbolic links here, so a link to a regular file passes with its target's size
    // and times.
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &stx) != 0) {
        int err = errno;
        if (error) *error = TVFError(err, "posix", std::strerror(err));
        return std::nullopt;
    }
    // Success clears any earlier error, so a non-regular file gives nothing with a cleared error,
    // unlike an unreadable one.
    if (error) *error = TVFError();
    if (!S_ISREG(stx.stx_mode)) return std::nullopt;
    // Creation time where the file system records it, else the last change.
    int64_t created = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : stx.stx_mtime.tv_sec;
    Json base = Json::object();
    base[kPlayItemFileKey] = path;
    base[kPlayItemTypeKey] = type;
    // The extension keeps its case ("MP3"), unlike the lowered one used for typing.
    base[kPlayItemExtensionKey] = pathExtension(path);
    base[kPlayItemSizeKey] = static_cast<int64_t>(stx.stx_size);
    base[kPlayItemCreatedKey] = created;
    return base;
}

std::optional<Json> TVFAVMetadataReader::readerMetadataForType(const std::string& path,
                                                               const std::string& type,
                                                               MediaInfoLibrary* mediaInfo) {
    // Any type other than "audio" goes to the video reader.
    return type == kFTypeAudio ? taglibMetadataForFileUrl(path)
                               : videoMetadataForFileUrl(path, mediaInfo);
}

Json TVFAVMetadataReader::recordFrom(Json base, const std::optional<Json>& reader) {
    // A reader that found nothing still yields a record: the base keys alone, without "avm" or a
    // "name".
    if (!reader) {
        logInfo("no %@ metadata readable in %@", jsonString(base, kPlayItemTypeKey).value_or(""),
                jsonString(base, kPlayItemFileKey).value_or(""));
        return base;
    }
    Json record = *reader;
    // Base keys are merged last, so "file", "type", "extension", "size" and "created" override
    // anything a reader put there.
    mergeInto(record, base);
    // Fallback name: "/m/Song.flac" becomes "Song.flac"; a title from the reader stays.
    if (!record.contains(kPlayItemNameKey))
        record[kPlayItemNameKey] =
            lastPathComponent(jsonString(base, kPlayItemFileKey).value_or(""));
    return record;
}

std::optional<Json> TVFAVMetadataReader::metadataForFileUrl(const std::string& path,
                                                            TVFError* error,
                                                            MediaInfoLibrary* mediaInfo) {
    // Only regular files are media: opening a named pipe would block the
    // examining task for good, and folders or devices have no tags to read.
    auto probe = baseRecordForFile(path, "", error);
    // An unreadable or non-regular path stops here, before any type test.
    if (!probe) return std::nullopt;

    auto type = avFileTypeForFileUrl(path);
    // A regular file no test recognises gives nothing, with the error already cleared by the
    // probe.
    if (!type) return std::nullopt;
    Json base = std::move(*probe);
    // The probe's empty type is replaced by the detected one.
    base[kPlayItemTypeKey] = *type;
    return recordFrom(std::move(base), readerMetadataForType(path, *type, mediaInfo));
}

std::optional<Json> TVFAVMetadataReader::taglibMetadataForFileUrl(const std::string& path) {
    // An empty path is rejected before TagLib sees it.
    if (path.empty()) return std::nullopt;
    Json record = Json::object();
    // "avm" marks a record the reader produced and is set before anything is read.
    record[kPlayItemAvmKey] = true;

    TagLib::FileRef ref(path.c_str(), true, TagLib::AudioProperties::Average);
    // Null means TagLib could not open or type the file; the caller then keeps only the base keys.
    if (ref.isNull()) return std::nullopt;

    // An empty title counts as none, so the file name shows instead.
    if (TagLib::Tag* tag = ref.tag()) {
        TagLib::String title = tag->title();
        // to8Bit(true) gives UTF-8 text.
        if (!title.isEmpty()) record[kPlayItemNameKey] = title.to8Bit(true);
    }
    if (TagLib::AudioProperties* props = ref.audioProperties()) {
        // Whole seconds as a number, where the video reader writes text.
        record[kPlayItemLengthKey] = props->lengthInSeconds();
    }
    // A cover that does not decode merges an empty object and adds nothing.
    if (auto cover = coverBytesFor(ref.file())) mergeInto(record, pngThumbnailForData(*cover));
    return record;
}

std::optional<Json> TVFAVMetadataReader::videoMetadataForFileUrl(const std::string& path,
                                                                 MediaInfoLibrary* mediaInfo) {
    // A null argument falls back to the process-wide binding.
    MediaInfoLibrary& lib = mediaInfo ? *mediaInfo : MediaInfoLibrary::shared();
    Json record = Json::object();
    record[kPlayItemAvmKey] = true;

    bool coverDataPresent = false;
    {
        // The handle lives only in this block, so MediaInfo lets go of the file before the frame
        // grab opens it.
        MediaInfoLibrary::Handle mi(lib);
        mi.option("Internet", "No");
        // Current MediaInfo releases leave "Cover_Data" empty unless asked.
        mi.option("Cover_Data", "base64");
        // A file MediaInfo cannot open gives nothing, leaving the caller with the base keys.
        if (!mi.open(path)) return std::nullopt;
        mi.option("Complete", "1");

        // Fields in order of preference; the first non-empty value that is valid UTF-8 becomes
        // "name", so a garbled "Title" falls through to "Movie" and on.
        static const char* const kTitleFields[] = {
            "Title",    "Movie",          "Part",          "Track",          "Chapter",
            "SubTrack", "Original/Movie", "Original/Part", "Original/Track", "Grouping"};
        for (const char* field : kTitleFields) {
            std::string v = mi.general(field);
            if (!v.empty() && g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr)) {
                record[kPlayItemNameKey] = v;
                break;
            }
        }

        std::string duration = mi.general("Duration");
        // Duration is taken as milliseconds: "90500.000" gives 90500 and "length" becomes "90";
        // negative or missing durations leave "length" unset.
        if (auto ms = leadingInteger(duration); ms && *ms >= 0) {
            char buf[32];
            // Integer division, so 90999 ms is still "90".
            std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(*ms / 1000));
            record[kPlayItemLengthKey] = std::string(buf);
        }

        std::string cover = mi.general("Cover");
        // "Cover" is a flag text such as "Yes"; only a true reading makes Cover_Data worth
        // reading.
        if (!cover.empty() && textReadsTrue(cover)) {
            std::string data = mi.general("Cover_Data");
            if (!data.empty()) {
                // Set even when decoding fails, so a present but undecodable cover still skips the
                // frame grab.
                coverDataPresent = true;
                // Strict decoding: text with line breaks or stray characters gives no thumbnail.
                if (auto bytes = base64DecodeStrict(data)) {
                    mergeInto(record, pngThumbnailForData(*bytes));
                }
            }
        }
        mi.close();
    }

    // An embedded cover wins over a grabbed frame, and the record returns even if that cover gave
    // no thumbnail.
    if (coverDataPresent) return record;
    Image frame = thumbnailImageFromVideoURL(path);
    if (frame) {
        mergeInto(record, pngThumbnailForImg(frame));
        return record;
    }
    // Only "avm" is set: no title, length or picture was found, so the reader reports nothing and
    // recordFrom keeps the base.
    if (record.size() == 1) return std::nullopt;
    return record;
}

Json TVFAVMetadataReader::pngThumbnailForData(std::string_view bytes) {
    // Bytes that do not decode as an image give an empty Image, which turns into an empty object.
    return pngThumbnailForImg(Image::decode(bytes));
}

Json TVFAVMetadataReader::pngThumbnailForImg(const Image& img) {
    Json out = Json::object();
    Image scaled = scaledImage(img);
    // An empty scaled image or a failed PNG encode gives an empty object, so merging it adds no
    // thumbnail keys.
    if (!scaled) return out;
    auto png = scaled.pngData();
    if (!png) return out;
    // The PNG is embedded as a data URI, and the SHA1 is taken over the PNG bytes, not the source
    // image.
    out[kThumbnailKey] = "data:image/png;base64," + base64Encode(*png);
    out[kThumbnailSha1Key] = SHA1(*png);
    out[kThumbnailWidthKey] = static_cast<float>(scaled.width());
    out[kThumbnailHeightKey] = static_cast<float>(scaled.height());
    return out;
}

Image TVFAVMetadataReader::scaledImage(const Image& img) {
    // Empty or non-positive sizes are refused before the casts to unsigned, where a negative value
    // would wrap.
    if (!img || img.width() <= 0 || img.height() <= 0) return {};
    auto [w, h] =
        thumbnailSizeFor(static_cast<uint32_t>(img.width()), static_cast<uint32_t>(img.height()));
    return img.scaledTo(w, h);
}

Image TVFAVMetadataReader::thumbnailImageFromVideoURL(const std::string& path) {
    // The grab point is fixed at 2.0 seconds in.
    return videoFrameAt(path, 2.0);
}

}  // namespace tvf
