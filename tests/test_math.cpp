/*
 * Google Test suite that pins the arithmetic, memory layout and storage behaviour of the kl math
 * types, the aligned allocator and klArray. Math results are compared with hand-worked numbers or
 * with plain scalar reference routines, so an error in a library operator cannot hide by appearing
 * on both sides of a check. Many vector and matrix inputs carry garbage in their fourth float,
 * because operations are required to write zero there. Allocation tests route raw requests through
 * OddRawAllocator, installed with klSetRawAllocator, and Counted tracks object lifetimes. Both
 * keep their state in statics that outlive a test, so a test has to reset them before it relies on
 * a count.
 */
#include "math/klAlignedAllocator.h"
#include "math/klArray.h"
#include "math/klMatrix3x3.h"
#include "math/klQuaternion.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "math/klVector3.h"
#include "support/AxisRotation.h"
#include "support/VectorAssertions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Slack for results that pass through rounding, such as trigonometry and division. Checks on
// values that must come out exact use 0.0f or EXPECT_EQ instead.
const float TEST_TOLERANCE = 1e-5f;

::testing::AssertionResult matNear(const klMatrix3x3& a, const klMatrix3x3& b, float tolerance)
{
    // Stops at the first row that differs, so a failure message names that row only, even if later
    // rows differ too.
    for (int r = 0; r < 3; ++r)
    {
        if (!vec3Near(a[r], b[r], tolerance))
        {
            // The comparison is run a second time just to fetch its message; the passing path
            // never pays for this.
            return ::testing::AssertionFailure()
                   << "row " << r << ": " << vec3Near(a[r], b[r], tolerance).message();
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult transformNear(const klTransform& a, const klTransform& b, float tolerance)
{
    // The basis is checked first, so when both parts differ only the basis is reported.
    if (!matNear(a.getBasis(), b.getBasis(), tolerance))
    {
        return ::testing::AssertionFailure()
               << "basis " << matNear(a.getBasis(), b.getBasis(), tolerance).message();
    }
    if (!vec3Near(a.getOrigin(), b.getOrigin(), tolerance))
    {
        return ::testing::AssertionFailure()
               << "origin " << vec3Near(a.getOrigin(), b.getOrigin(), tolerance).message();
    }
    return ::testing::AssertionSuccess();
}

/// A vector whose spare lane holds garbage, so operations that copy the lane instead of zeroing it show.
klVector3 dirty(float x, float y, float z)
{
    klVector3 v(x, y, z);
    // The lane is set after construction because the three-argument constructor must leave it at
    // zero, which the "construct" case below checks.
    v.m_floats[3] = 7.0f;
    return v;
}

// Works on a copy, so shared constants such as GENERAL_MATRIX keep their own lanes.
klMatrix3x3 dirtyMatrix(const klMatrix3x3& m)
{
    klMatrix3x3 r = m;
    for (int i = 0; i < 3; ++i)
    {
        r[i].m_floats[3] = 5.0f;
    }
    return r;
}

/// Independent reference product: element (r, c) = sum_k a(r, k) b(k, c).
klMatrix3x3 referenceProduct(const klMatrix3x3& a, const klMatrix3x3& b)
{
    klMatrix3x3 r;
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            float sum = 0.0f;
            for (int k = 0; k < 3; ++k)
            {
                // Reads the stored floats directly and uses no klMatrix3x3 operator, so it shares
                // no arithmetic with the code under test. For GENERAL_MATRIX times OTHER_MATRIX,
                // element (0, 0) is 2 * 1 + (-1) * (-2) + 0.5 * 0 = 4.
                sum += a.m_el[i].m_floats[k] * b.m_el[k].m_floats[j];
            }
            r.m_el[i].m_floats[j] = sum;
        }
    }
    return r;
}

// Copies element (j, i) to (i, j) through raw storage, to stay independent of
// klMatrix3x3::transpose, which is checked against it.
klMatrix3x3 referenceTranspose(const klMatrix3x3& a)
{
    klMatrix3x3 r;
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            r.m_el[i].m_floats[j] = a.m_el[j].m_floats[i];
        }
    }
    return r;
}

// Spelled out as literals because getIdentity and setIdentity are themselves compared with this
// value.
klMatrix3x3 identityMatrix()
{
    return klMatrix3x3(1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f);
}

// Deliberately useful properties: it is not symmetric, so a mixed-up row and column shows, it is
// invertible (determinant 27.34375), and its entries are exact in binary, which permits
// comparisons with zero tolerance.
const klMatrix3x3 GENERAL_MATRIX(2.0f, -1.0f, 0.5f, 0.25f, 3.0f, 1.0f, -1.5f, 0.75f, 4.0f);
const klMatrix3x3 OTHER_MATRIX(1.0f, 2.0f, 3.0f, -2.0f, 0.5f, 1.0f, 0.0f, -1.0f, 2.0f);

} // namespace

