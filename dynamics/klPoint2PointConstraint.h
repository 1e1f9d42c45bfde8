#pragma once

#include "dynamics/klTypedConstraint.h"
#include "math/klVector3.h"

/// Snapshot record of a point-to-point constraint.
struct klPoint2PointConstraintFloatData
{
    klTypedConstraintData m_typeConstraintData;
    klVector3FloatData m_pivotInA;
    klVector3FloatData m_pivotInB;
};

/// A ball joint: keeps a point fixed in body A at a point fixed in body B (for the fixed body, a world
/// point). Created and destroyed by its user; it does not own its bodies.
class klPoint2PointConstraint : public klTypedConstraint
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR();

    /// Bit values of m_flags.
    enum Flags
    {
        FLAG_ERP = 1,
        FLAG_CFM = 2
    };

    /// B is the shared fixed body; the pivot in B is the pivot's current world position.
    klPoint2PointConstraint(klRigidBody& bodyA, const klVector3& pivotInA);

    klPoint2PointConstraint(klRigidBody& bodyA, klRigidBody& bodyB, const klVector3& pivotInA,
                            const klVector3& pivotInB);

    /// Resets the applied impulse and builds the three world-axis rows.
    void prepareJacobians() override;

    /// Three rows, all unbounded; none when a direct solver is used.
    void getRowCount(klConstraintInfo1& info) override;

    void fillRows(klConstraintInfo2& info) override;

    /// Axis -1 only; PARAM_ERP and PARAM_STOP_ERP set the erp, PARAM_CFM and PARAM_STOP_CFM the cfm.
    void setParameter(int number, float value, int axis = -1) override;

    /// KL_CONSTRAINT_INFINITY for other axes and numbers.
    float getParameter(int number, int axis = -1) const override;

    int getSerializedSize() const override { return int(sizeof(klPoint2PointConstraintFloatData)); }

    const char* serialize(void* buffer, klSerializer* serializer) const override;

    const klVector3& getPivotInA() const { return m_pivotInA; }

    const klVector3& getPivotInB() const { return m_pivotInB; }

    void setPivotA(const klVector3& pivot) { m_pivotInA = pivot; }

    void setPivotB(const klVector3& pivot) { m_pivotInB = pivot; }

    const klJacobianRow& getJacobian(int axis) const { return m_jacobians[axis]; }

    int getFlags() const { return m_flags; }

    bool usesDirectSolver() const { return m_useDirectSolver; }

    void setUseDirectSolver(bool useDirectSolver) { m_useDirectSolver = useDirectSolver; }

    float getTau() const { return m_tau; }

    void setTau(float tau) { m_tau = tau; }

    float getDamping() const { return m_damping; }

    void setDamping(float damping) { m_damping = damping; }

    float getImpulseClamp() const { return m_impulseClamp; }

    /// A positive clamp bounds each row's impulse to plus/minus its value; 0 leaves the rows unbounded.
    void setImpulseClamp(float clamp) { m_impulseClamp = clamp; }

private:
    klJacobianRow m_jacobians[3];
    klVector3 m_pivotInA;
    klVector3 m_pivotInB;
    int m_flags;
    float m_erp;
    float m_cfm;
    bool m_useDirectSolver;
    float m_tau;
    float m_damping;
    float m_impulseClamp;
};
