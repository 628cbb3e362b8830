// Windows has no Unix users: every look-up finds none.
#pragma once
#pragma GCC system_header
#include <stddef.h>
#include <sys/types.h>

struct passwd {
    char* pw_name;
};

#ifdef __cplusplus
extern "C"
#endif
int getpwuid_r(uid_t id, struct passwd* entry, char* buffer, size_t size, struct passwd** found);
