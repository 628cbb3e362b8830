#include "PtyKit.h"
#include "Serial.h"
#include "SerialHolders.h"
#include "SerialLineSpeed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <string>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using korrin::testkit::HolderProcess;
using korrin::testkit::PtyUnit;
using korrin::testkit::TempWorkDir;
using korrin::serial::GetLineSpeed;
using korrin::serial::SetLineSpeed;

namespace {

using korrin::testkit::OpenDescriptors;

int32_t DeviceSpeed(const PtyUnit& unit) {
    int fd = open(unit.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int32_t speed = GetLineSpeed(fd);
    close(fd);
    return speed;
}

// Whether the device's exclusive flag is set, seen from a fresh descriptor
// (an unprivileged open is refused with EBUSY exactly when it is).
bool ExclusiveFlagSet(const std::string& device) {
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY;
    int flag = 0;
    ioctl(fd, TIOCGEXCL, &flag);
    close(fd);
    return flag != 0;
}

bool OpenOn(Serial& s, int32_t port, int32_t baud = 9600) {
    s.SetPortA(port);
    s.SetBaudRate(baud);
    return s.Open();
}

class SerialOnPty : public ::testing::Test {
protected:
    TempWorkDir dir;
    PtyUnit unit{3};
    Serial serial;
};

}  // namespace

TEST(Serial, NewPortHasItsDefaultsAndIsClosed) {
    Serial s;
    EXPECT_EQ(s.GetPort(), 1);
    EXPECT_EQ(s.GetBaudRate(), 19200);
    EXPECT_FALSE(s.GetHexAsciiFlag());
    EXPECT_FALSE(s.IsOpened());
}

TEST(Serial, PortNumbersNameLinksInTheWorkingDirectoryOrTtyS) {
    TempWorkDir dir;
    PtyUnit unit(3);
    unlink("COM5");  // no entry at all: the machine's port, checked by name only

    struct Case {
        int32_t port;
        const char* path;
    } cases[] = {
        {3, "./COM3"},       // link to a device
        {1, "./COM1"},       // link that leads nowhere still names the port
        {5, "/dev/ttyS4"},   // no entry
        {10, "/dev/ttyS9"},  // numbers past 9 follow the same rule
    };
    for (const Case& c : cases) {
        char path[64];
        ASSERT_TRUE(Serial::DevicePath(c.port, path, sizeof path));
        EXPECT_STREQ(path, c.path) << "port " << c.port;
    }
    char tiny[4];
    EXPECT_FALSE(Serial::DevicePath(3, tiny, sizeof tiny));
}

TEST_F(SerialOnPty, OpenFailsCleanlyWhereNoDeviceThenSucceedsOnAPresentOne) {
    const int before = OpenDescriptors();
    EXPECT_FALSE(OpenOn(serial, 1));  // hidden: link leads nowhere
    EXPECT_FALSE(serial.IsOpened());
    EXPECT_EQ(OpenDescriptors(), before);
    serial.Close();  // nothing to close: must be harmless
    EXPECT_FALSE(serial.IsOpened());

    EXPECT_TRUE(OpenOn(serial, 3));
    EXPECT_TRUE(serial.IsOpened());
    EXPECT_EQ(OpenDescriptors(), before + 1);
}

TEST_F(SerialOnPty, APortHeldElsewhereDoesNotOpenAndLeavesNothingBehind) {
    Serial first;
    ASSERT_TRUE(OpenOn(first, 3));
    const int before = OpenDescriptors();
    EXPECT_FALSE(OpenOn(serial, 3));
    EXPECT_FALSE(serial.IsOpened());
    EXPECT_EQ(OpenDescriptors(), before);

    // Released on close: the port opens for the next user.
    first.Close();
    EXPECT_TRUE(OpenOn(serial, 3));

    // Another program's lock (not one of ours) is honoured as well.
    serial.Close();
    int other = open(unit.DevicePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(OpenOn(serial, 3));
    close(other);
    EXPECT_TRUE(OpenOn(serial, 3));
}

TEST_F(SerialOnPty, OpenOnAnOpenPortChangesNothing) {
    PtyUnit other(4);
    ASSERT_TRUE(OpenOn(serial, 3));
    serial.SetPortA(4);
    EXPECT_TRUE(serial.Open());
    EXPECT_EQ(serial.GetPort(), 4);

    serial.SendByte('x');  // still the line of COM3
    EXPECT_EQ(unit.Read(1), "x");
    EXPECT_EQ(other.Drain(), "");
}

TEST_F(SerialOnPty, ClosedPortReadsNothingAndSendsNothing) {
    unit.Write("abc");
    uint8_t data[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(serial.ReadDataWaiting(), 0);
    EXPECT_EQ(serial.ReadData(data, 8), 0);
    EXPECT_EQ(data[0], 7);
    const uint8_t out[] = {1, 2, 3};
    serial.SendData(out, 3);
    serial.SendByte(out[0]);
    EXPECT_EQ(unit.Drain(), "");
}

TEST_F(SerialOnPty, ReadsMoveOnlyWhatIsWaitingInOrder) {
    ASSERT_TRUE(OpenOn(serial, 3));
    uint8_t data[16] = {};
    std::memset(data, 0xEE, sizeof data);
    EXPECT_EQ(serial.ReadData(data, 10), 0);  // nothing waiting: untouched
    EXPECT_EQ(data[0], 0xEE);

    unit.Write("12345");
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return serial.ReadDataWaiting() == 5; }));
    EXPECT_EQ(serial.ReadData(data, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), "123");
    EXPECT_EQ(serial.ReadDataWaiting(), 2);
    EXPECT_EQ(serial.ReadData(data, 10), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 2), "45");
    EXPECT_EQ(data[2], '3');  // beyond the bytes moved nothing is written
    EXPECT_EQ(serial.ReadData(data, 0), 0);
    EXPECT_EQ(serial.ReadData(data, -1), 0);

    // A wait's count serves the step after it, never a look after a read.
    unit.Write("678");
    ASSERT_TRUE(serial.WaitForData(3, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(serial.ReadDataWaiting(), 3);
    EXPECT_EQ(serial.ReadData(data, 1), 1);
    EXPECT_EQ(serial.ReadDataWaiting(), 2);
    ASSERT_TRUE(serial.WaitForData(2, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(serial.ReadData(data, 2), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 2), "78");
    EXPECT_EQ(serial.ReadDataWaiting(), 0);
}

TEST_F(SerialOnPty, BytesCrossTheLineUnaltered) {
    // Start from a cooked line (translation, echo, flow control, signals on),
    // as a real port may be left by a previous program.
    {
        int fd = open(unit.DevicePath().c_str(), O_RDWR | O_NOCTTY);
        struct termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        t.c_iflag |= ICRNL | IXON | IXOFF | ISTRIP;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        close(fd);
    }
    ASSERT_TRUE(OpenOn(serial, 3));
    // Line ends, flow-control characters, signal characters and high bytes.
    const std::string raw("\r\n\x11\x13\x03\x1a\x7f\xff\x00\x0d", 10);
    serial.SendData(reinterpret_cast<const uint8_t*>(raw.data()), static_cast<int32_t>(raw.size()));
    EXPECT_EQ(unit.Read(raw.size()), raw);

    unit.Write(raw);
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return serial.ReadDataWaiting() == static_cast<int32_t>(raw.size()); }));
    uint8_t data[16] = {};
    ASSERT_EQ(serial.ReadData(data, 16), static_cast<int32_t>(raw.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), raw.size()), raw);
}

