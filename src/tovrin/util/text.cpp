#include "tovrin/util/text.h"
