// A stand-in for libmediainfo's C interface. Opening a file reads the text
// "<file>.mi" beside it: one "Field=Value" line per general-stream field.
#include <cstddef>
#include <fstream>
#include <map>
#include <string>

namespace {

struct Handle {
    std::map<std::string, std::string> fields;
    std::string answer;
};

}  // namespace

extern "C" {

void* MediaInfoA_New() {
    return new Handle;
}

void MediaInfoA_Delete(void* h) {
    delete static_cast<Handle*>(h);
}

const char* MediaInfoA_Option(void* h, const char*, const char*) {
    static_cast<Handle*>(h)->answer.clear();
    return static_cast<Handle*>(h)->answer.c_str();
}

size_t MediaInfoA_Open(void* h, const char* path) {
    std::ifstream in(std::string(path) + ".mi");
    if (!in) return 0;
    auto* handle = static_cast<Handle*>(h);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) handle->fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return 1;
}

#ifndef FAKE_WITHOUT_GET
const char* MediaInfoA_Get(void* h, int streamKind, size_t streamNumber, const char* field,
                           int infoKind, int searchKind) {
    auto* handle = static_cast<Handle*>(h);
    handle->answer.clear();
    // Only general-stream text values searched by name are answered.
    if (streamKind == 0 && streamNumber == 0 && infoKind == 1 && searchKind == 0) {
        auto it = handle->fields.find(field);
        if (it != handle->fields.end()) handle->answer = it->second;
    }
    return handle->answer.c_str();
}
#endif

void MediaInfoA_Close(void* h) {
    static_cast<Handle*>(h)->fields.clear();
}
}
