#include "dynamics/klSequentialImpulseSolver.h"

#include "collision/world/klCollisionObject.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klContactPoint.h"
#include "dynamics/klRigidBody.h"
#include "dynamics/klTypedConstraint.h"
#include "math/klQuaternion.h"

#include <cmath>

// Floats from one row to the next in the blocks handed to fillRows.
static const int ROW_STRIDE = 3;
// Number of row blocks of the scratch buffer: the four Jacobians, error, cfm and the two limits.
static const int SCRATCH_BLOCKS = 8;
// Power iterations for the largest eigenvalue of a manifold's normal block: the Rayleigh quotient of a
// symmetric matrix converges with the square of the eigenvalue ratio per iteration, so a dozen come within
// 0.01 % for a cube's face (eigenvalues 1.5, 1.5, 1 and 0).
static const int BLOCK_POWER_ITERATIONS = 12;
// Products between rescalings of the power iterate: four at most multiply its length by 4^4.
static const int BLOCK_RESCALE_PERIOD = 4;
// Largest change of a manifold's normal block (as the bound on its eigenvalues' shift, the diagonal being
// 1) for which the eigenvalue measured on an earlier step is reused, raised by that bound.
static const float BLOCK_REUSE_CHANGE = 1e-3f;
// Largest overshoot a simultaneous update of a manifold's normal rows may have in any mode: below 2 the
// update still converges, and 1.5 is the cube face's own, which a unit step keeps.
static const float BLOCK_OVERSHOOT = 1.5f;
// Largest slop as a share of a manifold's breaking threshold: the default 1 mm for a unit cube (whose
// threshold is 0.02 times its half diagonal), less for smaller shapes.
static const float SLOP_PER_BREAKING_THRESHOLD = 0.06f;
// Manifolds whose friction rows are updated side by side.
static const int FRICTION_GROUP = 4;
// Position sweeps end when the largest change of a push impulse falls below this share of the largest push.
static const float PUSH_CONVERGED = 1e-3f;

namespace
{
#if defined(__SSE__)
/// Three floats and a zero in the lanes of one register.
typedef __m128 Lanes;

inline Lanes lanesOf(const klVector3& v)
{
    return _mm_loadu_ps(&v[0]);
}

/// The three components of a contact row's vector, without the number that follows them.
inline Lanes rowLanes(const float* lanes)
{
    alignas(16) static const unsigned int FIRST_THREE[4] = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0u};
    return _mm_and_ps(_mm_load_ps(lanes), _mm_load_ps(reinterpret_cast<const float*>(FIRST_THREE)));
}

inline void putLanes(klVector3& v, Lanes lanes)
{
    _mm_storeu_ps(&v[0], lanes);
}

inline Lanes zeroLanes()
{
    return _mm_setzero_ps();
}

inline Lanes splat(float s)
{
    return _mm_set1_ps(s);
}

inline Lanes addLanes(Lanes a, Lanes b)
{
    return _mm_add_ps(a, b);
}

inline Lanes subLanes(Lanes a, Lanes b)
{
    return _mm_sub_ps(a, b);
}

inline Lanes mulLanes(Lanes a, Lanes b)
{
    return _mm_mul_ps(a, b);
}

/// One number in every lane, for the scalar arithmetic of a row update: its result is then already spread
/// over the lanes that the update's vector products take, and no single-lane operation needs zeroed upper
/// lanes (which the compiler makes by a round trip through an integer register, on the update's chain).
/// Spreads add, subtract and multiply as lanes do.
typedef Lanes Spread;

inline Spread spread(float s)
{
    return splat(s);
}

inline float firstOf(Spread s)
{
    return _mm_cvtss_f32(s);
}

/// The sum of the lanes of a + b + c in every lane: in each, the sum of lanes 0 and 2 plus that of 1 and 3.
inline Spread spreadSumOf(Lanes a, Lanes b, Lanes c)
{
    const Lanes sum = _mm_add_ps(_mm_add_ps(a, b), c);
    const Lanes pairs = _mm_add_ps(sum, _mm_shuffle_ps(sum, sum, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_add_ps(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(2, 3, 0, 1)));
}

/// value kept in [lower, upper] without a branch: an SSE max, then min (a NaN value becomes lower, then stays
/// within upper).
inline Spread clampedSpread(Spread value, Spread lower, Spread upper)
{
    return _mm_min_ps(_mm_max_ps(value, lower), upper);
}

/// The product of two matrix columns' lanes and a vector: column k times v's component k, summed in the
/// order of a row's dot product, so that each lane is the dot product of a row with v.
inline Lanes columnsTimes(const Lanes* columns, Lanes v)
{
    const Lanes x = _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 0, 0, 0));
    const Lanes y = _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1));
    const Lanes z = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2));
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(columns[0], x), _mm_mul_ps(columns[1], y)),
                      _mm_mul_ps(columns[2], z));
}

inline Lanes crossLanes(Lanes a, Lanes b)
{
    const Lanes a1 = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1));
    const Lanes b1 = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 2, 1));
    const Lanes a2 = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 0, 2));
    const Lanes b2 = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 1, 0, 2));
    return _mm_sub_ps(_mm_mul_ps(a1, b2), _mm_mul_ps(a2, b1));
}

inline Lanes negLanes(Lanes a)
{
    return _mm_xor_ps(a, _mm_set1_ps(-0.0f));
}

/// The dot product of the first three lanes, summed as x, then y, then z (as klVector3::dot sums).
inline float dotLanes(Lanes a, Lanes b)
{
    const Lanes p = _mm_mul_ps(a, b);
    const Lanes xy = _mm_add_ss(p, _mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 1, 1, 1)));
    return _mm_cvtss_f32(_mm_add_ss(xy, _mm_movehl_ps(p, p)));
}

/// Stores a's first three lanes and then value into a contact row's four floats.
inline void putRowLanes(float* lanes, Lanes a, float value)
{
    _mm_store_ps(lanes, _mm_movelh_ps(a, _mm_unpackhi_ps(a, _mm_set1_ps(value))));
}
#else
typedef klVector3 Lanes;

inline Lanes lanesOf(const klVector3& v)
{
    return v;
}

inline Lanes rowLanes(const float* lanes)
{
    return klVector3(lanes[0], lanes[1], lanes[2]);
}

inline void putLanes(klVector3& v, Lanes lanes)
{
    v = lanes;
}

inline Lanes zeroLanes()
{
    return klVector3(0.0f, 0.0f, 0.0f);
}

inline Lanes splat(float s)
{
    return klVector3(s, s, s);
}

/// Lanes or a spread (a float here).
template <typename T>
inline T addLanes(const T& a, const T& b)
{
    return a + b;
}

/// Lanes or a spread (a float here).
template <typename T>
inline T subLanes(const T& a, const T& b)
{
    return a - b;
}

/// Lanes or a spread (a float here).
template <typename T>
inline T mulLanes(const T& a, const T& b)
{
    return a * b;
}

typedef float Spread;

inline Spread spread(float s)
{
    return s;
}

inline float firstOf(Spread s)
{
    return s;
}

inline Spread spreadSumOf(const Lanes& a, const Lanes& b, const Lanes& c)
{
    const Lanes sum = a + b + c;
    return sum[0] + sum[1] + sum[2];
}

inline Spread clampedSpread(Spread value, Spread lower, Spread upper)
{
    return klClamped(value, lower, upper);
}

