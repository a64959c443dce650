// Writes the program's desktop entry for installation: the one text the
// running program would write itself, with the installed program's path.
#include <cstdio>
#include <string>

#include "app/integration/desktop_entry.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <installed program path> <output file>\n", argv[0]);
        return 2;
    }
    std::string text = tvf::integration::appDesktopEntryText(argv[1]);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
