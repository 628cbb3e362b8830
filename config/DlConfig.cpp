// The settings record and its file. The file is opened only for the moment of
// one read or one write; reading never needs write access, so a
// write-protected Config.txt is still honoured.
#include "DlConfig.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int32_t kConfigVersion = 1;
constexpr int kLineSize = 100;

}  // namespace

const ConfigDataStruct DlConfig::defaultConfigData = {1, 9600};

DlConfig::DlConfig() : configData(defaultConfigData) {
    ReadConfigurationFromFile();
    // A rate read together with another version means something else: drop both.
    if (configData.configVersion != kConfigVersion) configData = defaultConfigData;
    WriteConfigurationToFile();  // normalises the file; runs on without it
}

DlConfig::~DlConfig() = default;

int32_t DlConfig::GetDataLoaderBaudRate() { return configData.dataLoaderBaudRate; }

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

void DlConfig::ReadConfigurationFromFile() {
    FILE* file = fopen(kDlConfigFileName, "r");
    if (file == nullptr) {
        configData = defaultConfigData;
        return;
    }
    char line[kLineSize] = {};
    fgets(line, kLineSize - 1, file);  // an empty file leaves the line empty: version 0
    configData.configVersion = atoi(line);
    // A file without a second line has no rate in it; the first line's number
    // is no rate either.
    if (fgets(line, kLineSize - 1, file) != nullptr) {
        configData.dataLoaderBaudRate = atoi(line);
    } else {
        configData.dataLoaderBaudRate = defaultConfigData.dataLoaderBaudRate;
    }
    fclose(file);
}

bool DlConfig::WriteConfigurationToFile() {
    FILE* file = fopen(kDlConfigFileName, "w");
    if (file == nullptr) return false;
    char line[kLineSize + 1];
    const int32_t values[] = {configData.configVersion, configData.dataLoaderBaudRate};
    for (const int32_t value : values) {
        snprintf(line, sizeof line, "%d\n", static_cast<int>(value));
        if (fputs(line, file) == EOF) {
            fclose(file);
            return false;
        }
    }
    // The lines sit in the stream's buffer until the close: a full disk shows
    // only here, and a save that never reached the file must not report success.
    return fclose(file) == 0;
}
