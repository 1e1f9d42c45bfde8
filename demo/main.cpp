#include "demo/Raytracer.h"
#include "shell/GlutStuff.h"

#include <cstdio>

// The demo object lives until the process ends; the shell does not own it and main does not destroy it.
static Raytracer* s_raytracer = nullptr;

int main(int argc, char** argv)
{
    s_raytracer = new Raytracer();
    s_raytracer->buildScene();
    s_raytracer->setViewDistance(30.0f);
    runDemoShell(argc, argv, 640, 640, "Kelvra Grayscale Ortho Raytracer Demo", s_raytracer);
#ifdef KELVRA_PROBE
    std::fprintf(stderr, "probe mainloop returned\n");
    std::fflush(stderr);
#endif
    return 0;
}
