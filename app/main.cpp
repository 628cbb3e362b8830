// The program: the engine and the settings live for the whole run. Both are
// constructed before main, the engine first, so ./Config.txt is read and
// rewritten before any window exists; they are destroyed in reverse order
// after main returns, which closes a transfer file still open and the port.
#include "DlConfig.h"
#include "DlInterface.h"
#include "Form1.h"

#include <QApplication>

static DlInterface dlInterface;
static DlConfig dlConfig;

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Lets the desktop match the window to its menu entry and icon (Wayland
    // shows no window icon of its own).
    QGuiApplication::setDesktopFileName(QStringLiteral("korrin-data-loader"));
    DataLoader::Form1 form1(dlInterface, dlConfig);
    form1.show();
    QApplication::exec();
    return 0;
}
