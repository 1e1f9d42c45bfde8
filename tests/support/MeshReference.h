#pragma once

// Brute-force references for the mesh tests and benchmarks: a ray against every triangle of a list in
// double precision (Moller-Trumbore), independent of the library's own ray-triangle test, and seeded
// triangle soups.

#include "math/klVector3.h"
#include "support/SeededRandom.h"

#include <cmath>
#include <random>
#include <vector>

/// Closest crossing of a segment with a triangle list, or none (m_triangle -1).
struct BruteForceHit
{
    int m_triangle = -1;
    double m_fraction = 1.0;
    /// Unit geometric normal, turned to face the segment's start.
    klVector3 m_normal;
    /// Some triangle is crossed, at a fraction no farther than the hit's, within a small band of its edges
    /// or almost edge-on: the library's tolerances may decide such a ray either way.
    bool m_ambiguous = false;
};

/// vertices holds three corners per triangle.
inline BruteForceHit bruteForceRay(const std::vector<klVector3>& corners, const klVector3& from,
                                   const klVector3& to)
{
    const double edgeBand = 1.0e-4;
    BruteForceHit best;
    const double d[3] = {double(to[0]) - double(from[0]), double(to[1]) - double(from[1]),
                         double(to[2]) - double(from[2])};

    struct Candidate
    {
        double t;
        bool nearEdge;
    };

    std::vector<Candidate> nearOnes;
    for (size_t i = 0; i + 2 < corners.size(); i += 3)
    {
        double v0[3], e1[3], e2[3], s[3];
        for (int k = 0; k < 3; ++k)
        {
            v0[k] = double(corners[i][k]);
            e1[k] = double(corners[i + 1][k]) - v0[k];
            e2[k] = double(corners[i + 2][k]) - v0[k];
            s[k] = double(from[k]) - v0[k];
        }
        const double p[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2],
                             d[0] * e2[1] - d[1] * e2[0]};
        const double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        const double nLength = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        const double dLength = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(nLength > 0.0) || !std::isfinite(nLength))
        {
            continue;
        }
        const bool edgeOn = std::fabs(det) < 1.0e-6 * nLength * dLength;
        if (det == 0.0)
        {
            continue;
        }
        const double q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2],
                             s[0] * e1[1] - s[1] * e1[0]};
        const double u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) / det;
        const double v = (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) / det;
        const double t = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
        const double margin = std::fmin(std::fmin(u, v), 1.0 - u - v);
        if (t <= -1.0e-5 || t >= 1.0 + 1.0e-5 || margin < -edgeBand)
        {
            continue;
        }
        const bool inside = margin >= 0.0 && t > 0.0 && t < 1.0;
        if (margin < edgeBand || edgeOn || t < 1.0e-5 || t > 1.0 - 1.0e-5)
        {
            nearOnes.push_back({t, true});
        }
        if (inside && t < best.m_fraction)
        {
            best.m_fraction = t;
            best.m_triangle = int(i / 3);
            double sign = (n[0] * d[0] + n[1] * d[1] + n[2] * d[2]) > 0.0 ? -1.0 : 1.0;
            best.m_normal = klVector3(float(sign * n[0] / nLength), float(sign * n[1] / nLength),
                                      float(sign * n[2] / nLength));
        }
    }
    for (const Candidate& c : nearOnes)
    {
        if (c.t <= best.m_fraction + 1.0e-5)
        {
            best.m_ambiguous = true;
        }
    }
    // Two crossings at almost the same fraction may be reported in either order.
    return best;
}

/// count random triangles with corners in a cube of half side extent, edges up to size long.
inline void randomTriangleSoup(std::mt19937& generator, int count, float extent, float size,
                               std::vector<float>& vertices, std::vector<int>& indices)
{
    for (int i = 0; i < count; ++i)
    {
        const float cx = rangeFloat(generator, -extent, extent);
        const float cy = rangeFloat(generator, -extent, extent);
        const float cz = rangeFloat(generator, -extent, extent);
        for (int j = 0; j < 3; ++j)
        {
            indices.push_back(int(vertices.size() / 3));
            vertices.push_back(cx + rangeFloat(generator, -size, size));
            vertices.push_back(cy + rangeFloat(generator, -size, size));
            vertices.push_back(cz + rangeFloat(generator, -size, size));
        }
    }
}
