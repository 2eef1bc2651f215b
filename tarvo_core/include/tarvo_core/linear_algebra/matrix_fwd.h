#pragma once

// tarvo::Matrix: the dense matrix and vector type of the engine.
//
// Template arguments: element type, row and column extents (-1 = dynamic), storage direction,
// ownership, and a sixth value that is always 0 (it only enters the reflected names).
//   - Fixed-size forms (both extents positive) hold their elements inline and nothing else.
//   - Owning dynamic forms hold _rows, _cols (only when Cols is -1) and a DenseStorage record
//     {_data, _capacity, _allocator}. The buffer comes from the allocator with a byte count of
//     capacity * sizeof(T) and an alignment of sizeof(T); it is never initialised, and it is
//     reused untouched whenever a resize keeps the element count (a 2x3 matrix resized to 3x2
//     reads its old six values in the new order). There is no spare capacity.
//   - Views hold _rows, _cols (only when Cols is -1) and _data; they never allocate or free.
// Storage is always packed: (i, j) lies at i + j * rows (ColMajor) or i * cols + j (RowMajor).
// A strided sub-block of a column-major matrix is a details::DenseBlockView.

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "tarvo_core/linear_algebra/matrix_enums.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

template <typename T, int Rows, int Cols, krylov::Direction Dir = krylov::Direction::ColMajor,
          krylov::Ownership Own = krylov::Ownership::Owner, int Options = 0>
class Matrix;

template <typename T, int Rows = -1, krylov::Ownership Own = krylov::Ownership::Owner>
using Vector = Matrix<T, Rows, 1, krylov::Direction::ColMajor, Own, 0>;

