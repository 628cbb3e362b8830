#include "ChildProcess.h"

#include "PtyKit.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korrin::testkit {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& tag)
    : started(std::chrono::steady_clock::now()), outPath(tag + ".out"), errPath(tag + ".err") {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
}

Child::~Child() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void Child::Signal(int sig) {
    if (pid > 0) kill(pid, sig);
}

ChildEnding Child::Wait(std::chrono::milliseconds deadline) {
    ChildEnding ending;
    if (pid <= 0) return ending;
    int status = 0;
    struct rusage usage {};
    ending.ended = WaitUntil([&] { return wait4(pid, &status, WNOHANG, &usage) == pid; }, deadline);
    if (!ending.ended) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
    }
    pid = -1;
    ending.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ending.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    ending.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ending.out = Out();
    ending.err = Err();
    return ending;
}

}  // namespace korrin::testkit
