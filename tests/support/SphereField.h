#pragma once

// The many-objects ray scene shared by the ray query tests and the benchmarks: spheres of radius 0.5 to 1.5
// at random in a cube whose side grows with the cube root of their count (so the density, about 6 % of the
// volume, is the same at every count), and segments between random points of that cube. Each object also
// has box half extents (0.6 to 1 times its radius per axis) and a random orientation, for the same scene
// made of randomly oriented boxes.

#include "math/klQuaternion.h"
#include "math/klVector3.h"
#include "support/SeededRandom.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

struct FieldRay
{
    klVector3 m_from;
    klVector3 m_to;
};

class SphereField
{
public:
    explicit SphereField(int count, std::uint32_t seed = 2024u)
        : m_region(4.0f * std::cbrt(static_cast<float>(count < 1 ? 1 : count)) + 4.0f)
    {
        std::mt19937 generator(seed);
        for (int i = 0; i < count; ++i)
        {
            m_centres.push_back(randomPoint(generator));
            m_radii.push_back(rangeFloat(generator, 0.5f, 1.5f));
        }
        // Drawn after the spheres, so that the sphere scene is the same with or without boxes.
        for (int i = 0; i < count; ++i)
        {
            const float r = m_radii[static_cast<size_t>(i)];
            m_halfExtents.push_back(klVector3(r * rangeFloat(generator, 0.6f, 1.0f),
                                              r * rangeFloat(generator, 0.6f, 1.0f),
                                              r * rangeFloat(generator, 0.6f, 1.0f)));
            const klVector3 axis(rangeFloat(generator, -1.0f, 1.0f), rangeFloat(generator, -1.0f, 1.0f),
                                 rangeFloat(generator, -1.0f, 1.0f));
            m_orientations.push_back(klQuaternion(axis.length2() > 1e-6f ? axis : klVector3(0.0f, 0.0f, 1.0f),
                                                  rangeFloat(generator, 0.0f, 3.1415927f)));
        }
    }

    /// count segments between random points of the cube.
    std::vector<FieldRay> rays(int count, std::uint32_t seed = 77u) const
    {
        std::mt19937 generator(seed);
        std::vector<FieldRay> result;
        for (int i = 0; i < count; ++i)
        {
            const klVector3 from = randomPoint(generator);
            result.push_back(FieldRay{from, randomPoint(generator)});
        }
        return result;
    }

    float m_region;
    std::vector<klVector3> m_centres;
    std::vector<float> m_radii;
    std::vector<klVector3> m_halfExtents;
    std::vector<klQuaternion> m_orientations;

private:
    klVector3 randomPoint(std::mt19937& generator) const
    {
        return klVector3(rangeFloat(generator, 0.0f, m_region), rangeFloat(generator, 0.0f, m_region),
                         rangeFloat(generator, 0.0f, m_region));
    }
};
