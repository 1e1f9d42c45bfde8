/*
 * Turns elapsed time into steps and moves the registered rigid bodies through each one. A step
 * updates velocities from forces, finds contacts, groups touching or jointed dynamic bodies into
 * islands, hands the awake ones to the solver, and then integrates positions from the solved
 * velocities. The islands are a union-find forest over positions in m_rigidBodies, built in the
 * middle of the step and read again when sleep is decided at its end. The body list must therefore
 * not change while a step runs. Registration keeps the body and constraint lists free of
 * duplicates, and the solver's lists are rebuilt from them on every step.
 */
#include "dynamics/klSimulationWorld.h"

#include "collision/world/klCollisionObject.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klDispatcher.h"
#include "dynamics/klMotionState.h"
#include "dynamics/klRigidBody.h"
#include "dynamics/klSequentialImpulseSolver.h"
#include "dynamics/klTypedConstraint.h"
#include "math/klProfiler.h"
#include "math/klQuaternion.h"
#include "math/klSerializer.h"

#include <cmath>

// Largest rotation integrated in one step: beyond a quarter turn per step the exponential map of the
// angular velocity no longer resembles the motion, so faster spins turn by this much and keep their speed.
static const float MAX_ROTATION_PER_STEP = 0.25f * KL_PI;

// The shared gate for the velocity update, the solver input and the position update. Bodies that
// fail it keep their velocity and transform in those passes, yet they can still appear as the
// other side of a contact or constraint.
static bool isSimulated(const klRigidBody* body)
{
    return !body->isStaticOrKinematic() && body->isAwake();
}

klSimulationWorld::klSimulationWorld(klDispatcher* dispatcher, klBroadphaseInterface* broadphase,
                                     klCollisionConfiguration* configuration, klConstraintSolver* solver)
    : klCollisionWorld(dispatcher, broadphase, configuration)
    , m_solver(solver)
    , m_ownsSolver(solver == nullptr)
    , m_gravity(0.0f, -10.0f, 0.0f)
    , m_localTime(0.0f)
    , m_sleepingEnabled(true)
{
    // m_ownsSolver was set from the constructor argument, so it still tells a created solver from
    // a supplied one after m_solver is filled in here. The destructor relies on it to delete just
    // the solver made here.
    if (m_ownsSolver)
    {
        m_solver = new klSequentialImpulseSolver();
    }
}

klSimulationWorld::~klSimulationWorld()
{
    if (m_ownsSolver)
    {
        delete m_solver;
    }
}

void klSimulationWorld::addObject(klCollisionObject* object, short filterGroup, short filterMask)
{
    klCollisionWorld::addObject(object, filterGroup, filterMask);
    // The collision world refuses null, shapeless and already placed objects; only what it took is simulated.
    klRigidBody* body = klRigidBody::upcast(object);
    // findIndex returns the list size when nothing matches, so a smaller result means the body is
    // already registered. The test is needed because a body placed here earlier also names this
    // world; a second entry would apply gravity and integrate it twice per step.
    if (body == nullptr || body->getCollisionWorld() != this ||
        m_rigidBodies.findIndex(body) < m_rigidBodies.size())
    {
        return;
    }
    if (!body->isStaticOrKinematic())
    {
        body->setGravity(m_gravity);
    }
    m_rigidBodies.push_back(body);
}

void klSimulationWorld::removeObject(klCollisionObject* object)
{
    klRigidBody* body = klRigidBody::upcast(object);
    // This runs ahead of the base class removal, while the body still names the world it is in. A
    // body of another world fails the test and leaves the list alone.
    if (body != nullptr && body->getCollisionWorld() == this)
    {
        m_rigidBodies.remove(body);
    }
    klCollisionWorld::removeObject(object);
}

void klSimulationWorld::addRigidBody(klRigidBody* body)
{
    // Group 1 with mask -1, which has every bit set, matches the default arguments of addObject.
    // The call is virtual, so an override of addObject sees these bodies too.
    addObject(body, 1, -1);
}

void klSimulationWorld::removeRigidBody(klRigidBody* body)
{
    removeObject(body);
}

