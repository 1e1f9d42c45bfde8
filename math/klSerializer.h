#pragma once

#include "math/klArray.h"
#include "math/klHashMap.h"

/// Chunk code of four characters, stored so that the characters appear in that order in the file.
constexpr int klMakeChunkCode(char a, char b, char c, char d)
{
    return int(unsigned(static_cast<unsigned char>(a)) | (unsigned(static_cast<unsigned char>(b)) << 8) |
               (unsigned(static_cast<unsigned char>(c)) << 16) |
               (unsigned(static_cast<unsigned char>(d)) << 24));
}

/// A collision object record ("COBJ").
constexpr int KL_CHUNK_COLLISION_OBJECT = klMakeChunkCode('C', 'O', 'B', 'J');
/// A shape record ("SHAP").
constexpr int KL_CHUNK_SHAPE = klMakeChunkCode('S', 'H', 'A', 'P');
/// A rigid body record ("RBDY").
constexpr int KL_CHUNK_RIGID_BODY = klMakeChunkCode('R', 'B', 'D', 'Y');
/// A name text ("ARAY").
constexpr int KL_CHUNK_ARRAY = klMakeChunkCode('A', 'R', 'A', 'Y');
/// The schema block ("DNA1").
constexpr int KL_CHUNK_SCHEMA = klMakeChunkCode('D', 'N', 'A', '1');

/// Bytes of the snapshot header.
constexpr int KL_SNAPSHOT_HEADER_SIZE = 12;

/// The header of this build: "KELVRAf" (single precision), the pointer-width mark ('_' for 4-byte pointers,
/// '-' for 8-byte pointers) and the version "v277". A reader takes the chunk header layout from the mark.
constexpr const char* KL_SNAPSHOT_HEADER = sizeof(void*) == 8 ? "KELVRAf-v277" : "KELVRAf_v277";

/// Buffer capacity the demo framework gives a world snapshot.
constexpr int KL_DEFAULT_SNAPSHOT_CAPACITY = 5242880;

/// Header of one chunk: code, data bytes that follow, old address (the written object's unique number),
/// record index of the data's type (-1 when it is no record) and element count. 20 bytes with 4-byte
/// pointers, 24 with 8-byte pointers.
struct klChunk
{
    int m_code;
    int m_byteLength;
    void* m_oldAddress;
    int m_recordType;
    int m_count;
};

/// Writes live objects into a self-describing snapshot buffer: a header, chunks of records and a schema
/// chunk. Pointer fields and chunk addresses hold small unique numbers instead of addresses.
class klSerializer
{
public:
    virtual ~klSerializer() {}

    /// Start of the snapshot bytes.
    virtual const unsigned char* bufferData() const = 0;

    /// Bytes written so far.
    virtual int bufferSize() const = 0;

    /// Reserves a chunk of elementCount elements of elementSize bytes. Until completeChunk the header's
    /// m_oldAddress points to the chunk's data, through which the writer fills it. Null when the chunk does
    /// not fit; writers must then write nothing.
    virtual klChunk* allocateChunk(int elementSize, int elementCount) = 0;

    /// Sets the chunk's code, its record index (from the type name) and its old address (the unique number
    /// of oldPointer). A null chunk is ignored.
    virtual void completeChunk(klChunk* chunk, const char* typeName, int chunkCode,
                               const void* oldPointer) = 0;

    /// Unique number recorded for an object whose chunk is complete, or null.
    virtual void* findChunkPointer(const void* oldPointer) = 0;

    /// The object's unique number (2, 3, ... in order of first request after beginSnapshot); null gives 0.
    virtual void* uniquePointer(const void* oldPointer) = 0;

    virtual void beginSnapshot() = 0;

    /// Writes the schema chunk and releases the lookup tables.
    virtual void endSnapshot() = 0;

    /// Name registered for an object, or null.
    virtual const char* nameForPointer(const void* pointer) const = 0;

    /// Registers an object's name; the text is not copied and must outlive the snapshot.
    virtual void registerName(const void* pointer, const char* name) = 0;

    /// Writes a name text as its own "ARAY" chunk, once per text; null and empty texts are skipped.
    virtual void writeName(const char* name) = 0;

    virtual int getFlags() const = 0;

    virtual void setFlags(int flags) = 0;
};

/// Writes one object's record as a chunk of chunkCode: getSerializedSize() bytes, filled by
/// serialize(record, serializer), which names the record type. Nothing without a serializer; a full
/// buffer refuses the chunk and the object is then left out.
template <class Serializable>
void klWriteObjectChunk(const Serializable& object, klSerializer* serializer, int chunkCode)
{
    klChunk* chunk =
        serializer != nullptr ? serializer->allocateChunk(object.getSerializedSize(), 1) : nullptr;
    if (chunk == nullptr)
    {
        return;
    }
    const char* recordType = object.serialize(chunk->m_oldAddress, serializer);
    serializer->completeChunk(chunk, recordType, chunkCode, &object);
}

