/*
 * Builds a snapshot in a buffer of fixed capacity: a header, then chunks back to back, then a
 * chunk holding the schema. A chunk is reserved in zeroed staging memory, filled by the caller,
 * and copied to its reserved offset once completeChunk has replaced live addresses in its header
 * with small numbers. The schema block is generated once, and its lookup tables turn type names
 * into record indices. beginSnapshot must come before any chunk and endSnapshot after the last
 * one; klWriteSnapshotFile then stores the bytes unless a refusal has set the overflow flag.
 */
#include "math/klSerializer.h"

#include "math/klAlignedAllocator.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{
// Assembles the value low byte first, so it needs no alignment and does not depend on the host's
// byte order: 2C 01 00 00 gives 300.
int readInt32(const unsigned char* p)
{
    return int(std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
               (std::uint32_t(p[3]) << 24));
}

short readInt16(const unsigned char* p)
{
    return short(std::uint16_t(p[0] | (p[1] << 8)));
}

// The result carries a number in a pointer-sized field and must not be dereferenced.
void* numberAsPointer(int number)
{
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(number));
}
} // namespace

klDefaultSerializer::klDefaultSerializer(int bufferCapacity)
    : m_lastUniqueId(1)
    , m_bufferCapacity(bufferCapacity > 0 ? bufferCapacity : 0)
    , m_buffer(nullptr)
    , m_bufferUsed(0)
    , m_schemaCopy(nullptr)
    , m_schemaLength(0)
    , m_flags(0)
    , m_overflowed(false)
    , m_snapshotOpen(false)
{
    if (m_bufferCapacity > 0)
    {
        m_buffer = static_cast<unsigned char*>(klAllocAligned(std::size_t(m_bufferCapacity), 16));
        if (!m_buffer)
        {
            // With capacity 0, beginSnapshot refuses the header instead of copying it through a
            // null buffer.
            m_bufferCapacity = 0;
        }
    }
    loadSchema();
}

klDefaultSerializer::~klDefaultSerializer()
{
    // Only staging memory is owned per chunk; the entries of m_chunks point into m_buffer.
    for (int i = 0; i < m_pending.size(); ++i)
    {
        klFreeAligned(m_pending[i].m_staging);
    }
    klFreeAligned(m_buffer);
    klFreeAligned(m_schemaCopy);
}

void klDefaultSerializer::loadSchema()
{
    // The first call only measures the block, the second fills the allocation. If that allocation
    // fails, the length stays 0 and endSnapshot adds no schema chunk.
    const int length = klBuildSchemaBlock(int(sizeof(void*)), nullptr, 0);
    m_schemaCopy = static_cast<unsigned char*>(klAllocAligned(std::size_t(length), 16));
    if (!m_schemaCopy)
    {
        return;
    }
    m_schemaLength = klBuildSchemaBlock(int(sizeof(void*)), m_schemaCopy, length);
    indexSchema();
}

