// A small vector and matrix library for the manipulator kinematics:
// owned arrays, vectors that are also lazily evaluated expressions, square
// or rectangular matrices of vector rows, and Gauss-Jordan inversion.
// Plain value types: no locking, one thread at a time per object.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

// A count and an owned array. Resizing to another size discards the
// contents; size 0 holds no allocation.
template <class T>
class Array {
 public:
  Array() = default;
  explicit Array(size_t n) { resize(n); }
  Array(const Array& o) { *this = o; }
  Array(Array&& o) noexcept { swap(o); }
  ~Array() { delete[] data; }
  Array& operator=(const Array& o) {
    if (this == &o) return *this;
    resize(o.count);
    for (size_t i = 0; i < count; ++i) data[i] = o.data[i];
    return *this;
  }
  Array& operator=(Array&& o) noexcept {
    swap(o);
    return *this;
  }
  void resize(size_t n) {
    if (n == count) return;
    delete[] data;
    data = n != 0 ? new T[n]() : nullptr;
    count = n;
  }
  void swap(Array& o) noexcept {
    std::swap(count, o.count);
    std::swap(data, o.data);
  }
  size_t size() const { return count; }
  T& operator[](size_t i) { return data[i]; }
  const T& operator[](size_t i) const { return data[i]; }

 private:
  size_t count = 0;
  T* data = nullptr;
};

// An expression of E's elements, evaluated element by element.
template <class E>
struct Xpr {
  const E& self() const { return static_cast<const E&>(*this); }
  size_t xsize() const { return self().xpr_size(); }
  auto xget(size_t i) const { return self().xpr_get(i); }
};

template <class T>
class miniVec : public Array<T>, public Xpr<miniVec<T>> {
 public:
  miniVec() = default;
  explicit miniVec(size_t n) : Array<T>(n) {}
  miniVec(const miniVec& o) : Array<T>(o), Xpr<miniVec<T>>() {}
  template <class E>
  miniVec(const Xpr<E>& x) {  // NOLINT: an expression converts like a vector
    *this = x;
  }
  miniVec& operator=(const miniVec& o) {
    Array<T>::operator=(o);
    return *this;
  }
  // Evaluated into fresh storage first, so that an expression that reads
  // this very vector (v = M * v) sees its old elements throughout.
  template <class E>
  miniVec& operator=(const Xpr<E>& x) {
    Array<T> out(x.xsize());
    for (size_t i = 0; i < out.size(); ++i) out[i] = x.xget(i);
    Array<T>::swap(out);
    return *this;
  }
  template <class E>
  miniVec& operator+=(const Xpr<E>& x) {
    for (size_t i = 0; i < this->size() && i < x.xsize(); ++i) (*this)[i] += x.xget(i);
    return *this;
  }
  miniVec& operator*=(T s) {
    for (size_t i = 0; i < this->size(); ++i) (*this)[i] *= s;
    return *this;
  }
  size_t xpr_size() const { return this->size(); }
  T xpr_get(size_t i) const { return (*this)[i]; }
};

// Expression times a scalar.
template <class E, class T>
class VecMulXpr : public Xpr<VecMulXpr<E, T>> {
 public:
  VecMulXpr(const E& e, T s) : e(e), s(s) {}
  size_t xpr_size() const { return e.xpr_size(); }
  T xpr_get(size_t i) const { return e.xpr_get(i) * s; }

 private:
  const E& e;
  T s;
};

template <class T>
class miniMat : public Array<miniVec<T>> {
 public:
  miniMat() = default;
  miniMat(size_t rows, size_t cols) : Array<miniVec<T>>(rows) {
    for (size_t r = 0; r < rows; ++r) (*this)[r] = miniVec<T>(cols);
  }
  size_t cols() const { return this->size() != 0 ? (*this)[0].size() : 0; }
};

// Matrix times vector: element i is the sum over j of m[i][j] * v[j], in
// increasing j by fused multiply-add. Columns beyond the vector count as 0.
template <class T, class E>
class MatMulXpr : public Xpr<MatMulXpr<T, E>> {
 public:
  MatMulXpr(const miniMat<T>& m, const E& v) : m(m), v(v) {}
  size_t xpr_size() const { return m.size(); }
  T xpr_get(size_t i) const {
    T sum = 0;
    const miniVec<T>& row = m[i];
    for (size_t j = 0; j < row.size() && j < v.xpr_size(); ++j) sum = std::fma(row[j], v.xpr_get(j), sum);
    return sum;
  }

 private:
  const miniMat<T>& m;
  const E& v;
};

template <class T>
miniMat<T> identity(size_t rows, size_t cols) {
  miniMat<T> m(rows, cols);
  for (size_t i = 0; i < rows && i < cols; ++i) m[i][i] = 1;
  return m;
}

template <class T>
miniMat<T> identity(const miniMat<T>& like) {
  return identity<T>(like.size(), like.size());
}

// Gauss-Jordan elimination of a square matrix without pivot search: a zero
// pivot takes the first later row with a non-zero entry in its column. A
// singular matrix is not reported (its result holds inf or NaN).
template <class T>
miniMat<T> inv(const miniMat<T>& src) {
  miniMat<T> m = src;
  miniMat<T> r = identity(src);
  const size_t n = m.size();
  for (size_t i = 0; i < n; ++i) {
    if (m[i][i] == 0) {
      for (size_t k = i + 1; k < n; ++k) {
        if (m[k][i] != 0) {
          m[i] += m[k];
          r[i] += r[k];
          break;
        }
      }
    }
    const T f = 1 / m[i][i];
    m[i] *= f;
    r[i] *= f;
    for (size_t k = 0; k < n; ++k) {
      if (k == i) continue;
      const T c = m[k][i];
      if (c == 0) continue;
      m[k] += VecMulXpr<miniVec<T>, T>(m[i], -c);
      r[k] += VecMulXpr<miniVec<T>, T>(r[i], -c);
    }
  }
  return r;
}
