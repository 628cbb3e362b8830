#include "MainWindow.h"

#include "WindowFont.h"

#include <commctrl.h>
#include <commdlg.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace korrin::window::win32 {

namespace {

const char* const kFormClass = "KorrinDataLoaderForm1";
const char* const kPageClass = "KorrinDataLoaderPage";
constexpr int kIconId = 1;
constexpr UINT_PTR kFirstTimerId = 1;
constexpr UINT kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

constexpr bool TimersInEnumOrder() {
    for (size_t i = 0; i < std::size(kTimers); ++i) {
        if (static_cast<size_t>(kTimers[i].timer) != i) return false;
    }
    return true;
}
// A timer's id is its row; the rows follow the enumeration.
static_assert(TimersInEnumOrder());

bool TakesFocus(ControlKind kind) {
    return kind == ControlKind::TabControl || kind == ControlKind::TextBox || kind == ControlKind::Button;
}

// The dialog's filter list: "title (patterns)\0p1;p2\0" per row, then "\0".
std::string FilterList() {
    std::string list;
    for (const FilterRow& row : kFileFilters) {
        std::string patterns = row.patterns;
        std::replace(patterns.begin(), patterns.end(), ' ', ';');
        list += std::string(row.title) + " (" + row.patterns + ")";
        list += '\0';
        list += patterns;
        list += '\0';
    }
    list += '\0';
    return list;
}

}  // namespace

MainWindow::MainWindow(DlInterface& engine, DlConfig& config, HINSTANCE instanceHandle)
    : instance(instanceHandle), controller(engine, config, *this) {}

MainWindow::~MainWindow() {
    if (form1 != nullptr) DestroyWindow(form1);
    for (HFONT font : {windowFont, statusFont}) {
        if (font != nullptr) DeleteObject(font);
    }
    for (HICON icon : {iconLarge, iconSmall}) {
        if (icon != nullptr) DestroyIcon(icon);
    }
    if (timerPeriodHeld) timeEndPeriod(1);
}

bool MainWindow::Show(int showCommand) {
    // Windows rounds SetTimer to its scheduler tick (about 15.6 ms) unless a
    // finer one is asked for; the engine counts its waits in ticks, so a
    // coarse tick would stretch every wait by half. Held until the window goes.
    timerPeriodHeld = timeBeginPeriod(1) == TIMERR_NOERROR;

    iconLarge = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(kIconId), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    iconSmall = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(kIconId), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));

    WNDCLASSEXA formClass{};
    formClass.cbSize = sizeof formClass;
    formClass.lpfnWndProc = WindowProc;
    formClass.hInstance = instance;
    formClass.hIcon = iconLarge;
    formClass.hIconSm = iconSmall;
    formClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    formClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    formClass.lpszClassName = kFormClass;
    WNDCLASSEXA pageClass = formClass;
    pageClass.lpfnWndProc = PageProc;
    pageClass.hIcon = pageClass.hIconSm = nullptr;
    pageClass.lpszClassName = kPageClass;
    if (RegisterClassExA(&formClass) == 0 || RegisterClassExA(&pageClass) == 0) {
        Note("korrin-data-loader: the window class was refused (error " + std::to_string(GetLastError()) + ")");
        return false;
    }

    MeasureFont();
    RECT bounds{0, 0, ScaleX(kClientWidth), ScaleY(kClientHeight)};
    AdjustWindowRectEx(&bounds, kWindowStyle, FALSE, 0);
    frame = {bounds.right - bounds.left, bounds.bottom - bounds.top};
    form1 = CreateWindowExA(0, kFormClass, kCaption, kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT, frame.cx, frame.cy,
                            nullptr, nullptr, instance, this);
    if (form1 == nullptr) {
        Note("korrin-data-loader: the window was refused (error " + std::to_string(GetLastError()) + ")");
        return false;
    }
    InitializeComponent();
    // Said to the window too, not only its class: the taskbar and other
    // programs ask the window.
    SendMessageA(form1, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(iconLarge));
    SendMessageA(form1, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(iconSmall));
    ShowWindow(form1, showCommand);
    UpdateWindow(form1);
    SetFocus(tabControl1);
    // Discovery starts before the message loop can deliver a tick.
    controller.Shown();
    return true;
}

void MainWindow::MeasureFont() {
    windowFont = CreateWindowFont();
    const SIZE units = BaseUnits(windowFont);
    charWidth = units.cx;
    charHeight = units.cy;
    statusFont = CreateStatusFont();
}

int MainWindow::ScaleX(int x) const { return MulDiv(x, charWidth, kBaseCharWidth); }

int MainWindow::ScaleY(int y) const { return MulDiv(y, charHeight, kBaseCharHeight); }

