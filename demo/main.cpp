#include "demo/Raytracer.h"

int main(int argc, char** argv)
{
    return runRaytracerProgram(argc, argv, nullptr);
}
