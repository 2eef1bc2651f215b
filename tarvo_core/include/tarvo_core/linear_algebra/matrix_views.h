#pragma once

#include <cstdint>
#include <type_traits>

#include "tarvo_core/linear_algebra/matrix_enums.h"

namespace tarvo {

// The engine's dense matrix, by element type, row and column counts (-1 for a count known at
// run time), storage order, ownership and options. Only the non-owning view forms that the
// skinning and embedding code pass around are defined here.
template <typename T, int Rows, int Cols, krylov::Direction D = krylov::Direction::ColMajor,
          krylov::Ownership O = krylov::Ownership::Owner, int Options = 0>
class Matrix;

// Column-vector view {rows, data}: entry r at data[r].
template <typename T> class Matrix<T, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View, 0> {
public:
    Matrix() = default;
    Matrix(int32_t rows, T* data) : _rows(rows), _data(data) {}
    // A view of mutable elements also serves as a read-only view.
    template <typename U>
    requires(!std::is_const_v<U> && std::is_same_v<const U, T>)
        Matrix(const Matrix<U, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>& other)
        : _rows(other.Rows()), _data(other.data()) {}

    int32_t Rows() const { return _rows; }
    static constexpr int32_t Cols() { return 1; }
    T* data() const { return _data; }
    T& operator[](int64_t r) const { return _data[r]; }
    T& operator()(int64_t r, int64_t = 0) const { return _data[r]; }

private:
    int32_t _rows = 0;
    T* _data = nullptr;
};

// Row-major view with a fixed column count {rows, data}: entry (r, c) at data[r * Cols + c].
template <typename T, int NumCols>
requires(NumCols > 0) class Matrix<T, -1, NumCols, krylov::Direction::RowMajor, krylov::Ownership::View, 0> {
public:
    Matrix() = default;
    Matrix(int32_t rows, T* data) : _rows(rows), _data(data) {}
    template <typename U>
    requires(!std::is_const_v<U> && std::is_same_v<const U, T>)
        Matrix(const Matrix<U, -1, NumCols, krylov::Direction::RowMajor, krylov::Ownership::View, 0>& other)
        : _rows(other.Rows()), _data(other.data()) {}

    int32_t Rows() const { return _rows; }
    static constexpr int32_t Cols() { return NumCols; }
    T* data() const { return _data; }
    T* Row(int64_t r) const { return _data + r * NumCols; }
    T& operator()(int64_t r, int64_t c) const { return _data[r * NumCols + c]; }

private:
    int32_t _rows = 0;
    T* _data = nullptr;
};

// Column-major view {rows, cols, data}: entry (r, c) at data[r + c * rows].
template <typename T> class Matrix<T, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View, 0> {
public:
    Matrix() = default;
    Matrix(int32_t rows, int32_t cols, T* data) : _rows(rows), _cols(cols), _data(data) {}
    template <typename U>
    requires(!std::is_const_v<U> && std::is_same_v<const U, T>)
        Matrix(const Matrix<U, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>& other)
        : _rows(other.Rows()), _cols(other.Cols()), _data(other.data()) {}

    int32_t Rows() const { return _rows; }
    int32_t Cols() const { return _cols; }
    T* data() const { return _data; }
    T& operator()(int64_t r, int64_t c) const { return _data[r + c * _rows]; }

private:
    int32_t _rows = 0;
    int32_t _cols = 0;
    T* _data = nullptr;
};

// Row-major view {rows, cols, data}: entry (r, c) at data[r * cols + c].
template <typename T> class Matrix<T, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View, 0> {
public:
    Matrix() = default;
    Matrix(int32_t rows, int32_t cols, T* data) : _rows(rows), _cols(cols), _data(data) {}
    template <typename U>
    requires(!std::is_const_v<U> && std::is_same_v<const U, T>)
        Matrix(const Matrix<U, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View, 0>& other)
        : _rows(other.Rows()), _cols(other.Cols()), _data(other.data()) {}

    int32_t Rows() const { return _rows; }
    int32_t Cols() const { return _cols; }
    T* data() const { return _data; }
    T* Row(int64_t r) const { return _data + r * _cols; }
    T& operator()(int64_t r, int64_t c) const { return _data[r * _cols + c]; }

private:
    int32_t _rows = 0;
    int32_t _cols = 0;
    T* _data = nullptr;
};

} // namespace tarvo
