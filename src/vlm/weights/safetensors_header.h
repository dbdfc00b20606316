#pragma once
// The header of a safetensors file, parsed as hostile input. Plain C++ (no LibTorch), so
// that the fuzz target and the checks stay light.
//
// File layout: an unsigned 64-bit little-endian length N, N bytes of JSON (an object whose
// members are tensors, plus an optional "__metadata__" object of strings), then the data
// area. Each tensor has "dtype", "shape" and "data_offsets" [begin, end) relative to the
// start of the data area.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::vlm {

enum class SafetensorsDtype {
  BOOL,
  U8,
  I8,
  F8_E5M2,
  F8_E4M3,
  I16,
  U16,
  F16,
  BF16,
  I32,
  U32,
  F32,
  F64,
  I64,
  U64
};

// Bytes per element.
std::size_t dtype_size(SafetensorsDtype dtype);
// The name used in headers ("F32", "BF16", ...).
std::string_view dtype_name(SafetensorsDtype dtype);

struct SafetensorsEntry {
  std::string name;
  SafetensorsDtype dtype;
  std::vector<std::int64_t> shape;
  std::uint64_t begin = 0;  // from the start of the data area
  std::uint64_t end = 0;
};

struct SafetensorsHeader {
  std::uint64_t data_offset = 0;          // file offset of the data area (8 + header length)
  std::vector<SafetensorsEntry> tensors;  // in header order
  std::map<std::string, std::string> metadata;
};

// Largest header accepted; real checkpoints use a few hundred kilobytes at most.
inline constexpr std::uint64_t kMaxSafetensorsHeaderBytes = 100'000'000;

// Parses and checks the header of a whole file held in `bytes`: length field present and
// within the limit and the file, JSON object, known dtypes, non-negative shapes, offsets
// ordered and within the data area, byte length = element count x dtype size, tensors not
// overlapping, names unique. Throws tovrin::ModelLoadError "{source}: ..." naming the
// offending tensor where there is one.
SafetensorsHeader parse_safetensors_header(const std::uint8_t* bytes, std::size_t size,
                                           std::string_view source);

}  // namespace tovrin::vlm
