// The POSIX calls that the command line, the settings and the record files
// make, on the Windows C runtime: what mingw-w64 lacks is declared here and
// done with the Windows call that has the same effect (PosixOnWindows.cpp).
// Included ahead of every source of the Windows build.
#pragma once
#pragma GCC system_header

// gmtime_r and localtime_r from <time.h>.
#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#endif

#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Opening never waits and never takes a controlling terminal on Windows.
#define O_NONBLOCK 0
#define O_NOCTTY 0
#define O_NOFOLLOW 0
#define O_DIRECTORY 0
#define O_CLOEXEC _O_NOINHERIT

// One thread reads a stream: no lock per byte.
#define getc_unlocked _getc_nolock

#define F_GETFL 3
#define F_SETFL 4

#define POSIX_FADV_WILLNEED 3

// No symbolic links: every entry is what it is.
#define S_ISLNK(mode) 0
#define S_ISSOCK(mode) 0

#ifndef PATH_MAX
#define PATH_MAX 260
#endif

typedef short uid_t;  // as the C runtime's struct stat has them
typedef short gid_t;
#ifndef _POSIX
typedef _sigset_t sigset_t;
#endif

#ifdef __cplusplus
extern "C" {
#endif

int fcntl(int fd, int command, ...);
// FlushFileBuffers on the file's handle.
int fsync(int fd);
int lstat(const char* path, struct stat* status);
ssize_t readlink(const char* path, char* buffer, size_t size);
int fchmod(int fd, mode_t mode);
char* realpath(const char* path, char* resolved);
char* mkdtemp(char* pattern);
int mkstemps(char* pattern, int suffixLength);
// One user, who owns every file.
uid_t geteuid(void);
gid_t getegid(void);
int fchown(int fd, uid_t owner, gid_t group);
// Reads at offset and leaves the file's own position where it was.
ssize_t pread(int fd, void* buffer, size_t count, off_t offset);
// Windows' cache manager reads ahead of a sequential reader by itself: no hint to give.
int posix_fadvise(int fd, off_t offset, off_t length, int advice);

// Signals Windows does not send: handlers for them are refused (EINVAL) and never run.
#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SIGPIPE
#define SIGPIPE 13
#endif
#ifndef SA_RESTART
#define SA_RESTART 0x10000000
#endif

struct sigaction {
    void (*sa_handler)(int);
    sigset_t sa_mask;
    int sa_flags;
};
int sigemptyset(sigset_t* set);
// SIGINT is Ctrl-C and Ctrl-Break, SIGTERM the console closing, both through
// SetConsoleCtrlHandler.
int sigaction(int signal, const struct sigaction* action, struct sigaction* old);

#ifdef __cplusplus
}
#endif
