#include "Form1.h"

#include "DlConfig.h"
#include "DlInterface.h"
#include "FormatFiles.h"
#include "PortTable.h"

#include <QAbstractItemView>
#include <QByteArray>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStringList>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace DataLoader {

namespace {

// The engine reads the name only during the start call and keeps no pointer,
// so a temporary copy in the local 8-bit encoding is enough.
const uint8_t* EngineBytes(const QByteArray& bytes) {
    return reinterpret_cast<const uint8_t*>(bytes.constData());
}

// A toolchain file's format by its name; nullopt for a record file (any
// other name), which the engine reads as it stands.
std::optional<korrin::formats::Format> FirmwareFormat(const QString& name) {
    const auto format = korrin::formats::FormatFromExtension(name.toLocal8Bit().toStdString());
    if (format == korrin::formats::Format::Records) return std::nullopt;
    return format;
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
    RefreshPortTable();
    dlInterface.InitInterface(true, nullptr);
    InterfaceInitTimer->start();
}

void Form1::InterfaceInitTimer_Tick() {
    switch (dlInterface.InitInterface(false, &dlConfig)) {
    case ResultComplete:
        InterfaceInitTimer->stop();
        initInterfaceFlag = true;
        // The reasons of earlier rounds no longer hold; the device found does.
        portToolTip = QStringLiteral("COM%1: %2").arg(dlInterface.portNumber).arg(
            QString::fromLocal8Bit(korrin::serial::DescribePortNumber(dlInterface.portNumber).c_str()));
        labelStatus->setToolTip(portToolTip);
        break;
    case ResultFailed:
        // No unit on COM1..COM9: say why on the status line, and search again
        // from COM1 on the next tick, adapters plugged in meanwhile included.
        ShowWhyNoUnit();
        RefreshPortTable();
        dlInterface.InitInterface(true, nullptr);
        break;
    default:
        break;
    }
}

// Why adapters' numbers hold for this run only goes to stderr, once.
void Form1::RefreshPortTable() {
    const korrin::serial::PortTable table = korrin::serial::RefreshPortTable();
    if (!table.note.empty() && !portTableNoted) {
        portTableNoted = true;
        std::fprintf(stderr, "korrin-data-loader: %s\n", table.note.c_str());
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
    labelStatus->setText(windowStatus.isEmpty() ? QString::fromLocal8Bit(dlInterface.GetStatusMessage())
                                                : windowStatus);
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
    const QStringList filters{QStringLiteral("Record files (*.txt)"),
                              QStringLiteral("Firmware files (*.hex *.ihex *.srec *.s19 *.s28 *.s37 *.bin)"),
                              QStringLiteral("All files (*)")};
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

QString Form1::ScratchRecordFile() {
    if (!scratch) scratch = std::make_unique<QTemporaryDir>();
    return scratch->isValid() ? scratch->filePath(QStringLiteral("records.txt")) : QString();
}

void Form1::BeginTransfer() {
    windowStatus.clear();
    labelStatus->setToolTip(portToolTip);
}

// A transfer that ends on the window's side: its status stays until the next
// transfer, the detail goes into the status line's tooltip.
void Form1::EndTransfer(const QString& status, const QString& detail) {
    windowStatus = status;
    labelStatus->setText(status);
    labelStatus->setToolTip(detail);
}

// A firmware file converted to records in memory, as korrin-dl does, and
// written to a scratch record file for the engine; empty after a failure
// (shown), so nothing is sent.
QByteArray Form1::RecordsToSend(const QString& name, korrin::formats::Format format) {
    const korrin::formats::FileRead file = korrin::formats::ReadFormatFile(name.toLocal8Bit().toStdString(), format, 0);
    if (!file.fileError.empty()) {
        EndTransfer(QString::fromStdString(file.fileError), name);
        return {};
    }
    if (!file.read.image) {
        EndTransfer(QStringLiteral("Error Parsing File"),
                    name + QStringLiteral(": ") + QString::fromLocal8Bit(file.read.error.c_str()));
        return {};
    }
    const std::string records = korrin::formats::WriteRecords(*file.read.image);
    QSaveFile out(ScratchRecordFile());
    if (!out.open(QIODevice::WriteOnly) || out.write(records.data(), static_cast<qint64>(records.size())) < 0 ||
        !out.commit()) {
        EndTransfer(QStringLiteral("Failed to Create a Temporary File"), out.errorString());
        return {};
    }
    return out.fileName().toLocal8Bit();
}

// The records received, written in the format the name asked for, replacing
// the named file at once (never a half-written file under that name).
void Form1::WriteUploadAs() {
    const korrin::formats::FileRead file = korrin::formats::ReadFormatFile(
        ScratchRecordFile().toLocal8Bit().toStdString(), korrin::formats::Format::Records, 0);
    std::string error = file.fileError.empty() ? file.read.error : file.fileError;
    std::optional<std::string> bytes;
    if (file.read.image) {
        bytes = korrin::formats::Encode(*file.read.image, *uploadFormat, 0, korrin::formats::kDefaultFill,
                                        file.read.start, error);
    }
    QSaveFile out(uploadTarget);
    if (!bytes) {
        EndTransfer(QStringLiteral("Error Parsing File"), QStringLiteral("records received: ") +
                                                              QString::fromLocal8Bit(error.c_str()));
    } else if (!out.open(QIODevice::WriteOnly) ||
               out.write(bytes->data(), static_cast<qint64>(bytes->size())) < 0 || !out.commit()) {
        EndTransfer(QStringLiteral("Failed to Write File"), uploadTarget + QStringLiteral(": ") + out.errorString());
    }
}

void Form1::buttonDownload_Click() {
    BeginTransfer();
    const QString name = textBoxDownloadFile->text();
    QByteArray fileName = name.toLocal8Bit();
    if (const auto format = FirmwareFormat(name)) {
        fileName = RecordsToSend(name, *format);
        if (fileName.isEmpty()) return;
    }
    downloadingFlag = true;
    // Locked at once rather than at the next refresh: a press on the other
    // page in between would start a second machine on the shared state.
    ApplyEnablingRule();
    dlInterface.DownloadData(true, EngineBytes(fileName), nullptr);
    DownloadTimer->start();
}

void Form1::buttonUpload_Click() {
    BeginTransfer();
    const QString name = textBoxUploadFile->text();
    QByteArray fileName = name.toLocal8Bit();
    // A firmware name receives into scratch records, converted once complete.
    uploadFormat = FirmwareFormat(name);
    if (uploadFormat) {
        uploadTarget = name;
        fileName = ScratchRecordFile().toLocal8Bit();
        if (fileName.isEmpty()) {
            EndTransfer(QStringLiteral("Failed to Create a Temporary File"), scratch->errorString());
            return;
        }
    }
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
        if (result == ResultComplete && uploadFormat) WriteUploadAs();
    }
}

}  // namespace DataLoader
