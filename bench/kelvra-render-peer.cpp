// kelvra-render-peer: the demo's default image through a peer instead of the library's renderer, once, for
// instruction counts (bench/callgrind-per-ray.sh) and for comparing pixels: "floor" is the closed-form
// ray versus capped cylinder, "ode" is ODE's ray test (only where ODE is installed), "castray" is the
// library's public klCollisionWorld::castRay, one call per pixel.

#include "bench/RenderRays.h"
#include "demo/OrthoRenderer.h"
#include "demo/RaytracerScene.h"
#include "tools/PgmFile.h"

#ifdef KELVRA_HAVE_ODE
#include "bench/OdeRayPeer.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::string peer;
    std::string outPath;
    int size = 256;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--peer") == 0)
        {
            peer = argv[i + 1];
        }
        else if (std::strcmp(argv[i], "--size") == 0)
        {
            size = std::atoi(argv[i + 1]);
        }
        else if (std::strcmp(argv[i], "--out") == 0)
        {
            outPath = argv[i + 1];
        }
        else
        {
            // A misspelt option must not quietly render the default image.
            peer.clear();
            break;
        }
    }
    if ((peer != "floor" && peer != "ode" && peer != "castray") || size <= 0 || size > 4096 || argc % 2 == 0)
    {
        std::fprintf(stderr,
                     "usage: kelvra-render-peer --peer floor|ode|castray [--size N] [--out FILE.pgm]\n");
        return 2;
    }

    const OrthoRayGrid grid = makeOrthoRayGrid(defaultOrthoView(), size);
    std::vector<unsigned char> pixels((size_t)size * (size_t)size);
    if (peer == "floor")
    {
        renderAnalyticFloor(grid, pixels.data());
    }
    else if (peer == "castray")
    {
        RaytracerScene scene;
        buildRaytracerScene(scene);
        renderWithCastRay(grid, *scene.m_parts.m_world, pixels.data());
        destroyRaytracerScene(scene);
    }
    else
    {
#ifdef KELVRA_HAVE_ODE
        OdeRayPeer odePeer(grid.m_length);
        odePeer.render(grid, pixels.data());
#else
        std::fprintf(stderr, "kelvra-render-peer: ODE is not available in this build\n");
        return 1;
#endif
    }

    if (!outPath.empty())
    {
        std::FILE* file = std::fopen(outPath.c_str(), "wb");
        const bool written = file != nullptr && writePgm(file, pixels.data(), size);
        if (!written)
        {
            std::fprintf(stderr, "kelvra-render-peer: cannot write %s: %s\n", outPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    return 0;
}
