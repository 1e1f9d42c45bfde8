#pragma once

// The orthographic image on several threads, for kelvra-render --threads and its benchmark. Each thread
// takes the next band of rows until none is left; every pixel is cast alone, so the image is the same
// byte for byte whatever the thread count. The demo itself renders on its one thread.

#include "demo/OrthoRenderer.h"

#include <atomic>
#include <thread>
#include <vector>

/// Rows a thread takes at a time: small enough to balance the costly middle of the image, large enough
/// that taking them costs nothing next to their rays.
constexpr int PARALLEL_RENDER_BAND_ROWS = 4;

/// renderOrthoImage on threadCount threads (the calling one among them); returns the number of rays.
inline int renderOrthoImageOnThreads(const OrthoView& view, const klCollisionWorld* world, int size,
                                     unsigned char* pixels, int threadCount)
{
    if (threadCount <= 1)
    {
        return renderOrthoImage(view, world, size, pixels);
    }
    std::atomic<int> nextRow(0);
    std::atomic<int> rays(0);
    const auto renderBands = [&]()
    {
        int cast = 0;
        for (int row = nextRow.fetch_add(PARALLEL_RENDER_BAND_ROWS); row < size;
             row = nextRow.fetch_add(PARALLEL_RENDER_BAND_ROWS))
        {
            cast += renderOrthoRows(view, world, size, row, row + PARALLEL_RENDER_BAND_ROWS, pixels);
        }
        rays.fetch_add(cast);
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threadCount; ++t)
    {
        helpers.emplace_back(renderBands);
    }
    renderBands();
    for (std::thread& helper : helpers)
    {
        helper.join();
    }
    return rays.load();
}
