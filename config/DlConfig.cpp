// The settings record and its file. The file is opened only for the moment of
// one read or one write; reading never needs write access, so a
// write-protected Config.txt is still honoured.
//
// The file is ours, and may be rewritten, only when it reads as a version-1
// settings file: after an optional UTF-8 byte order mark, its first line
// starts with the number 1 and its second line, if there is one, starts with
// the baud rate. "Starts with a number" means optional blanks, an optional
// sign and decimal digits that fit 32 bits; the rest of the line is ignored
// ("19200 baud"), CR LF line ends included. A file that ends after the first
// line gives 9600. An empty file (or one holding only the mark) is ours too:
// it holds nothing to lose and is what an interrupted write leaves. Anything
// else (another program's file, version 2, a rate line without a number, a
// folder or device of that name) is left untouched and the defaults are
// used. A file that cannot be opened or read (held by another program, not
// ours to read, a disk error) is told apart: its settings are not known.
#include "DlConfig.h"

#include "FileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kConfigVersion = 1;
constexpr int kLineSize = 100;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

enum class LineRead { None, Unended, Ended };

// Keeps at most kLineSize - 2 characters of a line, as the old 99-byte fgets
// did, and discards the rest of an over-long line, so the next read starts on
// the next line.
LineRead ReadLine(FILE* file, char (&line)[kLineSize], size_t& length) {
    length = 0;
    int c = 0;
    bool any = false;
    while ((c = getc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (length < kLineSize - 2) line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    if (!any) return LineRead::None;
    return c == '\n' ? LineRead::Ended : LineRead::Unended;
}

bool LeadingNumber(const char* text, int32_t& value) {
    while (*text == ' ' || *text == '\t') ++text;
    const char* digits = text + (*text == '+' || *text == '-' ? 1 : 0);
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    const long long number = strtoll(text, nullptr, 10);
    if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return false;
    value = static_cast<int32_t>(number);
    return true;
}

// Reads ./Config.txt into record (the defaults unless it is a settings file);
// error is the errno of a file that could not be opened or read.
DlConfig::FileState ReadSettings(ConfigDataStruct& record, const ConfigDataStruct& defaults, int& error) {
    record = defaults;
    error = 0;
    // Non-blocking, so a FIFO of that name cannot hang the start.
    const int fd = open(kDlConfigFileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return DlConfig::FileState::Missing;
        // Held by another program, not ours to read, a disk error: what it
        // holds is not known, so it is neither ours nor foreign.
        error = errno;
        // Windows refuses to open a folder at all; Linux opens it and finds it is no file.
        struct stat folder {};
        if (stat(kDlConfigFileName, &folder) == 0 && S_ISDIR(folder.st_mode)) return DlConfig::FileState::Foreign;
        return DlConfig::FileState::Unreadable;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return DlConfig::FileState::Foreign;
    }
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        return DlConfig::FileState::Foreign;
    }

    DlConfig::FileState state = DlConfig::FileState::Foreign;
    ConfigDataStruct read = defaults;
    char line[kLineSize] = {};
    size_t length = 0;
    const LineRead first = ReadLine(file, line, length);
    const char* text = line;
    if (length >= 3 && strncmp(text, kByteOrderMark, 3) == 0) {
        text += 3;
        length -= 3;
    }
    // Empty means no byte at all: a NUL is content, not the end of the line.
    if (first == LineRead::None || (first == LineRead::Unended && length == 0)) {
        state = DlConfig::FileState::Settings;  // empty
    } else if (LeadingNumber(text, read.configVersion) && read.configVersion == kConfigVersion) {
        if (ReadLine(file, line, length) == LineRead::None) {
            state = DlConfig::FileState::Settings;  // one line: the default rate
        } else if (LeadingNumber(line, read.dataLoaderBaudRate)) {
            state = DlConfig::FileState::Settings;
            record = read;
        }
    }
    // A file we could not read to the end is not known to be ours.
    if (ferror(file)) {
        error = errno;
        state = DlConfig::FileState::Unreadable;
        record = defaults;
    }
    fclose(file);
    return state;
}

}  // namespace

const ConfigDataStruct DlConfig::defaultConfigData = {1, 9600};

DlConfig::DlConfig() : DlConfig(Rewrite::Yes) {}

DlConfig::DlConfig(Rewrite rewrite) : configData(defaultConfigData), fileState(FileState::Missing) {
    ReadConfigurationFromFile();
    // A rate read together with another version means something else: drop both.
    if (configData.configVersion != kConfigVersion) configData = defaultConfigData;
    if (rewrite == Rewrite::Yes) WriteConfigurationToFile();  // normalises the file; runs on without it
}

DlConfig::~DlConfig() = default;

int32_t DlConfig::GetDataLoaderBaudRate() { return runBaudRate != 0 ? runBaudRate : configData.dataLoaderBaudRate; }

uint8_t DlConfig::SaveDataLoaderBaudRate(int32_t baudRateValue) {
    const ConfigDataStruct previous = configData;
    configData.dataLoaderBaudRate = baudRateValue;
    if (WriteConfigurationToFile()) return 1;
    configData = previous;
    WriteConfigurationToFile();
    return 0;
}

void DlConfig::DefaultData() {
    configData = defaultConfigData;
    WriteConfigurationToFile();
}

void DlConfig::ReadConfigurationFromFile() { fileState = ReadSettings(configData, defaultConfigData, fileError); }

bool DlConfig::WriteConfigurationToFile() {
    // Looked at again just before writing: whatever is there now decides.
    ConfigDataStruct onDisk{};
    int error = 0;
    const FileState now = ReadSettings(onDisk, defaultConfigData, error);
    if (now == FileState::Foreign || now == FileState::Unreadable) return false;
    char text[2 * (kLineSize + 1)];
    snprintf(text, sizeof text, "%d\n%d\n", static_cast<int>(configData.configVersion),
             static_cast<int>(configData.dataLoaderBaudRate));
    // Written whole or not at all: a full disk leaves the old settings in place.
    korrin::files::WriteFailure failure;
    return korrin::files::WriteFileWhole(kDlConfigFileName, text, failure);
}
