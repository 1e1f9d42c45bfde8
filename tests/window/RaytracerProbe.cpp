// kelvra-raytracer-probe: the ray-tracer demo program with an observer that reports every frame, render,
// key effect and the main loop's return on stderr, one flushed line each, so that the window tests can
// follow the refinement countdown frame by frame.

#include "demo/Raytracer.h"
#include "demo/RaytracerObserver.h"

#include <cstdio>

class StderrProbe : public RaytracerObserver
{
public:
    void specialKeyPressed(int key) override { report("probe key %d\n", key); }

    void imageScaleChanged(float scale) override { report("probe scale %g\n", (double)scale); }

    void pauseToggled(bool paused) override { report("probe pause %d\n", paused ? 1 : 0); }

    void imageRendered(int level, int size, int rays) override
    {
        report("probe render %d %d rays %d\n", level, size, rays);
    }

    void frameShown(int countdown) override
    {
        ++m_frames;
        report("probe frame %d countdown %d\n", m_frames, countdown);
    }

private:
    template <class... Values>
    static void report(const char* format, Values... values)
    {
        std::fprintf(stderr, format, values...);
        std::fflush(stderr);
    }

    int m_frames = 0;
};

int main(int argc, char** argv)
{
    static StderrProbe probe;
    const int status = runRaytracerProgram(argc, argv, &probe);
    std::fprintf(stderr, "probe mainloop returned\n");
    std::fflush(stderr);
    return status;
}
