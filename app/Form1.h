// The main window: drives discovery and the two transfers one engine step per
// 10 ms tick, and every 250 ms shows the engine's status text and decides
// which file controls the user may touch.
//
// The window holds no line logic of its own; every decision about the remote
// unit is the engine's. The engine and settings objects are passed in, so the
// program hands over its globals and a test its own.
#pragma once

#include "Formats.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class DlConfig;
class DlInterface;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QTabWidget;
class QTemporaryDir;
class QTimer;

namespace DataLoader {

class Form1 : public QWidget {
    Q_OBJECT

public:
    Form1(DlInterface& engine, DlConfig& config, QWidget* parent = nullptr);
    ~Form1() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void InitializeComponent();

    void Form1_Load();
    void InterfaceInitTimer_Tick();
    void Form1UpdateTimer_Tick();

    void buttonBrowseDownloadFile_Click();
    void buttonDownload_Click();
    void DownloadTimer_Tick();
    void buttonBrowseUploadFile_Click();
    void buttonUpload_Click();
    void UploadTimer_Tick();

    void ApplyEnablingRule();
    void ShowWhyNoUnit();
    void RefreshPortTable();
    void BeginTransfer();
    void EndTransfer(const QString& status, const QString& detail);
    QString ScratchRecordFile();
    QByteArray RecordsToSend(const QString& name, korrin::formats::Format format);
    void WriteUploadAs();
    void BrowseInto(QLineEdit* textBox, bool fileMustExist);

    DlInterface& dlInterface;
    DlConfig& dlConfig;

    // Owns the four timers, so they stop with the window.
    QObject* components = nullptr;

    QTabWidget* tabControl1 = nullptr;
    QWidget* tabPage1 = nullptr;
    QWidget* tabPage2 = nullptr;
    QLabel* label1 = nullptr;
    QLabel* label2 = nullptr;
    QLabel* labelStatus = nullptr;
    QLineEdit* textBoxDownloadFile = nullptr;
    QPushButton* buttonBrowseDownloadFile = nullptr;
    QPushButton* buttonDownload = nullptr;
    QLineEdit* textBoxUploadFile = nullptr;
    QPushButton* buttonBrowseUploadFile = nullptr;
    QPushButton* buttonUpload = nullptr;
    QFileDialog* openFileDialog1 = nullptr;

    QTimer* InterfaceInitTimer = nullptr;
    QTimer* Form1UpdateTimer = nullptr;
    QTimer* DownloadTimer = nullptr;
    QTimer* UploadTimer = nullptr;

    // Firmware files: converted through a scratch record file; a failure on
    // the window's side is shown instead of the engine's status until the
    // next transfer starts.
    std::unique_ptr<QTemporaryDir> scratch;
    QString windowStatus;
    QString portToolTip;
    QString uploadTarget;
    std::optional<korrin::formats::Format> uploadFormat;

    bool loadedFlag = false;
    bool portTableNoted = false;
    bool initInterfaceFlag = false;
    bool downloadingFlag = false;
    bool uploadingFlag = false;
};

}  // namespace DataLoader