// Each operation is wrapped in a closure so that one loop can run the whole table and name the
// failing entry. With lanes of 7 going in, an operation that copied the lane would return 7 and
// one that added lanes would return 14.
TEST(Vector3, FourthLaneIsZeroAfterEveryProducingOperation)
{
    const klVector3 a = dirty(1.0f, -2.0f, 3.0f);
    const klVector3 b = dirty(-0.5f, 4.0f, 2.0f);
    const klMatrix3x3 m = dirtyMatrix(GENERAL_MATRIX);
    const klQuaternion q(klVector3(1.0f, 2.0f, 3.0f), 0.7f);
    klTransform t(q, dirty(1.0f, 2.0f, 3.0f));
    // The lanes are dirtied after construction, so the garbage is there whatever the constructor
    // does with the spare lane.
    t.getBasis() = dirtyMatrix(t.getBasis());
    t.getOrigin().m_floats[3] = 9.0f;
    // Output p (which == 0) or q of perpendicularBasis, both written over vectors with a dirty lane.
    const auto basisOutput = [](const klVector3& n, int which)
    {
        klVector3 p = dirty(1, 1, 1), r = dirty(1, 1, 1);
        perpendicularBasis(n, p, r);
        return which == 0 ? p : r;
    };

    struct LaneCase
    {
        const char* name;
        // std::function lets lambdas with and without captures share one array. The captures are
        // references to locals of this test, which outlive the table.
        std::function<klVector3()> produce;
    };

    const LaneCase cases[] = {
        {"construct", [] { return klVector3(1.0f, 2.0f, 3.0f); }},
        {"default", [] { return klVector3(); }},
        {"a + b", [&] { return a + b; }},
        {"a - b", [&] { return a - b; }},
        {"-a", [&] { return -a; }},
        {"a * s", [&] { return a * 2.0f; }},
        {"s * a", [&] { return 2.0f * a; }},
        {"a / s", [&] { return a / 2.0f; }},
        {"a * b", [&] { return a * b; }},
        {"a / b", [&] { return a / b; }},
        {"+=",
         [&]
         {
             klVector3 v = a;
             // A lambda without a declared return type returns by value, so the result is copied
             // out before the local v disappears, even if the operator yields a reference to it.
             return v += b;
         }},
        {"-=",
         [&]
         {
             klVector3 v = a;
             return v -= b;
         }},
        {"*= s",
         [&]
         {
             klVector3 v = a;
             return v *= 3.0f;
         }},
        {"/= s",
         [&]
         {
             klVector3 v = a;
             return v /= 3.0f;
         }},
        {"*= v",
         [&]
         {
             klVector3 v = a;
             return v *= b;
         }},
        {"cross", [&] { return a.cross(b); }},
        {"normalize",
         [&]
         {
             klVector3 v = a;
             return v.normalize();
         }},
        {"normalized", [&] { return a.normalized(); }},
        {"safeNormalized of zero",
         []
         {
             klVector3 v;
             // If the length calculation took in the fourth lane, 7 squared would make this zero
             // vector look long enough to normalize.
             v.m_floats[3] = 7.0f;
             return v.safeNormalized();
         }},
        {"absolute", [&] { return a.absolute(); }},
        {"lerp", [&] { return a.lerp(b, 0.3f); }},
        {"setInterpolate",
         [&]
         {
             // Setters are run on a vector whose lane is already dirty; one that wrote only x, y
             // and z would leave the 7 behind.
             klVector3 v = a;
             v.setInterpolate(a, b, 0.3f);
             return v;
         }},
        {"setMin",
         [&]
         {
             klVector3 v = a;
             v.setMin(b);
             return v;
         }},
        {"setMax",
         [&]
         {
             klVector3 v = a;
             v.setMax(b);
             return v;
         }},
        {"setValue",
         [&]
         {
             klVector3 v = a;
             v.setValue(1.0f, 1.0f, 1.0f);
             return v;
         }},
        {"rotate", [&] { return a.rotate(klVector3(0.0f, 0.0f, 1.0f), 0.5f); }},
        {"dot3", [&] { return a.dot3(a, b, a); }},
        {"M * v", [&] { return m * a; }},
        {"v * M", [&] { return a * m; }},
        {"column", [&] { return m.getColumn(1); }},
        {"quatRotate", [&] { return quatRotate(q, a); }},
        {"quaternion axis", [&] { return q.getAxis(); }},
        {"T(p)", [&] { return t(a); }},
        {"T * p", [&] { return t * a; }},
        {"invXform", [&] { return t.invXform(a); }},
        {"inverse origin", [&] { return t.inverse().getOrigin(); }},
        {"product origin", [&] { return (t * t).getOrigin(); }},
        {"inverseTimes origin", [&] { return t.inverseTimes(t).getOrigin(); }},
        {"perpendicularBasis p (z branch)", [&] { return basisOutput(klVector3(0.0f, 0.6f, 0.8f), 0); }},
        {"perpendicularBasis q (z branch)", [&] { return basisOutput(klVector3(0.0f, 0.6f, 0.8f), 1); }},
        {"perpendicularBasis p (xy branch)", [&] { return basisOutput(klVector3(0.6f, 0.8f, 0.0f), 0); }},
        {"perpendicularBasis q (xy branch)", [&] { return basisOutput(klVector3(0.6f, 0.8f, 0.0f), 1); }},
    };
    for (const LaneCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Negative zero compares equal to zero, so an operation that negates a clean lane still
        // passes.
        EXPECT_EQ(c.produce().m_floats[3], 0.0f);
    }

    // Matrix-producing operations: every row's lane.
    struct MatrixLaneCase
    {
        const char* name;
        std::function<klMatrix3x3()> produce;
    };

    const MatrixLaneCase matrixCases[] = {
        {"setRotation",
         [&]
         {
             // Starting from m puts 5 in each row's lane, so a setter that skipped a lane would
             // leave it visible.
             klMatrix3x3 r = m;
             r.setRotation(q);
             return r;
         }},
        {"setIdentity",
         [&]
         {
             klMatrix3x3 r = m;
             r.setIdentity();
             return r;
         }},
        {"setEulerZYX",
         [&]
         {
             klMatrix3x3 r = m;
             r.setEulerZYX(0.1f, 0.2f, 0.3f);
             return r;
         }},
        {"rows constructor", [&] { return klMatrix3x3(a, b, a); }},
        {"transpose", [&] { return m.transpose(); }},
        {"inverse", [&] { return m.inverse(); }},
        {"adjoint", [&] { return m.adjoint(); }},
        {"absolute", [&] { return m.absolute(); }},
        {"scaled", [&] { return m.scaled(a); }},
        {"A * B", [&] { return m * m; }},
        {"*=",
         [&]
         {
             klMatrix3x3 r = m;
             return r *= m;
         }},
        {"transposedProduct", [&] { return m.transposedProduct(m); }},
        {"productWithTransposed", [&] { return m.productWithTransposed(m); }},
        {"transform inverse basis", [&] { return t.inverse().getBasis(); }},
        {"transform product basis", [&] { return (t * t).getBasis(); }},
        {"inverseTimes basis", [&] { return t.inverseTimes(t).getBasis(); }},
    };
    for (const MatrixLaneCase& c : matrixCases)
    {
        SCOPED_TRACE(c.name);
        // The matrix is produced once and kept, so the three row checks look at the same result.
        const klMatrix3x3 r = c.produce();
        for (int row = 0; row < 3; ++row)
        {
            EXPECT_EQ(r[row].m_floats[3], 0.0f) << "row " << row;
        }
    }
}

TEST(Vector3, ProductsAndLengthsMatchHandValues)
{
    const klVector3 a(1.0f, 2.0f, 3.0f);
    const klVector3 b(4.0f, -5.0f, 6.0f);
    // Small integers are exact in float, so 4 - 10 + 18 = 12 can be compared without tolerance.
    EXPECT_EQ(a.dot(b), 4.0f - 10.0f + 18.0f);
    EXPECT_TRUE(
        vec3Near(a.cross(b), klVector3(2.0f * 6.0f + 3.0f * 5.0f, 3.0f * 4.0f - 6.0f, -5.0f - 8.0f), 0.0f));
    EXPECT_EQ(a.lengthSquared(), 14.0f);
    EXPECT_FLOAT_EQ(a.length(), std::sqrt(14.0f));
    // The difference is (-3, 7, -3), hence the squares 9, 49 and 9.
    EXPECT_FLOAT_EQ(a.distance(b), std::sqrt(9.0f + 49.0f + 9.0f));
    EXPECT_TRUE(vec3Near(klVector3(-1.0f, 2.0f, -3.0f).absolute(), a, 0.0f));
    EXPECT_FLOAT_EQ(klVector3(1.0f, 0.0f, 0.0f).angle(klVector3(0.0f, 2.0f, 0.0f)), KL_HALF_PI);
    EXPECT_TRUE(vec3Near(klVector3(1.0f, 0.0f, 0.0f).rotate(klVector3(0.0f, 0.0f, 1.0f), KL_HALF_PI),
                         klVector3(0.0f, 1.0f, 0.0f), TEST_TOLERANCE));

    EXPECT_EQ(klVector3(1.0f, 5.0f, 2.0f).maxAxis(), 1);
    // The minimum is by signed value: -2 wins at index 2, where the smallest magnitude would be 1
    // at index 0. On the next line -7 wins because its magnitude of 7 is the largest.
    EXPECT_EQ(klVector3(1.0f, 5.0f, -2.0f).minAxis(), 2);
    EXPECT_EQ(klVector3(1.0f, 5.0f, -7.0f).furthestAxis(), 2);

    klVector3 lo(1.0f, 5.0f, -2.0f);
    // The copy has to be taken before setMin overwrites lo, since both checks start from the same
    // vector.
    klVector3 hi = lo;
    lo.setMin(klVector3(0.0f, 6.0f, -3.0f));
    hi.setMax(klVector3(0.0f, 6.0f, -3.0f));
    EXPECT_TRUE(vec3Near(lo, klVector3(0.0f, 5.0f, -3.0f), 0.0f));
    EXPECT_TRUE(vec3Near(hi, klVector3(1.0f, 6.0f, -2.0f), 0.0f));
}

