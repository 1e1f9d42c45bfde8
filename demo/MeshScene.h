#pragma once

// Users' own scenes for the demo and the tools: Wavefront OBJ meshes and JSON scenes of primitives and
// meshes with transforms, read through tinyobjloader and nlohmann-json and placed into a collision world.

#include "math/klVector3.h"

#include <memory>
#include <string>
#include <vector>

class klCollisionObject;
class klCollisionShape;
class klCollisionWorld;
class klTriangleIndexVertexArray;

/// A triangle mesh as read from a file: three floats per vertex, three indices per triangle.
struct MeshData
{
    std::vector<float> m_vertices;
    std::vector<int> m_indices;
};

/// Reads the triangles of a Wavefront OBJ file (polygons are fanned into triangles). False with error set
/// to a message naming the file and, where the reader knows it, the line.
bool loadObjMesh(const std::string& path, MeshData& mesh, std::string& error);

/// The shapes, mesh storage and objects of a scene, owned together and placed into one world. Destroying
/// it takes its objects out of that world and deletes everything it made; the world must still exist.
class MeshScene
{
public:
    explicit MeshScene(klCollisionWorld* world);
    ~MeshScene();

    MeshScene(const MeshScene&) = delete;
    MeshScene& operator=(const MeshScene&) = delete;

    /// Adds the OBJ mesh as a static object. With fitToView the mesh is centred on the origin and scaled
    /// uniformly to a largest side of MESH_FIT_SIZE units, the region the demo's default camera shows.
    bool addObjFile(const std::string& path, bool fitToView, std::string& error);

    /// Adds every object of a JSON scene file (schema in the README); mesh files are found relative to
    /// the scene file. False with error naming the line or the field; objects added before are kept.
    bool addSceneFile(const std::string& path, std::string& error);

    /// World box of everything added (min, max out); false when the scene is empty.
    bool getBounds(klVector3& boxMin, klVector3& boxMax) const;

    int getObjectCount() const { return (int)m_objects.size(); }

    /// Largest side of a mesh fitted to the demo's default view (which shows 20 units a side).
    static constexpr float MESH_FIT_SIZE = 16.0f;

private:
    struct MeshStorage;

    /// Builds the mesh shape of a file once per path (later objects share it); null with error on failure.
    klCollisionShape* meshShapeFor(const std::string& path, std::string& error);
    void addObject(klCollisionShape* shape, const klVector3& position, const klVector3& axis, float radians);
    friend struct SceneFileReader;

    klCollisionWorld* m_world;
    std::vector<std::unique_ptr<MeshStorage>> m_meshes;
    std::vector<klCollisionShape*> m_shapes;
    std::vector<klCollisionObject*> m_objects;
};
