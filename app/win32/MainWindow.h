// The main window on the Win32 controls: the controls, built from the control
// table, their events forwarded to the window controller, the window timers
// and the open dialog. Every decision (searching, transfers, what the status
// line says) is the controller's; this class only draws what it is told.
#pragma once

#include "WindowController.h"
#include "WindowView.h"

#include <windows.h>

#include <array>
#include <iterator>
#include <string>
#include <string_view>

class DlConfig;
class DlInterface;

namespace korrin::window::win32 {

// Each control's id is its row in kControls plus this, so a program that
// reads the window finds a control by the table's name.
inline constexpr int kFirstControlId = 100;

// A control's row in kControls by its name; -1 for none.
constexpr int ControlIndex(std::string_view name) {
    for (size_t i = 0; i < std::size(kControls); ++i) {
        if (name == kControls[i].name) return static_cast<int>(i);
    }
    return -1;
}

class MainWindow : private WindowView {
public:
    MainWindow(DlInterface& engine, DlConfig& config, HINSTANCE instance);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Creates and shows the window; false (and a note) if Windows refused.
    bool Show(int showCommand);
    // The message loop, until the window is gone.
    void Run();

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

    void InitializeComponent();
    void MeasureFont();
    int ScaleX(int x) const;
    int ScaleY(int y) const;
    HWND ControlFor(Role role) const;
    void ShowPage(int index);
    // Tab and Shift+Tab in the table's focus order, Ctrl+Tab between the pages:
    // true if the key was taken.
    bool TabKey(const MSG& msg);
    void Command(int id, int code);
    void BrowseInto(Role box, bool fileMustExist);
    std::string BoxText(Role box) const;
    bool NameCut(Role box) const;
    void OnClose();

    // WindowView
    void StartTimer(Timer timer) override;
    void StopTimer(Timer timer) override;
    void SetStatus(const std::string& text) override;
    void SetStatusTip(const std::string& tip) override;
    void SetFileControlsEnabled(bool enabled) override;
    void Note(const std::string& line) override;

    HINSTANCE instance;
    HWND form1 = nullptr;
    std::array<HWND, std::size(kControls)> controls{};
    HWND tabControl1 = nullptr;
    HWND pages[2] = {};
    HWND labelStatus = nullptr;
    HWND toolTip = nullptr;
    HFONT windowFont = nullptr;
    HFONT statusFont = nullptr;
    HBRUSH pageBrush = nullptr;
    HICON iconLarge = nullptr;
    HICON iconSmall = nullptr;
    int charWidth = kBaseCharWidth;
    int charHeight = kBaseCharHeight;
    SIZE frame{};  // the whole window's size, which never changes
    HWND focusKept = nullptr;  // while another window is active
    // The box's "cut" mark: Windows cut a paste or typing at the box's limit.
    bool cutDownload = false;
    bool cutUpload = false;
    std::string tipText;
    std::string statusText;
    bool timerPeriodHeld = false;

    WindowController controller;
};

}  // namespace korrin::window::win32
