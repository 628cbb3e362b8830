// The font the window's controls use and its average character, by which the
// control table (made for a 5 x 13 character) is scaled.
#pragma once

#include <windows.h>

namespace korrin::window::win32 {

// The design's toolkit font, Microsoft Sans Serif 8.25 pt, at the system's
// DPI; the system's message font where that face is not installed (Wine).
HFONT CreateWindowFont();
// The font's dialog base units: average character width and height.
SIZE BaseUnits(HFONT font);

}  // namespace korrin::window::win32
