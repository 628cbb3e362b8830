// A fine timer: PR_SET_TIMERSLACK asks for timeBeginPeriod(1), so a 10 ms
// sleep lasts 10 ms, not the default 15.6 ms clock step.
#pragma once
#pragma GCC system_header

#define PR_SET_TIMERSLACK 29

#ifdef __cplusplus
extern "C"
#endif
int prctl(int option, ...);
