#include "kv3301_unit.h"
