#include "tovrin/version.h"
