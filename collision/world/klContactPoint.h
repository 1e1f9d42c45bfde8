#pragma once

#include "math/klVector3.h"

/// One row of a contact solver: kept with the point so that impulses persist from pass to pass.
struct klContactSolverRow
{
    klVector3 m_normal;
    float m_rhs = 0.0f;
    float m_jacobianDiagonalInverse = 0.0f;
    float m_lowerLimit = 0.0f;
    float m_upperLimit = 0.0f;
    float m_accumulatedImpulse = 0.0f;
};

/// A contact between the two objects of a manifold: the points on A and B in their own frames and in world
/// space, the normal from B towards A and the signed distance (negative when penetrating), with the
/// pair's surface properties and the solver's bookkeeping.
struct klContactPoint
{
    klContactPoint()
        : m_distance(0.0f)
        , m_mixedFriction(0.0f)
        , m_mixedRestitution(0.0f)
        , m_partA(0)
        , m_partB(0)
        , m_indexA(0)
        , m_indexB(0)
        , m_userData(nullptr)
        , m_normalImpulse(0.0f)
        , m_frictionDirsReady(false)
        , m_frictionImpulse1(0.0f)
        , m_frictionImpulse2(0.0f)
        , m_surfaceMotion1(0.0f)
        , m_surfaceMotion2(0.0f)
        , m_softness1(0.0f)
        , m_softness2(0.0f)
        , m_age(0)
    {
    }

    /// Part ids and indices are left to whoever fills the point.
    klContactPoint(const klVector3& localOnA, const klVector3& localOnB, const klVector3& normalOnB,
                   float distance)
        : klContactPoint()
    {
        m_localOnA = localOnA;
        m_localOnB = localOnB;
        m_normalOnB = normalOnB;
        m_distance = distance;
    }

    float getDistance() const { return m_distance; }

    int getAge() const { return m_age; }

    /// World position on A.
    const klVector3& getPositionWorldOnA() const { return m_worldOnA; }

    /// World position on B.
    const klVector3& getPositionWorldOnB() const { return m_worldOnB; }

    klVector3 m_localOnA;
    klVector3 m_localOnB;
    klVector3 m_worldOnB;
    klVector3 m_worldOnA;
    klVector3 m_normalOnB;
    float m_distance;
    float m_mixedFriction;
    float m_mixedRestitution;
    int m_partA;
    int m_partB;
    int m_indexA;
    int m_indexB;
    /// Application data; released through g_contactDestroyedHook.
    void* m_userData;
    float m_normalImpulse;
    bool m_frictionDirsReady;
    float m_frictionImpulse1;
    float m_frictionImpulse2;
    float m_surfaceMotion1;
    float m_surfaceMotion2;
    float m_softness1;
    float m_softness2;
    /// Refreshes survived.
    int m_age;
    klVector3 m_frictionDir1;
    klVector3 m_frictionDir2;
    klContactSolverRow m_solverRows[3];
};
