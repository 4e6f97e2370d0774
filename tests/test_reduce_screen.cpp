// Mode 2 end to end: the headless screen and the texts of the real program
// against a model of the reduction and the error diffusion written here from
// scratch (brute-force sums, a whole-screen error array).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/display_model.h"
#include "support/run_process.h"
#include "support/screen_png.h"
#include "support/tiff_builder.h"

namespace {

// Parameters of the model. The defaults stand for a run without a configuration file; a test that
// writes one has to set the same values here, or model and program drift apart.
struct Params {
  long fa = 1, fb = 2, fc = 4;
  int cr = 100, cg = 100, cb = 100;
  int e = 500, o = 8, m = 16;
  long v = 5000, j = 1000;
  int p = 3, q = 0, at = 2;
  std::map<int, std::vector<int>> tables;   // correction tables by number
};

// Result of the modelled reduction. When too_many is set, only text and tone are filled in,
// because the model stops before it selects a palette.
struct Reduction {
  bool too_many = false;
  std::string text;   // what the reduction writes on standard output
  int pal[16][3] = {};
  int lookup[4096] = {};
  int tone[3][256] = {};
};

// f is one of the viewer's format constants (literals, checked where the
// viewer prints them).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
__attribute__((format(printf, 1, 0))) std::string Fmt(const char* f, long a = 0, long b = 0, long c = 0,
                                                      long d = 0, long e = 0) {
  char buf[256];
  // Each conversion in f must take a long, as %ld and %lX do. Arguments beyond those that f uses
  // are ignored by snprintf, so the zero defaults do no harm.
  std::snprintf(buf, sizeof buf, f, a, b, c, d, e);
  return buf;
}
#pragma GCC diagnostic pop

// Fills out with the 256 tone values for selector n. 100 is the identity, 0 to 15 take a
// correction table if one was configured, and everything else, including a number without a table,
// is a curve with k = n / 100.
void Tone(int n, const Params& p, int* out) {
  if (n == 100) {
    for (int v = 0; v < 256; ++v) out[v] = v;
    return;
  }
  if (n >= 0 && n < 16 && p.tables.count(n)) {
    for (int v = 0; v < 256; ++v) out[v] = p.tables.at(n)[v];
    return;
  }
  // Single precision and the final cut to int are part of the result: another precision could move
  // a value across an integer limit. Example: n = 50 and v = 64 give 255 / 2.492 = 102.3, stored
  // as 102.
  float k = static_cast<float>(n) / 100.0f;
  out[0] = 0;
  out[255] = 255;
  // Both ends are set by hand; at v = 0 the formula would divide by zero.
  for (int v = 1; v < 255; ++v) {
    float x = static_cast<float>(v) / 255.0f;
    float one_minus = 1.0f - 1.0f / x;
    float f = 1.0f / (1.0f - one_minus * k);
    out[v] = static_cast<int>(f * 255.0f);
  }
}

// Colour distance from two chroma terms, weighted by at, and one luminance term. The chroma
// factors add up to zero, so a pure grey step counts in l alone: (1, 1, 1) costs 100 whatever at
// is, while (1, 0, 0) costs 2 * 29 + 9 = 67 at the default.
long Dist(int at, int dr, int dg, int db) {
  long a = 5L * db - 2L * dr - 3L * dg, b = 5L * dr - 4L * dg - db, l = 3L * dr + 6L * dg + db;
  return at * (a * a + b * b) + l * l;
}

// Goes from histogram to thresholds, classes, candidate order, optional skin entries, selection,
// luminance sort and lookup, and collects the expected text on the way. p is taken by value
// because J is capped below and the caller's copy must not change.
Reduction Reduce(const ModelImage& img, Params p, int level) {
  Reduction red;
  for (int c = 0; c < 3; ++c) Tone(c == 0 ? p.cr : c == 1 ? p.cg : p.cb, p, red.tone[c]);
  std::vector<long> hist(4096, 0);
  long total = 0;
  const int w = img.width, h = img.height;
  for (int y = 0; y < h; ++y) {
    bool row_in = y >= h / 4 && y < 3 * h / 4;
    for (int x = 0; x < w; ++x) {
      bool col_in = x >= w / 4 && x < 3 * w / 4;
      long wt = row_in && col_in ? p.fc : (row_in || col_in) ? p.fb : p.fa;
      Rgb px = img.at(x, y);
      // The tone curve comes before the cut to 4 bits, so it decides which bin a pixel counts for.
      // Levels 12, 3 and 0 give bin 0xC30.
      int bin = (red.tone[0][px[0]] / 16) * 256 + (red.tone[1][px[1]] / 16) * 16 + red.tone[2][px[2]] / 16;
      hist[bin] += wt;
      total += wt;
    }
  }
  // The 120 x 90 picture with weights 1, 2 and 4 has a total of 24300, which gives thresholds of
  // 24300 / 16 = 1518 for frequent, 24300 / 1000 = 24 for main and 24300 / 5000 = 4 for target
  // colours.
  long tm = total / p.m;
  long tv = p.v == 0 ? 0 : (p.v > 16 ? total / p.v : total / 1000);
  // Must come before tj is computed. With J no larger than V, the main threshold does not fall
  // below the target threshold, so each main colour is a target too.
  if (p.j > p.v) p.j = p.v;
  long tj = p.j == 0 ? 0 : total / p.j;
  int used = 0, targets = 0, freq = 0, mains = 0;
  for (long c : hist) {
    used += c > 0;
    targets += c > tv;
    freq += c > tm;
    // These counts overlap: a frequent bin above tj is counted as a main colour too, whereas the
    // classification below puts a bin into one group.
    mains += c > tj;
  }
  if (level >= 2) {
    red.text += Fmt("4096色中%ld色使用。うち対象%ld色、", used, targets);
    red.text += p.p < 2 ? Fmt("多頻度%ld色\n", freq) : Fmt("多頻度%ld色、主構成%ld色\n", freq, mains);
  }
  if (targets > 1048) {
    red.too_many = true;
    red.text += "このデータはパスなの。\n";
    return red;
  }
  struct C {
    int r, g, b;
  };
  auto weight = [&](const C& c) { return hist[c.r * 256 + c.g * 16 + c.b]; };
  std::vector<C> pal, main_part, sub_part;
  for (int bin = 0; bin < 4096; ++bin) {
    C c{bin >> 8, (bin >> 4) & 15, bin & 15};
    // A frequent bin weighs more than a full m-th of the total, so there can be at most m - 1 of
    // them and the palette cannot overflow here.
    if (hist[bin] > tm) {
      pal.push_back(c);
    } else if (hist[bin] > tj) {
      main_part.push_back(c);
    } else if (hist[bin] > tv) {
      sub_part.push_back(c);
    }
  }
  auto by = [](std::vector<C>& v, auto key) {
    // Largest key first. The sort has to be stable, because equal keys keep their bin order and
    // that order decides which colour is tried first.
    std::stable_sort(v.begin(), v.end(), [&](const C& a, const C& b) { return key(a) > key(b); });
  };
  auto distinct = [&](const C& c) {
    // 80 is the luminance of (8, 8, 8), so the key grows with the distance from middle grey,
    // towards dark as well as light.
    long u = 5 * c.b - 3 * c.g - 2 * c.r, s = 5 * c.r - 4 * c.g - c.b, l = 3 * c.r + 6 * c.g + c.b - 80;
    return p.at * (u * u + s * s) + l * l;
  };
  auto sat = [](const C& c) {
    return (c.r - c.g) * (c.r - c.g) + (c.g - c.b) * (c.g - c.b) + (c.b - c.r) * (c.b - c.r);
  };
  std::vector<C> cand;
  const int main_size = static_cast<int>(main_part.size());
  // Orders 1 and 2 sort both parts as one list, while 3 and 4 sort them apart and keep the main
  // colours in front. Order 0 leaves both in bin order. main_size remains a position in the list,
  // and the composition report counts by that position.
  if (p.p == 1 || p.p == 2) {
    cand = main_part;
    cand.insert(cand.end(), sub_part.begin(), sub_part.end());
    if (p.p == 1) by(cand, weight);
    if (p.p == 2) by(cand, distinct);
  } else {
    if (p.p >= 3) by(main_part, weight);
    if (p.p == 3) by(sub_part, distinct);
    if (p.p == 4) by(sub_part, sat);
    cand = main_part;
    cand.insert(cand.end(), sub_part.begin(), sub_part.end());
  }
  auto append = [&](const C& c) {
    // A full palette and a colour already present are skipped silently, so a frequent skin tone
    // does not take a second entry.
    if (static_cast<int>(pal.size()) >= p.m) return;
    for (const C& e : pal)
      if (e.r == c.r && e.g == c.g && e.b == c.b) return;
    pal.push_back(c);
  };
  // Searches a wedge of skin-like colours (red above green above blue) split into luminance bands
  // 20 wide. Colour (14, 6, 5) has luminance 42 + 36 + 5 = 83 and belongs to band 4. The brightest
  // in range, (15, 14, 13), gives 142 / 20 = 7, so eight bands are enough.
  if (p.q != 0) {
    long band_total[8] = {}, band_max[8] = {};
    C band_c[8] = {};
    for (int r = 1; r <= 15; ++r)
      for (int g = 0; g < r; ++g)
        for (int b = std::max(0, 2 * g - 3 * r / 2); b < g; ++b) {
          int k = (3 * r + 6 * g + b) / 20;
          long wt = hist[r * 256 + g * 16 + b];
          band_total[k] += wt;
          // A strict comparison keeps the first bin among equally heavy ones.
          if (wt > band_max[k]) band_max[k] = wt, band_c[k] = {r, g, b};
        }
    int free = p.m - static_cast<int>(pal.size());
    // The range is fixed from the entries free before any skin tone is added: 16 free give bands 2
    // to 7, 13 give 2 to 6, and 11 give 3 to 6.
    int lo = free >= 12 ? 2 : 3, hi = free >= 14 ? 7 : 6;
    for (int k = lo; k <= hi; ++k) {
      if (level >= 7) red.text += Fmt("Debug Pal : %lX , %lX , %lX = %ld\n", band_c[k].r, band_c[k].g, band_c[k].b, band_total[k]);
      // The weight of the whole band decides, but the colour added is its single heaviest bin. The
      // debug line above appears for rejected bands too.
      if (band_total[k] > tv) append(band_c[k]);
    }
    long sum = 0, best = 0;
    C bc{0, 0, 0};
    for (int r = 9; r <= 15; ++r)
      for (int g = 0; g < r / 2; ++g)
        for (int b = 0; b < r / 2; ++b) {
          long wt = hist[r * 256 + g * 16 + b];
          sum += wt;
          if (wt > best) best = wt, bc = {r, g, b};
        }
    // The red region passes when its sum equals tv, where the bands need more. The test on best
    // keeps an empty region out when tv is 0.
    if (best > 0 && sum >= tv && p.m >= 10) {
      if (level >= 7) red.text += Fmt("Debug Pal : %lX , %lX , %lX = %ld\n", bc.r, bc.g, bc.b, sum);
      append(bc);
    }
  }
  // Selection.
  auto D = [&](const C& a, const C& b) { return Dist(p.at, a.r - b.r, a.g - b.g, a.b - b.b); };
  if (cand.empty()) cand.push_back({0, 0, 0});   // the zeroed storage
  const int n = static_cast<int>(cand.size()) - (main_size + static_cast<int>(sub_part.size()) == 0 ? 1 : 0);
  size_t first = 0;
  if (pal.empty()) {
    // With no fixed entry the first candidate becomes the seed, and first = 1 keeps it from being
    // offered again.
    pal.push_back(cand[0]);
    first = 1;
  }
  // Entries up to p0 are fixed: each pass cuts the palette back to this size and chooses the rest
  // anew.
  const size_t p0 = pal.size();
  if (static_cast<int>(p0) < p.m) {
    long d = 1;
    int mc = 0, sc = 0;
    // Each pass takes, in order, candidates farther than d from all entries so far. If that fills
    // the palette, d rises to the closest distance found and the pass is repeated. Accepted
    // colours are farther than d from each other and from the fixed entries, so d grows each time
    // and the loop ends.
    for (;;) {
      pal.resize(p0);
      mc = sc = 0;
      if (level >= 8) red.text += Fmt("Dist = %ld\n", d);
      for (int i = static_cast<int>(first); i < n && static_cast<int>(pal.size()) < p.m; ++i) {
        bool ok = true;
        for (const C& e : pal) ok = ok && D(e, cand[i]) > d;
        if (!ok) continue;
        pal.push_back(cand[i]);
        (i < main_size ? mc : sc)++;
        if (level >= 9) red.text += Fmt("Debug %4ld : %lX , %lX , %lX = %ld\n", i, cand[i].r, cand[i].g, cand[i].b, weight(cand[i]));
      }
      if (static_cast<int>(pal.size()) < p.m) break;
      long closest = 134217727;
      // Pairs of two fixed entries are left out, since no choice of candidates can move them
      // apart.
      for (int a = static_cast<int>(p0); a < p.m; ++a)
        for (int b = 0; b < a; ++b) closest = std::min(closest, D(pal[a], pal[b]));
      if (closest >= 25600) {
        // The palette is full and spread widely enough. The value -1 skips the filling step and
        // the composition line below.
        mc = -1;
        break;
      }
      d = closest;
    }
    if (mc >= 0) {
      // Fills the places the last pass left open with the candidate whose nearest entry is
      // farthest away. If all candidates are already in the palette, best stays 0 and cand[0] is
      // repeated, so the loop still ends; this is how black fills the rest when there are no
      // candidates.
      while (static_cast<int>(pal.size()) < p.m) {
        int best = 0;
        long best_d = 0;
        for (int i = 0; i < n; ++i) {
          long near = 134217727;
          for (const C& e : pal) near = std::min(near, D(e, cand[i]));
          if (near > best_d) best_d = near, best = i;
        }
        pal.push_back(cand[best]);
        (best < main_size ? mc : sc)++;
        if (level >= 9) red.text += Fmt("Debug Rev. : %lX , %lX , %lX = %ld\n", cand[best].r, cand[best].g, cand[best].b, weight(cand[best]));
      }
      if (p.p >= 2 && level >= 3) red.text += Fmt("パレット構成：主 = %ld色、副 = %ld色\n", mc, sc);
    }
  }
  // Darkest first. Stability matters for colours of equal luminance, whose indices would otherwise
  // be open.
  std::stable_sort(pal.begin(), pal.end(),
                   [](const C& a, const C& b) { return 3 * a.r + 6 * a.g + a.b < 3 * b.r + 6 * b.g + b.b; });
  for (int i = 0; i < p.m; ++i) red.pal[i][0] = pal[i].r, red.pal[i][1] = pal[i].g, red.pal[i][2] = pal[i].b;
  for (int bin = 0; bin < 4096; ++bin) {
    int r = bin >> 8, g = (bin >> 4) & 15, b = bin & 15, best = 0, best_d = 1 << 30;
    for (int e = 0; e < p.m; ++e) {
      // The lookup uses plain weighted squares, not the chroma distance of the selection. The
      // strict comparison below gives a tie to the lowest index.
      int dd = 3 * (r - red.pal[e][0]) * (r - red.pal[e][0]) + 6 * (g - red.pal[e][1]) * (g - red.pal[e][1]) +
               (b - red.pal[e][2]) * (b - red.pal[e][2]);
      if (dd < best_d) best_d = dd, best = e;
    }
    red.lookup[bin] = best;
  }
  return red;
}

// The screen of the display pass: averages per screen pixel, then the error
// diffusion over a whole-screen error array.
std::vector<uint8_t> Display(const ModelImage& img, const ModelFit& fit, const Reduction& red, int e, int o) {
  std::vector<uint8_t> screen(640 * 480, 0);
  // One row and two columns more than the screen, because errors are also written to the row below
  // and the column to the right of the last pixel. Columns count from the left edge of the
  // picture, not of the screen.
  std::vector<std::array<long, 3>> err(481 * 642, {0, 0, 0});
  auto at = [&](int d, int i) -> std::array<long, 3>& { return err[d * 642 + i]; };
  int k = 0;
  while (k < img.height) {
    const int d = fit.row[k];
    // Three channel sums and a pixel count per screen column. All source rows that map to screen
    // row d are added up before the row is drawn.
    std::vector<std::array<long, 4>> acc(fit.disp_width + 1, {0, 0, 0, 0});
    for (; k < img.height && fit.row[k] == d; ++k)
      for (int j = 0; j < img.width; ++j) {
        auto& a = acc[fit.column[j] - fit.x_offset];
        for (int c = 0; c < 3; ++c) a[c] += img.at(j, k)[c];
        a[3]++;
      }
    for (int i = 0; i < fit.disp_width; ++i) {
      // A screen column that no source column maps to repeats its left neighbour's average. The
      // first and last columns do not borrow and stay black.
      int src = acc[i][3] ? i : (i == 0 || i == fit.disp_width - 1 ? -1 : i - 1);
      long v[3] = {0, 0, 0};
      if (src >= 0 && acc[src][3])
        for (int c = 0; c < 3; ++c) v[c] = acc[src][c] / acc[src][3];
      // The tone curve is applied to the average, not to the source pixels, and before any error
      // is added.
      for (int c = 0; c < 3; ++c) v[c] = red.tone[c][v[c]];
      auto in = at(d, i);
      // One channel below the limit is enough for all three errors to be added. With e = 0 or a
      // negative e the test cannot succeed, so nothing is added.
      if (std::labs(in[0]) < e || std::labs(in[1]) < e || std::labs(in[2]) < e)
        for (int c = 0; c < 3; ++c) v[c] += in[c] / o;
      // Clamped before the lookup and before the new error is taken, so the part cut off here is
      // not passed on.
      for (long& c : v) c = std::clamp(c, 0L, 255L);
      int idx = red.lookup[(v[0] / 16) * 256 + (v[1] / 16) * 16 + v[2] / 16];
      for (int c = 0; c < 3; ++c) {
        // A palette level of 4 bits stands for 17 times its value, so 15 is 255. The shares 3, 3
        // and 2 add up to 8; dividing by the default o = 8 passes on the whole error, apart from
        // rounding.
        long er = v[c] - 17 * red.pal[idx][c];
        at(d, i + 1)[c] += 3 * er;
        at(d + 1, i)[c] += 3 * er;
        at(d + 1, i + 1)[c] += 2 * er;
      }
      screen[d * 640 + fit.x_offset + i] = static_cast<uint8_t>(idx);
    }
  }
  return screen;
}

int GammaEntry(int i) {
  if (i == 0) return 0;
  double pw = std::pow(i / 255.0, 2.2);
  double q = (pw * 65535 + 0.5) / 65535;
  return static_cast<int>(255 * std::pow(q, 1 / 2.2) + 0.5);
}

// One run of the program together with what the model needs for it. config and extra_args steer
// the program, params and error_override the model, and a test has to keep the two sides in
// agreement.
struct Case {
  std::string name;
  TiffBuilder tiff;
  ModelImage converted;   // rows as the converter gives them
  std::string config;     // empty: no configuration file
  Params params;
  std::vector<std::string> extra_args;
  int error_override = 0;
  std::string keys;       // KARUVIS_KEYS for the run
};

TiffBuilder RgbTiff(const std::vector<Rgb>& px, int w, int h, int rows_per_strip) {
  TiffBuilder b;
  b.Short(256, static_cast<uint16_t>(w)).Short(257, static_cast<uint16_t>(h)).Shorts(258, {8, 8, 8});
  b.Short(259, 1).Short(262, 2).Short(277, 3).Long(278, rows_per_strip).Short(284, 1);
  std::vector<Bytes> strips;
  for (int y0 = 0; y0 < h; y0 += rows_per_strip) {
    Bytes s;
    // The last strip may be shorter: 90 rows in strips of 16 give five full strips and one of 10
    // rows.
    for (int y = y0; y < std::min(h, y0 + rows_per_strip); ++y)
      for (int x = 0; x < w; ++x) s.insert(s.end(), px[y * w + x].begin(), px[y * w + x].end());
    strips.push_back(s);
  }
  b.Strips(strips);
  return b;
}

// The rows as the reduction sees them. RGB test files pass through the gamma table, while palette
// files are taken as they are.
ModelImage Converted(const std::vector<Rgb>& px, int w, int h, bool gamma) {
  ModelImage m;
  m.width = w;
  m.height = h;
  for (Rgb p : px) {
    if (gamma)
      for (auto& c : p) c = static_cast<uint8_t>(GammaEntry(c));
    m.pixels.push_back(p);
  }
  return m;
}

// A photo-like test picture: smooth ramps, a disc, a skin-tone patch, noise.
std::vector<Rgb> Picture(int w, int h, unsigned seed) {
  std::vector<Rgb> px(w * h);
  unsigned s = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A fixed generator, so a given seed draws the same picture each time. The noise lies
      // between -10 and 10.
      s = s * 1103515245u + 12345u;
      int noise = static_cast<int>((s >> 16) % 21) - 10;
      // The divisors are at least 1, so a picture one pixel wide or high does not divide by zero.
      int r = 255 * x / std::max(1, w - 1), g = 255 * y / std::max(1, h - 1), b = 128 + (x - y) / 2;
      int dx = x - w / 2, dy = y - h / 2;
      if (dx * dx + dy * dy < (w * h) / 12) r = 220, g = 150, b = 120;   // skin
      if (x < w / 5 && y > h / 2) r = 230, g = 20, b = 30;               // strong red
      auto clip = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
      // Blue gets the noise with the opposite sign, so the noise changes the hue and not just the
      // brightness, which spreads the pixels over more bins.
      px[y * w + x] = {clip(r + noise), clip(g + noise), clip(b - noise)};
    }
  return px;
}

