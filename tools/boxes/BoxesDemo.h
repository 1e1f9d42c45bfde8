#pragma once

#include "shell/GlutDemoApplication.h"
#include "tools/boxes/klBoxScenes.h"

#include <string>
#include <vector>

class klRigidBody;

/// The demo framework over a box scene, as kelvra-boxes shows it: one fixed step per idle call and the
/// world drawn after every step (nothing is drawn without a window). It owns the scene and the boxes it
/// launches.
class BoxesDemo : public GlutDemoApplication
{
public:
    BoxesDemo(const std::string& scene, const klBoxSceneOptions& options);

    ~BoxesDemo() override;

    void buildScene() override {}

    void stepAndRender() override;

    void onDisplay() override;

    /// Also keeps the launched box, to delete it with the demo.
    void launchBox(const klVector3& destination) override;

    klBoxScene& scene() { return m_scene; }

    const std::vector<klRigidBody*>& launchedBodies() const { return m_launched; }

private:
    klBoxScene m_scene;
    std::vector<klRigidBody*> m_launched;
};
