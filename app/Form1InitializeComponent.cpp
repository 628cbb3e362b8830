// The window's controls, timers and dialog: what they are, where they sit and
// which handler each event reaches. Positions are pixels in the parent's
// client area. No behaviour lives here.
#include "Form1.h"
#include "RecordFile.h"

#include <QFileDialog>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

// The icon's resources sit in a static library where nothing refers to them;
// without this the linker would leave them out. Not allowed inside a namespace.
static void InitIconResource() { Q_INIT_RESOURCE(Form1Icon); }

namespace DataLoader {

namespace {

QTimer* MakeTimer(QObject* owner, const char* name, int intervalMs) {
    auto* timer = new QTimer(owner);
    timer->setObjectName(QString::fromLatin1(name));
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(intervalMs);
    return timer;
}

}  // namespace

void Form1::InitializeComponent() {
    components = new QObject(this);
    tabControl1 = new QTabWidget(this);
    tabPage1 = new QWidget;
    tabPage2 = new QWidget;
    label1 = new QLabel(tabPage1);
    textBoxDownloadFile = new QLineEdit(tabPage1);
    buttonBrowseDownloadFile = new QPushButton(tabPage1);
    buttonDownload = new QPushButton(tabPage1);
    label2 = new QLabel(tabPage2);
    textBoxUploadFile = new QLineEdit(tabPage2);
    buttonBrowseUploadFile = new QPushButton(tabPage2);
    buttonUpload = new QPushButton(tabPage2);
    labelStatus = new QLabel(this);
    InterfaceInitTimer = MakeTimer(components, "InterfaceInitTimer", 10);
    Form1UpdateTimer = MakeTimer(components, "Form1UpdateTimer", 250);
    DownloadTimer = MakeTimer(components, "DownloadTimer", 10);
    UploadTimer = MakeTimer(components, "UploadTimer", 10);
    openFileDialog1 = new QFileDialog(this);

    // The window: fixed size, can be minimized and closed but not maximized.
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Korrin Data Loader"));
    InitIconResource();
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/korrin-data-loader-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/icons/korrin-data-loader-32.png"), QSize(32, 32));
    setWindowIcon(icon);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(466, 120);

    // The tab control and the status label are 6 pixels wider than the
    // window; their right edges are cut off.
    tabControl1->setObjectName(QStringLiteral("tabControl1"));
    tabControl1->setGeometry(0, 0, 472, 104);
    tabPage1->setObjectName(QStringLiteral("tabPage1"));
    tabPage2->setObjectName(QStringLiteral("tabPage2"));
    tabControl1->addTab(tabPage1, QStringLiteral("Transfer Data to Remote"));
    tabControl1->addTab(tabPage2, QStringLiteral("Transfer Data to PC"));
    tabControl1->setCurrentIndex(0);

    // The two pages are laid out alike.
    struct PageControls {
        QLabel* label;
        const char* labelName;
        QLineEdit* textBox;
        const char* textBoxName;
        QPushButton* browse;
        const char* browseName;
        QPushButton* transfer;
        const char* transferName;
    };
    const PageControls pages[] = {
        {label1, "label1", textBoxDownloadFile, "textBoxDownloadFile", buttonBrowseDownloadFile,
         "buttonBrowseDownloadFile", buttonDownload, "buttonDownload"},
        {label2, "label2", textBoxUploadFile, "textBoxUploadFile", buttonBrowseUploadFile, "buttonBrowseUploadFile",
         buttonUpload, "buttonUpload"},
    };
    for (const PageControls& page : pages) {
        page.label->setObjectName(QString::fromLatin1(page.labelName));
        page.label->setText(QStringLiteral("File:"));
        page.label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        page.label->setGeometry(8, 8, 32, 16);

        page.textBox->setObjectName(QString::fromLatin1(page.textBoxName));
        page.textBox->setGeometry(40, 8, 408, 20);
        page.textBox->setMaxLength(kDlFileNameLimit);  // the longest name the naming rule takes

        page.browse->setObjectName(QString::fromLatin1(page.browseName));
        page.browse->setText(QStringLiteral("Browse"));
        page.browse->setGeometry(40, 40, 200, 24);

        page.transfer->setObjectName(QString::fromLatin1(page.transferName));
        page.transfer->setText(QStringLiteral("Transfer"));
        page.transfer->setGeometry(248, 40, 200, 24);

        // Nothing may be touched until the remote unit has been found.
        for (QWidget* control : {static_cast<QWidget*>(page.textBox), static_cast<QWidget*>(page.browse),
                                 static_cast<QWidget*>(page.transfer)}) {
            control->setEnabled(false);
        }
    }

    labelStatus->setObjectName(QStringLiteral("labelStatus"));
    labelStatus->setGeometry(0, 104, 472, 16);
    labelStatus->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // Status texts quote file contents: shown as written, never as markup.
    labelStatus->setTextFormat(Qt::PlainText);
    QFont statusFont(QStringLiteral("Courier New"), 8);
    statusFont.setPointSizeF(8.25);
    // A monospace face stands in where Courier New is not installed.
    statusFont.setStyleHint(QFont::TypeWriter);
    labelStatus->setFont(statusFont);

    // Focus: the tab control first, then each page's text box, Browse, Transfer.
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
    connect(InterfaceInitTimer, &QTimer::timeout, this, &Form1::InterfaceInitTimer_Tick);
    connect(Form1UpdateTimer, &QTimer::timeout, this, &Form1::Form1UpdateTimer_Tick);
    connect(DownloadTimer, &QTimer::timeout, this, &Form1::DownloadTimer_Tick);
    connect(UploadTimer, &QTimer::timeout, this, &Form1::UploadTimer_Tick);

    Form1UpdateTimer->start();
}

}  // namespace DataLoader