TEST(Vector3, InterpolationUsesWeightedForm)
{
    // a * (1 - t) + b * t is exact at t = 1 even when a is huge; a + (b - a) * t is not.
    const klVector3 a(1e20f, -1e20f, 3.0f);
    // These values are far below the spacing of floats near 1e20, so b - a would drop them: 1 -
    // 1e20 rounds to -1e20, and adding a back gives 0 instead of 1.
    const klVector3 b(1.0f, 2.0f, 5.0f);
    klVector3 v;
    v.setInterpolate(a, b, 1.0f);
    EXPECT_TRUE(vec3Near(v, b, 0.0f));
    v.setInterpolate(a, b, 0.0f);
    EXPECT_TRUE(vec3Near(v, a, 0.0f));
    // At t = 0.25 the weights are 0.75 and 0.25, so y is 0.75 * 2 + 0.25 * 4 = 2.5 and z is 0.75 *
    // 4 + 0.25 * 8 = 5.
    v.setInterpolate(klVector3(0.0f, 2.0f, 4.0f), klVector3(2.0f, 4.0f, 8.0f), 0.25f);
    EXPECT_TRUE(vec3Near(v, klVector3(0.5f, 2.5f, 5.0f), TEST_TOLERANCE));
}

TEST(Vector3, GuardedNormalizationReplacesVanishingDirections)
{
    const float invSqrt3 = 1.0f / std::sqrt(3.0f);
    const klVector3 minusDiagonal(-invSqrt3, -invSqrt3, -invSqrt3);

    struct GuardCase
    {
        const char* name;
        klVector3 input;
        klVector3 expected;
    };

    const GuardCase cases[] = {
        {"zero", klVector3(0.0f, 0.0f, 0.0f), minusDiagonal},
        // 1e-8^2 = 1e-16 is below the squared epsilon.
        {"below threshold", klVector3(1e-8f, 0.0f, 0.0f), minusDiagonal},
        // 1e-6^2 = 1e-12 is above it: the direction is kept.
        {"above threshold", klVector3(0.0f, 1e-6f, 0.0f), klVector3(0.0f, 1.0f, 0.0f)},
        {"ordinary", klVector3(3.0f, 0.0f, 4.0f), klVector3(0.6f, 0.0f, 0.8f)},
    };
    for (const GuardCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(vec3Near(c.input.safeNormalized(), c.expected, TEST_TOLERANCE));
        // The in-place form must follow the same rule as the returning form; it needs a copy
        // because the case is const.
        klVector3 inPlace = c.input;
        inPlace.safeNormalize();
        EXPECT_TRUE(vec3Near(inPlace, c.expected, TEST_TOLERANCE));
    }
}

// A frame could be turned about n and still be orthonormal, so the exact p and q are pinned here.
// The general frame test that follows would not notice such a turn.
TEST(PerpendicularBasis, BothBranchesMatchHandValues)
{
    struct BasisCase
    {
        const char* name;
        klVector3 n;
        klVector3 p;
        klVector3 q;
    };

    const BasisCase cases[] = {
        {"z branch, +z", klVector3(0.0f, 0.0f, 1.0f), klVector3(0.0f, -1.0f, 0.0f),
         klVector3(1.0f, 0.0f, 0.0f)},
        {"xy branch, +x", klVector3(1.0f, 0.0f, 0.0f), klVector3(0.0f, 1.0f, 0.0f),
         klVector3(0.0f, 0.0f, 1.0f)},
        // n = (0, 0.6, -0.8): a = 1, p = (0, 0.8, 0.6), q = (1, 0, 0).
        {"z branch, tilted", klVector3(0.0f, 0.6f, -0.8f), klVector3(0.0f, 0.8f, 0.6f),
         klVector3(1.0f, 0.0f, 0.0f)},
        // n = (0.6, 0.8, 0): a = 1, p = (-0.8, 0.6, 0), q = (0, 0, 1).
        {"xy branch, tilted", klVector3(0.6f, 0.8f, 0.0f), klVector3(-0.8f, 0.6f, 0.0f),
         klVector3(0.0f, 0.0f, 1.0f)},
    };
    for (const BasisCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        klVector3 p;
        klVector3 q;
        perpendicularBasis(c.n, p, q);
        EXPECT_TRUE(vec3Near(p, c.p, TEST_TOLERANCE));
        EXPECT_TRUE(vec3Near(q, c.q, TEST_TOLERANCE));
    }
}

TEST(PerpendicularBasis, GivesRightHandedOrthonormalFrames)
{
    // Normals on both sides of the |z| = sqrt(1/2) branch threshold.
    const klVector3 normals[] = {klVector3(0.3f, -0.4f, 0.866f), klVector3(0.70f, 0.0f, 0.71f),
                                 klVector3(0.0f, 0.71f, -0.70f), klVector3(-0.5f, -0.5f, 0.7071f),
                                 klVector3(0.0f, 0.0f, -1.0f),   klVector3(0.2f, 0.9f, -0.1f)};
    for (const klVector3& raw : normals)
    {
        // The literals are only roughly unit length: (0.70, 0, 0.71) has squared length 0.9941.
        // Normalizing moves a |z| of 0.71 to about 0.712 and one of 0.70 to about 0.702, which
        // stay on opposite sides of 0.7071, so both branches run.
        const klVector3 n = raw.normalized();
        klVector3 p;
        klVector3 q;
        perpendicularBasis(n, p, q);
        EXPECT_NEAR(p.length(), 1.0f, TEST_TOLERANCE);
        EXPECT_NEAR(q.length(), 1.0f, TEST_TOLERANCE);
        EXPECT_NEAR(n.dot(p), 0.0f, TEST_TOLERANCE);
        EXPECT_NEAR(n.dot(q), 0.0f, TEST_TOLERANCE);
        EXPECT_NEAR(p.dot(q), 0.0f, TEST_TOLERANCE);
        // The length and dot checks would also pass with q reversed. This one fixes the handedness
        // as n x p = q.
        EXPECT_TRUE(vec3Near(n.cross(p), q, TEST_TOLERANCE));
    }
}

