#include "palavo/low/low.h"
#include "palavo/high/high.h"