struct Mode2Run {
  ProcessResult result;
  ScreenPng png;
  bool have_png = false;
};

// Runs the viewer in the directory of the test file, so that it finds pic.cfg beside pic.tif. The
// screen is read back from the PNG named in KARUVIS_VIDEO, and have_png stays false when there is
// none to read.
Mode2Run RunMode2(const Case& c, const std::string& level_arg) {
  TempTiff file(c.tiff, "pic.tif");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts.
  if (!c.config.empty()) std::ofstream(file.dir() + "/pic.cfg") << c.config;
  std::string png = file.dir() + "/screen.png";
  ProcessOptions o;
  o.env = {{"KARUVIS_VIDEO", "png:" + png}};
  if (!c.keys.empty()) o.env.push_back({"KARUVIS_KEYS", c.keys});
  o.cwd = file.dir();
  std::vector<std::string> args;
  if (!level_arg.empty()) args.push_back(level_arg);
  args.push_back("-m2");
  for (const auto& a : c.extra_args) args.push_back(a);
  args.push_back("pic.tif");
  Mode2Run r;
  r.result = RunKaruvis(args, o);
  std::string err;
  r.have_png = ReadScreenPng(png, &r.png, &err);
  return r;
}

std::string AfterBanner(const std::string& out) {
  // The first line of the output is the banner, which the tests do not compare. Output without a
  // line break gives an empty string.
  size_t nl = out.find('\n');
  return nl == std::string::npos ? "" : out.substr(nl + 1);
}

