// The machine's port table: numbers given to a device list and a remembered
// file on a given day, what is written back, and two writers at once.
#include "PortTable.h"
#include "PtyKit.h"

#include "Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using korrin::serial::DaysFromCivil;
using korrin::serial::ParseRememberedPorts;
using korrin::serial::PortOrigin;
using korrin::serial::PortTable;
using korrin::serial::RememberedPort;
using korrin::serial::ResolvePortTable;
using korrin::serial::SerialDevice;
using korrin::testkit::ReadFile;
using korrin::testkit::TempWorkDir;
using korrin::testkit::WriteFile;

namespace {

const int64_t kToday = DaysFromCivil(2026, 12, 14);

// "ttyS0" a UART, "ttyS1?" a placeholder, "ttyUSB0=by-id/X" an adapter
// known as X, "ttyUSB0" an adapter with no /dev/serial name.
std::vector<SerialDevice> Devices(const std::vector<std::string>& specs) {
    std::vector<SerialDevice> devices;
    for (std::string spec : specs) {
        SerialDevice d;
        if (spec.back() == '?') {
            d.placeholder = true;
            spec.pop_back();
        }
        const size_t eq = spec.find('=');
        const std::string name = spec.substr(0, eq);
        d.devNode = "/dev/" + name;
        if (eq != std::string::npos) d.identity = spec.substr(eq + 1);
        if (name.rfind("ttyS", 0) == 0 && !d.placeholder) d.uartIndex = std::stoi(name.substr(4));
        devices.push_back(d);
    }
    return devices;
}

// "1U:ttyS0 2R:ttyUSB0": number, origin (Uart, Remembered, This run only), device.
std::string Numbers(const PortTable& table) {
    std::string out;
    for (int n = 1; n <= 9; ++n) {
        const auto& port = table.ports[n - 1];
        if (port.origin == PortOrigin::None) continue;
        const char origin = port.origin == PortOrigin::Uart ? 'U' : port.origin == PortOrigin::Remembered ? 'R' : 'T';
        out += (out.empty() ? "" : " ") + std::to_string(n) + origin + ":" + port.devNode.substr(5);
    }
    return out;
}

// The file's lines that are not comments.
std::string Entries(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text[start] != '#') out += text.substr(start, end - start + 1);
        start = end + 1;
    }
    return out;
}

constexpr const char* kAbsent = "(no file)";
constexpr const char* kUnchanged = "(unchanged)";

std::string NineTaken() {
    std::string text;
    for (int n = 1; n <= 9; ++n) {
        // Number 4 has been absent longest; 2 as long, but it is plugged in.
        const int day = n == 4 || n == 2 ? 1 : 10 + n;
        text += std::to_string(n) + " 2026-11-" + (day < 10 ? "0" : "") + std::to_string(day) + " by-id/A" +
                std::to_string(n) + "\n";
    }
    return text;
}

struct Case {
    const char* name;
    std::vector<std::string> devices;
    std::string fileBefore;  // kAbsent: no file
    std::string numbers;
    std::string fileAfter;   // entries only; kUnchanged: same file, not rewritten
    std::string note;        // a part of the note; empty: no note
    bool folderBlocked = false;
};