// Walks the block in the order klBuildSchemaBlock writes it: names, types, type sizes, records.
// The tables keep pointers into m_schemaCopy, so that memory must outlive them.
void klDefaultSerializer::indexSchema()
{
    // The block is generated here, so it is trusted; the walk still stays inside it.
    const unsigned char* p = m_schemaCopy;
    const unsigned char* end = m_schemaCopy + m_schemaLength;
    const auto alignUp = [this](const unsigned char* q)
    {
        const std::ptrdiff_t offset = q - m_schemaCopy;
        // Rounds the offset from the block's start up to a multiple of 4: 13 becomes 16, and 16
        // stays 16.
        return m_schemaCopy + ((offset + 3) & ~std::ptrdiff_t(3));
    };
    if (std::memcmp(p, "SDNA", 4) == 0)
    {
        // Skips two four-character tags, "SDNA" and "NAME".
        p += 8;
    }
    const int nameCount = readInt32(p);
    p += 4;
    for (int i = 0; i < nameCount && p < end; ++i)
    {
        p += std::strlen(reinterpret_cast<const char*>(p)) + 1;
    }
    // The text section ends at any offset; after the padding, the added 4 skips the next tag.
    p = alignUp(p) + 4;
    const int typeCount = readInt32(p);
    p += 4;
    for (int i = 0; i < typeCount && p < end; ++i)
    {
        m_schemaTypeNames.push_back(reinterpret_cast<char*>(const_cast<unsigned char*>(p)));
        p += std::strlen(reinterpret_cast<const char*>(p)) + 1;
    }
    p = alignUp(p) + 4;
    for (int i = 0; i < typeCount; ++i)
    {
        m_schemaTypeSizes.push_back(readInt16(p));
        p += 2;
    }
    // An odd number of 2-byte sizes is followed by 2 bytes of padding.
    if (typeCount & 1)
    {
        p += 2;
    }
    p += 4;
    const int recordCount = readInt32(p);
    p += 4;
    for (int i = 0; i < recordCount && p < end; ++i)
    {
        // Record descriptions start at even offsets of a 16-byte aligned block.
        m_schemaRecords.push_back(reinterpret_cast<short*>(const_cast<unsigned char*>(p)));
        // A record takes 2 bytes for its type, 2 for its field count and 4 per field, so one with
        // 3 fields spans 16 bytes.
        p += 4 + 4 * readInt16(p + 2);
    }
    for (int i = 0; i < m_schemaRecords.size(); ++i)
    {
        const int typeIndex = m_schemaRecords[i][0];
        m_recordByType.insert(klHashInt(typeIndex), i);
        if (typeIndex >= 0 && typeIndex < m_schemaTypeNames.size())
        {
            m_recordByName.insert(klHashString(m_schemaTypeNames[typeIndex]), i);
        }
    }
}

void klDefaultSerializer::beginSnapshot()
{
    // A serializer may write several snapshots: each starts from an empty buffer, with fresh unique numbers
    // and the schema's lookup tables back in place (the previous endSnapshot released them). Names
    // registered since then are kept.
    for (int i = 0; i < m_pending.size(); ++i)
    {
        klFreeAligned(m_pending[i].m_staging);
    }
    m_pending.clear();
    m_chunks.clear();
    m_chunkAddresses.clear();
    m_uniqueIds.clear();
    if (m_schemaCopy && m_schemaRecords.size() == 0)
    {
        indexSchema();
    }
    // uniquePointer increments before use, so the first number handed out is 2.
    m_lastUniqueId = 1;
    m_bufferUsed = 0;
    m_overflowed = false;
    m_snapshotOpen = false;
    // Returning here leaves the snapshot closed, so later chunk requests are refused as well.
    if (m_bufferCapacity < KL_SNAPSHOT_HEADER_SIZE)
    {
        m_overflowed = true;
        return;
    }
    std::memcpy(m_buffer, KL_SNAPSHOT_HEADER, KL_SNAPSHOT_HEADER_SIZE);
    m_bufferUsed = KL_SNAPSHOT_HEADER_SIZE;
    m_snapshotOpen = true;
}

klChunk* klDefaultSerializer::allocateChunk(int elementSize, int elementCount)
{
    return reserveChunk(elementSize, elementCount, true);
}

