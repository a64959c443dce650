// Every saved fuzz input (the seed corpus, and each input that once made a
// target fail, kept in fuzz/regressions/<target>/) runs through its target
// again: a parser that breaks on one of them fails here, in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/fuzz_targets.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const std::string& target) {
    std::vector<fs::path> files;
    for (const char* kind : {"corpus", "regressions"}) {
        fs::path dir = fs::path(FUZZ_INPUTS_DIR) / kind / target;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (e.is_regular_file()) files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzRegressions, EverySavedInputRunsThroughItsTarget) {
    for (const auto& target : fuzz::targets()) {
        SCOPED_TRACE(target.name);
        auto files = inputsOf(target.name);
        EXPECT_FALSE(files.empty()) << "no seed inputs";
        for (const auto& file : files) {
            SCOPED_TRACE(file.string());
            std::ifstream in(file, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            target.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        // The empty input, which every target meets first.
        target.run(nullptr, 0);
    }
}

}  // namespace
}  // namespace tvf
