#pragma once

// Double-precision separating-axis reference for convex pairs of boxes, spheres and cylinders (margins
// included, as rounded shapes): the signed distance is minus the smallest overlap of the two shapes'
// projections over all axes, which is the penetration depth when they overlap and the distance when they
// are apart. The smallest overlap is found by scanning a dense set of axes (with every face normal and edge
// cross product of boxes added, which makes box-box exact) and refining the best ones by a shrinking
// pattern search. Independent of the library's support mappings, GJK and EPA.

#include "support/ConvexReference.h"

#include <algorithm>
#include <cmath>
#include <vector>

enum class RefShapeKind
{
    Box,
    Sphere,
    Cylinder
};

/// A box (half extents without margin), sphere (radius in halfExtents.x, margin 0) or cylinder (radius
/// halfExtents[radial], half height halfExtents[upAxis]) with a margin, placed by pose.
struct RefConvex
{
    RefShapeKind kind;
    RefVec halfExtents;
    int upAxis;
    double margin;
    RefPose pose;

    /// Largest projection of the shape on world direction u (unit).
    double supportValue(const RefVec& u) const
    {
        RefVec local;
        for (int c = 0; c < 3; ++c)
        {
            local[c] = pose.basis[0][c] * u.x + pose.basis[1][c] * u.y + pose.basis[2][c] * u.z;
        }
        double value = u.dot(pose.origin) + margin;
        switch (kind)
        {
            case RefShapeKind::Box:
                value += halfExtents.x * std::fabs(local.x) + halfExtents.y * std::fabs(local.y) +
                         halfExtents.z * std::fabs(local.z);
                break;
            case RefShapeKind::Sphere:
                value += halfExtents.x;
                break;
            case RefShapeKind::Cylinder:
            {
                const int r = upAxis == 0 ? 1 : 0;
                const int t = upAxis == 2 ? 1 : 2;
                value += halfExtents[r] * std::sqrt(local[r] * local[r] + local[t] * local[t]) +
                         halfExtents[upAxis] * std::fabs(local[upAxis]);
                break;
            }
        }
        return value;
    }

    RefVec worldAxis(int i) const { return RefVec(pose.basis[0][i], pose.basis[1][i], pose.basis[2][i]); }
};

struct RefSeparation
{
    /// Negative: penetration depth; positive: distance.
    double signedDistance;
    /// Unit normal from B towards A.
    RefVec normalOnB;
};

/// Overlap of the projections of a and b along u, with b lying on u's side: max u.a - min u.b.
inline double refOverlap(const RefConvex& a, const RefConvex& b, const RefVec& u)
{
    return a.supportValue(u) + b.supportValue(u * -1.0);
}

inline RefVec refCross(const RefVec& a, const RefVec& b)
{
    return RefVec(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

/// Signed distance and normal of the pair by the smallest projection overlap.
inline RefSeparation refSeparation(const RefConvex& a, const RefConvex& b)
{
    std::vector<RefVec> axes;
    const int sampleCount = 1200;
    const double golden = 3.14159265358979323846 * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < sampleCount; ++i)
    {
        const double z = 1.0 - 2.0 * (i + 0.5) / sampleCount;
        const double r = std::sqrt(1.0 - z * z);
        axes.push_back(RefVec(r * std::cos(golden * i), r * std::sin(golden * i), z));
    }
    for (int i = 0; i < 3; ++i)
    {
        axes.push_back(a.worldAxis(i));
        axes.push_back(b.worldAxis(i));
        for (int j = 0; j < 3; ++j)
        {
            const RefVec c = refCross(a.worldAxis(i), b.worldAxis(j));
            if (c.length() > 1e-9)
            {
                axes.push_back(c.normalized());
            }
        }
    }
    const RefVec centres = b.pose.origin - a.pose.origin;
    if (centres.length() > 0.0)
    {
        axes.push_back(centres.normalized());
    }
    std::vector<std::pair<double, RefVec>> scored;
    for (const RefVec& axis : axes)
    {
        scored.push_back({refOverlap(a, b, axis), axis});
        scored.push_back({refOverlap(a, b, axis * -1.0), axis * -1.0});
    }
    std::sort(scored.begin(), scored.end(),
              [](const std::pair<double, RefVec>& l, const std::pair<double, RefVec>& r)
              { return l.first < r.first; });
    double bestValue = scored[0].first;
    RefVec bestAxis = scored[0].second;
    const int starts = std::min<int>(8, int(scored.size()));
    for (int s = 0; s < starts; ++s)
    {
        RefVec u = scored[s].second;
        double value = scored[s].first;
        // Bounded, so that a long shallow valley cannot keep the search creeping forward.
        int moves = 0;
        for (double step = 0.05; step > 1e-10 && moves < 600; ++moves)
        {
            RefVec p;
            RefVec q;
            const RefVec helper = std::fabs(u.x) < 0.6 ? RefVec(1, 0, 0) : RefVec(0, 1, 0);
            p = refCross(u, helper).normalized();
            q = refCross(u, p);
            bool improved = false;
            for (int k = 0; k < 8; ++k)
            {
                const double angle = k * 0.78539816339744831;
                const RefVec candidate =
                    (u + (p * std::cos(angle) + q * std::sin(angle)) * step).normalized();
                const double candidateValue = refOverlap(a, b, candidate);
                if (candidateValue < value)
                {
                    value = candidateValue;
                    u = candidate;
                    improved = true;
                }
            }
            if (!improved)
            {
                step *= 0.5;
            }
        }
        if (value < bestValue)
        {
            bestValue = value;
            bestAxis = u;
        }
    }
    return RefSeparation{-bestValue, bestAxis * -1.0};
}
