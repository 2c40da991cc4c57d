#pragma once
#include <palavo/low/low.h>