/// Unique number stored for an object; both halves hold the same number.
struct klPointerUid
{
    void* m_first;
    void* m_second;
};

/// The serializer of this system: a buffer of fixed capacity and the schema of the build's pointer width.
///
/// The capacity is a hard limit that is never overrun. A chunk that would not fit is refused (allocateChunk
/// answers null, the writer writes nothing), and so is every later chunk, which makes overflowed() true.
/// Room for the schema chunk is kept back from the start, so endSnapshot always completes the snapshot when
/// the capacity holds at least the header and the schema chunk; an overflowed snapshot is thus still well
/// formed but lacks the refused chunks (pointer fields may then name chunks that are absent).
///
/// One serializer may write any number of snapshots in turn: beginSnapshot starts each one afresh (the
/// buffer, the unique numbers and the chunk list of the previous one are dropped). Chunks asked for outside
/// beginSnapshot .. endSnapshot are refused, which makes overflowed() true until the next beginSnapshot.
///
/// Chunks are filled in aligned staging memory and copied to their place in the buffer by completeChunk (or
/// by endSnapshot for a chunk left incomplete), so writers never see misaligned records although chunks lie
/// back to back. Staged chunks start zeroed: padding and the bytes after a name are 0.
class klDefaultSerializer : public klSerializer
{
public:
    explicit klDefaultSerializer(int bufferCapacity);

    virtual ~klDefaultSerializer();

    virtual const unsigned char* bufferData() const { return m_buffer; }

    virtual int bufferSize() const { return m_bufferUsed; }

    virtual klChunk* allocateChunk(int elementSize, int elementCount);

    virtual void completeChunk(klChunk* chunk, const char* typeName, int chunkCode, const void* oldPointer);

    virtual void* findChunkPointer(const void* oldPointer);

    virtual void* uniquePointer(const void* oldPointer);

    virtual void beginSnapshot();

    virtual void endSnapshot();

    virtual const char* nameForPointer(const void* pointer) const;

    virtual void registerName(const void* pointer, const char* name);

    virtual void writeName(const char* name);

    virtual int getFlags() const { return m_flags; }

    virtual void setFlags(int flags) { m_flags = flags; }

    /// True once a chunk (or the header) was refused for lack of room, or outside a snapshot.
    bool overflowed() const { return m_overflowed; }

    int getBufferCapacity() const { return m_bufferCapacity; }

    /// Length of the schema block this serializer embeds.
    int getSchemaLength() const { return m_schemaLength; }

    /// Every chunk allocated, in order; the headers lie in the buffer (possibly misaligned: read them with
    /// memcpy).
    const klArray<klChunk*>& getChunks() const { return m_chunks; }

private:
    klDefaultSerializer(const klDefaultSerializer&) = delete;
    klDefaultSerializer& operator=(const klDefaultSerializer&) = delete;

    /// A chunk being filled: its staging memory and its offset in the buffer.
    struct PendingChunk
    {
        klChunk* m_staging;
        int m_offset;
    };

    void loadSchema();
    void indexSchema();
    klChunk* reserveChunk(int elementSize, int elementCount, bool keepSchemaRoom);
    void placeChunk(int pendingIndex);

    klArray<char*> m_schemaTypeNames;
    klArray<short*> m_schemaRecords;
    klArray<short> m_schemaTypeSizes;
    klHashMap<klHashInt, int> m_recordByType;
    klHashMap<klHashString, int> m_recordByName;
    klHashMap<klHashPtr, void*> m_chunkAddresses;
    klHashMap<klHashPtr, const char*> m_pointerNames;
    klHashMap<klHashPtr, klPointerUid> m_uniqueIds;
    int m_lastUniqueId;
    int m_bufferCapacity;
    unsigned char* m_buffer;
    int m_bufferUsed;
    unsigned char* m_schemaCopy;
    int m_schemaLength;
    int m_flags;
    klArray<klChunk*> m_chunks;
    klArray<PendingChunk> m_pending;
    bool m_overflowed;
    /// Between beginSnapshot and endSnapshot: chunks may be allocated.
    bool m_snapshotOpen;
};

/// Writes the schema block for the given pointer width (4 or 8) into out when it has room for the whole
/// block; returns the block's length either way (out may be null to ask for the length only), or 0 for an
/// unsupported width.
int klBuildSchemaBlock(int pointerSize, unsigned char* out, int outCapacity);

/// Writes the serializer's finished buffer to a file (mode "wb"). False, with errno set, when the file cannot
/// be opened or written, or with ENOBUFS when the serializer refused chunks (then no file is created).
bool klWriteSnapshotFile(const klDefaultSerializer& serializer, const char* path);
