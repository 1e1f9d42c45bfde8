/*
 * Turns OBJ meshes and JSON scene descriptions into collision shapes and objects and places them
 * in a world that the scene only borrows. Both entry points meet in meshShapeFor, which loads a
 * mesh file once per path, and in addObject, which builds the placed object. Scene files go
 * through SceneFileReader, which checks one JSON value at a time and hands finished shapes to the
 * scene, stopping at the first error. Errors travel back as text with a false or null result.
 * Shapes, mesh storage and objects stay with the scene until its destructor, which depends on the
 * order in which shapes were recorded.
 */
#include "demo/MeshScene.h"

#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klBvhTriangleMeshShape.h"
#include "collision/shapes/klCapsuleShape.h"
#include "collision/shapes/klConeShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klScaledBvhTriangleMeshShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "collision/shapes/klTriangleIndexVertexArray.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tiny_obj_loader.h>

// Merges the faces of all shapes in the file into one index list over the file's shared vertex
// list. On failure mesh may already be partly filled, so a caller has to discard it, as
// meshShapeFor does by dropping the whole storage.
bool loadObjMesh(const std::string& path, MeshData& mesh, std::string& error)
{
    tinyobj::ObjReaderConfig config;
    config.triangulate = true;
    config.vertex_color = false;
    config.mtl_search_path = "";
    tinyobj::ObjReader reader;
    if (!reader.ParseFromFile(path, config))
    {
        error = path + ": " + (reader.Error().empty() ? std::string("cannot read the file") : reader.Error());
        // Trailing newlines are stripped so that the message can be embedded in a longer one, as
        // makeMesh does.
        while (!error.empty() && error.back() == '\n')
        {
            error.pop_back();
        }
        return false;
    }
    // The reader reports indices beyond the vertex list as a warning only: refuse them here.
    if (reader.Warning().find("out of bounds") != std::string::npos)
    {
        error = path + ": " + reader.Warning();
        while (!error.empty() && error.back() == '\n')
        {
            error.pop_back();
        }
        return false;
    }
    const tinyobj::attrib_t& attrib = reader.GetAttrib();
    mesh.m_vertices.assign(attrib.vertices.begin(), attrib.vertices.end());
    // The old indices must go because the loop below appends; the vertices were replaced by assign
    // above.
    mesh.m_indices.clear();
    // Three floats make one vertex, so 24 floats give 8 vertices and valid indices run from 0 to
    // 7.
    const int vertexCount = (int)(attrib.vertices.size() / 3);
    for (const tinyobj::shape_t& shape : reader.GetShapes())
    {
        for (const tinyobj::index_t& index : shape.mesh.indices)
        {
            // Every index is checked here because the shape built later reads the vertex array
            // through it. OBJ counts vertices from 1 and the reader from 0, hence the + 1 in the
            // message: index 8 in a mesh of 8 vertices is reported as vertex 9 of 8.
            if (index.vertex_index < 0 || index.vertex_index >= vertexCount)
            {
                error = path + ": shape '" + shape.name + "' refers to vertex " +
                        std::to_string(index.vertex_index + 1) + " of " + std::to_string(vertexCount);
                return false;
            }
            mesh.m_indices.push_back(index.vertex_index);
        }
    }
    // A file holding only vertices, or only points and lines, parses without error but leaves no
    // triangles to build a shape from.
    if (mesh.m_indices.empty())
    {
        error = path + ": no faces (an OBJ mesh needs 'f' lines)";
        return false;
    }
    return true;
}

/// One mesh read from a file, with the storage its shape reads.
struct MeshScene::MeshStorage
{
    // Key of the cache in meshShapeFor, compared as plain text: two spellings of one file, such as
    // a.obj and ./a.obj, are loaded twice.
    std::string m_path;
    // The index array in m_array is given raw pointers into these vectors, so they must not be
    // resized or reassigned once it exists.
    MeshData m_data;
    std::unique_ptr<klTriangleIndexVertexArray> m_array;
    // Not owned here: the scene's m_shapes list deletes it.
    klBvhTriangleMeshShape* m_shape = nullptr;
};

