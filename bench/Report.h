// The two forms of the benchmark's results: the table a person reads, and CSV.
#pragma once

#include "Options.h"
#include "Runs.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace korrin::bench {

// "-" for a figure no run gave.
inline std::string Fixed(double v, int decimals) {
    if (std::isnan(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// The transfers, one row per case, then the failed runs and what the columns mean.
void PrintTable(FILE* out, const Options& opt, const std::vector<Case>& cases);
// Many units at once, one row per size.
void PrintScaleTable(FILE* out, const Options& opt, const std::vector<ScaleCase>& cases);
void WriteScaleCsv(FILE* out, const Options& opt, const std::vector<ScaleCase>& cases);
// download --verify beside the download alone, and korrin-dl beside the minimal loader.
void PrintRatioTables(FILE* out, const Options& opt, const std::vector<VerifyCase>& verify,
                      const std::vector<IdealCase>& ideal);
void WriteRatioCsv(FILE* out, const Options& opt, const std::vector<VerifyCase>& verify,
                   const std::vector<IdealCase>& ideal);
void PrintWindowTable(FILE* out, const Options& opt, WindowFigures& figures);
// The overall verdict and how busy the machine was.
void PrintTargets(FILE* out, bool held, const std::string& loadAtStart, const std::string& loadAtEnd);

// window: nullptr when the window was not measured.
void WriteCsv(FILE* out, const Options& opt, const std::vector<Case>& cases, const WindowFigures* window);

}  // namespace korrin::bench
