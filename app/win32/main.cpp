// The program on Windows: the engine and the settings live for the whole
// run. Both are constructed before WinMain, the engine first, so ./Config.txt
// is read and rewritten before any window exists; they are destroyed in
// reverse order after WinMain returns, which closes a transfer file still
// open and the port.
#include "DlConfig.h"
#include "DlInterface.h"
#include "MainWindow.h"

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

static DlInterface dlInterface;
static DlConfig dlConfig;

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    // The open dialog's shell views want a single-threaded apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    INITCOMMONCONTROLSEX classes{};
    classes.dwSize = sizeof classes;
    classes.dwICC = ICC_TAB_CLASSES | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES;
    InitCommonControlsEx(&classes);
    {
        korrin::window::win32::MainWindow form1(dlInterface, dlConfig, instance);
        if (form1.Show(showCommand)) form1.Run();
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return 0;
}
