/*
 * Sets, reads back, saves and restores a tty's line settings through the kernel's termios2 ioctls.
 * Setting a speed is a read, change, write and read again, so modes other than the speed stay as
 * they were and success rests on what the driver reports. No state is kept here: a saved record
 * lives with the caller and must be filled before the speed changes if the old settings are to
 * come back.
 */
#include "SerialLineSpeed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cstring>
#include <sys/ioctl.h>

namespace korrin::serial {

namespace {

struct RateCode {
    int32_t rate;
    unsigned code;
};

constexpr RateCode kStandardRates[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},
    {150, B150},       {200, B200},       {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// A rate outside the table, such as 250000, gets BOTHER, which makes the kernel take the speed
// from c_ispeed and c_ospeed.
unsigned CodeFor(int32_t rate) {
    for (const RateCode& r : kStandardRates) {
        if (r.rate == rate) return r.code;
    }
    return BOTHER;
}

}  // namespace

bool SetLineSpeed(int fd, int32_t rate) {
    if (rate <= 0) return false;
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    const unsigned code = CodeFor(rate);
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));  // input speed follows output
    t.c_cflag |= code;
    t.c_ispeed = static_cast<speed_t>(rate);
    t.c_ospeed = static_cast<speed_t>(rate);
    if (ioctl(fd, TCSETS2, &t) != 0) return false;

    // TCSETS2 succeeds even when the driver substitutes another rate.
    struct termios2 back {};
    if (ioctl(fd, TCGETS2, &back) != 0) return false;
    if ((back.c_cflag & CBAUD) != code) return false;
    if (code == BOTHER) {
        // A UART divisor rarely hits an odd rate exactly; 2 % keeps 8N1 framing.
        const long long got = back.c_ospeed;
        const long long diff = got > rate ? got - rate : rate - got;
        // For 250000 a difference of 5000 still passes (5000 * 50 = 250000) and 5001 fails; long
        // long keeps the product from overflowing.
        if (diff * 50 > rate) return false;
    }
    return true;
}

int32_t GetLineSpeed(int fd) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    return static_cast<int32_t>(t.c_ospeed);
}

static_assert(sizeof(termios2) <= sizeof(LineSettings::bytes), "termios2 must fit the saved record");

bool SaveLineSettings(int fd, LineSettings& saved) {
    struct termios2 t {};
    // A failed read marks the record invalid and leaves its bytes untouched, so
    // RestoreLineSettings refuses it.
    saved.valid = ioctl(fd, TCGETS2, &t) == 0;
    if (saved.valid) std::memcpy(saved.bytes, &t, sizeof t);
    return saved.valid;
}

bool RestoreLineSettings(int fd, const LineSettings& saved) {
    if (!saved.valid) return false;
    struct termios2 t;
    std::memcpy(&t, saved.bytes, sizeof t);
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace korrin::serial