static void refreshCollideWithCheck(klRigidBody& body)
{
    // Derived from the current number of links rather than switched on and off, so call it after
    // the list has changed. A body with two linked constraints keeps the check when one goes (1 >
    // 0) and loses it with the second.
    body.setCheckCollideWith(body.getLinkedConstraintCount() > 0);
}

void klSimulationWorld::addConstraint(klTypedConstraint* constraint,
                                      bool disableCollisionsBetweenLinkedBodies)
{
    // Adding a constraint again does nothing, even with a different collision flag; it has to be
    // removed first for the flag to change.
    if (constraint == nullptr || m_constraints.findIndex(constraint) < m_constraints.size())
    {
        return;
    }
    m_constraints.push_back(constraint);
    klRigidBody& bodyA = constraint->getRigidBodyA();
    klRigidBody& bodyB = constraint->getRigidBodyB();
    if (disableCollisionsBetweenLinkedBodies)
    {
        // The shared fixed body is in no world and collides with nothing; listing constraints of every
        // world in it would only keep pointers that outlive their constraints.
        klRigidBody& fixedBody = klTypedConstraint::sharedFixedBody();
        if (&bodyA != &fixedBody)
        {
            bodyA.addLinkedConstraint(constraint);
            refreshCollideWithCheck(bodyA);
        }
        if (&bodyB != &fixedBody)
        {
            bodyB.addLinkedConstraint(constraint);
            refreshCollideWithCheck(bodyB);
        }
    }
    // Sleeping bodies are left out of the solve, so both ends are woken for the new constraint to
    // act on them.
    bodyA.wakeUp();
    bodyB.wakeUp();
}

void klSimulationWorld::removeConstraint(klTypedConstraint* constraint)
{
    if (constraint == nullptr || m_constraints.findIndex(constraint) == m_constraints.size())
    {
        return;
    }
    m_constraints.remove(constraint);
    klRigidBody& bodyA = constraint->getRigidBodyA();
    klRigidBody& bodyB = constraint->getRigidBodyB();
    // Called whether or not the constraint was added with collisions disabled, because the world
    // does not store that choice itself; it lives in the bodies' link lists.
    bodyA.removeLinkedConstraint(constraint);
    bodyB.removeLinkedConstraint(constraint);
    refreshCollideWithCheck(bodyA);
    refreshCollideWithCheck(bodyB);
    bodyA.wakeUp();
    bodyB.wakeUp();
}

void klSimulationWorld::setGravity(const klVector3& gravity)
{
    // Kept as well as passed on, because addObject gives this value to bodies that join later.
    m_gravity = gravity;
    for (int i = 0; i < m_rigidBodies.size(); ++i)
    {
        if (!m_rigidBodies[i]->isStaticOrKinematic())
        {
            m_rigidBodies[i]->setGravity(gravity);
        }
    }
}

int klSimulationWorld::stepSimulation(float timeStep, int maxSubSteps, float fixedTimeStep)
{
    // Written as a negated comparison so that NaN, which fails every ordering test, is rejected
    // along with negative times.
    if (!(timeStep >= 0.0f) || !klIsFinite(timeStep))
    {
        return 0;
    }
    int steps = 0;
    if (maxSubSteps > 0)
    {
        if (!(fixedTimeStep > 0.0f) || !klIsFinite(fixedTimeStep))
        {
            return 0;
        }
        // Unused time carries over between calls. With a fixed step of 0.25, a maximum of 2 and an
        // empty remainder, a timeStep of 0.875 gives 3 whole steps and leaves 0.125. The clamp
        // then runs 2 steps, drops 0.25 seconds, and the next call starts from 0.125.
        m_localTime += timeStep;
        if (m_localTime >= fixedTimeStep)
        {
            steps = int(m_localTime / fixedTimeStep);
            m_localTime -= float(steps) * fixedTimeStep;
        }
        // Time beyond the allowed steps is dropped, so a stall does not snowball into ever longer catch-ups.
        steps = klMin(steps, maxSubSteps);
        for (int i = 0; i < steps; ++i)
        {
            singleStep(fixedTimeStep);
        }
    }
    else if (timeStep > 0.0f)
    {
        singleStep(timeStep);
        steps = 1;
    }
    // Clearing after the loop rather than inside it lets an applied force act in each substep of
    // this call.
    clearForces();
    return steps;
}