void MainWindow::InitializeComponent() {
    int pageCount = 0;
    for (size_t i = 0; i < std::size(kControls); ++i) {
        const Control& control = kControls[i];
        HWND parent = form1;
        if (control.parent != nullptr) parent = controls[ControlIndex(control.parent)];
        const char* className = WC_STATICA;
        DWORD style = WS_CHILD | WS_VISIBLE;
        DWORD exStyle = 0;
        switch (control.kind) {
        case ControlKind::TabControl:
            className = WC_TABCONTROLA;
            style |= WS_TABSTOP | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
            break;
        case ControlKind::TabPage:
            className = kPageClass;
            style = WS_CHILD | WS_CLIPSIBLINGS | (pageCount == 0 ? WS_VISIBLE : 0);
            exStyle = WS_EX_CONTROLPARENT;
            break;
        case ControlKind::Label: style |= SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX; break;
        case ControlKind::TextBox:
            className = WC_EDITA;
            style |= WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL;
            exStyle = WS_EX_CLIENTEDGE;
            break;
        case ControlKind::Button:
            className = WC_BUTTONA;
            style |= WS_TABSTOP | BS_PUSHBUTTON;
            break;
        case ControlKind::StatusLabel:
            // Sunken; it notifies so that its tooltip sees the mouse, and
            // quotes file contents as written, never '&' as a mnemonic.
            style |= SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX | SS_NOTIFY;
            exStyle = WS_EX_CLIENTEDGE;
            break;
        }
        if (!control.enabledAtStart) style |= WS_DISABLED;
        HWND hwnd = CreateWindowExA(exStyle, className, control.kind == ControlKind::TabPage ? "" : control.text, style,
                                    ScaleX(control.x), ScaleY(control.y), ScaleX(control.width),
                                    ScaleY(control.height), parent,
                                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstControlId + i)), instance, this);
        controls[i] = hwnd;
        SendMessageA(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(
                                           control.kind == ControlKind::StatusLabel ? statusFont : windowFont),
                     FALSE);
        switch (control.kind) {
        case ControlKind::TabControl: tabControl1 = hwnd; break;
        case ControlKind::TabPage: {
            TCITEMA item{};
            item.mask = TCIF_TEXT;
            item.pszText = const_cast<char*>(control.text);
            SendMessageA(tabControl1, TCM_INSERTITEMA, pageCount, reinterpret_cast<LPARAM>(&item));
            pages[pageCount++] = hwnd;
            break;
        }
        case ControlKind::TextBox: SendMessageA(hwnd, EM_LIMITTEXT, kFileBoxLimit, 0); break;
        case ControlKind::StatusLabel: labelStatus = hwnd; break;
        case ControlKind::Label:
        case ControlKind::Button: break;
        }
    }
    SendMessageA(tabControl1, TCM_SETCURSEL, 0, 0);

    toolTip = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, form1, nullptr, instance,
                              nullptr);
    TTTOOLINFOA tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = form1;
    tool.uId = reinterpret_cast<UINT_PTR>(labelStatus);
    tool.lpszText = const_cast<char*>("");
    SendMessageA(toolTip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
    // The tip has one line per port: a width makes it honour line breaks.
    SendMessageA(toolTip, TTM_SETMAXTIPWIDTH, 0, ScaleX(kClientWidth));
    // Long enough to read a port per line.
    SendMessageA(toolTip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 30000);

    for (const TimerRow& row : kTimers) {
        if (row.enabledAtStart) StartTimer(row.timer);
    }
}

HWND MainWindow::ControlFor(Role role) const {
    for (size_t i = 0; i < std::size(kControls); ++i) {
        if (kControls[i].role == role) return controls[i];
    }
    return nullptr;
}

void MainWindow::ShowPage(int index) {
    for (int i = 0; i < 2; ++i) ShowWindow(pages[i], i == index ? SW_SHOW : SW_HIDE);
    // Focus left on a page now hidden would leave the keyboard nowhere.
    HWND focus = GetFocus();
    if (focus == nullptr || !IsWindowVisible(focus)) SetFocus(tabControl1);
}