namespace details {

// The owned buffer of a dynamic matrix and the allocator that made it and takes it back.
template <typename T> struct DenseStorage {
    T* _data = nullptr;
    int64_t _capacity = 0;
    Allocator* _allocator;

    DenseStorage() noexcept : _allocator(GetDefaultAllocator()) {}
    explicit DenseStorage(Allocator* allocator) noexcept
        : _allocator(allocator != nullptr ? allocator : GetDefaultAllocator()) {}
    DenseStorage(const DenseStorage&) = delete;
    DenseStorage& operator=(const DenseStorage&) = delete;
    ~DenseStorage() { Release(); }

    void Release() noexcept {
        if (_data != nullptr) {
            _allocator->Deallocate(_data, size_t(_capacity) * sizeof(T), alignof(T));
        }
        _data = nullptr;
        _capacity = 0;
    }
    // Takes a buffer of count elements (none for 0); the storage holds none on entry.
    void Acquire(int64_t count) {
        if (count > 0) {
            _data = static_cast<T*>(_allocator->Allocate(size_t(count) * sizeof(T), alignof(T)));
        }
        _capacity = count;
    }
};

// Rows and columns of a column-major parent seen in place: element (i, j) at data[i + j * outerStride].
template <typename T> struct DenseBlockView {
    using Element = T;
    static constexpr krylov::Direction kDirection = krylov::Direction::ColMajor;

    int32_t rows = 0;
    int32_t cols = 0;
    int32_t outerStride = 0;
    T* data = nullptr;

    int32_t Rows() const { return rows; }
    int32_t Cols() const { return cols; }
    T* Data() const { return data; }
    T& operator()(int64_t i, int64_t j) const { return data[i + j * outerStride]; }
};

template <typename M> struct IsDenseBlockView : std::false_type {};
template <typename T> struct IsDenseBlockView<DenseBlockView<T>> : std::true_type {};

template <typename M> struct IsMatrix : std::false_type {};
template <typename T, int R, int C, krylov::Direction D, krylov::Ownership O, int Opt>
struct IsMatrix<Matrix<T, R, C, D, O, Opt>> : std::true_type {};

// Lazy operand expressions (matrix_operations.h) evaluate themselves into a destination.
template <typename E>
concept DenseExpression = requires {
    typename std::remove_cvref_t<E>::DenseExpressionTag;
};

// Anything whose elements can be copied into a matrix: a matrix of any form or a block view.
template <typename M>
concept DenseSource = IsMatrix<std::remove_cvref_t<M>>::value || IsDenseBlockView<std::remove_cvref_t<M>>::value;

// The fields of each form, in declaration order.
template <typename T, int Rows, int Cols, krylov::Ownership Own> struct MatrixFields;

template <typename T, int Rows, int Cols>
requires(Rows > 0 && Cols > 0) struct MatrixFields<T, Rows, Cols, krylov::Ownership::Owner> {
    T _data[Rows * Cols];

    static constexpr int32_t Rows_() { return Rows; }
    static constexpr int32_t Cols_() { return Cols; }
    T* Data_() { return _data; }
    const T* Data_() const { return _data; }
};

template <typename T, int Rows> struct MatrixFields<T, Rows, -1, krylov::Ownership::Owner> {
    static_assert(Rows == -1, "a dynamic matrix has a dynamic row count");
    int32_t _rows = 0;
    int32_t _cols = 0;
    DenseStorage<T> _storage;

    MatrixFields() = default;
    explicit MatrixFields(Allocator* allocator) : _storage(allocator) {}
    int32_t Rows_() const { return _rows; }
    int32_t Cols_() const { return _cols; }
    void SetShape(int32_t r, int32_t c) {
        _rows = r;
        _cols = c;
    }
    T* Data_() const { return _storage._data; }
};

template <typename T, int Cols>
requires(Cols > 0) struct MatrixFields<T, -1, Cols, krylov::Ownership::Owner> {
    int32_t _rows = 0;
    DenseStorage<T> _storage;

    MatrixFields() = default;
    explicit MatrixFields(Allocator* allocator) : _storage(allocator) {}
    int32_t Rows_() const { return _rows; }
    static constexpr int32_t Cols_() { return Cols; }
    void SetShape(int32_t r, int32_t) { _rows = r; }
    T* Data_() const { return _storage._data; }
};

template <typename T, int Rows> struct MatrixFields<T, Rows, -1, krylov::Ownership::View> {
    static_assert(Rows == -1, "a dynamic view has a dynamic row count");
    int32_t _rows = 0;
    int32_t _cols = 0;
    T* _data = nullptr;

    int32_t Rows_() const { return _rows; }
    int32_t Cols_() const { return _cols; }
    T* Data_() const { return _data; }
};

template <typename T, int Cols>
requires(Cols > 0) struct MatrixFields<T, -1, Cols, krylov::Ownership::View> {
    int32_t _rows = 0;
    T* _data = nullptr;

    int32_t Rows_() const { return _rows; }
    static constexpr int32_t Cols_() { return Cols; }
    T* Data_() const { return _data; }
};

// Copies src into dst (same shape): block copies when the layouts agree, element by element in
// dst's storage order otherwise.
template <typename Dst, typename Src> void CopyDenseElements(Dst& dst, const Src& src) {
    const int32_t rows = dst.Rows();
    const int32_t cols = dst.Cols();
    if (rows <= 0 || cols <= 0) {
        return;
    }
    auto* out = dst.Data();
    using E = std::remove_const_t<std::remove_pointer_t<decltype(out)>>;
    if constexpr (IsDenseBlockView<std::remove_cvref_t<Src>>::value) {
        if constexpr (std::remove_cvref_t<Dst>::kDirection == krylov::Direction::ColMajor) {
            for (int32_t j = 0; j < cols; ++j) {
                std::memcpy(out + int64_t(j) * rows, src.data + int64_t(j) * src.outerStride, sizeof(E) * rows);
            }
        } else {
            for (int32_t i = 0; i < rows; ++i) {
                for (int32_t j = 0; j < cols; ++j) {
                    out[int64_t(i) * cols + j] = src(i, j);
                }
            }
        }
    } else if constexpr (std::remove_cvref_t<Dst>::kDirection == std::remove_cvref_t<Src>::kDirection) {
        if (static_cast<const void*>(out) != static_cast<const void*>(src.Data())) {
            std::memmove(out, src.Data(), sizeof(E) * size_t(rows) * size_t(cols));
        }
    } else if constexpr (std::remove_cvref_t<Dst>::kDirection == krylov::Direction::ColMajor) {
        const auto* in = src.Data();
        for (int32_t j = 0; j < cols; ++j) {
            for (int32_t i = 0; i < rows; ++i) {
                out[i + int64_t(j) * rows] = in[int64_t(i) * cols + j];
            }
        }
    } else {
        const auto* in = src.Data();
        for (int32_t i = 0; i < rows; ++i) {
            for (int32_t j = 0; j < cols; ++j) {
                out[int64_t(i) * cols + j] = in[i + int64_t(j) * rows];
            }
        }
    }
}

} // namespace details