MeshScene::MeshScene(klCollisionWorld* world)
    : m_world(world)
{
}

// Tears down from users to used: objects first, then shapes, and last the mesh storage, which the
// m_meshes member frees by itself after this body has run.
MeshScene::~MeshScene()
{
    for (klCollisionObject* object : m_objects)
    {
        // The object leaves the world before it is deleted, so the world is not left with a
        // pointer to freed memory.
        m_world->removeObject(object);
        delete object;
    }
    // Wrappers before the shapes they wrap, and shapes before the storage they read.
    for (auto it = m_shapes.rbegin(); it != m_shapes.rend(); ++it)
    {
        delete *it;
    }
}

// Searches the loaded meshes by path and loads the file only when none matches. The returned shape
// belongs to the scene and may already be in use by other objects, so callers must neither delete
// it nor record it a second time. A failed load is not remembered, so asking again reads the file
// again.
klCollisionShape* MeshScene::meshShapeFor(const std::string& path, std::string& error)
{
    for (const std::unique_ptr<MeshStorage>& storage : m_meshes)
    {
        if (storage->m_path == path)
        {
            return storage->m_shape;
        }
    }
    // Each storage sits in its own heap block, so m_meshes can grow without moving the vectors
    // that the index array points into.
    std::unique_ptr<MeshStorage> storage(new MeshStorage());
    storage->m_path = path;
    if (!loadObjMesh(path, storage->m_data, error))
    {
        return nullptr;
    }
    const MeshData& data = storage->m_data;
    // Counts are in triangles and vertices, strides in bytes: 36 indices make 12 triangles, and
    // with 4-byte ints each triangle starts 12 bytes after the one before.
    storage->m_array.reset(new klTriangleIndexVertexArray(
        (int)(data.m_indices.size() / 3), data.m_indices.data(), 3 * (int)sizeof(int),
        (int)(data.m_vertices.size() / 3), data.m_vertices.data(), 3 * (int)sizeof(float)));
    storage->m_shape = new klBvhTriangleMeshShape(storage->m_array.get());
    // The mesh is recorded before any scaled wrapper around it can be made, so the destructor's
    // reverse walk reaches the wrapper first.
    m_shapes.push_back(storage->m_shape);
    m_meshes.push_back(std::move(storage));
    // The local pointer is empty after the move, so the shape is read back through the list.
    return m_meshes.back()->m_shape;
}

// Creates the object and hands it to both the world and m_objects. It does not take over the
// shape: the caller has to see that m_shapes holds it.
void MeshScene::addObject(klCollisionShape* shape, const klVector3& position, const klVector3& axis,
                          float radians)
{
    klTransform placement;
    placement.setIdentity();
    // A zero angle or zero axis leaves the identity rotation; normalizing a zero axis would divide
    // by zero.
    if (radians != 0.0f && axis.length2() > 0.0f)
    {
        placement.setRotation(klQuaternion(axis.normalized(), radians));
    }
    placement.setOrigin(position);
    klCollisionObject* object = new klCollisionObject();
    object->setShape(shape);
    object->setWorldTransform(placement);
    m_world->addObject(object, 1, -1);
    m_objects.push_back(object);
}

