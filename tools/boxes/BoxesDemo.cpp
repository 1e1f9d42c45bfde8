/*
 * Runs a box scene inside the demo framework: each idle call advances the scene by one fixed step
 * and redraws it, and boxes launched on the way are tracked so that the destructor can take them
 * out of the world before the scene member is destroyed.
 */
#include "tools/boxes/BoxesDemo.h"

#include "dynamics/klMotionState.h"
#include "dynamics/klRigidBody.h"
#include "shell/GlutShell.h"

#include <GL/gl.h>

BoxesDemo::BoxesDemo(const std::string& scene, const klBoxSceneOptions& options)
    : m_scene(scene, options)
{
    m_simulationWorld = &m_scene.world();
    m_lookAtPoint.setValue(0.0f, 3.0f, 0.0f);
    m_viewDistance = 25.0f;
}

BoxesDemo::~BoxesDemo()
{
    releasePickedBody();
    for (klRigidBody* body : m_launched)
    {
        m_scene.world().removeRigidBody(body);
        delete body->getMotionState();
        delete body;
    }
}

void BoxesDemo::stepAndRender()
{
    m_scene.step(1);
    onDisplay();
}

void BoxesDemo::onDisplay()
{
    if (!demoShellHasContext())
    {
        return;
    }
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    drawWorld();
    presentFrame();
}

void BoxesDemo::launchBox(const klVector3& destination)
{
    const int before = m_scene.world().getRigidBodyCount();
    DemoApplication::launchBox(destination);
    // The base class may add nothing; when the count grew, the new body is expected at the old
    // count's index.
    if (m_scene.world().getRigidBodyCount() > before)
    {
        m_launched.push_back(m_scene.world().getRigidBody(before));
    }
}
