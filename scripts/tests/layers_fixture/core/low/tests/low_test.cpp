#include "palavo/high/high.h"
