#pragma once

#include "collision/world/klContactManifold.h"
#include "dynamics/klConstraintSolver.h"
#include "math/klAlignedAllocator.h"
#include "math/klArray.h"
#include "math/klMatrix3x3.h"
#include "math/klVector3.h"

class klCollisionObject;
struct klContactPoint;

/// Projected Gauss-Seidel over contact and constraint rows, on velocity changes: every row's accumulated
/// impulse is clamped to its bounds after each update, and the last step's impulses warm-start the next one.
/// Contact penetration is removed by a separate sweep on pseudo velocities (split impulse) that moves the
/// bodies apart without giving them speed. Its
/// working arrays grow to the largest step seen and are reused, so a step of a steady scene allocates
/// nothing.
class klSequentialImpulseSolver : public klConstraintSolver
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR();

    /// A body taking part in one step, with its velocity before the solve.
    struct SolverBody
    {
        klRigidBody* m_body = nullptr;
        klVector3 m_inverseMassPerAxis;
        klVector3 m_angularFactor;
        klMatrix3x3 m_invInertiaWorld;
        klVector3 m_linearVelocity;
        klVector3 m_angularVelocity;
    };

    /// The velocity change the solve adds to one body; kept apart from the body's other data so that the
    /// inner loop touches as little memory as possible.
    struct VelocityChange
    {
        klVector3 m_linear;
        klVector3 m_angular;
    };

    /// One constrained direction: J v + cfm * impulse = m_rhs, with the impulse kept in [m_lower, m_upper].
    /// B's linear Jacobian is always -m_linear (the relative velocity of two points along one direction).
    /// Bodies that do not move in this solve point to the shared immovable slot, whose response is zero.
    struct SolverRow
    {
        int m_bodyA = -1;
        int m_bodyB = -1;
        klVector3 m_linear;
        klVector3 m_angularA;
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
        /// Friction rows: index of their normal row in m_rows, whose impulse times m_friction bounds them;
        /// -1 for every other row.
        int m_normalRow = -1;
        float m_friction = 0.0f;
        /// Contact normal rows: the least separation speed of the position pass (split impulse): positive
        /// to remove a penetration beyond the slop, zero within it, minus gap / step across a gap; and the
        /// pseudo impulse that keeps it.
        float m_penetrationRhs = 0.0f;
        float m_pushImpulse = 0.0f;
        /// Contact rows: the point whose impulses are kept for the next step, and which of its three.
        klContactPoint* m_point = nullptr;
        int m_pointRow = 0;
    };

    /// What the sweeps read of a contact row, in a compact record: the linear response is the body's inverse
    /// mass per axis times the direction, and an immovable body is -1 (its side is skipped).
    struct SweepRow
    {
        klVector3 m_linear;
        klVector3 m_angularA;
        klVector3 m_angularB;
        klVector3 m_responseAngularA;
        klVector3 m_responseAngularB;
        int m_bodyA = -1;
        int m_bodyB = -1;
        float m_inverseDiagonal = 0.0f;
        float m_impulse = 0.0f;
        float m_rhs = 0.0f;
        /// Normal rows: the position pass's rhs and pseudo impulse.
        float m_penetrationRhs = 0.0f;
        float m_pushImpulse = 0.0f;
        /// Friction rows: the friction, and the index of their normal row in the sweep records.
        float m_friction = 0.0f;
        int m_normalRow = -1;
    };

    /// The normal rows of one manifold, consecutive in the rows; they are updated together with the step
    /// m_step (1, or less where that would overshoot).
    struct ContactBlock
    {
        int m_first = 0;
        int m_count = 0;
        /// The manifold's friction rows, consecutive in the friction rows.
        int m_frictionFirst = 0;
        int m_frictionCount = 0;
        float m_step = 1.0f;
        /// Whether a row of the block has a penetration beyond the slop to remove.
        bool m_penetrating = false;
        /// The manifold's moving bodies as in the sweep records (-1 for an immovable one).
        int m_bodyA = -1;
        int m_bodyB = -1;
        /// At the first manifold of a group of manifolds that share no body: the group's size.
        int m_groupSize = 1;
    };

    klSequentialImpulseSolver();

    ~klSequentialImpulseSolver() override;

    void solveGroup(klRigidBody** bodies, int bodyCount, klContactManifold** manifolds, int manifoldCount,
                    klTypedConstraint** constraints, int constraintCount, const klSolverInfo& info) override;

    void reset() override;

    /// Rows of the last solve, in solving order: contact normal rows, then constraint rows (constraints in
    /// the order given, each constraint's rows in its own order).
    const klArray<SolverRow>& getRows() const { return m_rows; }

    /// Friction rows of the last solve, two per contact point; each names its normal row in getRows().
    const klArray<SolverRow>& getFrictionRows() const { return m_frictionRows; }

    /// Constraints whose impulses will warm-start the next solve.
    int getWarmStartConstraintCount() const { return m_previousConstraints.size(); }

