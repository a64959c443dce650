// Entry point of the program: the desktop program (GTK window and page), or
// with `--headless` the core with the headless shell (JSON lines on standard
// input and output).
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "common/dir_utils.h"
#include "common/queues.h"
#include "shell/desktop_integration.h"
#include "shell/headless/headless_shell.h"
#ifdef TVF_HAVE_GTK_SHELL
#include "shell/gtk/desktop_app.h"
#endif
#include "store/url.h"
#include "system/app_version.h"
#include "system/exception_handler.h"
#include "system/instance_lock.h"
#include "system/log.h"

namespace {

std::weak_ptr<tvf::TVFAppDelegate> gDelegate;

// Exit status of a start refused because the program already runs.
constexpr int kExitAlreadyRunning = 3;

// SIGTERM (log out, shut down, a service manager) and SIGINT (a terminal)
// are the system's terminate request, not crashes.
gboolean onTerminateSignal(gpointer) {
    if (auto d = gDelegate.lock()) d->applicationShouldTerminate();
    return G_SOURCE_CONTINUE;
}

#ifdef TVF_HAVE_GTK_SHELL
// The headless program is also built without the desktop shell, beside this
// one: a server running it then loads none of GTK and WebKitGTK. Returns
// only when that program is not there (or can't be started).
void execHeadlessBuild(char** argv) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    std::string headless = (self.parent_path() / "tovinfenn-headless").string();
    if (::access(headless.c_str(), X_OK) != 0) return;
    ::execv(headless.c_str(), argv);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    bool headless = false;
    std::vector<std::string> handedOver;  // files and links to open
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            auto& version = tvf::KXAppVersion::sharedInstance();
            std::printf("TovinFenn %s (build %s)\n", version.versionString().c_str(),
                        version.buildString().c_str());
            return 0;
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            std::fprintf(stderr, "tovinfenn: unknown option %s ignored\n", argv[i]);
        } else {
            handedOver.emplace_back(argv[i]);
        }
    }
#ifdef TVF_HAVE_GTK_SHELL
    if (headless) execHeadlessBuild(argv);
#endif
    // Crash signals go to the exception handler; the terminate signals start
    // the orderly quit.
    tvf::TVFExceptionHandler::install(tvf::DirUtils::applicationSupportDirectory());

#ifdef TVF_HAVE_GTK_SHELL
    if (!headless) {
        int status = tvf::gtk::runDesktopApplication(argv[0], handedOver);
        tvf::flushLogs();
        return status;
    }
#else
    if (!headless) {
        std::fprintf(stderr,
                     "tovinfenn: the desktop shell is not part of this build; running headless\n");
    }
#endif

    // One program per user: a second one would write the same download list.
    tvf::InstanceLock instanceLock;
    std::optional<long> holder;
    std::string lockError;
    if (!instanceLock.acquire(&holder, &lockError)) {
        if (!lockError.empty()) {
            std::fprintf(stderr, "tovinfenn: can't take the program's lock %s\n",
                         lockError.c_str());
        } else {
            std::fprintf(stderr, "tovinfenn: %s\n",
                         tvf::InstanceLock::alreadyRunningMessage(holder).c_str());
        }
        return kExitAlreadyRunning;
    }

    GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
    int status = 0;
    {
        tvf::HeadlessShell shell(loop);
        auto integration = tvf::desktopSystemIntegration([&shell](const std::string& uri) {
            tvf::runOnMain([&shell, uri] { shell.openDefault(uri); });
        });
        // A script or server run never makes itself the desktop's handler.
        auto delegate = tvf::TVFAppDelegate::create(
            shell, std::move(integration), {}, tvf::TVFAppDelegate::DesktopDefaults::onlyOnRequest);
        gDelegate = delegate;
        shell.setDelegate(delegate);

        g_unix_signal_add(SIGTERM, onTerminateSignal, nullptr);
        g_unix_signal_add(SIGINT, onTerminateSignal, nullptr);
        tvf::TVFExceptionHandler::setTerminateRequest([] {
            if (auto d = gDelegate.lock()) {
                d->applicationShouldTerminate();
                d->waitUntilShutDown(std::chrono::seconds(20));
            }
        });

        delegate->applicationWillFinishLaunching();
        delegate->applicationDidFinishLaunching();
        // Files and magnet links given on the command line, as the desktop
        // hands them over at start.
        std::vector<std::string> files;
        for (const auto& arg : handedOver) {
            if (tvf::hasUrlScheme(arg) && !tvf::filePathFromUrl(arg)) {
                delegate->handleMagnetURL(arg);
            } else {
                files.push_back(tvf::filePathFromUrl(arg).value_or(arg));
            }
        }
        if (files.size() == 1) {
            delegate->openFile(files.front());
        } else if (!files.empty()) {
            delegate->openFiles(files);
        }
        shell.startInput();

        g_main_loop_run(loop);

        tvf::TVFExceptionHandler::setTerminateRequest({});
        shell.stop();
        gDelegate.reset();
        delegate.reset();
        tvf::flushLogs();
    }
    g_main_loop_unref(loop);
    return status;
}