TEST_F(SerialOnPty, SendDataPlainAndAsHexAscii) {
    ASSERT_TRUE(OpenOn(serial, 3));
    const uint8_t bytes[] = {0x3A, 0x0F};
    serial.SendData(bytes, 2);
    EXPECT_EQ(unit.Read(2), std::string("\x3A\x0F", 2));

    serial.SetHexAsciiFlag(true);
    EXPECT_TRUE(serial.GetHexAsciiFlag());
    serial.SendData(bytes, 2);
    EXPECT_EQ(unit.Read(4), "3A0F");
    serial.SendData(bytes, 0);
    EXPECT_EQ(unit.Drain(), "");
}

TEST_F(SerialOnPty, BaudRateAppliesAtOpenAndAtOnceWhenOpen) {
    const int32_t found = DeviceSpeed(unit);
    ASSERT_NE(found, 19200);
    serial.SetBaudRate(9600);
    EXPECT_EQ(serial.GetBaudRate(), 9600);
    ASSERT_TRUE(OpenOn(serial, 3, 9600));
    EXPECT_EQ(DeviceSpeed(unit), 9600);

    serial.SetBaudRate(115200);
    EXPECT_EQ(DeviceSpeed(unit), 115200);
    serial.SetBaudRate(250000);  // not a standard rate
    EXPECT_EQ(DeviceSpeed(unit), 250000);

    serial.Close();  // the device gets back the speed it was found with
    EXPECT_EQ(DeviceSpeed(unit), found);
    serial.SetBaudRate(19200);  // closed: stored only, applied at the next open
    EXPECT_EQ(DeviceSpeed(unit), found);
    ASSERT_TRUE(serial.Open());
    EXPECT_EQ(DeviceSpeed(unit), 19200);
}

