#include "palavo/high_inner/inner.h"
#include "local.h"
#include "palavo/high/high.h"
