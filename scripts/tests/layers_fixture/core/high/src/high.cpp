#include "palavo/high/high.h"
#include "palavo/high_inner/inner.h"
#include <vector>