bool MainWindow::TabKey(const MSG& msg) {
    if (msg.message != WM_KEYDOWN || (msg.hwnd != form1 && !IsChild(form1, msg.hwnd))) return false;
    const bool back = GetKeyState(VK_SHIFT) < 0;
    if (msg.wParam == VK_RETURN) {
        // Enter presses the button that has the focus, as Space does.
        HWND focus = GetFocus();
        for (size_t i = 0; i < std::size(kControls); ++i) {
            if (controls[i] == focus && kControls[i].kind == ControlKind::Button) {
                SendMessageA(focus, BM_CLICK, 0, 0);
                return true;
            }
        }
        return false;
    }
    if (msg.wParam != VK_TAB) return false;
    if (GetKeyState(VK_CONTROL) < 0) {
        const int count = static_cast<int>(SendMessageA(tabControl1, TCM_GETITEMCOUNT, 0, 0));
        const int now = static_cast<int>(SendMessageA(tabControl1, TCM_GETCURSEL, 0, 0));
        const int next = (now + (back ? count - 1 : 1)) % count;
        SendMessageA(tabControl1, TCM_SETCURSEL, next, 0);
        ShowPage(next);
        return true;
    }
    // The controls that take the focus, in the order of their tab indices;
    // hidden (the other page's) and disabled ones are passed over.
    std::vector<size_t> order;
    for (size_t i = 0; i < std::size(kControls); ++i) {
        if (TakesFocus(kControls[i].kind)) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](size_t a, size_t b) { return kControls[a].tabIndex < kControls[b].tabIndex; });
    std::vector<HWND> ring;
    for (size_t i : order) {
        if (IsWindowVisible(controls[i]) && IsWindowEnabled(controls[i])) ring.push_back(controls[i]);
    }
    if (ring.empty()) return true;
    const auto at = std::find(ring.begin(), ring.end(), GetFocus());
    size_t next = 0;
    if (at != ring.end()) {
        const size_t now = static_cast<size_t>(at - ring.begin());
        next = (now + (back ? ring.size() - 1 : 1)) % ring.size();
    } else if (back) {
        next = ring.size() - 1;
    }
    SetFocus(ring[next]);
    // As in a dialog: a box entered by Tab has its text selected.
    char name[16] = {};
    GetClassNameA(ring[next], name, sizeof name);
    if (lstrcmpiA(name, WC_EDITA) == 0) SendMessageA(ring[next], EM_SETSEL, 0, -1);
    return true;
}

void MainWindow::Run() {
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (TabKey(msg)) continue;
        if (form1 != nullptr && IsDialogMessageA(form1, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

LRESULT CALLBACK MainWindow::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        self->form1 = hwnd;
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcA(hwnd, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        self->form1 = nullptr;
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
    return self->Handle(message, wParam, lParam);
}

LRESULT CALLBACK MainWindow::PageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // A page only holds controls: what they say is the window's business.
    if (message == WM_COMMAND || message == WM_NOTIFY) {
        return SendMessageA(GetAncestor(hwnd, GA_ROOT), message, wParam, lParam);
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

LRESULT MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_TIMER:
        if (wParam >= kFirstTimerId && wParam < kFirstTimerId + std::size(kTimers)) {
            controller.TimerFired(kTimers[wParam - kFirstTimerId].timer);
        }
        return 0;
    case WM_COMMAND: Command(LOWORD(wParam), HIWORD(wParam)); return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->hwndFrom == tabControl1 && header->code == TCN_SELCHANGE) {
            ShowPage(static_cast<int>(SendMessageA(tabControl1, TCM_GETCURSEL, 0, 0)));
        }
        return 0;
    }
    case WM_GETMINMAXINFO: {
        // Neither a drag nor a maximize changes the size.
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        if (frame.cx != 0) {
            info->ptMinTrackSize = info->ptMaxTrackSize = info->ptMaxSize = {frame.cx, frame.cy};
        }
        return 0;
    }
    case WM_ACTIVATE:
        // The focus comes back where it was after the dialog or another program.
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus != nullptr && IsChild(form1, focus)) focusKept = focus;
        } else {
            SetFocus(focusKept != nullptr && IsWindowVisible(focusKept) && IsWindowEnabled(focusKept) ? focusKept
                                                                                                   : tabControl1);
        }
        return 0;
    case WM_CLOSE: OnClose(); return 0;
    case WM_ENDSESSION:
        // Logoff or shutdown: no one is there to answer a question.
        if (wParam) controller.Closing();
        return 0;
    case WM_DESTROY:
        for (const TimerRow& row : kTimers) StopTimer(row.timer);
        PostQuitMessage(0);
        return 0;
    default: return DefWindowProcA(form1, message, wParam, lParam);
    }
}

