/*
 * Checks what a debug drawer does with warnings, with drawing calls made without a GL context, and
 * with a demo's freshly built scene. The drawer writes its warnings to the stream given to its
 * constructor, so the first test hands it a temporary file, lets a collision world and direct
 * calls report into it, and reads the text back. The other two tests open no window: one passes if
 * its calls return, the other counts contacts once the scene is built.
 */
#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "demo/DebugDrawDemo.h"
#include "shell/GLDebugDrawer.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace
{

/// Everything written to the file so far.
std::string contents(std::FILE* file)
{
    std::fflush(file);
    // The drawer left the position at the end of its output, so reading starts only after moving
    // back. The flush and rewind also make the switch from writing to reading legal on one stream.
    std::rewind(file);
    std::string text;
    char buffer[256];
    size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
    {
        text.append(buffer, read);
    }
    return text;
}

} // namespace

TEST(GLDebugDrawer, PrintsEachWarningOfTheWorldOnceWithALineEnd)
{
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    GLDebugDrawer drawer(out);
    klDefaultCollisionConfiguration configuration;
    klCollisionDispatcher dispatcher(&configuration);
    klDbvtBroadphase broadphase;
    klCollisionWorld world(&dispatcher, &broadphase, &configuration);
    world.attachDebugDrawer(&drawer);
    klCollisionObject shapeless;
    for (int i = 0; i < 3; ++i)
    {
        world.addObject(&shapeless);
    }
    drawer.reportWarning("a text without a line end");
    drawer.reportWarning("a text without a line end");
    // A null text is neither printed nor counted: six reports in all leave two lines and a count
    // of 2.
    drawer.reportWarning(nullptr);
    EXPECT_EQ(contents(out), "addObject: the object has no shape; not added\na text without a line end\n");
    EXPECT_EQ(drawer.getWarningCount(), 2);
    std::fclose(out);
}

TEST(GLDebugDrawer, DrawsNothingWithoutAContext)
{
    // No window: every operation returns before touching GL, whatever the input.
    GLDebugDrawer drawer;
    const klVector3 v(1, 2, 3);
    const float nan = std::nanf("");
    drawer.drawSegment(v, klVector3(nan, 0, 0), v);
    drawer.drawSphereAt(nan, klTransform::getIdentity(), v);
    drawer.drawContact(v, v, -1.0f, 3, v);
    drawer.drawBounds(klVector3(-1e18f, -1e18f, -1e18f), klVector3(1e18f, 1e18f, 1e18f), v);
    drawer.drawAxes(klTransform::getIdentity(), 1.0f);
    drawer.drawEllipseArc(v, v, v, 1.0f, 1.0f, 0.0f, 1e30f, v, true, 0.0f);
    drawer.drawOrientedBox(-v, v, klTransform::getIdentity(), v);
    // There is no value to compare; reaching this line is the result.
    SUCCEED();
}

TEST(DebugDrawDemo, SceneHasTouchingPairsWithContactsBeforeTheFirstPicture)
{
    DebugDrawDemo demo;
    demo.buildScene();
    EXPECT_EQ(demo.getDrawer().getMode(), DebugDrawDemo::INITIAL_MODE);
    klDispatcher* dispatcher = demo.getWorld()->getDispatcher();
    // Box on plane, box on box, sphere on plane, sphere on sphere, cylinder on plane, compound on plane and
    // sphere on triangle.
    int withPoints = 0;
    for (int i = 0; i < dispatcher->getManifoldCount(); ++i)
    {
        // A manifold can exist with no points in it, so only those holding at least one are
        // counted.
        withPoints += dispatcher->getManifold(i)->getPointCount() > 0 ? 1 : 0;
    }
    EXPECT_EQ(withPoints, 7);
}
