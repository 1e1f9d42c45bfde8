#include "collision/world/klCollisionWorld.h"
#include "math/klSerializer.h"

#include <cerrno>

bool klWriteWorldSnapshot(klCollisionWorld* world, const char* path)
{
    if (!world || !path)
    {
        errno = EINVAL;
        return false;
    }
    // The demo framework's capacity first; a world too large for it is written again with twice the room,
    // up to 1 GiB, rather than stored incomplete.
    for (long long capacity = KL_DEFAULT_SNAPSHOT_CAPACITY; capacity <= (1LL << 30); capacity *= 2)
    {
        klDefaultSerializer serializer(static_cast<int>(capacity));
        if (serializer.getBufferCapacity() == 0)
        {
            errno = ENOMEM;
            return false;
        }
        world->serialize(&serializer);
        if (!serializer.overflowed())
        {
            return klWriteSnapshotFile(serializer, path);
        }
    }
    errno = ENOBUFS;
    return false;
}