TEST(PortTable, NumbersFromDevicesFileAndDay) {
    const std::string twoSameProduct = "ttyUSB0=by-id/usb-FTDI_FT232R_USB_UART_A10K3ABC-if00-port0";
    const std::string nine = NineTaken();
    const std::vector<Case> cases = {
        {"first adapter beside a real ttyS0", {"ttyS0", "ttyUSB0=by-id/usb-FTDI_A1"}, kAbsent,
         "1U:ttyS0 2R:ttyUSB0", "2 2026-12-14 by-id/usb-FTDI_A1\n", ""},
        {"placeholder ttyS numbers are free", {"ttyS0", "ttyS1?", "ttyS2?", "ttyS3?", "ttyUSB0=by-id/A"}, kAbsent,
         "1U:ttyS0 2R:ttyUSB0", "2 2026-12-14 by-id/A\n", ""},
        {"an unplugged adapter keeps its number held", {"ttyS0", "ttyUSB0=by-id/B"}, "2 2026-12-01 by-id/A\n",
         "1U:ttyS0 3R:ttyUSB0", "2 2026-12-01 by-id/A\n3 2026-12-14 by-id/B\n", ""},
        {"same adapter back keeps its number, a second takes the next",
         {"ttyS0", "ttyUSB0=by-id/B", "ttyUSB1=by-id/A"}, "2 2026-12-01 by-id/A\n", "1U:ttyS0 2R:ttyUSB1 3R:ttyUSB0",
         "2 2026-12-14 by-id/A\n3 2026-12-14 by-id/B\n", ""},
        {"same maker and product, different serial numbers",
         {twoSameProduct, "ttyUSB1=by-id/usb-FTDI_FT232R_USB_UART_A10K3ABD-if00-port0"}, kAbsent,
         "1R:ttyUSB0 2R:ttyUSB1",
         "1 2026-12-14 by-id/usb-FTDI_FT232R_USB_UART_A10K3ABC-if00-port0\n"
         "2 2026-12-14 by-id/usb-FTDI_FT232R_USB_UART_A10K3ABD-if00-port0\n",
         ""},
        {"no serial number: known by its by-path name", {"ttyACM0=by-path/pci-0000:00:14.0-usb-0:2:1.0"}, kAbsent,
         "1R:ttyACM0", "1 2026-12-14 by-path/pci-0000:00:14.0-usb-0:2:1.0\n", ""},
        {"no /dev/serial name: a number for this run only", {"ttyUSB0"}, kAbsent, "1T:ttyUSB0", kAbsent, ""},
        {"seen today already: the file is not written", {"ttyUSB0=by-id/A"}, "5 2026-12-14 by-id/A\n", "5R:ttyUSB0",
         kUnchanged, ""},
        {"seen again on a later day: the day is kept", {"ttyUSB0=by-id/A"}, "5 2026-12-01 by-id/A\n", "5R:ttyUSB0",
         "5 2026-12-14 by-id/A\n", ""},
        {"all nine taken: the one absent longest gives its number up", {"ttyUSB0=by-id/A2", "ttyUSB1=by-id/NEW"},
         nine, "2R:ttyUSB0 4R:ttyUSB1",
         "1 2026-11-11 by-id/A1\n2 2026-12-14 by-id/A2\n3 2026-11-13 by-id/A3\n4 2026-12-14 by-id/NEW\n"
         "5 2026-11-15 by-id/A5\n6 2026-11-16 by-id/A6\n7 2026-11-17 by-id/A7\n8 2026-11-18 by-id/A8\n"
         "9 2026-11-19 by-id/A9\n",
         ""},
        {"nine present at once: a tenth gets no number",
         {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyS5", "ttyS6", "ttyS7", "ttyS8", "ttyUSB0=by-id/A"}, kAbsent,
         "1U:ttyS0 2U:ttyS1 3U:ttyS2 4U:ttyS3 5U:ttyS4 6U:ttyS5 7U:ttyS6 8U:ttyS7 9U:ttyS8", kAbsent, ""},
        {"a damaged file is left as it is", {"ttyUSB0=by-id/A"}, "# mine\n3 yesterday by-id/A\n", "1T:ttyUSB0",
         kUnchanged, "line 2: not"},
        {"a number given twice is a damaged file", {"ttyUSB0=by-id/C"},
         "1 2026-12-01 by-id/A\n1 2026-12-02 by-id/B\n", "1T:ttyUSB0", kUnchanged, "line 2: number 1 is given twice"},
        {"an unwritable folder: numbers for this run only", {"ttyUSB0=by-id/A"}, kAbsent, "1T:ttyUSB0", kAbsent,
         "cannot make", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir dir;
        std::string folder = dir.Path() + "/state/korrin-data-loader";
        if (c.folderBlocked) {
            WriteFile("state", "a file where the folder would be");
            folder = dir.Path() + "/state/korrin-data-loader";
        } else {
            fs::create_directories(folder);
        }
        const std::string file = folder + "/ports.txt";
        if (c.fileBefore != kAbsent) WriteFile(file, c.fileBefore);
        struct stat before {};
        stat(file.c_str(), &before);

        const PortTable table = ResolvePortTable(Devices(c.devices), folder, kToday);

        EXPECT_EQ(Numbers(table), c.numbers);
        struct stat after {};
        const bool exists = stat(file.c_str(), &after) == 0;
        if (c.fileAfter == kAbsent) {
            EXPECT_FALSE(exists);
        } else if (c.fileAfter == kUnchanged) {
            EXPECT_EQ(ReadFile(file), c.fileBefore);
            EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
        } else {
            const std::string text = ReadFile(file);
            EXPECT_EQ(Entries(text), c.fileAfter);
            EXPECT_NE(text.find("# "), std::string::npos) << "no comment saying what the file is";
            std::vector<RememberedPort> reread;
            std::string error;
            EXPECT_TRUE(ParseRememberedPorts(text, reread, error)) << error;
        }
        if (c.note.empty()) {
            EXPECT_EQ(table.note, "");
        } else {
            EXPECT_NE(table.note.find(c.note), std::string::npos) << table.note;
            EXPECT_NE(table.note.find("this run only"), std::string::npos) << table.note;
        }
        // No temporary file is left behind.
        if (fs::is_directory(folder)) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(name == "ports.txt" || name == "ports.lock") << name;
            }
        }
    }
}

// Eight loaders each meeting a new adapter at the same moment: every one of
// them ends up in the file with a number of its own.
TEST(PortTable, TwoWritersAtOnceLoseNoEntry) {
    constexpr int kWriters = 8;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        TempWorkDir dir;
        const std::string folder = dir.Path() + "/state";
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int w = 0; w < kWriters; ++w) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(gate[1]);
                char c;
                while (read(gate[0], &c, 1) < 0) {
                }
                const auto table =
                    ResolvePortTable(Devices({"ttyUSB" + std::to_string(w) + "=by-id/W" + std::to_string(w)}), folder,
                                     kToday);
                _exit(table.note.empty() ? 0 : 1);
            }
            children.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);  // every child's read returns at once
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::vector<RememberedPort> remembered;
        std::string error;
        ASSERT_TRUE(ParseRememberedPorts(ReadFile(folder + "/ports.txt"), remembered, error)) << error;
        ASSERT_EQ(remembered.size(), static_cast<size_t>(kWriters)) << ReadFile(folder + "/ports.txt");
    }
}

}  // namespace