inline Lanes columnsTimes(const Lanes* columns, const Lanes& v)
{
    return (columns[0] * v[0] + columns[1] * v[1]) + columns[2] * v[2];
}

inline Lanes crossLanes(const Lanes& a, const Lanes& b)
{
    return a.cross(b);
}

inline Lanes negLanes(const Lanes& a)
{
    return -a;
}

inline float dotLanes(const Lanes& a, const Lanes& b)
{
    return a.dot(b);
}

inline void putRowLanes(float* lanes, const Lanes& a, float value)
{
    lanes[0] = a[0];
    lanes[1] = a[1];
    lanes[2] = a[2];
    lanes[3] = value;
}
#endif

} // namespace

klSequentialImpulseSolver::klSequentialImpulseSolver()
    : m_immovableSlot(0)
{
}

klSequentialImpulseSolver::~klSequentialImpulseSolver()
{
}

void klSequentialImpulseSolver::reset()
{
    m_previousConstraints.resize(0);
    m_previousFirstRow.resize(0);
    m_previousRowCount.resize(0);
    m_previousImpulses.resize(0);
}

void klSequentialImpulseSolver::solveGroup(klRigidBody** bodies, int bodyCount, klContactManifold** manifolds,
                                           int manifoldCount, klTypedConstraint** constraints,
                                           int constraintCount, const klSolverInfo& info)
{
    if (!(info.m_timeStep > 0.0f) || !klIsFinite(info.m_timeStep))
    {
        return;
    }
    setUpBodies(bodies, bodyCount);
    m_rows.resize(0);
    m_pushNeeded = false;
    m_contactBlocks.resize(0);
    m_constraintFirstRow.resize(0);
    m_constraintRowCount.resize(0);
    // The contact rows are written in place: the arrays only grow by the rows this step has beyond the last
    // one's, and shrink to the rows written at the end.
    int contactRows = 0;
    for (int i = 0; i < manifoldCount; ++i)
    {
        contactRows += manifolds[i]->getPointCount();
    }
    if (m_normalRows.size() < contactRows)
    {
        m_normalRows.resize(contactRows);
        m_contactPoints.resize(contactRows);
        m_frictionRows.resize(2 * contactRows);
    }
    m_contactRowCount = 0;
    for (int i = 0; i < manifoldCount; ++i)
    {
        addContactRows(manifolds[i], info);
    }
    m_normalRows.resize(m_contactRowCount);
    m_contactPoints.resize(m_contactRowCount);
    m_frictionRows.resize(2 * m_contactRowCount);
    warmStartContacts(info);
    groupContactBlocks();
    for (int i = 0; i < constraintCount; ++i)
    {
        addConstraintRows(constraints[i], info);
    }
    warmStart(constraints, constraintCount, info);
    iterate(info);
    storeContactImpulses();
    moveByPush(info);
    writeBack(constraints, constraintCount);
}

void klSequentialImpulseSolver::setUpBodies(klRigidBody** bodies, int bodyCount)
{
    m_bodies.resize(0);
    for (int i = 0; i < bodyCount; ++i)
    {
        klRigidBody* body = bodies[i];
        // The companion id links the body to its slot for this solve; solverBodyIndex checks it both ways,
        // so a stale id from another world cannot select a wrong slot.
        body->setCompanionId(m_bodies.size());
        SolverBody& slot = m_bodies.expand();
        slot.m_body = body;
        slot.m_inverseMassPerAxis = body->getInverseMassPerAxis();
        slot.m_angularFactor = body->getAngularFactor();
        slot.m_invInertiaWorld = body->getInverseInertiaWorld();
        for (int c = 0; c < 3; ++c)
        {
            slot.m_invInertiaColumns[c] = slot.m_invInertiaWorld.getColumn(c);
        }
        slot.m_linearVelocity = body->getLinearVelocity();
        slot.m_angularVelocity = body->getAngularVelocity();
    }
    // Rows of immovable bodies point here: zero velocity and zero response keep every sum branch-free.
    m_immovableSlot = m_bodies.size();
    SolverBody& immovable = m_bodies.expand();
    immovable.m_body = nullptr;
    immovable.m_inverseMassPerAxis.setZero();
    immovable.m_angularFactor.setZero();
    immovable.m_invInertiaWorld.setZero();
    for (int c = 0; c < 3; ++c)
    {
        immovable.m_invInertiaColumns[c].setZero();
    }
    immovable.m_linearVelocity.setZero();
    immovable.m_angularVelocity.setZero();
    VelocityChange none;
    none.m_linear.setZero();
    none.m_angular.setZero();
    m_changes.resize(0);
    m_changes.resize(m_bodies.size(), none);
    m_pushes.resize(0);
    m_pushes.resize(m_bodies.size(), none);
}

int klSequentialImpulseSolver::solverBodyIndex(klRigidBody* body) const
{
    const int index = body->getCompanionId();
    if (index >= 0 && index < m_immovableSlot && m_bodies[index].m_body == body)
    {
        return index;
    }
    return m_immovableSlot;
}

int klSequentialImpulseSolver::solverBodyIndex(const klCollisionObject* object) const
{
    const klRigidBody* body = klRigidBody::upcast(object);
    return body != nullptr ? solverBodyIndex(const_cast<klRigidBody*>(body)) : m_immovableSlot;
}

namespace
{
/// What the contact rows of one manifold need of its two bodies, in lanes.
struct ContactPairLanes
{
    Lanes m_inverseMassA;
    Lanes m_inverseMassB;
    Lanes m_angularFactorA;
    Lanes m_angularFactorB;
    Lanes m_columnsA[3];
    Lanes m_columnsB[3];
    /// A's linear velocity minus B's.
    Lanes m_relativeVelocity;
    Lanes m_angularVelocityA;
    Lanes m_angularVelocityB;

    ContactPairLanes(const klSequentialImpulseSolver::SolverBody& a,
                     const klSequentialImpulseSolver::SolverBody& b)
        : m_inverseMassA(lanesOf(a.m_inverseMassPerAxis))
        , m_inverseMassB(lanesOf(b.m_inverseMassPerAxis))
        , m_angularFactorA(lanesOf(a.m_angularFactor))
        , m_angularFactorB(lanesOf(b.m_angularFactor))
        , m_relativeVelocity(subLanes(lanesOf(a.m_linearVelocity), lanesOf(b.m_linearVelocity)))
        , m_angularVelocityA(lanesOf(a.m_angularVelocity))
        , m_angularVelocityB(lanesOf(b.m_angularVelocity))
    {
        for (int c = 0; c < 3; ++c)
        {
            m_columnsA[c] = lanesOf(a.m_invInertiaColumns[c]);
            m_columnsB[c] = lanesOf(b.m_invInertiaColumns[c]);
        }
    }
};

/// A contact row for the direction between the points at relPosA and relPosB from the bodies' centres, before
/// its numbers are final: Jacobians, responses, inverse diagonal and rhs = -J v.
struct ContactRowLanes
{
    Lanes m_linear;
    Lanes m_angularA;
    Lanes m_angularB;
    Lanes m_responseAngularA;
    Lanes m_responseAngularB;
    float m_inverseDiagonal;
    float m_rhs;

