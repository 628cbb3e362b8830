// The loader's settings record, kept as two decimal lines (format version,
// baud rate) in ./Config.txt in the working directory.
#pragma once

#include <cstdint>

// Relative on purpose: each working directory keeps its own settings.
// Shown as it stands, so in each system's own way.
#ifdef _WIN32
constexpr char kDlConfigFileName[] = ".\\Config.txt";
#else
constexpr char kDlConfigFileName[] = "./Config.txt";
#endif

struct ConfigDataStruct {
    int32_t configVersion;
    int32_t dataLoaderBaudRate;
};

class DlConfig {
public:
    // What ./Config.txt held when it was read.
    enum class FileState : uint8_t {
        Missing,   // no such file: the defaults, and the file may be created
        Settings,  // a version-1 settings file (or an empty one): ours to rewrite
        Foreign,   // anything else: never written, the defaults used instead
        Unreadable,  // could not be opened or read (GetFileError): never written
    };
    // Whether the constructor writes the record back in normal form.
    enum class Rewrite : uint8_t { No, Yes };

    DlConfig();
    explicit DlConfig(Rewrite rewrite);
    ~DlConfig();

    // The rate to use: the one set for this run if any, else the stored one.
    int32_t GetDataLoaderBaudRate();
    // A rate for this run only: what GetDataLoaderBaudRate returns from now
    // on, never written to the file (0 goes back to the stored rate).
    void SetRunBaudRate(int32_t baudRateValue) { runBaudRate = baudRateValue; }
    uint8_t SaveDataLoaderBaudRate(int32_t baudRateValue);
    void DefaultData();
    void ReadConfigurationFromFile();
    bool WriteConfigurationToFile();
    FileState GetFileState() const { return fileState; }
    // The errno that made the file Unreadable, else 0.
    int GetFileError() const { return fileError; }

private:
    ConfigDataStruct configData;
    FileState fileState;
    int fileError = 0;
    int32_t runBaudRate = 0;
    static const ConfigDataStruct defaultConfigData;
};
