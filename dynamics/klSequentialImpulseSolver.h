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
/// Contact penetration is removed by a sweep of its own on pseudo velocities (split impulse), run beside the
/// velocity sweeps, that moves the bodies apart without giving them speed. Its working arrays grow to the
/// largest step seen and are reused, so a step of a steady scene allocates nothing.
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
        /// The columns of m_invInertiaWorld.
        klVector3 m_invInertiaColumns[3];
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

    /// One constrained direction of a constraint: J v + cfm * impulse = m_rhs, with the impulse kept in
    /// [m_lower, m_upper]. B's linear Jacobian is always -m_linear (the relative velocity of two points along
    /// one direction). Bodies that do not move in this solve point to the shared immovable slot, whose
    /// response is zero.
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
    };

    /// One direction of a contact, J v = m_rhs, in the compact record that the sweeps read: each vector's
    /// three components are followed by one of the row's numbers, so that a row fills five 16-byte lanes.
    /// B's linear Jacobian is -m_linear, and the linear response is the body's inverse mass per axis times
    /// the direction. The bodies are the manifold's (see ContactBlock). A row with a zero inverse diagonal
    /// does nothing.
    struct alignas(16) ContactRow
    {
        float m_linear[3] = {};
        float m_inverseDiagonal = 0.0f;
        float m_angularA[3] = {};
        float m_rhs = 0.0f;
        float m_angularB[3] = {};
        float m_impulse = 0.0f;
        /// M^-1 J^T of each body's angular part, the angular velocity change of a unit impulse.
        float m_responseAngularA[3] = {};
        /// Normal rows: the least separation speed of the position pass (split impulse): positive to
        /// remove a penetration beyond the slop, zero within it, minus gap / step across a gap. Friction
        /// rows: the friction, whose product with their normal row's impulse bounds theirs.
        float m_parameter = 0.0f;
        float m_responseAngularB[3] = {};
        /// Normal rows: the pseudo impulse of the position pass.
        float m_pushImpulse = 0.0f;
    };

    /// The normal rows of one manifold, consecutive in the contact rows, and their friction rows: two per
    /// normal row, in the same order. The normal rows are updated together with the step m_step (1, or
    /// less where that would overshoot).
    struct ContactBlock
    {
        int m_first = 0;
        int m_count = 0;
        float m_step = 1.0f;
        /// Whether a row of the block has a penetration beyond the slop to remove.
        bool m_penetrating = false;
        /// The manifold's moving bodies as slots (-1 for an immovable one).
        int m_bodyA = -1;
        int m_bodyB = -1;
        /// At the first manifold of a group of manifolds that share no body: the group's size.
        int m_groupSize = 1;
        /// Whether every normal row's impulse is zero after the last velocity sweep, whether every friction
        /// row's is (while the frictions are finite, so that zero normal impulses bound them to zero): the
        /// friction rows of a block that is both have nothing to do.
        bool m_normalIdle = false;
        bool m_frictionIdle = false;
        bool m_frictionFinite = true;
    };

    klSequentialImpulseSolver();

    ~klSequentialImpulseSolver() override;

    void solveGroup(klRigidBody** bodies, int bodyCount, klContactManifold** manifolds, int manifoldCount,
                    klTypedConstraint** constraints, int constraintCount, const klSolverInfo& info) override;

    void reset() override;

    /// Constraint rows of the last solve: constraints in the order given, each constraint's rows in its own
    /// order.
    const klArray<SolverRow>& getRows() const { return m_rows; }

    /// Contact normal rows of the last solve, manifold by manifold.
    const klArray<ContactRow>& getContactRows() const { return m_normalRows; }

    /// Friction rows of the last solve: rows 2 i and 2 i + 1 belong to contact row i (both do nothing where
    /// the contact has no friction).
    const klArray<ContactRow>& getFrictionRows() const { return m_frictionRows; }

    /// Constraints whose impulses will warm-start the next solve.
    int getWarmStartConstraintCount() const { return m_previousConstraints.size(); }

private:
    void setUpBodies(klRigidBody** bodies, int bodyCount);
    /// The body's slot, or the immovable slot for bodies that this solve does not move.
    int solverBodyIndex(klRigidBody* body) const;
    int solverBodyIndex(const klCollisionObject* object) const;
    void addConstraintRows(klTypedConstraint* constraint, const klSolverInfo& info);
    void addContactRows(klContactManifold* manifold, const klSolverInfo& info);
    /// Step for the simultaneous update of the count normal rows from first: 1, shrunk where the block's
    /// stiffest mode would overshoot by more than half.
    float blockStep(int first, int count, const klVector3& inverseMassA, const klVector3& inverseMassB,
                    klContactManifold::BlockEstimate& estimate) const;
    /// Orders the manifolds into groups that share no body (see ContactBlock::m_groupSize), keeping each
    /// body's manifolds in their order.
    void groupContactBlocks();
    void moveByPush(const klSolverInfo& info);
    void finishRow(SolverRow& row, float rowError, float damping);
    void warmStart(klTypedConstraint** constraints, int constraintCount, const klSolverInfo& info);
    void iterate(const klSolverInfo& info);
    void solveRow(SolverRow& row);
    /// Warm-starts the contact rows from the impulses their points kept; after the sweeps, keeps the new
    /// ones there.
    void warmStartContacts(const klSolverInfo& info);
    void storeContactImpulses();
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
    /// The contacts' normal rows with their points, the friction rows (two per normal row), and the slots'
    /// inverse mass per axis.
    klArray<ContactRow> m_normalRows;
    klArray<klContactPoint*> m_contactPoints;
    klArray<ContactRow> m_frictionRows;
    klArray<klVector3> m_inverseMasses;
    int m_contactRowCount = 0;
    /// One block per manifold with contact rows.
    klArray<ContactBlock> m_contactBlocks;
    /// Scratch of the grouping: the level of each block and of each slot's latest block, where each level's
    /// blocks go, and the blocks in their new order.
    klArray<int> m_blockLevels;
    klArray<int> m_bodyLevels;
    klArray<int> m_levelStarts;
    klArray<ContactBlock> m_orderedBlocks;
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
