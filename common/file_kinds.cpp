/*
 * Maps file-name extensions to GIO content types, then to descriptions and themed icon names. Each
 * lookup that yields a gchar string frees it through GString_.
 */
#include "common/file_kinds.h"

#include <gio/gio.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <memory>

namespace tvf::NKTFileUtils {

namespace {

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFreeDeleter>;

// A slash would turn the guessed name into a path, and a NUL would cut the C string short.
bool looksLikeExtension(std::string_view ext) {
    return !ext.empty() && ext.find('/') == std::string_view::npos &&
           ext.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> UTIforFileExtension(std::string_view ext) {
    if (!looksLikeExtension(ext)) return std::nullopt;
    // Only the name is given to the guess, with no data, so the guess comes from the extension
    // alone; "pdf" is looked up as "file.pdf".
    std::string name = "file." + std::string(ext);
    gboolean uncertain = FALSE;
    GString_ type(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
    if (!type) return std::nullopt;
    // Names the database does not know come back as the unknown type.
    if (g_content_type_is_unknown(type.get())) return std::nullopt;
    return std::string(type.get());
}

std::optional<std::string> localizedDescriptionForUTIType(std::string_view type) {
    if (type.empty()) return std::nullopt;
    std::string t(type);
    if (g_content_type_is_unknown(t.c_str())) return std::nullopt;
    GString_ desc(g_content_type_get_description(t.c_str()));
    if (!desc || !*desc) return std::nullopt;
    return std::string(desc.get());
}

std::string localizedDescriptionForExtension(std::string_view ext) {
    if (auto type = UTIforFileExtension(ext)) {
        if (auto desc = localizedDescriptionForUTIType(*type)) return *desc;
    }
    // The fallback is the upper-cased extension: for example, "xyz" becomes "XYZ File".
    std::string upper(ext);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper + " File";
}

std::string iconForFileExtension(std::string_view extOrType) {
    std::optional<std::string> type;
    // A slash marks an already known content type such as "text/plain". Anything else is treated
    // as an extension.
    if (extOrType.find('/') != std::string_view::npos) {
        type = std::string(extOrType);
    } else {
        type = UTIforFileExtension(extOrType);
    }
    if (!type) return "text-x-generic";
    GString_ icon(g_content_type_get_generic_icon_name(type->c_str()));
    std::string fallback = icon ? icon.get() : "text-x-generic";
    GIcon* gicon = g_content_type_get_icon(type->c_str());
    std::string name = fallback;
    // The first themed name is the most specific one. When there is none, the generic icon name or
    // "text-x-generic" is used.
    if (gicon && G_IS_THEMED_ICON(gicon)) {
        const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(gicon));
        if (names && names[0]) name = names[0];
    }
    // g_content_type_get_icon returns a new reference, so it is released here.
    if (gicon) g_object_unref(gicon);
    return name;
}

std::optional<uint64_t> freeSpaceOnVolumeForPath(const std::string& path) {
    struct statvfs st {};
    if (path.empty() || statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts blocks free to unprivileged users, multiplied by the fragment size: for
    // example, 1000 × 4096 gives 4096000 bytes.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace tvf::NKTFileUtils
