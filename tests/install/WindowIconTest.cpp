// The window carries the loader's icon from its own resources, in the two
// sizes that title bars and task bars ask for; without it the desktop shows a
// generic one however well the menu entry is installed.
#include "DlConfig.h"
#include "DlInterface.h"
#include "Form1.h"
#include "PtyKit.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

QApplication& App() {
    // No display needed, also when the test is run by hand.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "window_icon_test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

TEST(WindowIcon, HasTheLoadersIconInBothSizes) {
    App();
    korrin::testkit::TempWorkDir dir;  // the settings object rewrites ./Config.txt
    DlInterface engine;
    DlConfig config;
    DataLoader::Form1 form(engine, config);

    const QIcon icon = form.windowIcon();
    ASSERT_FALSE(icon.isNull());
    for (const int size : {16, 32}) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
        // The very picture the menu entry's icon is installed from.
        const QImage shipped(QStringLiteral(KORRIN_ICON_DIR "/korrin-data-loader-%1.png").arg(size));
        ASSERT_FALSE(shipped.isNull());
        // Pixmaps are premultiplied; compare both that way.
        const auto format = QImage::Format_ARGB32_Premultiplied;
        const QImage shown = icon.pixmap(QSize(size, size)).toImage().convertToFormat(format);
        EXPECT_EQ(shown, shipped.convertToFormat(format));
    }
}

}  // namespace
