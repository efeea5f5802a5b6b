// Draws the window's banner images (light and dark) and the application icon as PNG files, and the icon at
// the icon theme's sizes for the desktop:
//   make-banner-images RESOURCE_FOLDER [ICON_THEME_FOLDER]
// The pictures are made of gradients, a ring and a small built-in block font, drawn four times larger and
// averaged down so that edges are smooth.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/image.h>
#include <wx/init.h>

namespace {

// Channels on the 0 to 255 scale that Image rounds into bytes, kept as doubles so blends and
// averages keep fractions until then.
struct Rgb {
  double r, g, b;
};

// Linear blend from a at t = 0 to b at t = 1; Mix({0, 0, 0}, {200, 100, 50}, 0.25) gives {50, 25,
// 12.5}.
Rgb Mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// A canvas at four times the output size.
class Canvas {
 public:
  // Every sample starts black with full coverage, so a picture is opaque until Clip cuts it.
  Canvas(int width, int height) : mW(width * kScale), mH(height * kScale), mPixels(mW * mH), mCover(mW * mH, 1.0) {}

  static constexpr int kScale = 4;

  void VerticalGradient(Rgb top, Rgb bottom) {
    for (int y = 0; y < mH; ++y) {
      const Rgb c = Mix(top, bottom, static_cast<double>(y) / (mH - 1));
      for (int x = 0; x < mW; ++x) mPixels[y * mW + x] = c;
    }
  }

  // Paints where `inside(x, y)` holds (coordinates in output pixels).
  template <class F>
  void Fill(Rgb colour, double alpha, F inside) {
    for (int y = 0; y < mH; ++y) {
      for (int x = 0; x < mW; ++x) {
        // Tests each sample at its centre in output pixels: with kScale 4, sample column 5 is
        // tested at 1.375.
        const double ox = (x + 0.5) / kScale, oy = (y + 0.5) / kScale;
        // Blends over what is already painted, so later fills lie on top of earlier ones.
        if (inside(ox, oy)) mPixels[y * mW + x] = Mix(mPixels[y * mW + x], colour, alpha);
      }
    }
  }

  // Leaves only the pixels where `inside` holds (the rest becomes transparent).
  template <class F>
  void Clip(F inside) {
    for (int y = 0; y < mH; ++y) {
      for (int x = 0; x < mW; ++x) {
        const double ox = (x + 0.5) / kScale, oy = (y + 0.5) / kScale;
        // Only coverage is cleared; the colour remains but counts for nothing once it is weighted
        // by zero.
        if (!inside(ox, oy)) mCover[y * mW + x] = 0;
      }
    }
  }

  void Text(const std::string& text, double left, double top, double cell, Rgb colour);

  wxImage Image() const {
    const int w = mW / kScale, h = mH / kScale;
    wxImage image(w, h);
    image.InitAlpha();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        double r = 0, g = 0, b = 0, a = 0;
        for (int sy = 0; sy < kScale; ++sy) {
          for (int sx = 0; sx < kScale; ++sx) {
            const size_t i = static_cast<size_t>(y * kScale + sy) * mW + (x * kScale + sx);
            r += mPixels[i].r * mCover[i];
            g += mPixels[i].g * mCover[i];
            b += mPixels[i].b * mCover[i];
            a += mCover[i];
          }
        }
        const double n = kScale * kScale;
        // Divides colour by the covered samples only, so transparent samples do not darken edges;
        // with none covered, the pixel is black and fully transparent.
        const double k = a > 0 ? 1.0 / a : 0;
        image.SetRGB(x, y, static_cast<unsigned char>(std::lround(r * k)), static_cast<unsigned char>(std::lround(g * k)),
                     static_cast<unsigned char>(std::lround(b * k)));
        // Alpha is the covered fraction: 12 of 16 samples gives lround(191.25) = 191.
        image.SetAlpha(x, y, static_cast<unsigned char>(std::lround(255 * a / n)));
      }
    }
    return image;
  }

 private:
  int mW, mH;
  std::vector<Rgb> mPixels;
  std::vector<double> mCover;
};