TEST(Matrix3x3, NonUnitQuaternionGivesPureRotation)
{
    const klQuaternion unit = klQuaternion(klVector3(1.0f, -2.0f, 0.5f), 1.1f);
    // Scaling the four components by 2 leaves the rotation the same but makes the squared length
    // 4. Matrix entries are built from products of two components, so a conversion that skipped
    // dividing by the squared length would get terms four times too large.
    const klQuaternion doubled = unit * 2.0f;
    klMatrix3x3 fromUnit;
    klMatrix3x3 fromDoubled;
    fromUnit.setRotation(unit);
    fromDoubled.setRotation(doubled);
    EXPECT_TRUE(matNear(fromDoubled, fromUnit, TEST_TOLERANCE));
    // A matrix times its transpose gives the identity only if its rows are orthonormal. A
    // reflection passes that too, so the determinant check below has to rule it out.
    EXPECT_TRUE(matNear(referenceProduct(fromDoubled, referenceTranspose(fromDoubled)), identityMatrix(),
                        TEST_TOLERANCE));
    EXPECT_NEAR(fromDoubled.determinant(), 1.0f, TEST_TOLERANCE);

    // A quarter turn about z maps x to y.
    klMatrix3x3 quarter;
    // The axis has length 3, so this also depends on the axis-angle constructor normalizing it.
    quarter.setRotation(klQuaternion(klVector3(0.0f, 0.0f, 3.0f), KL_HALF_PI));
    EXPECT_TRUE(matNear(quarter, axisRotation(2, KL_HALF_PI), TEST_TOLERANCE));
}

TEST(Matrix3x3, ProductsMatchReferenceArithmetic)
{
    const klMatrix3x3& a = GENERAL_MATRIX;
    const klMatrix3x3& b = OTHER_MATRIX;
    const klVector3 v(0.5f, -2.0f, 3.0f);
    EXPECT_TRUE(matNear(a * b, referenceProduct(a, b), TEST_TOLERANCE));
    EXPECT_TRUE(matNear(a.transpose(), referenceTranspose(a), 0.0f));
    // Here only the left operand is transposed, and in the next check only the right one. As
    // neither matrix is symmetric, transposing the wrong operand would change the result.
    EXPECT_TRUE(matNear(a.transposedProduct(b), referenceProduct(referenceTranspose(a), b), TEST_TOLERANCE));
    EXPECT_TRUE(
        matNear(a.productWithTransposed(b), referenceProduct(a, referenceTranspose(b)), TEST_TOLERANCE));

    // M * v: row dots; v * M: column dots.
    EXPECT_TRUE(vec3Near(a * v, klVector3(1.0f + 2.0f + 1.5f, 0.125f - 6.0f + 3.0f, -0.75f - 1.5f + 12.0f),
                         TEST_TOLERANCE));
    // The vector acts as a row, so x uses column 0: 0.5 * 2 + (-2) * 0.25 + 3 * (-1.5) = -4.
    EXPECT_TRUE(vec3Near(v * a, klVector3(1.0f - 0.5f - 4.5f, -0.5f - 6.0f + 2.25f, 0.25f - 2.0f + 12.0f),
                         TEST_TOLERANCE));
    EXPECT_TRUE(vec3Near(a.getColumn(2), klVector3(0.5f, 1.0f, 4.0f), 0.0f));

    // Scaling multiplies each column by the matching vector component, not each row. Row 0 becomes
    // (2 * 2, -1 * -1, 0.5 * 0.5) = (4, 1, 0.25).
    const klMatrix3x3 expectedScaled(2.0f * 2.0f, -1.0f * -1.0f, 0.5f * 0.5f, 0.25f * 2.0f, 3.0f * -1.0f,
                                     1.0f * 0.5f, -1.5f * 2.0f, 0.75f * -1.0f, 4.0f * 0.5f);
    EXPECT_TRUE(matNear(a.scaled(klVector3(2.0f, -1.0f, 0.5f)), expectedScaled, 0.0f));
    EXPECT_TRUE(matNear(klMatrix3x3(-1.0f, 2.0f, -3.0f, 4.0f, -5.0f, 6.0f, -7.0f, 8.0f, -9.0f).absolute(),
                        klMatrix3x3(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f), 0.0f));
}

TEST(Matrix3x3, InverseAndAdjointComposeToIdentity)
{
    const klMatrix3x3& a = GENERAL_MATRIX;
    // Determinant by cofactor expansion along row 0.
    const float det = 2.0f * (3.0f * 4.0f - 1.0f * 0.75f) + 1.0f * (0.25f * 4.0f + 1.0f * 1.5f) +
                      0.5f * (0.25f * 0.75f + 3.0f * 1.5f);
    // The three cofactor terms are 22.5, 2.5 and 2.34375, giving 27.34375. Multiplying the
    // tolerance by det makes the check relative to that size.
    EXPECT_NEAR(a.determinant(), det, TEST_TOLERANCE * det);
    EXPECT_TRUE(matNear(referenceProduct(a, a.inverse()), identityMatrix(), TEST_TOLERANCE));
    EXPECT_TRUE(matNear(referenceProduct(a.inverse(), a), identityMatrix(), TEST_TOLERANCE));
    // The adjoint is the inverse before division by the determinant, so the product is det on the
    // diagonal and zero elsewhere.
    EXPECT_TRUE(matNear(referenceProduct(a.adjoint(), a), identityMatrix() * det, TEST_TOLERANCE * det));
}

TEST(Matrix3x3, EulerAndQuaternionRoundTrip)
{
    klMatrix3x3 euler;
    euler.setEulerZYX(0.3f, -0.4f, 1.2f);
    // The rightmost factor acts first, so this turns about x, then y, then z.
    const klMatrix3x3 expected = referenceProduct(
        axisRotation(2, 1.2f), referenceProduct(axisRotation(1, -0.4f), axisRotation(0, 0.3f)));
    EXPECT_TRUE(matNear(euler, expected, TEST_TOLERANCE));

    klQuaternion fromEuler;
    // The argument order is reversed between the two types: the quaternion takes z, y, x, while
    // the matrix call above takes x, y, z. Both describe the same rotation.
    fromEuler.setEulerZYX(1.2f, -0.4f, 0.3f);
    EXPECT_TRUE(matNear(klMatrix3x3(fromEuler), expected, TEST_TOLERANCE));

    // getRotation through each pivot branch: trace > 0 and each diagonal element largest.
    const klQuaternion rotations[] = {
        klQuaternion(klVector3(1.0f, 2.0f, 3.0f), 0.5f), klQuaternion(klVector3(1.0f, 0.1f, 0.0f), 3.0f),
        klQuaternion(klVector3(0.1f, 1.0f, 0.2f), 3.0f), klQuaternion(klVector3(0.0f, 0.2f, 1.0f), 3.1f)};
    // The trace of a rotation is 1 + 2 cos(angle). An angle of 0.5 gives about 2.76, while angles
    // of 3.0 and 3.1 give about -1, and then the largest diagonal element is the one for the
    // dominant axis.
    for (const klQuaternion& q : rotations)
    {
        const klMatrix3x3 m(q);
        // The comparison is made on matrices because q and -q are the same rotation, and
        // getRotation may return either.
        const klMatrix3x3 back(m.getRotation());
        EXPECT_TRUE(matNear(back, m, TEST_TOLERANCE));
        EXPECT_NEAR(m.getRotation().length(), 1.0f, TEST_TOLERANCE);
    }
}

