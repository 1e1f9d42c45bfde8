#include "dynamics/klSequentialImpulseSolver.h"

#include "dynamics/klRigidBody.h"
#include "dynamics/klTypedConstraint.h"

// Floats from one row to the next in the blocks handed to fillRows.
static const int ROW_STRIDE = 3;
// Number of row blocks of the scratch buffer: the four Jacobians, error, cfm and the two limits.
static const int SCRATCH_BLOCKS = 8;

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
    // TODO: contact rows (normal, two friction directions, restitution) come from the manifolds once contact
    // generation fills them; until then the manifolds carry no points and only joints are solved.
    (void)manifolds;
    (void)manifoldCount;
    if (!(info.m_timeStep > 0.0f) || !klIsFinite(info.m_timeStep))
    {
        return;
    }
    setUpBodies(bodies, bodyCount);
    m_rows.resize(0);
    m_constraintFirstRow.resize(0);
    m_constraintRowCount.resize(0);
    for (int i = 0; i < constraintCount; ++i)
    {
        addConstraintRows(constraints[i], info);
    }
    warmStart(constraints, constraintCount, info);
    iterate(info);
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
    immovable.m_linearVelocity.setZero();
    immovable.m_angularVelocity.setZero();
    VelocityChange none;
    none.m_linear.setZero();
    none.m_angular.setZero();
    m_changes.resize(0);
    m_changes.resize(m_bodies.size(), none);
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

void klSequentialImpulseSolver::applyImpulse(const SolverRow& row, float impulse)
{
    VelocityChange& changeA = m_changes[row.m_bodyA];
    changeA.m_linear += row.m_responseLinearA * impulse;
    changeA.m_angular += row.m_responseAngularA * impulse;
    VelocityChange& changeB = m_changes[row.m_bodyB];
    changeB.m_linear += row.m_responseLinearB * impulse;
    changeB.m_angular += row.m_responseAngularB * impulse;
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

void klSequentialImpulseSolver::solveRow(SolverRow& row)
{
    VelocityChange& changeA = m_changes[row.m_bodyA];
    VelocityChange& changeB = m_changes[row.m_bodyB];
    const float jv = row.m_linear.dot(changeA.m_linear - changeB.m_linear) +
                     row.m_angularA.dot(changeA.m_angular) + row.m_angularB.dot(changeB.m_angular);
    const float delta = (row.m_rhs - jv - row.m_cfm * row.m_impulse) * row.m_inverseDiagonal;
    const float total = klClamped(row.m_impulse + delta, row.m_lower, row.m_upper);
    const float applied = total - row.m_impulse;
    row.m_impulse = total;
    changeA.m_linear += row.m_responseLinearA * applied;
    changeA.m_angular += row.m_responseAngularA * applied;
    changeB.m_linear += row.m_responseLinearB * applied;
    changeB.m_angular += row.m_responseAngularB * applied;
}

void klSequentialImpulseSolver::iterate(const klSolverInfo& info)
{
    const int rowCount = m_rows.size();
    for (int iteration = 0; iteration < info.m_iterationCount; ++iteration)
    {
        for (int i = 0; i < rowCount; ++i)
        {
            SolverRow& row = m_rows[i];
            if (row.m_inverseDiagonal != 0.0f)
            {
                solveRow(row);
            }
        }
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