// Loads or reuses the mesh, then places it either as it is at the origin or through a scaling
// wrapper. The shared mesh itself is never scaled, so other objects made from the same path keep
// their size.
bool MeshScene::addObjFile(const std::string& path, bool fitToView, std::string& error)
{
    klCollisionShape* shape = meshShapeFor(path, error);
    if (shape == nullptr)
    {
        return false;
    }
    // The cast holds because meshShapeFor returns nothing but klBvhTriangleMeshShape objects or
    // null, and null was handled above.
    const klBvhTriangleMeshShape* mesh = static_cast<const klBvhTriangleMeshShape*>(shape);
    // The file can have faces and still give a shape without triangles. The shape stays cached and
    // owned by the scene, but no object is made from it.
    if (mesh->getTriangleCount() == 0)
    {
        error = path + ": every face is degenerate (coincident or non-finite corners)";
        return false;
    }
    if (!fitToView)
    {
        addObject(shape, klVector3(0.0f, 0.0f, 0.0f), klVector3(0.0f, 1.0f, 0.0f), 0.0f);
        return true;
    }
    const klVector3 extent = mesh->getLocalAabbMax() - mesh->getLocalAabbMin();
    const float largest = std::fmax(std::fmax(extent.x(), extent.y()), extent.z());
    // The largest side decides the factor: a mesh of 4 x 2 x 1 gets 16 / 4 = 4 and becomes 16 x 8
    // x 4. A box without extent keeps its size rather than dividing by zero.
    const float factor = largest > 0.0f ? MESH_FIT_SIZE / largest : 1.0f;
    klScaledBvhTriangleMeshShape* scaled = new klScaledBvhTriangleMeshShape(
        static_cast<klBvhTriangleMeshShape*>(shape), klVector3(factor, factor, factor));
    m_shapes.push_back(scaled);
    // This is the object's position, the negated centre of the scaled box. For a box from (0, 0,
    // 0) to (4, 2, 1) and factor 4 the scaled centre is (8, 4, 2), so the object goes to (-8, -4,
    // -2) and the mesh ends up centred on the origin.
    const klVector3 centre = (mesh->getLocalAabbMin() + mesh->getLocalAabbMax()) * (-0.5f * factor);
    addObject(scaled, centre, klVector3(0.0f, 1.0f, 0.0f), 0.0f);
    return true;
}

// Recomputes each object's box from its shape and current transform, so nothing is cached. With no
// objects the two outputs are left untouched.
bool MeshScene::getBounds(klVector3& boxMin, klVector3& boxMax) const
{
    for (size_t i = 0; i < m_objects.size(); ++i)
    {
        klVector3 objectMin;
        klVector3 objectMax;
        m_objects[i]->getCollisionShape()->computeAabb(m_objects[i]->getWorldTransform(), objectMin,
                                                       objectMax);
        // The first object sets the box, so the outputs need no starting value and the origin is
        // not pulled in by accident. Merging the same box again below changes nothing.
        if (i == 0)
        {
            boxMin = objectMin;
            boxMax = objectMax;
        }
        boxMin.setMin(objectMin);
        boxMax.setMax(objectMax);
    }
    return !m_objects.empty();
}

/// Reads one scene file into a MeshScene, keeping the path of the value being read for its messages.
struct SceneFileReader
{
    MeshScene& m_scene;
    std::string m_file;
    std::string m_directory;
    // Empty until the first failure; readObject relies on this to tell whether a nested check has
    // already reported something.
    std::string m_error;

    // Returns false so that a check can report and leave in one statement; functions returning a
    // shape call it and then return null. A message reads like "scene.json: objects[2].radius:
    // expected a number".
    bool fail(const std::string& field, const std::string& message)
    {
        m_error = m_file + ": " + field + ": " + message;
        return false;
    }

    // An absent optional field succeeds and leaves value alone, so the caller's initial value
    // serves as the default.
    bool readNumber(const nlohmann::json& object, const std::string& field, const char* key, float& value,
                    bool positive, bool required)
    {
        const auto it = object.find(key);
        if (it == object.end())
        {
            return required ? fail(field, std::string("missing field '") + key + "'") : true;
        }
        if (!it->is_number())
        {
            return fail(field + "." + key, "expected a number");
        }
        const double number = it->get<double>();
        // The limit keeps the conversion to float finite and leaves room for squaring: three
        // components of 1e15 have a squared length of 3e30, still below the float maximum of about
        // 3.4e38.
        if (!std::isfinite(number) || std::fabs(number) > 1.0e15 || (positive && !(number > 0.0)))
        {
            return fail(field + "." + key,
                        positive ? "expected a finite number above 0" : "expected a finite number");
        }
        value = (float)number;
        return true;
    }