// The order matters: velocities take in forces before the solver corrects them, contacts must
// exist before islands are built, and waking must precede collection so that newly woken bodies
// reach the solver. Positions move last, using the solved velocities.
void klSimulationWorld::singleStep(float timeStep)
{
    KL_PROFILE("singleStep");
    m_solverInfo.m_timeStep = timeStep;
    m_dispatchInfo.m_stepSize = timeStep;
    m_dispatchInfo.m_stepIndex++;
    for (int i = 0; i < m_rigidBodies.size(); ++i)
    {
        klRigidBody* body = m_rigidBodies[i];
        // Kinematic bodies are moved by the application through their motion state.
        if (body->isKinematic() && body->getMotionState() != nullptr)
        {
            // Read before collision detection, so contacts are found against the place the
            // application has moved the body to.
            klTransform transform;
            body->getMotionState()->readBodyTransform(transform);
            body->setBodyTransform(transform);
        }
    }
    applyGravityAndDamping(timeStep);
    performDiscreteCollisionDetection();
    buildIslands();
    wakeTouchedIslands();
    collectSolverInput();
    {
        KL_PROFILE("solveConstraints");
        m_solver->solveGroup(m_solverBodies.data(), m_solverBodies.size(), m_solverManifolds.data(),
                             m_solverManifolds.size(), m_solverConstraints.data(), m_solverConstraints.size(),
                             m_solverInfo);
    }
    integratePositions(timeStep);
    updateSleeping(timeStep);
}

void klSimulationWorld::applyGravityAndDamping(float timeStep)
{
    for (int i = 0; i < m_rigidBodies.size(); ++i)
    {
        klRigidBody* body = m_rigidBodies[i];
        if (!isSimulated(body))
        {
            continue;
        }
        // Gravity is stored as an acceleration and as mass times it; the acceleration avoids the round trip
        // through the mass.
        klVector3 velocity =
            body->getLinearVelocity() + (body->getTotalForce() * body->getInverseMassPerAxis() +
                                         body->getGravity() * body->getLinearFactor()) *
                                            timeStep;
        // Torque passes through the inverse inertia in world axes, and the angular factor then
        // scales the result per axis; a factor of 0 on an axis blocks torque from changing the
        // spin about it.
        klVector3 angularVelocity =
            body->getAngularVelocity() +
            (body->getInverseInertiaWorld() * body->getTotalTorque()) * body->getAngularFactor() * timeStep;
        // Damping as a fraction of velocity lost per second, independent of the step length.
        velocity *= std::pow(1.0f - body->getLinearDamping(), timeStep);
        // For example, damping 0.5 over a step of 0.5 keeps 0.5^0.5, about 0.707 of the spin. Two
        // such steps keep 0.5, the same as a single step of 1 second.
        angularVelocity *= std::pow(1.0f - body->getAngularDamping(), timeStep);
        if (body->hasAdditionalDamping() &&
            velocity.length2() < body->getAdditionalLinearDampingThresholdSqr() &&
            angularVelocity.length2() < body->getAdditionalAngularDampingThresholdSqr())
        {
            // Slow bodies lose a further share of their speed, so that nearly resting ones settle.
            const float keep = 1.0f - body->getAdditionalDampingFactor();
            // This share is taken once per step and is not scaled by timeStep, unlike the damping
            // above. Both speeds must be under their thresholds before either is reduced.
            velocity *= keep;
            angularVelocity *= keep;
        }
        body->setLinearVelocity(velocity);
        body->setAngularVelocity(angularVelocity);
    }
}