klChunk* klDefaultSerializer::reserveChunk(int elementSize, int elementCount, bool keepSchemaRoom)
{
    // Outside beginSnapshot .. endSnapshot a chunk would land before the header or after the schema chunk,
    // where no reader looks: it is refused like one that does not fit, so the snapshot is not written.
    if (elementSize < 0 || elementCount < 0 || !m_snapshotOpen)
    {
        m_overflowed = true;
        return nullptr;
    }
    // Once a chunk was refused every later one is too, so a snapshot never skips a chunk in the middle; the
    // schema chunk (keepSchemaRoom false) still gets the room kept for it.
    if (m_overflowed && keepSchemaRoom)
    {
        return nullptr;
    }
    // The sizes are computed in 64 bits because an int product could overflow, as with 65536 *
    // 65536. Once the total is known to be within the capacity, the narrowing casts below lose
    // nothing.
    const long long dataBytes = (long long)elementSize * elementCount;
    long long needed = (long long)m_bufferUsed + (long long)sizeof(klChunk) + dataBytes;
    if (keepSchemaRoom)
    {
        // Keeps back the schema chunk's header and data. With 24-byte headers, a 100-byte record
        // at offset 12 needs 12 + 24 + 100 + 24 plus the schema length.
        needed += (long long)sizeof(klChunk) + m_schemaLength;
    }
    if (needed > m_bufferCapacity)
    {
        m_overflowed = true;
        return nullptr;
    }
    klChunk* staging = static_cast<klChunk*>(klAllocAligned(sizeof(klChunk) + std::size_t(dataBytes), 16));
    if (!staging)
    {
        m_overflowed = true;
        return nullptr;
    }
    std::memset(static_cast<void*>(staging), 0, sizeof(klChunk) + std::size_t(dataBytes));
    staging->m_code = 0;
    staging->m_byteLength = int(dataBytes);
    staging->m_oldAddress = reinterpret_cast<unsigned char*>(staging) + sizeof(klChunk);
    staging->m_recordType = -1;
    staging->m_count = elementCount;

    PendingChunk pending;
    pending.m_staging = staging;
    pending.m_offset = m_bufferUsed;
    m_pending.push_back(pending);
    // This address is valid at once, but the header bytes there are not written until placeChunk
    // runs.
    m_chunks.push_back(reinterpret_cast<klChunk*>(m_buffer + m_bufferUsed));
    // The space is claimed now, not on completion, so a chunk begun while this one is being filled
    // gets the next offset.
    m_bufferUsed += int(sizeof(klChunk)) + int(dataBytes);
    return staging;
}

void klDefaultSerializer::placeChunk(int pendingIndex)
{
    // Taken by value, because the loop below overwrites this entry when it closes the gap.
    const PendingChunk pending = m_pending[pendingIndex];
    std::memcpy(m_buffer + pending.m_offset, pending.m_staging,
                sizeof(klChunk) + std::size_t(pending.m_staging->m_byteLength));
    klFreeAligned(pending.m_staging);
    // Keeps the order of the remaining chunks; only a writer nested in another is ever pending beside it.
    for (int i = pendingIndex + 1; i < m_pending.size(); ++i)
    {
        m_pending[i - 1] = m_pending[i];
    }
    m_pending.pop_back();
}

void klDefaultSerializer::completeChunk(klChunk* chunk, const char* typeName, int chunkCode,
                                        const void* oldPointer)
{
    // The chunk is looked up by address before it is touched, so a null chunk or one already
    // placed is ignored.
    int pendingIndex = -1;
    for (int i = 0; i < m_pending.size(); ++i)
    {
        if (m_pending[i].m_staging == chunk)
        {
            pendingIndex = i;
        }
    }
    if (!chunk || pendingIndex < 0)
    {
        return;
    }
    const int* record = typeName ? m_recordByName.find(klHashString(typeName)) : nullptr;
    chunk->m_recordType = record ? *record : -1;
    chunk->m_code = chunkCode;
    // If a pointer field asked for this object's number earlier, the same number comes back here,
    // which ties that field to this chunk.
    void* uid = uniquePointer(oldPointer);
    m_chunkAddresses.insert(klHashPtr(oldPointer), uid);
    chunk->m_oldAddress = uid;
    // Frees the staging memory, so the caller's chunk pointer is invalid from here on.
    placeChunk(pendingIndex);
}

void* klDefaultSerializer::findChunkPointer(const void* oldPointer)
{
    void* const* uid = m_chunkAddresses.find(klHashPtr(oldPointer));
    return uid ? *uid : nullptr;
}

// Numbers are keyed by address, so an object must stay where it is for the whole snapshot.
void* klDefaultSerializer::uniquePointer(const void* oldPointer)
{
    if (!oldPointer)
    {
        return nullptr;
    }
    const klPointerUid* known = m_uniqueIds.find(klHashPtr(oldPointer));
    if (known)
    {
        return known->m_first;
    }
    ++m_lastUniqueId;
    klPointerUid uid;
    uid.m_first = numberAsPointer(m_lastUniqueId);
    uid.m_second = uid.m_first;
    m_uniqueIds.insert(klHashPtr(oldPointer), uid);
    return uid.m_first;
}

