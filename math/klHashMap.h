#pragma once

#include "math/klArray.h"

#include <cstdint>
#include <cstring>

/// Hash of an int or pointer key (its low 32 bits), mixed in signed 32-bit arithmetic with arithmetic right
/// shifts. The arithmetic runs on unsigned values so that wrap-around is defined; the right shifts are done
/// on the signed value to keep them arithmetic.
inline unsigned int klHashIntBits(std::uint32_t key)
{
    const auto sar = [](std::uint32_t v, int n) { return std::uint32_t(std::int32_t(v) >> n); };
    key += ~(key << 15);
    key ^= sar(key, 10);
    key += key << 3;
    key ^= sar(key, 6);
    key += ~(key << 11);
    key ^= sar(key, 16);
    return key;
}

/// 32-bit FNV-1a over the bytes of a zero-terminated text, each byte sign-extended before the xor.
inline unsigned int klHashText(const char* text)
{
    std::uint32_t hash = 2166136261u;
    for (const char* c = text; *c != 0; ++c)
    {
        hash ^= std::uint32_t(std::int32_t(static_cast<signed char>(*c)));
        hash *= 16777619u;
    }
    return hash;
}

/// Int key of klHashMap.
class klHashInt
{
public:
    klHashInt()
        : m_value(0)
    {
    }

    explicit klHashInt(int value)
        : m_value(value)
    {
    }

    int getValue() const { return m_value; }

    unsigned int getHash() const { return klHashIntBits(std::uint32_t(m_value)); }

    bool equals(const klHashInt& other) const { return m_value == other.m_value; }

private:
    int m_value;
};

/// Pointer key of klHashMap; compares addresses, never what they point to.
class klHashPtr
{
public:
    klHashPtr()
        : m_pointer(nullptr)
    {
    }

    explicit klHashPtr(const void* pointer)
        : m_pointer(pointer)
    {
    }

    const void* getPointer() const { return m_pointer; }

    unsigned int getHash() const
    {
        return klHashIntBits(std::uint32_t(reinterpret_cast<std::uintptr_t>(m_pointer)));
    }

    bool equals(const klHashPtr& other) const { return m_pointer == other.m_pointer; }

private:
    const void* m_pointer;
};

/// Text key of klHashMap: the text's pointer (not a copy; the text must outlive the map) and its hash.
/// Two keys are equal when their pointers are equal or their texts compare equal.
class klHashString
{
public:
    klHashString()
        : m_string("")
        , m_hash(klHashText(""))
    {
    }

    explicit klHashString(const char* text)
        : m_string(text ? text : "")
        , m_hash(klHashText(m_string))
    {
    }

    const char* getString() const { return m_string; }

    unsigned int getHash() const { return m_hash; }

    bool equals(const klHashString& other) const
    {
        return m_string == other.m_string || std::strcmp(m_string, other.m_string) == 0;
    }

private:
    const char* m_string;
    unsigned int m_hash;
};

/// Chained hash map over four klArrays (bucket heads, next links, values, keys). The bucket count is the
/// value array's capacity (a power of two: 1, 2, 4, ... as it doubles). Entries are never removed singly.
template <typename Key, typename Value>
class klHashMap
{
public:
    klHashMap() {}

    klHashMap(const klHashMap& other) { copyFrom(other); }

    klHashMap& operator=(const klHashMap& other)
    {
        if (this != &other)
        {
            copyFrom(other);
        }
        return *this;
    }

