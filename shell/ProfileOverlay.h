#pragma once

class klProfileCursor;

/// Receives one finished line of the profile overlay.
typedef void klOverlayLineSink(void* context, const char* line);

/// Longest overlay line kept, terminator included; longer lines are cut.
constexpr int PROFILE_OVERLAY_LINE_CAPACITY = 256;

/// Produces the text of the profile overlay for the cursor's level, without drawing: the heading with the
/// parent's label and running time, the key hint, one line per child (newest first) with its share of the
/// parent's time, time per frame and calls, the time no child accounts for, and a rule. The running time of
/// the root is the profiler's time since reset, sampled only while not paused, so it stands still while
/// paused. Rewinds the cursor.
void profileOverlayLines(klProfileCursor& cursor, bool paused, klOverlayLineSink* sink, void* context);
