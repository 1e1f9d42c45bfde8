/*
 * Program entry: passes the command line on and returns the result.
 */
#include "demo/DebugDrawDemo.h"

int main(int argc, char** argv)
{
    return runDebugDrawProgram(argc, argv);
}
