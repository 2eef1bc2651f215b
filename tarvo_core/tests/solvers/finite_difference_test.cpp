#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tarvo_core/solvers/finite_difference.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

struct Settings {
    int32_t verbosity = 3;
    bool other = false;
};

// F(e) = M e + c + q (e.e) (quadratic part q; linear when q = 0), two residual rows over three
// unknowns.
struct Residual {
    float q = 0.0f;
    float nanAt = std::numeric_limits<float>::infinity();
    int calls = 0;
    void operator()(ConstDenseVectorViewOf<float> e, DenseVectorViewOf<float> out) {
        ++calls;
        const float ee = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        out[0] = 2.0f * e[0] - 1.0f * e[1] + 0.5f * e[2] + 3.0f + q * ee;
        out[1] = -0.25f * e[0] + 4.0f * e[2] - 1.0f + q * ee * e[0];
        if (std::abs(e[0]) >= nanAt) {
            out[1] = std::numeric_limits<float>::quiet_NaN();
        }
    }
};

Matrix<float, -1, 1> Vec(std::vector<float> v) {
    Matrix<float, -1, 1> m(int32_t(v.size()));
    for (size_t i = 0; i < v.size(); ++i) {
        m[int32_t(i)] = v[i];
    }
    return m;
}

// What one stability check of factor 2 leaves: the flag and the deviation from the reference.
struct CheckResult {
    bool stable = true;
    Matrix<float, -1, 1> deviation;
};

// The check of f along d with step 0.01 and scale 1, against the given reference or, without one,
// the difference of factor 1.
CheckResult CheckAlong(Residual& f, const std::vector<float>& d, const Matrix<float, -1, 1>* reference,
                       int32_t verbosity) {
    Matrix<float, -1, 1> increment;
    Matrix<float, -1, 1> scratch(2);
    const Matrix<float, -1, 1> direction = Vec(d);
    const float step = 1e-2f;
    fd::CentralDifferenceContext<Residual> difference{increment, step, direction.ConstView(), f, scratch};
    Matrix<float, -1, 1> own(2);
    if (reference == nullptr) {
        fd::CentralDifference(difference, own.View(), 1.0f);
        EXPECT_TRUE(std::isfinite(own[0]) && std::isfinite(own[1]));
    } else {
        own = *reference;
    }
    CheckResult result;
    result.deviation = Matrix<float, -1, 1>(2);
    Settings settings;
    settings.verbosity = verbosity;
    fd::StabilityCheckContext<Residual, Settings> check{difference, result.deviation.View(), own.ConstView(), 1.0f,
                                                        result.stable, settings};
    fd::CheckStability(check, 2.0f);
    return result;
}

class FiniteDifferenceTest : public testing::LogCaptureTest {};

TEST_F(FiniteDifferenceTest, ALinearResidualGivesItsLinearPartForEveryFactor) {
    Residual f;
    Matrix<float, -1, 1> increment;
    Matrix<float, -1, 1> scratch(2);
    const Matrix<float, -1, 1> d = Vec({1.0f, -2.0f, 0.5f});
    const float step = 1e-2f;
    fd::CentralDifferenceContext<Residual> context{increment, step, d.ConstView(), f, scratch};
    // M d = (2 + 2 + 0.25, -0.25 + 2).
    for (const float a : {0.5f, 1.0f, 2.0f, 100.0f}) {
        Matrix<float, -1, 1> y(2);
        fd::CentralDifference(context, y.View(), a);
        EXPECT_NEAR(y[0], 4.25f, 1e-3f) << a;
        EXPECT_NEAR(y[1], 1.75f, 1e-3f) << a;
        // The increment is left at the negative perturbation.
        ASSERT_EQ(increment.Rows(), 3);
        for (int32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(increment[i], -((a * step) * d[i])) << a << " " << i;
        }
    }
    EXPECT_EQ(f.calls, 8);
}

TEST_F(FiniteDifferenceTest, TheCheckPassesAtTheToleranceAndFailsAboveIt) {
    // Along a zero direction the difference is exactly 0: the deviation is the reference itself.
    struct Case {
        const char* what;
        float deviation; // of the reference's first entry, the scale being 1
        bool stable;
    };
    const Case cases[] = {
        {"exactly the tolerance", 0.01f, true},
        {"below", 0.005f, true},
        {"above", 0.011f, false},
    };
    for (const Case& c : cases) {
        Residual f;
        const Matrix<float, -1, 1> reference = Vec({c.deviation, 0.0f});
        const CheckResult result = CheckAlong(f, {0.0f, 0.0f, 0.0f}, &reference, 3);
        EXPECT_EQ(result.stable, c.stable) << c.what;
        EXPECT_EQ(result.deviation[0], -c.deviation) << c.what;
    }
    const std::vector<std::string> info = Texts(LogChannel::Info);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], "Finite diff unstable: err(2.000000 x eps)=0.011000 (tol=0.010000)");
}

TEST_F(FiniteDifferenceTest, BelowVerboseAFailingCheckClearsTheFlagSilently) {
    // The cubic term makes the second row's difference depend on the step.
    Residual f;
    f.q = 5000.0f;
    EXPECT_FALSE(CheckAlong(f, {1.0f, 1.0f, 1.0f}, nullptr, 2).stable);
    EXPECT_TRUE(Texts(LogChannel::Info).empty());
}

TEST_F(FiniteDifferenceTest, ANonFiniteDeviationFailsTheCheck) {
    Residual f;
    f.nanAt = 0.015f; // only the doubled step reaches it
    EXPECT_FALSE(CheckAlong(f, {1.0f, 0.0f, 0.0f}, nullptr, 3).stable);
    EXPECT_EQ(Texts(LogChannel::Info).size(), 1u);
}

} // namespace
} // namespace tarvo
