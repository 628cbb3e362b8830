// korrin-dl.exe opened from Explorer: a console window of its own that would
// close as soon as the program ends.
#pragma once

namespace korrin::cli {

#ifdef _WIN32
// True when started without arguments in a console no other program shares
// (a double-click): it has said what it is and waited for a key.
bool ExplainedToDoubleClick(int argc);
#else
inline bool ExplainedToDoubleClick(int) { return false; }
#endif

}  // namespace korrin::cli
