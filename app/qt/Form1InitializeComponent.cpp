// The window's controls, timers and dialog, built from the control table
// (FormLayout.h) that the Win32 face builds from too, and which handler each
// event reaches. No behaviour lives here.
#include "Form1.h"

#include <QFileDialog>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <cstring>
#include <iterator>

// The icon's resources sit in a static library where nothing refers to them;
// without this the linker would leave them out. Not allowed inside a namespace.
static void InitIconResource() { Q_INIT_RESOURCE(Form1Icon); }

namespace DataLoader {

using namespace korrin::window;

void Form1::InitializeComponent() {
    components = new QObject(this);
    QWidget* const pages[] = {tabPage1 = new QWidget, tabPage2 = new QWidget};
    tabControl1 = new QTabWidget(this);
    labelStatus = new QLabel(this);
    label1 = new QLabel(pages[0]);
    textBoxDownloadFile = new QLineEdit(pages[0]);
    buttonBrowseDownloadFile = new QPushButton(pages[0]);
    buttonDownload = new QPushButton(pages[0]);
    label2 = new QLabel(pages[1]);
    textBoxUploadFile = new QLineEdit(pages[1]);
    buttonBrowseUploadFile = new QPushButton(pages[1]);
    buttonUpload = new QPushButton(pages[1]);
    for (const TimerRow& row : kTimers) {
        auto* timer = new QTimer(components);
        timer->setObjectName(QString::fromLatin1(row.name));
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(row.periodMs);
        (row.timer == Timer::InterfaceInit ? InterfaceInitTimer
         : row.timer == Timer::Form1Update ? Form1UpdateTimer
         : row.timer == Timer::Download    ? DownloadTimer
                                           : UploadTimer) = timer;
        connect(timer, &QTimer::timeout, this, [this, which = row.timer] { controller.TimerFired(which); });
    }
    openFileDialog1 = new QFileDialog(this);

    // The window: fixed size, can be minimized and closed but not maximized.
    setObjectName(QString::fromLatin1(kWindowName));
    setWindowTitle(QString::fromLatin1(kCaption));
    InitIconResource();
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/korrin-data-loader-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/icons/korrin-data-loader-32.png"), QSize(32, 32));
    setWindowIcon(icon);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(kClientWidth, kClientHeight);

    QWidget* const widgets[] = {tabControl1, tabPage1, label1, textBoxDownloadFile, buttonBrowseDownloadFile,
                                buttonDownload, tabPage2, label2, textBoxUploadFile, buttonBrowseUploadFile,
                                buttonUpload, labelStatus};
    static_assert(std::size(kControls) == std::size(widgets));
    for (size_t i = 0; i < std::size(kControls); ++i) {
        const Control& control = kControls[i];
        QWidget* widget = widgets[i];
        widget->setObjectName(QString::fromLatin1(control.name));
        const QString text = QString::fromLatin1(control.text);
        switch (control.kind) {
        case ControlKind::TabPage:
            // A page's place is the tab control's; its text is its tab.
            tabControl1->addTab(widget, text);
            continue;
        case ControlKind::Label:
            static_cast<QLabel*>(widget)->setText(text);
            static_cast<QLabel*>(widget)->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            break;
        case ControlKind::TextBox: {
            auto* box = static_cast<QLineEdit*>(widget);
            box->setMaxLength(kFileBoxLimit);
            // Qt cuts a paste longer than the box takes and says so: the
            // name left would be another file's, so Transfer refuses it.
            connect(box, &QLineEdit::inputRejected, box, [box] { box->setProperty("nameCut", true); });
            connect(box, &QLineEdit::textEdited, box, [box](const QString& now) {
                if (now.size() < kFileBoxLimit) box->setProperty("nameCut", false);
            });
            break;
        }
        case ControlKind::Button: static_cast<QPushButton*>(widget)->setText(text); break;
        case ControlKind::TabControl:
        case ControlKind::StatusLabel: break;
        }
        widget->setGeometry(control.x, control.y, control.width, control.height);
        widget->setEnabled(control.enabledAtStart);
    }
    tabControl1->setCurrentIndex(0);

    labelStatus->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // Status texts quote file contents: shown as written, never as markup.
    labelStatus->setTextFormat(Qt::PlainText);
    QFont statusFont(QString::fromLatin1(kStatusFont), 8);
    statusFont.setPointSizeF(kStatusFontPoints);
    // A monospace face stands in where Courier New is not installed.
    statusFont.setStyleHint(QFont::TypeWriter);
    labelStatus->setFont(statusFont);

    // Focus: the tab control first, then each page's text box, Browse,
    // Transfer, in the order of the table's tab indices.
    setTabOrder(tabControl1, textBoxDownloadFile);
    setTabOrder(textBoxDownloadFile, buttonBrowseDownloadFile);
    setTabOrder(buttonBrowseDownloadFile, buttonDownload);
    setTabOrder(buttonDownload, textBoxUploadFile);
    setTabOrder(textBoxUploadFile, buttonBrowseUploadFile);
    setTabOrder(buttonBrowseUploadFile, buttonUpload);

    // Non-native so that it looks the same everywhere and tests can drive it;
    // its settings carry over from one use to the next, by either page.
    openFileDialog1->setObjectName(QStringLiteral("openFileDialog1"));
    openFileDialog1->setOption(QFileDialog::DontUseNativeDialog);
    openFileDialog1->setAcceptMode(QFileDialog::AcceptOpen);

    connect(buttonBrowseDownloadFile, &QPushButton::clicked, this, &Form1::buttonBrowseDownloadFile_Click);
    connect(buttonDownload, &QPushButton::clicked, this, &Form1::buttonDownload_Click);
    connect(buttonBrowseUploadFile, &QPushButton::clicked, this, &Form1::buttonBrowseUploadFile_Click);
    connect(buttonUpload, &QPushButton::clicked, this, &Form1::buttonUpload_Click);

    for (const TimerRow& row : kTimers) {
        if (row.enabledAtStart) StartTimer(row.timer);
    }
}

}  // namespace DataLoader
