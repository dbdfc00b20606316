#pragma once
// The package entry: Tovrin's version.

namespace tovrin {

inline constexpr const char* VERSION = "0.1.0";

}  // namespace tovrin
