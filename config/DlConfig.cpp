#include "DlConfig.h"