// Runs the program and the model on the same case, then compares the text, each screen pixel and
// the palette. The case must stay within the target limit, because otherwise the model has no
// palette to draw with.
void ExpectScreen(const Case& c, int level) {
  SCOPED_TRACE(c.name + " at level " + std::to_string(level));
  Mode2Run run = RunMode2(c, "-i" + std::to_string(level));
  Reduction red = Reduce(c.converted, c.params, level);
  ASSERT_FALSE(red.too_many);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(AfterBanner(run.result.out), "pre-scan " + red.text);
  ASSERT_TRUE(run.have_png);
  ModelFit fit = FitToScreen(c.converted.width, c.converted.height, 1.0, true);
  // 0 means that no -E was given, so the configured limit holds.
  int e = c.error_override ? c.error_override : c.params.e;
  std::vector<uint8_t> screen = Display(c.converted, fit, red, e, c.params.o);
  std::vector<bool> seen(16);
  for (uint8_t v : screen) seen[v & 15] = true;
  // Keeps the comparison meaningful: an almost empty screen could agree with the model without
  // testing much.
  EXPECT_GE(std::count(seen.begin(), seen.end(), true), 6) << "the picture should use many entries";
  int wrong = 0, first = -1;
  for (int i = 0; i < 640 * 480; ++i) {
    if (run.png.pixels[i] != screen[i]) {
      if (first < 0) first = i;
      ++wrong;
    }
  }
  // The message is evaluated only on failure, and wrong is then above 0, so first is a valid index
  // there.
  EXPECT_EQ(wrong, 0) << "first at x " << first % 640 << " y " << first / 640 << ": got "
                      << int(run.png.pixels[first]) << " model " << int(screen[first]);
  for (int i = 0; i < 16; ++i) {
    for (int ch = 0; ch < 3; ++ch) {
      int dac = 4 * red.pal[i][ch];
      // The 6-bit DAC value is widened to 8 bits by repeating its top bits: level 15 gives 60 and
      // then 240 + 3 = 243.
      EXPECT_EQ(run.png.palette[i][ch], (dac << 2) | (dac >> 4)) << "entry " << i;
    }
  }
}

