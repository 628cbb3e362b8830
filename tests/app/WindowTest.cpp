// The window's wiring and what the user sees, driven through its own widgets
// against units on pseudo-terminals. Each test builds its own engine and
// settings in a fresh working directory where COM1..COM9 lead nowhere unless a
// unit is linked there.
//
// Nothing here measures time: the tests watch the engine after each discovery
// tick and wait on what the widgets show, with generous deadlines.
#include "DlConfig.h"
#include "DlInterface.h"
#include "FormatFiles.h"
#include "Form1.h"
#include "PtyKit.h"
#include "RecordFile.h"
#include "Records.h"
#include "UnitSim.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QAbstractItemView>
#include <QDir>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using korrin::sim::RecordMap;

namespace {

constexpr int kDiscoveryDeadlineMs = 15000;
constexpr int kTransferDeadlineMs = 30000;

const char* const kFileControls[] = {"textBoxDownloadFile", "buttonBrowseDownloadFile", "buttonDownload",
                                     "textBoxUploadFile",   "buttonBrowseUploadFile",   "buttonUpload"};

// A window with its own engine and settings in a fresh working directory.
// Members are destroyed in reverse: the window first, then the engine (which
// closes the port), then the units, then the directory.
class Rig {
public:
    Rig() = default;

    // A unit that answers the find command and nothing else, so discovery
    // succeeds and every transfer then meets a silent line.
    void FindOnlyUnitOn(int comNumber) { findOnly = std::make_unique<korrin::testkit::PtyUnit>(comNumber); }
    // A line that opens and never answers.
    void SilentUnitOn(int comNumber) { silent = std::make_unique<korrin::testkit::PtyUnit>(comNumber); }

    korrin::sim::UnitSim& SimulatedUnitOn(int comNumber, RecordMap records = {}) {
        return SimulatedUnitAt("./COM" + std::to_string(comNumber), std::move(records));
    }
    // A unit plugged in as a USB adapter of that by-id name, with no COM link.
    korrin::sim::UnitSim& SimulatedAdapter(const std::string& byIdName) {
        return SimulatedUnitAt(dir.DeviceLinks() + "/" + byIdName, {});
    }
    const korrin::testkit::TempWorkDir& Dir() const { return dir; }

    korrin::sim::UnitSim& SimulatedUnitAt(const std::string& link, RecordMap records) {
        korrin::sim::UnitOptions options;
        options.link = link;
        options.records = std::move(records);
        sim = std::make_unique<korrin::sim::UnitSim>(std::move(options));
        std::string error;
        if (!sim->Start(error)) qFatal("simulated unit did not start: %s", error.c_str());
        return *sim;
    }

    DataLoader::Form1& Form() {
        if (!form) {
            engine = std::make_unique<DlInterface>();
            config = std::make_unique<DlConfig>();
            form = std::make_unique<DataLoader::Form1>(*engine, *config);
            // Connected after the window's own handler, so this sees the
            // engine as each discovery tick left it.
            QObject::connect(Timer("InterfaceInitTimer"), &QTimer::timeout, [this] { AfterDiscoveryTick(); });
        }
        return *form;
    }

    DataLoader::Form1& Shown() {
        Form().show();
        return *form;
    }

    DlInterface& Engine() { return *engine; }

    template <class T = QWidget>
    T* Child(const char* name) {
        T* child = Form().findChild<T*>(QString::fromLatin1(name));
        if (child == nullptr) qFatal("no child %s", name);
        return child;
    }
    QTimer* Timer(const char* name) { return Child<QTimer>(name); }
    QString Status() { return Child<QLabel>("labelStatus")->text(); }

    // The file controls' enabled states, in the order of kFileControls.
    std::vector<bool> FileControlsEnabled() {
        std::vector<bool> states;
        for (const char* name : kFileControls) states.push_back(Child(name)->isEnabled());
        return states;
    }
    bool AllFileControls(bool enabled) { return FileControlsEnabled() == std::vector<bool>(6, enabled); }

    // Every status text the engine showed during discovery, once per change,
    // with the discovery tick on which it first appeared.
    struct Seen {
        QString text;
        int tick;
    };
    const std::vector<Seen>& DiscoveryStatuses() const { return statuses; }
    QStringList DiscoveryTexts() const {
        QStringList texts;
        for (const Seen& seen : statuses) texts << seen.text;
        return texts;
    }