template <typename T, int RowsT, int ColsT, krylov::Direction Dir, krylov::Ownership Own, int Options>
class Matrix : public details::MatrixFields<T, RowsT, ColsT, Own> {
    using Fields = details::MatrixFields<T, RowsT, ColsT, Own>;

public:
    static_assert(Own == krylov::Ownership::Owner || Own == krylov::Ownership::View,
                  "device matrices do not exist on this platform");
    static_assert(Own == krylov::Ownership::View || !std::is_const_v<T>, "only views have const elements");
    static_assert(Options == 0, "the sixth template value is always 0");

    using Element = T;
    using Scalar = std::remove_const_t<T>;
    static constexpr int kRows = RowsT;
    static constexpr int kCols = ColsT;
    static constexpr krylov::Direction kDirection = Dir;
    static constexpr krylov::Ownership kOwnership = Own;
    static constexpr bool kIsFixed = RowsT > 0 && ColsT > 0;
    static constexpr bool kIsOwner = Own == krylov::Ownership::Owner;
    static constexpr bool kIsDynamicOwner = kIsOwner && !kIsFixed;
    static constexpr bool kIsView = Own == krylov::Ownership::View;
    static constexpr bool kIsVector = ColsT == 1;

    // ---- Construction ---------------------------------------------------------------------

    // Fixed-size: elements left uninitialised. Owning dynamic: 0 x 0, no buffer, the default
    // allocator. View: empty, pointing nowhere.
    Matrix() = default;

    // Owning dynamic matrix of the given shape; a null allocator means the default allocator.
    Matrix(int32_t rows, int32_t cols, Allocator* allocator = nullptr) requires(kIsDynamicOwner && !kIsVector)
        : Fields(allocator) {
        this->SetShape(rows, cols);
        this->_storage.Acquire(int64_t(rows) * cols);
    }
    explicit Matrix(int32_t rows, Allocator* allocator = nullptr) requires(kIsDynamicOwner&& ColsT > 0)
        : Fields(allocator) {
        this->SetShape(rows, ColsT);
        this->_storage.Acquire(int64_t(rows) * ColsT);
    }

    // Views over storage owned elsewhere.
    Matrix(T* data, int32_t rows, int32_t cols) requires(kIsView&& ColsT == -1) {
        this->_rows = rows;
        this->_cols = cols;
        this->_data = data;
    }
    Matrix(T* data, int32_t rows) requires(kIsView&& ColsT > 0) {
        this->_rows = rows;
        this->_data = data;
    }
    // A view of any matrix of the same shape form and direction (an owner, or a view with
    // writable elements seen as const).
    template <typename U, krylov::Ownership O2>
    requires(kIsView&& ColsT == -1 && std::is_same_v<std::remove_const_t<U>, Scalar> &&
             (std::is_const_v<T> || !std::is_const_v<U>)) Matrix(const Matrix<U, RowsT, ColsT, Dir, O2, 0>& other)
        : Matrix(const_cast<U*>(other.Data()), other.Rows(), other.Cols()) {}
    template <typename U, krylov::Ownership O2>
    requires(kIsView&& ColsT > 0 && std::is_same_v<std::remove_const_t<U>, Scalar> &&
             (std::is_const_v<T> || !std::is_const_v<U>)) Matrix(const Matrix<U, RowsT, ColsT, Dir, O2, 0>& other)
        : Matrix(const_cast<U*>(other.Data()), other.Rows()) {}

    // Copy of an owning matrix: same shape, storage from the source's allocator.
    Matrix(const Matrix& other) requires kIsDynamicOwner : Fields(other._storage._allocator) {
        this->SetShape(other.Rows(), other.Cols());
        this->_storage.Acquire(int64_t(other.Rows()) * other.Cols());
        details::CopyDenseElements(*this, other);
    }
    Matrix(const Matrix& other) requires(!kIsDynamicOwner) = default;

    // Moving an owning matrix takes its buffer and allocator; the source is left empty.
    Matrix(Matrix&& other) noexcept requires kIsDynamicOwner : Fields(other._storage._allocator) { TakeBuffer(other); }
    Matrix(Matrix&& other) noexcept requires(!kIsDynamicOwner) = default;