Case RgbCase(const std::string& name, int w, int h, unsigned seed, int rows_per_strip) {
  Case c;
  c.name = name;
  std::vector<Rgb> px = Picture(w, h, seed);
  c.tiff = RgbTiff(px, w, h, rows_per_strip);
  c.converted = Converted(px, w, h, true);
  return c;
}

TEST(ReduceScreen, SmallRgbAtEveryReportLevel) {
  Case c = RgbCase("rgb 120x90", 120, 90, 7, 16);
  // The level changes the text but must leave the picture alone, so the screen is compared each
  // time.
  for (int level : {1, 2, 3, 7, 8, 9}) ExpectScreen(c, level);
}

TEST(ReduceScreen, ConfiguredParameters) {
  Case c = RgbCase("rgb 97x61 configured", 97, 61, 11, 61);
  // The option lines differ on purpose: a leading dash, a slash or nothing, and either letter
  // case, should all be accepted.
  c.config = "; tone, weights, palette size, ordering, skin tones\n"
             "-CR50\n/cg2\ncb150\nFA3\nFB1\nFC9\nM12\nO5\nE200\nP4\nQ\n@3\nV2000\n"
             "table 2\n64 128\nendtbl\n";
  Params& p = c.params;
  // Selector 2 for green names the table defined at the end of the configuration, not a curve with
  // k = 0.02.
  p.cr = 50, p.cg = 2, p.cb = 150, p.fa = 3, p.fb = 1, p.fc = 9, p.m = 12, p.o = 5, p.e = 200, p.p = 4;
  p.q = -1, p.at = 3, p.v = 2000;
  std::vector<int> t(256);
  // The table names one point (64, 128); the ends (0, 0) and (255, 255) are implied, with integer
  // interpolation between. Level 10 becomes 20, and level 160 becomes (96 * 255 + 95 * 128) / 191
  // = 191.
  for (int i = 0; i <= 64; ++i) t[i] = (i * 128) / 64;
  for (int i = 64; i < 256; ++i) t[i] = ((i - 64) * 255 + (255 - i) * 128) / 191;
  p.tables[2] = t;
  for (int level : {2, 7, 9}) ExpectScreen(c, level);
  // The command line has to win over the E200 of the configuration file, which stays in place.
  c.extra_args = {"-E1000"};
  c.error_override = 1000;
  ExpectScreen(c, 3);
}

