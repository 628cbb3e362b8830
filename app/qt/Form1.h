// The main window on Qt: the widgets, built from the control table, their
// events forwarded to the window controller, and the file dialog. Every
// decision (searching, transfers, what the status line says) is the
// controller's; this class only draws what it is told.
#pragma once

#include "WindowController.h"
#include "WindowView.h"

#include <QString>
#include <QWidget>

class DlConfig;
class DlInterface;
class QCloseEvent;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QTabWidget;
class QTimer;

namespace DataLoader {

class Form1 : public QWidget, private korrin::window::WindowView {
    Q_OBJECT

public:
    Form1(DlInterface& engine, DlConfig& config, QWidget* parent = nullptr);
    ~Form1() override;

    // Closes without asking: a transfer under way is given up (SIGTERM).
    void CloseNow();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void InitializeComponent();

    void Form1_Load();
    void buttonBrowseDownloadFile_Click();
    void buttonDownload_Click();
    void buttonBrowseUploadFile_Click();
    void buttonUpload_Click();
    void BrowseInto(QLineEdit* textBox, bool fileMustExist);
    // Whether the box holds the whole name the user gave: a paste or a
    // choice longer than the box takes is cut by Qt, which says so.
    bool NameCut(QLineEdit* textBox) const;

    // WindowView
    void StartTimer(korrin::window::Timer timer) override;
    void StopTimer(korrin::window::Timer timer) override;
    void SetStatus(const std::string& text) override;
    void SetStatusTip(const std::string& tip) override;
    void SetFileControlsEnabled(bool enabled) override;
    void Note(const std::string& line) override;
    QTimer* TimerFor(korrin::window::Timer timer) const;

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

    korrin::window::WindowController controller;
    bool loadedFlag = false;
    bool closingNow = false;
};

}  // namespace DataLoader