    /// Overwrites the value of an existing key, otherwise appends a new entry.
    void insert(const Key& key, const Value& value)
    {
        const int existing = findIndex(key);
        if (existing >= 0)
        {
            m_valueArray[existing] = value;
            return;
        }
        const int oldCapacity = m_valueArray.capacity();
        const int count = m_valueArray.size();
        m_valueArray.push_back(value);
        m_keyArray.push_back(key);
        if (m_valueArray.size() == count || m_keyArray.size() == count)
        {
            // Out of memory: keep the tables consistent and drop the entry.
            if (m_valueArray.size() > count)
            {
                m_valueArray.pop_back();
            }
            if (m_keyArray.size() > count)
            {
                m_keyArray.pop_back();
            }
            return;
        }
        const int newCapacity = m_valueArray.capacity();
        if (newCapacity > oldCapacity)
        {
            rebuildBuckets(newCapacity, count);
        }
        if (m_hashTable.size() < newCapacity)
        {
            return;
        }
        const int bucket = int(key.getHash() & unsigned(newCapacity - 1));
        m_next[count] = m_hashTable[bucket];
        m_hashTable[bucket] = count;
    }

    /// Entry index of key, or -1.
    int findIndex(const Key& key) const
    {
        const unsigned int bucket = key.getHash() & unsigned(m_valueArray.capacity() - 1);
        if (bucket >= unsigned(m_hashTable.size()))
        {
            return -1;
        }
        // Every entry sits in exactly one chain, so a walk ends within size() steps.
        int index = m_hashTable[int(bucket)];
        for (int steps = 0; index >= 0 && steps <= m_keyArray.size(); ++steps)
        {
            if (m_keyArray[index].equals(key))
            {
                return index;
            }
            index = m_next[index];
        }
        return -1;
    }

    /// The value stored for key, or null.
    const Value* find(const Key& key) const
    {
        const int index = findIndex(key);
        return index < 0 ? nullptr : &m_valueArray[index];
    }

    Value* find(const Key& key)
    {
        const int index = findIndex(key);
        return index < 0 ? nullptr : &m_valueArray[index];
    }

    int size() const { return m_valueArray.size(); }

    const Value& getAtIndex(int index) const { return m_valueArray[index]; }

    const Key& getKeyAtIndex(int index) const { return m_keyArray[index]; }

    /// Empties the map and releases its storage.
    void clear()
    {
        m_hashTable.clear();
        m_next.clear();
        m_valueArray.clear();
        m_keyArray.clear();
    }

private:
    /// A plain array copy would shrink the value capacity to the size, and with it the bucket mask, so the
    /// copied links would point into the wrong buckets: the entries are relinked at the original capacity.
    void copyFrom(const klHashMap& other)
    {
        clear();
        const int capacity = other.m_valueArray.capacity();
        m_valueArray.reserve(capacity);
        m_keyArray.reserve(capacity);
        for (int i = 0; i < other.m_valueArray.size(); ++i)
        {
            m_valueArray.push_back(other.m_valueArray[i]);
            m_keyArray.push_back(other.m_keyArray[i]);
        }
        if (m_valueArray.capacity() != capacity || m_keyArray.size() != other.m_keyArray.size())
        {
            // Out of memory: an empty map rather than one whose buckets disagree with its entries.
            clear();
            return;
        }
        if (capacity > 0)
        {
            rebuildBuckets(capacity, m_valueArray.size());
        }
    }

    /// Relinks the first count entries, in index order, into capacity buckets.
    void rebuildBuckets(int capacity, int count)
    {
        m_hashTable.resize(capacity, -1);
        m_next.resize(capacity, -1);
        if (m_hashTable.size() < capacity || m_next.size() < capacity)
        {
            m_hashTable.clear();
            m_next.clear();
            return;
        }
        for (int i = 0; i < capacity; ++i)
        {
            m_hashTable[i] = -1;
            m_next[i] = -1;
        }
        for (int i = 0; i < count; ++i)
        {
            const int bucket = int(m_keyArray[i].getHash() & unsigned(capacity - 1));
            m_next[i] = m_hashTable[bucket];
            m_hashTable[bucket] = i;
        }
    }

    klArray<int> m_hashTable;
    klArray<int> m_next;
    klArray<Value> m_valueArray;
    klArray<Key> m_keyArray;
};
