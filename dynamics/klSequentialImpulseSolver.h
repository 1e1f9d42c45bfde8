#pragma once

#include "dynamics/klConstraintSolver.h"
#include "math/klAlignedAllocator.h"
#include "math/klArray.h"
#include "math/klMatrix3x3.h"
#include "math/klVector3.h"

/// Projected Gauss-Seidel over constraint rows, on velocity changes: every row's accumulated impulse is
/// clamped to its bounds after each update, and the last step's impulses warm-start the next one. Its
/// working arrays grow to the largest step seen and are reused, so a step of a steady scene allocates
/// nothing.
class klSequentialImpulseSolver : public klConstraintSolver
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR();

    /// A body taking part in one step: its velocity before the solve and the change the solve adds.
    struct SolverBody
    {
        klRigidBody* m_body = nullptr;
        klVector3 m_inverseMassPerAxis;
        klVector3 m_angularFactor;
        klMatrix3x3 m_invInertiaWorld;
        klVector3 m_linearVelocity;
        klVector3 m_angularVelocity;
        klVector3 m_deltaLinearVelocity;
        klVector3 m_deltaAngularVelocity;
    };

    /// One constrained direction: J v + cfm * impulse = m_rhs, with the impulse kept in [m_lower, m_upper].
    struct SolverRow
    {
        int m_bodyA = -1;
        int m_bodyB = -1;
        klVector3 m_linearA;
        klVector3 m_angularA;
        klVector3 m_linearB;
        klVector3 m_angularB;
        /// M^-1 J^T of each body, the velocity change of a unit impulse.
        klVector3 m_responseLinearA;
        klVector3 m_responseAngularA;
        klVector3 m_responseLinearB;
        klVector3 m_responseAngularB;
        float m_rhs = 0.0f;
        float m_cfm = 0.0f;
        float m_inverseDiagonal = 0.0f;
        float m_lower = 0.0f;
        float m_upper = 0.0f;
        float m_impulse = 0.0f;
    };

    klSequentialImpulseSolver();

    ~klSequentialImpulseSolver() override;

    void solveGroup(klRigidBody** bodies, int bodyCount, klContactManifold** manifolds, int manifoldCount,
                    klTypedConstraint** constraints, int constraintCount, const klSolverInfo& info) override;

    void reset() override;

    /// Rows of the last solve, in solving order (constraints in the order given, each constraint's rows in
    /// its own order).
    const klArray<SolverRow>& getRows() const { return m_rows; }

    /// Constraints whose impulses will warm-start the next solve.
    int getWarmStartConstraintCount() const { return m_previousConstraints.size(); }

private:
    void setUpBodies(klRigidBody** bodies, int bodyCount);
    int solverBodyIndex(klRigidBody* body) const;
    void addConstraintRows(klTypedConstraint* constraint, const klSolverInfo& info);
    void finishRow(SolverRow& row, float rowError, float damping);
    void warmStart(klTypedConstraint** constraints, int constraintCount, const klSolverInfo& info);
    void iterate(const klSolverInfo& info);
    void applyImpulse(const SolverRow& row, float impulse);
    void writeBack(klTypedConstraint** constraints, int constraintCount);

    klArray<SolverBody> m_bodies;
    klArray<SolverRow> m_rows;
    /// Per constraint of the solve: its first row and its row count.
    klArray<int> m_constraintFirstRow;
    klArray<int> m_constraintRowCount;
    /// Scratch blocks handed to fillRows.
    klArray<float> m_scratch;
    /// Last solve's constraints with their rows' impulses, for warm starting.
    klArray<klTypedConstraint*> m_previousConstraints;
    klArray<int> m_previousFirstRow;
    klArray<int> m_previousRowCount;
    klArray<float> m_previousImpulses;
};
