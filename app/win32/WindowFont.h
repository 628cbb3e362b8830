// The font the window's controls use and its average character, by which the
// control table (made for a 5 x 13 character) is scaled.
#pragma once

#include <windows.h>

namespace korrin::window::win32 {

// Microsoft Sans Serif 8.25 pt, whose 5 x 13 character the control table was
// made for, at the system's DPI; the system's message font where that face
// is not installed (Wine), the table then grown by its character.
HFONT CreateWindowFont();
// The status line's: Courier New 8.25 pt, ANSI character set.
HFONT CreateStatusFont();
// The font's dialog base units: average character width and height.
SIZE BaseUnits(HFONT font);

}  // namespace korrin::window::win32
