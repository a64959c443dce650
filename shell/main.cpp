// Entry point of the program: the desktop program (GTK window and page), with
// `--headless` the core with the headless shell (JSON lines on standard input
// and output), or with `--web [ADDRESS:]PORT` the core with the web shell (the
// page served to browsers). `--set-web-password` sets the web shell's
// password. The options are read in shell/command_line.cpp.
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "common/dir_utils.h"
#include "common/preferences.h"
#include "common/queues.h"
#include "shell/command_line.h"
#include "shell/desktop_integration.h"
#include "shell/headless/headless_shell.h"
#include "shell/web/web_shell.h"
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
// Takes the program's lock; false (with the reason printed) when another
// program of this user runs or the lock can't be taken.
bool takeInstanceLock(tvf::InstanceLock& lock) {
    std::optional<long> holder;
    std::string lockError;
    if (lock.acquire(&holder, &lockError)) return true;
    if (!lockError.empty()) {
        std::fprintf(stderr, "tovinfenn: can't take the program's lock %s\n", lockError.c_str());
    } else {
        std::fprintf(stderr, "tovinfenn: %s\n",
                     tvf::InstanceLock::alreadyRunningMessage(holder).c_str());
    }
    return false;
}

// Runs the core with a shell without window until it quits: the files and
// links from the command line are handed over as the desktop does at start,
// then `started` runs; `stopping` runs once the loop has ended.
template <typename S>
void runCore(S& shell, GMainLoop* loop, const std::vector<std::string>& handedOver,
             const std::function<void()>& started, const std::function<void()>& stopping) {
    auto integration = tvf::desktopSystemIntegration([&shell](const std::string& uri) {
        tvf::runOnMain([&shell, uri] { shell.openDefault(uri, {}); });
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
    started();

    g_main_loop_run(loop);

    tvf::TVFExceptionHandler::setTerminateRequest({});
    stopping();
    gDelegate.reset();
    delegate.reset();
}

}  // namespace

// Work a quit stopped waiting for still runs and may use the program's
// static data: the process ends here, without destroying it under that work.
static void endLeavingRunningWork(int status) {
    if (!tvf::quitLeftWorkRunning()) return;
    std::fflush(nullptr);
    std::_Exit(status);
}

int main(int argc, char** argv) {
    tvf::CommandLine line = tvf::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.action) {
        case tvf::CommandLine::Action::help:
            std::fputs(tvf::commandLineHelp().c_str(), stdout);
            return 0;
        case tvf::CommandLine::Action::version: {
            auto& version = tvf::KXAppVersion::sharedInstance();
            std::printf("TovinFenn %s (build %s)\n", version.versionString().c_str(),
                        version.buildString().c_str());
            return 0;
        }
        case tvf::CommandLine::Action::refuse:
            std::fprintf(stderr, "tovinfenn: %s\nTry 'tovinfenn --help' for the options.\n",
                         line.error.c_str());
            return tvf::kExitUsage;
        case tvf::CommandLine::Action::setWebPassword:
        case tvf::CommandLine::Action::run:
            break;
    }
    bool headless = line.headless;
    bool web = line.web;
    bool setWebPassword = line.action == tvf::CommandLine::Action::setWebPassword;
    std::optional<tvf::web::ListenAddress> webAddress = line.webAddress;
    const std::vector<std::string>& handedOver = line.handedOver;
#ifdef TVF_HAVE_GTK_SHELL
    if (headless) execHeadlessBuild(argv);
#endif
    if (setWebPassword) {
        // The preference file is the running program's while it runs.
        tvf::InstanceLock instanceLock;
        if (!takeInstanceLock(instanceLock)) return kExitAlreadyRunning;
        return tvf::setWebPasswordInteractively();
    }
    // Crash signals go to the exception handler; the terminate signals start
    // the orderly quit.
    tvf::TVFExceptionHandler::install(tvf::DirUtils::applicationSupportDirectory());

#ifdef TVF_HAVE_GTK_SHELL
    if (!headless) {
        int status = tvf::gtk::runDesktopApplication(argv[0], handedOver);
        tvf::flushLogs();
        endLeavingRunningWork(status);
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
    if (!takeInstanceLock(instanceLock)) return kExitAlreadyRunning;

    GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
    int status = 0;
    if (web) {
        auto& prefs = tvf::PreferenceStore::standard();
        std::string passwordHash = prefs.stringForKey(tvf::WebShell::kPasswordHashKey);
        tvf::web::ListenAddress address;
        if (webAddress) {
            address = *webAddress;
        } else {
            long long port = prefs.integerForKey(tvf::WebShell::kPortKey);
            address.port =
                port >= 1 && port <= 65535 ? static_cast<int>(port) : tvf::WebShell::kDefaultPort;
        }
        if (!tvf::web::isLoopbackHost(address.host) && passwordHash.empty()) {
            std::fprintf(stderr,
                         "tovinfenn: listening on %s needs a password; set one first with "
                         "tovinfenn --set-web-password\n",
                         address.host.c_str());
            status = tvf::kExitUsage;
        } else {
            GTlsCertificate* certificate = nullptr;
            std::string error;
            if (!tvf::WebShell::loadTlsCertificate(
                    prefs.stringForKey(tvf::WebShell::kTlsCertificateKey),
                    prefs.stringForKey(tvf::WebShell::kTlsKeyKey), &certificate, &error)) {
                std::fprintf(stderr, "tovinfenn: not started: %s\n", error.c_str());
                status = tvf::kExitUsage;
            } else {
                tvf::WebShell shell(loop, tvf::WebShell::pageFolder(), passwordHash);
                if (!shell.listen(address, certificate, &error)) {
                    std::fprintf(stderr, "tovinfenn: can't listen on %s port %d: %s\n",
                                 address.host.c_str(), address.port, error.c_str());
                    status = tvf::kExitUsage;
                } else {
                    std::string host = address.host.find(':') != std::string::npos
                                           ? "[" + address.host + "]"
                                           : address.host;
                    std::fprintf(stderr, "tovinfenn: the web interface is at %s://%s:%d/\n",
                                 certificate ? "https" : "http", host.c_str(), address.port);
                    runCore(
                        shell, loop, handedOver, [] {}, [&shell] { shell.stop(); });
                }
            }
            if (certificate) g_object_unref(certificate);
        }
    } else {
        tvf::HeadlessShell shell(loop);
        runCore(
            shell, loop, handedOver, [&shell] { shell.startInput(); }, [&shell] { shell.stop(); });
    }
    tvf::flushLogs();
    endLeavingRunningWork(status);
    g_main_loop_unref(loop);
    return status;
}
