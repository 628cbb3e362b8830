#include "Form1.h"

#include "DlConfig.h"
#include "DlInterface.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QStringList>
#include <QTimer>

#include <cstdio>

namespace DataLoader {

using korrin::window::Timer;

namespace {

// The box's text as the engine takes names: the local 8-bit encoding.
std::string EngineName(const QLineEdit* textBox) { return textBox->text().toLocal8Bit().toStdString(); }

const char* kCutProperty = "nameCut";

}  // namespace

Form1::Form1(DlInterface& engine, DlConfig& config, QWidget* parent)
    : QWidget(parent), controller(engine, config, *this) {
    InitializeComponent();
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

void Form1::Form1_Load() { controller.Shown(); }

void Form1::closeEvent(QCloseEvent* event) {
    // A half-loaded unit is the user's call, not a click's.
    if (controller.TransferRunning() && !closingNow &&
        QMessageBox::question(this, windowTitle(), QString::fromLatin1(korrin::window::kCloseQuestion),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    controller.Closing();
    event->accept();
}

void Form1::CloseNow() {
    closingNow = true;
    close();
}

bool Form1::NameCut(QLineEdit* textBox) const {
    return textBox->property(kCutProperty).toBool() && textBox->text().size() >= korrin::window::kFileBoxLimit;
}

void Form1::BrowseInto(QLineEdit* textBox, bool fileMustExist) {
    QStringList filters;
    for (const auto& row : korrin::window::kFileFilters) {
        filters << QStringLiteral("%1 (%2)").arg(QString::fromLatin1(row.title), QString::fromLatin1(row.patterns));
    }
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
    if (chosen.isEmpty()) return;
    // The box would cut a longer name into another file's name: it keeps
    // what fits, marked, and Transfer refuses it.
    const bool cut = chosen.first().size() > korrin::window::kFileBoxLimit;
    textBox->setText(chosen.first());
    textBox->setProperty(kCutProperty, cut);
}

void Form1::buttonBrowseDownloadFile_Click() { BrowseInto(textBoxDownloadFile, true); }

void Form1::buttonBrowseUploadFile_Click() { BrowseInto(textBoxUploadFile, false); }

void Form1::buttonDownload_Click() {
    controller.DownloadPressed(EngineName(textBoxDownloadFile), NameCut(textBoxDownloadFile));
}

void Form1::buttonUpload_Click() {
    controller.UploadPressed(EngineName(textBoxUploadFile), NameCut(textBoxUploadFile));
}

QTimer* Form1::TimerFor(Timer timer) const {
    switch (timer) {
    case Timer::InterfaceInit: return InterfaceInitTimer;
    case Timer::Form1Update: return Form1UpdateTimer;
    case Timer::Download: return DownloadTimer;
    case Timer::Upload: return UploadTimer;
    }
    return nullptr;
}

void Form1::StartTimer(Timer timer) { TimerFor(timer)->start(); }

void Form1::StopTimer(Timer timer) { TimerFor(timer)->stop(); }

void Form1::SetStatus(const std::string& text) { labelStatus->setText(QString::fromLocal8Bit(text.c_str())); }

void Form1::SetStatusTip(const std::string& tip) { labelStatus->setToolTip(QString::fromLocal8Bit(tip.c_str())); }

void Form1::SetFileControlsEnabled(bool enabled) {
    for (QWidget* control : {static_cast<QWidget*>(textBoxDownloadFile), static_cast<QWidget*>(buttonBrowseDownloadFile),
                             static_cast<QWidget*>(buttonDownload), static_cast<QWidget*>(textBoxUploadFile),
                             static_cast<QWidget*>(buttonBrowseUploadFile), static_cast<QWidget*>(buttonUpload)}) {
        control->setEnabled(enabled);
    }
}

void Form1::Note(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace DataLoader
