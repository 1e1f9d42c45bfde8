/*
 * Builds a ready-made physics scene by name and steps, measures and serializes it. The constructor
 * sets up the world and its collision objects, then one build method places the bodies, with
 * addBody as the single way in. Motion states, shapes and bodies are kept in owning lists because
 * the world works with plain pointers to them, while m_bodies lists the moving bodies for the
 * energy and sleep figures. The destructor undoes this in the reverse order.
 */
#include "tools/boxes/klBoxScenes.h"

#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "dynamics/klMotionState.h"
#include "dynamics/klRigidBody.h"
#include "math/klSerializer.h"

#include <cmath>

bool klBoxScene::isKnown(const std::string& name)
{
    return name == "demo" || name == "stack" || name == "pyramid" || name == "slope" || name == "pile";
}

klBoxScene::klBoxScene(const std::string& name, const klBoxSceneOptions& options)
    : m_configuration(new klDefaultCollisionConfiguration())
    , m_dispatcher(new klCollisionDispatcher(m_configuration.get()))
    , m_broadphase(new klDbvtBroadphase())
    , m_world(new klSimulationWorld(m_dispatcher.get(), m_broadphase.get(), m_configuration.get()))
{
    m_world->setGravity(klVector3(0.0f, -10.0f, 0.0f));
    // Half extents of 0.5 make a cube of edge 1, whose shape the scenes share through m_box.
    m_shapes.emplace_back(new klBoxShape(klVector3(0.5f, 0.5f, 0.5f)));
    m_box = m_shapes.back().get();
    if (name == "stack")
    {
        buildGround(klVector3(0.0f, 1.0f, 0.0f));
        buildStack(10, klVector3(0.0f, 0.0f, 0.0f), options.stackEdge);
    }
    else if (name == "pyramid")
    {
        buildGround(klVector3(0.0f, 1.0f, 0.0f));
        buildPyramid(options.pyramidRows, klVector3(0.0f, 0.0f, 0.0f));
    }
    else if (name == "slope")
    {
        buildSlope(options.slopeFriction);
    }
    else if (name == "pile")
    {
        buildGround(klVector3(0.0f, 1.0f, 0.0f));
        buildPile(options.pileCount);
    }
    else
    {
        // An unknown name ends up here too, so a caller that wants to reject one must ask isKnown
        // first.
        buildDemo();
    }
}

klBoxScene::~klBoxScene()
{
    // Bodies leave the world before the world, the world before its collaborators.
    for (const std::unique_ptr<klRigidBody>& body : m_allBodies)
    {
        m_world->removeRigidBody(body.get());
    }
    // Left to member destruction, the world would go after the bodies, motion states and shapes,
    // which are declared later and so destroyed earlier.
    m_world.reset();
}

klRigidBody* klBoxScene::addBody(float mass, const klTransform& start, klCollisionShape* shape,
                                 float friction)
{
    klVector3 inertia(0.0f, 0.0f, 0.0f);
    // A mass of zero marks a fixed body: its inertia stays zero and it is left out of m_bodies.
    if (mass != 0.0f)
    {
        shape->computeLocalInertia(mass, inertia);
    }
    m_states.emplace_back(new klDefaultMotionState(start));
    klRigidBodySetup setup(mass, m_states.back().get(), shape, inertia);
    setup.m_friction = friction;
    m_allBodies.emplace_back(new klRigidBody(setup));
    klRigidBody* body = m_allBodies.back().get();
    m_world->addRigidBody(body);
    if (mass != 0.0f)
    {
        m_bodies.push_back(body);
    }
    return body;
}

void klBoxScene::buildGround(const klVector3& normal)
{
    m_shapes.emplace_back(new klStaticPlaneShape(normal, 0.0f));
    addBody(0.0f, klTransform::getIdentity(), m_shapes.back().get(), 1.0f);
}

void klBoxScene::buildStack(int count, const klVector3& base, float edge)
{
    klCollisionShape* box = m_box;
    // An exact comparison is enough, because the default 1.0f arrives here without any arithmetic.
    if (edge != 1.0f)
    {
        m_shapes.emplace_back(new klBoxShape(klVector3(0.5f, 0.5f, 0.5f) * edge));
        box = m_shapes.back().get();
    }
    for (int i = 0; i < count; ++i)
    {
        klTransform start;
        // Centres sit half an edge above each box's bottom, so neighbours touch without
        // overlapping: with edge 2 they are at heights 1, 3, 5.
        start.setOrigin(base + klVector3(0.0f, (0.5f + float(i)) * edge, 0.0f));
        addBody(1.0f, start, box, 0.5f);
    }
}

void klBoxScene::buildPyramid(int rows, const klVector3& base)
{
    for (int row = 0; row < rows; ++row)
    {
        const int count = rows - row;
        for (int i = 0; i < count; ++i)
        {
            klTransform start;
            // Centres the row on the base: three boxes stand at -1, 0 and 1, the two above them at
            // -0.5 and 0.5, each bridging a gap.
            const float x = float(i) - 0.5f * float(count - 1);
            start.setOrigin(base + klVector3(x, 0.5f + float(row), 0.0f));
            addBody(1.0f, start, m_box, 0.5f);
        }
    }
}

void klBoxScene::buildSlope(float friction)
{
    // The slope rises towards -x; the box sits on it, turned with it, its bottom face on the plane.
    const float angle = SLOPE_DEGREES * KL_RADS_PER_DEG;
    const klVector3 normal(std::sin(angle), std::cos(angle), 0.0f);
    buildGround(normal);
    // Turning by -angle about z takes +y onto the normal, and half an edge along the normal puts
    // the bottom face on the plane. At 30 degrees the normal is about (0.5, 0.866, 0).
    klTransform start(klQuaternion(klVector3(0.0f, 0.0f, 1.0f), -angle), normal * 0.5f);
    addBody(1.0f, start, m_box, friction);
}