    // Converting copy from any other matrix or block view: the shape of the source, storage from
    // the default allocator, then the element copy with layout conversion. The source is named A
    // because the shape checks report their expressions with that name.
    template <details::DenseSource Src>
    requires(kIsDynamicOwner && !std::is_same_v<std::remove_cvref_t<Src>, Matrix>) explicit Matrix(const Src& A)
        : Fields(nullptr) {
        this->SetShape(A.Rows(), ColsT > 0 ? ColsT : A.Cols());
        this->_storage.Acquire(int64_t(this->Rows()) * this->Cols());
        TARVO_ASSERT_MSG(this->Rows() == A.Rows(), "Inconsistent number of rows");
        if constexpr (!kIsVector) {
            TARVO_ASSERT_MSG(this->Cols() == A.Cols(), "Inconsistent number of columns");
        }
        details::CopyDenseElements(*this, A);
    }

    // Evaluation of an expression (a product, a scaled matrix, ...) into a new owning matrix,
    // storage from the default allocator.
    template <details::DenseExpression E>
    requires kIsDynamicOwner Matrix(const E& e) : Fields(nullptr) { e.AssignTo(*this); }

    ~Matrix() = default;

    // ---- Assignment -----------------------------------------------------------------------

    // Copy assignment: an owning destination takes the source's shape (Resize), then the element
    // copy with layout conversion. Shapes are never compared.
    Matrix& operator=(const Matrix& src) {
        if constexpr (kIsView) {
            Fields::operator=(src);
        } else {
            if (this != &src) {
                AssignFrom(src);
            }
        }
        return *this;
    }
    template <details::DenseSource Src>
    requires(kIsOwner && !std::is_same_v<std::remove_cvref_t<Src>, Matrix>) Matrix& operator=(const Src& src) {
        AssignFrom(src);
        return *this;
    }

    // Move assignment between owning matrices: with identical allocators the buffer changes
    // hands (the destination keeps its allocator, the source is left empty); otherwise the
    // elements are copied and the source is unchanged.
    Matrix& operator=(Matrix&& src) noexcept(!kIsDynamicOwner) {
        if constexpr (kIsDynamicOwner) {
            if (this == &src) {
                return *this;
            }
            if (this->_storage._allocator == src._storage._allocator) {
                this->_storage.Release();
                TakeBuffer(src);
            } else {
                Resize(src.Rows(), src.Cols());
                if (this->Rows() > 0 && this->Cols() > 0) {
                    std::memcpy(Data(), src.Data(), sizeof(T) * size_t(this->Rows()) * size_t(this->Cols()));
                }
            }
        } else {
            Fields::operator=(src);
        }
        return *this;
    }

    // Expressions of matrix_operations.h: evaluated in one pass into this matrix.
    template <details::DenseExpression E> Matrix& operator=(const E& e) {
        e.AssignTo(*this);
        return *this;
    }
    template <details::DenseExpression E> Matrix& operator+=(const E& e) {
        e.AddTo(*this);
        return *this;
    }
    template <details::DenseExpression E> Matrix& operator-=(const E& e) {
        e.SubtractFrom(*this);
        return *this;
    }
    // A += B over the shape of A, B read with its own leading dimension (at least as large).
    template <details::DenseSource Src> Matrix& operator+=(const Src& b) {
        const int32_t rows = Rows();
        const int32_t cols = Cols();
        Scalar* out = const_cast<Scalar*>(Data());
        if constexpr (Dir == krylov::Direction::ColMajor) {
            for (int32_t j = 0; j < cols; ++j) {
                for (int32_t i = 0; i < rows; ++i) {
                    out[i + int64_t(j) * rows] = b(i, j) + out[i + int64_t(j) * rows];
                }
            }
        } else {
            for (int32_t i = 0; i < rows; ++i) {
                for (int32_t j = 0; j < cols; ++j) {
                    out[int64_t(i) * cols + j] = b(i, j) + out[int64_t(i) * cols + j];
                }
            }
        }
        return *this;
    }

    // ---- Shape and storage ----------------------------------------------------------------

    int32_t Rows() const { return this->Rows_(); }
    int32_t Cols() const { return this->Cols_(); }
    int64_t Size() const { return int64_t(Rows()) * Cols(); }
    T* Data() { return this->Data_(); }
    const T* Data() const { return this->Data_(); }
    T* Data() const requires kIsView { return this->Data_(); }