// Returns the root of the island holding index, which must belong to a dynamic body: the -1 parent
// of other bodies is not a valid position to follow. With parents 3 to 2 to 1 to 0, a search from
// 3 relinks 3 to 1, moves to 1 and ends at 0, so the next search is shorter.
int klSimulationWorld::findIsland(int index)
{
    // Path halving keeps the trees flat without recursion.
    while (m_islandParent[index] != index)
    {
        m_islandParent[index] = m_islandParent[m_islandParent[index]];
        index = m_islandParent[index];
    }
    return index;
}

/// Index of a dynamic body of this world in m_rigidBodies (kept in its island tag during a step), or -1.
static int islandIndex(const klRigidBody& body, const klArray<klRigidBody*>& bodies)
{
    // The tag alone proves nothing, since a body outside this world can carry any number.
    // Comparing the stored pointer confirms that the position really belongs to this body.
    const int index = body.getIslandTag();
    return (index >= 0 && index < bodies.size() && bodies[index] == &body) ? index : -1;
}

// Merges the islands of two bodies. If either is static, kinematic or outside this world, nothing
// is joined. Since the lower root wins, a root is the lowest index in its island: joining roots 4
// and 2 sets the parent of 4 to 2.
void klSimulationWorld::uniteIslands(klRigidBody* a, klRigidBody* b)
{
    const int indexA = islandIndex(*a, m_rigidBodies);
    const int indexB = islandIndex(*b, m_rigidBodies);
    if (indexA < 0 || indexB < 0)
    {
        return;
    }
    const int rootA = findIsland(indexA);
    const int rootB = findIsland(indexB);
    // The lower index becomes the root, so the islands do not depend on the order of the unions.
    if (rootA < rootB)
    {
        m_islandParent[rootB] = rootA;
    }
    else if (rootB < rootA)
    {
        m_islandParent[rootA] = rootB;
    }
}

void klSimulationWorld::buildIslands()
{
    // Static and kinematic bodies join no island: they hold up whatever rests on them without tying those
    // bodies' sleep together.
    const int count = m_rigidBodies.size();
    m_islandParent.resize(count);
    for (int i = 0; i < count; ++i)
    {
        klRigidBody* body = m_rigidBodies[i];
        const bool dynamic = !body->isStaticOrKinematic();
        // Tags and parents for the whole list must be written before the first union, because
        // islandIndex trusts the tags and findIsland follows the parents. Each dynamic body starts
        // as its own root.
        body->setIslandTag(dynamic ? i : -1);
        m_islandParent[i] = dynamic ? i : -1;
    }
    for (int i = 0; i < m_constraints.size(); ++i)
    {
        uniteIslands(&m_constraints[i]->getRigidBodyA(), &m_constraints[i]->getRigidBodyB());
    }
    const int manifoldCount = m_dispatcher != nullptr ? m_dispatcher->getManifoldCount() : 0;
    for (int i = 0; i < manifoldCount; ++i)
    {
        klContactManifold* manifold = m_dispatcher->getManifold(i);
        klRigidBody* a = klRigidBody::upcast(const_cast<klCollisionObject*>(manifold->getObject0()));
        klRigidBody* b = klRigidBody::upcast(const_cast<klCollisionObject*>(manifold->getObject1()));
        // A manifold can exist without contact points, and such a pair is not touching, so it must
        // not share sleep or waking.
        if (manifold->getPointCount() > 0 && a != nullptr && b != nullptr)
        {
            uniteIslands(a, b);
        }
    }
}

// Spreads wakefulness through each island. Marking and waking are separate passes because the
// awake member may come after a sleeping one: if body 0 sleeps and touches awake body 1, the mark
// on root 0 is set at i = 1 and wakes body 0 in the second pass.
void klSimulationWorld::wakeTouchedIslands()
{
    const int count = m_rigidBodies.size();
    m_islandAwake.resize(count);
    for (int i = 0; i < count; ++i)
    {
        m_islandAwake[i] = 0;
    }
    for (int i = 0; i < count; ++i)
    {
        if (m_islandParent[i] >= 0 && m_rigidBodies[i]->isAwake())
        {
            m_islandAwake[findIsland(i)] = 1;
        }
    }
    for (int i = 0; i < count; ++i)
    {
        klRigidBody* body = m_rigidBodies[i];
        if (m_islandParent[i] >= 0 && m_islandAwake[findIsland(i)] &&
            body->getActivationState() == ACTIVATION_SLEEPING)
        {
            body->setActivationStateForced(ACTIVATION_ACTIVE);
            // Restarting the timer makes the body stay slow for the full TIME_TO_SLEEP again
            // before it can agree to sleep.
            body->setDeactivationTime(0.0f);
        }
    }
}

