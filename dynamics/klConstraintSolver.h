#pragma once

class klContactManifold;
class klIDebugDraw;
class klRigidBody;
class klTypedConstraint;

/// Settings of one solver call; the simulation world owns one and hands it to its solver every step.
struct klSolverInfo
{
    klSolverInfo()
        : m_timeStep(1.0f / 60.0f)
        , m_iterationCount(10)
        , m_erp(0.2f)
        , m_penetrationErp(0.8f)
        , m_globalCfm(0.0f)
        , m_warmStartingFactor(1.0f)
        , m_restitutionThreshold(0.2f)
        , m_linearSlop(0.001f)
    {
    }

    /// Seconds of the step; the rows' fps is its reciprocal.
    float m_timeStep;
    int m_iterationCount;
    /// Share of a position error removed per step (Baumgarte stabilisation).
    float m_erp;
    /// Share of a contact's penetration removed per step; the correction moves the bodies without giving
    /// them speed, so it can be far larger than m_erp.
    float m_penetrationErp;
    /// Compliance added to every row whose constraint does not set its own.
    float m_globalCfm;
    /// Share of the last step's impulses applied before the first iteration.
    float m_warmStartingFactor;
    /// Closing speeds below this do not bounce.
    float m_restitutionThreshold;
    /// Penetration depth left uncorrected, so that resting contacts persist from step to step.
    float m_linearSlop;
};

/// Computes the impulses that satisfy the constraints of one step and applies them to the bodies'
/// velocities. The simulation world owns its solver unless it was given one.
class klConstraintSolver
{
public:
    virtual ~klConstraintSolver() {}

    /// Solves the given bodies (awake, dynamic or not), contact manifolds and constraints for one step.
    virtual void solveGroup(klRigidBody** bodies, int bodyCount, klContactManifold** manifolds,
                            int manifoldCount, klTypedConstraint** constraints, int constraintCount,
                            const klSolverInfo& info) = 0;

    /// Forgets everything kept from earlier steps (the warm-starting impulses).
    virtual void reset() = 0;
};
