#include "tovrin/util/numbers.h"
