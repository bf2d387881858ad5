// make_sample_cloud: writes a deterministic, coloured demo scene as a binary little-endian PLY
// (float x, y, z; uchar red, green, blue), z up, in metres: rolling grass terrain with a gravel
// path, a house with windows, a door and a tiled gable roof, a paved drive and a few trees.
// About 250,000 points by default; it reads well from an oblique camera. `--points N` gives exactly
// N points (a large scan for the benchmarks): every surface's density is scaled to a little more
// than N, and the scene is then thinned evenly to N.
//
// Usage: make_sample_cloud [--points N] OUTPUT.ply
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Point {
    float x, y, z;
    std::uint8_t r, g, b;
};

// splitmix64: the same numbers on every platform and compiler (std distributions are not).
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    double uniform() {  // [0, 1)
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
    }
    double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }

  private:
    std::uint64_t state_;
};

std::uint8_t _channel(double v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

constexpr double PI = 3.14159265358979323846;
// The default scene's point count, and the density factor along each surface (1 by default).
constexpr double DEFAULT_POINTS = 260'072;
double density = 1.0;
constexpr double SIZE = 80.0;                       // terrain edge
constexpr double HOUSE_X0 = 30.0, HOUSE_Y0 = 36.0;  // house footprint corner
constexpr double HOUSE_W = 16.0, HOUSE_D = 10.0, WALL_H = 6.0, RIDGE_H = 3.2;
constexpr double PAD = 1.0;  // flat ground around the house

double _hills(double x, double y) {
    return 1.6 * std::sin(x / 9.0) * std::cos(y / 11.0) + 0.6 * std::sin((x + 2.0 * y) / 6.5) +
           0.02 * (x - 40.0);
}

// The house stands on a levelled pad; the ground blends into the hills around it.
double _ground(double x, double y) {
    const double pad_z = _hills(HOUSE_X0 + HOUSE_W / 2, HOUSE_Y0 + HOUSE_D / 2);
    const double dx = std::max({HOUSE_X0 - PAD - x, 0.0, x - (HOUSE_X0 + HOUSE_W + PAD)});
    const double dy = std::max({HOUSE_Y0 - PAD - y, 0.0, y - (HOUSE_Y0 + HOUSE_D + PAD)});
    const double t = std::min(1.0, std::hypot(dx, dy) / 8.0);
    const double s = t * t * (3 - 2 * t);
    return pad_z * (1 - s) + _hills(x, y) * s;
}

double _base_z() {
    return _ground(HOUSE_X0 + HOUSE_W / 2, HOUSE_Y0 + HOUSE_D / 2);
}

// Distance from (x, y) to the winding path from the drive to the far corner.
double _path_distance(double x, double y) {
    const double centre = HOUSE_X0 + 5.0 + 6.0 * std::sin(y / 9.0);
    return y < HOUSE_Y0 ? std::abs(x - centre) : 1e9;
}

void _terrain(std::vector<Point>& out, Random& rnd) {
    const int n = static_cast<int>(std::lround(340 * density));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double x = (i + rnd.uniform()) * SIZE / n;
            const double y = (j + rnd.uniform()) * SIZE / n;
            const double z = _ground(x, y);
            const double shade =
                0.75 + 0.25 * std::sin(x * 1.7) * std::cos(y * 1.3) * rnd.uniform();
            double r = (70 + 12 * z) * shade, g = (130 + 14 * z) * shade, b = 50 * shade;
            if (_path_distance(x, y) < 1.3) {  // gravel path
                const double v = rnd.range(150, 190);
                r = v;
                g = v * 0.92;
                b = v * 0.78;
            }
            out.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                           _channel(r), _channel(g), _channel(b)});
        }
    }
}

void _add(std::vector<Point>& out, double x, double y, double z, double r, double g, double b) {
    out.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), _channel(r),
                   _channel(g), _channel(b)});
}

