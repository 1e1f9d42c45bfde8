#pragma once

#include "collision/world/klIDebugDraw.h"

#include <cstdio>
#include <string>
#include <vector>

/// A line drawer on fixed-function OpenGL for the world's debug drawing: every operation of klIDebugDraw as
/// unlit lines (contacts as points with their normals, drawn over everything else), and each distinct
/// warning printed once. Draws only while the GLUT shell has a context. The application owns it.
class GLDebugDrawer : public klIDebugDraw
{
public:
    /// Warnings go to out (standard output by default), which the drawer does not own.
    explicit GLDebugDrawer(std::FILE* out = stdout);

    void drawSegment(const klVector3& from, const klVector3& to, const klVector3& color) override;

    void drawSphereAt(float radius, const klTransform& transform, const klVector3& color) override;

    /// A square point of getContactPointSize() pixels at the point and the normal as a segment of
    /// getContactNormalLength(), both in color.
    void drawContact(const klVector3& pointOnB, const klVector3& normalOnB, float distance, int age,
                     const klVector3& color) override;

    /// Prints text with a line end, the first time this text arrives.
    void reportWarning(const char* text) override;

    void setMode(int modeBits) override { m_mode = modeBits; }

    int getMode() const override { return m_mode; }

    /// Coordinates beyond +-1e5 (an infinite plane's box) are clamped there: the rasteriser cannot place
    /// lines of 1e18.
    void drawBounds(const klVector3& boxMin, const klVector3& boxMax, const klVector3& color) override;

    void drawAxes(const klTransform& transform, float axisLength) override;

    void drawEllipseArc(const klVector3& centre, const klVector3& normal, const klVector3& axis,
                        float radiusA, float radiusB, float minAngle, float maxAngle, const klVector3& color,
                        bool drawSector, float stepDegrees) override;

    void drawOrientedBox(const klVector3& boxMin, const klVector3& boxMax, const klTransform& transform,
                         const klVector3& color) override;

    void setContactPointSize(float pixels) { m_contactPointSize = pixels; }

    float getContactPointSize() const { return m_contactPointSize; }

    void setContactNormalLength(float length) { m_contactNormalLength = length; }

    float getContactNormalLength() const { return m_contactNormalLength; }

    /// Warnings printed so far (each distinct text once).
    int getWarningCount() const { return int(m_warnings.size()); }

private:
    std::FILE* m_out;
    int m_mode;
    float m_contactPointSize;
    float m_contactNormalLength;
    std::vector<std::string> m_warnings;
};
