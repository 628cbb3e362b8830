// The program: the engine and the settings live for the whole run. Both are
// constructed before main, the engine first, so ./Config.txt is read and
// rewritten before any window exists; they are destroyed in reverse order
// after main returns, which closes a transfer file still open and the port.
#include "DlConfig.h"
#include "DlInterface.h"
#include "Form1.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

static DlInterface dlInterface;
static DlConfig dlConfig;

namespace {

int signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Lets the desktop match the window to its menu entry and icon (Wayland
    // shows no window icon of its own).
    QGuiApplication::setDesktopFileName(QStringLiteral("korrin-data-loader"));
    DataLoader::Form1 form1(dlInterface, dlConfig);

    // Logout, shutdown, Ctrl-C or a closed terminal end the window as closing
    // it does, without the question no one is there to answer: a transfer
    // under way is given up and no scratch folder is left behind. The handler
    // only wakes the event loop, which does the work.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &form1, [&form1] {
            char byte;
            [[maybe_unused]] const ssize_t got = read(signalPipe[0], &byte, 1);
            form1.CloseNow();
        });
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int stop : {SIGTERM, SIGINT, SIGHUP}) sigaction(stop, &action, nullptr);
    }
    form1.show();
    QApplication::exec();
    return 0;
}
