#include "Form1.h"

#include "DlConfig.h"
#include "DlInterface.h"

#include <QAbstractItemView>
#include <QByteArray>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStringList>
#include <QTimer>

namespace DataLoader {

namespace {

// The engine reads the name only during the start call and keeps no pointer,
// so a temporary copy in the local 8-bit encoding is enough.
const uint8_t* EngineBytes(const QByteArray& bytes) {
    return reinterpret_cast<const uint8_t*>(bytes.constData());
}

}  // namespace

Form1::Form1(DlInterface& engine, DlConfig& config, QWidget* parent)
    : QWidget(parent), dlInterface(engine), dlConfig(config) {
    InitializeComponent();
    initInterfaceFlag = false;
    downloadingFlag = false;
    uploadingFlag = false;
}

Form1::~Form1() = default;

void Form1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // show() delivers this synchronously, before the event loop can hand out
    // any timer tick, so discovery is restarted before its first step.
    if (!loadedFlag) {
        loadedFlag = true;
        Form1_Load();
    }
}

void Form1::Form1_Load() {
    // Without the restart the first step would start from the engine's
    // constructed state and probe port 0.
    dlInterface.InitInterface(true, nullptr);
    InterfaceInitTimer->start();
}

void Form1::InterfaceInitTimer_Tick() {
    switch (dlInterface.InitInterface(false, &dlConfig)) {
    case ResultComplete:
        InterfaceInitTimer->stop();
        initInterfaceFlag = true;
        labelStatus->setToolTip(QString());  // the reasons of earlier rounds no longer hold
        break;
    case ResultFailed:
        // No unit on COM1..COM9: say why on the status line, and search again
        // from COM1 on the next tick.
        ShowWhyNoUnit();
        dlInterface.InitInterface(true, nullptr);
        break;
    default:
        break;
    }
}

// The status texts stay as they are; the reason of each port's last attempt
// goes into the status line's tooltip, one line per port.
void Form1::ShowWhyNoUnit() {
    QStringList lines;
    for (int32_t port = korrin::serial::PortMap::kFirstPort; port <= korrin::serial::PortMap::kLastPort; ++port) {
        const korrin::serial::PortReport& report = dlInterface.GetPortReport(port);
        if (report.outcome == korrin::serial::PortOutcome::NotTried ||
            report.outcome == korrin::serial::PortOutcome::NotSelected) {
            continue;
        }
        char device[korrin::serial::PortMap::kPathCapacity];
        if (!dlInterface.PortDevicePath(port, device, sizeof device)) device[0] = 0;
        lines << QStringLiteral("COM%1 (%2): %3")
                     .arg(port)
                     .arg(QString::fromLocal8Bit(device))
                     .arg(QString::fromLocal8Bit(korrin::serial::DescribePortReport(report, device).c_str()));
    }
    labelStatus->setToolTip(lines.join(QLatin1Char('\n')));
}

void Form1::Form1UpdateTimer_Tick() {
    labelStatus->setText(QString::fromLocal8Bit(dlInterface.GetStatusMessage()));
    ApplyEnablingRule();
}

// Discovery, download and upload share the engine's one state field, so the
// file controls are open only while none of them runs.
void Form1::ApplyEnablingRule() {
    const bool enabled = initInterfaceFlag && !downloadingFlag && !uploadingFlag;
    for (QWidget* control : {static_cast<QWidget*>(textBoxDownloadFile), static_cast<QWidget*>(buttonBrowseDownloadFile),
                             static_cast<QWidget*>(buttonDownload), static_cast<QWidget*>(textBoxUploadFile),
                             static_cast<QWidget*>(buttonBrowseUploadFile), static_cast<QWidget*>(buttonUpload)}) {
        control->setEnabled(enabled);
    }
}

void Form1::BrowseInto(QLineEdit* textBox, bool fileMustExist) {
    // "*.*" would hide names without a dot here; "*" is every file.
    const QStringList filters{QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*)")};
    // Setting the same list again would reset the entry the user last chose.
    if (openFileDialog1->nameFilters() != filters) openFileDialog1->setNameFilters(filters);
    // The download page sends an existing file; the upload page may name a
    // new file in a folder that does not exist yet, and replaces an existing
    // one without a question.
    openFileDialog1->setFileMode(fileMustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // selectFile ignores an empty name and would offer the file last chosen,
    // perhaps on the other page, where OK would then name the sent file as
    // the one to receive into.
    // Qt has no call for "no name": the dialog's own views and name box are
    // cleared instead (a file still selected in the list wins over an empty
    // name box on OK).
    if (textBox->text().isEmpty()) {
        for (auto* view : openFileDialog1->findChildren<QAbstractItemView*>()) {
            if (view->selectionModel() != nullptr) view->selectionModel()->clear();
        }
        if (auto* nameEdit = openFileDialog1->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) nameEdit->clear();
    } else {
        openFileDialog1->selectFile(textBox->text());
    }
    // Qt's dialog may keep what was typed into it after Cancel; only OK
    // changes the text box.
    if (openFileDialog1->exec() != QDialog::Accepted) return;
    const QStringList chosen = openFileDialog1->selectedFiles();
    if (!chosen.isEmpty()) textBox->setText(chosen.first());
}

void Form1::buttonBrowseDownloadFile_Click() { BrowseInto(textBoxDownloadFile, true); }

void Form1::buttonBrowseUploadFile_Click() { BrowseInto(textBoxUploadFile, false); }

void Form1::buttonDownload_Click() {
    const QByteArray fileName = textBoxDownloadFile->text().toLocal8Bit();
    downloadingFlag = true;
    // Locked at once rather than at the next refresh: a press on the other
    // page in between would start a second machine on the shared state.
    ApplyEnablingRule();
    dlInterface.DownloadData(true, EngineBytes(fileName), nullptr);
    DownloadTimer->start();
}

void Form1::buttonUpload_Click() {
    const QByteArray fileName = textBoxUploadFile->text().toLocal8Bit();
    uploadingFlag = true;
    ApplyEnablingRule();
    dlInterface.UploadData(true, EngineBytes(fileName), nullptr);
    UploadTimer->start();
}

void Form1::DownloadTimer_Tick() {
    const StepResult result = dlInterface.DownloadData(false, nullptr, &dlConfig);
    if (result == ResultComplete || result == ResultFailed) {
        DownloadTimer->stop();
        downloadingFlag = false;
    }
}

void Form1::UploadTimer_Tick() {
    const StepResult result = dlInterface.UploadData(false, nullptr, &dlConfig);
    if (result == ResultComplete || result == ResultFailed) {
        UploadTimer->stop();
        uploadingFlag = false;
    }
}

}  // namespace DataLoader