TEST(Matrix3x3, ZeroQuaternionGivesIdentityNotNan)
{
    // Starts from a matrix that is not the identity, so a setRotation that merely returned early
    // on zero length would fail.
    klMatrix3x3 m = GENERAL_MATRIX;
    m.setRotation(klQuaternion(0.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_TRUE(matNear(m, identityMatrix(), 0.0f));
}

TEST(Quaternion, AxisAngleFollowsHalfAngleForm)
{
    // The axis need not be unit length: (0, 0, 2) and angle a give (0, 0, sin(a/2), cos(a/2)).
    const klQuaternion q(klVector3(0.0f, 0.0f, 2.0f), 1.0f);
    EXPECT_NEAR(q.x(), 0.0f, TEST_TOLERANCE);
    EXPECT_NEAR(q.y(), 0.0f, TEST_TOLERANCE);
    EXPECT_NEAR(q.z(), std::sin(0.5f), TEST_TOLERANCE);
    EXPECT_NEAR(q.w(), std::cos(0.5f), TEST_TOLERANCE);
    EXPECT_NEAR(q.getAngle(), 1.0f, TEST_TOLERANCE);
    // The axis comes back with unit length, not with the length of 2 it was given.
    EXPECT_TRUE(vec3Near(q.getAxis(), klVector3(0.0f, 0.0f, 1.0f), TEST_TOLERANCE));

    // A zero axis yields the identity rather than NaNs.
    const klQuaternion zeroAxis(klVector3(0.0f, 0.0f, 0.0f), 1.0f);
    EXPECT_EQ(zeroAxis, klQuaternion(0.0f, 0.0f, 0.0f, 1.0f));
}

TEST(Quaternion, HamiltonProductComposesRotations)
{
    const klQuaternion qz(klVector3(0.0f, 0.0f, 1.0f), 0.9f);
    const klQuaternion qx(klVector3(1.0f, 0.0f, 0.0f), -0.4f);
    // qz * qx applies qx first.
    EXPECT_TRUE(matNear(klMatrix3x3(qz * qx), referenceProduct(axisRotation(2, 0.9f), axisRotation(0, -0.4f)),
                        TEST_TOLERANCE));

    const klVector3 v(0.3f, -1.0f, 2.0f);
    const klQuaternion q(klVector3(1.0f, 1.0f, -2.0f), 2.2f);
    // Rotating directly by a quaternion and going through its matrix must agree. The axis (1, 1,
    // -2) is not unit length, so both also depend on the constructor's scaling.
    EXPECT_TRUE(vec3Near(quatRotate(q, v), klMatrix3x3(q) * v, TEST_TOLERANCE));
    const klQuaternion roundTrip = q * q.inverse();
    EXPECT_NEAR(roundTrip.w(), 1.0f, TEST_TOLERANCE);
    EXPECT_TRUE(
        vec3Near(klVector3(roundTrip.x(), roundTrip.y(), roundTrip.z()), klVector3(), TEST_TOLERANCE));

    // Halfway between identity and a turn of 1.2 about y is a turn of 0.6.
    const klQuaternion half =
        klQuaternion::getIdentity().slerp(klQuaternion(klVector3(0.0f, 1.0f, 0.0f), 1.2f), 0.5f);
    EXPECT_TRUE(matNear(klMatrix3x3(half), axisRotation(1, 0.6f), TEST_TOLERANCE));
}

TEST(Transform, InverseComposesToIdentity)
{
    const klTransform t(klQuaternion(klVector3(0.2f, -1.0f, 0.7f), 2.5f), klVector3(3.0f, -4.0f, 10.0f));
    // The inverse is tried on both sides, and the default-constructed transform serves as the
    // identity.
    EXPECT_TRUE(transformNear(t.inverse() * t, klTransform(), TEST_TOLERANCE));
    EXPECT_TRUE(transformNear(t * t.inverse(), klTransform(), TEST_TOLERANCE));

    // Origin component i is -(m_el[0][i] ox + m_el[1][i] oy + m_el[2][i] oz).
    const klTransform r(axisRotation(2, KL_HALF_PI), klVector3(1.0f, 2.0f, 3.0f));
    // The basis rows are (0, -1, 0), (1, 0, 0) and (0, 0, 1), so each component uses a column: x
    // is -(1 * 2) = -2, y is -(-1 * 1) = 1 and z is -3.
    EXPECT_TRUE(vec3Near(r.inverse().getOrigin(), klVector3(-2.0f, 1.0f, -3.0f), TEST_TOLERANCE));

    const klVector3 p(0.5f, 1.5f, -2.5f);
    EXPECT_TRUE(vec3Near(t.invXform(t(p)), p, TEST_TOLERANCE));
    // Applying the built inverse and calling invXform are two routes to the same point and must
    // agree.
    EXPECT_TRUE(vec3Near(t.inverse()(p), t.invXform(p), TEST_TOLERANCE));
}

TEST(Transform, CompositionAppliesRightOperandFirst)
{
    const klTransform a(klQuaternion(klVector3(1.0f, 0.0f, 0.0f), 0.8f), klVector3(1.0f, 2.0f, 3.0f));
    const klTransform b(klQuaternion(klVector3(0.0f, 1.0f, 1.0f), -1.3f), klVector3(-2.0f, 0.5f, 4.0f));
    const klVector3 p(0.25f, -3.0f, 1.0f);
    EXPECT_TRUE(vec3Near((a * b)(p), a(b(p)), TEST_TOLERANCE));
    EXPECT_TRUE(transformNear(a.inverseTimes(b), a.inverse() * b, TEST_TOLERANCE));
    // The compound form changes its left operand, so it works on a copy and a stays intact for the
    // comparison with a * b.
    klTransform c = a;
    c *= b;
    EXPECT_TRUE(transformNear(c, a * b, TEST_TOLERANCE));

    // Rotation about z by 90 degrees, then translation: (1, 0, 0) -> (0, 1, 0) + origin.
    const klTransform r(axisRotation(2, KL_HALF_PI), klVector3(10.0f, 20.0f, 30.0f));
    EXPECT_TRUE(vec3Near(r(klVector3(1.0f, 0.0f, 0.0f)), klVector3(10.0f, 21.0f, 30.0f), TEST_TOLERANCE));
}

TEST(Transform, OpenGLMatrixIsColumnMajor)
{
    // Nothing here requires a rotation, so the entries are simply distinct numbers, and a
    // misplaced one can be traced to its source.
    const klTransform t(klMatrix3x3(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f),
                        klVector3(10.0f, 11.0f, 12.0f));
    float m[16];
    // No expected element is -1, so a slot that getOpenGLMatrix failed to write would show.
    std::fill(m, m + 16, -1.0f);
    t.getOpenGLMatrix(m);
    // Element (r, c) belongs at index c * 4 + r: the first four entries are column 0 followed by
    // 0, the origin fills slots 12 to 14, and slot 15 is 1.
    const float expected[16] = {1, 4, 7, 0, 2, 5, 8, 0, 3, 6, 9, 0, 10, 11, 12, 1};
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_EQ(m[i], expected[i]) << "element " << i;
    }
    klTransform back;
    back.setFromOpenGLMatrix(m);
    // The values are only moved, not computed with, so the round trip must be exact.
    EXPECT_EQ(back, t);
}

TEST(Transform, IdentityConstantsAreSharedAndExact)
{
    // Equal addresses show that repeated calls return a reference to one shared object.
    EXPECT_EQ(&klMatrix3x3::getIdentity(), &klMatrix3x3::getIdentity());
    EXPECT_EQ(&klTransform::getIdentity(), &klTransform::getIdentity());

    // Starting from unrelated values forces setIdentity to write each element rather than rely on
    // what was there.
    klMatrix3x3 freshMatrix = GENERAL_MATRIX;
    freshMatrix.setIdentity();
    EXPECT_EQ(klMatrix3x3::getIdentity(), freshMatrix);
    EXPECT_EQ(klMatrix3x3::getIdentity(), identityMatrix());

    klTransform freshTransform(GENERAL_MATRIX, klVector3(1.0f, 2.0f, 3.0f));
    freshTransform.setIdentity();
    EXPECT_EQ(klTransform::getIdentity(), freshTransform);
    EXPECT_EQ(klTransform::getIdentity().getOrigin(), klVector3(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(klTransform::getIdentity().getBasis(), identityMatrix());
    // The spare lanes are checked on their own, so the test does not depend on whether operator==
    // looks at them.
    for (int r = 0; r < 3; ++r)
    {
        EXPECT_EQ(klTransform::getIdentity().getBasis()[r].m_floats[3], 0.0f);
    }
    EXPECT_EQ(klTransform::getIdentity().getOrigin().m_floats[3], 0.0f);
}

TEST(ValueTypes, RecordsMirrorLayoutsWithAllFourLanes)
{
    EXPECT_EQ(sizeof(klVector3FloatData), 16u);
    EXPECT_EQ(sizeof(klMatrix3x3FloatData), 48u);
    EXPECT_EQ(sizeof(klTransformFloatData), 64u);
    EXPECT_EQ(sizeof(klTransformDoubleData), 128u);

    klTransform t(GENERAL_MATRIX, dirty(1.0f, 2.0f, 3.0f));
    t.getBasis()[1].m_floats[3] = 4.0f;
    klTransformFloatData record;
    // Prefilling with 0xFF makes any field that serialize skips differ from the values expected
    // below.
    std::memset(&record, 0xFF, sizeof(record));
    t.serialize(record);
    // Basis rows first, then the origin, lanes copied as they are.
    const float* raw = reinterpret_cast<const float*>(&record);
    // Row r, column c sits at index r * 4 + c. Index 4 is therefore the start of row 1, 7 is that
    // row's spare lane, 12 is the origin's x and 15 the origin's spare lane.
    EXPECT_EQ(raw[4], 0.25f);
    EXPECT_EQ(raw[7], 4.0f);
    EXPECT_EQ(raw[12], 1.0f);
    EXPECT_EQ(raw[15], 7.0f);

    klTransform back(klMatrix3x3{}, klVector3{});
    back.deSerialize(record);
    // A byte comparison covers the spare lanes as well. It is meaningful because the 64 bytes are
    // exactly sixteen floats with no padding between them.
    EXPECT_EQ(std::memcmp(&back, &t, sizeof(t)), 0);

    klTransformDoubleData wide;
    t.serializeDouble(wide);
    klTransform fromWide;
    fromWide.deSerializeDouble(wide);
    // Each finite float converts to double and back without change, so the wide record must also
    // restore identical bytes.
    EXPECT_EQ(std::memcmp(&fromWide, &t, sizeof(t)), 0);
}

TEST(ValueTypes, AreSixteenByteAligned)
{
    EXPECT_EQ(alignof(klVector3), 16u);
    // A size that is a multiple of the alignment keeps consecutive array elements on 16-byte
    // boundaries.
    EXPECT_EQ(sizeof(klVector3), 16u);
    EXPECT_EQ(sizeof(klMatrix3x3), 48u);
    EXPECT_EQ(sizeof(klQuaternion), 16u);
    EXPECT_EQ(alignof(klTransform), 16u);
    EXPECT_EQ(sizeof(klTransform), 64u);
}

namespace
{

/// Raw allocator that hands out blocks at a chosen offset from a malloc'd address, and records what it saw.
struct OddRawAllocator
{
    // Bytes added to malloc's address. It must not exceed the 16 spare bytes that allocate
    // requests, or the block would run past its end.
    static std::size_t s_offset;
    // While set, allocate returns null without touching malloc, to simulate running out of memory.
    static bool s_fail;
    static int s_allocCalls;
    static int s_freeCalls;
    // Maps each address handed out to the malloc address behind it, which is the one std::free
    // needs. An entry that remains marks a block not yet released.
    static std::map<void*, void*> s_bases;

    static void* allocate(std::size_t size)
    {
        // Counted before the failure check, so refused requests count as calls too.
        ++s_allocCalls;
        if (s_fail)
        {
            return nullptr;
        }
        char* base = static_cast<char*>(std::malloc(size + 16));
        void* shifted = base + s_offset;
        s_bases[shifted] = base;
        return shifted;
    }

    static void release(void* pointer)
    {
        ++s_freeCalls;
        auto it = s_bases.find(pointer);
        // The assertion returns from the function on failure, which requires a void return type
        // and keeps the end iterator from being dereferenced below.
        ASSERT_NE(it, s_bases.end()) << "raw free got an address raw allocate never returned";
        std::free(it->second);
        // Erasing comes after the free because it invalidates the iterator. Once the entry is
        // gone, releasing the same address again fails the lookup.
        s_bases.erase(it);
    }
};

std::size_t OddRawAllocator::s_offset = 0;
bool OddRawAllocator::s_fail = false;
int OddRawAllocator::s_allocCalls = 0;
int OddRawAllocator::s_freeCalls = 0;
std::map<void*, void*> OddRawAllocator::s_bases;

class AlignedAllocator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Google Test builds a new fixture object per test, but these statics keep their values,
        // so settings and counts from an earlier test are cleared here.
        OddRawAllocator::s_offset = 0;
        OddRawAllocator::s_fail = false;
        OddRawAllocator::s_allocCalls = 0;
        OddRawAllocator::s_freeCalls = 0;
        klSetRawAllocator(OddRawAllocator::allocate, OddRawAllocator::release);
    }

    void TearDown() override
    {
        klSetRawAllocator(nullptr, nullptr);
        // release erases its entry, so whatever is left was allocated during the test and not
        // given back.
        EXPECT_TRUE(OddRawAllocator::s_bases.empty()) << "leaked raw blocks";
    }
};

struct alignas(16) AlignedThing
{
    KL_DECLARE_ALIGNED_ALLOCATOR()

    klVector3 m_value;
    // Takes the data past 16 bytes, so the type is padded to a larger multiple of 16 and array
    // elements stay aligned.
    char m_tag;
};

} // namespace

TEST_F(AlignedAllocator, AlignsAnyRawAddressAndFreesTheRawBlock)
{
    // Sixteen consecutive offsets cover each possible remainder modulo 16, whatever address malloc
    // returns.
    for (std::size_t offset = 0; offset < 16; ++offset)
    {
        SCOPED_TRACE(offset);
        OddRawAllocator::s_offset = offset;
        const std::size_t sizes[] = {1, 7, 16, 100};
        for (std::size_t size : sizes)
        {
            void* p = klAllocAligned(size, 16);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
            // The usable bytes lie inside the raw block (ASan reports an overrun otherwise).
            std::memset(p, 0xAB, size);
            klFreeAligned(p);
        }
    }
    EXPECT_EQ(OddRawAllocator::s_allocCalls, OddRawAllocator::s_freeCalls);
}

TEST_F(AlignedAllocator, NullAndFailuresAreHarmless)
{
    klFreeAligned(nullptr);
    // Null must be filtered out before the raw release function, which would count the call and
    // then fail its lookup.
    EXPECT_EQ(OddRawAllocator::s_freeCalls, 0);

    OddRawAllocator::s_fail = true;
    EXPECT_EQ(klAllocAligned(64, 16), nullptr);
    OddRawAllocator::s_fail = false;

    // Sizes whose padded request would wrap around, and alignments that masking cannot honour.
    const int callsBefore = OddRawAllocator::s_allocCalls;
    // Adding as little as 16 bytes of padding to this size would wrap around to 11, and a tiny
    // block would be returned for an enormous request.
    EXPECT_EQ(klAllocAligned(SIZE_MAX - 4, 16), nullptr);
    EXPECT_EQ(klAllocAligned(16, 24), nullptr);
    EXPECT_EQ(klAllocAligned(16, 0), nullptr);
    // The unchanged count shows these requests are rejected before the raw allocator is asked.
    EXPECT_EQ(OddRawAllocator::s_allocCalls, callsBefore);

    // A failed allocation through the class macro yields null instead of constructing into it.
    OddRawAllocator::s_fail = true;
    // A new expression tests for null before constructing only when the chosen operator new is
    // declared non-throwing, so this depends on how the class macro declares it.
    AlignedThing* thing = new AlignedThing();
    EXPECT_EQ(thing, nullptr);
}

TEST_F(AlignedAllocator, DeclaredClassAllocatorUsesAlignedBlocks)
{
    // An odd offset means the raw address cannot simply be passed through; the class operators
    // have to go through the aligning code.
    OddRawAllocator::s_offset = 3;
    AlignedThing* one = new AlignedThing();
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(one) % 16, 0u);
    delete one;

    AlignedThing* many = new AlignedThing[5];
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(many) % 16, 0u);
    // Writes near the end of the block, to show that the space for all five elements is there.
    many[4].m_tag = 'x';
    delete[] many;

    // A byte array has no alignment of its own to speak of, so the storage must ask for the 16
    // bytes that AlignedThing needs.
    alignas(16) unsigned char storage[sizeof(AlignedThing)];
    AlignedThing* placed = new (storage) AlignedThing();
    // Declaring operator new inside a class hides the global placement form, so this compiles only
    // because the macro provides one as well.
    EXPECT_EQ(static_cast<void*>(placed), static_cast<void*>(storage));
    // The destructor is called directly because the storage is on the stack; delete would pass it
    // to the raw allocator.
    placed->~AlignedThing();

    // One call for the single object and one for the array. Placement construction adds none.
    EXPECT_EQ(OddRawAllocator::s_allocCalls, 2);
    EXPECT_EQ(OddRawAllocator::s_freeCalls, 2);
}