    int64_t Capacity() const requires kIsDynamicOwner { return this->_storage._capacity; }
    Allocator* GetAllocator() const requires kIsDynamicOwner { return this->_storage._allocator; }

    // Resize (owning dynamic forms): nothing for the current shape; the buffer is kept untouched
    // when the element count is unchanged; otherwise it is returned and a new one of exactly the
    // new count taken from the same allocator. Contents are neither kept nor initialised.
    void Resize(int32_t rows, int32_t cols) requires kIsDynamicOwner {
        if (rows == this->Rows() && cols == this->Cols()) {
            return;
        }
        this->SetShape(rows, cols);
        const int64_t count = int64_t(rows) * cols;
        if (count == this->_storage._capacity) {
            return;
        }
        this->_storage.Release();
        try {
            this->_storage.Acquire(count);
        } catch (...) {
            // No buffer is held: the shape must say so.
            this->SetShape(0, ColsT > 0 ? ColsT : 0);
            throw;
        }
    }
    void Resize(int32_t rows) requires(kIsDynamicOwner&& ColsT > 0) { Resize(rows, ColsT); }

    void SetZero() {
        if (Size() > 0 && Data() != nullptr) {
            std::memset(static_cast<void*>(const_cast<Scalar*>(Data())), 0, sizeof(T) * size_t(Size()));
        }
    }

    // ---- Elements -------------------------------------------------------------------------

    T& operator()(int64_t i, int64_t j) { return Data()[Index(i, j)]; }
    const T& operator()(int64_t i, int64_t j) const { return Data()[Index(i, j)]; }
    T& operator()(int64_t i) requires kIsVector { return Data()[i]; }
    const T& operator()(int64_t i) const requires kIsVector { return Data()[i]; }
    T& operator[](int64_t i) requires kIsVector { return Data()[i]; }
    const T& operator[](int64_t i) const requires kIsVector { return Data()[i]; }

    int64_t Index(int64_t i, int64_t j) const {
        return Dir == krylov::Direction::ColMajor ? i + j * Rows() : i * Cols() + j;
    }

    // ---- Views ----------------------------------------------------------------------------

    Matrix<T, RowsT, ColsT, Dir, krylov::Ownership::View, 0> View() requires(!kIsFixed) {
        return Matrix<T, RowsT, ColsT, Dir, krylov::Ownership::View, 0>(*this);
    }
    Matrix<const Scalar, RowsT, ColsT, Dir, krylov::Ownership::View, 0> ConstView() const requires(!kIsFixed) {
        return Matrix<const Scalar, RowsT, ColsT, Dir, krylov::Ownership::View, 0>(*this);
    }
    // Rows r.. r+rows-1 and columns c.. c+cols-1 of a column-major matrix, in place.
    details::DenseBlockView<T> Block(int32_t r, int32_t c, int32_t rows,
                                     int32_t cols) requires(Dir == krylov::Direction::ColMajor) {
        return {rows, cols, Rows(), Data() + r + int64_t(c) * Rows()};
    }
    details::DenseBlockView<const Scalar> Block(int32_t r, int32_t c, int32_t rows, int32_t cols) const
        requires(Dir == krylov::Direction::ColMajor) {
        return {rows, cols, Rows(), Data() + r + int64_t(c) * Rows()};
    }

    // A new owning vector with the view's elements, storage from the default allocator.
    Matrix<Scalar, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::Owner, 0> Clone() const
        requires(kIsView&& kIsVector) {
        Matrix<Scalar, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::Owner, 0> copy(Rows());
        if (Rows() > 0) {
            std::memcpy(copy.Data(), Data(), sizeof(T) * size_t(Rows()));
        }
        return copy;
    }

private:
    // Takes the shape and buffer of src (same allocator; this holds no buffer) and leaves src empty.
    void TakeBuffer(Matrix& src) noexcept requires kIsDynamicOwner {
        this->SetShape(src.Rows(), src.Cols());
        this->_storage._data = src._storage._data;
        this->_storage._capacity = src._storage._capacity;
        src._storage._data = nullptr;
        src._storage._capacity = 0;
        src.SetShape(0, ColsT > 0 ? ColsT : 0);
    }

    template <typename Src> void AssignFrom(const Src& src) {
        if constexpr (kIsDynamicOwner) {
            Resize(src.Rows(), ColsT > 0 ? ColsT : src.Cols());
        }
        details::CopyDenseElements(*this, src);
    }
};

} // namespace tarvo
