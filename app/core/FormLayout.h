// The main window's controls as data: what each is, where it sits, its text,
// its place in the focus order and its limits. Both faces (Qt, Win32) build
// the window from this one table; positions are pixels in the parent's
// client area, for a window font whose average character is 5 x 13.
#pragma once

#include <cstdint>

namespace korrin::window {

enum class ControlKind { TabControl, TabPage, Label, TextBox, Button, StatusLabel };

// The controls a face must tell the controller about, by role.
enum class Role {
    None,
    DownloadFile, BrowseDownload, Download,
    UploadFile, BrowseUpload, Upload,
    Status,
};

struct Control {
    const char* name;    // the object's name, as the tests find it
    ControlKind kind;
    const char* parent;  // nullptr: the window
    const char* text;
    int x, y, width, height;
    int tabIndex;        // only the order counts
    bool enabledAtStart;
    Role role;
};

inline constexpr const char* kCaption = "Korrin Data Loader";
inline constexpr const char* kWindowName = "Form1";
inline constexpr int kClientWidth = 466;
inline constexpr int kClientHeight = 120;
// The character size the layout was made for; a face with another system
// font scales by its own over this one.
inline constexpr int kBaseCharWidth = 5;
inline constexpr int kBaseCharHeight = 13;
// The longest name a file box takes: the engine's naming rule copies no more.
inline constexpr int kFileBoxLimit = 500;
inline constexpr const char* kStatusFont = "Courier New";
inline constexpr double kStatusFontPoints = 8.25;
// Asked when the window is closed while a transfer runs.
inline constexpr const char* kCloseQuestion =
    "A transfer is running. Stop it and close the window?\n"
    "The unit will hold only part of the records.";

// The tab control and the status label are 6 pixels wider than the window;
// their right edges are cut off. Nothing may be touched until the remote
// unit has been found.
inline constexpr Control kControls[] = {
    {"tabControl1", ControlKind::TabControl, nullptr, "", 0, 0, 472, 104, 0, true, Role::None},
    {"tabPage1", ControlKind::TabPage, "tabControl1", "Transfer Data to Remote", 4, 22, 464, 78, 0, true, Role::None},
    {"label1", ControlKind::Label, "tabPage1", "File:", 8, 8, 32, 16, 4, true, Role::None},
    {"textBoxDownloadFile", ControlKind::TextBox, "tabPage1", "", 40, 8, 408, 20, 9, false, Role::DownloadFile},
    {"buttonBrowseDownloadFile", ControlKind::Button, "tabPage1", "Browse", 40, 40, 200, 24, 17, false,
     Role::BrowseDownload},
    {"buttonDownload", ControlKind::Button, "tabPage1", "Transfer", 248, 40, 200, 24, 21, false, Role::Download},
    {"tabPage2", ControlKind::TabPage, "tabControl1", "Transfer Data to PC", 4, 22, 464, 78, 1, true, Role::None},
    {"label2", ControlKind::Label, "tabPage2", "File:", 8, 8, 32, 16, 25, true, Role::None},
    {"textBoxUploadFile", ControlKind::TextBox, "tabPage2", "", 40, 8, 408, 20, 26, false, Role::UploadFile},
    {"buttonBrowseUploadFile", ControlKind::Button, "tabPage2", "Browse", 40, 40, 200, 24, 27, false,
     Role::BrowseUpload},
    {"buttonUpload", ControlKind::Button, "tabPage2", "Transfer", 248, 40, 200, 24, 28, false, Role::Upload},
    {"labelStatus", ControlKind::StatusLabel, nullptr, "", 0, 104, 472, 16, 23, true, Role::Status},
};

// The four window timers, by the names the design gives them.
enum class Timer { InterfaceInit, Form1Update, Download, Upload };
struct TimerRow {
    Timer timer;
    const char* name;
    int periodMs;
    bool enabledAtStart;
};
inline constexpr TimerRow kTimers[] = {
    {Timer::InterfaceInit, "InterfaceInitTimer", 10, false},
    {Timer::Form1Update, "Form1UpdateTimer", 250, true},
    {Timer::Download, "DownloadTimer", 10, false},
    {Timer::Upload, "UploadTimer", 10, false},
};

// The file dialog's choices, shared by both pages. "*" is every file ("*.*"
// would hide names without a dot).
struct FilterRow {
    const char* title;
    const char* patterns;  // space-separated
};
inline constexpr FilterRow kFileFilters[] = {
    {"Record files", "*.txt"},
    {"Firmware files", "*.hex *.ihex *.srec *.s19 *.s28 *.s37 *.bin"},
    {"All files", "*"},
};

}  // namespace korrin::window
