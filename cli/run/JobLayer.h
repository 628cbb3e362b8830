// korrin-dl is a face of the job layer (loader/): its code speaks the
// layer's vocabulary (Outcome, Progress, PortChoice, PortDriver, PortJob, ...)
// as its own.
#pragma once

#include "FileReason.h"
#include "FirmwareFiles.h"
#include "JobResult.h"
#include "Outcome.h"
#include "PortChoice.h"
#include "PortDriver.h"
#include "PortJob.h"
#include "Progress.h"
#include "RecordScan.h"
#include "Texts.h"

namespace korrin::cli {
using namespace korrin::loader;
}  // namespace korrin::cli