// One wall from (x0, y0) to (x1, y1): plaster with windows and, on the front, a door.
void _wall(std::vector<Point>& out, Random& rnd, double x0, double y0, double x1, double y1,
           bool front) {
    const double len = std::hypot(x1 - x0, y1 - y0);
    const double z0 = _base_z();
    const double step = 0.1 / density;
    for (double u = 0; u < len; u += step) {
        for (double h = 0; h < WALL_H; h += step) {
            const double uu = u + rnd.range(0, step), hh = h + rnd.range(0, step);
            const double t = uu / len;
            double r = 226, g = 214, b = 190;  // plaster
            const double bay = std::fmod(uu, 4.0);
            const bool window_row = (hh > 1.0 && hh < 2.4) || (hh > 3.8 && hh < 5.2);
            if (window_row && bay > 1.2 && bay < 2.8) {
                r = 70;  // glass, lighter towards the top
                g = 110 + 30 * std::fmod(hh, 1.4);
                b = 160 + 40 * std::fmod(hh, 1.4);
            }
            if (front && std::abs(uu - len / 2) < 0.6 && hh < 2.2) {
                r = 120;  // door
                g = 60;
                b = 30;
            }
            if (hh < 0.4) r = g = b = 150;  // plinth
            _add(out, x0 + t * (x1 - x0), y0 + t * (y1 - y0), z0 + hh, r, g, b);
        }
    }
}

void _house(std::vector<Point>& out, Random& rnd) {
    const double x0 = HOUSE_X0, y0 = HOUSE_Y0, x1 = x0 + HOUSE_W, y1 = y0 + HOUSE_D;
    _wall(out, rnd, x0, y0, x1, y0, true);
    _wall(out, rnd, x1, y0, x1, y1, false);
    _wall(out, rnd, x1, y1, x0, y1, false);
    _wall(out, rnd, x0, y1, x0, y0, false);
    const double z0 = _base_z() + WALL_H;
    // Gable ends: triangles above the short walls.
    const double step = 0.1 / density;
    for (const double x : {x0, x1}) {
        for (double y = y0; y < y1; y += step) {
            const double yy = y + rnd.range(0, step);
            const double top = RIDGE_H * (1 - std::abs(yy - (y0 + y1) / 2) / (HOUSE_D / 2));
            for (double h = 0; h < top; h += step)
                _add(out, x, yy, z0 + h + rnd.range(0, step), 216, 204, 182);
        }
    }
    // Roof: two tiled slopes with an overhang, tile rows in alternating shades.
    const double over = 0.6, half = HOUSE_D / 2 + over;
    const double slope = std::hypot(half, RIDGE_H * half / (HOUSE_D / 2));
    for (int side = 0; side < 2; ++side) {
        for (double s = 0; s < slope; s += step) {
            for (double x = x0 - over; x < x1 + over; x += step) {
                const double ss = s + rnd.range(0, step), xx = x + rnd.range(0, step);
                const double d = half * ss / slope;  // horizontal distance from the ridge
                const double y = (y0 + y1) / 2 + (side == 0 ? -d : d);
                const double z = z0 + RIDGE_H * (1 - d / (HOUSE_D / 2));
                const double tile = (static_cast<int>(ss / 0.35) % 2) ? 0.85 : 1.0;
                _add(out, xx, y, z, 170 * tile, 60 * tile, 45 * tile);
            }
        }
    }
    // Paved drive from the door to the front edge.
    const double pave = 0.12 / density;
    for (double y = 0; y < y0 - 0.2; y += pave) {
        for (double x = x0 + HOUSE_W / 2 - 2.0; x < x0 + HOUSE_W / 2 + 2.0; x += pave) {
            const double xx = x + rnd.range(0, pave), yy = y + rnd.range(0, pave);
            const double v =
                ((static_cast<int>(xx / 0.5) + static_cast<int>(yy / 0.5)) % 2) ? 125 : 140;
            _add(out, xx, yy, _ground(xx, yy) + 0.03, v, v, v * 1.05);
        }
    }
}

