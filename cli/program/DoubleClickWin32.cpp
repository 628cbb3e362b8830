/*
 * Tells a double-click from a normal start by counting the processes on the console, and after a
 * double-click explains the program and holds the window open until a key is pressed.
 */
#include "DoubleClick.h"

#include <conio.h>
#include <cstdio>
#include <windows.h>

namespace korrin::cli {

bool ExplainedToDoubleClick(int argc) {
    if (argc > 1) return false;
    // Two slots are enough: the call returns the total, and only a count of 1 matters.
    DWORD processes[2];
    DWORD mode = 0;
    // A Command Prompt shares its console with the programs it starts.
    if (GetConsoleProcessList(processes, 2) != 1 || !GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) {
        // Also taken when standard input is redirected, since a pipe or file has no console mode.
        return false;
    }
    std::printf(
        "korrin-dl is the Korrin Data Loader's command line: it runs in a Command\n"
        "Prompt or PowerShell window. Open one in the folder that should hold\n"
        "Config.txt and type:\n\n"
        "    korrin-dl find            which COM port the unit is on\n"
        "    korrin-dl --help          every command and option\n\n"
        "Press any key to close this window.\n");
    std::fflush(stdout);
    _getch();
    return true;
}

}  // namespace korrin::cli