namespace
{
/// Numbers in [0, 1) from a fixed seed (xorshift), the same on every platform and every run.
class klSceneRandom
{
public:
    float next()
    {
        // Each shift-and-xor step is reversible, so a state that starts nonzero can't become zero,
        // where the sequence would stick.
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        // Keeps the top 24 bits, which a float holds exactly; the largest result is
        // 16777215/16777216, so 1 is not reached.
        return float(m_state >> 8) * (1.0f / 16777216.0f);
    }

    /// A number in [-1, 1).
    float nextSigned() { return 2.0f * next() - 1.0f; }

private:
    unsigned int m_state = 0x9e3779b9u;
};
} // namespace

// Smallest side whose square times PILE_LAYERS holds count boxes: 1000 gives 10, 1001 gives 11,
// and 10 or fewer give 1.
int klBoxScene::pileSide(int count)
{
    int side = 1;
    while (side * side * PILE_LAYERS < count)
    {
        ++side;
    }
    return side;
}

float klBoxScene::pileHalfWidth(int count)
{
    return 0.5f * PILE_SPACING * float(pileSide(count));
}

void klBoxScene::buildPile(int count)
{
    // Boxes dropped from a square grid of columns PILE_SPACING apart, about PILE_LAYERS layers of them, odd
    // layers shifted by half the spacing so that they fall onto the gaps and edges of the layer below. Every
    // box has a seeded random offset of up to 0.1 along each axis and a random orientation, so they tumble
    // into a heap. The spacing exceeds a box's diagonal plus the offsets: no two start touching.
    const int side = pileSide(count);
    // The quarter spacing centres both layer kinds together. For 1000 boxes the half width is 10,
    // so even layers span -9.5 to 8.5 and odd ones -8.5 to 9.5.
    const float corner = -pileHalfWidth(count) + 0.25f * PILE_SPACING;
    klSceneRandom random;
    for (int i = 0; i < count; ++i)
    {
        const int column = i % (side * side);
        const int layer = i / (side * side);
        const float shift = float(layer % 2) * 0.5f * PILE_SPACING;
        const klVector3 jitter(0.1f * random.nextSigned(), 0.1f * random.nextSigned(),
                               0.1f * random.nextSigned());
        // A uniformly random rotation from three uniform numbers.
        const float u1 = random.next();
        const float a = 2.0f * KL_PI * random.next();
        const float b = 2.0f * KL_PI * random.next();
        // The squares of r1 and r2 add up to 1, so the quaternion has unit length without
        // normalising.
        const float r1 = std::sqrt(1.0f - u1);
        const float r2 = std::sqrt(u1);
        const klQuaternion orientation(r1 * std::sin(a), r1 * std::cos(a), r2 * std::sin(b),
                                       r2 * std::cos(b));
        const klVector3 origin(corner + PILE_SPACING * float(column % side) + shift,
                               2.0f + PILE_SPACING * float(layer),
                               corner + PILE_SPACING * float(column / side) + shift);
        addBody(1.0f, klTransform(orientation, origin + jitter), m_box, 0.5f);
    }
}

void klBoxScene::buildDemo()
{
    buildGround(klVector3(0.0f, 1.0f, 0.0f));
    buildStack(8, klVector3(-6.0f, 0.0f, 0.0f), 1.0f);
    buildPyramid(8, klVector3(3.0f, 0.0f, 0.0f));
    m_shapes.emplace_back(new klSphereShape(0.5f));
    klCollisionShape* sphere = m_shapes.back().get();
    for (int i = 0; i < 4; ++i)
    {
        klTransform start;
        start.setOrigin(klVector3(-2.0f + 1.2f * float(i), 3.0f + 2.0f * float(i), 3.0f));
        addBody(1.0f, start, sphere, 0.5f);
    }
}

void klBoxScene::step(int steps)
{
    for (int i = 0; i < steps; ++i)
    {
        // The elapsed time equals the fixed step and one substep is allowed, so each turn asks for
        // a single step.
        m_world->stepSimulation(STEP, 1, STEP);
    }
}

int klBoxScene::awakeCount() const
{
    int awake = 0;
    for (const klRigidBody* body : m_bodies)
    {
        awake += body->getActivationState() != ACTIVATION_SLEEPING ? 1 : 0;
    }
    return awake;
}

float klBoxScene::totalEnergy() const
{
    float energy = 0.0f;
    for (const klRigidBody* body : m_bodies)
    {
        // The division is sound because addBody puts no body of zero mass into m_bodies.
        const float mass = 1.0f / body->getInverseMass();
        const klVector3& w = body->getAngularVelocity();
        // Rotational energy w . I w / 2 with I the inverse of the world inverse inertia.
        const klVector3 angularMomentum = body->getInverseInertiaWorld().inverse() * w;
        // The 10 has to match the gravity set in the constructor; heights count from y = 0.
        energy += 0.5f * mass * body->getLinearVelocity().length2() + 0.5f * w.dot(angularMomentum) +
                  mass * 10.0f * body->getBodyPosition().y();
    }
    return energy;
}

std::vector<unsigned char> klBoxScene::snapshot()
{
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY * 4);
    m_world->serialize(&serializer);
    // The bytes are copied out because the serializer ends with this function.
    return std::vector<unsigned char>(serializer.bufferData(),
                                      serializer.bufferData() + serializer.bufferSize());
}