TEST_F(SerialOnPty, ARateOfZeroOrBelowDoesNotOpen) {
    const int before = OpenDescriptors();
    for (int32_t rate : {0, -9600}) {
        EXPECT_FALSE(OpenOn(serial, 3, rate)) << rate;
        EXPECT_FALSE(serial.IsOpened());
        EXPECT_EQ(OpenDescriptors(), before);
        // The flag this attempt set is cleared again: the device is free for others.
        EXPECT_FALSE(ExclusiveFlagSet(unit.DevicePath())) << rate;
    }
}

namespace {

enum class Peer { ThisProcess, Child };
enum class Holder {
    SecondDescriptor,           // a plain descriptor in this process
    SecondDescriptorExclusive,  // in this process, marked exclusive
    Child,                      // another process with the device open
    ChildLockedExclusive,       // another process, locked and marked exclusive
};

struct HeldCase {
    const char* name;
    Peer peer;
    Holder holder;
    bool held;
};

// The pty's far end is either this test (PtyUnit) or a child process; each
// keeps its own copy of the device side open, which never counts as a holder.
const HeldCase kHeldCases[] = {
    {"descriptor of the peer's own process", Peer::ThisProcess, Holder::SecondDescriptor, false},
    {"exclusive descriptor, peer here", Peer::ThisProcess, Holder::SecondDescriptorExclusive, true},
    {"child holding it, peer here", Peer::ThisProcess, Holder::Child, true},
    {"child holding it locked and exclusive, peer here", Peer::ThisProcess, Holder::ChildLockedExclusive, true},
    {"second descriptor, peer in a child", Peer::Child, Holder::SecondDescriptor, true},
    {"exclusive descriptor, peer in a child", Peer::Child, Holder::SecondDescriptorExclusive, true},
    {"child holding it, peer in another child", Peer::Child, Holder::Child, true},
    {"child holding it locked and exclusive, peer in another child", Peer::Child, Holder::ChildLockedExclusive, true},
};

}  // namespace

