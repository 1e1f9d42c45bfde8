#pragma once

#include "math/klAlignedAllocator.h"

#include <cassert>
#include <climits>
#include <cstddef>
#include <new>

/// Growable array with 16-byte aligned storage; removal swaps with the last element, so order is not kept.
/// Capacity doubles under push_back (0, 1, 2, 4, ...) and grows exactly under reserve and resize.
template <typename T>
class klArray
{
public:
    klArray()
        : m_size(0)
        , m_capacity(0)
        , m_data(nullptr)
        , m_ownsStorage(true)
    {
    }

    /// Deep copy with capacity equal to the other's size.
    klArray(const klArray& other)
        : m_size(0)
        , m_capacity(0)
        , m_data(nullptr)
        , m_ownsStorage(true)
    {
        copyFromArray(other);
    }

    klArray& operator=(const klArray& other)
    {
        if (this != &other)
        {
            copyFromArray(other);
        }
        return *this;
    }

    ~klArray() { clear(); }

    int size() const { return m_size; }

    int capacity() const { return m_capacity; }

    bool empty() const { return m_size == 0; }

    T* data() { return m_data; }

    const T* data() const { return m_data; }

    T* begin() { return m_data; }

    T* end() { return m_data + m_size; }

    const T* begin() const { return m_data; }

    const T* end() const { return m_data + m_size; }

    T& operator[](int i)
    {
        assert(i >= 0 && i < m_size);
        return m_data[i];
    }

    const T& operator[](int i) const
    {
        assert(i >= 0 && i < m_size);
        return m_data[i];
    }

    T& at(int i) { return (*this)[i]; }

    const T& at(int i) const { return (*this)[i]; }

    T& back()
    {
        assert(m_size > 0);
        return m_data[m_size - 1];
    }

    const T& back() const
    {
        assert(m_size > 0);
        return m_data[m_size - 1];
    }

    /// Grows the storage to exactly n slots when it holds fewer; never shrinks. When the allocation fails the
    /// array is left unchanged (capacity() stays below n).
    void reserve(int n)
    {
        if (m_capacity >= n)
        {
            return;
        }
        T* storage = allocate(n);
        if (!storage)
        {
            return;
        }
        moveTo(storage);
        m_data = storage;
        m_ownsStorage = true;
        m_capacity = n;
    }

    /// Appends a copy of v; v may be an element of this array.
    void push_back(const T& v)
    {
        if (m_size == m_capacity)
        {
            // Copy first: growing frees the storage v may live in.
            const T copy(v);
            reserve(grownCapacity());
            if (m_size == m_capacity)
            {
                return;
            }
            new (&m_data[m_size]) T(copy);
        }
        else
        {
            new (&m_data[m_size]) T(v);
        }
        ++m_size;
    }

    /// Appends a copy of fill and returns the new element.
    T& expand(const T& fill = T())
    {
        push_back(fill);
        return back();
    }

    void pop_back()
    {
        assert(m_size > 0);
        --m_size;
        m_data[m_size].~T();
    }

    /// Shrinks by destroying the tail, or grows to exactly n slots and copy-constructs fill into the new
    /// ones. fill may be an element of this array. A negative n is treated as 0.
    void resize(int n, const T& fill = T())
    {
        if (n < 0)
        {
            n = 0;
        }
        if (n < m_size)
        {
            for (int i = n; i < m_size; ++i)
            {
                m_data[i].~T();
            }
            m_size = n;
            return;
        }
        if (n > m_capacity)
        {
            const T copy(fill);
            reserve(n);
            if (m_capacity < n)
            {
                return;
            }
            constructTail(n, copy);
        }
        else
        {
            constructTail(n, fill);
        }
    }

    void swap(int i, int j)
    {
        assert(i >= 0 && i < m_size && j >= 0 && j < m_size);
        T tmp = m_data[i];
        m_data[i] = m_data[j];
        m_data[j] = tmp;
    }

    /// Index of the first element equal to v, or size() when there is none.
    int findIndex(const T& v) const
    {
        for (int i = 0; i < m_size; ++i)
        {
            if (m_data[i] == v)
            {
                return i;
            }
        }
        return m_size;
    }

    /// Removes the first element equal to v by moving the last element into its slot; no-op when absent.
    void remove(const T& v)
    {
        const int index = findIndex(v);
        if (index < m_size)
        {
            removeAtIndex(index);
        }
    }

    /// Removes element i by moving the last element into its slot.
    void removeAtIndex(int i)
    {
        assert(i >= 0 && i < m_size);
        if (i != m_size - 1)
        {
            swap(i, m_size - 1);
        }
        pop_back();
    }

    /// Destroys all elements and releases owned storage: size 0, capacity 0, data null, owns storage.
    void clear()
    {
        destroyAll();
        if (m_data && m_ownsStorage)
        {
            klFreeAligned(m_data);
        }
        m_data = nullptr;
        m_size = 0;
        m_capacity = 0;
        m_ownsStorage = true;
    }

