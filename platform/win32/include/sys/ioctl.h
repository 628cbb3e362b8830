// The terminal's width (GetConsoleScreenBufferInfo) and the names of the modem lines.
#pragma once
#pragma GCC system_header

struct winsize {
    unsigned short ws_row;
    unsigned short ws_col;
    unsigned short ws_xpixel;
    unsigned short ws_ypixel;
};

#define TIOCGWINSZ 0x5413
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004

#ifdef __cplusplus
extern "C"
#endif
int ioctl(int fd, unsigned long request, ...);