// The schema chunk bypasses the overflow check through keepSchemaRoom false, so it is written even
// after other chunks were refused. With no snapshot open, the request is refused and sets the
// overflow flag.
void klDefaultSerializer::endSnapshot()
{
    klChunk* chunk = m_schemaCopy ? reserveChunk(m_schemaLength, 1, false) : nullptr;
    if (chunk)
    {
        std::memcpy(chunk->m_oldAddress, m_schemaCopy, std::size_t(m_schemaLength));
        completeChunk(chunk, "DNA1", KL_CHUNK_SCHEMA, m_schemaCopy);
    }
    // A writer that never completed its chunk still leaves its bytes (code 0) where they were reserved.
    while (m_pending.size() > 0)
    {
        // Taking the last entry avoids shifting the others; file order comes from the stored
        // offsets, not from the order of copying.
        placeChunk(m_pending.size() - 1);
    }
    // m_schemaCopy stays, so beginSnapshot can rebuild these tables. The registered names go too
    // and must be registered again for the next snapshot.
    m_schemaTypeNames.clear();
    m_schemaRecords.clear();
    m_schemaTypeSizes.clear();
    m_recordByType.clear();
    m_recordByName.clear();
    m_chunkAddresses.clear();
    m_pointerNames.clear();
    m_uniqueIds.clear();
    m_snapshotOpen = false;
}

const char* klDefaultSerializer::nameForPointer(const void* pointer) const
{
    const char* const* name = m_pointerNames.find(klHashPtr(pointer));
    return name ? *name : nullptr;
}

void klDefaultSerializer::registerName(const void* pointer, const char* name)
{
    m_pointerNames.insert(klHashPtr(pointer), name);
}

void klDefaultSerializer::writeName(const char* name)
{
    // A repeat is recognised by the text's address, not its characters. The null test has to come
    // before name[0] is read.
    if (!name || findChunkPointer(name) || name[0] == 0)
    {
        return;
    }
    const std::size_t length = std::strlen(name);
    // Keeps n + 4 below within the range of int.
    if (length > std::size_t(0x7ffffff0))
    {
        m_overflowed = true;
        return;
    }
    // Room for the text and at least one terminating zero, in whole 4-byte units.
    const int n = int(length);
    // A 3-character name takes 4 bytes; a 4-character name takes 8, since its zero needs a further
    // unit.
    klChunk* chunk = allocateChunk(1, (n + 4) & ~3);
    if (!chunk)
    {
        return;
    }
    std::memcpy(chunk->m_oldAddress, name, length + 1);
    completeChunk(chunk, "char", KL_CHUNK_ARRAY, name);
}

// Meant to be called after endSnapshot, when all staged chunks have been copied into the buffer.
bool klWriteSnapshotFile(const klDefaultSerializer& serializer, const char* path)
{
    if (serializer.overflowed())
    {
        errno = ENOBUFS;
        return false;
    }
    if (!path)
    {
        errno = EINVAL;
        return false;
    }
    std::FILE* file = std::fopen(path, "wb");
    if (!file)
    {
        return false;
    }
    const std::size_t size = std::size_t(serializer.bufferSize());
    const std::size_t written = size > 0 ? std::fwrite(serializer.bufferData(), 1, size, file) : 0;
    // The error is saved before fclose, which may change errno; EIO stands in when the failed
    // write set none.
    int savedErrno = written == size ? 0 : (errno ? errno : EIO);
    // Closing flushes buffered data, so a write failure may show up only here. An earlier error
    // takes precedence.
    if (std::fclose(file) != 0 && savedErrno == 0)
    {
        savedErrno = errno ? errno : EIO;
    }
    if (savedErrno != 0)
    {
        errno = savedErrno;
        return false;
    }
    return true;
}