void klSimulationWorld::collectSolverInput()
{
    m_solverBodies.resize(0);
    m_solverManifolds.resize(0);
    m_solverConstraints.resize(0);
    for (int i = 0; i < m_rigidBodies.size(); ++i)
    {
        if (isSimulated(m_rigidBodies[i]))
        {
            m_solverBodies.push_back(m_rigidBodies[i]);
        }
    }
    const int manifoldCount = m_dispatcher != nullptr ? m_dispatcher->getManifoldCount() : 0;
    for (int i = 0; i < manifoldCount; ++i)
    {
        klContactManifold* manifold = m_dispatcher->getManifold(i);
        const klCollisionObject* a = manifold->getObject0();
        const klCollisionObject* b = manifold->getObject1();
        const klRigidBody* bodyA = klRigidBody::upcast(a);
        const klRigidBody* bodyB = klRigidBody::upcast(b);
        const bool moving =
            (bodyA != nullptr && isSimulated(bodyA)) || (bodyB != nullptr && isSimulated(bodyB));
        // One simulated side is enough, so a moving body still gets its contact with static
        // ground, while contacts between resting or static bodies cost the solver nothing. The
        // dispatcher is asked last, just for pairs that passed the cheaper tests.
        if (manifold->getPointCount() > 0 && moving && m_dispatcher->shouldRespond(a, b))
        {
            m_solverManifolds.push_back(manifold);
        }
    }
    for (int i = 0; i < m_constraints.size(); ++i)
    {
        klTypedConstraint* constraint = m_constraints[i];
        // As with contacts, a constraint is skipped when neither end is simulated. The solver can
        // thus meet bodies here that are not in m_solverBodies.
        if (isSimulated(&constraint->getRigidBodyA()) || isSimulated(&constraint->getRigidBodyB()))
        {
            m_solverConstraints.push_back(constraint);
        }
    }
}

void klSimulationWorld::integratePositions(float timeStep)
{
    for (int i = 0; i < m_rigidBodies.size(); ++i)
    {
        klRigidBody* body = m_rigidBodies[i];
        if (!isSimulated(body))
        {
            continue;
        }
        const klVector3& velocity = body->getLinearVelocity();
        const klVector3& angularVelocity = body->getAngularVelocity();
        // A solve that produced non-finite velocities would poison the transform: such a body stops.
        if (!klIsFinite(velocity.length2()) || !klIsFinite(angularVelocity.length2()))
        {
            // The transform keeps its last value. The test uses squared lengths, so a finite but
            // huge speed stops the body as well: 1e20 squared exceeds the float range and becomes
            // infinite.
            body->setLinearVelocity(klVector3(0.0f, 0.0f, 0.0f));
            body->setAngularVelocity(klVector3(0.0f, 0.0f, 0.0f));
            continue;
        }
        klTransform transform = body->getBodyTransform();
        transform.setOrigin(transform.getOrigin() + velocity * timeStep);
        // The rotation over the step is the exponential map of w dt: a turn of |w| dt about w.
        const float speed = angularVelocity.length();
        // Without spin there is no axis, and the division by speed below would fail, so the
        // orientation is left as it is.
        if (speed > 0.0f)
        {
            // The cap is 0.25 times pi, about 0.785 radians. At a step of 0.01, a spin of 50 turns
            // the body by 0.5, while a spin of 100 would give 1.0 and is cut to 0.785.
            const float angle = klMin(speed * timeStep, MAX_ROTATION_PER_STEP);
            const klQuaternion turn(angularVelocity * (1.0f / speed), angle);
            klQuaternion orientation = turn * transform.getRotation();
            // Repeated products collect rounding errors; rescaling to unit length keeps the
            // quaternion a pure rotation.
            orientation.normalize();
            transform.setRotation(orientation);
        }
        body->setBodyTransform(transform);
        if (body->getMotionState() != nullptr)
        {
            // The opposite direction to kinematic bodies, whose motion state is read at the start
            // of the step. Bodies that are not simulated send no update.
            body->getMotionState()->writeBodyTransform(transform);
        }
    }
}

