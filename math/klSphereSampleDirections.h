#pragma once

/// Number of entries of KL_SPHERE_SAMPLE_DIRECTIONS.
constexpr int KL_SPHERE_SAMPLE_DIRECTION_COUNT = 42;

/// Most extra directions that two shapes together may add to the sampled ones (shape hull, sampling
/// penetration solver).
constexpr int KL_MAX_PREFERRED_PENETRATION_DIRECTIONS = 20;

/// The 12 vertices and 30 normalised edge midpoints of an icosahedron with two vertices on the z axis (a
/// once-subdivided icosahedron on the unit sphere), as (x, y, z). Entry (r cos t, r sin t, z) with
/// r = sqrt(1 - z^2): index 0 is the south pole, 1-5 and 6-10 the rings at z = -/+1/sqrt(5), 11 the north
/// pole, 12-21 the midpoints next to the south pole and the lower ring, 22-31 the equator, 32-41 the upper
/// midpoints. The shape hull and the sampling penetration solver read it in this order. Constant data, so
/// it needs no initialisation at run time.
constexpr float KL_SPHERE_SAMPLE_DIRECTIONS[KL_SPHERE_SAMPLE_DIRECTION_COUNT][3] = {
    {0.000000f, 0.000000f, -1.000000f},   {0.723607f, -0.525731f, -0.447214f},
    {-0.276393f, -0.850651f, -0.447214f}, {-0.894427f, 0.000000f, -0.447214f},
    {-0.276393f, 0.850651f, -0.447214f},  {0.723607f, 0.525731f, -0.447214f},
    {0.276393f, -0.850651f, 0.447214f},   {-0.723607f, -0.525731f, 0.447214f},
    {-0.723607f, 0.525731f, 0.447214f},   {0.276393f, 0.850651f, 0.447214f},
    {0.894427f, 0.000000f, 0.447214f},    {0.000000f, 0.000000f, 1.000000f},
    {0.425325f, -0.309017f, -0.850651f},  {-0.162460f, -0.500000f, -0.850651f},
    {0.262866f, -0.809017f, -0.525731f},  {0.425325f, 0.309017f, -0.850651f},
    {0.850651f, 0.000000f, -0.525731f},   {-0.525731f, 0.000000f, -0.850651f},
    {-0.688191f, -0.500000f, -0.525731f}, {-0.162460f, 0.500000f, -0.850651f},
    {-0.688191f, 0.500000f, -0.525731f},  {0.262866f, 0.809017f, -0.525731f},
    {0.951057f, 0.309017f, 0.000000f},    {0.951057f, -0.309017f, 0.000000f},
    {0.587785f, -0.809017f, 0.000000f},   {0.000000f, -1.000000f, 0.000000f},
    {-0.587785f, -0.809017f, 0.000000f},  {-0.951057f, -0.309017f, 0.000000f},
    {-0.951057f, 0.309017f, 0.000000f},   {-0.587785f, 0.809017f, 0.000000f},
    {0.000000f, 1.000000f, 0.000000f},    {0.587785f, 0.809017f, 0.000000f},
    {0.688191f, -0.500000f, 0.525731f},   {-0.262866f, -0.809017f, 0.525731f},
    {-0.850651f, 0.000000f, 0.525731f},   {-0.262866f, 0.809017f, 0.525731f},
    {0.688191f, 0.500000f, 0.525731f},    {0.525731f, 0.000000f, 0.850651f},
    {0.162460f, -0.500000f, 0.850651f},   {-0.425325f, -0.309017f, 0.850651f},
    {-0.425325f, 0.309017f, 0.850651f},   {0.162460f, 0.500000f, 0.850651f},
};