namespace
{

/// Element type that counts live instances, to check construction and destruction balance.
struct Counted
{
    static int s_live;
    int m_value;

    // The default argument also makes this the default constructor, which resize needs when it is
    // given no fill value.
    Counted(int value = 0)
        : m_value(value)
    {
        ++s_live;
    }

    // Written out because a defaulted copy constructor would not count. Declaring it also
    // suppresses the implicit move constructor, so moves are counted as copies.
    Counted(const Counted& other)
        : m_value(other.m_value)
    {
        ++s_live;
    }

    // Assignment creates no object, so the count must stay as it is.
    Counted& operator=(const Counted& other) = default;

    ~Counted()
    {
        // Marks the dead object, so reading it after destruction tends to give -999 instead of a
        // plausible value.
        m_value = -999;
        --s_live;
    }

    bool operator==(const Counted& other) const { return m_value == other.m_value; }
};

int Counted::s_live = 0;

// Copying into a std::vector lets one EXPECT_EQ compare both length and order, and print the
// elements on failure.
std::vector<int> contents(const klArray<int>& a)
{
    return std::vector<int>(a.begin(), a.end());
}

} // namespace

TEST(Array, PushBackDoublesCapacityFromOne)
{
    klArray<int> a;
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.capacity(), 0);
    EXPECT_EQ(a.data(), nullptr);

    // Growth happens only when a push finds the array full: pushes 1, 2, 3, 5 and 9 raise the
    // capacity to 1, 2, 4, 8 and 16, and the others reuse free slots.
    const int expectedCapacity[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (int i = 0; i < 9; ++i)
    {
        a.push_back(i * 10);
        EXPECT_EQ(a.capacity(), expectedCapacity[i]) << "after push " << i;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 16, 0u);
    }
    EXPECT_EQ(contents(a), (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80}));
}

