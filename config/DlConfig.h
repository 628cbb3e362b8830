// The loader's settings record, kept as two decimal lines (format version,
// baud rate) in ./Config.txt in the working directory.
#pragma once

#include <cstdint>

// Relative on purpose: each working directory keeps its own settings.
constexpr char kDlConfigFileName[] = "./Config.txt";

struct ConfigDataStruct {
    int32_t configVersion;
    int32_t dataLoaderBaudRate;
};

class DlConfig {
public:
    DlConfig();
    ~DlConfig();

    int32_t GetDataLoaderBaudRate();
    uint8_t SaveDataLoaderBaudRate(int32_t baudRateValue);
    void DefaultData();
    void ReadConfigurationFromFile();
    bool WriteConfigurationToFile();

private:
    ConfigDataStruct configData;
    static const ConfigDataStruct defaultConfigData;
};
