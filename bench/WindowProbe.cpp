// korrin-bench-window: the window program as it starts for a user, with one
// addition: it prints when main began, when the application and the window
// were built, when the window was shown and when the first refresh ran
// (CLOCK_MONOTONIC nanoseconds), then quits. The benchmark compares these with
// the moment it started the process.
#include "DlConfig.h"
#include "DlInterface.h"
#include "Form1.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace {

long long MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// As in the program: constructed before main, the engine first.
DlInterface dlInterface;
DlConfig dlConfig;

}  // namespace

int main(int argc, char* argv[]) {
    const long long mainAt = MonotonicNs();
    QApplication app(argc, argv);
    const long long appAt = MonotonicNs();
    DataLoader::Form1 form1(dlInterface, dlConfig);
    // The refresh timer starts here: its first tick is due 250 ms later.
    const long long constructedAt = MonotonicNs();
    auto* refresh = form1.findChild<QTimer*>(QStringLiteral("Form1UpdateTimer"));
    if (refresh == nullptr) {
        std::fprintf(stderr, "korrin-bench-window: the window has no Form1UpdateTimer\n");
        return 2;
    }
    long long shownAt = 0;
    // Connected after the window's own handler, so this runs once the refresh has.
    QObject::connect(refresh, &QTimer::timeout, &app, [&] {
        const long long refreshAt = MonotonicNs();
        std::printf("main %lld\napplication %lld\nconstructed %lld\nshown %lld\nrefresh %lld\n", mainAt, appAt,
                    constructedAt, shownAt, refreshAt);
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    form1.show();
    shownAt = MonotonicNs();
    return QApplication::exec();
}