    ContactRowLanes(const ContactPairLanes& pair, Lanes direction, Lanes relPosA, Lanes relPosB)
        : m_linear(direction)
        , m_angularA(crossLanes(relPosA, direction))
        , m_angularB(negLanes(crossLanes(relPosB, direction)))
        , m_responseAngularA(mulLanes(columnsTimes(pair.m_columnsA, m_angularA), pair.m_angularFactorA))
        , m_responseAngularB(mulLanes(columnsTimes(pair.m_columnsB, m_angularB), pair.m_angularFactorB))
        , m_inverseDiagonal(0.0f)
        , m_rhs(0.0f)
    {
        const Lanes responseLinear = subLanes(mulLanes(pair.m_inverseMassA, direction),
                                              mulLanes(pair.m_inverseMassB, negLanes(direction)));
        const float diagonal = dotLanes(direction, responseLinear) +
                               dotLanes(m_angularA, m_responseAngularA) +
                               dotLanes(m_angularB, m_responseAngularB);
        const float jv = dotLanes(direction, pair.m_relativeVelocity) +
                         dotLanes(m_angularA, pair.m_angularVelocityA) +
                         dotLanes(m_angularB, pair.m_angularVelocityB);
        const float rhs = 0.0f - jv;
        // A row between two immovable bodies, or one with non-finite entries, can do nothing useful: it is
        // kept (so that a manifold's rows stay together) but never changes an impulse.
        if (diagonal > 0.0f && klIsFinite(diagonal) && klIsFinite(rhs))
        {
            m_inverseDiagonal = 1.0f / diagonal;
            m_rhs = rhs;
        }
    }

    /// Writes the row with the rhs and parameter given and no impulses yet.
    void put(klSequentialImpulseSolver::ContactRow& row, float rhs, float parameter) const
    {
        putRowLanes(row.m_linear, m_linear, m_inverseDiagonal);
        putRowLanes(row.m_angularA, m_angularA, rhs);
        putRowLanes(row.m_angularB, m_angularB, 0.0f);
        putRowLanes(row.m_responseAngularA, m_responseAngularA, parameter);
        putRowLanes(row.m_responseAngularB, m_responseAngularB, 0.0f);
    }
};
} // namespace

void klSequentialImpulseSolver::addContactRows(klContactManifold* manifold, const klSolverInfo& info)
{
    const int bodyA = solverBodyIndex(manifold->getObject0());
    const int bodyB = solverBodyIndex(manifold->getObject1());
    if (bodyA == m_immovableSlot && bodyB == m_immovableSlot)
    {
        return;
    }
    const ContactPairLanes pair(m_bodies[bodyA], m_bodies[bodyB]);
    const Lanes originA = lanesOf(manifold->getObject0()->getWorldTransform().getOrigin());
    const Lanes originB = lanesOf(manifold->getObject1()->getWorldTransform().getOrigin());
    const float fps = 1.0f / info.m_timeStep;
    // The slop is a length: for shapes so small that it would be a noticeable share of their size, it
    // shrinks with the manifold's breaking threshold (which scales with the shapes).
    const float slop =
        klMin(info.m_linearSlop, SLOP_PER_BREAKING_THRESHOLD * manifold->getBreakingThreshold());
    const int firstRow = m_contactRowCount;
    bool penetrating = false;
    bool frictionFinite = true;
    for (int i = 0; i < manifold->getPointCount(); ++i)
    {
        klContactPoint& point = manifold->getPoint(i);
        if (point.m_distance > manifold->getProcessingThreshold())
        {
            continue;
        }
        const int index = m_contactRowCount++;
        m_contactPoints[index] = &point;
        const klVector3& normal = point.m_normalOnB;
        const Lanes relPosA = subLanes(lanesOf(point.m_worldOnA), originA);
        const Lanes relPosB = subLanes(lanesOf(point.m_worldOnB), originB);
        const ContactRowLanes normalRow(pair, lanesOf(normal), relPosA, relPosB);
        // The row's rhs is -J v: the closing speed along the normal is its negative.
        const float separatingSpeed = -normalRow.m_rhs;
        float target = 0.0f;
        if (point.m_distance > 0.0f)
        {
            // A gap may close within the step, but not more than that (speculative contact).
            target = -point.m_distance * fps;
        }
        else if (separatingSpeed < -info.m_restitutionThreshold)
        {
            target = -point.m_mixedRestitution * separatingSpeed;
        }
        const float depth = -point.m_distance - slop;
        float penetrationRhs = 0.0f;
        if (normalRow.m_inverseDiagonal != 0.0f)
        {
            // Every contact takes part in the position pass: one beyond the slop asks for a share of its
            // depth back, one within it only refuses to be driven deeper, and a gap may close no further
            // than itself. Without the others, pushing one contact apart would drive its bodies into the
            // next ones unopposed, to be pushed back out on the following step.
            if (depth > 0.0f)
            {
                penetrationRhs = info.m_penetrationErp * depth * fps;
                penetrating = true;
            }
            else
            {
                penetrationRhs = point.m_distance > 0.0f ? -point.m_distance * fps : 0.0f;
            }
        }
        normalRow.put(m_normalRows[index], normalRow.m_rhs + target, penetrationRhs);

        ContactRow* friction = m_frictionRows.data() + 2 * index;
        if (point.m_mixedFriction <= 0.0f)
        {
            friction[0] = ContactRow();
            friction[1] = ContactRow();
            continue;
        }
        // The same tangent basis for the same normal on every step, so warm-started friction impulses keep
        // their meaning.
        klVector3 tangent1, tangent2;
        perpendicularBasis(normal, tangent1, tangent2);
        point.m_frictionDir1 = tangent1;
        point.m_frictionDir2 = tangent2;
        point.m_frictionDirsReady = true;
        frictionFinite = frictionFinite && klIsFinite(point.m_mixedFriction);
        const ContactRowLanes first(pair, lanesOf(tangent1), relPosA, relPosB);
        const ContactRowLanes second(pair, lanesOf(tangent2), relPosA, relPosB);
        first.put(friction[0], first.m_rhs, point.m_mixedFriction);
        second.put(friction[1], second.m_rhs, point.m_mixedFriction);
    }
    if (m_contactRowCount > firstRow)
    {
        ContactBlock& block = m_contactBlocks.expand();
        block.m_first = firstRow;
        block.m_count = m_contactRowCount - firstRow;
        block.m_step = blockStep(firstRow, block.m_count, m_bodies[bodyA].m_inverseMassPerAxis,
                                 m_bodies[bodyB].m_inverseMassPerAxis, manifold->getBlockEstimate());
        block.m_penetrating = penetrating;
        block.m_normalIdle = false;
        block.m_frictionIdle = false;
        block.m_frictionFinite = frictionFinite;
        block.m_bodyA = bodyA == m_immovableSlot ? -1 : bodyA;
        block.m_bodyB = bodyB == m_immovableSlot ? -1 : bodyB;
        m_pushNeeded = m_pushNeeded || penetrating;
    }
}

