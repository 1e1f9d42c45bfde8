#pragma once

// The scenes of kelvra-boxes, shared by the program, the physics tests and the benchmarks.

#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "dynamics/klSimulationWorld.h"

#include <memory>
#include <string>
#include <vector>

class klCollisionShape;
class klDefaultMotionState;
class klRigidBody;

/// Settings of a scene beyond its name.
struct klBoxSceneOptions
{
    /// Friction of the sliding box in the slope scene (the slope's is 1, so this is the pair's friction).
    float slopeFriction = 0.5f;
    /// Boxes of the pile scene, dropped with random offsets and orientations over an area that grows with
    /// their count (see klBoxScene::pileHalfWidth).
    int pileCount = 1000;
    /// Rows of the pyramid scene.
    int pyramidRows = 20;
    /// Edge of the stack scene's boxes; the stack keeps its ten boxes, one on another.
    float stackEdge = 1.0f;
};

/// A simulation world with everything a scene needs (collision setup, shapes, motion states, bodies), all
/// owned by the scene. Steps are fixed at 60 Hz.
class klBoxScene
{
public:
    static constexpr float STEP = 1.0f / 60.0f;

    /// The known names: "demo" (the default), "stack", "pyramid", "slope" and "pile".
    static bool isKnown(const std::string& name);

    static const char* knownNames() { return "demo, stack, pyramid, slope, pile"; }

    explicit klBoxScene(const std::string& name, const klBoxSceneOptions& options = klBoxSceneOptions());

    ~klBoxScene();

    klBoxScene(const klBoxScene&) = delete;
    klBoxScene& operator=(const klBoxScene&) = delete;

    void step(int steps);

    klSimulationWorld& world() { return *m_world; }

    /// The moving bodies, in creation order (for the stack, bottom first).
    const std::vector<klRigidBody*>& bodies() const { return m_bodies; }

    /// Bodies not asleep.
    int awakeCount() const;

    /// Kinetic plus potential energy (gravity 10 along -y) of the moving bodies.
    float totalEnergy() const;

    /// The whole snapshot of the world.
    std::vector<unsigned char> snapshot();

    /// Layers of the pile scene's drop grid, and the distance between its columns and layers.
    static constexpr int PILE_LAYERS = 10;
    static constexpr float PILE_SPACING = 2.0f;

    /// Columns along each side of the pile scene's drop grid for count boxes: enough for PILE_LAYERS layers.
    static int pileSide(int count);

    /// Half the side of the square (centred on the origin, along x and z) over which the pile's boxes are
    /// dropped.
    static float pileHalfWidth(int count);

    /// The slope's angle in the slope scene.
    static constexpr float SLOPE_DEGREES = 30.0f;

private:
    klRigidBody* addBody(float mass, const klTransform& start, klCollisionShape* shape, float friction);
    void buildGround(const klVector3& normal);
    /// count boxes of edge edge (using the scene's box shape when edge is 1), one on another from base.
    void buildStack(int count, const klVector3& base, float edge);
    void buildPyramid(int rows, const klVector3& base);
    void buildSlope(float friction);
    void buildPile(int count);
    void buildDemo();

    std::unique_ptr<klDefaultCollisionConfiguration> m_configuration;
    std::unique_ptr<klCollisionDispatcher> m_dispatcher;
    std::unique_ptr<klDbvtBroadphase> m_broadphase;
    std::unique_ptr<klSimulationWorld> m_world;
    std::vector<std::unique_ptr<klCollisionShape>> m_shapes;
    std::vector<std::unique_ptr<klDefaultMotionState>> m_states;
    std::vector<std::unique_ptr<klRigidBody>> m_allBodies;
    std::vector<klRigidBody*> m_bodies;
    klCollisionShape* m_box = nullptr;
};
