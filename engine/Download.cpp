#include "DlInterface.h"