// Decides sleep per island, using the islands built earlier in this step. The first pass updates
// each dynamic body's timer and lets any unready member veto its island; the second puts the
// agreed islands to sleep.
void klSimulationWorld::updateSleeping(float timeStep)
{
    const int count = m_rigidBodies.size();
    m_islandSleepy.resize(count);
    for (int i = 0; i < count; ++i)
    {
        m_islandSleepy[i] = 1;
    }
    for (int i = 0; i < count; ++i)
    {
        klRigidBody* body = m_rigidBodies[i];
        if (m_islandParent[i] < 0)
        {
            continue;
        }
        const int state = body->getActivationState();
        bool sleepy = state == ACTIVATION_SLEEPING;
        if (state == ACTIVATION_ACTIVE || state == ACTIVATION_WANTS_SLEEP)
        {
            const float linear = body->getLinearSleepingThreshold();
            const float angular = body->getAngularSleepingThreshold();
            if (body->getLinearVelocity().length2() < linear * linear &&
                body->getAngularVelocity().length2() < angular * angular)
            {
                body->setDeactivationTime(body->getDeactivationTime() + timeStep);
            }
            else
            {
                body->setDeactivationTime(0.0f);
                body->setActivationStateForced(ACTIVATION_ACTIVE);
            }
            // The comparison is strict. With steps of 0.25, eight slow steps reach exactly 2.0 and
            // are not enough; the ninth gives 2.25 and the body is ready.
            sleepy = body->getDeactivationTime() > TIME_TO_SLEEP;
            if (sleepy)
            {
                // An intermediate state: the body goes on being checked each step while it waits
                // for its island, and one step at or above a threshold returns it to active with a
                // timer of 0.
                body->setActivationStateForced(ACTIVATION_WANTS_SLEEP);
            }
        }
        // Always-active and disabled bodies keep their whole island awake.
        if (!sleepy)
        {
            m_islandSleepy[findIsland(i)] = 0;
        }
    }
    // Timers and waiting states were still updated above, so an island that is already ready can
    // fall asleep in the first step after sleeping is enabled again. Bodies already asleep are not
    // woken here.
    if (!m_sleepingEnabled)
    {
        return;
    }
    for (int i = 0; i < count; ++i)
    {
        klRigidBody* body = m_rigidBodies[i];
        if (m_islandParent[i] >= 0 && m_islandSleepy[findIsland(i)] &&
            body->getActivationState() == ACTIVATION_WANTS_SLEEP)
        {
            body->setActivationStateForced(ACTIVATION_SLEEPING);
            // Leftover speed below the thresholds is removed so that the body does not drift on
            // when it is woken.
            body->setLinearVelocity(klVector3(0.0f, 0.0f, 0.0f));
            body->setAngularVelocity(klVector3(0.0f, 0.0f, 0.0f));
        }
    }
}

void klSimulationWorld::clearForces()
{
    for (int i = 0; i < m_rigidBodies.size(); ++i)
    {
        m_rigidBodies[i]->clearForces();
    }
}

void klSimulationWorld::serialize(klSerializer* serializer)
{
    if (serializer == nullptr)
    {
        return;
    }
    // Every chunk has to fall between the begin and end calls. Bodies are written ahead of the
    // constraints that refer to them.
    serializer->beginSnapshot();
    serializeObjects(serializer);
    for (int i = 0; i < m_rigidBodies.size(); ++i)
    {
        m_rigidBodies[i]->serializeObjectChunk(serializer);
    }
    for (int i = 0; i < m_constraints.size(); ++i)
    {
        m_constraints[i]->serializeConstraintChunk(serializer);
    }
    serializer->endSnapshot();
}