void klSequentialImpulseSolver::groupContactBlocks()
{
    // The friction sweep updates a group of manifolds that share no body side by side. Manifolds without a
    // common body commute in every sweep, so any order that keeps each body's manifolds in their original
    // order gives the results of that order. Each manifold takes the level one past the highest of its
    // bodies' earlier manifolds: manifolds of one level share no body, and ordered by level (and within a
    // level as before) every body still meets its manifolds in the original order. Each level is then cut
    // into groups.
    const int count = m_contactBlocks.size();
    m_bodyLevels.resize(0);
    m_bodyLevels.resize(m_bodies.size(), 0);
    m_blockLevels.resize(count);
    int levels = 0;
    for (int k = 0; k < count; ++k)
    {
        const ContactBlock& block = m_contactBlocks[k];
        const int levelA = block.m_bodyA >= 0 ? m_bodyLevels[block.m_bodyA] : 0;
        const int levelB = block.m_bodyB >= 0 ? m_bodyLevels[block.m_bodyB] : 0;
        const int level = klMax(levelA, levelB) + 1;
        m_blockLevels[k] = level;
        if (block.m_bodyA >= 0)
        {
            m_bodyLevels[block.m_bodyA] = level;
        }
        if (block.m_bodyB >= 0)
        {
            m_bodyLevels[block.m_bodyB] = level;
        }
        levels = klMax(levels, level);
    }
    // Counting sort by level: m_levelStarts[l] is where level l's manifolds go next.
    m_levelStarts.resize(0);
    m_levelStarts.resize(levels + 2, 0);
    for (int k = 0; k < count; ++k)
    {
        ++m_levelStarts[m_blockLevels[k] + 1];
    }
    for (int l = 1; l < levels + 2; ++l)
    {
        m_levelStarts[l] += m_levelStarts[l - 1];
    }
    m_orderedBlocks.resize(count);
    for (int k = 0; k < count; ++k)
    {
        m_orderedBlocks[m_levelStarts[m_blockLevels[k]]++] = m_contactBlocks[k];
    }
    // Each level's manifolds now end at m_levelStarts[level] (and begin at the end of the level before).
    int first = 0;
    for (int l = 1; l <= levels; ++l)
    {
        const int end = m_levelStarts[l];
        for (int i = first; i < end; i += FRICTION_GROUP)
        {
            const int size = klMin(FRICTION_GROUP, end - i);
            for (int g = 0; g < size; ++g)
            {
                m_orderedBlocks[i + g].m_groupSize = g == 0 ? size : 1;
            }
        }
        first = end;
    }
    for (int k = 0; k < count; ++k)
    {
        m_contactBlocks[k] = m_orderedBlocks[k];
    }
}

/// The largest eigenvalue of the symmetric COUNT x COUNT matrix scaled, by power iteration from an uneven
/// start; false where the iterate vanishes or overflows.
template <int COUNT>
static bool
largestEigenvalue(const float (&scaled)[klContactManifold::MAX_POINTS][klContactManifold::MAX_POINTS],
                  float& largest)
{
    // The iterate grows by at most the block's size per product (its entries are at most 1 in magnitude),
    // so it is rescaled only every few products; the Rayleigh quotient of the last one is the estimate.
    float vector[klContactManifold::MAX_POINTS];
    for (int i = 0; i < COUNT; ++i)
    {
        vector[i] = 1.0f + 0.25f * float(i);
    }
    largest = 0.0f;
    for (int iteration = 0; iteration < BLOCK_POWER_ITERATIONS; ++iteration)
    {
        float next[klContactManifold::MAX_POINTS];
        for (int i = 0; i < COUNT; ++i)
        {
            float sum = 0.0f;
            for (int j = 0; j < COUNT; ++j)
            {
                sum += scaled[i][j] * vector[j];
            }
            next[i] = sum;
        }
        if (iteration + 1 == BLOCK_POWER_ITERATIONS)
        {
            float rayleigh = 0.0f;
            float norm2 = 0.0f;
            for (int i = 0; i < COUNT; ++i)
            {
                rayleigh += next[i] * vector[i];
                norm2 += vector[i] * vector[i];
            }
            largest = norm2 > 0.0f ? rayleigh / norm2 : 0.0f;
            break;
        }
        float scale = 1.0f;
        if (iteration % BLOCK_RESCALE_PERIOD == BLOCK_RESCALE_PERIOD - 1)
        {
            float length2 = 0.0f;
            for (int i = 0; i < COUNT; ++i)
            {
                length2 += next[i] * next[i];
            }
            if (!(length2 > 0.0f) || !klIsFinite(length2))
            {
                return false;
            }
            scale = 1.0f / std::sqrt(length2);
        }
        for (int i = 0; i < COUNT; ++i)
        {
            vector[i] = next[i] * scale;
        }
    }
    return true;
}

float klSequentialImpulseSolver::blockStep(int first, int count, const klVector3& inverseMassA,
                                           const klVector3& inverseMassB,
                                           klContactManifold::BlockEstimate& estimate) const
{
    if (count < 2)
    {
        return 1.0f;
    }
    // The block's matrix J M^-1 J^T scaled to a unit diagonal (rows that do nothing left out); its largest
    // eigenvalue, by power iteration from an uneven start (so that a symmetric face's stiffest mode is not
    // missed), says by how much a simultaneous update of all rows overshoots in the block's stiffest mode.
    float scaled[klContactManifold::MAX_POINTS][klContactManifold::MAX_POINTS];
    float scale[klContactManifold::MAX_POINTS];
    Lanes linear[klContactManifold::MAX_POINTS];
    Lanes angularA[klContactManifold::MAX_POINTS];
    Lanes angularB[klContactManifold::MAX_POINTS];
    Lanes responseLinear[klContactManifold::MAX_POINTS];
    Lanes responseAngularA[klContactManifold::MAX_POINTS];
    Lanes responseAngularB[klContactManifold::MAX_POINTS];
    const Lanes massA = lanesOf(inverseMassA);
    const Lanes massB = lanesOf(inverseMassB);
    for (int i = 0; i < count; ++i)
    {
        const ContactRow& row = m_normalRows[first + i];
        scale[i] = std::sqrt(row.m_inverseDiagonal);
        linear[i] = rowLanes(row.m_linear);
        angularA[i] = rowLanes(row.m_angularA);
        angularB[i] = rowLanes(row.m_angularB);
        responseLinear[i] = subLanes(mulLanes(massA, linear[i]), mulLanes(massB, negLanes(linear[i])));
        responseAngularA[i] = rowLanes(row.m_responseAngularA);
        responseAngularB[i] = rowLanes(row.m_responseAngularB);
    }
    for (int i = 0; i < count; ++i)
    {
        for (int j = i; j < count; ++j)
        {
            const float coupling = dotLanes(linear[i], responseLinear[j]) +
                                   dotLanes(angularA[i], responseAngularA[j]) +
                                   dotLanes(angularB[i], responseAngularB[j]);
            scaled[i][j] = coupling * scale[i] * scale[j];
            scaled[j][i] = scaled[i][j];
        }
    }
    // The eigenvalue kept from an earlier step bounds this one's: by Weyl's inequality the largest
    // eigenvalue moves by at most the norm of the matrix's change, which the largest absolute row sum of the
    // change bounds. Contacts at rest change their matrix very little, and the bound is used while it stays
    // within a small share of the diagonal; a matrix of another size, or one that moved more, is measured
    // again.
    if (estimate.m_count == count)
    {
        float rowChange[klContactManifold::MAX_POINTS] = {};
        int entry = 0;
        for (int i = 0; i < count; ++i)
        {
            for (int j = i; j < count; ++j, ++entry)
            {
                const float change = std::fabs(scaled[i][j] - estimate.m_entries[entry]);
                rowChange[i] += change;
                rowChange[j] += i != j ? change : 0.0f;
            }
        }
        float largestChange = 0.0f;
        for (int i = 0; i < count; ++i)
        {
            largestChange = klMax(largestChange, rowChange[i]);
        }
        if (largestChange <= BLOCK_REUSE_CHANGE)
        {
            const float largest = estimate.m_largest + largestChange;
            return largest > BLOCK_OVERSHOOT ? BLOCK_OVERSHOOT / largest : 1.0f;
        }
    }
    float largest = 0.0f;
    bool measured = false;
    switch (count)
    {
        case 2:
            measured = largestEigenvalue<2>(scaled, largest);
            break;
        case 3:
            measured = largestEigenvalue<3>(scaled, largest);
            break;
        default:
            measured = largestEigenvalue<klContactManifold::MAX_POINTS>(scaled, largest);
            break;
    }
    if (!measured)
    {
        estimate.m_count = 0;
        return 1.0f;
    }
    if (!klIsFinite(largest))
    {
        estimate.m_count = 0;
        return 1.0f;
    }
    estimate.m_count = count;
    estimate.m_largest = largest;
    int entry = 0;
    for (int i = 0; i < count; ++i)
    {
        for (int j = i; j < count; ++j, ++entry)
        {
            estimate.m_entries[entry] = scaled[i][j];
        }
    }
    return largest > BLOCK_OVERSHOOT ? BLOCK_OVERSHOOT / largest : 1.0f;
}