    // Follows the rules of readNumber for each component. A bad component stops the loop with the
    // earlier ones already written, so value must not be used after a failure.
    bool readVector(const nlohmann::json& object, const std::string& field, const char* key, klVector3& value,
                    bool positive, bool required)
    {
        const auto it = object.find(key);
        if (it == object.end())
        {
            return required ? fail(field, std::string("missing field '") + key + "'") : true;
        }
        if (!it->is_array() || it->size() != 3)
        {
            return fail(field + "." + key, "expected an array of three numbers");
        }
        for (int k = 0; k < 3; ++k)
        {
            const nlohmann::json& element = (*it)[(size_t)k];
            // A non-number becomes NaN, so the finiteness test below rejects it with the same
            // message as a bad number.
            const double number = element.is_number() ? element.get<double>() : std::nan("");
            if (!std::isfinite(number) || std::fabs(number) > 1.0e15 || (positive && !(number > 0.0)))
            {
                return fail(field + "." + key + "[" + std::to_string(k) + "]",
                            positive ? "expected a finite number above 0" : "expected a finite number");
            }
            value[k] = (float)number;
        }
        return true;
    }

    // Yields 0, 1 or 2 for x, y or z, with y when the field is absent.
    bool readAxis(const nlohmann::json& object, const std::string& field, int& axis)
    {
        const auto it = object.find("axis");
        if (it == object.end())
        {
            axis = 1;
            return true;
        }
        const std::string name = it->is_string() ? it->get<std::string>() : std::string();
        if (name != "x" && name != "y" && name != "z")
        {
            return fail(field + ".axis", "expected \"x\", \"y\" or \"z\"");
        }
        // The three letters are consecutive, so 'z' - 'x' gives 2.
        axis = name[0] - 'x';
        return true;
    }

    // Rejects unknown names so that a misspelt optional field, such as "postion", is reported
    // instead of silently leaving the default in force.
    bool checkFields(const nlohmann::json& object, const std::string& field,
                     const std::vector<std::string>& allowed)
    {
        for (auto it = object.begin(); it != object.end(); ++it)
        {
            bool known = false;
            for (const std::string& name : allowed)
            {
                known = known || it.key() == name;
            }
            if (!known)
            {
                return fail(field, "unknown field '" + it.key() + "'");
            }
        }
        return true;
    }