    bool WaitForReady(int comNumber) {
        const QString ready = QStringLiteral("Data Loader Ready on Port %1").arg(comNumber);
        return QTest::qWaitFor([&] { return Status() == ready && AllFileControls(true); }, kDiscoveryDeadlineMs);
    }

private:
    void AfterDiscoveryTick() {
        ++discoveryTicks;
        const QString text = QString::fromLocal8Bit(engine->GetStatusMessage());
        if (statuses.empty() || statuses.back().text != text) statuses.push_back({text, discoveryTicks});
        if (findOnly && findOnly->Drain().find('T') != std::string::npos) findOnly->Write("r");
    }

    korrin::testkit::TempWorkDir dir;
    std::unique_ptr<korrin::testkit::PtyUnit> findOnly;
    std::unique_ptr<korrin::testkit::PtyUnit> silent;
    std::unique_ptr<korrin::sim::UnitSim> sim;
    std::unique_ptr<DlInterface> engine;
    std::unique_ptr<DlConfig> config;
    std::unique_ptr<DataLoader::Form1> form;
    std::vector<Seen> statuses;
    int discoveryTicks = 0;
};

RecordMap LoadRecords(const QString& path) {
    RecordMap records;
    std::string error;
    if (!korrin::sim::LoadRecordFile(path.toStdString(), records, error)) qWarning("%s", error.c_str());
    return records;
}

void WriteRecords(const QString& path, const RecordMap& records) {
    std::string error;
    if (!korrin::sim::WriteRecordFile(path.toStdString(), records, error)) qFatal("%s", error.c_str());
}

QString InWorkDir(const QString& name) { return QFileInfo(name).absoluteFilePath(); }

// Runs action on the open file dialog once the Browse handler has shown it.
void WhenDialogOpens(QFileDialog* dialog, std::function<void()> action) {
    QTimer::singleShot(0, dialog, [dialog, action] {
        QVERIFY(QTest::qWaitFor([dialog] { return dialog->isVisible(); }, 5000));
        action();
    });
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void startUpAndDiscovery();
    void noUnitSearchesWithoutEnd();
    void noUnitRoundExplainsEachPortInATooltip();
    void adapterPluggedInMidSearchIsFoundNextRound();
    void transferThroughButton_data();
    void transferThroughButton();
    void firmwareFileThroughButton_data();
    void firmwareFileThroughButton();
    void transferFailure_data();
    void transferFailure();
    void browse_data();
    void browse();
    void browseWithAnEmptyBoxOffersNoName();
    void browseAllFilesListsNamesWithoutADot();
    void statusShowsMarkupAsWritten();
    void layout_data();
    void layout();
};

void WindowTest::startUpAndDiscovery() {
    Rig rig;
    rig.SimulatedUnitOn(2);
    DataLoader::Form1& form = rig.Form();
    QCOMPARE(form.windowTitle(), QStringLiteral("Korrin Data Loader"));
    QCOMPARE(form.minimumSize(), QSize(466, 120));
    QCOMPARE(form.maximumSize(), QSize(466, 120));
    QVERIFY(!form.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(form.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(form.windowFlags().testFlag(Qt::WindowCloseButtonHint));

    const struct {
        const char* name;
        int interval;
        bool activeBeforeShow;
    } timers[] = {
        {"InterfaceInitTimer", 10, false},
        {"Form1UpdateTimer", 250, true},
        {"DownloadTimer", 10, false},
        {"UploadTimer", 10, false},
    };
    for (const auto& t : timers) {
        QTimer* timer = rig.Timer(t.name);
        QCOMPARE(timer->interval(), t.interval);
        QCOMPARE(timer->timerType(), Qt::PreciseTimer);
        QCOMPARE(timer->isActive(), t.activeBeforeShow);
    }

    QSignalSpy refreshes(rig.Timer("Form1UpdateTimer"), &QTimer::timeout);
    rig.Shown();
    // The load hook has run: discovery is going, but nothing is shown yet.
    QVERIFY(rig.Timer("InterfaceInitTimer")->isActive());
    QCOMPARE(refreshes.count(), 0);
    QCOMPARE(rig.Status(), QString());
    QVERIFY(rig.AllFileControls(false));
    QCOMPARE(rig.Child<QTabWidget>("tabControl1")->currentWidget(), rig.Child("tabPage1"));

    QVERIFY(rig.WaitForReady(2));
    // Restarted before its first step, the search begins at COM1, not port 0.
    QCOMPARE(rig.DiscoveryTexts(), (QStringList{QStringLiteral("Checking Port 1"), QStringLiteral("Checking Port 2"),
                                                QStringLiteral("Data Loader Ready on Port 2")}));
    QVERIFY(!rig.Timer("InterfaceInitTimer")->isActive());

    // The search runs once per process, not once per showing of the window.
    rig.Form().hide();
    rig.Form().show();
    QVERIFY(!rig.Timer("InterfaceInitTimer")->isActive());
    const int before = refreshes.count();
    QTRY_VERIFY(refreshes.count() > before);
    QCOMPARE(rig.Status(), QStringLiteral("Data Loader Ready on Port 2"));
    QVERIFY(rig.AllFileControls(true));
}

void WindowTest::noUnitSearchesWithoutEnd() {
    Rig rig;
    rig.Shown();
    bool everEnabled = false;
    QObject::connect(rig.Timer("Form1UpdateTimer"), &QTimer::timeout,
                     [&] { everEnabled = everEnabled || !rig.AllFileControls(false); });

    // One pass over nine ports that do not open, and into the next.
    QTRY_VERIFY_WITH_TIMEOUT(rig.DiscoveryStatuses().size() >= 11, 3 * kDiscoveryDeadlineMs);
    QStringList expected;
    for (int port : {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2}) expected << QStringLiteral("Checking Port %1").arg(port);
    QCOMPARE(rig.DiscoveryTexts().mid(0, 11), expected);

    // After COM9 the pass takes one tick to find it is over and one on which
    // the engine reports the failure; the restart then happens in that same
    // tick, so COM1 is announced on the next.
    const auto& seen = rig.DiscoveryStatuses();
    const int perPort = seen[8].tick - seen[7].tick;
    QCOMPARE(seen[9].tick - seen[8].tick, perPort + 2);

    QVERIFY(rig.Timer("InterfaceInitTimer")->isActive());
    QVERIFY(!everEnabled);
    QVERIFY(rig.AllFileControls(false));
    QVERIFY(rig.Status().startsWith(QStringLiteral("Checking Port ")));
}

// A transfer started with the page's Transfer button: every file control is
// locked at the press, the outcome is shown, and the controls come back.
void WindowTest::noUnitRoundExplainsEachPortInATooltip() {
    Rig rig;
    rig.SilentUnitOn(4);
    rig.Shown();
    auto* label = rig.Child<QLabel>("labelStatus");
    QCOMPARE(label->toolTip(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(rig.DiscoveryStatuses().size() >= 2, kDiscoveryDeadlineMs);
    QCOMPARE(label->toolTip(), QString());  // nothing to say before the round is over

    // The round is over once the search is back at COM1.
    QTRY_VERIFY_WITH_TIMEOUT(rig.DiscoveryStatuses().size() >= 10, 3 * kDiscoveryDeadlineMs);
    const QStringList lines = label->toolTip().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 9);
    for (int port = 1; port <= 9; ++port) {
        const QString prefix = QStringLiteral("COM%1 (./COM%1): ").arg(port);
        const QString reason = port == 4 ? QStringLiteral("opened, no answer to \"T\"")
                                         : QStringLiteral("link leads nowhere (to ");
        QVERIFY2(lines[port - 1].startsWith(prefix + reason), qPrintable(lines[port - 1]));
    }
    // The status texts themselves are the engine's, as always.
    QVERIFY(rig.Status().startsWith(QStringLiteral("Checking Port ")));

    // Once a unit answers, the reasons no longer hold; the device found does.
    rig.FindOnlyUnitOn(5);
    QVERIFY(rig.WaitForReady(5));
    QVERIFY2(label->toolTip().startsWith(QStringLiteral("COM5: ./COM5 = /dev/pts/")), qPrintable(label->toolTip()));
}

// No COM link at all: an adapter plugged in while the window searches takes
// the first free number and is found in the next round, without a restart.
void WindowTest::adapterPluggedInMidSearchIsFoundNextRound() {
    Rig rig;
    QVERIFY(std::remove("COM1") == 0);
    rig.Shown();
    // A whole round with nothing on COM1, and back at COM1.
    QTRY_VERIFY_WITH_TIMEOUT(rig.DiscoveryStatuses().size() >= 10, 3 * kDiscoveryDeadlineMs);
    auto* label = rig.Child<QLabel>("labelStatus");
    QVERIFY2(label->toolTip().startsWith(QStringLiteral("COM1 (%1/ttyS0): no such device")
                                             .arg(QString::fromStdString(rig.Dir().DeviceLinks()))),
             qPrintable(label->toolTip()));

    const std::string name = "usb-Korrin_Sim_A10K3ABC-if00-port0";
    const korrin::sim::UnitSim& unit = rig.SimulatedAdapter(name);
    QVERIFY(rig.WaitForReady(1));
    QCOMPARE(label->toolTip(), QStringLiteral("COM1: %1, %2").arg(QString::fromStdString(unit.DevicePath()),
                                                                   QString::fromStdString(name)));
    // Remembered for the next start.
    std::ifstream state(rig.Dir().StateHome() + "/korrin-data-loader/ports.txt");
    const std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
    QVERIFY2(text.find("\n1 ") != std::string::npos && text.find(" by-id/" + name + "\n") != std::string::npos,
             text.c_str());
}

void WindowTest::transferThroughButton_data() {
    QTest::addColumn<bool>("download");
    QTest::newRow("download to the unit") << true;
    QTest::newRow("upload to the PC") << false;
}

void WindowTest::transferThroughButton() {
    QFETCH(bool, download);
    const RecordMap records = korrin::sim::GenerateRecords(40, 5);
    Rig rig;
    korrin::sim::UnitSim& unit = rig.SimulatedUnitOn(3, download ? RecordMap{} : records);
    rig.Shown();
    QVERIFY(rig.WaitForReady(3));

    if (download) WriteRecords(InWorkDir("send.txt"), records);
    // The upload name has no extension; the engine's naming rule adds ".txt".
    const QString typed = download ? QStringLiteral("send.txt") : QStringLiteral("received");
    const QString written = download ? QString() : InWorkDir("received.txt");
    auto* tabs = rig.Child<QTabWidget>("tabControl1");
    tabs->setCurrentIndex(download ? 0 : 1);
    auto* textBox = rig.Child<QLineEdit>(download ? "textBoxDownloadFile" : "textBoxUploadFile");
    QTest::keyClicks(textBox, typed);
    QCOMPARE(textBox->text(), typed);

    rig.Child<QPushButton>(download ? "buttonDownload" : "buttonUpload")->click();
    QVERIFY(rig.AllFileControls(false));
    QVERIFY(rig.Timer(download ? "DownloadTimer" : "UploadTimer")->isActive());

    QTRY_VERIFY_WITH_TIMEOUT(rig.Status() == QStringLiteral("Transfer Complete") && rig.AllFileControls(true),
                             kTransferDeadlineMs);
    QVERIFY(!rig.Timer(download ? "DownloadTimer" : "UploadTimer")->isActive());
    QCOMPARE(textBox->text(), typed);
    if (download) {
        QVERIFY(unit.WaitUntil([](const korrin::sim::UnitCounters& c) { return c.downloadsEnded == 1; },
                               std::chrono::milliseconds(kTransferDeadlineMs)));
        QCOMPARE(unit.Records(), records);
    } else {
        QCOMPARE(LoadRecords(written), records);
    }
}

// Toolchain files on both pages, converted as korrin-dl converts them: a
// download sends the file's bytes as records, an upload writes the format its
// name asks for once the records are all in; a file that does not convert
// sends nothing.
void WindowTest::firmwareFileThroughButton_data() {
    QTest::addColumn<bool>("download");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("broken");
    QTest::newRow("download Intel HEX") << true << QStringLiteral("send.hex") << false;
    QTest::newRow("download binary") << true << QStringLiteral("send.bin") << false;
    QTest::newRow("download broken Intel HEX") << true << QStringLiteral("send.hex") << true;
    QTest::newRow("upload S-records") << false << QStringLiteral("received.s19") << false;
}

void WindowTest::firmwareFileThroughButton() {
    QFETCH(bool, download);
    QFETCH(QString, fileName);
    QFETCH(bool, broken);
    using korrin::formats::Format;
    const RecordMap records = korrin::sim::GenerateRecords(40, 7);
    Rig rig;
    korrin::sim::UnitSim& unit = rig.SimulatedUnitOn(3, download ? RecordMap{} : records);
    rig.Shown();
    QVERIFY(rig.WaitForReady(3));
    WriteRecords(InWorkDir("records.txt"), records);
    const auto image = korrin::formats::ReadFormatFile("records.txt", Format::Records, 0).read.image;
    QVERIFY(image);
    const Format format = *korrin::formats::FormatFromExtension(fileName.toStdString());
    if (download) {
        std::string error;
        std::string bytes = *korrin::formats::Encode(*image, format, 0, korrin::formats::kDefaultFill, std::nullopt, error);
        if (broken) bytes[bytes.find('\n') + 10] ^= 1;  // a data digit of line 2 changed
        std::ofstream(fileName.toStdString(), std::ios::binary) << bytes;
    }

    rig.Child<QTabWidget>("tabControl1")->setCurrentIndex(download ? 0 : 1);
    rig.Child<QLineEdit>(download ? "textBoxDownloadFile" : "textBoxUploadFile")->setText(fileName);
    rig.Child<QPushButton>(download ? "buttonDownload" : "buttonUpload")->click();
    auto* label = rig.Child<QLabel>("labelStatus");
    if (broken) {
        QTRY_VERIFY_WITH_TIMEOUT(rig.Status() == QStringLiteral("Error Parsing File"), kTransferDeadlineMs);
        QVERIFY2(label->toolTip().startsWith(fileName + QStringLiteral(": line 2: ")), qPrintable(label->toolTip()));
        QVERIFY(rig.AllFileControls(true));
        QVERIFY(!rig.Timer("DownloadTimer")->isActive());
        QTest::qWait(200);  // time for a "D" to arrive, had one been sent
        QCOMPARE(unit.Counters().bytesReceived, uint64_t{1});  // the "T" of the search only
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(rig.Status() == QStringLiteral("Transfer Complete") && rig.AllFileControls(true),
                             kTransferDeadlineMs);
    if (download) {
        QVERIFY(unit.WaitUntil([](const korrin::sim::UnitCounters& c) { return c.downloadsEnded == 1; },
                               std::chrono::milliseconds(kTransferDeadlineMs)));
        QCOMPARE(unit.Records(), records);
    } else {
        const auto received = korrin::formats::ReadFormatFile(fileName.toStdString(), format, 0);
        QVERIFY2(received.read.image, received.read.error.c_str());
        QVERIFY(*received.read.image == *image);
        // Only the named file: no record file beside it.
        QCOMPARE(QDir().entryList(QStringList{QStringLiteral("received*")}, QDir::Files),
                 QStringList{fileName});
    }
}

// Failures reach the user as the engine's status text, and the file controls
// come back once the transfer has ended.
void WindowTest::transferFailure_data() {
    QTest::addColumn<bool>("download");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("status");
    const QString openFailed = QStringLiteral("Failed to Open File");
    const QString startFailed = QStringLiteral("Failed to Start Transfer");
    QTest::newRow("download, empty name") << true << QString() << openFailed;
    QTest::newRow("upload, empty name") << false << QString() << openFailed;
    QTest::newRow("download, file missing") << true << QStringLiteral("missing.txt") << openFailed;
    QTest::newRow("download, unit silent") << true << QStringLiteral("send.txt") << startFailed;
    QTest::newRow("upload, unit silent") << false << QStringLiteral("received.txt") << startFailed;
}

void WindowTest::transferFailure() {
    QFETCH(bool, download);
    QFETCH(QString, fileName);
    QFETCH(QString, status);
    Rig rig;
    rig.FindOnlyUnitOn(2);
    rig.Shown();
    QVERIFY(rig.WaitForReady(2));
    WriteRecords(InWorkDir("send.txt"), korrin::sim::GenerateRecords(3, 1));

    rig.Child<QTabWidget>("tabControl1")->setCurrentIndex(download ? 0 : 1);
    rig.Child<QLineEdit>(download ? "textBoxDownloadFile" : "textBoxUploadFile")->setText(fileName);
    rig.Child<QPushButton>(download ? "buttonDownload" : "buttonUpload")->click();
    QVERIFY(rig.AllFileControls(false));
    QTRY_VERIFY_WITH_TIMEOUT(rig.Status() == status && rig.AllFileControls(true), kTransferDeadlineMs);
    QVERIFY(!rig.Timer(download ? "DownloadTimer" : "UploadTimer")->isActive());
}

// The shared file dialog as each page sets it up: a name is typed into the
// dialog, then OK or Cancel is pressed. Only an accepted OK changes the page's
// text box.
void WindowTest::browse_data() {
    QTest::addColumn<bool>("download");
    QTest::addColumn<QString>("typed");  // relative to the working directory
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("accepted");

    const QString existing = QStringLiteral("records.txt");
    const QString missing = QStringLiteral("nothing-here.txt");
    QTest::newRow("download, cancel") << true << existing << false << false;
    QTest::newRow("upload, cancel") << false << existing << false << false;
    QTest::newRow("download, ok on a file") << true << existing << true << true;
    QTest::newRow("download, missing file refused") << true << missing << true << false;
    QTest::newRow("upload, missing file taken") << false << missing << true << true;
    QTest::newRow("upload, missing folder taken") << false << QStringLiteral("new-folder/out.txt") << true << true;
    QTest::newRow("upload, existing file taken") << false << existing << true << true;
}

void WindowTest::browse() {
    QFETCH(bool, download);
    QFETCH(QString, typed);
    QFETCH(bool, ok);
    QFETCH(bool, accepted);
    const QString before = QStringLiteral("kept.txt");
    Rig rig;
    rig.FindOnlyUnitOn(2);
    rig.Shown();
    QVERIFY(rig.WaitForReady(2));
    WriteRecords(InWorkDir("records.txt"), korrin::sim::GenerateRecords(2, 1));
    const RecordMap existingContent = LoadRecords(InWorkDir("records.txt"));

    rig.Child<QTabWidget>("tabControl1")->setCurrentIndex(download ? 0 : 1);
    auto* textBox = rig.Child<QLineEdit>(download ? "textBoxDownloadFile" : "textBoxUploadFile");
    textBox->setText(before);
    auto* dialog = rig.Child<QFileDialog>("openFileDialog1");

    bool openAfterOk = false;
    QString offered;  // the name the dialog opened on
    std::optional<QStringList> filters;
    WhenDialogOpens(dialog, [&] {
        filters = dialog->nameFilters();
        auto* nameEdit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(nameEdit != nullptr);
        offered = nameEdit->text();
        nameEdit->setText(InWorkDir(typed));
        if (!ok) {
            dialog->reject();
            return;
        }
        // A missing file either leaves OK disabled or makes it show a modal
        // warning; either way the dialog stays open.
        QTimer::singleShot(0, dialog, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->reject();
        });
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        QVERIFY(buttons != nullptr && buttons->button(QDialogButtonBox::Open) != nullptr);
        buttons->button(QDialogButtonBox::Open)->click();
        openAfterOk = dialog->isVisible();
        if (openAfterOk) dialog->reject();
    });
    rig.Child<QPushButton>(download ? "buttonBrowseDownloadFile" : "buttonBrowseUploadFile")->click();

    QVERIFY(!dialog->isVisible());
    QCOMPARE(filters.value_or(QStringList{}),
             (QStringList{QStringLiteral("Record files (*.txt)"),
                          QStringLiteral("Firmware files (*.hex *.ihex *.srec *.s19 *.s28 *.s37 *.bin)"),
                          QStringLiteral("All files (*)")}));
    QCOMPARE(offered, before);
    QCOMPARE(openAfterOk, ok && !accepted);
    QCOMPARE(textBox->text(), accepted ? InWorkDir(typed) : before);
    // Choosing a name never touches the file.
    QCOMPARE(LoadRecords(InWorkDir("records.txt")), existingContent);
}

// A file picked on the download page, in the list and with OK, is not what the
// upload page's dialog offers when its box is empty: OK there must not name
// the file just sent as the one to receive into.
void WindowTest::browseWithAnEmptyBoxOffersNoName() {
    Rig rig;
    rig.FindOnlyUnitOn(2);
    rig.Shown();
    QVERIFY(rig.WaitForReady(2));
    const QString sent = InWorkDir("records.txt");
    WriteRecords(sent, korrin::sim::GenerateRecords(2, 1));
    const RecordMap content = LoadRecords(sent);
    auto* dialog = rig.Child<QFileDialog>("openFileDialog1");

    bool picked = false;
    WhenDialogOpens(dialog, [&] {
        dialog->setDirectory(QFileInfo(sent).absolutePath());
        auto* list = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
        // The folder is listed in the background; the file is clicked once it shows.
        picked = list != nullptr && QTest::qWaitFor(
                                        [&] {
                                            const QModelIndex root = list->rootIndex();
                                            for (int row = 0; row < list->model()->rowCount(root); ++row) {
                                                const QModelIndex item = list->model()->index(row, 0, root);
                                                if (item.data().toString() != QStringLiteral("records.txt")) continue;
                                                list->setCurrentIndex(item);
                                                list->selectionModel()->select(
                                                    item, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
                                                return true;
                                            }
                                            return false;
                                        },
                                        5000);
        if (!picked) {
            dialog->reject();
            return;
        }
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
        if (dialog->isVisible()) dialog->reject();
    });
    rig.Child<QPushButton>("buttonBrowseDownloadFile")->click();
    QVERIFY(picked);
    QCOMPARE(rig.Child<QLineEdit>("textBoxDownloadFile")->text(), sent);

    rig.Child<QTabWidget>("tabControl1")->setCurrentIndex(1);
    auto* uploadBox = rig.Child<QLineEdit>("textBoxUploadFile");
    QVERIFY(uploadBox->text().isEmpty());
    QString offered = QStringLiteral("(not seen)");
    QStringList selected;
    WhenDialogOpens(dialog, [&] {
        offered = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
        selected = dialog->selectedFiles();
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
        if (dialog->isVisible()) dialog->reject();
    });
    rig.Child<QPushButton>("buttonBrowseUploadFile")->click();

    QVERIFY(!dialog->isVisible());
    QCOMPARE(offered, QString());
    QVERIFY2(!selected.contains(sent), qPrintable(selected.join(QLatin1Char(' '))));
    QCOMPARE(uploadBox->text(), QString());
    QCOMPARE(LoadRecords(sent), content);
}

// "All files" lists every file, names without a dot too, as on the system
// the loader came from.
void WindowTest::browseAllFilesListsNamesWithoutADot() {
    Rig rig;
    rig.FindOnlyUnitOn(2);
    rig.Shown();
    QVERIFY(rig.WaitForReady(2));
    WriteRecords(InWorkDir("records.txt"), korrin::sim::GenerateRecords(1, 1));
    WriteRecords(InWorkDir("RECORDS"), korrin::sim::GenerateRecords(1, 1));
    auto* dialog = rig.Child<QFileDialog>("openFileDialog1");

    auto listed = [dialog] {
        QStringList names;
        auto* list = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
        if (list == nullptr) return names;
        const QModelIndex root = list->rootIndex();
        for (int row = 0; row < list->model()->rowCount(root); ++row) {
            names << list->model()->index(row, 0, root).data().toString();
        }
        return names;
    };
    bool textFilesShown = false;
    bool allFilesShown = false;
    QStringList lastListed;
    WhenDialogOpens(dialog, [&] {
        dialog->setDirectory(InWorkDir("."));
        textFilesShown = QTest::qWaitFor([&] { return listed().contains(QStringLiteral("records.txt")); }, 5000);
        const QStringList onText = listed();
        dialog->selectNameFilter(QStringLiteral("All files (*)"));
        allFilesShown = QTest::qWaitFor(
            [&] {
                lastListed = listed();
                return lastListed.contains(QStringLiteral("RECORDS")) &&
                       lastListed.contains(QStringLiteral("records.txt"));
            },
            5000);
        if (onText.contains(QStringLiteral("RECORDS"))) textFilesShown = false;  // the text filter hides it
        dialog->reject();
    });
    rig.Child<QPushButton>("buttonBrowseDownloadFile")->click();

    QVERIFY(textFilesShown);
    QVERIFY2(allFilesShown, qPrintable(lastListed.join(QLatin1Char(' '))));
}

// A status that quotes a record with characters that look like markup shows
// them as written: the label is as wide as the whole text, tags included.
void WindowTest::statusShowsMarkupAsWritten() {
    Rig rig;
    rig.FindOnlyUnitOn(2);
    rig.Shown();
    QVERIFY(rig.WaitForReady(2));
    const char* const text = "Address: <b>12</b> &amp; <i>x</i> (Naks = 0)";
    std::snprintf(rig.Engine().statusMessage, sizeof rig.Engine().statusMessage, "%s", text);

    QTRY_COMPARE_WITH_TIMEOUT(rig.Status(), QString::fromLatin1(text), 5000);
    auto* label = rig.Child<QLabel>("labelStatus");
    const int written = QFontMetrics(label->font()).horizontalAdvance(QString::fromLatin1(text));
    QVERIFY2(label->sizeHint().width() >= written,
             qPrintable(QStringLiteral("%1 < %2").arg(label->sizeHint().width()).arg(written)));
}

// The window's controls as laid out, read back from the widgets.
const QStringList kControls{"tabControl1",       "tabPage1",          "label1",
                            "textBoxDownloadFile", "buttonBrowseDownloadFile", "buttonDownload",
                            "tabPage2",          "label2",            "textBoxUploadFile",
                            "buttonBrowseUploadFile", "buttonUpload",  "labelStatus"};

void WindowTest::layout_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("owner");   // nearest named ancestor
    QTest::addColumn<QString>("text");    // a page's tab text for pages
    QTest::addColumn<QRect>("geometry");  // null for pages: the tab control places them
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("maxLength");   // -1 where there is none
    QTest::addColumn<int>("focusRank");   // place in the focus order, -1 for no focus

    auto row = [](const char* name, const char* kind, const char* owner, const char* text, QRect geometry,
                  bool enabled, int maxLength, int focusRank) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(kind) << QString::fromLatin1(owner)
                            << QString::fromLatin1(text) << geometry << enabled << maxLength << focusRank;
    };
    row("tabControl1", "QTabWidget", "Form1", "", QRect(0, 0, 472, 104), true, -1, 0);
    row("tabPage1", "QWidget", "tabControl1", "Transfer Data to Remote", QRect(), true, -1, -1);
    row("label1", "QLabel", "tabPage1", "File:", QRect(8, 8, 32, 16), true, -1, -1);
    row("textBoxDownloadFile", "QLineEdit", "tabPage1", "", QRect(40, 8, 408, 20), false, kDlFileNameLimit, 1);
    row("buttonBrowseDownloadFile", "QPushButton", "tabPage1", "Browse", QRect(40, 40, 200, 24), false, -1, 2);
    row("buttonDownload", "QPushButton", "tabPage1", "Transfer", QRect(248, 40, 200, 24), false, -1, 3);
    row("tabPage2", "QWidget", "tabControl1", "Transfer Data to PC", QRect(), true, -1, -1);
    row("label2", "QLabel", "tabPage2", "File:", QRect(8, 8, 32, 16), true, -1, -1);
    row("textBoxUploadFile", "QLineEdit", "tabPage2", "", QRect(40, 8, 408, 20), false, kDlFileNameLimit, 4);
    row("buttonBrowseUploadFile", "QPushButton", "tabPage2", "Browse", QRect(40, 40, 200, 24), false, -1, 5);
    row("buttonUpload", "QPushButton", "tabPage2", "Transfer", QRect(248, 40, 200, 24), false, -1, 6);
    row("labelStatus", "QLabel", "Form1", "", QRect(0, 104, 472, 16), true, -1, -1);
}

void WindowTest::layout() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, owner);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    QFETCH(bool, enabled);
    QFETCH(int, maxLength);
    QFETCH(int, focusRank);
    Rig rig;
    DataLoader::Form1& form = rig.Form();
    QWidget* widget = rig.Child(name.toLatin1().constData());

    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), kind);
    QWidget* ancestor = widget->parentWidget();
    while (ancestor != nullptr && (ancestor->objectName().isEmpty() || ancestor->objectName().startsWith("qt_"))) {
        ancestor = ancestor->parentWidget();
    }
    QVERIFY(ancestor != nullptr);
    QCOMPARE(ancestor->objectName(), owner);
    if (!geometry.isNull()) QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->isEnabled(), enabled);

    auto* tabs = rig.Child<QTabWidget>("tabControl1");
    QString shown;
    if (auto* label = qobject_cast<QLabel*>(widget)) shown = label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) shown = edit->text();
    if (auto* button = qobject_cast<QPushButton*>(widget)) shown = button->text();
    if (tabs->indexOf(widget) >= 0) shown = tabs->tabText(tabs->indexOf(widget));
    QCOMPARE(shown, text);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) QCOMPARE(edit->maxLength(), maxLength);
    if (name.startsWith("tabPage")) QCOMPARE(tabs->indexOf(widget), name == "tabPage1" ? 0 : 1);
    if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && name.startsWith("label") &&
                                                     name != "labelStatus") {
        QCOMPARE(label->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    }

    // Place in the window's focus chain among the window's own controls that
    // take focus (the tab bar's scroll buttons do not count).
    QStringList chain;
    for (QWidget* w = form.nextInFocusChain(); w != &form; w = w->nextInFocusChain()) {
        if (kControls.contains(w->objectName()) && w->focusPolicy() != Qt::NoFocus && !chain.contains(w->objectName())) {
            chain << w->objectName();
        }
    }
    QCOMPARE(chain.indexOf(name), focusRank);

    if (name == "labelStatus") {
        auto* status = qobject_cast<QLabel*>(widget);
        QCOMPARE(status->frameStyle(), int(QFrame::Panel | QFrame::Sunken));
        QCOMPARE(status->font().family(), QStringLiteral("Courier New"));
        QCOMPARE(status->font().pointSizeF(), 8.25);
        QCOMPARE(status->font().styleHint(), QFont::TypeWriter);
        // Whatever face stands in, its characters line up: what the user sees,
        // not the font's spacing flag, which some monospace faces lack.
        const QFontMetricsF metrics(status->font());
        for (const QChar c : QStringLiteral("W0.:")) QCOMPARE(metrics.horizontalAdvance(c), metrics.horizontalAdvance('i'));
    }
}

QTEST_MAIN(WindowTest)
#include "WindowTest.moc"
