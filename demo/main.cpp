#include "demo/Raytracer.h"

#include <cstdio>
#include <cstring>

// "--mesh FILE.obj" shows that mesh instead of the cylinder; every other argument goes to the toolkit
// unchanged, so without it the program is the plain demo.
int main(int argc, char** argv)
{
    const char* meshPath = nullptr;
    int kept = 1;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--mesh") != 0)
        {
            argv[kept++] = argv[i];
            continue;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
        {
            std::fprintf(stderr, "kelvra-raytracer: --mesh needs a FILE.obj\n");
            return 1;
        }
        meshPath = argv[++i];
    }
    argv[kept] = nullptr;
    return runRaytracerProgram(kept, argv, nullptr, meshPath);
}