TEST(SerialHeld, APortThatAnotherProgramHasOpenDoesNotOpen) {
    for (const HeldCase& c : kHeldCases) {
        SCOPED_TRACE(c.name);
        TempWorkDir dir;
        std::unique_ptr<PtyUnit> unit;
        std::unique_ptr<HolderProcess> peer;
        if (c.peer == Peer::ThisProcess) {
            unit = std::make_unique<PtyUnit>(3);
        } else {
            peer = std::make_unique<HolderProcess>(HolderProcess::Holds::NewPtyAsPeer, "", 3);
            ASSERT_TRUE(peer->Ready());
        }
        const std::string device = std::filesystem::read_symlink("COM3").string();

        int second = -1;
        std::unique_ptr<HolderProcess> child;
        const bool exclusive =
            c.holder == Holder::SecondDescriptorExclusive || c.holder == Holder::ChildLockedExclusive;
        switch (c.holder) {
        case Holder::SecondDescriptor:
        case Holder::SecondDescriptorExclusive:
            second = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(second, 0);
            if (exclusive) {
                ASSERT_EQ(ioctl(second, TIOCEXCL), 0);
            }
            break;
        case Holder::Child:
            child = std::make_unique<HolderProcess>(HolderProcess::Holds::Device, device);
            ASSERT_TRUE(child->Ready());
            break;
        case Holder::ChildLockedExclusive:
            child = std::make_unique<HolderProcess>(HolderProcess::Holds::DeviceExclusive, device);
            ASSERT_TRUE(child->Ready());
            break;
        }

        Serial serial;
        const int before = korrin::testkit::OpenDescriptors();
        EXPECT_EQ(OpenOn(serial, 3), !c.held);
        EXPECT_EQ(serial.IsOpened(), !c.held);
        if (c.held) {
            EXPECT_EQ(korrin::testkit::OpenDescriptors(), before);
            // The holder's flag survives our attempt.
            if (exclusive) {
                EXPECT_TRUE(ExclusiveFlagSet(device));
            }
        }
        serial.Close();

        // Once the holder lets go, the port opens: the peer alone is no holder.
        if (second >= 0) {
            if (exclusive) ioctl(second, TIOCNXCL);
            close(second);
        }
        if (child) child->Release();
        EXPECT_TRUE(OpenOn(serial, 3));
        EXPECT_TRUE(serial.IsOpened());
    }
}

namespace {

// In a forked child with a mount namespace of its own: two devpts instances
// under a private /dev, each with its pty 0 (one number, two lines), and a
// grandchild holding one of them. What DeviceHolder says of instance a's pty,
// per holder: 0 passes, 77 cannot be set up here, else the case that failed.
int HolderAcrossDevptsInstances() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 || mkdir("/dev/a", 0755) != 0 ||
        mkdir("/dev/b", 0755) != 0 || mount("devpts", "/dev/a", "devpts", 0, "newinstance,ptmxmode=0666") != 0 ||
        mount("devpts", "/dev/b", "devpts", 0, "newinstance,ptmxmode=0666") != 0) {
        return 77;
    }
    int index[2] = {-1, -1};
    int masters[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        masters[i] = open(i == 0 ? "/dev/a/ptmx" : "/dev/b/ptmx", O_RDWR | O_NOCTTY);
        if (masters[i] < 0 || unlockpt(masters[i]) != 0 || ioctl(masters[i], TIOCGPTN, &index[i]) != 0) return 77;
    }
    if (index[0] != 0 || index[1] != 0) return 77;
    struct stat a {};
    struct stat b {};
    if (stat("/dev/a/0", &a) != 0 || stat("/dev/b/0", &b) != 0 || a.st_rdev != b.st_rdev) return 77;
    const struct {
        const char* holds;
        bool seen;
    } cases[] = {{"/dev/b/0", false}, {"/dev/a/0", true}};
    for (int c = 0; c < 2; ++c) {
        int gate[2];
        int ready[2];
        if (pipe(gate) != 0 || pipe(ready) != 0) return 77;
        const pid_t holder = fork();
        if (holder == 0) {
            close(gate[1]);
            close(ready[0]);
            close(masters[0]);  // a holder of the controlling side would be the line's peer
            close(masters[1]);
            const int fd = open(cases[c].holds, O_RDWR | O_NOCTTY);
            char byte = fd >= 0 ? 'y' : 'n';
            (void)!write(ready[1], &byte, 1);
            while (read(gate[0], &byte, 1) < 0) {
            }
            _exit(0);
        }
        close(gate[0]);
        close(ready[1]);
        char byte = 0;
        const bool held = read(ready[0], &byte, 1) == 1 && byte == 'y';
        const pid_t seen = held ? korrin::serial::DeviceHolder("/dev/a/0") : -1;
        close(gate[1]);
        close(ready[0]);
        waitpid(holder, nullptr, 0);
        if (!held) return 77;
        if (seen != (cases[c].seen ? holder : 0)) return 10 + c;
    }
    return 0;
}

}  // namespace

