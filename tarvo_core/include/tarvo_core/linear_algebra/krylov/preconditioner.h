#pragma once

// The preconditioner interface of the Krylov solvers, the handle through which they apply it, and
// the identity preconditioner.
//
// A preconditioner maps r to z = M^-1 r. Every concrete kind derives from Preconditioner<T> and is
// used only through it: Solve over whole vectors, ConcurrentSolve over one participant's rows of a
// parallel solve (for the kinds whose SupportsConcurrentSolve says so), GetType for the kind's code.
// Set-up happens in the concrete class (its constructor or SetNumericalValues); between set-ups the
// object is immutable, so several threads may apply it at once with distinct outputs.

#include <cstdint>
#include <cstring>

#include "tarvo_core/linear_algebra/krylov/preconditioner_type.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::krylov {

// The counting barrier shared by the participants of a parallel solve; each participant holds its
// own handle.
class BarrierHandle;

// What one participant of a parallel apply passes to ConcurrentSolve: it computes the rows
// [rBegin, rEnd) of z; kinds whose rows depend on each other synchronise through the barrier.
struct ConcurrentSolveData {
    int32_t threadIndex = 0;
    int32_t numThreads = 1;
    int32_t rBegin = 0;
    int32_t rEnd = 0;
    BarrierHandle* barrier = nullptr;
};

template <typename T> using ConstVectorView = Matrix<const T, -1, 1, Direction::ColMajor, Ownership::View>;
template <typename T> using VectorView = Matrix<T, -1, 1, Direction::ColMajor, Ownership::View>;

} // namespace tarvo::krylov

namespace tarvo {

template <typename T> class Preconditioner {
public:
    using ConstVector = krylov::ConstVectorView<T>;
    using Vector = krylov::VectorView<T>;

    virtual ~Preconditioner() = default;

    // out = M^-1 in over the whole vector; both have the operator's row count.
    virtual void Solve(const ConstVector& in, const Vector& out) const = 0;

    // Rows [data.rBegin, data.rEnd) of out = M^-1 in. Kinds that cannot split their apply keep
    // this refusal: a parallel solve must not be combined with them. If the assertion handler
    // lets the call go on, out is left as it was.
    virtual void ConcurrentSolve(const ConstVector& in, const Vector& out,
                                 const krylov::ConcurrentSolveData& data) const {
        TARVO_ASSERT_MSG(false, "Parallel solve not supported for this preconditioner.");
    }

    // Whether ConcurrentSolve works: the parallel solvers ask before they plan a group and solve
    // serially when it does not, so a valid setting never reaches the refusal above.
    virtual bool SupportsConcurrentSolve() const { return false; }

    virtual PreconditionerType GetType() const = 0;
};

} // namespace tarvo

namespace tarvo::details {

// The only way the Krylov methods apply a preconditioner: z = M^-1 r through Solve. It refers to a
// preconditioner it does not own, which must outlive it.
template <typename T> class PrecApplyer {
public:
    explicit PrecApplyer(const Preconditioner<T>& preconditioner) : _preconditioner(&preconditioner) {}

    // z must already have r's length.
    void operator()(const krylov::ConstVectorView<T>& r, const krylov::VectorView<T>& z) const {
        TARVO_ASSERT_MSG(r.Rows() == z.Rows(), "The preconditioned vector has %d rows instead of %d", int(z.Rows()),
                         int(r.Rows()));
        _preconditioner->Solve(r, z);
    }

    const Preconditioner<T>& Get() const { return *_preconditioner; }

private:
    const Preconditioner<T>* _preconditioner;
};

// out[begin, end) = in[begin, end); the two may be the same storage.
template <typename T> inline void CopyRows(const T* in, T* out, int32_t begin, int32_t end) {
    if (end > begin && in != out) {
        std::memmove(out + begin, in + begin, sizeof(T) * size_t(end - begin));
    }
}

} // namespace tarvo::details

namespace tarvo::krylov {

// M = I: the preconditioner of the None kind and the fallback of the factory. Its row count is
// recorded for the factory's bookkeeping; the applies take their lengths from the vectors.
template <typename T> class IdentityPrec final : public Preconditioner<T> {
public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;

    explicit IdentityPrec(int32_t rows) : _rows(rows) {}

    void Solve(const ConstVector& in, const Vector& out) const override {
        details::CopyRows(in.Data(), out.Data(), 0, out.Rows());
    }
    void ConcurrentSolve(const ConstVector& in, const Vector& out, const ConcurrentSolveData& data) const override {
        details::CopyRows(in.Data(), out.Data(), data.rBegin, data.rEnd);
    }
    bool SupportsConcurrentSolve() const override { return true; }
    PreconditionerType GetType() const override { return PreconditionerType::None; }

    int32_t Rows() const { return _rows; }
    void SetRows(int32_t rows) { _rows = rows; }

private:
    int32_t _rows = 0;
};

} // namespace tarvo::krylov
