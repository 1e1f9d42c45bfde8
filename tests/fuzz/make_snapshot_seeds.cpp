#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "math/klSerializer.h"
#include "tests/support/SnapshotBytes.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Writes the fuzzer's seed corpus into the directory given as the only argument: snapshots written by the
// serializer, and ones assembled by hand (4-byte pointers, dense pointer graphs, trailing bytes).

namespace
{
bool writeFile(const std::string& path, const unsigned char* data, std::size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
    {
        std::perror(path.c_str());
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

bool writeSerializer(const std::string& path, const klDefaultSerializer& serializer)
{
    return writeFile(path, serializer.bufferData(), std::size_t(serializer.bufferSize()));
}

/// A cylinder record (klCylinderShapeData, 60 bytes) named "cyl" in a snapshot with 4-byte pointers.
std::vector<unsigned char> narrowPointerSnapshot()
{
    std::vector<unsigned char> bytes(reinterpret_cast<const unsigned char*>("KELVRAf_v277"),
                                     reinterpret_cast<const unsigned char*>("KELVRAf_v277") + 12);
    std::vector<unsigned char> cylinder;
    appendLe(cylinder, 3, 4);  // m_name
    appendLe(cylinder, 13, 4); // m_shapeType
    appendLe(cylinder, 0, 4);  // m_padding
    for (float v : {1.0f, 1.0f, 1.0f, 0.0f, 0.96f, 1.96f, 0.96f, 0.0f, 0.04f})
    {
        appendFloat(cylinder, v);
    }
    appendLe(cylinder, 0, 4); // m_padding
    appendLe(cylinder, 0, 4); // m_upAxis
    appendLe(cylinder, 0, 4); // m_padding
    appendChunk(bytes, "SHAP", 4, 2, 28, 1, cylinder);
    appendChunk(bytes, "ARAY", 4, 3, -1, 4, {'c', 'y', 'l', 0});
    std::vector<unsigned char> schema(std::size_t(klBuildSchemaBlock(4, nullptr, 0)));
    klBuildSchemaBlock(4, schema.data(), int(schema.size()));
    appendChunk(bytes, "DNA1", 4, 4, -1, 1, schema);
    return bytes;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: kelvra_snapshot_seeds DIRECTORY\n");
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    bool ok = true;

    klDefaultSerializer empty(KL_DEFAULT_SNAPSHOT_CAPACITY);
    empty.beginSnapshot();
    empty.endSnapshot();
    ok = writeSerializer(dir + "empty.kelvra", empty) && ok;

    // A named record with a pointer field, a nested record and arrays.
    klDefaultSerializer named(KL_DEFAULT_SNAPSHOT_CAPACITY);
    static const char NAME[] = "box";
    int object = 0;
    named.beginSnapshot();
    klChunk* chunk = named.allocateChunk(int(16 + sizeof(void*)), 1);
    if (chunk)
    {
        unsigned char* data = static_cast<unsigned char*>(chunk->m_oldAddress);
        void* nameNumber = named.uniquePointer(NAME);
        std::memcpy(data, &nameNumber, sizeof(void*));
        named.writeName(NAME);
        named.completeChunk(chunk, "klCollisionShapeData", KL_CHUNK_SHAPE, &object);
    }
    named.endSnapshot();
    ok = writeSerializer(dir + "named.kelvra", named) && ok;

    // A world of named objects sharing shapes, as the world writes it.
    {
        klDefaultCollisionConfiguration configuration;
        klCollisionDispatcher dispatcher(&configuration);
        klDbvtBroadphase broadphase;
        klCylinderShapeX cylinder(klVector3(2.0f, 0.5f, 0.5f));
        klSphereShape ball(0.75f);
        klCollisionObject objects[3];
        {
            klCollisionWorld world(&dispatcher, &broadphase, &configuration);
            for (int i = 0; i < 3; ++i)
            {
                objects[i].setShape(i == 1 ? static_cast<klCollisionShape*>(&ball) : &cylinder);
                objects[i].getWorldTransform().setOrigin(klVector3(float(i), 0.0f, 0.0f));
                world.addObject(&objects[i], 1, -1);
            }
            static const char OBJECT_NAME[] = "first";
            static const char SHAPE_NAME[] = "ball";
            klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
            serializer.registerName(&objects[0], OBJECT_NAME);
            serializer.registerName(&ball, SHAPE_NAME);
            world.serialize(&serializer);
            ok = writeSerializer(dir + "world.kelvra", serializer) && ok;
        }
    }

    const std::vector<unsigned char> narrow = narrowPointerSnapshot();
    ok = writeFile(dir + "narrow-pointers.kelvra", narrow.data(), narrow.size()) && ok;

    // Dense pointer graphs: every record names one large text. Kept well below the 1 MB input limit, so a
    // minute of fuzzing still runs thousands of inputs; mutations may grow them up to the limit.
    for (const int width : {4, 8})
    {
        const std::vector<unsigned char> dense = manyPointerSnapshot(width, 4000, 16000);
        ok = writeFile(dir + "many-pointers-" + std::to_string(width) + ".kelvra", dense.data(),
                       dense.size()) &&
             ok;
    }

    // A snapshot followed by bytes that are no chunk.
    std::vector<unsigned char> trailing = narrow;
    trailing.resize(narrow.size() + 65536, 0);
    ok = writeFile(dir + "trailing-zeros.kelvra", trailing.data(), trailing.size()) && ok;
    return ok ? 0 : 1;
}
