// Windows has no Unix groups: every look-up finds none.
#pragma once
#pragma GCC system_header
#include <stddef.h>
#include <sys/types.h>

struct group {
    char* gr_name;
};

#ifdef __cplusplus
extern "C"
#endif
int getgrgid_r(gid_t id, struct group* entry, char* buffer, size_t size, struct group** found);
