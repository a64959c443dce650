#include "shell/gtk/desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "app/app_delegate.h"
#include "common/queues.h"
#include "shell/desktop_integration.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/resources.h"
#include "system/exception_handler.h"
#include "system/instance_lock.h"

namespace tvf::gtk {
namespace {

// Exit status of a start refused because the program already runs.
constexpr int kExitAlreadyRunning = 3;

struct Program {
    std::unique_ptr<InstanceLock> lock;
    bool refused = false;  // another program holds the lock
    std::unique_ptr<GtkShell> shell;
    std::shared_ptr<TVFAppDelegate> delegate;
};

std::weak_ptr<TVFAppDelegate> gDelegate;

gboolean onTerminateSignal(gpointer) {
    if (auto d = gDelegate.lock()) d->applicationShouldTerminate();
    return G_SOURCE_CONTINUE;
}

void handOver(TVFAppDelegate& delegate, const HandedOver& given) {
    for (const auto& link : given.links) delegate.handleMagnetURL(link);
    if (given.files.size() == 1) {
        delegate.openFile(given.files.front());
    } else if (!given.files.empty()) {
        delegate.openFiles(given.files);
    }
}

void onStartup(GApplication* app, gpointer data) {
    auto* program = static_cast<Program*>(data);
    // WM_CLASS's class part as its instance part: GTK's start capitalised
    // it ("Com.halvorn...").
    gdk_set_program_class(kApplicationId);
    // The first instance (or the only one, without a session bus) holds the
    // lock that every shell takes: a headless program may run already.
    program->lock = std::make_unique<InstanceLock>();
    std::optional<long> holder;
    std::string lockError;
    if (!program->lock->acquire(&holder, &lockError)) {
        if (lockError.empty()) {
            std::fprintf(stderr, "tovinfenn: %s\n",
                         InstanceLock::alreadyRunningMessage(holder).c_str());
        } else {
            std::fprintf(stderr, "tovinfenn: can't take the program's lock %s\n",
                         lockError.c_str());
        }
        program->refused = true;
        return;
    }
    program->shell = std::make_unique<GtkShell>(GTK_APPLICATION(app), pageUri());
    GtkShell* shell = program->shell.get();
    auto integration = desktopSystemIntegration([shell](const std::string& uri) {
        runOnMain([shell, uri] { shell->openDefault(uri, {}); });
    });
    program->delegate = TVFAppDelegate::create(*shell, std::move(integration));
    gDelegate = program->delegate;
    shell->setDelegate(program->delegate);

    TVFExceptionHandler::setTerminateRequest([] {
        if (auto d = gDelegate.lock()) {
            runOnMain([d] { d->applicationShouldTerminate(); });
            d->waitUntilShutDown(std::chrono::seconds(20));
        }
    });
    g_unix_signal_add(SIGTERM, onTerminateSignal, nullptr);
    g_unix_signal_add(SIGINT, onTerminateSignal, nullptr);

    program->delegate->applicationWillFinishLaunching();
    program->delegate->applicationDidFinishLaunching();
    program->delegate->showMainWindow();
}

int onCommandLine(GApplication*, GApplicationCommandLine* commandLine, gpointer data) {
    auto* program = static_cast<Program*>(data);
    if (program->refused) return kExitAlreadyRunning;
    if (!program->delegate) return 1;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(commandLine, &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(commandLine);
    HandedOver given = readHandedOver(args, cwd ? cwd : "");
    if (g_application_command_line_get_is_remote(commandLine)) {
        // Another start: this instance comes to the front.
        program->delegate->bringMainWindowToFront();
    }
    handOver(*program->delegate, given);
    return 0;
}

void onOpen(GApplication*, GFile** files, int count, const char*, gpointer data) {
    auto* program = static_cast<Program*>(data);
    if (!program->delegate) return;
    HandedOver given;
    for (int i = 0; i < count; ++i) {
        if (gchar* path = g_file_get_path(files[i])) {
            given.files.emplace_back(path);
            g_free(path);
        } else if (gchar* uri = g_file_get_uri(files[i])) {
            given.links.push_back(repairedMagnetUri(uri));
            g_free(uri);
        }
    }
    program->delegate->bringMainWindowToFront();
    handOver(*program->delegate, given);
}

void onActivate(GApplication*, gpointer data) {
    // The desktop started the program again without files: bring it back.
    auto* program = static_cast<Program*>(data);
    if (program->delegate) program->delegate->bringMainWindowToFront();
}

}  // namespace

std::string repairedMagnetUri(const std::string& uri) {
    static const std::string broken = "magnet:///";
    if (uri.compare(0, broken.size(), broken) == 0) return "magnet:" + uri.substr(broken.size());
    return uri;
}

HandedOver readHandedOver(const std::vector<std::string>& args, const std::string& cwd) {
    HandedOver given;
    for (const auto& arg : args) {
        if (arg.empty()) continue;
        gchar* scheme = g_uri_parse_scheme(arg.c_str());
        std::string s = scheme ? scheme : "";
        g_free(scheme);
        if (s == "file") {
            if (gchar* path = g_filename_from_uri(arg.c_str(), nullptr, nullptr)) {
                given.files.emplace_back(path);
                g_free(path);
            }
        } else if (!s.empty()) {
            given.links.push_back(arg);
        } else {
            gchar* path =
                g_path_is_absolute(arg.c_str())
                    ? g_strdup(arg.c_str())
                    : g_build_filename(cwd.empty() ? "/" : cwd.c_str(), arg.c_str(), nullptr);
            GFile* file = g_file_new_for_path(path);  // tidies "./" and "../"
            gchar* clean = g_file_get_path(file);
            given.files.emplace_back(clean ? clean : path);
            g_free(clean);
            g_object_unref(file);
            g_free(path);
        }
    }
    return given;
}

int runDesktopApplication(const char* programName, const std::vector<std::string>& args) {
    Program program;
    // The window's WM_CLASS instance and its Wayland app id are the
    // application id, as the desktop entry's StartupWMClass and file name
    // are: docks match the window with its launcher. Set before GTK starts,
    // which would take it from the program's file name (the class part is
    // set at startup).
    g_set_prgname(kApplicationId);
    GtkApplication* app = gtk_application_new(
        kApplicationId,
        GApplicationFlags(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_HANDLES_COMMAND_LINE));
    g_set_application_name(kProgramName);
    g_signal_connect(app, "startup", G_CALLBACK(onStartup), &program);
    g_signal_connect(app, "command-line", G_CALLBACK(onCommandLine), &program);
    g_signal_connect(app, "open", G_CALLBACK(onOpen), &program);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), &program);

    // Only files and links reach GApplication; our own options were read.
    std::vector<std::string> argvText{programName};
    for (const auto& a : args) argvText.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status =
        g_application_run(G_APPLICATION(app), static_cast<int>(argvText.size()), argv.data());

    TVFExceptionHandler::setTerminateRequest({});
    gDelegate.reset();
    program.delegate.reset();
    program.shell.reset();
    g_object_unref(app);
    return status;
}

}  // namespace tvf::gtk