// A pty of another devpts instance (a container's) has the same device number
// as ours and is another line: its holder is not ours.
TEST(SerialHeld, APtyOfAnotherDevptsInstanceIsNoHolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(HolderAcrossDevptsInstances());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace with devpts instances here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: held on the other instance and taken for ours; 11: ours not seen";
}

TEST_F(SerialOnPty, AHeldPortIsNeitherWrittenNorRead) {
    HolderProcess child(HolderProcess::Holds::Device, unit.DevicePath());
    ASSERT_TRUE(child.Ready());
    unit.Write("r");
    ASSERT_FALSE(OpenOn(serial, 3));
    const uint8_t find = 'T';
    serial.SendData(&find, 1);
    uint8_t b = 0;
    EXPECT_EQ(serial.ReadData(&b, 1), 0);
    EXPECT_EQ(unit.Drain(), "");  // nothing sent into the other program's line
    // The unit's byte is still there for whoever holds the line.
    int fd = open(unit.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] {
        int waiting = 0;
        return ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 1;
    }));
    close(fd);
}

namespace {

// What the kernel keeps of a tty's settings, read independently of the port.
struct TtySettings {
    struct termios modes;
    int32_t speed;
};

TtySettings ReadSettings(const std::string& device) {
    TtySettings s{};
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &s.modes), 0);
    s.speed = GetLineSpeed(fd);
    close(fd);
    return s;
}

void ExpectSameSettings(const TtySettings& a, const TtySettings& b) {
    EXPECT_EQ(a.modes.c_iflag, b.modes.c_iflag);
    EXPECT_EQ(a.modes.c_oflag, b.modes.c_oflag);
    EXPECT_EQ(a.modes.c_cflag, b.modes.c_cflag);
    EXPECT_EQ(a.modes.c_lflag, b.modes.c_lflag);
    EXPECT_EQ(0, std::memcmp(a.modes.c_cc, b.modes.c_cc, sizeof a.modes.c_cc));
    EXPECT_EQ(a.speed, b.speed);
}

// Sets the device the way another program may have left it.
void SetFoundState(const std::string& device, bool cooked, int32_t speed) {
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    if (cooked) {
        t.c_iflag |= ICRNL | IXON | IXOFF;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 5;
    }
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    ASSERT_TRUE(SetLineSpeed(fd, speed));
    close(fd);
}

}  // namespace

