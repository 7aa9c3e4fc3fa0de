// The ulvoxen process as the process tests drive it: the same start-up as
// the executable, with what the window shows written to standard output one
// line at a time ("shown: ...", "failure: ...", "root: ..."). With
// ULVOXEN_PROBE_RESTART=1 it takes the failure screen's restart without
// history once, as a user confirming it would. Built with the tests only.
#include <cstdio>
#include <string>

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include "shell/app/ulvoxen_main.h"
#include "shell/process_heap.h"
#include "shell/window/shell_window.h"
#include "ulvoxen_app/controller/startup/startup_screens_controller.h"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

const char* shownName(ulvox::ShellWindow::Shown shown) {
    switch (shown) {
        case ulvox::ShellWindow::Shown::nothing: return "nothing";
        case ulvox::ShellWindow::Shown::startup: return "startup";
        case ulvox::ShellWindow::Shown::failure: return "failure";
        case ulvox::ShellWindow::Shown::application: return "application";
    }
    return "nothing";
}

}  // namespace

int main(int argc, char** argv) {
    ulvox::configureProcessHeap();
    const bool restart = qgetenv("ULVOXEN_PROBE_RESTART") == "1";
    bool restarted = false;
    ulvox::ShellHooks hooks;
    hooks.windowCreated = [&](ulvox::ShellWindow& screens) {
        QObject::connect(&screens, &ulvox::ShellWindow::shownChanged, &screens, [&screens, restart, &restarted] {
            say(std::string("shown: ") + shownName(screens.shown()));
            auto* failure = screens.failureController();
            if (failure == nullptr) return;
            say(std::string("failure: retry=") + (failure->retryShown() ? "1" : "0") +
                " restart=" + (failure->restartShown() ? "1" : "0") + " text=" + failure->failure().errorText);
            if (restart && !restarted && failure->restartShown()) {
                restarted = true;
                QTimer::singleShot(0, failure, [failure] { failure->restartWithoutHistory(); });
            }
        });
        QObject::connect(&screens, &ulvox::ShellWindow::rootPageChanged, &screens,
                         [](const QString& page) { say("root: " + page.toStdString()); });
    };
    return ulvox::runUlvoxen(argc, argv, hooks);
}
