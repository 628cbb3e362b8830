#include "ProcessKit.h"

#include "PtyKit.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace clitest {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool HasControlCharacters(const std::string& text) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    }
    return false;
}

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& tag)
    : outPath(tag + ".out"), errPath(tag + ".err") {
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

bool Child::Wait(std::chrono::milliseconds deadline) {
    if (pid <= 0) return true;
    int status = 0;
    const bool exited = testkit::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline);
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    pid = -1;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exited;
}

RunResult Child::Result() const { return {code, ReadFile(outPath), ReadFile(errPath)}; }

RunResult RunLoader(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
    Child loader(KORRIN_DL, args, "loader");
    if (!loader.Wait(deadline)) return {-1, "", "loader did not end within the deadline"};
    return loader.Result();
}

SimUnit::SimUnit(const std::vector<std::string>& args) : child(KORRIN_UNIT_SIM, args, "sim") {
    ready = testkit::WaitUntil([this] { return child.Out().find("ready on") != std::string::npos; });
}

SimUnit::~SimUnit() {
    child.Signal(SIGINT);
    child.Wait(5s);
    // The program removes its link; a missing ./COM3 would mean /dev/ttyS2.
    testkit::TempWorkDir::Hide(3);
}

}  // namespace clitest
