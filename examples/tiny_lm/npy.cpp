/*
 * Both write_npy overloads choose a NumPy type string and pass their raw element bytes to one
 * shared writer, which emits the preamble, the padded text header and then the data. The product
 * of the shape must equal v.size().
 */
#include "npy.h"

#include <fstream>
#include <stdexcept>

namespace tiny_lm {
namespace {

void write(const std::string& path, const char* descr, const void* data, size_t bytes,
           const std::vector<size_t>& shape) {
  std::string dims;
  for (size_t d : shape) dims += std::to_string(d) + ", ";
  if (shape.size() > 1) dims.resize(dims.size() - 1);  // "(a, b)", but "(a,)"
  else if (!shape.empty()) dims.pop_back();
  std::string header = "{'descr': '" + std::string(descr) +
                       "', 'fortran_order': False, 'shape': (" + dims + "), }";
  // Magic (6) + version (2) + length (2) + header + '\n' is a multiple of 64.
  const size_t total = 10 + header.size() + 1;
  // The outer modulo keeps an already aligned total from gaining 64 spaces. With a 60-character
  // header, total is 71, so 57 spaces are added and the data starts at byte 128.
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The count is explicit because the literal's eighth byte is a NUL.
  out.write("\x93NUMPY\x01\x00", 8);
  const uint16_t len = uint16_t(header.size());
  out.write(reinterpret_cast<const char*>(&len), 2);
  out.write(header.data(), std::streamsize(header.size()));
  out.write(static_cast<const char*>(data), std::streamsize(bytes));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

void write_npy(const std::string& path, const std::vector<int32_t>& v,
               const std::vector<size_t>& shape) {
  write(path, "<i4", v.data(), v.size() * 4, shape);
}

void write_npy(const std::string& path, const std::vector<float>& v,
               const std::vector<size_t>& shape) {
  write(path, "<f4", v.data(), v.size() * 4, shape);
}

}  // namespace tiny_lm
