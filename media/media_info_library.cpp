/*
 * Loads the MediaInfo shared library at run time with dlopen and reaches its C interface through
 * six looked-up function pointers. The first candidate that opens and exports all six wins.
 * call_once runs load on the first call to available or loadedFrom. Handle wraps one MediaInfo
 * object, created only when the library is available. Without one, each method does nothing or
 * answers empty, and the destructor closes and deletes it.
 */
#include "media/media_info_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include "system/log.h"

namespace tvf {

namespace {

constexpr const char* kLibName = "libmediainfo.so.0";
// MediaInfo's stream and info kinds (C interface enums).
constexpr int kStreamGeneral = 0;
constexpr int kInfoName = 0;
constexpr int kInfoText = 1;

std::string executableFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

}  // namespace

MediaInfoLibrary::MediaInfoLibrary(std::vector<std::string> candidates)
    : candidates_(std::move(candidates)) {}

MediaInfoLibrary::~MediaInfoLibrary() {
    if (module_) dlclose(module_);
}

std::vector<std::string> MediaInfoLibrary::defaultCandidates() {
    std::vector<std::string> list;
    std::string exeDir = executableFolder();
    if (!exeDir.empty()) list.push_back(exeDir + "/" + kLibName);
    // The bare name lets the dynamic linker search its usual places.
    list.push_back(kLibName);
    // The working folder is left out on purpose: loading code from wherever
    // the program was started is an easy way to plant a library.
    for (const char* dir : {"/usr/local/lib", "/usr/local/lib64", "/usr/lib", "/usr/lib64"}) {
        list.push_back(std::string(dir) + "/" + kLibName);
    }
#ifdef TVF_LIBRARY_ARCHITECTURE
    std::string arch = TVF_LIBRARY_ARCHITECTURE;
    // The architecture folder is tried last, after the fixed folders.
    if (!arch.empty()) list.push_back("/usr/lib/" + arch + "/" + kLibName);
#endif
    return list;
}

MediaInfoLibrary& MediaInfoLibrary::shared() {
    static MediaInfoLibrary lib(defaultCandidates());
    return lib;
}

void MediaInfoLibrary::load() {
    // Counts calls to load, which call_once keeps to one per instance.
    loadCount_.fetch_add(1);
    for (const auto& candidate : candidates_) {
        void* mod = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!mod) continue;
        new_ = reinterpret_cast<NewFn>(dlsym(mod, "MediaInfoA_New"));
        option_ = reinterpret_cast<OptionFn>(dlsym(mod, "MediaInfoA_Option"));
        open_ = reinterpret_cast<OpenFn>(dlsym(mod, "MediaInfoA_Open"));
        get_ = reinterpret_cast<GetFn>(dlsym(mod, "MediaInfoA_Get"));
        close_ = reinterpret_cast<CloseFn>(dlsym(mod, "MediaInfoA_Close"));
        delete_ = reinterpret_cast<DeleteFn>(dlsym(mod, "MediaInfoA_Delete"));
        // A library lacking any of the six is closed and the next candidate tried, with the
        // pointers reset so none point into it.
        if (new_ && option_ && open_ && get_ && close_ && delete_) {
            module_ = mod;
            loadedFrom_ = candidate;
            return;
        }
        logWarn("MediaInfo library %@ lacks expected functions", candidate);
        new_ = nullptr;
        option_ = nullptr;
        open_ = nullptr;
        get_ = nullptr;
        close_ = nullptr;
        delete_ = nullptr;
        dlclose(mod);
    }
    // Reached only when no candidate qualified: module_ stays null and loadedFrom_ empty.
    logWarn("MediaInfo library not found; video files get basic records only");
}

bool MediaInfoLibrary::available() {
    std::call_once(once_, [this] { load(); });
    return module_ != nullptr;
}

std::string MediaInfoLibrary::loadedFrom() {
    available();
    return loadedFrom_;
}

MediaInfoLibrary::Handle::Handle(MediaInfoLibrary& lib) : lib_(lib) {
    // Without the library handle_ stays null, and every other method then does nothing.
    if (lib_.available()) handle_ = lib_.new_();
}

MediaInfoLibrary::Handle::~Handle() {
    if (!handle_) return;
    // A file still open is closed before the object is deleted.
    close();
    lib_.delete_(handle_);
}

void MediaInfoLibrary::Handle::option(const std::string& name, const std::string& value) {
    if (handle_) lib_.option_(handle_, name.c_str(), value.c_str());
}

bool MediaInfoLibrary::Handle::open(const std::string& path) {
    if (!handle_) return false;
    // A nonzero result means the file opened; the flag gates general and close.
    open_ = lib_.open_(handle_, path.c_str()) != 0;
    return open_;
}

std::string MediaInfoLibrary::Handle::general(const std::string& field) {
    if (!handle_ || !open_) return {};
    // The answer points into a buffer the next call reuses: copy it now.
    const char* v = lib_.get_(handle_, kStreamGeneral, 0, field.c_str(), kInfoText, kInfoName);
    return v ? std::string(v) : std::string();
}

void MediaInfoLibrary::Handle::close() {
    if (handle_ && open_) {
        lib_.close_(handle_);
        open_ = false;
    }
}

}  // namespace tvf
