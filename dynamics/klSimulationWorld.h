#pragma once

#include "collision/world/klCollisionWorld.h"
#include "dynamics/klConstraintSolver.h"
#include "math/klArray.h"
#include "math/klVector3.h"

class klBroadphaseInterface;
class klCollisionConfiguration;
class klCollisionObject;
class klConstraintSolver;
class klContactManifold;
class klDispatcher;
class klRigidBody;
class klSerializer;
class klTypedConstraint;

/// A collision world whose rigid bodies move: fixed steps of gravity, damping, a constraint solve, position
/// integration and sleeping. Like the collision world it owns none of its bodies or constraints; it owns
/// its solver only when it created it.
class klSimulationWorld : public klCollisionWorld
{
public:
    /// A null solver makes the world create (and own) a sequential-impulse solver.
    klSimulationWorld(klDispatcher* dispatcher, klBroadphaseInterface* broadphase,
                      klCollisionConfiguration* configuration, klConstraintSolver* solver = nullptr);

    ~klSimulationWorld() override;

    /// Also registers rigid bodies, which from then on take the world's gravity. What the collision world
    /// refuses (shapeless objects, objects of another world) is not simulated either.
    void addObject(klCollisionObject* object, short filterGroup = 1, short filterMask = -1) override;

    /// Also drops a rigid body from the simulated bodies; its constraints stay until removed.
    void removeObject(klCollisionObject* object) override;

    /// Writes every plain object and shape, then every rigid body ("RBDY") and every constraint ("CONS").
    void serialize(klSerializer* serializer) override;

    /// Starts solving the constraint; with disableCollisionsBetweenLinkedBodies its two bodies stop
    /// colliding with each other until it is removed. The world does not take ownership.
    virtual void addConstraint(klTypedConstraint* constraint,
                               bool disableCollisionsBetweenLinkedBodies = false);

    /// Stops solving the constraint and lets its bodies collide again; the bodies are woken.
    virtual void removeConstraint(klTypedConstraint* constraint);

    virtual void addRigidBody(klRigidBody* body);

    virtual klConstraintSolver* getConstraintSolver() { return m_solver; }

    virtual void removeRigidBody(klRigidBody* body);

    /// Advances by timeStep in fixed steps of fixedTimeStep, at most maxSubSteps of them (the remainder is
    /// kept for the next call); maxSubSteps 0 runs one step of timeStep itself. Returns the steps taken.
    /// Forces applied to bodies last until the end of the call.
    virtual int stepSimulation(float timeStep, int maxSubSteps = 1, float fixedTimeStep = 1.0f / 60.0f);

    /// Gravity acceleration for every body, now and when added later.
    virtual void setGravity(const klVector3& gravity);

    virtual klVector3 getGravity() const { return m_gravity; }

    int getConstraintCount() const { return m_constraints.size(); }

    klTypedConstraint* getConstraint(int index) { return m_constraints[index]; }

    int getRigidBodyCount() const { return m_rigidBodies.size(); }

    klRigidBody* getRigidBody(int index) { return m_rigidBodies[index]; }

    klSolverInfo& getSolverInfo() { return m_solverInfo; }

    /// Whether bodies may fall asleep at all (true by default).
    void setSleepingEnabled(bool enabled) { m_sleepingEnabled = enabled; }

    /// Seconds a body must stay below its sleeping thresholds before its island may sleep.
    static constexpr float TIME_TO_SLEEP = 2.0f;

protected:
    /// One fixed step of length timeStep.
    virtual void singleStep(float timeStep);

private:
    void applyGravityAndDamping(float timeStep);
    void buildIslands();
    int findIsland(int index);
    void uniteIslands(klRigidBody* a, klRigidBody* b);
    void wakeTouchedIslands();
    void collectSolverInput();
    void integratePositions(float timeStep);
    void updateSleeping(float timeStep);
    void clearForces();

    klArray<klRigidBody*> m_rigidBodies;
    klArray<klTypedConstraint*> m_constraints;
    klConstraintSolver* m_solver;
    bool m_ownsSolver;
    klVector3 m_gravity;
    klSolverInfo m_solverInfo;
    float m_localTime;
    bool m_sleepingEnabled;
    /// Per step: union-find parents over m_rigidBodies (-1 for bodies in no island), the bodies the solver
    /// moves, the manifolds and the constraints it solves.
    klArray<int> m_islandParent;
    /// Per island root: 1 when a member is awake (or must stay awake), 1 when every member may sleep.
    klArray<int> m_islandAwake;
    klArray<int> m_islandSleepy;
    klArray<klRigidBody*> m_solverBodies;
    klArray<klContactManifold*> m_solverManifolds;
    klArray<klTypedConstraint*> m_solverConstraints;
};
