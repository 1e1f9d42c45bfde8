#pragma once

/// Object type numbers of klTypedObject.
enum klObjectType
{
    OBJECT_TYPE_CONTACT_MANIFOLD = 1
};

/// Base of objects that carry a type number for their owner to switch on (contact manifolds, constraints).
struct klTypedObject
{
    explicit klTypedObject(int objectType)
        : m_objectType(objectType)
    {
    }

    int getObjectType() const { return m_objectType; }

    int m_objectType;
};
