#pragma once
// Version of Tovrin's own vision-language model runtime and of the tensor library under it.

#include <string>

namespace tovrin::vlm {

// The model runtime's version (it ships with Tovrin, so it follows Tovrin's version).
std::string runtime_version();

// LibTorch's version, e.g. "1.13.1".
std::string tensor_library_version();

}  // namespace tovrin::vlm