void _tree(std::vector<Point>& out, Random& rnd, double cx, double cy, double height) {
    const double z0 = _ground(cx, cy);
    const double trunk_r = 0.18 + 0.02 * height;
    const double area = density * density;
    for (int i = 0, n = static_cast<int>(2500 * area); i < n; ++i) {  // trunk
        const double a = rnd.range(0, 2 * PI), h = rnd.range(0, height * 0.55);
        _add(out, cx + trunk_r * std::cos(a), cy + trunk_r * std::sin(a), z0 + h, 95, 65, 40);
    }
    const double crown = height * 0.32;
    const double cz = z0 + height * 0.62;
    for (int i = 0, n = static_cast<int>(7000 * area); i < n;
         ++i) {  // crown: a slightly flattened, lumpy sphere shell
        const double u = rnd.range(-1, 1), a = rnd.range(0, 2 * PI);
        const double s = std::sqrt(1 - u * u);
        const double lump = 1.0 + 0.12 * std::sin(5 * a) * std::cos(4 * u) + rnd.range(-0.08, 0.02);
        const double r = crown * lump;
        const double light = 0.7 + 0.3 * (u + 1) / 2;
        // Drawn one by one: the order in which a call's arguments are evaluated is unspecified,
        // and the file must not depend on the compiler.
        const double red = 40 + rnd.range(0, 30);
        const double green = 110 + rnd.range(0, 50);
        _add(out, cx + r * s * std::cos(a), cy + r * s * std::sin(a), cz + 0.85 * r * u,
             red * light, green * light, 45 * light);
    }
}

bool _write_ply(const std::string& path, const std::vector<Point>& points) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    out << "ply\nformat binary_little_endian 1.0\ncomment overlay_renderer sample scene\n"
        << "element vertex " << points.size() << "\n"
        << "property float x\nproperty float y\nproperty float z\n"
        << "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    // In pieces, so that a large scene is not held twice.
    constexpr std::size_t PIECE = 1 << 20;
    std::vector<char> buf;
    buf.reserve(std::min(points.size(), PIECE) * 15);
    for (std::size_t first = 0; first < points.size(); first += PIECE) {
        buf.clear();
        for (std::size_t i = first; i < std::min(points.size(), first + PIECE); ++i) {
            const Point& p = points[i];
            for (const float v : {p.x, p.y, p.z}) {
                std::uint32_t u;
                std::memcpy(&u, &v, 4);
                for (int k = 0; k < 4; ++k) buf.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
            }
            buf.push_back(static_cast<char>(p.r));
            buf.push_back(static_cast<char>(p.g));
            buf.push_back(static_cast<char>(p.b));
        }
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    std::string output;
    double points_wanted = DEFAULT_POINTS;
    bool exact = false;  // --points given
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--points" && i + 1 < argc) {
            points_wanted = std::floor(std::strtod(argv[++i], nullptr));
            exact = true;
            if (!(points_wanted >= 1000)) {
                std::fprintf(stderr, "make_sample_cloud: --points needs a count of 1000 or more\n");
                return 2;
            }
        } else if (output.empty() && !arg.empty() && arg[0] != '-') {
            output = arg;
        } else {
            output.clear();
            break;
        }
    }
    if (output.empty()) {
        std::fprintf(stderr, "usage: make_sample_cloud [--points N] OUTPUT.ply\n");
        return 2;
    }
    // Surfaces scale with the square of the linear density. The scene's count only follows the
    // density roughly (rows of samples are rounded), so a scene asked for by count is made a
    // little larger and thinned.
    std::vector<Point> points;
    for (double margin = exact ? 1.02 : 1.0;; margin *= 1.02) {
        density = std::sqrt(points_wanted * margin / DEFAULT_POINTS);
        Random rnd(20240611);
        points.clear();
        points.reserve(static_cast<std::size_t>(points_wanted * margin * 1.2));
        _terrain(points, rnd);
        _house(points, rnd);
        const double trees[][3] = {{12, 14, 9}, {18, 62, 11}, {62, 18, 8},  {66, 58, 12},
                                   {8, 44, 10}, {52, 70, 9},  {72, 36, 10}, {24, 28, 7}};
        for (const auto& t : trees) _tree(points, rnd, t[0], t[1], t[2]);
        if (!exact || static_cast<double>(points.size()) >= points_wanted) break;
    }
    if (exact) {
        // Keep point i of m when floor((i + 1) n / m) steps up: exactly n, evenly spread.
        const auto n = static_cast<std::uint64_t>(points_wanted);
        const std::uint64_t m = points.size();
        std::size_t kept = 0;
        for (std::uint64_t i = 0; i < m; ++i)
            if ((i + 1) * n / m > i * n / m) points[kept++] = points[i];
        points.resize(kept);
        points.shrink_to_fit();
    }
    if (!_write_ply(output, points)) {
        std::fprintf(stderr, "make_sample_cloud: cannot write %s\n", output.c_str());
        return 1;
    }
    std::printf("make_sample_cloud: wrote %zu points to %s\n", points.size(), output.c_str());
    return 0;
}