    // Picks the shape by kind and allocates only after all its fields have passed, so a failure
    // has nothing to free. The result is a new shape that the caller must record, except that an
    // unscaled mesh is the shared one the scene already holds. Null means that m_error is set.
    klCollisionShape* makeShape(const nlohmann::json& object, const std::string& field,
                                const std::string& kind)
    {
        static const std::vector<std::string> placement = {"shape", "position", "rotation"};
        // Field names are checked before any value is read, so an unknown name is reported ahead
        // of a missing or bad one. The shared placement names are accepted here because readObject
        // handles them.
        const auto allowedWith = [&](std::initializer_list<const char*> extra)
        {
            std::vector<std::string> names = placement;
            names.insert(names.end(), extra.begin(), extra.end());
            return checkFields(object, field, names);
        };
        int axis = 1;
        if (kind == "box")
        {
            klVector3 halfExtents;
            if (!allowedWith({"halfExtents"}) ||
                !readVector(object, field, "halfExtents", halfExtents, true, true))
            {
                return nullptr;
            }
            return new klBoxShape(halfExtents);
        }
        if (kind == "sphere")
        {
            float radius = 0.0f;
            if (!allowedWith({"radius"}) || !readNumber(object, field, "radius", radius, true, true))
            {
                return nullptr;
            }
            return new klSphereShape(radius);
        }
        if (kind == "cylinder")
        {
            klVector3 halfExtents;
            if (!allowedWith({"halfExtents", "axis"}) ||
                !readVector(object, field, "halfExtents", halfExtents, true, true) ||
                !readAxis(object, field, axis))
            {
                return nullptr;
            }
            if (axis == 0)
            {
                return new klCylinderShapeX(halfExtents);
            }
            return axis == 2 ? static_cast<klCollisionShape*>(new klCylinderShapeZ(halfExtents))
                             : new klCylinderShape(halfExtents);
        }
        if (kind == "capsule" || kind == "cone")
        {
            // A capsule is given by half its height and a cone by its full height. Only the
            // matching name is accepted, so "height" on a capsule is an unknown field.
            const char* lengthKey = kind == "capsule" ? "halfHeight" : "height";
            float radius = 0.0f;
            float length = 0.0f;
            if (!allowedWith({"radius", lengthKey, "axis"}) ||
                !readNumber(object, field, "radius", radius, true, true) ||
                !readNumber(object, field, lengthKey, length, true, true) || !readAxis(object, field, axis))
            {
                return nullptr;
            }
            if (kind == "capsule")
            {
                if (axis == 0)
                {
                    return new klCapsuleShapeX(radius, length);
                }
                return axis == 2 ? static_cast<klCollisionShape*>(new klCapsuleShapeZ(radius, length))
                                 : new klCapsuleShape(radius, length);
            }
            if (axis == 0)
            {
                return new klConeShapeX(radius, length);
            }
            return axis == 2 ? static_cast<klCollisionShape*>(new klConeShapeZ(radius, length))
                             : new klConeShape(radius, length);
        }
        if (kind == "plane")
        {
            // Both fields are optional, and these values apply when they are absent. The normal
            // need not have unit length in the file; it is passed on as read.
            klVector3 normal(0.0f, 1.0f, 0.0f);
            float constant = 0.0f;
            if (!allowedWith({"normal", "constant"}) ||
                !readVector(object, field, "normal", normal, false, false) ||
                !readNumber(object, field, "constant", constant, false, false))
            {
                return nullptr;
            }
            if (!(normal.length2() > 0.0f))
            {
                fail(field + ".normal", "expected a non-zero vector");
                return nullptr;
            }
            return new klStaticPlaneShape(normal, constant);
        }
        if (kind == "mesh")
        {
            return makeMesh(object, field);
        }
        fail(field + ".shape",
             "unknown shape '" + kind + "' (box, sphere, cylinder, capsule, cone, plane or mesh)");
        return nullptr;
    }

    // Resolves the path, reads the scale and fetches the shared mesh, wrapping it only if the
    // scale differs from 1.
    klCollisionShape* makeMesh(const nlohmann::json& object, const std::string& field)
    {
        if (!checkFields(object, field, {"shape", "position", "rotation", "file", "scale"}))
        {
            return nullptr;
        }
        const auto file = object.find("file");
        if (file == object.end() || !file->is_string() || file->get<std::string>().empty())
        {
            fail(field + ".file", "expected the path of an OBJ file");
            return nullptr;
        }
        std::string path = file->get<std::string>();
        // A relative path is taken from the scene file's directory: "a.obj" in "scenes/s.json"
        // becomes "scenes/a.obj". An absolute one is used unchanged.
        if (path[0] != '/')
        {
            path = m_directory + path;
        }
        klVector3 scaling(1.0f, 1.0f, 1.0f);
        const auto scale = object.find("scale");
        // One number scales all three axes and must be positive. An array sets each axis and may
        // hold negative components, which mirror the mesh, but no zeros.
        if (scale != object.end() && scale->is_number())
        {
            float factor = 1.0f;
            if (!readNumber(object, field, "scale", factor, true, true))
            {
                return nullptr;
            }
            scaling.setValue(factor, factor, factor);
        }
        else if (scale != object.end() && !readVector(object, field, "scale", scaling, false, true))
        {
            return nullptr;
        }
        std::string meshError;
        klCollisionShape* mesh = m_scene.meshShapeFor(path, meshError);
        if (mesh == nullptr)
        {
            fail(field + ".file", meshError);
            return nullptr;
        }
        // Returning here leaks nothing, since the mesh already belongs to the scene.
        if (scaling.x() == 0.0f || scaling.y() == 0.0f || scaling.z() == 0.0f)
        {
            fail(field + ".scale", "expected non-zero components");
            return nullptr;
        }
        // At scale 1 the shared mesh is returned without a wrapper, which is why readObject may
        // receive a shape that is already recorded.
        if (scaling == klVector3(1.0f, 1.0f, 1.0f))
        {
            return mesh;
        }
        klCollisionShape* scaled =
            new klScaledBvhTriangleMeshShape(static_cast<klBvhTriangleMeshShape*>(mesh), scaling);
        return scaled;
    }

