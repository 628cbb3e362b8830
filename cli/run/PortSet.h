// The ports of a run of several: which COM numbers are there, how each is
// named in lines, tables, the log and file names, and the checks that no
// two of them are one device or would write one file.
#pragma once

#include "JobLayer.h"

#include <string>
#include <vector>

namespace korrin::cli {

// --port COM: the numbers 1 to 9 whose device is there (./COM<n> leading to a
// device, else /dev/ttyS<n-1> when the machine has such a port).
std::vector<PortChoice> EveryComPort();

// How each port is named in lines, tables, the log and file names: COM<n>,
// or the shortest end of the device path as given that no other port's path
// ends in (ttyUSB0; benchA/COM1 beside benchB/COM1), else the whole path.
std::vector<std::string> PortLabels(const std::vector<PortChoice>& ports);

// An upload's file for one port: the port's label before the extension, a
// slash in it written as "_" ("back.txt" -> "back-COM3.txt"; "back" ->
// "back-COM3"; label "benchA/COM1" -> "back-benchA_COM1.txt").
std::string PortFileName(const std::string& fileName, const std::string& label);

// Two ports whose files are the same (the same name, or names that lead to
// the same file) would mix their units' records; error names them.
bool DistinctFiles(const std::vector<std::string>& files, const std::vector<std::string>& labels, std::string& error);

// Two choices that lead to the same device would fight over it; error names them.
bool DistinctDevices(const std::vector<PortChoice>& ports, std::string& error);

}  // namespace korrin::cli
