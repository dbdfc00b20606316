#pragma once
// Reads NumPy .npy files (format 1.0/2.0, little-endian, C order) into LibTorch tensors, for
// reference arrays made outside this code base.

#include <ATen/ATen.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrin::test {

inline at::Tensor load_npy(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  char magic[8];
  in.read(magic, 8);
  if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0) {
    throw std::runtime_error("not an .npy file: " + path.string());
  }
  std::uint32_t header_len = 0;
  if (magic[6] == 1) {
    unsigned char b[2];
    in.read(reinterpret_cast<char*>(b), 2);
    header_len = b[0] | (b[1] << 8);
  } else {
    unsigned char b[4];
    in.read(reinterpret_cast<char*>(b), 4);
    header_len = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }
  std::string header(header_len, '\0');
  in.read(header.data(), header_len);
  auto field = [&](const std::string& key) {
    auto at = header.find("'" + key + "'");
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + path.string());
    return header.substr(header.find(':', at) + 1);
  };
  const auto descr_text = field("descr");
  const auto q1 = descr_text.find('\'');
  const auto descr = descr_text.substr(q1 + 1, descr_text.find('\'', q1 + 1) - q1 - 1);
  if (field("fortran_order").find("False") > 4) throw std::runtime_error("Fortran order");
  const auto shape_text = field("shape");
  std::vector<std::int64_t> shape;
  std::string number;
  for (char c : shape_text.substr(shape_text.find('(') + 1)) {
    if (c >= '0' && c <= '9') {
      number += c;
    } else {
      if (!number.empty()) shape.push_back(std::stoll(number));
      number.clear();
      if (c == ')') break;
    }
  }
  at::ScalarType type;
  if (descr == "<f4") {
    type = at::kFloat;
  } else if (descr == "<i8") {
    type = at::kLong;
  } else if (descr == "|u1") {
    type = at::kByte;
  } else if (descr == "<f8") {
    type = at::kDouble;
  } else {
    throw std::runtime_error("unsupported dtype " + descr + " in " + path.string());
  }
  auto t = at::empty(shape, at::TensorOptions(type));
  in.read(static_cast<char*>(t.data_ptr()),
          static_cast<std::streamsize>(t.numel() * t.element_size()));
  if (!in) throw std::runtime_error("truncated " + path.string());
  return t;
}

}  // namespace tovrin::test
