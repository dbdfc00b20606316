#include "tovrin/util/json_writer.h"
