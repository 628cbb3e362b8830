// The Win32 port's own records, kept in the bytes Serial sets aside for them.
#pragma once

#include <new>
#include <windows.h>

namespace korrin::serial {

struct Win32Line {
    OVERLAPPED readOverlapped;
    OVERLAPPED writeOverlapped;
    // For a host's wait for a reply (WaitCommEvent); its event is made at the first wait.
    OVERLAPPED waitOverlapped;
    DCB foundState;
    COMMTIMEOUTS foundTimeouts;
    bool foundStateValid;
    bool foundTimeoutsValid;
};

template <typename Bytes>
Win32Line& LineOf(Bytes& bytes) {
    static_assert(sizeof(Win32Line) <= sizeof(Bytes), "the Win32 records must fit their room in Serial");
    return *std::launder(reinterpret_cast<Win32Line*>(bytes));
}

}  // namespace korrin::serial
