#include "shell/GLDebugFont.h"

#include "shell/GlutShell.h"

#include <GL/gl.h>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{

// The glyphs are drawn as strokes on a lattice 5 points wide (x = 0..4) and 9 high (y = 0..8, downward):
// capitals span y = 0..6 with the baseline at 6, the x-height is at 2, descenders reach 8. Each glyph is a
// list of polylines separated by spaces; a polyline is a run of "xy" digit pairs, and a single pair is a
// dot. Index = character code - 32; the last entry (code 127) is blank.
const char* const GLYPH_STROKES[96] = {
    "",                                 // space
    "2024 26",                          // !
    "1011 3031",                        // "
    "1016 3036 0242 0444",              // #
    "4111021333443505 2026",            // $
    "0640 11 35",                       // %
    "4612112031320405162644",           // &
    "2021",                             // '
    "30212536",                         // (
    "10212516",                         // )
    "2125 0244 0442",                   // *
    "2125 0343",                        // +
    "252617",                           // ,
    "0343",                             // -
    "26",                               // .
    "0640",                             // /
    "103041453616050110 3214",          // 0
    "112026 1636",                      // 1
    "01103041420646",                   // 2
    "0110304142334445361605 1333",      // 3
    "36300444",                         // 4
    "400003334445361605",               // 5
    "4130100105163645443303",           // 6
    "00404116",                         // 7
    "13020110304142331304051636454433", // 8
    "0516364541301001021343",           // 9
    "22 25",                            // :
    "22 252617",                        // ;
    "300336",                           // <
    "0242 0444",                        // =
    "104316",                           // >
    "01103041422324 26",                // ?
    "343212144441301001051646",         // @
    "0602204246 0444",                  // A
    "06003041423344453606 0333",        // B
    "4130100105163645",                 // C
    "00304145360600",                   // D
    "40000646 0333",                    // E
    "400006 0333",                      // F
    "41301001051636454323",             // G
    "0006 4046 0343",                   // H
    "1030 2026 1636",                   // I
    "3035261605 1040",                  // J
    "0006 4004 1346",                   // K
    "000646",                           // L
    "0600224046",                       // M
    "06004640",                         // N
    "103041453616050110",               // O
    "06003041423303",                   // P
    "103041453616050110 2446",          // Q
    "06003041423303 2346",              // R
    "413010010213334445361605",         // S
    "0040 2026",                        // T
    "000516364540",                     // U
    "002640",                           // V
    "0016233640",                       // W
    "0046 4006",                        // X
    "002340 2326",                      // Y
    "00400646",                         // Z
    "30101636",                         // [
    "0046",                             // backslash
    "10303616",                         // ]
    "022042",                           // ^
    "0747",                             // _
    "1021",                             // `
    "12324346 441405163645",            // a
    "0006 0312324345361605",            // b
    "4332120305163645",                 // c
    "4046 4332120305163645",            // d
    "04444332120305163645",             // e
    "4130201116 0232",                  // f
    "4332120304153544 4247381807",      // g
    "0006 0312324346",                  // h
    "122226 20",                        // i
    "223237281807 30",                  // j
    "0006 4204 1346",                   // k
    "10202536",                         // l
    "0602 03122326 23324346",           // m
    "0602 0312324346",                  // n
    "123243453616050312",               // o
    "0208 0312324345361605",            // p
    "4248 4332120305163645",            // q
    "0206 04223243",                    // r
    "4212031434453606",                 // s
    "10152636 0232",                    // t
    "0205163645 4246",                  // u
    "022642",                           // v
    "0216243642",                       // w
    "0246 4206",                        // x
    "0204153544 4247381807",            // y
    "02420646",                         // z
    "30212213242536",                   // {
    "2027",                             // |
    "10212233242516",                   // }
    "03123443",                         // ~
    "",                                 // DEL
};

// Lattice to cell pixels: glyph ink stays in columns 0..8 and rows 1..14 of its cell, so that neither the
// neighbouring cells (sampled at the quad's edges by linear filtering) nor the next character, 10 pixels
// on, ever receive any of it.
const float LATTICE_X0 = 1.25f;
const float LATTICE_DX = 1.75f;
const float LATTICE_Y0 = 1.75f;
const float LATTICE_DY = 1.5625f;
const float PEN_RADIUS = 0.75f;

