#pragma once

#include "collision/shapes/klCollisionShape.h"
#include "math/klArray.h"
#include "shell/GlutDemoApplication.h"

class klCollisionDispatcher;
class klCollisionWorld;
class klDbvtBroadphase;
class klDefaultCollisionConfiguration;

/// Render levels: index into Raytracer::s_textureSizes and s_textureIds.
enum RaytracerLevel
{
    LEVEL_COARSE = 0,
    LEVEL_FINE = 1
};

/// Base of the wrapper shape types (SHAPE_UNIFORM_SCALING, SHAPE_SCALED_TRIANGLE_MESH) as the demo's
/// clean-up sees them: a shape that wraps one other shape. The library has no wrapper class of its own;
/// applications that use those types derive their wrappers from this.
class WrapperShape : public klCollisionShape
{
public:
    /// The wrapped shape, not owned by the wrapper.
    virtual klCollisionShape* getWrappedShape() const = 0;
};

/// The ray-tracer demonstration: one X-axis cylinder in a small collision world, ray cast orthographically
/// into a shared luminance buffer and shown as a texture on a quad. Special keys restart a two-level
/// refinement (coarse 64x64 at once, fine 256x256 59 frames later). Owns its world parts and its shapes.
class Raytracer : public GlutDemoApplication
{
public:
    Raytracer();
    ~Raytracer() override;

    /// Creates both textures (white), the world and the cylinder object, and prints the cylinder's extents.
    void buildScene() override;
    void stepAndRender() override;
    /// Arrows orbit, Page Up/Down change the image scale (1..100), Home pauses.
    void onSpecialKey(int key, int x, int y) override;
    /// Runs the refinement countdown and draws the most recently rendered texture.
    void onDisplay() override;
    /// Creates configuration, dispatcher, broadphase and world into the fields; returns the world.
    virtual klCollisionWorld* createCollisionWorld();

    /// Makes sure both textures exist, then uploads the first N*N bytes of s_pixelBuffer as the texture of
    /// level (N = s_textureSizes[level]) and leaves it bound.
    void uploadTexture(int level);
    /// Casts the image of level into s_pixelBuffer and uploads it; nothing while the window has no size.
    void renderImage(int level);

    /// Appends shape; with unique, a null or already listed shape is refused (false).
    bool addShape(klCollisionShape* shape, bool unique);
    /// Removes null entries (except a null in the last slot) and duplicates, by swapping with the last.
    void compactShapes();
    /// Adds what wrappers and compounds lead to; the starting shape itself only when isChild.
    void collectChildShapes(klCollisionShape* shape, bool unique, bool isChild);
    /// Deletes every listed shape and every shape it leads to exactly once, and empties the list.
    void deleteAllShapes();

    int getRefineCountdown() const { return m_refineCountdown; }

    float getImageScale() const { return m_imageScale; }

    const klArray<klCollisionShape*>& getShapes() const { return m_shapes; }

    klCollisionWorld* getWorld() const { return m_world; }

    /// Rays cast by the last renderImage (0 when it had nothing to do).
    int getLastRayCount() const { return m_lastRayCount; }

    /// Images rendered so far at level.
    int getRenderCount(int level) const { return m_renderCount[level]; }

    static unsigned int s_textureIds[2];
    static unsigned char s_pixelBuffer[65536];
    static const int s_textureSizes[2];

protected:
    klDefaultCollisionConfiguration* m_config;
    klCollisionDispatcher* m_narrowDispatcher;
    klDbvtBroadphase* m_broadphaseTree;
    klCollisionWorld* m_world;
    bool m_texturesReady;
    float m_fieldOfView;
    float m_imageScale;
    float m_minViewDistance;
    int m_refineCountdown;
    klArray<klCollisionShape*> m_shapes;

private:
    void createGlTextures();
    void flushPendingUploads();
    void uploadLevel(int level);

    /// The GL texture objects exist (they can only be made once a context is current).
    bool m_glTexturesCreated;
    /// Bit per level: an upload requested before a GL context existed, done at the first display.
    int m_pendingUploads;
    int m_lastRayCount;
    int m_frameCount;
    int m_renderCount[2];
};
