// Reads and drives korrin-data-loader.exe's window from another process, as
// the end-to-end test under Wine needs: controls are found by their names in
// the control table, through the ids the window gives them.
//   korrin-window-probe wait-status TEXT SECONDS   until the status line holds TEXT
//   korrin-window-probe text NAME                  a control's text
//   korrin-window-probe set NAME TEXT              WM_SETTEXT
//   korrin-window-probe click NAME                 BM_CLICK
//   korrin-window-probe center NAME                a control's middle on the screen: "x y"
//   korrin-window-probe state NAME                 "enabled 1|0 visible 1|0"
//   korrin-window-probe focus                      the name of the control with the focus
//   korrin-window-probe frame                      sizes, border, boxes, and a maximize tried
//   korrin-window-probe close                      WM_CLOSE, then waits for the window to go
//   korrin-window-probe post-close                 WM_CLOSE, and returns at once
// Exit status 0 when done, 1 when the window or control is missing or the wait ran out.
#include "MainWindow.h"
#include "WindowFont.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace korrin::window;

namespace {

HWND FindForm(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (HWND form = FindWindowA(nullptr, kCaption)) return form;
        Sleep(100);
    }
    return nullptr;
}

struct Search {
    int id;
    HWND found;
};

BOOL CALLBACK MatchId(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    if (GetDlgCtrlID(hwnd) != search->id) return TRUE;
    search->found = hwnd;
    return FALSE;
}

HWND FindControl(HWND form, std::string_view name) {
    const int index = win32::ControlIndex(name);
    if (index < 0) return nullptr;
    Search search{win32::kFirstControlId + index, nullptr};
    EnumChildWindows(form, MatchId, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

const char* NameOf(HWND hwnd) {
    const int id = GetDlgCtrlID(hwnd) - win32::kFirstControlId;
    if (id < 0 || id >= static_cast<int>(std::size(kControls))) return "(none)";
    return kControls[id].name;
}

// Another process's control: its text only by the message, never GetWindowText.
std::string TextOf(HWND hwnd) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return {};
    std::string text(length + 1, '\0');
    DWORD_PTR got = 0;
    SendMessageTimeoutA(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 5000,
                        &got);
    text.resize(got);
    return text;
}

SIZE ClientSize(HWND form) {
    RECT client{};
    GetClientRect(form, &client);
    return {client.right, client.bottom};
}

int Frame(HWND form) {
    const LONG style = GetWindowLongA(form, GWL_STYLE);
    const SIZE before = ClientSize(form);
    // The same font as the window's, measured the same way: the size the
    // table's 466 x 120 at 5 x 13 must have grown to.
    const SIZE units = win32::BaseUnits(win32::CreateWindowFont());
    std::printf("base-units %ldx%ld\n", units.cx, units.cy);
    std::printf("client %ldx%ld\n", before.cx, before.cy);
    std::printf("sizing-border %d maximize-box %d minimize-box %d system-menu %d\n", (style & WS_THICKFRAME) != 0,
                (style & WS_MAXIMIZEBOX) != 0, (style & WS_MINIMIZEBOX) != 0, (style & WS_SYSMENU) != 0);
    // What a drag on the lower right corner would grab.
    RECT outer{};
    GetWindowRect(form, &outer);
    DWORD_PTR hit = 0;
    SendMessageTimeoutA(form, WM_NCHITTEST, 0, MAKELPARAM(outer.right - 1, outer.bottom - 1), SMTO_ABORTIFHUNG, 5000,
                        &hit);
    std::printf("corner-grabs-size %d\n", hit == HTBOTTOMRIGHT || hit == HTSIZE);
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(form, WM_SYSCOMMAND, SC_MAXIMIZE, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
    const SIZE after = ClientSize(form);
    std::printf("after-maximize %ldx%ld\n", after.cx, after.cy);
    SendMessageTimeoutA(form, WM_SYSCOMMAND, SC_RESTORE, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: korrin-window-probe COMMAND [ARGS]\n");
        return 2;
    }
    const std::string_view command = argv[1];
    HWND form = FindForm(command == "wait-status" && argc > 3 ? std::atoi(argv[3]) : 30);
    if (form == nullptr) {
        std::printf("no window \"%s\"\n", kCaption);
        return 1;
    }
    if (command == "frame") return Frame(form);
    if (command == "post-close") {
        PostMessageA(form, WM_CLOSE, 0, 0);
        return 0;
    }
    if (command == "close") {
        PostMessageA(form, WM_CLOSE, 0, 0);
        for (int i = 0; i < 300 && IsWindow(form); ++i) Sleep(100);
        return IsWindow(form) ? 1 : 0;
    }
    if (command == "focus") {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        GetGUIThreadInfo(GetWindowThreadProcessId(form, nullptr), &info);
        std::printf("%s\n", NameOf(info.hwndFocus));
        return 0;
    }
    if (command == "wait-status" && argc > 3) {
        std::string text;
        for (int i = 0; i < std::atoi(argv[3]) * 10; ++i) {
            // Found anew each time: the window exists before its controls do.
            if (HWND status = FindControl(form, "labelStatus")) text = TextOf(status);
            if (text.find(argv[2]) != std::string::npos) {
                std::printf("%s\n", text.c_str());
                return 0;
            }
            Sleep(100);
        }
        std::printf("%s\n", text.c_str());
        return 1;
    }
    if (argc < 3) return 2;
    HWND control = FindControl(form, argv[2]);
    if (control == nullptr) {
        std::printf("no control \"%s\"\n", argv[2]);
        return 1;
    }
    if (command == "text") {
        std::printf("%s\n", TextOf(control).c_str());
        return 0;
    }
    if (command == "state") {
        std::printf("enabled %d visible %d\n", IsWindowEnabled(control) ? 1 : 0, IsWindowVisible(control) ? 1 : 0);
        return 0;
    }
    if (command == "center") {
        RECT box{};
        GetWindowRect(control, &box);
        std::printf("%ld %ld\n", (box.left + box.right) / 2, (box.top + box.bottom) / 2);
        return 0;
    }
    if (command == "click") {
        PostMessageA(control, BM_CLICK, 0, 0);
        return 0;
    }
    if (command == "set" && argc > 3) {
        DWORD_PTR ignored = 0;
        return SendMessageTimeoutA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[3]), SMTO_ABORTIFHUNG, 5000,
                                   &ignored)
                   ? 0
                   : 1;
    }
    std::fprintf(stderr, "korrin-window-probe: unknown command %s\n", argv[1]);
    return 2;
}
