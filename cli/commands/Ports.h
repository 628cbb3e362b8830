// korrin-dl ports: the working directory's port mapping and the machine's
// serial devices, as fixed columns or as one JSON document.
#pragma once

#include "PortList.h"

#include <cstdio>
#include <string>
#include <vector>

namespace korrin::cli {

struct PortsListing {
    std::string directory;  // the working directory, where COM<n> are looked up
    std::vector<serial::ports::ComEntry> comEntries;
    std::vector<serial::ports::DeviceRecord> devices;
    std::string devicesError;  // empty when the device list could be read
    // Only root sees every process's open files; others see their own alone.
    bool otherUsersSeen = true;
    std::string tableNote;     // why the port table's numbers hold for this run only
    std::vector<std::string> tableChanges;  // lines of its file skipped, numbers given to another adapter
    std::string tableFile;     // where the numbers of adapters are kept; empty when nowhere
    bool tableMachineWide = false;  // the machine's table, every user's, rather than this user's own
    std::string machineFolder;      // where the machine's table is looked for
};

// Columns keep their place from run to run: the short values have fixed
// widths (a longer one is cut and ends in ".."), the long ones (link targets,
// product and by-id names) come last on their line.
std::string FormatPortsText(const PortsListing& listing);
// The word for an access outcome in every JSON the program writes.
const char* AccessCode(serial::ports::Access access);
// One JSON document; absent facts are null, so every record has every key.
std::string FormatPortsJson(const PortsListing& listing);

// Gathers the listing and prints it on out. Exit 0, also when nothing is found
// or the device list cannot be read (then the listing says so).
int RunPorts(bool json, std::FILE* out);

class Reporter;
// ports --forget COM<n>: releases the number remembered for an adapter.
int RunForget(Reporter& reporter, const std::string& portText);

}  // namespace korrin::cli
