#pragma once

/// Fixed-size bitmap text in one OpenGL texture: a 256 x 256 grayscale image holding a 16 x 16 grid of
/// 16 x 16 glyph cells for the character codes 32 to 127 (cell = code - 32, filled row by row from the top
/// of the texture). The font image and texture are process-wide and live until exit.

/// Width and height of the font image in pixels, and of one glyph cell.
constexpr int DEBUG_FONT_IMAGE_SIZE = 256;
constexpr int DEBUG_FONT_CELL_SIZE = 16;
/// Bytes of the RGB font image.
constexpr int DEBUG_FONT_IMAGE_BYTES = DEBUG_FONT_IMAGE_SIZE * DEBUG_FONT_IMAGE_SIZE * 3;

/// Tells the text layer the window size. Creates the font texture the first time (once a GL context
/// exists) and prints the new resolution whenever the size differs from the last one announced.
void setFontWindowSize(int width, int height);

/// Draws text with its lower left corner at window pixel (x, y), y counted downward from the top, one
/// 15 x 15 glyph per character, advancing the pen by `advance` pixels. Control characters and bytes of
/// 128 or more are skipped without moving the pen. Returns the length of the text.
int drawText(int x, int y, const char* text, const float colour[3], bool blend, int advance);

/// drawText in white with blending, advancing 10 pixels per character.
int drawWhiteText(int x, int y, const char* text);

/// The RGB font image (red = green = blue), rows stored from texture coordinate t = 0 upward.
const unsigned char* debugFontBitmap();

/// Cell of a character, or -1 for one that is not drawn (codes below 32 and bytes of 128 or more).
int debugFontCell(char character);

/// Texture coordinates (s, t pairs) of a cell's lower left, lower right, upper right and upper left corner.
void debugFontCellTexCoords(int cell, float coordinates[8]);

/// Called once per drawn glyph with its cell and the pen's offset from the start of the text.
typedef void klGlyphVisitor(void* context, int cell, float penX);

/// Walks text as drawText lays it out, without drawing. Returns the length of the text.
int layoutDebugText(const char* text, float advance, klGlyphVisitor* visitor, void* context);