void MainWindow::OnClose() {
    // A half-loaded unit is the user's call, not a click's.
    if (controller.TransferRunning() &&
        MessageBoxA(form1, kCloseQuestion, kCaption, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES) {
        return;
    }
    controller.Closing();
    DestroyWindow(form1);
}

void MainWindow::Command(int id, int code) {
    const int index = id - kFirstControlId;
    if (index < 0 || index >= static_cast<int>(std::size(kControls))) return;
    HWND control = controls[index];
    const Role role = kControls[index].role;
    if (role == Role::DownloadFile || role == Role::UploadFile) {
        bool& cut = role == Role::DownloadFile ? cutDownload : cutUpload;
        // Windows cut what was typed or pasted at the box's limit and says so;
        // the name left would be another file's, so Transfer refuses it.
        if (code == EN_MAXTEXT) cut = true;
        if (code == EN_CHANGE && GetWindowTextLengthA(control) < kFileBoxLimit) cut = false;
        return;
    }
    // A click that reaches a disabled button (BM_CLICK from another program)
    // does nothing, as the user's click cannot.
    if (code != BN_CLICKED || !IsWindowEnabled(control)) return;
    switch (role) {
    case Role::BrowseDownload: BrowseInto(Role::DownloadFile, true); return;
    case Role::BrowseUpload: BrowseInto(Role::UploadFile, false); return;
    case Role::Download: controller.DownloadPressed(BoxText(Role::DownloadFile), NameCut(Role::DownloadFile)); return;
    case Role::Upload: controller.UploadPressed(BoxText(Role::UploadFile), NameCut(Role::UploadFile)); return;
    default: return;
    }
}

std::string MainWindow::BoxText(Role box) const {
    HWND control = ControlFor(box);
    std::string text(static_cast<size_t>(GetWindowTextLengthA(control)) + 1, '\0');
    text.resize(static_cast<size_t>(GetWindowTextA(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

bool MainWindow::NameCut(Role box) const {
    const int length = GetWindowTextLengthA(ControlFor(box));
    // WM_SETTEXT (from the dialog's choice, or another program) is not held
    // to the limit: a longer name is refused as a cut one would be.
    return length > kFileBoxLimit || ((box == Role::DownloadFile ? cutDownload : cutUpload) && length >= kFileBoxLimit);
}

void MainWindow::BrowseInto(Role box, bool fileMustExist) {
    static const std::string filters = FilterList();
    // Shared by both pages, as one dialog is: the kind of file last chosen.
    static DWORD filterIndex = 1;
    // The dialog opens on the name in the box, or on none.
    std::vector<char> name(32768, '\0');
    const std::string now = BoxText(box);
    if (now.size() < name.size()) std::copy(now.begin(), now.end(), name.begin());
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = form1;
    dialog.lpstrFilter = filters.c_str();
    dialog.nFilterIndex = filterIndex;
    dialog.lpstrFile = name.data();
    dialog.nMaxFile = static_cast<DWORD>(name.size());
    // The settings file and relative names stay where the window was started.
    // The download page sends an existing file; the upload page may name a
    // new file, replaced without a question if it exists.
    dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR |
                   (fileMustExist ? OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST : 0);
    if (!GetOpenFileNameA(&dialog)) return;
    filterIndex = dialog.nFilterIndex;
    HWND control = ControlFor(box);
    SetWindowTextA(control, name.data());
    (box == Role::DownloadFile ? cutDownload : cutUpload) = false;
}

void MainWindow::StartTimer(Timer timer) {
    const auto row = static_cast<size_t>(timer);
    SetTimer(form1, kFirstTimerId + row, static_cast<UINT>(kTimers[row].periodMs), nullptr);
}

void MainWindow::StopTimer(Timer timer) { KillTimer(form1, kFirstTimerId + static_cast<size_t>(timer)); }

void MainWindow::SetStatus(const std::string& text) {
    // Set only when it changes: the refresh would redraw it four times a second.
    if (text == statusText) return;
    statusText = text;
    SetWindowTextA(labelStatus, text.c_str());
}

void MainWindow::SetStatusTip(const std::string& tip) {
    tipText = tip;
    TTTOOLINFOA tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = form1;
    tool.uId = reinterpret_cast<UINT_PTR>(labelStatus);
    tool.lpszText = tipText.data();
    SendMessageA(toolTip, TTM_UPDATETIPTEXTA, 0, reinterpret_cast<LPARAM>(&tool));
}

void MainWindow::SetFileControlsEnabled(bool enabled) {
    HWND focus = GetFocus();
    bool focusLost = false;
    for (Role role : {Role::DownloadFile, Role::BrowseDownload, Role::Download, Role::UploadFile, Role::BrowseUpload,
                      Role::Upload}) {
        HWND control = ControlFor(role);
        if (!enabled && control == focus) focusLost = true;
        EnableWindow(control, enabled);
    }
    // A disabled control keeps no focus, and the keyboard would reach nothing.
    if (focusLost) SetFocus(tabControl1);
}

void MainWindow::Note(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    OutputDebugStringA((line + "\n").c_str());
}

}  // namespace korrin::window::win32