struct LatticePoint
{
    float x;
    float y;
};

float distanceToSegment(float px, float py, LatticePoint a, LatticePoint b)
{
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    const float lengthSquared = dx * dx + dy * dy;
    float t = 0.0f;
    if (lengthSquared > 0.0f)
    {
        t = ((px - a.x) * dx + (py - a.y) * dy) / lengthSquared;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    }
    const float ex = px - (a.x + t * dx);
    const float ey = py - (a.y + t * dy);
    return std::sqrt(ex * ex + ey * ey);
}

// Coverage of the pixel whose centre is (px, py) by a round pen of PEN_RADIUS moved along a -> b, with a
// one-pixel ramp at the edge.
float strokeCoverage(float px, float py, LatticePoint a, LatticePoint b)
{
    const float coverage = PEN_RADIUS + 0.5f - distanceToSegment(px, py, a, b);
    return coverage <= 0.0f ? 0.0f : (coverage >= 1.0f ? 1.0f : coverage);
}

// Renders one glyph into its cell of the image. Visual row r of a cell (0 = top) is stored at image row
// 255 - (cell row * 16 + r): texture coordinate t grows with the stored row index, and the top of the
// glyph is drawn at the larger t.
void rasteriseGlyph(unsigned char* image, int cell, const char* strokes)
{
    const int cellX = (cell % 16) * DEBUG_FONT_CELL_SIZE;
    const int cellY = (cell / 16) * DEBUG_FONT_CELL_SIZE;
    float coverage[DEBUG_FONT_CELL_SIZE][DEBUG_FONT_CELL_SIZE] = {};
    const char* p = strokes;
    while (*p != '\0')
    {
        if (*p == ' ')
        {
            ++p;
            continue;
        }
        LatticePoint previous = {0.0f, 0.0f};
        int points = 0;
        while (p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9')
        {
            const LatticePoint point = {LATTICE_X0 + LATTICE_DX * float(p[0] - '0'),
                                        LATTICE_Y0 + LATTICE_DY * float(p[1] - '0')};
            p += 2;
            // A single point is a dot: a zero-length stroke.
            const bool last = !(p[0] >= '0' && p[0] <= '9');
            if (points > 0 || last)
            {
                const LatticePoint from = points > 0 ? previous : point;
                for (int r = 0; r < DEBUG_FONT_CELL_SIZE; ++r)
                {
                    for (int c = 0; c < DEBUG_FONT_CELL_SIZE; ++c)
                    {
                        const float value = strokeCoverage(float(c) + 0.5f, float(r) + 0.5f, from, point);
                        coverage[r][c] = value > coverage[r][c] ? value : coverage[r][c];
                    }
                }
            }
            previous = point;
            ++points;
        }
        // Anything that is not a digit pair or a separator ends the description.
        if (*p != '\0' && *p != ' ')
        {
            break;
        }
    }
    for (int r = 0; r < DEBUG_FONT_CELL_SIZE; ++r)
    {
        unsigned char* row =
            image + size_t(DEBUG_FONT_IMAGE_SIZE - 1 - (cellY + r)) * DEBUG_FONT_IMAGE_SIZE * 3;
        for (int c = 0; c < DEBUG_FONT_CELL_SIZE; ++c)
        {
            const unsigned char level = (unsigned char)(coverage[r][c] * 255.0f + 0.5f);
            unsigned char* pixel = row + size_t(cellX + c) * 3;
            pixel[0] = level;
            pixel[1] = level;
            pixel[2] = level;
        }
    }
}

unsigned char s_fontBitmap[DEBUG_FONT_IMAGE_BYTES];
bool s_fontBitmapBuilt = false;
GLuint s_fontTexture = 0;
bool s_fontReady = false;
int s_fontWidth = -1;
int s_fontHeight = -1;

void createFontTexture()
{
    // Without a context the GL calls would be silently dropped and the font never made; wait for one.
    if (!demoShellHasContext())
    {
        return;
    }
    s_fontReady = true;
    glGenTextures(1, &s_fontTexture);
    glBindTexture(GL_TEXTURE_2D, s_fontTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, 3, DEBUG_FONT_IMAGE_SIZE, DEBUG_FONT_IMAGE_SIZE, 0, GL_RGB,
                 GL_UNSIGNED_BYTE, debugFontBitmap());
}

const GLfloat GLYPH_QUAD[12] = {0.0f, 0.0f, 0.0f, 15.0f, 0.0f, 0.0f, 15.0f, 15.0f, 0.0f, 0.0f, 15.0f, 0.0f};

void drawGlyph(void* context, int cell, float)
{
    const float advance = *static_cast<const float*>(context);
    GLfloat coordinates[8];
    debugFontCellTexCoords(cell, coordinates);
    glTexCoordPointer(2, GL_FLOAT, 0, coordinates);
    glVertexPointer(3, GL_FLOAT, 0, GLYPH_QUAD);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    glTranslatef(advance, 0.0f, 0.0f);
}

} // namespace