TEST(Array, ResizeAndReserveGrowExactlyAndNeverShrink)
{
    klArray<int> a;
    a.resize(5);
    EXPECT_EQ(a.capacity(), 5);
    EXPECT_EQ(contents(a), (std::vector<int>(5, 0)));

    a.resize(7, 3);
    // resize grows to exactly the requested size, unlike push_back, and the fill value goes only
    // to the two new elements.
    EXPECT_EQ(a.capacity(), 7);
    EXPECT_EQ(contents(a), (std::vector<int>{0, 0, 0, 0, 0, 3, 3}));

    a.resize(2);
    EXPECT_EQ(a.size(), 2);
    EXPECT_EQ(a.capacity(), 7);

    // A request below the current capacity is ignored, so no storage is given up.
    a.reserve(3);
    EXPECT_EQ(a.capacity(), 7);
    a.reserve(11);
    EXPECT_EQ(a.capacity(), 11);
    EXPECT_EQ(contents(a), (std::vector<int>{0, 0}));

    // Growth past an exact capacity doubles the size, not the capacity.
    klArray<int> b;
    b.reserve(3);
    b.push_back(1);
    b.push_back(2);
    b.push_back(3);
    // Finds size 3 equal to capacity 3, so the new capacity is 2 * 3 = 6.
    b.push_back(4);
    EXPECT_EQ(b.capacity(), 6);

    // A negative size is treated as zero: the array ends up empty.
    a.resize(-4);
    EXPECT_EQ(a.size(), 0);
}