TEST(SerialSettings, APortIsLeftWithTheSettingsItWasFoundWith) {
    enum class Ending { Close, Destruction, FailedOpen };
    struct Case {
        const char* name;
        bool cooked;
        int32_t speed;
        Ending ending;
    } cases[] = {
        {"cooked terminal at 4800, closed", true, 4800, Ending::Close},
        {"cooked terminal at 4800, destroyed", true, 4800, Ending::Destruction},
        {"raw line at a custom 250000, closed", false, 250000, Ending::Close},
        {"raw line at a custom 250000, destroyed", false, 250000, Ending::Destruction},
        {"cooked terminal, rate refused after the modes were set", true, 4800, Ending::FailedOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir dir;
        PtyUnit unit(3);
        SetFoundState(unit.DevicePath(), c.cooked, c.speed);
        const TtySettings found = ReadSettings(unit.DevicePath());
        {
            Serial serial;
            if (c.ending == Ending::FailedOpen) {
                EXPECT_FALSE(OpenOn(serial, 3, 0));
            } else {
                ASSERT_TRUE(OpenOn(serial, 3, 9600));
                const TtySettings open = ReadSettings(unit.DevicePath());
                EXPECT_EQ(open.speed, 9600);
                EXPECT_EQ(open.modes.c_lflag & (ICANON | ECHO | ISIG), 0u);
                serial.SetBaudRate(115200);
                serial.SendByte('T');
                EXPECT_EQ(unit.Read(1), "T");
                if (c.ending == Ending::Close) serial.Close();
            }
        }
        ExpectSameSettings(ReadSettings(unit.DevicePath()), found);
    }
}

namespace {

// Nobody reads the unit's side: fills the line from a second descriptor
// until the kernel takes no more, and returns how many bytes that took. The
// pty moves bytes on in the background, freeing room a moment after a
// refused write, so the line counts as full only once no room has appeared
// for a while.
size_t FillLine(const PtyUnit& unit) {
    int fill = open(unit.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fill, 0);
    if (fill < 0) return 0;
    const std::string chunk(1024, 'f');
    size_t filled = 0;
    // A buffer too full for a block may still take a single byte: end with single bytes.
    bool full = false;
    for (int round = 0; round < 1000 && !full; ++round) {
        ssize_t n;
        while ((n = write(fill, chunk.data(), chunk.size())) > 0) filled += static_cast<size_t>(n);
        EXPECT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
        while ((n = write(fill, chunk.data(), 1)) > 0) filled += static_cast<size_t>(n);
        struct pollfd p {fill, POLLOUT, 0};
        if (poll(&p, 1, 500) != 0) continue;
        n = write(fill, chunk.data(), 1);
        if (n > 0) filled += static_cast<size_t>(n);
        full = n < 0 && errno == EAGAIN;
    }
    EXPECT_TRUE(full);
    close(fill);
    return filled;
}

}  // namespace

TEST_F(SerialOnPty, AByteThatFindsTheBufferFullWaitsAtMostASecondThenIsDropped) {
    ASSERT_TRUE(OpenOn(serial, 3));
    const size_t filled = FillLine(unit);
    ASSERT_GT(filled, 0u);

    const auto start = std::chrono::steady_clock::now();
    serial.SendByte('Z');
    const auto waited = std::chrono::steady_clock::now() - start;
    // It waited for room rather than dropping at once, and gave up (bounds loose on purpose).
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::seconds(10));

    const std::string arrived = unit.Read(filled + 1, std::chrono::seconds(2));
    EXPECT_EQ(arrived.size(), filled);
    EXPECT_EQ(arrived.find('Z'), std::string::npos);

    // The line is not stuck: once read, the next byte goes through.
    serial.SendByte('Y');
    EXPECT_EQ(unit.Read(1), "Y");
}

// A packet is one write when the line has room for it, spelled as hex
// characters or not, and reaches the unit unchanged.
TEST_F(SerialOnPty, APacketIsOneWriteWhenTheLineHasRoom) {
    ASSERT_TRUE(OpenOn(serial, 3));
    std::vector<uint8_t> packet(300);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
    std::string raw(packet.begin(), packet.end());
    std::string spelled;
    for (uint8_t b : packet) {
        static const char digits[] = "0123456789ABCDEF";
        spelled += digits[b >> 4];
        spelled += digits[b & 15];
    }
    for (bool hex : {false, true}) {
        SCOPED_TRACE(hex ? "as hex characters" : "as bytes");
        serial.SetHexAsciiFlag(hex);
        const uint32_t before = serial.GetWriteCalls();
        serial.SendData(packet.data(), static_cast<int32_t>(packet.size()));
        // 600 hex characters go out a stack-sized stretch at a time.
        EXPECT_EQ(serial.GetWriteCalls() - before, hex ? 2u : 1u);
        EXPECT_EQ(unit.Read(hex ? spelled.size() : raw.size()), hex ? spelled : raw);
    }
}