// A 5 x 7 block font of the letters the pictures use.
const std::map<char, std::vector<std::string>>& Font() {
  // Each glyph is seven rows of five characters in which '#' marks a painted cell; the map is
  // built on the first call.
  static const std::map<char, std::vector<std::string>> font = {
      {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
      {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
      {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
      {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".###."}},
      {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
      {'I', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"}},
      {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
      {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
      {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
      {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
      {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
      {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
      {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
      {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
      {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
      {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
      {'V', {"#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#.."}},
      {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"}},
      {'X', {"#...#", ".#.#.", "..#..", "..#..", "..#..", ".#.#.", "#...#"}},
      {'Y', {"#...#", ".#.#.", "..#..", "..#..", "..#..", "..#..", "..#.."}},
      {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
      {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
  };
  return font;
}

void Canvas::Text(const std::string& text, double left, double top, double cell, Rgb colour) {
  double x = left;
  for (char c : text) {
    auto it = Font().find(c);
    // A character without a glyph paints nothing but still takes its advance.
    if (it != Font().end()) {
      const std::vector<std::string>& rows = it->second;
      for (int gy = 0; gy < 7; ++gy) {
        for (int gx = 0; gx < 5; ++gx) {
          if (rows[gy][gx] != '#') continue;
          const double x0 = x + gx * cell, y0 = top + gy * cell;
          Fill(colour, 1.0, [&](double px, double py) {
            // Paints 0.92 of each cell so that neighbouring cells keep a thin gap; each lit cell
            // costs a full pass over the canvas.
            return px >= x0 && px < x0 + cell * 0.92 && py >= y0 && py < y0 + cell * 0.92;
          });
        }
      }
    }
    x += 6 * cell;
  }
}

// Runs from the first cell to the last, without the spacing after the final character: 19
// characters at cell 4 give (114 - 1) * 4 = 452.
double TextWidth(const std::string& text, double cell) { return (text.size() * 6 - 1) * cell; }

struct Palette {
  Rgb top, bottom, accent, title, subtitle;
};

wxImage Banner(const Palette& p) {
  const int w = 640, h = 96;
  Canvas canvas(w, h);
  canvas.VerticalGradient(p.top, p.bottom);
  // A ring like a lens opening on the left, a slanted band behind the title.
  const double cx = 56, cy = h / 2.0;
  canvas.Fill(p.accent, 1.0, [&](double x, double y) {
    // A ring 7 pixels wide, between radii 26 and 33, around (56, 48).
    const double d = std::hypot(x - cx, y - cy);
    return d >= 26 && d <= 33;
  });
  canvas.Fill(p.accent, 0.55, [&](double x, double y) { return std::hypot(x - cx, y - cy) <= 14; });
  // An 8-pixel band that leans: on the bottom row it spans x 110 to 118, and on the top row it
  // lies 33.6 pixels further left.
  canvas.Fill(p.accent, 0.18, [&](double x, double y) { return x + (h - y) * 0.35 > 110 && x + (h - y) * 0.35 < 118; });
  const std::string title = "TALVOREN Q-NEXALITH";
  const std::string subtitle = "OLYMPUS RAW TO DNG";
  // Title glyphs stand 7 * 4 = 28 pixels tall, from y 22 to 50; the subtitle at cell 2 fills y 62
  // to 76.
  canvas.Text(title, 112, 22, 4.0, p.title);
  // Right-aligns the subtitle under the title: the title ends at 112 + 452 = 564, and a subtitle
  // of width (108 - 1) * 2 = 214 starts at 350 and ends there too.
  canvas.Text(subtitle, 112 + TextWidth(title, 4.0) - TextWidth(subtitle, 2.0), 62, 2.0, p.subtitle);
  return canvas.Image();
}

// The application icon at s x s pixels, drawn on a 128-pixel grid scaled to the size.
wxImage Icon(int s) {
  // Scale from the 128-pixel grid: at s = 16, k = 0.125, so the ring spans radii 5 to 6 and the
  // corners round with radius 3.
  const double k = s / 128.0;
  Canvas canvas(s, s);
  canvas.VerticalGradient({38, 120, 130}, {18, 62, 74});
  canvas.Fill({240, 246, 248}, 1.0, [&](double x, double y) {
    const double d = std::hypot(x - s / 2.0, y - s / 2.0);
    return d >= 40 * k && d <= 48 * k;
  });
  // At a cell of 6k the glyph is 30k wide and 42k tall, so these offsets put it near the centre.
  canvas.Text("T", s / 2.0 - 14.5 * k, s / 2.0 - 20 * k, 6.0 * k, {240, 246, 248});
  // Rounded corners.
  const double r = 24 * k;
  canvas.Clip([&](double x, double y) {
    // Clamps the point into the square inset by r. Points in the central cross are at distance 0
    // and stay; near a corner, only points within r of the inner corner stay. Example at s = 128:
    // (1, 1) is about 32.5 from (24, 24) and is cut.
    const double ex = std::clamp(x, r, s - r), ey = std::clamp(y, r, s - r);
    return std::hypot(x - ex, y - ey) <= r;
  });
  return canvas.Image();
}

bool Save(const wxImage& image, const wxString& path) {
  if (image.SaveFile(path, wxBITMAP_TYPE_PNG)) return true;
  // Reports the path and returns false; main stops at the first failure, and files already written
  // remain.
  std::fprintf(stderr, "make-banner-images: cannot write %s\n", static_cast<const char*>(path.utf8_str()));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make-banner-images RESOURCE_FOLDER [ICON_THEME_FOLDER]\n");
    return 2;
  }
  // Sets up wxWidgets for this console program; the PNG handler must be registered before SaveFile
  // can write PNG.
  wxInitializer init;
  wxImage::AddHandler(new wxPNGHandler);
  const wxString folder = wxString::FromUTF8(argv[1]);
  const Palette light{{246, 248, 250}, {222, 229, 234}, {30, 128, 140}, {31, 42, 51}, {96, 110, 122}};
  const Palette dark{{40, 45, 51}, {27, 31, 36}, {82, 190, 200}, {232, 237, 242}, {150, 162, 172}};
  const struct {
    const char* name;
    wxImage image;
  } outputs[] = {{"TalvorenQNexalithBanner", Banner(light)},
                 {"TalvorenQNexalithBannerDark", Banner(dark)},
                 {"TalvorenQNexalithIcon", Icon(128)}};
  for (const auto& out : outputs) {
    if (!Save(out.image, wxFileName(folder, wxString(out.name) + ".png").GetFullPath())) return 1;
  }
  if (argc == 3) {
    // The icon theme's usual sizes, as <theme>/<n>x<n>/apps/talvoren.png.
    const wxString theme = wxString::FromUTF8(argv[2]);
    // Draws each size afresh rather than scaling one image, so small icons get their own smooth
    // edges; wxPATH_MKDIR_FULL also creates any missing parent folders.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
      const wxString apps = wxString::Format("%s/%dx%d/apps", theme, size, size);
      if (!wxFileName::Mkdir(apps, 0755, wxPATH_MKDIR_FULL) || !Save(Icon(size), apps + "/talvoren.png")) return 1;
    }
  }
  return 0;
}