void klSequentialImpulseSolver::addConstraintRows(klTypedConstraint* constraint, const klSolverInfo& info)
{
    klConstraintInfo1 count;
    count.m_numConstraintRows = 0;
    count.nub = 0;
    constraint->getRowCount(count);
    const int rowCount = count.m_numConstraintRows > 0 ? count.m_numConstraintRows : 0;
    m_constraintFirstRow.push_back(m_rows.size());
    if (rowCount == 0)
    {
        m_constraintRowCount.push_back(0);
        return;
    }

    const int blockSize = rowCount * ROW_STRIDE;
    m_scratch.resize(SCRATCH_BLOCKS * blockSize);
    float* scratch = m_scratch.data();
    for (int i = 0; i < 4 * blockSize; ++i)
    {
        scratch[i] = 0.0f;
    }
    float* error = scratch + 4 * blockSize;
    float* cfm = scratch + 5 * blockSize;
    float* lower = scratch + 6 * blockSize;
    float* upper = scratch + 7 * blockSize;
    for (int i = 0; i < blockSize; ++i)
    {
        error[i] = 0.0f;
        cfm[i] = info.m_globalCfm;
        lower[i] = -KL_CONSTRAINT_INFINITY;
        upper[i] = KL_CONSTRAINT_INFINITY;
    }
    klConstraintInfo2 rows;
    rows.m_fps = 1.0f / info.m_timeStep;
    rows.m_erp = info.m_erp;
    rows.m_linearJacobianA = scratch;
    rows.m_angularJacobianA = scratch + blockSize;
    rows.m_linearJacobianB = scratch + 2 * blockSize;
    rows.m_angularJacobianB = scratch + 3 * blockSize;
    rows.m_rowStride = ROW_STRIDE;
    rows.m_rowError = error;
    rows.m_rowCfm = cfm;
    rows.m_rowLowerLimit = lower;
    rows.m_rowUpperLimit = upper;
    rows.m_frictionIndex = nullptr;
    rows.m_iterationCount = info.m_iterationCount;
    rows.m_damping = 1.0f;
    constraint->fillRows(rows);

    const int bodyA = solverBodyIndex(&constraint->getRigidBodyA());
    const int bodyB = solverBodyIndex(&constraint->getRigidBodyB());
    for (int r = 0; r < rowCount; ++r)
    {
        const int o = r * ROW_STRIDE;
        SolverRow& row = m_rows.expand();
        row.m_bodyA = bodyA;
        row.m_bodyB = bodyB;
        // The constraints leave B's linear block to the solver: it is always the negated A block.
        row.m_linear.setValue(scratch[o], scratch[o + 1], scratch[o + 2]);
        row.m_angularA.setValue(rows.m_angularJacobianA[o], rows.m_angularJacobianA[o + 1],
                                rows.m_angularJacobianA[o + 2]);
        row.m_angularB.setValue(rows.m_angularJacobianB[o], rows.m_angularJacobianB[o + 1],
                                rows.m_angularJacobianB[o + 2]);
        row.m_cfm = cfm[o];
        row.m_lower = lower[o];
        row.m_upper = upper[o];
        row.m_impulse = 0.0f;
        finishRow(row, error[o], rows.m_damping);
    }
    m_constraintRowCount.push_back(rowCount);
}

void klSequentialImpulseSolver::finishRow(SolverRow& row, float rowError, float damping)
{
    const SolverBody& bodyA = m_bodies[row.m_bodyA];
    const SolverBody& bodyB = m_bodies[row.m_bodyB];
    row.m_responseLinearA = bodyA.m_inverseMassPerAxis * row.m_linear;
    row.m_responseAngularA = (bodyA.m_invInertiaWorld * row.m_angularA) * bodyA.m_angularFactor;
    row.m_responseLinearB = bodyB.m_inverseMassPerAxis * -row.m_linear;
    row.m_responseAngularB = (bodyB.m_invInertiaWorld * row.m_angularB) * bodyB.m_angularFactor;
    const float diagonal = row.m_linear.dot(row.m_responseLinearA - row.m_responseLinearB) +
                           row.m_angularA.dot(row.m_responseAngularA) +
                           row.m_angularB.dot(row.m_responseAngularB);
    const float jv = row.m_linear.dot(bodyA.m_linearVelocity - bodyB.m_linearVelocity) +
                     row.m_angularA.dot(bodyA.m_angularVelocity) +
                     row.m_angularB.dot(bodyB.m_angularVelocity);
    const float denominator = diagonal + row.m_cfm;
    row.m_rhs = rowError - damping * jv;
    // A row between two immovable bodies, or one with non-finite entries, can do nothing useful: it is
    // kept (so row indices stay stable for warm starting) but never changes an impulse.
    if (!(denominator > 0.0f) || !klIsFinite(denominator) || !klIsFinite(row.m_rhs))
    {
        row.m_inverseDiagonal = 0.0f;
        row.m_rhs = 0.0f;
        return;
    }
    row.m_inverseDiagonal = 1.0f / denominator;
}

/// Adds the velocity change of an impulse along row to its two bodies' entries.
static inline void addRowImpulse(const klSequentialImpulseSolver::SolverRow& row, float impulse,
                                 klSequentialImpulseSolver::VelocityChange& changeA,
                                 klSequentialImpulseSolver::VelocityChange& changeB)
{
    changeA.m_linear += row.m_responseLinearA * impulse;
    changeA.m_angular += row.m_responseAngularA * impulse;
    changeB.m_linear += row.m_responseLinearB * impulse;
    changeB.m_angular += row.m_responseAngularB * impulse;
}

void klSequentialImpulseSolver::applyImpulse(const SolverRow& row, float impulse)
{
    addRowImpulse(row, impulse, m_changes[row.m_bodyA], m_changes[row.m_bodyB]);
}

