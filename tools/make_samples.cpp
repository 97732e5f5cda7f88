// Writes the bundled sample pictures: make_samples DIR
//   photo.jpg    a portrait photo stored sideways, EXIF Orientation 6
//   drawing.png  a letter F on a transparent ground
// The letter F and a corner dot show at a glance how a picture was turned.
#include <string.h>

#include <string>

#include "fixtures.h"

static void letter_f(fx::image &img, int x0, int y0, int unit, const unsigned char rgba[4])
{
    // The F on a 3 x 5 grid of cells: the stem, the top bar, the middle bar.
    const char *cells[5] = {"###", "#..", "##.", "#..", "#.."};
    for (int cy = 0; cy < 5; cy++)
        for (int cx = 0; cx < 3; cx++)
            if (cells[cy][cx] == '#')
                for (int y = 0; y < unit; y++)
                    for (int x = 0; x < unit; x++)
                        memcpy(img.at(x0 + cx * unit + x, y0 + cy * unit + y), rgba, 4);
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    const unsigned char red[4] = {220, 40, 30, 255}, yellow[4] = {250, 210, 40, 255},
                        green[4] = {30, 160, 80, 255};

    // Upright the photo is 240 x 320: a blue sky, the F, a dot at top left.
    fx::image upright = fx::solid(240, 320, 40, 90, 200);
    for (int y = 0; y < 320; y++)
        for (int x = 0; x < 240; x++)
            upright.at(x, y)[2] = (unsigned char)(200 - y / 4);
    letter_f(upright, 60, 70, 40, red);
    letter_f(upright, 12, 12, 4, yellow);
    // Stored as a camera held sideways: Orientation 6 turns it upright.
    fx::write_file(dir + "/photo.jpg",
                   fx::jpeg_with_orientation(fx::place(upright, fx::TURN90), 6, true));

    fx::image drawing = fx::solid(120, 90, 0, 0, 0, 0);
    letter_f(drawing, 30, 10, 14, green);
    fx::write_png(dir + "/drawing.png", drawing);
    return 0;
}
