// Column-major arrays with per-dimension lower bounds, the storage of every table and matrix.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <complex>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace pqmc {

using cplx = std::complex<double>;

// Array<T, R>: rank-R array, first index fastest, indices lo[d]..lo[d]+n[d]-1 in dimension d.
// Bounds are checked by assert in Debug builds only. The storage is one contiguous block, so
// complex matrices go to BLAS/LAPACK as they are (std::complex<double> is two doubles).
struct Range {
  int lo, hi;  // inclusive index range
};

template <class T, int R>
class Array {
 public:

  Array() { lo_.fill(1); n_.fill(0); stride_.fill(0); }

  // Extents with lower bound 1: Array(m, n) holds (1..m, 1..n).
  template <class... I>
    requires(sizeof...(I) == R && (std::is_integral_v<I> && ...))
  explicit Array(I... extents) {
    std::array<Range, R> r{};
    int k = 0;
    ((r[k++] = Range{1, static_cast<int>(extents)}), ...);
    resize(r);
  }

  explicit Array(const std::array<Range, R>& ranges) { resize(ranges); }

  // Reshape and zero-fill. An extent computed as zero or negative gives an empty dimension.
  void resize(const std::array<Range, R>& ranges) {
    std::size_t total = 1;
    for (int d = 0; d < R; ++d) {
      lo_[d] = ranges[d].lo;
      n_[d] = ranges[d].hi >= ranges[d].lo ? ranges[d].hi - ranges[d].lo + 1 : 0;
      stride_[d] = static_cast<std::ptrdiff_t>(total);
      total *= static_cast<std::size_t>(n_[d]);
    }
    data_.assign(total, T{});
  }

  template <class... I>
  T& operator()(I... idx) {
    return data_[offset(idx...)];
  }
  template <class... I>
  const T& operator()(I... idx) const {
    return data_[offset(idx...)];
  }

  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  int extent(int d) const { return n_[d]; }
  int lbound(int d) const { return lo_[d]; }
  int ubound(int d) const { return lo_[d] + n_[d] - 1; }
  void fill(const T& v) { std::fill(data_.begin(), data_.end(), v); }
  // Trades the storage with v, which must hold size() values in this array's layout (a product
  // buffer taking the place of the array it was computed from).
  void swap_storage(std::vector<T>& v) {
    assert(v.size() == data_.size());
    data_.swap(v);
  }
  bool operator==(const Array&) const = default;

  // Matrix view for BLAS (rank 2): rows, columns and leading dimension.
  int rows() const { return n_[0]; }
  int cols() const {
    static_assert(R >= 2);
    return n_[1];
  }
  int ld() const { return n_[0] > 0 ? n_[0] : 1; }

  // Pointer to element with the given indices (for BLAS calls on sub-blocks).
  template <class... I>
  T* ptr(I... idx) {
    return data_.data() + offset(idx...);
  }
  template <class... I>
  const T* ptr(I... idx) const {
    return data_.data() + offset(idx...);
  }

 private:
  template <class... I>
  std::size_t offset(I... idx) const {
    static_assert(sizeof...(I) == R, "wrong number of indices");
    std::ptrdiff_t off = 0;
    int d = 0;
    ((assert(static_cast<int>(idx) >= lo_[d] && static_cast<int>(idx) < lo_[d] + n_[d]),
      off += (static_cast<std::ptrdiff_t>(idx) - lo_[d]) * stride_[d], ++d),
     ...);
    return static_cast<std::size_t>(off);
  }

  std::vector<T> data_;
  std::array<int, R> lo_;
  std::array<int, R> n_;
  std::array<std::ptrdiff_t, R> stride_;
};

using CMat = Array<cplx, 2>;    // complex matrix, 1-based
using DMat = Array<double, 2>;  // real matrix, 1-based
using CVec = Array<cplx, 1>;
using DVec = Array<double, 1>;
using IVec = Array<int, 1>;

}  // namespace pqmc
