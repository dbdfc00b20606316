#include "vlm/runtime_version.h"

#include <torch/version.h>

namespace tovrin::vlm {

std::string runtime_version() { return "0.1.0"; }

std::string tensor_library_version() { return TORCH_VERSION; }

}  // namespace tovrin::vlm