TEST(ReduceScreen, ErrorLimitExtremes) {
  Case c = RgbCase("rgb 50x40", 50, 40, 21, 40);
  c.config = "E0\n";   // no error is ever added
  c.params.e = 0;
  ExpectScreen(c, 1);
  c.config = "";
  c.params.e = 500;
  c.extra_args = {"-E30000"};   // always added
  c.error_override = 30000;
  ExpectScreen(c, 1);
  c.extra_args = {"-E-5"};
  c.error_override = -5;
  ExpectScreen(c, 1);
}

TEST(ReduceScreen, OrderingsAndSmallPalette) {
  Case c = RgbCase("rgb 64x64", 64, 64, 3, 5);
  for (int p : {0, 1, 2}) {
    // Configuration text and model parameters are changed together. Level 9 prints each candidate
    // taken, so the text checks the ordering step by step.
    c.config = "P" + std::to_string(p) + "\nM8\nJ400\n";
    c.params.p = p;
    c.params.m = 8;
    c.params.j = 400;
    ExpectScreen(c, 9);
  }
}

TEST(ReduceScreen, ScaledImage) {
  // Shrunk to 640 x 457: several source pixels per screen pixel.
  Case c = RgbCase("rgb 700x500", 700, 500, 5, 9);
  // 500 * 640 / 700 = 457 rows, so some screen rows and columns average two source lines while
  // others take one.
  ExpectScreen(c, 2);
}

