// `cmake --install` into a temporary prefix, as the README tells a user to
// install the program: every file lands, the desktop entry and the AppStream
// description pass the desktop's own validators, and the installed program
// runs.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace tvf::test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    // 0 means the program exited with status 0; -1 means it could not be started.
    int status = -1;
    std::string output;  // standard output and error
};

// Runs argv synchronously, looking the program up in PATH, and collects both output streams.
Outcome runProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The const_cast is only for g_spawn_sync's char** parameter; argv's strings outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = -1;
    GError* error = nullptr;
    Outcome r;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                      &err, &status, &error)) {
        r.output = error ? error->message : "could not run";
        g_clear_error(&error);
        return r;
    }
    // A clean exit gives 0. Any other result keeps the raw wait status, or -1 when that status is
    // 0, so a failure never reads as 0.
    r.status = g_spawn_check_wait_status(status, nullptr) ? 0 : (status ? status : -1);
    // Standard output and then standard error, joined one after the other rather than interleaved.
    r.output = std::string(out ? out : "") + (err ? err : "");
    g_free(out);
    g_free(err);
    return r;
}

TEST(Install, IntoATemporaryPrefixWithValidDesktopFiles) {
    TempDir dir;
    const std::string prefix = dir / "prefix";
    Outcome install =
        runProgram({TVF_CMAKE_COMMAND, "--install", TVF_BINARY_DIR, "--prefix", prefix});
    ASSERT_EQ(install.status, 0) << install.output;

    const std::string share = prefix + "/share";
    const std::string entry = share + "/applications/com.halvorn.TovinFenn.desktop";
    const std::string metainfo = share + "/metainfo/com.halvorn.TovinFenn.metainfo.xml";
    for (const std::string& file :
         {prefix + "/bin/tovinfenn", prefix + "/bin/tovinfenn-helper", entry, metainfo,
          share + "/icons/hicolor/scalable/apps/com.halvorn.TovinFenn.svg",
          share + "/tovinfenn/ui/main.html", share + "/tovinfenn/ui/main.css"}) {
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    }
    EXPECT_TRUE(fs::is_directory(share + "/tovinfenn/ui/js"));
    EXPECT_TRUE(fs::is_directory(share + "/tovinfenn/images"));

    Outcome entryCheck = runProgram({"desktop-file-validate", entry});
    EXPECT_EQ(entryCheck.status, 0) << entryCheck.output;
    // A zero exit is not enough on its own: any "error" in the validator's text also fails the
    // test.
    EXPECT_EQ(entryCheck.output.find("error"), std::string::npos) << entryCheck.output;
    // --no-net keeps the AppStream check from using the network.
    Outcome appstream = runProgram({"appstreamcli", "validate", "--no-net", metainfo});
    EXPECT_EQ(appstream.status, 0) << appstream.output;

    Outcome version = runProgram({prefix + "/bin/tovinfenn", "--version"});
    EXPECT_EQ(version.status, 0) << version.output;
    // The version output must start with the program name followed by a space.
    EXPECT_EQ(version.output.rfind("TovinFenn ", 0), 0u) << version.output;
}

}  // namespace
}  // namespace tvf::test
