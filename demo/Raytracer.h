#pragma once

#include "collision/shapes/klCollisionShape.h"
#include "math/klArray.h"
#include "shell/GlutDemoApplication.h"

#include <string>

class MeshScene;
class RaytracerObserver;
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
    /// Runs the refinement countdown and draws the most recently rendered texture on a square quad fitted
    /// into the window, whatever the camera's projection.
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
    /// Deletes every listed shape and every shape it leads to (nested wrappers and compounds included)
    /// exactly once, and empties the list.
    void deleteAllShapes();

    /// Shows this Wavefront OBJ mesh, fitted to the view, instead of the cylinder; set before buildScene.
    void setMeshFile(const std::string& path) { m_meshPath = path; }

    /// Why buildScene could not load the mesh file; empty when it did (or none was set).
    const std::string& getSceneError() const { return m_sceneError; }

    /// The observer told of keys, renders and frames from now on; null for none. Not owned.
    void setObserver(RaytracerObserver* observer) { m_observer = observer; }

    int getRefineCountdown() const { return m_refineCountdown; }

    float getImageScale() const { return m_imageScale; }

    const klArray<klCollisionShape*>& getShapes() const { return m_shapes; }

    klCollisionWorld* getWorld() const { return m_world; }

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
    void drawImageQuad();
    /// buildScene's part for a mesh file: the mesh instead of the cylinder, and its extents printed.
    void buildMeshScene();
    /// Adds every shape that shape leads to through wrappers and compounds, those included, each once.
    void addNestedShapes(klCollisionShape* shape);

    /// The GL texture objects exist (they can only be made once a context is current).
    bool m_glTexturesCreated;
    /// Bit per level: an upload requested before a GL context existed, done at the first display.
    int m_pendingUploads;
    RaytracerObserver* m_observer;
    std::string m_meshPath;
    std::string m_sceneError;
    /// The mesh file's shapes and object, when one is shown.
    MeshScene* m_meshScene;
};

/// The program: creates the demo (kept until the process ends), builds its scene, sets the view distance
/// to 30 and runs it in a 640x640 window until the window is closed or 'q' is pressed. observer, when not
/// null, is installed before the scene is built. Returns 0. With meshPath, that OBJ mesh is shown instead
/// of the cylinder; a mesh that cannot be loaded is reported on standard error and returns 1 before any
/// window opens.
int runRaytracerProgram(int argc, char** argv, RaytracerObserver* observer, const char* meshPath = nullptr);
