// Whole-renderer figures, measured on live processes (needs an X display):
//  - presented frame rate for a tiny, a 100 000 and a 1 000 000 point cloud at 1280 x 720 in the
//    default mode, from the renderer's own statistics line; the tiny cloud shows the idle cap (at
//    most 60 frames a second);
//  - the snap_pick -> snap_result round trip (median and 99th percentile) on the 100 000 point
//    cloud, beside the renderer's frame time measured in the same run;
//  - a 1 000 000 triangle OCR2 reset: from the first byte sent until the renderer has uploaded it,
//    beside a plain loopback TCP transfer of the same bytes in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "tests/e2e/session.h"

using namespace ovr::e2e;
using Clock = std::chrono::steady_clock;

namespace {

void write_binary_ply(const std::filesystem::path& path, std::size_t n) {
    std::ofstream out(path, std::ios::binary);
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << n
        << "\nproperty float x\nproperty float y\nproperty float z\n"
           "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-20.0f, 20.0f);
    std::vector<char> rec(15);
    for (std::size_t i = 0; i < n; ++i) {
        float xyz[3] = {u(rng), u(rng), u(rng) * 0.2f};
        std::memcpy(rec.data(), xyz, 12);
        rec[12] = static_cast<char>(i & 0xFF);
        rec[13] = static_cast<char>(200);
        rec[14] = static_cast<char>((i >> 8) & 0xFF);
        out.write(rec.data(), 15);
    }
}

std::string camera(int vpw, int vph) {
    return R"({"type": "camera", "seq": 1, "camera": {"eye": [0, -45, 35], "target": [0, 0, 0], )"
           R"("up": [0, 0, 1], "fov": 50, "vpwidth": )" +
           std::to_string(vpw) + R"(, "vpheight": )" + std::to_string(vph) + "}}";
}

struct Stats {
    double fps = 0, mapcopy = 0, ulw = 0;
};

// The last statistics line once at least `lines` have been logged.
std::optional<Stats> wait_stats(RendererProcess& r, int lines, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    static const std::regex re(R"(fps=([0-9.]+); avg_mapcopy=([0-9.]+)ms; avg_ULW=([0-9.]+)ms)");
    while (Clock::now() < end) {
        const std::string out = r.output();
        std::vector<Stats> all;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), re);
             it != std::sregex_iterator(); ++it)
            all.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3])});
        if (static_cast<int>(all.size()) >= lines) return all.back();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

template <class T>
void put(std::string& s, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    s.append(b, sizeof(T));
}

// An OCR2 of `triangles` triangles in chunks of 10 000.
std::string big_reset(std::size_t triangles) {
    const std::size_t per_chunk = 10000, chunks = triangles / per_chunk;
    std::string payload;
    put<std::uint32_t>(payload, static_cast<std::uint32_t>(chunks));
    for (std::size_t c = 0; c < chunks; ++c) {
        put<std::uint64_t>(payload, c + 1);
        put<std::uint32_t>(payload, static_cast<std::uint32_t>(per_chunk * 9));
        for (std::size_t t = 0; t < per_chunk; ++t) {
            const float x = static_cast<float>(c) * 0.1f - 5.0f, y = static_cast<float>(t) * 1e-3f;
            const float tri[9] = {x, y, -30, x + 0.05f, y, -30, x, y + 0.001f, -30};
            for (float f : tri) put<float>(payload, f);
        }
    }
    std::string m = "OCR2";
    put<std::uint32_t>(m, static_cast<std::uint32_t>(payload.size()));
    return m + payload;
}