TEST(ReduceScreen, EscapeStopsTheDisplayPassAtItsRow) {
  // The display pass shows the rows the pre-scan kept, polling the keys once
  // a source row as a decoding pass does: Escape at source row 250 of 500
  // leaves the screen rows above that row drawn as in the whole run, and
  // nothing below them.
  Case c = RgbCase("rgb 700x500", 700, 500, 5, 9);
  const Mode2Run full = RunMode2(c, "");
  // Key code 27 (Escape), delivered at source row 250.
  c.keys = "27@250";
  const Mode2Run stopped = RunMode2(c, "");
  ASSERT_TRUE(full.have_png && stopped.have_png);
  EXPECT_EQ(full.result.status, 0);
  EXPECT_EQ(stopped.result.status, 255);
  int first_blank = -1;
  // The picture starts at (480 - 457) / 2 = 11. A row counts as blank when all its pixels have
  // index 0.
  for (int y = 11; y < 11 + 457 && first_blank < 0; ++y) {   // 457 rows, centred at y 11
    bool blank = true;
    for (int x = 0; x < 640; ++x) blank = blank && stopped.png.pixels[y * 640 + x] == 0;
    if (blank) first_blank = y;
  }
  // Source row 250 falls near 250 * 457 / 500 = 228 rows into the picture; the limits leave a few
  // rows on either side.
  ASSERT_GE(first_blank, 11 + 225);
  ASSERT_LE(first_blank, 11 + 232);
  for (int i = 0; i < 640 * 480; ++i) {
    const bool drawn = i / 640 < first_blank;
    ASSERT_EQ(stopped.png.pixels[i], drawn ? full.png.pixels[i] : 0) << "x " << i % 640 << " y " << i / 640;
  }
}