void klSequentialImpulseSolver::warmStart(klTypedConstraint** constraints, int constraintCount,
                                          const klSolverInfo& info)
{
    // Rows match the last solve's when the same constraint sits at the same place with the same row count;
    // anything else (a removal that reordered the list, a limit that switched on) starts from zero.
    const int previousCount = m_previousConstraints.size();
    for (int i = 0; i < constraintCount && i < previousCount; ++i)
    {
        if (m_previousConstraints[i] != constraints[i] || m_previousRowCount[i] != m_constraintRowCount[i])
        {
            continue;
        }
        for (int r = 0; r < m_constraintRowCount[i]; ++r)
        {
            SolverRow& row = m_rows[m_constraintFirstRow[i] + r];
            if (row.m_inverseDiagonal == 0.0f)
            {
                continue;
            }
            const float impulse = m_previousImpulses[m_previousFirstRow[i] + r] * info.m_warmStartingFactor;
            row.m_impulse = klClamped(impulse, row.m_lower, row.m_upper);
            applyImpulse(row, row.m_impulse);
        }
    }
}

#if defined(__SSE__)
static inline __m128 loadLanes(const klVector3& v)
{
    return _mm_loadu_ps(&v[0]);
}

static inline void storeLanes(klVector3& v, __m128 lanes)
{
    _mm_storeu_ps(&v[0], lanes);
}
#endif

/// One Gauss-Seidel update of a row against the velocity changes of its two bodies: the impulse that makes
/// J v + cfm * impulse reach rhs, kept in [lower, upper]; the change is applied and the new total returned.
static inline float sweepRow(const klSequentialImpulseSolver::SolverRow& row,
                             klSequentialImpulseSolver::VelocityChange& changeA,
                             klSequentialImpulseSolver::VelocityChange& changeB, float impulse, float rhs,
                             float lower, float upper, float cfm)
{
#if defined(__SSE__)
    // Four lanes at once: every vector here has a zero fourth lane, so the sums are those of three.
    __m128 sum = _mm_mul_ps(loadLanes(row.m_linear),
                            _mm_sub_ps(loadLanes(changeA.m_linear), loadLanes(changeB.m_linear)));
    sum = _mm_add_ps(sum, _mm_mul_ps(loadLanes(row.m_angularA), loadLanes(changeA.m_angular)));
    sum = _mm_add_ps(sum, _mm_mul_ps(loadLanes(row.m_angularB), loadLanes(changeB.m_angular)));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
    const float jv = _mm_cvtss_f32(sum);
    const float total = klClamped(impulse + (rhs - jv - cfm * impulse) * row.m_inverseDiagonal, lower, upper);
    const __m128 applied = _mm_set1_ps(total - impulse);
    storeLanes(changeA.m_linear, _mm_add_ps(loadLanes(changeA.m_linear),
                                            _mm_mul_ps(loadLanes(row.m_responseLinearA), applied)));
    storeLanes(changeA.m_angular, _mm_add_ps(loadLanes(changeA.m_angular),
                                             _mm_mul_ps(loadLanes(row.m_responseAngularA), applied)));
    // B is read again after A's store, so a row whose two bodies share a slot gets both changes.
    storeLanes(changeB.m_linear, _mm_add_ps(loadLanes(changeB.m_linear),
                                            _mm_mul_ps(loadLanes(row.m_responseLinearB), applied)));
    storeLanes(changeB.m_angular, _mm_add_ps(loadLanes(changeB.m_angular),
                                             _mm_mul_ps(loadLanes(row.m_responseAngularB), applied)));
    return total;
#else
    const float jv = row.m_linear.dot(changeA.m_linear - changeB.m_linear) +
                     row.m_angularA.dot(changeA.m_angular) + row.m_angularB.dot(changeB.m_angular);
    const float total = klClamped(impulse + (rhs - jv - cfm * impulse) * row.m_inverseDiagonal, lower, upper);
    const float applied = total - impulse;
    changeA.m_linear += row.m_responseLinearA * applied;
    changeA.m_angular += row.m_responseAngularA * applied;
    changeB.m_linear += row.m_responseLinearB * applied;
    changeB.m_angular += row.m_responseAngularB * applied;
    return total;
#endif
}

inline void klSequentialImpulseSolver::solveRow(SolverRow& row)
{
    row.m_impulse = sweepRow(row, m_changes[row.m_bodyA], m_changes[row.m_bodyB], row.m_impulse, row.m_rhs,
                             row.m_lower, row.m_upper, row.m_cfm);
}

void klSequentialImpulseSolver::storeContactImpulses()
{
    // The impulses stay with the points for the next step's warm start; the friction rows of a point
    // without friction leave its friction impulses as they were.
    for (int i = 0; i < m_contactRowCount; ++i)
    {
        klContactPoint& point = *m_contactPoints[i];
        const float impulse = m_normalRows[i].m_impulse;
        point.m_solverRows[0].m_accumulatedImpulse = impulse;
        point.m_normalImpulse = impulse;
        const ContactRow* friction = m_frictionRows.data() + 2 * i;
        if (friction[0].m_parameter != 0.0f)
        {
            point.m_solverRows[1].m_accumulatedImpulse = friction[0].m_impulse;
            point.m_frictionImpulse1 = friction[0].m_impulse;
            point.m_solverRows[2].m_accumulatedImpulse = friction[1].m_impulse;
            point.m_frictionImpulse2 = friction[1].m_impulse;
        }
    }
}

namespace
{
/// The velocity changes (or pushes) of the two bodies of one manifold, held in registers while the
/// manifold's rows are updated and written back once.
struct BodyPairLanes
{
    Lanes m_linearA;
    Lanes m_angularA;
    Lanes m_linearB;
    Lanes m_angularB;
    Lanes m_inverseMassA;
    Lanes m_inverseMassB;

    BodyPairLanes() = default;

    BodyPairLanes(int bodyA, int bodyB, const klSequentialImpulseSolver::VelocityChange* changes,
                  const klVector3* inverseMasses)
        : m_linearA(bodyA >= 0 ? lanesOf(changes[bodyA].m_linear) : zeroLanes())
        , m_angularA(bodyA >= 0 ? lanesOf(changes[bodyA].m_angular) : zeroLanes())
        , m_linearB(bodyB >= 0 ? lanesOf(changes[bodyB].m_linear) : zeroLanes())
        , m_angularB(bodyB >= 0 ? lanesOf(changes[bodyB].m_angular) : zeroLanes())
        , m_inverseMassA(bodyA >= 0 ? lanesOf(inverseMasses[bodyA]) : zeroLanes())
        , m_inverseMassB(bodyB >= 0 ? lanesOf(inverseMasses[bodyB]) : zeroLanes())
    {
    }

    /// J v of row (rows of immovable bodies see zeros there), in every lane.
    Spread velocity(const klSequentialImpulseSolver::ContactRow& row) const
    {
        return spreadSumOf(mulLanes(rowLanes(row.m_linear), subLanes(m_linearA, m_linearB)),
                           mulLanes(rowLanes(row.m_angularA), m_angularA),
                           mulLanes(rowLanes(row.m_angularB), m_angularB));
    }

    /// Adds the velocity change of impulse along row.
    void add(const klSequentialImpulseSolver::ContactRow& row, float impulse) { add(row, splat(impulse)); }

    void add(const klSequentialImpulseSolver::ContactRow& row, Lanes applied)
    {
        const Lanes linear = mulLanes(rowLanes(row.m_linear), applied);
        m_linearA = addLanes(m_linearA, mulLanes(m_inverseMassA, linear));
        m_linearB = subLanes(m_linearB, mulLanes(m_inverseMassB, linear));
        m_angularA = addLanes(m_angularA, mulLanes(rowLanes(row.m_responseAngularA), applied));
        m_angularB = addLanes(m_angularB, mulLanes(rowLanes(row.m_responseAngularB), applied));
    }