const unsigned char* debugFontBitmap()
{
    if (!s_fontBitmapBuilt)
    {
        std::memset(s_fontBitmap, 0, sizeof(s_fontBitmap));
        for (int cell = 0; cell < 96; ++cell)
        {
            rasteriseGlyph(s_fontBitmap, cell, GLYPH_STROKES[cell]);
        }
        s_fontBitmapBuilt = true;
    }
    return s_fontBitmap;
}

int debugFontCell(char character)
{
    const int cell = int(static_cast<signed char>(character)) - 32;
    return cell >= 0 ? cell : -1;
}

void debugFontCellTexCoords(int cell, float coordinates[8])
{
    const float u = float(cell % 16) / 16.0f;
    const float v = 1.0f - float(cell / 16) / 16.0f;
    const float step = 1.0f / 16.0f;
    const float corners[8] = {u, v - step, u + step, v - step, u + step, v, u, v};
    std::memcpy(coordinates, corners, sizeof(corners));
}

int layoutDebugText(const char* text, float advance, klGlyphVisitor* visitor, void* context)
{
    if (text == nullptr)
    {
        return 0;
    }
    int length = 0;
    float pen = 0.0f;
    for (; text[length] != '\0'; ++length)
    {
        const int cell = debugFontCell(text[length]);
        if (cell < 0)
        {
            continue;
        }
        visitor(context, cell, pen);
        pen += advance;
    }
    return length;
}

void setFontWindowSize(int width, int height)
{
    if (width == s_fontWidth && height == s_fontHeight)
    {
        return;
    }
    s_fontWidth = width;
    s_fontHeight = height;
    if (!s_fontReady)
    {
        createFontTexture();
    }
    std::printf("generating font at resolution %d,%d\n", width, height);
    std::fflush(stdout);
}

int drawText(int x, int y, const char* text, const float colour[3], bool blend, int advance)
{
    if (!demoShellHasContext())
    {
        return text != nullptr ? int(std::strlen(text)) : 0;
    }
    if (!s_fontReady)
    {
        createFontTexture();
    }
    if (text == nullptr || text[0] == '\0')
    {
        return 0;
    }
    glColor4f(colour[0], colour[1], colour[2], 1.0f);
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    glDisable(GL_TEXTURE_GEN_S);
    glDisable(GL_TEXTURE_GEN_T);
    glDisable(GL_TEXTURE_GEN_R);
    glEnable(GL_TEXTURE_2D);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE);
    glDepthFunc(GL_LEQUAL);
    if (blend)
    {
        glEnable(GL_BLEND);
    }
    else
    {
        glDisable(GL_BLEND);
    }
    glEnable(GL_DEPTH_TEST);
    glBindTexture(GL_TEXTURE_2D, s_fontTexture);
    glDisable(GL_DEPTH_TEST);

    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0.0, double(s_fontWidth), 0.0, double(s_fontHeight), -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glTranslatef(float(x), float(s_fontHeight - y), 0.0f);

    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_NORMAL_ARRAY);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);

    float pixelAdvance = float(advance);
    const int length = layoutDebugText(text, pixelAdvance, drawGlyph, &pixelAdvance);

    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glEnable(GL_DEPTH_TEST);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE);
    glDepthFunc(GL_LEQUAL);
    glDisable(GL_BLEND);
    glDisable(GL_TEXTURE_2D);
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    glScalef(0.025f, 0.025f, 0.025f);
    glMatrixMode(GL_MODELVIEW);
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    return length;
}

int drawWhiteText(int x, int y, const char* text)
{
    const float white[3] = {1.0f, 1.0f, 1.0f};
    return drawText(x, y, text, white, true, 10);
}