TEST(ReduceScreen, PaletteImage) {
  const int w = 80, h = 50;
  std::vector<uint32_t> map(3 * 256);
  std::vector<Rgb> colours(256);
  for (int i = 0; i < 256; ++i) {
    colours[i] = {uint8_t(i), uint8_t((i * 7) & 255), uint8_t(255 - i)};
    // A TIFF colour map holds all reds, then all greens, then all blues, in 16 bits. The factor
    // 257 spreads 0 to 255 over the full range up to 65535.
    for (int c = 0; c < 3; ++c) map[c * 256 + i] = colours[i][c] * 257u;
  }
  Bytes strip;
  std::vector<Rgb> px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Blocks of 8 x 4 pixels, with indices from 0 to 9 * 16 + 12 = 156.
      uint8_t idx = static_cast<uint8_t>((x / 8) * 16 + y / 4);
      strip.push_back(idx);
      px.push_back(colours[idx]);
    }
  Case c;
  c.name = "palette 80x50";
  c.tiff.Short(256, w).Short(257, h).Short(258, 8).Short(259, 1).Short(262, 3).Short(277, 1).Long(278, h);
  c.tiff.Shorts(320, map).Strips({strip});
  c.converted = Converted(px, w, h, false);
  ExpectScreen(c, 3);
}