// The device takes the packet a little at a time as the unit drains a full
// line slowly: every byte arrives, in order, behind what filled the line.
TEST_F(SerialOnPty, APacketTheDeviceTakesSlowlyArrivesWholeAndInOrder) {
    ASSERT_TRUE(OpenOn(serial, 3));
    const size_t filled = FillLine(unit);
    ASSERT_GT(filled, 0u);
    std::string packet;
    // Far more than the room a few small reads make, so it cannot go in one write.
    for (int i = 0; i < 20000; ++i) packet += static_cast<char>('A' + i % 26);

    const uint32_t before = serial.GetWriteCalls();
    std::thread sender([&] {
        serial.SendData(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<int32_t>(packet.size()));
    });
    std::string arrived;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (arrived.size() < filled + packet.size() && std::chrono::steady_clock::now() < deadline) {
        arrived += unit.Read(512, std::chrono::milliseconds(200));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sender.join();
    ASSERT_EQ(arrived.size(), filled + packet.size());
    EXPECT_EQ(arrived.substr(0, filled), std::string(filled, 'f'));
    EXPECT_EQ(arrived.substr(filled), packet);
    // It waited for room between writes rather than writing byte by byte.
    EXPECT_GT(serial.GetWriteCalls() - before, 1u);
    EXPECT_LT(serial.GetWriteCalls() - before, packet.size());
}

TEST_F(SerialOnPty, ModemLineOperationsAreHarmlessOnLinesWithoutThem) {
    serial.EnableDtrControl();  // closed: nothing
    ASSERT_TRUE(OpenOn(serial, 3));
    serial.DisableDtrControl();
    serial.DisableRtsControl();
    serial.EnableDtrControl();
    serial.EnableRtsControl();
    EXPECT_TRUE(serial.IsOpened());
    serial.SendByte('k');
    EXPECT_EQ(unit.Read(1), "k");
}

TEST_F(SerialOnPty, DestructionClosesAndReleasesThePort) {
    const int before = OpenDescriptors();
    {
        Serial s;
        ASSERT_TRUE(OpenOn(s, 3));
        EXPECT_EQ(OpenDescriptors(), before + 1);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(OpenOn(serial, 3));
}

TEST_F(SerialOnPty, AVanishedDeviceReadsNothingAndDropsWrites) {
    ASSERT_TRUE(OpenOn(serial, 3));
    unit.Hangup();
    // Each of these would hang or spin if a hung-up line were mistaken for
    // data or for a full buffer; the test's own time limit is the bound.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(serial.ReadDataWaiting(), 0);
        uint8_t b = 0;
        EXPECT_EQ(serial.ReadData(&b, 1), 0);
    }
    std::vector<uint8_t> block(4096, 'x');
    serial.SendData(block.data(), static_cast<int32_t>(block.size()));
    serial.Close();
    EXPECT_FALSE(serial.IsOpened());
}

// A line that went away is reported by whichever call meets it first, and
// only then: a live line with nothing waiting, or a byte read and written,
// is not lost. The next Open starts afresh.
TEST_F(SerialOnPty, ALostLineIsSeenByEachCallAndClearedByTheNextOpen) {
    const struct {
        const char* name;
        void (*call)(Serial&);
    } cases[] = {
        {"bytes waiting", [](Serial& s) { s.ReadDataWaiting(); }},
        {"read", [](Serial& s) {
             uint8_t b = 0;
             s.ReadData(&b, 1);
         }},
        {"write", [](Serial& s) { s.SendByte('T'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyUnit line(3);
        ASSERT_TRUE(OpenOn(serial, 3));
        EXPECT_FALSE(serial.LineLost());
        c.call(serial);
        serial.SendByte('T');
        EXPECT_EQ(line.Read(1), "T");
        line.Write("r");
        ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return serial.ReadDataWaiting() == 1; }));
        uint8_t b = 0;
        EXPECT_EQ(serial.ReadData(&b, 1), 1);
        c.call(serial);
        EXPECT_FALSE(serial.LineLost()) << "a live line is not lost";

        line.Hangup();
        c.call(serial);
        EXPECT_TRUE(serial.LineLost());
        EXPECT_TRUE(serial.LineLostError() == 0 || serial.LineLostError() == EIO) << serial.LineLostError();
        serial.Close();
        EXPECT_TRUE(serial.LineLost()) << "still readable after the close";

        PtyUnit back(3);
        ASSERT_TRUE(OpenOn(serial, 3));
        EXPECT_FALSE(serial.LineLost()) << "cleared by Open";
        serial.Close();
    }
}

TEST(Serial, TraceSinkSeesEveryByteInBothDirections) {
    TempWorkDir dir;
    PtyUnit unit(3);
    Serial serial;
    std::string seen;
    serial.SetTraceSink([](void* ctx, bool sent, uint8_t b) {
        *static_cast<std::string*>(ctx) += (sent ? '>' : '<');
        *static_cast<std::string*>(ctx) += static_cast<char>(b);
    }, &seen);
    ASSERT_TRUE(OpenOn(serial, 3));
    serial.SendByte('T');
    unit.Write("r");
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return serial.ReadDataWaiting() == 1; }));
    uint8_t b;
    serial.ReadData(&b, 1);
    EXPECT_EQ(seen, ">T<r");
}