    void store(int bodyA, int bodyB, klSequentialImpulseSolver::VelocityChange* changes) const
    {
        if (bodyA >= 0)
        {
            putLanes(changes[bodyA].m_linear, m_linearA);
            putLanes(changes[bodyA].m_angular, m_angularA);
        }
        if (bodyB >= 0)
        {
            putLanes(changes[bodyB].m_linear, m_linearB);
            putLanes(changes[bodyB].m_angular, m_angularB);
        }
    }
};
} // namespace

void klSequentialImpulseSolver::warmStartContacts(const klSolverInfo& info)
{
    m_inverseMasses.resize(m_bodies.size());
    for (int i = 0; i < m_bodies.size(); ++i)
    {
        m_inverseMasses[i] = m_bodies[i].m_inverseMassPerAxis;
    }
    // The last step's impulses, kept in the points, warm-start the rows. A NaN kept in a point (from a
    // degenerate earlier step) must not spread into the bodies.
    const auto warmImpulse = [&info](float stored)
    {
        const float impulse = stored * info.m_warmStartingFactor;
        return klIsFinite(impulse) ? impulse : 0.0f;
    };
    VelocityChange* changes = m_changes.data();
    const klVector3* inverseMasses = m_inverseMasses.data();
    // Normal rows first, so that the friction bounds are already warm. A block's rows join the same two
    // bodies, whose changes are read and written once.
    for (int b = 0; b < m_contactBlocks.size(); ++b)
    {
        const ContactBlock& block = m_contactBlocks[b];
        BodyPairLanes pair(block.m_bodyA, block.m_bodyB, changes, inverseMasses);
        for (int i = block.m_first; i < block.m_first + block.m_count; ++i)
        {
            ContactRow& row = m_normalRows[i];
            if (row.m_inverseDiagonal != 0.0f)
            {
                const float impulse = klMax(warmImpulse(m_contactPoints[i]->m_normalImpulse), 0.0f);
                pair.add(row, impulse);
                row.m_impulse = impulse;
            }
        }
        pair.store(block.m_bodyA, block.m_bodyB, changes);
    }
    for (int b = 0; b < m_contactBlocks.size(); ++b)
    {
        ContactBlock& block = m_contactBlocks[b];
        BodyPairLanes pair(block.m_bodyA, block.m_bodyB, changes, inverseMasses);
        bool holding = false;
        for (int i = block.m_first; i < block.m_first + block.m_count; ++i)
        {
            const klContactPoint& point = *m_contactPoints[i];
            const float stored[2] = {point.m_frictionImpulse1, point.m_frictionImpulse2};
            for (int k = 0; k < 2; ++k)
            {
                ContactRow& row = m_frictionRows[2 * i + k];
                if (row.m_inverseDiagonal != 0.0f)
                {
                    const float bound = row.m_parameter * m_normalRows[i].m_impulse;
                    const float impulse = klClamped(warmImpulse(stored[k]), -bound, bound);
                    pair.add(row, impulse);
                    row.m_impulse = impulse;
                    holding = holding || impulse != 0.0f;
                }
            }
        }
        pair.store(block.m_bodyA, block.m_bodyB, changes);
        block.m_frictionIdle = !holding && block.m_frictionFinite;
    }
}

/// The update of one normal row of a block (see updateContactBlock) from the velocities before the block,
/// added to pair.
template <bool POSITION_PASS>
static inline void updateNormalRow(klSequentialImpulseSolver::ContactRow& row, float step,
                                   const BodyPairLanes& before, BodyPairLanes& pair, float& largestChange,
                                   float& largestImpulse)
{
    if (row.m_inverseDiagonal == 0.0f)
    {
        return;
    }
    const Spread jv = before.velocity(row);
    float& impulse = POSITION_PASS ? row.m_pushImpulse : row.m_impulse;
    const float rhs = POSITION_PASS ? row.m_parameter : row.m_rhs;
    const Spread previous = spread(impulse);
    const Spread total =
        clampedSpread(addLanes(previous, mulLanes(mulLanes(spread(step), subLanes(spread(rhs), jv)),
                                                  spread(row.m_inverseDiagonal))),
                      spread(0.0f), spread(KL_CONSTRAINT_INFINITY));
    const Spread change = subLanes(total, previous);
    // The row's vectors are read before the impulse, which shares a 16-byte lane group with one of them, is
    // written: a whole-lane load right after a store into it cannot take the value from the store buffer.
    pair.add(row, change);
    impulse = firstOf(total);
    largestChange = klMax(largestChange, std::fabs(firstOf(change)));
    largestImpulse = klMax(largestImpulse, impulse);
}

template <bool POSITION_PASS>
static inline void updateContactBlock(klSequentialImpulseSolver::ContactBlock& block,
                                      klSequentialImpulseSolver::ContactRow* normals,
                                      klSequentialImpulseSolver::VelocityChange* changes,
                                      const klVector3* inverseMasses, float& largestChange,
                                      float& largestImpulse)
{
    // The normal rows of one manifold are updated together, from the same velocities (or, in the position
    // pass, pseudo velocities): one after another, the first point of a face would take the largest share
    // of every sweep and tilt bodies that should only be stopped or lifted, and a stack amplifies that tilt
    // into a sway. For the four corners of a cube's face a unit step stops a translation in one update; the
    // block's step only shrinks where a mode would overshoot by more than half. All rows of a manifold
    // join the same two bodies, whose changes are read and written once.
    klSequentialImpulseSolver::ContactRow* rows = normals + block.m_first;
    BodyPairLanes pair(block.m_bodyA, block.m_bodyB, changes, inverseMasses);
    const BodyPairLanes before = pair;
    bool carrying = false;
    for (int i = 0; i < block.m_count; ++i)
    {
        updateNormalRow<POSITION_PASS>(rows[i], block.m_step, before, pair, largestChange, largestImpulse);
        carrying = carrying || rows[i].m_impulse != 0.0f;
    }
    pair.store(block.m_bodyA, block.m_bodyB, changes);
    if (!POSITION_PASS)
    {
        block.m_normalIdle = !carrying;
    }
}

/// One Gauss-Seidel update of a friction row of the manifold whose bodies pair holds, bounded by friction
/// times the impulse of its normal row.
static inline bool updateFrictionRow(klSequentialImpulseSolver::ContactRow& row, BodyPairLanes& pair,
                                     const klSequentialImpulseSolver::ContactRow& normal)
{
    if (row.m_inverseDiagonal == 0.0f)
    {
        return false;
    }
    // Coulomb's cone as a box: each direction is bounded by friction times the normal impulse.
    const float bound = row.m_parameter * normal.m_impulse;
    // A point that carries nothing holds no friction: with a zero bound and nothing applied yet the update
    // would change nothing, so it is skipped (many points of a moving pile are only near).
    if (bound == 0.0f && row.m_impulse == 0.0f)
    {
        return false;
    }
    const Spread previous = spread(row.m_impulse);
    const Spread total =
        clampedSpread(addLanes(previous, mulLanes(subLanes(spread(row.m_rhs), pair.velocity(row)),
                                                  spread(row.m_inverseDiagonal))),
                      spread(-bound), spread(bound));
    pair.add(row, subLanes(total, previous));
    row.m_impulse = firstOf(total);
    return row.m_impulse != 0.0f;
}