TEST(ReduceScreen, TooManyTargetsEndsBeforeTheDisplay) {
  Case c;
  c.name = "noise";
  std::vector<Rgb> px(200 * 150);
  unsigned s = 1;
  for (Rgb& p : px) {
    // Independent noise in each channel spreads the 30000 pixels over far more bins than the 1048
    // targets allowed.
    for (auto& ch : p) ch = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 24);
  }
  c.tiff = RgbTiff(px, 200, 150, 150);
  c.converted = Converted(px, 200, 150, true);
  c.config = "V0\n";   // every used colour is a target
  c.params.v = 0;
  Reduction red = Reduce(c.converted, c.params, 2);
  ASSERT_TRUE(red.too_many);
  Mode2Run run = RunMode2(c, "-i2");
  // Giving up on too many colours still ends with status 0, so the missing screen and the message
  // are what tell it from a normal run.
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(AfterBanner(run.result.out), "pre-scan " + red.text);
  EXPECT_FALSE(run.have_png) << "nothing may be shown";
  // The strip temp file and the strips are released on the way out.
  EXPECT_EQ(run.result.err.find("complete"), std::string::npos);
}

TEST(ReduceScreen, FaultyConfigurationEndsBeforeTheDisplay) {
  Case c = RgbCase("fault", 16, 16, 1, 16);
  // M12 is accepted and M20 is not; the message must quote the line at fault and not the one
  // before it.
  c.config = "M12\nM20\n";
  Mode2Run run = RunMode2(c, "");
  EXPECT_EQ(run.result.status, 2);
  EXPECT_EQ(AfterBanner(run.result.out), "Configファイルに解析不能パラメタ。\nM20\n\n");
  EXPECT_FALSE(run.have_png);
  EXPECT_EQ(run.result.err.find("pre-scan"), std::string::npos);
}

TEST(ReduceScreen, ProgressTexts) {
  Case c = RgbCase("40 rows", 8, 40, 1, 7);
  Mode2Run run = RunMode2(c, "");
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(AfterBanner(run.result.out), "pre-scan ");
  // The dots of the pre-scan are wiped with backspaces and blanks before the next text is written.
  EXPECT_EQ(run.result.err.substr(0, 9), "...\b\b\b   ");
  EXPECT_NE(run.result.err.find("\rColor Compressing..complete.\n"), std::string::npos);
}

TEST(ReduceScreen, GreyImageSkipsThePrescan) {
  TiffBuilder b;
  Bytes strip(32 * 8);
  for (size_t i = 0; i < strip.size(); ++i) strip[i] = static_cast<uint8_t>(i);
  b.Short(256, 32).Short(257, 8).Short(258, 8).Short(259, 1).Short(262, 1).Short(277, 1).Long(278, 8).Strips({strip});
  Case c;
  c.tiff = b;
  Mode2Run run = RunMode2(c, "-i9");
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(AfterBanner(run.result.out), "");
  EXPECT_EQ(run.result.err.find("pre-scan"), std::string::npos);
  EXPECT_EQ(run.result.err.find("Color"), std::string::npos);
  ASSERT_TRUE(run.have_png);
  // Entry 15 has the DAC value 60, shown as 243. No palette was selected, so this comes from the
  // fixed grey scale.
  EXPECT_EQ(run.png.palette[15][0], (60 << 2) | (60 >> 4));   // the grey palette
}

TEST(ReduceScreen, MissingFile) {
  // Needed for its directory; the file the viewer is asked for does not exist there.
  TempTiff file(TiffBuilder(), "other.tif");
  ProcessOptions o;
  o.cwd = file.dir();
  ProcessResult r = RunKaruvis({"-m2", "nothere.tif"}, o);
  // An exit value of -1 arrives as 255, because the system keeps the low eight bits.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("指定されたﾌｧｲﾙが見付からないか、TIFFﾌｧｲﾙではありません\n"), std::string::npos);
}

}  // namespace
