#include "collision/shapes/klCompoundShape.h"

klCompoundShape::klCompoundShape()
    : m_localScaling(1.0f, 1.0f, 1.0f)
    , m_collisionMargin(0.0f)
    , m_updateRevision(1)
{
    m_shapeType = SHAPE_COMPOUND;
}

void klCompoundShape::computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const
{
    const int count = m_children.size();
    if (count == 0)
    {
        aabbMin = transform.getOrigin();
        aabbMax = transform.getOrigin();
    }
    for (int i = 0; i < count; ++i)
    {
        klVector3 childMin;
        klVector3 childMax;
        m_children[i].m_childShape->computeAabb(transform * m_children[i].m_transform, childMin, childMax);
        if (i == 0)
        {
            aabbMin = childMin;
            aabbMax = childMax;
        }
        else
        {
            aabbMin.setMin(childMin);
            aabbMax.setMax(childMax);
        }
    }
    const klVector3 margin(m_collisionMargin, m_collisionMargin, m_collisionMargin);
    aabbMin -= margin;
    aabbMax += margin;
}

void klCompoundShape::setLocalScaling(const klVector3& scaling)
{
    const klVector3 newScaling = scaling.absolute();
    klVector3 ratio;
    for (int i = 0; i < 3; ++i)
    {
        // A zero scaling has already collapsed the axis; dividing by it would spread NaN into the children.
        ratio[i] = m_localScaling[i] != 0.0f ? newScaling[i] / m_localScaling[i] : 0.0f;
    }
    for (int i = 0; i < m_children.size(); ++i)
    {
        klCompoundShapeChild& child = m_children[i];
        child.m_transform.setOrigin(child.m_transform.getOrigin() * ratio);
        child.m_childShape->setLocalScaling(child.m_childShape->getLocalScaling() * ratio);
    }
    m_localScaling = newScaling;
}

void klCompoundShape::computeLocalInertia(float mass, klVector3& inertia) const
{
    klVector3 aabbMin;
    klVector3 aabbMax;
    computeAabb(klTransform::getIdentity(), aabbMin, aabbMax);
    inertia = klBoxInertia(mass, aabbMax - aabbMin);
}

/// True when target is shape or a child at any depth below it. Children of an existing compound never form a
/// cycle (addChildShape refuses one), so the walk ends; budget bounds the work over sub-compounds shared
/// along many paths, and running out counts as found.
static bool klShapeReaches(const klCollisionShape* shape, const klCollisionShape* target, int& budget)
{
    if (shape == target)
    {
        return true;
    }
    if (!shape->isCompound())
    {
        return false;
    }
    if (--budget < 0)
    {
        return true;
    }
    const klCompoundShape* compound = static_cast<const klCompoundShape*>(shape);
    for (int i = 0; i < compound->getNumChildShapes(); ++i)
    {
        if (klShapeReaches(compound->getChildShape(i), target, budget))
        {
            return true;
        }
    }
    return false;
}

void klCompoundShape::addChildShape(const klTransform& localTransform, klCollisionShape* shape)
{
    // A null child would crash every query that walks the children, and a compound below itself (directly or
    // through other compounds) would make those walks recurse forever.
    int budget = 1 << 20;
    if (shape == nullptr || klShapeReaches(shape, this, budget))
    {
        return;
    }
    klCompoundShapeChild child;
    child.m_transform = localTransform;
    child.m_childShape = shape;
    child.m_childShapeType = shape->getShapeType();
    child.m_childMargin = shape->getMargin();
    m_children.push_back(child);
    ++m_updateRevision;
}

void klCompoundShape::removeChildShape(klCollisionShape* shape)
{
    // Walk down so that the entry swapped in from the end has already been examined.
    for (int i = m_children.size() - 1; i >= 0; --i)
    {
        if (m_children[i].m_childShape == shape)
        {
            removeChildShapeByIndex(i);
        }
    }
}

void klCompoundShape::removeChildShapeByIndex(int index)
{
    if (index < 0 || index >= m_children.size())
    {
        return;
    }
    m_children.removeAtIndex(index);
    ++m_updateRevision;
}

void klCompoundShape::updateChildTransform(int index, const klTransform& localTransform)
{
    if (index < 0 || index >= m_children.size())
    {
        return;
    }
    m_children[index].m_transform = localTransform;
}