TEST(SerialHex, ConversionsBetweenBytesAndText) {
    struct ToCase {
        uint8_t byte;
        char high, low;
    } to[] = {{0x00, '0', '0'}, {0xFF, 'F', 'F'}, {0xA5, 'A', '5'}, {0x0F, '0', 'F'}, {0x9C, '9', 'C'}};
    for (const ToCase& c : to) {
        uint8_t high = 0, low = 0;
        Serial::ToHexAscii(c.byte, &high, &low);
        EXPECT_EQ(high, c.high) << int(c.byte);
        EXPECT_EQ(low, c.low) << int(c.byte);
    }

    struct FromCase {
        char high, low;
        uint8_t byte;
    } from[] = {{'a', 'F', 0xAF}, {'G', '1', 0x01}, {'1', 'x', 0x10}, {'z', 'z', 0x00},
                {'0', '0', 0x00}, {'f', 'f', 0xFF}, {'9', 'A', 0x9A}, {'F', 'a', 0xFA}};
    for (const FromCase& c : from) {
        EXPECT_EQ(Serial::FromHexAscii(static_cast<uint8_t>(c.high), static_cast<uint8_t>(c.low)), c.byte)
            << c.high << c.low;
    }
}

TEST(SerialHex, FromHexAsciiStringKeepsUppercaseDigitsOnly) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"1a2B3", {0x12, 0xB3}},  // 'a' dropped, then pairs
        {"ABC", {0xAB}},          // odd last digit dropped
        {"", {}},
        {"xyz abc", {}},
        {"0F-F0 7e", {0x0F, 0xF0}},
    };
    for (const Case& c : cases) {
        uint8_t buf[32] = {};
        std::strcpy(reinterpret_cast<char*>(buf), c.text);
        const uint16_t n = Serial::FromHexAsciiString(buf);
        ASSERT_EQ(n, c.bytes.size()) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.bytes) << c.text;
    }
    EXPECT_EQ(Serial::FromHexAsciiString(nullptr), 0);
}

TEST(SerialHex, FromHexAsciiStringOnTextsPastSixteenBits) {
    // 70000 digits would be 35000 bytes; 140000 would be 70000, past what the
    // 16-bit count can say: production stops there instead of wrapping.
    for (size_t digits : {70000u, 140000u, 131074u}) {
        std::vector<uint8_t> text(digits + 1, '7');
        text[digits] = 0;
        const size_t expected = std::min<size_t>(digits / 2, 65535);
        EXPECT_EQ(Serial::FromHexAsciiString(text.data()), expected) << digits;
        EXPECT_EQ(text[0], 0x77);
        EXPECT_EQ(text[expected - 1], 0x77);
    }
}