/// Gauss-Seidel updates of the friction rows of count manifolds that share no body: updates of different
/// bodies commute, so the result is that of one manifold after the other, while their chains of dependent
/// updates proceed side by side.
template <int COUNT>
static inline void updateFrictionGroup(klSequentialImpulseSolver::ContactBlock* blocks,
                                       klSequentialImpulseSolver::ContactRow* friction,
                                       const klSequentialImpulseSolver::ContactRow* normals,
                                       klSequentialImpulseSolver::VelocityChange* changes,
                                       const klVector3* inverseMasses)
{
    // A manifold whose points carry nothing and hold no friction would skip every row: it is left out whole,
    // without reading its rows.
    BodyPairLanes pairs[COUNT];
    klSequentialImpulseSolver::ContactRow* rows[COUNT];
    const klSequentialImpulseSolver::ContactRow* normalRows[COUNT];
    int counts[COUNT];
    bool holding[COUNT];
    int longest = 0;
    for (int g = 0; g < COUNT; ++g)
    {
        const bool idle = blocks[g].m_normalIdle && blocks[g].m_frictionIdle;
        counts[g] = idle ? 0 : 2 * blocks[g].m_count;
        holding[g] = false;
        pairs[g] = BodyPairLanes(blocks[g].m_bodyA, blocks[g].m_bodyB, changes, inverseMasses);
        rows[g] = friction + 2 * blocks[g].m_first;
        normalRows[g] = normals + blocks[g].m_first;
        longest = klMax(longest, counts[g]);
    }
    for (int i = 0; i < longest; ++i)
    {
        for (int g = 0; g < COUNT; ++g)
        {
            if (i < counts[g])
            {
                holding[g] = updateFrictionRow(rows[g][i], pairs[g], normalRows[g][i / 2]) || holding[g];
            }
        }
    }
    for (int g = 0; g < COUNT; ++g)
    {
        if (counts[g] > 0)
        {
            pairs[g].store(blocks[g].m_bodyA, blocks[g].m_bodyB, changes);
            blocks[g].m_frictionIdle = !holding[g] && blocks[g].m_frictionFinite;
        }
    }
}

void klSequentialImpulseSolver::updateFrictionBlocks(int index)
{
    ContactBlock* blocks = m_contactBlocks.data() + index;
    ContactRow* friction = m_frictionRows.data();
    const ContactRow* normals = m_normalRows.data();
    VelocityChange* changes = m_changes.data();
    const klVector3* inverseMasses = m_inverseMasses.data();
    switch (blocks[0].m_groupSize)
    {
        case 1:
            updateFrictionGroup<1>(blocks, friction, normals, changes, inverseMasses);
            break;
        case 2:
            updateFrictionGroup<2>(blocks, friction, normals, changes, inverseMasses);
            break;
        case 3:
            updateFrictionGroup<3>(blocks, friction, normals, changes, inverseMasses);
            break;
        default:
            updateFrictionGroup<FRICTION_GROUP>(blocks, friction, normals, changes, inverseMasses);
            break;
    }
}

static inline bool isUnmoved(const klSequentialImpulseSolver::VelocityChange& push)
{
    return push.m_linear.isZero() && push.m_angular.isZero();
}

void klSequentialImpulseSolver::iterate(const klSolverInfo& info)
{
    // Each sweep solves the joint and normal rows first and the friction rows after them, so that every
    // friction row is bounded by its point's normal impulse of this sweep.
    //
    // The position pass is the same sweep over the contacts' normal rows, on pseudo velocities that only
    // move the bodies: penetration is removed without leaving a separating speed. It reads nothing of the
    // velocities nor they of it, so its sweeps run beside the velocity sweeps, each manifold's update right
    // after the velocity update that has just read the same rows. Its sweeps stop early once none changes
    // any push by more than a negligible share of the largest push.
    bool pushing = m_pushNeeded;
    for (int iteration = 0; iteration < info.m_iterationCount; ++iteration)
    {
        float largestChange = 0.0f;
        float largestImpulse = 0.0f;
        float largestPushChange = 0.0f;
        float largestPush = 0.0f;
        for (int i = 0; i < m_contactBlocks.size(); ++i)
        {
            ContactBlock& block = m_contactBlocks[i];
            updateContactBlock<false>(block, m_normalRows.data(), m_changes.data(), m_inverseMasses.data(),
                                      largestChange, largestImpulse);
            // A block with no penetration of its own between bodies that nothing pushes yet has nothing to
            // do in the position pass; most resting contacts stay so throughout.
            if (pushing &&
                (block.m_penetrating || (block.m_bodyA >= 0 && !isUnmoved(m_pushes[block.m_bodyA])) ||
                 (block.m_bodyB >= 0 && !isUnmoved(m_pushes[block.m_bodyB]))))
            {
                updateContactBlock<true>(block, m_normalRows.data(), m_pushes.data(), m_inverseMasses.data(),
                                         largestPushChange, largestPush);
            }
        }
        pushing = pushing && largestPushChange > PUSH_CONVERGED * largestPush;
        for (int i = 0; i < m_rows.size(); ++i)
        {
            SolverRow& row = m_rows[i];
            if (row.m_inverseDiagonal != 0.0f)
            {
                solveRow(row);
            }
        }
        for (int i = 0; i < m_contactBlocks.size(); i += m_contactBlocks[i].m_groupSize)
        {
            updateFrictionBlocks(i);
        }
    }
}

void klSequentialImpulseSolver::moveByPush(const klSolverInfo& info)
{
    for (int i = 0; i < m_immovableSlot; ++i)
    {
        const VelocityChange& push = m_pushes[i];
        if ((push.m_linear.isZero() && push.m_angular.isZero()) || !klIsFinite(push.m_linear.length2()) ||
            !klIsFinite(push.m_angular.length2()))
        {
            continue;
        }
        klRigidBody* body = m_bodies[i].m_body;
        klTransform transform = body->getBodyTransform();
        transform.setOrigin(transform.getOrigin() + push.m_linear * info.m_timeStep);
        const float speed = push.m_angular.length();
        if (speed > 0.0f)
        {
            const klQuaternion turn(push.m_angular * (1.0f / speed), speed * info.m_timeStep);
            klQuaternion orientation = turn * transform.getRotation();
            orientation.normalize();
            transform.setRotation(orientation);
        }
        body->setBodyTransform(transform);
    }
}

void klSequentialImpulseSolver::writeBack(klTypedConstraint** constraints, int constraintCount)
{
    for (int i = 0; i < m_immovableSlot; ++i)
    {
        SolverBody& slot = m_bodies[i];
        slot.m_body->setLinearVelocity(slot.m_linearVelocity + m_changes[i].m_linear);
        slot.m_body->setAngularVelocity(slot.m_angularVelocity + m_changes[i].m_angular);
        slot.m_body->setCompanionId(-1);
    }
    m_previousConstraints.resize(0);
    m_previousFirstRow.resize(0);
    m_previousRowCount.resize(0);
    m_previousImpulses.resize(0);
    for (int i = 0; i < constraintCount; ++i)
    {
        float sum = 0.0f;
        m_previousConstraints.push_back(constraints[i]);
        m_previousFirstRow.push_back(m_previousImpulses.size());
        m_previousRowCount.push_back(m_constraintRowCount[i]);
        for (int r = 0; r < m_constraintRowCount[i]; ++r)
        {
            const float impulse = m_rows[m_constraintFirstRow[i] + r].m_impulse;
            m_previousImpulses.push_back(impulse);
            sum += impulse;
        }
        constraints[i]->setAppliedImpulse(sum);
    }
}