// Plain loopback transfer of the same bytes to a reader that takes 1 MiB at a time.
double plain_transfer_seconds(const std::string& bytes) {
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(srv, 1);
    socklen_t len = sizeof a;
    getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread reader([srv] {
        int c = accept(srv, nullptr, nullptr);
        std::vector<char> sink;
        std::vector<char> buf(1 << 20);
        for (ssize_t n; (n = recv(c, buf.data(), buf.size(), 0)) > 0;)
            sink.insert(sink.end(), buf.data(), buf.data() + n);
        close(c);
    });
    const auto t0 = Clock::now();
    send_tcp(ntohs(a.sin_port), bytes);
    reader.join();
    close(srv);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
    if (!have_display()) {
        std::printf("bench_renderer: needs an X display (run it under scripts/with-display)\n");
        return 1;
    }
    const auto dir = scratch_dir("bench_renderer");
    HostSimulator sim(dir, {"--geometry", "1400x900+0+0", "--viewport", "1280x720+60+100"});
    if (sim.pid == 0) return 1;

    struct Case {
        const char* name;
        std::size_t points;
        int vpw = 1280, vph = 720;
    };
    double frame_ms_100k = 0;
    // The idle case uses a small overlay (a viewport size that matches no child window), so that
    // frames are cheap and the 60 fps cap, not the software renderer, sets the rate.
    for (const Case& c : {Case{"tiny cloud, idle, 200x150", 1000, 200, 150},
                          Case{"100 000 points", 100000}, Case{"1 000 000 points", 1000000}}) {
        const auto cloud = dir / ("cloud_" + std::to_string(c.points) + ".ply");
        write_binary_ply(cloud, c.points);
        RendererProcess r(dir, cloud, sim.pid, {"--max-points", "0"});
        if (!r.started) {
            std::printf("renderer did not start:\n%s\n", r.output().c_str());
            return 1;
        }
        UdpPeer peer;
        peer.send_to(r.port, camera(c.vpw, c.vph));
        // The first line is logged at the first frame; the third covers a whole 5 s interval at the
        // viewport size.
        auto stats = wait_stats(r, 3, 30);
        if (!stats) {
            std::printf("%s: no statistics line\n", c.name);
            continue;
        }
        std::printf(
            "%-28s presented %.1f fps at %dx%d (avg map+copy %.2f ms, avg update %.2f ms)\n",
            c.name, stats->fps, c.vpw, c.vph, stats->mapcopy, stats->ulw);
        if (c.points == 1000)
            std::printf("%-28s idle cap: %s (at most 60 fps)\n", "",
                        stats->fps <= 60.5 ? "held" : "EXCEEDED");
        if (c.points == 100000) {
            frame_ms_100k = 1000.0 / std::max(stats->fps, 1e-6);
            std::vector<double> rtt;
            for (int i = 0; i < 200; ++i) {
                const std::string req = R"({"type": "snap_pick", "request_id": )" +
                                        std::to_string(i) +
                                        R"(, "x": 640, "y": 360, "radius_px": 12})";
                const auto t0 = Clock::now();
                peer.send_to(r.port, req);
                if (!peer.receive(5)) continue;
                rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            if (!rtt.empty())
                std::printf(
                    "%-28s pick round trip over %zu picks: median %.2f ms, p99 %.2f ms; "
                    "frame time %.2f ms; median/frame %.2f\n",
                    "", rtt.size(), percentile(rtt, 0.5), percentile(rtt, 0.99), frame_ms_100k,
                    percentile(rtt, 0.5) / frame_ms_100k);
        }
        if (c.points == 1000) {
            const std::string msg = big_reset(1000000);
            const double plain = plain_transfer_seconds(msg);
            const auto t0 = Clock::now();
            send_tcp(r.occluder_port, msg);
            r.wait_for("Occluder GPU RESET applied: 100 chunks; total=1,000,000 triangles", 120);
            const double uploaded = std::chrono::duration<double>(Clock::now() - t0).count();
            std::printf(
                "%-28s 1M-triangle OCR2 (%.1f MB): uploaded after %.3f s; plain loopback "
                "transfer %.3f s; ratio %.2f (target <= 3)\n",
                "occluders", static_cast<double>(msg.size()) / 1e6, uploaded, plain,
                uploaded / plain);
        }
        peer.send_to(r.port, R"({"type": "quit"})");
        r.process().wait_exit(10);
    }
    sim.command("exit");
    return 0;
}
