// The MediaInfo library, bound at run time so that the program works (with
// fewer video details) where it is not installed.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace tvf {

class MediaInfoLibrary {
  public:
    // Candidates are tried in order with dlopen; a bare file name uses the
    // system's default library search.
    explicit MediaInfoLibrary(std::vector<std::string> candidates);
    ~MediaInfoLibrary();
    MediaInfoLibrary(const MediaInfoLibrary&) = delete;
    MediaInfoLibrary& operator=(const MediaInfoLibrary&) = delete;

    // "libmediainfo.so.0" beside the executable, by default search, then in
    // /usr/local/lib, /usr/local/lib64, /usr/lib, /usr/lib64 and the
    // multiarch folder.
    static std::vector<std::string> defaultCandidates();
    // The process-wide binding over the default candidates.
    static MediaInfoLibrary& shared();

    // Loads the library on first use (exactly once, whoever asks first) and
    // tells whether it is usable.
    bool available();
    // The candidate that loaded; empty when none did.
    std::string loadedFrom();
    // How many times loading ran (at most one).
    int loadCount() const { return loadCount_.load(); }

    // One media-information handle. Empty when the library is unavailable:
    // options then do nothing and open() fails.
    class Handle {
      public:
        explicit Handle(MediaInfoLibrary& lib);
        ~Handle();
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;

        void option(const std::string& name, const std::string& value);
        bool open(const std::string& path);
        // A general-stream field as text, searched by name; "" when unset.
        std::string general(const std::string& field);
        void close();

      private:
        MediaInfoLibrary& lib_;
        void* handle_ = nullptr;
        bool open_ = false;
    };

  private:
    friend class Handle;
    void load();

    std::vector<std::string> candidates_;
    std::once_flag once_;
    std::atomic<int> loadCount_{0};
    void* module_ = nullptr;
    std::string loadedFrom_;

    using NewFn = void* (*)();
    using OptionFn = const char* (*)(void*, const char*, const char*);
    using OpenFn = size_t (*)(void*, const char*);
    using GetFn = const char* (*)(void*, int, size_t, const char*, int, int);
    using CloseFn = void (*)(void*);
    using DeleteFn = void (*)(void*);
    NewFn new_ = nullptr;
    OptionFn option_ = nullptr;
    OpenFn open_ = nullptr;
    GetFn get_ = nullptr;
    CloseFn close_ = nullptr;
    DeleteFn delete_ = nullptr;
};

}  // namespace tvf