    /// Replaces the contents with copies of other's elements.
    void copyFromArray(const klArray& other)
    {
        if (this == &other)
        {
            return;
        }
        destroyAll();
        m_size = 0;
        reserve(other.m_size);
        if (m_capacity < other.m_size)
        {
            return;
        }
        for (int i = 0; i < other.m_size; ++i)
        {
            new (&m_data[i]) T(other.m_data[i]);
        }
        m_size = other.m_size;
    }

    /// Uses caller-owned storage of capacity slots whose first size slots hold constructed elements; the
    /// array never frees it, and growing past it moves the elements into owned storage.
    void initializeFromBuffer(void* buffer, int size, int capacity)
    {
        clear();
        m_ownsStorage = false;
        m_data = static_cast<T*>(buffer);
        m_size = size;
        m_capacity = capacity;
    }

    /// Sorts with lessThan(a, b) (strict weak order); not stable.
    template <typename L>
    void quickSort(const L& lessThan)
    {
        if (m_size > 1)
        {
            quickSortRange(lessThan, 0, m_size - 1);
        }
    }

    /// Sorts with lessThan(a, b) (strict weak order); not stable, O(n log n) worst case, no recursion.
    template <typename L>
    void heapSort(const L& lessThan)
    {
        for (int k = m_size / 2; k > 0; --k)
        {
            siftDown(lessThan, k, m_size);
        }
        for (int n = m_size; n > 1; --n)
        {
            swap(0, n - 1);
            siftDown(lessThan, 1, n - 1);
        }
    }

    /// Binary search of a sorted array (by operator<); size() when absent.
    int findBinarySearch(const T& v) const
    {
        int first = 0;
        int last = m_size - 1;
        while (first <= last)
        {
            const int mid = first + (last - first) / 2;
            if (v < m_data[mid])
            {
                last = mid - 1;
            }
            else if (m_data[mid] < v)
            {
                first = mid + 1;
            }
            else
            {
                return mid;
            }
        }
        return m_size;
    }

private:
    static T* allocate(int n)
    {
        if (n <= 0 || static_cast<std::size_t>(n) > static_cast<std::size_t>(-1) / sizeof(T))
        {
            return nullptr;
        }
        return static_cast<T*>(klAllocAligned(sizeof(T) * static_cast<std::size_t>(n), 16));
    }

    int grownCapacity() const
    {
        if (m_size == 0)
        {
            return 1;
        }
        return m_size > INT_MAX / 2 ? INT_MAX : m_size * 2;
    }

    /// Copies the live elements into storage in order, destroys the originals and frees owned storage.
    void moveTo(T* storage)
    {
        for (int i = 0; i < m_size; ++i)
        {
            new (&storage[i]) T(m_data[i]);
        }
        destroyAll();
        if (m_data && m_ownsStorage)
        {
            klFreeAligned(m_data);
        }
    }

    void destroyAll()
    {
        for (int i = 0; i < m_size; ++i)
        {
            m_data[i].~T();
        }
        // Size is reset by the callers that need it; moveTo keeps it for the new storage.
    }

    void constructTail(int n, const T& fill)
    {
        for (int i = m_size; i < n; ++i)
        {
            new (&m_data[i]) T(fill);
        }
        m_size = n;
    }

    template <typename L>
    void quickSortRange(const L& lessThan, int lo, int hi)
    {
        // Recurse into the smaller part and loop on the larger one: stack depth stays below log2(n).
        while (lo < hi)
        {
            const T pivot = m_data[lo + (hi - lo) / 2];
            int i = lo;
            int j = hi;
            while (i <= j)
            {
                while (lessThan(m_data[i], pivot))
                {
                    ++i;
                }
                while (lessThan(pivot, m_data[j]))
                {
                    --j;
                }
                if (i <= j)
                {
                    swap(i, j);
                    ++i;
                    --j;
                }
            }
            if (j - lo < hi - i)
            {
                quickSortRange(lessThan, lo, j);
                lo = i;
            }
            else
            {
                quickSortRange(lessThan, i, hi);
                hi = j;
            }
        }
    }

    /// Heap sift with 1-based index k over the first n elements.
    template <typename L>
    void siftDown(const L& lessThan, int k, int n)
    {
        const T temp = m_data[k - 1];
        while (k <= n / 2)
        {
            int child = 2 * k;
            if (child < n && lessThan(m_data[child - 1], m_data[child]))
            {
                ++child;
            }
            if (!lessThan(temp, m_data[child - 1]))
            {
                break;
            }
            m_data[k - 1] = m_data[child - 1];
            k = child;
        }
        m_data[k - 1] = temp;
    }

    int m_size;
    int m_capacity;
    T* m_data;
    bool m_ownsStorage;
};
