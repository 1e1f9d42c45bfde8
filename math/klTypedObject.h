#pragma once

/// Base of objects that carry a small type number read by their users (constraints, contact manifolds).
struct klTypedObject
{
    explicit klTypedObject(int objectType)
        : m_objectType(objectType)
    {
    }

    int getObjectType() const { return m_objectType; }

    int m_objectType;
};