    // Reads the placement first and the shape last, so a bad position or rotation is reported
    // before a mesh file is opened. The object reaches the world only when everything has passed.
    bool readObject(const nlohmann::json& object, const std::string& field)
    {
        if (!object.is_object())
        {
            return fail(field, "expected an object");
        }
        const auto kind = object.find("shape");
        if (kind == object.end() || !kind->is_string())
        {
            return fail(field, "missing field 'shape' (a string)");
        }
        klVector3 position(0.0f, 0.0f, 0.0f);
        klVector3 axis(0.0f, 1.0f, 0.0f);
        float degrees = 0.0f;
        if (!readVector(object, field, "position", position, false, false))
        {
            return false;
        }
        const auto rotation = object.find("rotation");
        if (rotation != object.end())
        {
            const std::string rotationField = field + ".rotation";
            if (!rotation->is_object() || !checkFields(*rotation, rotationField, {"axis", "degrees"}) ||
                !readVector(*rotation, rotationField, "axis", axis, false, true) ||
                !readNumber(*rotation, rotationField, "degrees", degrees, false, true))
            {
                // The nested checks have set a message of their own unless the rotation was not an
                // object at all; only then is the general one used, so the more exact text
                // survives.
                return m_error.empty() ? fail(rotationField, "expected {\"axis\": [x, y, z], \"degrees\": d}")
                                       : false;
            }
            if (!(axis.length2() > 0.0f))
            {
                return fail(rotationField + ".axis", "expected a non-zero vector");
            }
        }
        klCollisionShape* shape = makeShape(object, field, kind->get<std::string>());
        if (shape == nullptr)
        {
            return false;
        }
        // An unscaled mesh is already in the list, and a second entry would make the destructor
        // delete it twice.
        if (std::find(m_scene.m_shapes.begin(), m_scene.m_shapes.end(), shape) == m_scene.m_shapes.end())
        {
            m_scene.m_shapes.push_back(shape);
        }
        // The factor is pi / 180: 90 degrees become about 1.5708 radians.
        m_scene.addObject(shape, position, axis, degrees * 0.017453292f);
        return true;
    }

    // Parses the whole document before looking at its objects, so a syntax error adds nothing to
    // the world. The objects are then added in file order up to the first bad one.
    bool read(const std::string& path)
    {
        std::ifstream in(path);
        if (!in)
        {
            m_error = path + ": cannot read the file";
            return false;
        }
        nlohmann::json document;
        try
        {
            document = nlohmann::json::parse(in);
        }
        catch (const nlohmann::json::parse_error& parseError)
        {
            // The parser's message names the line and column of the fault.
            m_error = path + ": " + parseError.what();
            return false;
        }
        if (!document.is_object())
        {
            return fail("(top level)", "expected an object with an \"objects\" array");
        }
        if (!checkFields(document, "(top level)", {"objects"}))
        {
            return false;
        }
        const auto objects = document.find("objects");
        if (objects == document.end() || !objects->is_array())
        {
            return fail("objects", "expected an array of objects");
        }
        for (size_t i = 0; i < objects->size(); ++i)
        {
            // The index counts from 0, so the third entry is named objects[2] in messages.
            if (!readObject((*objects)[i], "objects[" + std::to_string(i) + "]"))
            {
                return false;
            }
        }
        return true;
    }
};

bool MeshScene::addSceneFile(const std::string& path, std::string& error)
{
    SceneFileReader reader{*this, path, "", ""};
    const size_t slash = path.rfind('/');
    // Keeps the slash so that a file name can be appended directly: "scenes/s.json" gives
    // "scenes/". Without a slash the directory is empty and mesh paths are relative to the working
    // directory.
    reader.m_directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    if (!reader.read(path))
    {
        error = reader.m_error;
        return false;
    }
    return true;
}