TEST(Array, RemoveSwapsWithLastAndFindIndexMissesAtSize)
{
    klArray<int> a;
    a.push_back(10);
    a.push_back(20);
    a.push_back(30);
    EXPECT_EQ(a.findIndex(20), 1);
    // A miss is reported as size(), here 3, not as -1, so callers must compare the result with
    // size().
    EXPECT_EQ(a.findIndex(99), 3);

    // The last element, 30, moves into the freed slot 0. Removal does not preserve order.
    a.remove(10);
    EXPECT_EQ(contents(a), (std::vector<int>{30, 20}));
    a.remove(99);
    EXPECT_EQ(contents(a), (std::vector<int>{30, 20}));
    a.remove(20);
    EXPECT_EQ(contents(a), (std::vector<int>{30}));

    klArray<int> empty;
    // In an empty array a miss returns 0, which equals size() and must not be taken for a valid
    // index.
    EXPECT_EQ(empty.findIndex(0), 0);
    empty.remove(0);
    EXPECT_EQ(empty.size(), 0);

    // Duplicates: only the first match goes.
    klArray<int> dup;
    for (int v : {5, 7, 5, 9})
    {
        dup.push_back(v);
    }
    // The 9 at the end takes the place of the first 5, and the second 5 stays where it was.
    dup.remove(5);
    EXPECT_EQ(contents(dup), (std::vector<int>{9, 7, 5}));
}

TEST(Array, ClearReleasesStorageAndBalancesLifetimes)
{
    // The count is static, so it is cleared in case earlier code left it changed. The inner scope
    // below ends the arrays' lives before the final check.
    Counted::s_live = 0;
    {
        klArray<Counted> a;
        for (int i = 0; i < 9; ++i)
        {
            // The temporary dies at the end of the statement. Nine live objects afterwards
            // therefore mean that each reallocation destroyed the elements it had copied from.
            a.push_back(Counted(i));
        }
        EXPECT_EQ(Counted::s_live, 9);
        a.remove(Counted(3));
        EXPECT_EQ(Counted::s_live, 8);
        // The last value, 8, has been moved into the slot that held 3.
        EXPECT_EQ(a[3].m_value, 8);
        a.resize(3);
        EXPECT_EQ(Counted::s_live, 3);
        // Adds three copies of 42 to the remaining 0, 1 and 2. After pop_back, five elements are
        // left, and the last is 42.
        a.resize(6, Counted(42));
        EXPECT_EQ(Counted::s_live, 6);
        a.pop_back();
        EXPECT_EQ(Counted::s_live, 5);

        klArray<Counted> copy(a);
        EXPECT_EQ(Counted::s_live, 10);
        EXPECT_NE(copy.data(), a.data());
        // Assigning over an array that already holds five elements must not leave the old ones
        // alive, so the total stays at 10.
        copy = a;
        EXPECT_EQ(Counted::s_live, 10);

        // Unlike resize(0), clear also gives up the storage. The copy has its own block, so its
        // five elements survive.
        a.clear();
        EXPECT_EQ(a.size(), 0);
        EXPECT_EQ(a.capacity(), 0);
        EXPECT_EQ(a.data(), nullptr);
        EXPECT_EQ(Counted::s_live, 5);
        EXPECT_EQ(copy[4].m_value, 42);
    }
    EXPECT_EQ(Counted::s_live, 0);
}

TEST(Array, AppendingOwnElementSurvivesGrowth)
{
    // The grown storage replaces the block the argument lives in.
    klArray<Counted> a;
    a.push_back(Counted(7));
    // The array is full at capacity 1, so this push reallocates while its argument refers to the
    // old block; the next push does the same at capacity 2. The value must be taken before the old
    // elements are destroyed, or -999 could be stored.
    a.push_back(a[0]);
    a.push_back(a[1]);
    EXPECT_EQ(a.capacity(), 4);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(a[i].m_value, 7);
    }
    // The same hazard in resize: growing from capacity 4 to 9 replaces the block that holds the
    // fill value.
    a.resize(9, a[2]);
    EXPECT_EQ(a[8].m_value, 7);
}

TEST(Array, BorrowedBufferIsNeverFreedAndGrowsIntoOwnedStorage)
{
    // This test does not use the allocator fixture, so it prepares and later removes the recording
    // allocator itself.
    OddRawAllocator::s_bases.clear();
    klSetRawAllocator(OddRawAllocator::allocate, OddRawAllocator::release);
    OddRawAllocator::s_freeCalls = 0;
    {
        // Declared before the arrays so that it is destroyed after them, since they keep pointing
        // at it until they grow or are cleared.
        int buffer[2] = {4, 5};
        klArray<int> a;
        a.initializeFromBuffer(buffer, 2, 2);
        EXPECT_EQ(a.data(), buffer);
        // Both slots are in use, so the push allocates room for 2 * 2 = 4 elements and copies 4
        // and 5 across. The borrowed buffer is left behind without being released.
        a.push_back(6);
        EXPECT_NE(a.data(), buffer);
        EXPECT_EQ(a.capacity(), 4);
        EXPECT_EQ(contents(a), (std::vector<int>{4, 5, 6}));
        EXPECT_EQ(OddRawAllocator::s_freeCalls, 0);

        klArray<int> b;
        b.initializeFromBuffer(buffer, 1, 2);
        // Clearing an array that still borrows its buffer must not release anything.
        b.clear();
        EXPECT_EQ(OddRawAllocator::s_freeCalls, 0);
    }
    // The single release is for the block that a grew into, freed when a is destroyed. The array b
    // never owned storage.
    EXPECT_EQ(OddRawAllocator::s_freeCalls, 1);
    klSetRawAllocator(nullptr, nullptr);
    EXPECT_TRUE(OddRawAllocator::s_bases.empty());
}

TEST(Array, SortsAgreeWithStandardSort)
{
    // A fixed seed makes failures repeatable, and the standard specifies this engine's output
    // exactly, so the data is the same on each platform.
    std::mt19937 rng(1234u);
    const int sizes[] = {0, 1, 2, 3, 17, 256};
    for (int n : sizes)
    {
        SCOPED_TRACE(n);
        klArray<int> quick;
        klArray<int> heap;
        std::vector<int> reference;
        for (int i = 0; i < n; ++i)
        {
            // Few distinct values so that duplicates are exercised.
            const int v = static_cast<int>(rng() % 23u);
            quick.push_back(v);
            heap.push_back(v);
            reference.push_back(v);
        }
        std::sort(reference.begin(), reference.end());
        const auto less = [](int x, int y) { return x < y; };
        quick.quickSort(less);
        heap.heapSort(less);
        EXPECT_EQ(contents(quick), reference);
        EXPECT_EQ(contents(heap), reference);
        // With n = 0 there is no middle element to look up.
        if (n > 0)
        {
            // Binary search relies on the sort above. With duplicates it may land on any equal
            // element, so the value found is compared and not the index.
            EXPECT_EQ(quick[quick.findBinarySearch(reference[n / 2])], reference[n / 2]);
        }
        // Values lie between 0 and 22, so 100 is absent, and a miss again returns size().
        EXPECT_EQ(quick.findBinarySearch(100), quick.size());
    }
}

TEST(Array, HoldsAlignedValueTypes)
{
    klArray<klTransform> transforms;
    for (int i = 0; i < 5; ++i)
    {
        transforms.push_back(klTransform(klMatrix3x3::getIdentity(), klVector3(float(i), 0.0f, 0.0f)));
        // Checked after each push because growth at pushes 1, 2, 3 and 5 moves the data to a new
        // block. An aligned start is enough, since a klTransform takes 64 bytes.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(transforms.data()) % 16, 0u);
    }
    EXPECT_EQ(transforms[4].getOrigin(), klVector3(4.0f, 0.0f, 0.0f));
}