private:
    void setUpBodies(klRigidBody** bodies, int bodyCount);
    /// The body's slot, or the immovable slot for bodies that this solve does not move.
    int solverBodyIndex(klRigidBody* body) const;
    int solverBodyIndex(const klCollisionObject* object) const;
    void addConstraintRows(klTypedConstraint* constraint, const klSolverInfo& info);
    void addContactRows(klContactManifold* manifold, const klSolverInfo& info);
    int addContactRow(klArray<SolverRow>& rows, int bodyA, int bodyB, const klVector3& direction,
                      const klVector3& relPosA, const klVector3& relPosB, klContactPoint* point,
                      int pointRow);
    /// Step for the simultaneous update of the count normal rows from first: 1, shrunk where the block's
    /// stiffest mode would overshoot by more than half.
    float blockStep(int first, int count, klContactManifold::BlockEstimate& estimate) const;
    static bool blocksShareBody(const ContactBlock& a, const ContactBlock& b);
    /// Orders the manifolds into groups that share no body (see ContactBlock::m_groupSize), moving a
    /// manifold forward only past manifolds it shares no body with.
    void groupContactBlocks();
    void solvePenetration(const klSolverInfo& info);
    void moveByPush(const klSolverInfo& info);
    void finishRow(SolverRow& row, float rowError, float damping);
    void warmStart(klTypedConstraint** constraints, int constraintCount, const klSolverInfo& info);
    void iterate(const klSolverInfo& info);
    void solveRow(SolverRow& row);
    /// Copies the contact rows into the sweep records and warm-starts them; copies their impulses back to
    /// the rows and the points after the sweeps.
    void gatherSweepRows(const klSolverInfo& info);
    void scatterSweepRows();
    /// Gauss-Seidel updates of the friction rows of the group of manifolds starting at index, each within
    /// the bounds its normal row's impulse sets.
    void updateFrictionBlocks(int index);
    void applyImpulse(const SolverRow& row, float impulse);
    void writeBack(klTypedConstraint** constraints, int constraintCount);

    /// The moving bodies, then one immovable slot (null body, zero response).
    klArray<SolverBody> m_bodies;
    klArray<VelocityChange> m_changes;
    /// Pseudo velocities of the position correction, per slot; they move the bodies but are not kept.
    klArray<VelocityChange> m_pushes;
    int m_immovableSlot;
    klArray<SolverRow> m_rows;
    klArray<SolverRow> m_frictionRows;
    /// The sweeps' copies of the contact normal rows and of the friction rows, and the slots' inverse mass
    /// per axis.
    klArray<SweepRow> m_sweepNormals;
    klArray<SweepRow> m_sweepFriction;
    klArray<klVector3> m_inverseMasses;
    /// The contact normal rows (the first m_contactRowCount of m_rows), one block per manifold.
    klArray<ContactBlock> m_contactBlocks;
    int m_contactRowCount = 0;
    /// Whether a contact of this solve has a penetration for the position pass to remove.
    bool m_pushNeeded = false;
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
