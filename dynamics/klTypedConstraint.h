#pragma once

#include "math/klAlignedAllocator.h"
#include "math/klMatrix3x3.h"
#include "math/klSerializer.h"
#include "math/klTypedObject.h"
#include "math/klVector3.h"

class klRigidBody;

/// Values of a constraint's m_objectType.
enum klConstraintType
{
    CONSTRAINT_POINT_TO_POINT = 3,
    CONSTRAINT_SIX_DOF = 6
};

/// Numbers of setParameter / getParameter.
enum klConstraintParam
{
    PARAM_ERP = 1,
    PARAM_STOP_ERP = 2,
    PARAM_CFM = 3,
    PARAM_STOP_CFM = 4
};

/// Chunk code of a constraint record ("CONS").
constexpr int KL_CHUNK_CONSTRAINT = klMakeChunkCode('C', 'O', 'N', 'S');

/// A parameter value that stands for "unbounded" in limits and for "no such parameter" in getParameter.
constexpr float KL_CONSTRAINT_INFINITY = 3.4028235e38f;

/// Snapshot record shared by every constraint; pointer fields hold the serializer's unique numbers.
struct klTypedConstraintData
{
    void* m_rbA;
    void* m_rbB;
    char* m_name;
    int m_objectType;
    int m_userConstraintType;
    int m_userConstraintId;
    int m_needsFeedback;
    float m_appliedImpulse;
    float m_dbgDrawSize;
    int m_disableCollisionsBetweenLinkedBodies;
    char m_pad4[4];
};

/// One constrained direction prepared for a direct solver; angular parts are in each body's own frame.
struct klJacobianRow
{
    KL_DECLARE_ALIGNED_ALLOCATOR();

    /// Builds the row of the direction linearAxis (world) at the offsets relPosA, relPosB from the two
    /// centres of mass; worldToA, worldToB are the transposed bases.
    void build(const klMatrix3x3& worldToA, const klMatrix3x3& worldToB, const klVector3& relPosA,
               const klVector3& relPosB, const klVector3& linearAxis, const klVector3& invInertiaLocalA,
               float invMassA, const klVector3& invInertiaLocalB, float invMassB);

    /// An angular-only row about the world axis.
    void buildAngular(const klVector3& axisInA, const klVector3& axisInB, const klVector3& invInertiaLocalA,
                      const klVector3& invInertiaLocalB);

    klVector3 m_linearAxis;
    klVector3 m_angularA;
    klVector3 m_angularB;
    klVector3 m_inertiaTimesAngularA;
    klVector3 m_inertiaTimesAngularB;
    float m_diagonal;
};

/// Row count record of getRowCount.
struct klConstraintInfo1
{
    int m_numConstraintRows;
    int nub;
};

/// Row description supplied by a row solver to fillRows: Jacobian blocks of three used floats per row,
/// m_rowStride floats apart; the error is the velocity the row should reach (Jv = error).
struct klConstraintInfo2
{
    float m_fps;
    float m_erp;
    float* m_linearJacobianA;
    float* m_angularJacobianA;
    float* m_linearJacobianB;
    float* m_angularJacobianB;
    int m_rowStride;
    float* m_rowError;
    float* m_rowCfm;
    float* m_rowLowerLimit;
    float* m_rowUpperLimit;
    int* m_frictionIndex;
    int m_iterationCount;
    float m_damping;
};

/// Base of the joints between two rigid bodies. Constraints refer to their bodies without owning them;
/// single-body constraints use the shared fixed body as their other body.
class klTypedConstraint : public klTypedObject
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR();

    /// bodyB is the shared fixed body.
    klTypedConstraint(klConstraintType type, klRigidBody& bodyA);

    klTypedConstraint(klConstraintType type, klRigidBody& bodyA, klRigidBody& bodyB);

    virtual ~klTypedConstraint() {}

    /// Builds the direct-solver Jacobian rows; nothing in the base.
    virtual void prepareJacobians() {}

    /// A hook for solvers that take rows by other means; nothing in the base.
    virtual void addSolverRows(void* rows, klRigidBody& bodyA, klRigidBody& bodyB, float timeStep)
    {
        (void)rows;
        (void)bodyA;
        (void)bodyB;
        (void)timeStep;
    }

    /// Number of rows this constraint needs now (out-parameter) and how many of them are unbounded.
    virtual void getRowCount(klConstraintInfo1& info) = 0;

    /// Fills the rows announced by the last getRowCount.
    virtual void fillRows(klConstraintInfo2& info) = 0;

    /// A direct solver's per-step hook; nothing in the base.
    virtual void solveDirect(klRigidBody& bodyA, klRigidBody& bodyB, float timeStep)
    {
        (void)bodyA;
        (void)bodyB;
        (void)timeStep;
    }

    /// number is a klConstraintParam; axis -1 addresses the whole constraint, 0 to 5 one degree of freedom.
    virtual void setParameter(int number, float value, int axis = -1) = 0;

    virtual float getParameter(int number, int axis = -1) const = 0;

    virtual int getSerializedSize() const { return int(sizeof(klTypedConstraintData)); }

    /// Fills a klTypedConstraintData record; returns its type name.
    virtual const char* serialize(void* buffer, klSerializer* serializer) const;

    /// Writes the constraint as one "CONS" chunk with its own address as the old pointer.
    void serializeConstraintChunk(klSerializer* serializer) const;

    /// The process-wide static body (mass 0, no shape, no motion state); mass and inertia are re-applied
    /// on every call, so changes made through the reference do not last.
    static klRigidBody& sharedFixedBody();

    klConstraintType getConstraintType() const { return klConstraintType(m_objectType); }

    klRigidBody& getRigidBodyA() { return *m_rbA; }

    const klRigidBody& getRigidBodyA() const { return *m_rbA; }

    klRigidBody& getRigidBodyB() { return *m_rbB; }

    const klRigidBody& getRigidBodyB() const { return *m_rbB; }

    float getAppliedImpulse() const { return m_appliedImpulse; }

    void setAppliedImpulse(float impulse) { m_appliedImpulse = impulse; }

    int getUserConstraintType() const { return m_userConstraintType; }

    void setUserConstraintType(int type) { m_userConstraintType = type; }

    int getUserConstraintId() const { return m_userConstraintId; }

    void setUserConstraintId(int id) { m_userConstraintId = id; }

    bool needsFeedback() const { return m_needsFeedback; }

    void enableFeedback(bool needsFeedback) { m_needsFeedback = needsFeedback; }

    float getDbgDrawSize() const { return m_dbgDrawSize; }

    void setDbgDrawSize(float size) { m_dbgDrawSize = size; }

protected:
    int m_userConstraintType;
    int m_userConstraintId;
    bool m_needsFeedback;
    klRigidBody* m_rbA;
    klRigidBody* m_rbB;
    float m_appliedImpulse;
    float m_dbgDrawSize;
};
