// The renderer's spine: the set-up in its fixed order, then one loop on the main thread until the
// host process ends, a quit datagram arrives or the context window is closed.
//
// Every loop step is a named member function, called in the order of one iteration in `run`.
// GL and GLFW through render/gl.h, which orders libepoxy before GLFW.
#include "render/gl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/camera_log.h"
#include "app/cli.h"
#include "app/overlay_renderer.h"
#include "app/pacing.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/parallel.h"
#include "cloud/cloud.h"
#include "control/occluder.h"
#include "control/reply.h"
#include "control/state.h"
#include "control/udp.h"
#include "host/host.h"
#include "host/overlay.h"
#include "host/platform.h"
#include "lod/copc_source.h"
#include "lod/lod_cache.h"
#include "lod/octree.h"
#include "present/layered_presenter.h"
#include "render/autosnap.h"
#include "render/edl.h"
#include "render/gl.h"
#include "render/lod.h"
#include "render/occluders.h"
#include "render/snap.h"
#include "render/transforms.h"

namespace ovr {
namespace {

using host::TransparencyMode;

double _wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double _mono_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void _sleep_seconds(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Runs `work` on a thread of its own while the calling thread runs `beside` (which must not
// throw), and returns once both are done; an exception that escapes `work` is rethrown here.
// `beside` begins once the thread has begun to run (under Wine a thread cannot begin while
// another loads a library, as `beside` may). When no thread can be started, `work` runs first on
// the calling thread.
template <class Work, class Beside>
void _run_beside(Work&& work, Beside&& beside) {
    std::exception_ptr error;
    std::promise<void> begun;
    std::thread worker;
    try {
        worker = std::thread([&] {
            begun.set_value();
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        work();
        beside();
        return;
    }
    begun.get_future().wait();
    beside();
    worker.join();
    if (error) std::rethrow_exception(error);
}

Options _parse_or_exit(const std::vector<std::string>& args) {
    auto parsed = parse_command_line(args, log_path().string());
    if (parsed.exit) {
        write_standard(stdout, parsed.exit->out);
        write_standard(stderr, parsed.exit->err);
        throw ExitRequest{parsed.exit->exit_code};
    }
    return *parsed.value;
}

// Positions and colours as separate contiguous arrays, the layout the GPU upload takes.
struct CloudBuffers {
    FloatArray positions;  // N x 3
    FloatArray colours;    // N x 3
    float radius = 1.0f;
    std::array<float, 3> lo{}, hi{};  // the positions' bounds, for the elevation ramp
    PointAttributes attributes;       // until uploaded
    unsigned deferred_fields = 0;     // fields the load left out (LoadedCloud::deferred_fields)
    std::size_t size() const { return positions.size() / 3; }
};

// --align-center, if given.
OptionalCenter _target_center(const Options& o) {
    if (o.align_center_given) return o.align_center;
    return std::nullopt;
}

// The bounds of N x 3 positions (N > 0), in parts of 128 Ki rows on the pool's threads: a
// scan of a whole budget is tens of milliseconds on one core, and a budget of 5M points makes
// enough parts for every thread.
std::pair<std::array<float, 3>, std::array<float, 3>> _bounds(const FloatArray& xyz) {
    constexpr std::size_t ROWS = std::size_t{1} << 17;
    const std::size_t n = xyz.size() / 3;
    const std::size_t parts = (n + ROWS - 1) / ROWS;
    std::vector<std::array<float, 6>> part_bounds(parts);
    run_parts(parts, 0, [&](std::size_t p) {
        const float* row = xyz.data() + p * ROWS * 3;
        const std::size_t rows = std::min(ROWS, n - p * ROWS);
        std::array<float, 6> m{row[0], row[1], row[2], row[0], row[1], row[2]};
        for (std::size_t i = 1; i < rows; ++i)
            for (int k = 0; k < 3; ++k) {
                m[k] = std::min(m[k], row[i * 3 + k]);
                m[3 + k] = std::max(m[3 + k], row[i * 3 + k]);
            }
        part_bounds[p] = m;
    });
    std::array<float, 3> lo{}, hi{};
    for (int k = 0; k < 3; ++k) {
        lo[k] = part_bounds[0][k];
        hi[k] = part_bounds[0][3 + k];
    }
    for (const auto& m : part_bounds)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], m[k]);
            hi[k] = std::max(hi[k], m[3 + k]);
        }
    return {lo, hi};
}

CloudBuffers _load_cloud(const Options& o) {
    // Loaded straight into the two arrays the upload takes.
    LoadedCloud loaded =
        load_point_cloud(o.cloud, o.max_points, _target_center(o), CloudLayout::separate);
    const std::size_t n = loaded.positions.size() / 3;
    CloudBuffers b;
    b.radius = loaded.radius;
    b.positions = std::move(loaded.positions);
    b.colours = std::move(loaded.colours);
    b.attributes = std::move(loaded.attributes);
    b.deferred_fields = loaded.deferred_fields;
    const std::array<float, 6> first_row =
        n ? std::array<float, 6>{b.positions[0], b.positions[1], b.positions[2],
                                 b.colours[0],   b.colours[1],   b.colours[2]}
          : std::array<float, 6>{};

    log(OVR_BUILD_TAG " positions shape=(" + std::to_string(n) + ", 3), colors shape=(" +
        std::to_string(n) + ", 3)");
    log("Cloud rows: " + std::to_string(n) + " x 6 float32, contiguous");
    if (n == 0) {
        log("First cloud vertex=NONE");
        log("Cloud min=NONE max=NONE");
        return b;
    }
    std::string first = "[";
    for (int k = 0; k < 6; ++k) first += (k ? ", " : "") + format_float32(first_row[k]);
    log("First cloud vertex=" + first + "]");
    const auto [lo, hi] = _bounds(b.positions);
    log("Cloud min=" + format_vec3(lo) + " max=" + format_vec3(hi));
    b.lo = lo;
    b.hi = hi;
    return b;
}

// The intensity and class a load left out (LoadedCloud::deferred_fields), read on a thread of
// their own once a colour mode first needs them. A read still running when this goes is
// cancelled.
class DeferredFieldsRead {
  public:
    DeferredFieldsRead(std::filesystem::path path, std::int64_t max_points)
        : thread_([this, path = std::move(path), max_points] {
              try {
                  fields_ = load_point_attributes(path, max_points, &cancel_);
              } catch (...) {
                  error_ = std::current_exception();
              }
              done_.store(true, std::memory_order_release);
          }) {}
    ~DeferredFieldsRead() {
        cancel_.store(true);
        thread_.join();
    }
    DeferredFieldsRead(const DeferredFieldsRead&) = delete;
    DeferredFieldsRead& operator=(const DeferredFieldsRead&) = delete;

    bool ready() const { return done_.load(std::memory_order_acquire); }
    double seconds() const { return _mono_now() - started_; }
    // Once ready: the fields, or the error that ended the read, rethrown.
    PointAttributes take() {
        if (error_) std::rethrow_exception(error_);
        return std::move(fields_);
    }

  private:
    const double started_ = _mono_now();
    std::atomic<bool> cancel_{false};
    std::atomic<bool> done_{false};
    PointAttributes fields_;
    std::exception_ptr error_;
    std::thread thread_;  // last: starts once the rest exists
};

// The log lines of a read of the fields a load or a hierarchy left out: begun for mode `want`,
// failed (within a catch block), done.
void _log_fields_reading(ColourMode want, ColourMode drawn) {
    log(
        fmt::format("Colour mode: reading the file's intensity and class values for {}; drawing {} "
                    "meanwhile",
                    colour_mode_name(want), colour_mode_name(drawn)));
}
void _log_fields_failed(ColourMode drawn) {
    log(
        fmt::format("Colour mode warning: the file's intensity and class values could not be read; "
                    "keeping {}",
                    colour_mode_name(drawn)));
    log(format_trace(std::current_exception()));
}
void _log_fields_ready(double seconds) {
    log(fmt::format("Colour mode: the file's intensity and class values are ready ({:.2f} s)",
                    seconds));
}

// The cache file's options from the command line.
LodCacheOptions _lod_cache_options(const Options& o) {
    LodCacheOptions c;
    c.memory_bytes = static_cast<std::size_t>(o.lod_memory_mib) << 20;
    if (!o.lod_cache.empty()) c.folder = std::filesystem::path(o.lod_cache);
    c.target_center = _target_center(o);
    return c;
}

// --lod-cache-only on a COPC file: --lod draws from the file's own hierarchy, so no cache is
// written; the hierarchy is read and checked and its points and nodes printed. Exits 1 with the
// reason when it cannot be used.
[[noreturn]] void _run_copc_cache_only(const Options& o) {
    CopcHierarchy h;
    try {
        h = read_copc_lod_hierarchy(o.cloud);
    } catch (const Error& e) {
        log(e.what());
        std::fprintf(stderr, "%s\n", e.what());
        throw ExitRequest{1};
    }
    log("LOD cache not needed: " + o.cloud +
        " is COPC and carries its own hierarchy; no cache written");
    std::fputs(fmt::format("points: {}\nnodes: {}\n", h.points, h.nodes.size()).c_str(), stdout);
    std::fflush(stdout);
    throw ExitRequest{0};
}

// --lod-cache-only: the cache verified (key and every node) or built, printed; no window, no host.
// Exits 1 with the reason when it cannot be written.
[[noreturn]] void _run_lod_cache_only(const Options& o) {
    if (copc_file(o.cloud)) _run_copc_cache_only(o);
    const LodCacheOptions options = _lod_cache_options(o);
    std::unique_ptr<LodCacheSource> cache;
    // "verified": it was there and passed; "built" here; "ready": built by another process.
    const char* what = "verified";
    try {
        cache = open_lod_cache(o.cloud, options, /*verify_nodes=*/true);
        if (!cache) {
            bool built = false;
            cache = open_or_build_lod_cache(o.cloud, options, &built);
            what = built ? "built" : "ready";
        }
    } catch (const LodCacheUnwritable& e) {
        log(e.what());
        std::fprintf(stderr, "%s\n", e.what());
        throw ExitRequest{1};
    }
    const std::string out =
        fmt::format("LOD cache {}: {}\npoints: {}\nnodes: {}\nbytes: {}\nbuild seconds: {:.3f}\n",
                    what, cache->path().string(), cache->points(), cache->nodes().size(),
                    cache->bytes(), cache->build_seconds());
    // The log already went to standard output; the summary is printed once, for scripts.
    log(fmt::format("LOD cache {}: {}", what, cache->path().string()));
    std::fputs(out.substr(out.find('\n') + 1).c_str(), stdout);
    std::fflush(stdout);
    throw ExitRequest{0};
}

// Every snap reply, the auto-snap leave miss included, goes out from a fresh UDP socket.
void _send_snap_reply(const SnapResult& result, const ReplyAddress& to) {
    send_datagram(to.ip, to.port, encode_snap_result(result));
}

// Everything besides the cloud itself that a frame's pixels depend on, for on-change redraw: a
// frame is drawn when this differs from the last drawn frame's.
struct FrameKey {
    std::int64_t view_revision = -1;  // every applied datagram that can change the frame
    std::int64_t occ_revision = -1;
    OverlayRect rect;
    int w = 0, h = 0;
    std::optional<OverlayCursor> disc;
    std::optional<std::array<float, 3>> ring;
    ColourMode colour = ColourMode::rgb;
    bool lod_ready = false;
    friend bool operator==(const FrameKey&, const FrameKey&) = default;
};

class Renderer {
  public:
    explicit Renderer(Options options)
        : opt_(std::move(options)),
          mode_(opt_.transparency_mode == "alpha" ? TransparencyMode::alpha
                                                  : TransparencyMode::layered),
          state_() {}

    void set_up();
    // Runs iterations until the loop ends; returns normally or throws.
    void run();
    // However the loop ended; `normal` adds the exit line and the window's destruction.
    void shut_down(bool normal);

  private:
    bool layered() const { return mode_ == TransparencyMode::layered; }

    // ---- iteration steps --------------------------------------------------------------------
    bool host_has_ended(double now);
    void log_camera_state(double now);
    void apply_occluder_packet(const Snapshot& snap);
    void update_placement(double now, const Snapshot& snap);
    OverlayRect desired_rect();
    void clear_recenter();
    void run_auto_snap(double now, Snapshot& snap);
    void frame_size(int& w, int& h) const;
    bool decide_frame(const Snapshot& snap, bool snap_frame, bool can_draw, int w, int h);
    FrameKey frame_key(const Snapshot& snap, int w, int h) const;
    void draw_frame(const Snapshot& snap, bool snap_frame, int w, int h);
    void present_frame(int w, int h);
    void clear_hidden_overlay(int w, int h);
    void draw_lod_cloud(const Snapshot& snap, int w, int h, const FrameMatrices& m,
                        const CloudStyle& style);
    void answer_lod_snap(const Snapshot& snap, int w, int h, const FrameMatrices& m);
    void update_colour_mode(const Snapshot& snap);
    void take_deferred_fields();
    void use_copc_fields(ColourMode want);
    CloudStyle cloud_style(const Snapshot& snap, const FrameMatrices& m) const;
    void log_lod_frame(const LodFrameStats& stats, const glm::mat4& clip_from_local);
    void take_lod_hierarchy();
    void use_lod_source(std::unique_ptr<LodSource> source);
    void check_lod_reads();
    void acquire_cloud();

    Options opt_;
    TransparencyMode mode_;
    State state_;
    // The two listeners; joined by shut_down (they notice `quit` within 0.5 s), so none of them
    // logs or touches the state once the renderer is gone.
    std::vector<std::thread> listeners_;
    LogRateLimit present_failures_{1, 1.0};
    LogRateLimit snap_failures_{3, 1.0};
    CloudBuffers cloud_;
    ContextWindow context_;
    CloudGpu cloud_gpu_;
    // With --lod, the cloud comes from here instead of cloud_ and cloud_gpu_ once lod_ready_:
    // the cache file's hierarchy (or the one built in memory), its loader and the GPU cache.
    std::unique_ptr<LodBackgroundSource> lod_load_;
    double lod_started_ = 0.0;
    bool lod_ready_ = false;
    bool lod_copc_ = false;      // the source is a COPC file's own hierarchy
    CopcPlacement copc_placed_;  // how its points are placed, for opening it again with fields
    std::unique_ptr<LodSource> lod_source_;
    std::unique_ptr<LodNodeLoader> lod_loader_;
    LodGpuCache lod_gpu_;
    bool lod_gpu_created_ = false;
    glm::mat4 lod_last_view_{0.0f};
    bool lod_view_changed_ = false;
    double lod_last_log_ = 0.0;
    SnapFramebuffer snap_fb_;
    EdlPass edl_;  // made with the first frame that asks for it
    // The colour mode drawn: the last one asked for that the cloud can show.
    ColourMode colour_ = ColourMode::rgb;
    std::int64_t colour_requests_seen_ = 0;
    // What the drawn cloud carries for the intensity and classification modes.
    bool has_intensity_ = false, has_class_ = false;
    std::array<float, 2> intensity_range_{0.0f, 1.0f};
    // Fields the load left out, read when a mode first asks for them; the mode waits meanwhile.
    unsigned deferred_fields_ = 0;
    std::unique_ptr<DeferredFieldsRead> fields_read_;
    std::optional<ColourMode> waiting_colour_;
    OccluderChunkStore occluders_;
    AutoSnapGpu auto_snap_gpu_;
    platform::WindowHandle host_main_ = 0;
    platform::ProcessHandle host_process_ = 0;
    host::OverlayWindows windows_;
    std::unique_ptr<LayeredPresenter> presenter_;

    // Loop variables.
    OverlayRect last_rect_;
    double last_place_ = 0.0;
    bool last_place_failed_ = false;
    double last_parent_check_ = 0.0;
    double last_camera_log_ = 0.0;
    double last_present_clock_ = 0.0;
    std::int64_t last_present_camera_seq_ = -1;
    std::int64_t last_present_occ_revision_ = -1;
    OccluderLoopVars occ_vars_;  // occ_revision_uploaded, first_occ_draw
    AutoSnapVars auto_snap_vars_;
    SnapVisual snap_visual_;
    std::string last_derivation_warning_;
    bool hidden_frame_shown_ = false;
    // On-change redraw: what the last drawn frame showed, and the frames still owed after a
    // change (the layered presenter shows each frame one present late, so a change is drawn
    // twice there); with --lod, whether the last frame still lacked nodes.
    FrameKey last_frame_key_;
    int frames_owed_ = 0;
    bool lod_filling_ = false;
    bool keep_alive_only_ = false;  // this iteration presents the last frame again
};

// The cloud, before any window exists: the hierarchy of a COPC file or of a valid cache file
// with --lod, otherwise the cloud loaded and thinned to the budget.
void Renderer::acquire_cloud() {
    // With --lod the cloud first loads as it would without it, thinned to the budget, so that it
    // shows as soon as it would without --lod; every point is loaded again and the hierarchy built
    // in the background meanwhile, and replaces the thinned cloud once it is ready.
    // A valid cache file of the hierarchy is drawn from at once instead: only its node table
    // and its top node are read before the first frame. A COPC file carries a hierarchy of its
    // own, drawn from at once, its points placed and coloured as a load of every point would
    // (decided from the file's header and root node): no load, no cache file, no build.
    if (opt_.lod && copc_file(opt_.cloud)) {
        CopcPlacement& placed = copc_placed_;
        // The layers of the intensity and the class are decoded from the start only when the
        // start mode shows them; otherwise once a mode first asks for them.
        const bool fields = state_.colour_mode == ColourMode::intensity ||
                            state_.colour_mode == ColourMode::classification;
        auto source = with_context("set-up: open the COPC hierarchy", [&] {
            return open_copc_lod_source(opt_.cloud, _target_center(opt_),
                                        OctreeParams{}.node_capacity, placed, fields);
        });
        if (source) {
            log(fmt::format("LOD: drawing from the file's COPC hierarchy ({} nodes): no build",
                            format_count(static_cast<std::int64_t>(source->nodes().size()))));
            cloud_.radius = placed.radius;
            cloud_.lo = placed.lo;
            cloud_.hi = placed.hi;
            use_lod_source(std::move(source));
            lod_copc_ = true;
        }
    }
    if (opt_.lod && !lod_ready_) {
        auto cache = with_context("set-up: open the hierarchy's cache file", [&] {
            return open_lod_cache(opt_.cloud, _lod_cache_options(opt_));
        });
        if (cache) {
            log(fmt::format("LOD cache {}: {} points, {} nodes; drawing from it",
                            cache->path().string(),
                            format_count(static_cast<std::int64_t>(cache->points())),
                            format_count(static_cast<std::int64_t>(cache->nodes().size()))));
            cloud_.radius = cache->radius();
            // The elevation ramp's default range: the root's cube, a little larger than the
            // points' bounds, which only the thinned load would have found.
            const LodNode& root = cache->nodes().front();
            for (int k = 0; k < 3; ++k) {
                cloud_.lo[k] = root.lo[k];
                cloud_.hi[k] = root.lo[k] + root.size;
            }
            use_lod_source(std::move(cache));
        }
    }
    if (!lod_ready_) {
        Options first_load = opt_;
        if (opt_.lod && first_load.max_points == 0) first_load.max_points = Options{}.max_points;
        cloud_ = with_context("set-up: load the point cloud " + opt_.cloud,
                              [&] { return _load_cloud(first_load); });
    }
    if (opt_.lod && !lod_ready_) {
        lod_started_ = _mono_now();
        lod_load_ = std::make_unique<LodBackgroundSource>(opt_.cloud, _lod_cache_options(opt_));
        log(fmt::format("LOD: drawing {} points until the hierarchy over every point is built",
                        format_count(static_cast<std::int64_t>(cloud_.size()))));
    }
}

void Renderer::set_up() {
    // Before the listeners start, so that a settings datagram overrides --point-size and never
    // the other way round.
    state_.point_size = opt_.point_size;
    state_.edl.on = opt_.edl;
    if (opt_.colour != colour_mode_name(ColourMode::rgb)) {
        state_.colour_mode = colour_mode_from_name(opt_.colour).value_or(ColourMode::rgb);
        state_.colour_requests = 1;
    }

    // The cloud before any window exists: a file that cannot be read ends the process with its
    // own error before anything appears on the desktop. It is acquired on a thread of its own
    // while this thread starts GLFW, which must start on the main thread and under Wine takes
    // 50 ms and more (mostly in loading its input libraries; with no display it is refused only
    // at the end). The start logs nothing and makes no visible window; its outcome is reported at
    // the context window, after the load's own lines, so the log reads as it would were the two
    // made one after the other. While a library loads, no thread of the process can begin, so
    // this thread first makes the load's helper threads ready: enough for a step on every thread
    // a step takes, beside a part that allocates the output.
    _run_beside([this] { acquire_cloud(); },
                [] {
                    ready_helpers(thread_count());
                    start_glfw();
                });

    // The hidden context window: every GPU object below needs its context current.
    context_ = with_context("set-up: create the GL context window", [&] {
        return create_context_window(opt_.transparency_mode,
                                     [](GLFWwindow* w) { return platform::native_handle(w); });
    });
    windows_ = {mode_, context_.handle, context_.window};

    // Transparency, styles and the zero-alpha priming while the window is still hidden, so that
    // the first image it can ever show is click-through and fully transparent.
    if (!layered()) host::apply_native_transparency(context_.handle, "after-create");
    with_context("set-up: style the context window",
                 [&] { host::style_context_window(context_.handle, mode_); });
    if (!layered()) host::apply_native_transparency(context_.handle, "after-style");
    prime_zero_alpha(context_.window);

    // The GPU side is complete before the host is touched: a failure here leaves the host's
    // windows as they were.
    with_context("set-up: build the GPU objects", [&] {
        cloud_gpu_ = upload_cloud(cloud_.positions, cloud_.colours);
        upload_cloud_fields(cloud_gpu_, cloud_.attributes.intensity,
                            cloud_.attributes.classification);
        // A hierarchy drawn from at once (a cache file, a COPC file's own) said what it carries.
        if (!lod_ready_) {
            has_intensity_ = !cloud_.attributes.intensity.empty();
            has_class_ = !cloud_.attributes.classification.empty();
            intensity_range_ = intensity_stretch(cloud_.attributes.intensity);
        }
        // With --lod the loaded cloud is drawn only until the hierarchy is; a COPC file's
        // hierarchy leaves its fields out until a mode asks for them.
        if (lod_copc_)
            deferred_fields_ =
                lod_source_->fields() != 0 ? 0 : FIELD_INTENSITY | FIELD_CLASSIFICATION;
        else
            deferred_fields_ = opt_.lod ? 0 : cloud_.deferred_fields;
        // The colours live on the GPU from here on; the positions stay for picking.
        cloud_.colours = {};
        cloud_.attributes = {};
        cloud_.positions.shrink_to_fit();
        occluders_.create();
        auto_snap_gpu_.create();
        if (lod_ready_) {
            lod_gpu_.create(OctreeParams{}.node_capacity, lod_gpu_cache_bytes(opt_.max_points));
            lod_gpu_created_ = true;
        }
        snap_fb_.create();
        set_default_gl_state();
    });

    // The host's main window, which owns the overlay, and the watch on its process; either
    // missing is fatal.
    const auto pid = static_cast<std::uint32_t>(opt_.sketchup_pid);
    auto main_window = opt_.sketchup_pid > 0 && opt_.sketchup_pid <= 0xFFFFFFFFll
                           ? host::find_main_window(pid)
                           : std::nullopt;
    if (!main_window)
        throw Error("SketchUp window not found for PID " + std::to_string(opt_.sketchup_pid));
    host_main_ = *main_window;
    log("SketchUp HWND=" + std::to_string(host_main_));
    host_process_ = host::open_process_watch(pid);
    if (host_process_ == 0)
        throw Error("Unable to open SketchUp process PID " + std::to_string(opt_.sketchup_pid) +
                    " for lifetime monitoring");
    log("SketchUp process watch active for PID=" + std::to_string(opt_.sketchup_pid));

    // Attached before the first placement: in layered mode this makes the window it moves.
    windows_.hwnd = host::attach_overlay(mode_, context_.handle, host_main_);

    // Placed before anything is shown, so the overlay appears where it belongs (fatal on error).
    last_rect_ = with_context("set-up: first overlay placement", [&] {
        return host::place(desired_rect(), windows_, [this] { clear_recenter(); });
    });

    // Presenter (layered) or show (alpha) once the rectangle is known.
    if (layered()) {
        presenter_ = with_context("set-up: create the layered presenter", [&] {
            return std::make_unique<LayeredPresenter>(windows_.hwnd);
        });
        log(OVR_BUILD_TAG
            " layered presenter active: OpenGL FBO -> async double-PBO -> BGRA DIB -> "
            "UpdateLayeredWindow");
        log("Hidden GLFW context retained; visible surface is pure Win32 layered window");
    } else {
        host::apply_native_transparency(context_.handle, "before-show");
        glfwShowWindow(context_.window);
    }
    log("Overlay shown - " OVR_BUILD_TAG " passive native snap mode");

    // The listeners last: whatever they write into the state finds everything it drives ready.
    listeners_.emplace_back([port = opt_.port, &s = state_] { udp_loop(port, s); });
    listeners_.emplace_back(
        [port = opt_.occluder_port, &s = state_] { occluder_tcp_loop(port, s); });
    log(OVR_BUILD_TAG ": PASSIVE snap; hidden from taskbar; exits with SketchUp PID");
}

bool Renderer::host_has_ended(double now) {
    if (now - last_parent_check_ < 0.25) return false;
    last_parent_check_ = now;
    if (host::process_is_alive(host_process_)) return false;
    log("SketchUp PID " + std::to_string(opt_.sketchup_pid) + " terminated -> closing renderer");
    return true;
}

void Renderer::log_camera_state(double now) {
    if (now - last_camera_log_ <= 5.0) return;
    std::int64_t count;
    std::optional<Json> camera;
    {
        std::lock_guard lock(state_.lock);
        count = state_.camera_count;
        camera = state_.camera;
    }
    log(camera_log_line(count, camera));
    last_camera_log_ = now;
}

void Renderer::apply_occluder_packet(const Snapshot& snap) {
    ovr::apply_occluder_packet(occluders_, *snap.occluder_packet, snap.occluder_revision,
                               occ_vars_);
}

void Renderer::update_placement(double now, const Snapshot& snap) {
    // A pending re-centre is retried in every iteration, but not after a failure: a placement that
    // keeps failing then repeats at the normal 0.08 s rate instead of flooding the log.
    const bool recenter_now = snap.recenter && !last_place_failed_;
    if (!recenter_now && now - last_place_ <= 0.08) return;
    try {
        OverlayRect rect = desired_rect();
        if (snap.recenter || rect != last_rect_)
            last_rect_ = host::place(rect, windows_, [this] { clear_recenter(); });
        last_place_failed_ = false;
    } catch (...) {
        log("place warning: " + error_message(std::current_exception()));
        last_place_failed_ = true;
    }
    last_place_ = now;
}

// The overlay rectangle for the live host windows. The margins and the viewport size are copied
// under the state's lock; the window calls are made after it is released.
OverlayRect Renderer::desired_rect() {
    Margins margins;
    ViewportSize viewport;
    {
        std::lock_guard hold(state_.lock);
        margins = state_.margins;
        if (state_.host_camera) viewport = state_.host_camera->viewport;
    }
    return host::desired_overlay_rect(host_main_, margins, viewport);
}

void Renderer::clear_recenter() {
    std::lock_guard hold(state_.lock);
    state_.recenter = false;
}

void Renderer::run_auto_snap(double now, Snapshot& snap) {
    AutoSnapInput input;
    input.auto_snap = snap.auto_snap;
    input.request_pending = snap.snap.has_value();
    input.reply_port = snap.auto_snap_reply_port;
    input.radius_px = snap.auto_snap_radius;
    input.camera_seq = snap.last_camera_seq;
    snap.snap = run_auto_snap_tracker(now, input, last_rect_, auto_snap_vars_, snap_visual_,
                                      platform::cursor_pos, _send_snap_reply);
}

void Renderer::frame_size(int& w, int& h) const {
    if (layered()) {
        w = std::max(last_rect_.w, 1);
        h = std::max(last_rect_.h, 1);
    } else {
        glfwGetFramebufferSize(context_.window, &w, &h);
    }
}

FrameKey Renderer::frame_key(const Snapshot& snap, int w, int h) const {
    FrameKey k;
    k.view_revision = snap.view_revision;
    k.occ_revision = occ_vars_.occ_revision_uploaded;
    k.rect = last_rect_;
    k.w = w;
    k.h = h;
    if (snap.auto_snap) {
        k.disc = auto_snap_vars_.last_auto_cursor;
        k.ring = snap_visual_.point;
    }
    k.colour = colour_;
    k.lod_ready = lod_ready_;
    return k;
}

bool Renderer::decide_frame(const Snapshot& snap, bool snap_frame, bool can_draw, int w, int h) {
    PacingInput in;
    in.snap_frame = snap_frame;
    in.can_draw = can_draw;
    in.content_changed = snap.last_camera_seq != last_present_camera_seq_ ||
                         occ_vars_.occ_revision_uploaded != last_present_occ_revision_;
    if (opt_.redraw == "on-change") {
        in.on_change = true;
        const FrameKey key = frame_key(snap, w, h);
        if (key != last_frame_key_) frames_owed_ = layered() ? 2 : 1;
        last_frame_key_ = key;
        in.needs_frame = frames_owed_ > 0 || lod_filling_;
    }
    in.elapsed = _mono_now() - last_present_clock_;
    if (double wait = pre_sleep_seconds(in); wait > 0) {
        _sleep_seconds(wait);
        in.elapsed = _mono_now() - last_present_clock_;
    }
    const bool due = frame_due(in);
    // A keep-alive frame with nothing changed shows the frame the snap framebuffer still holds
    // again: drawing the cloud anew would give the same pixels at the cost of a whole frame.
    keep_alive_only_ = due && in.on_change && !in.needs_frame && !snap_frame && layered() &&
                       last_present_clock_ > 0;
    if (due && can_draw && frames_owed_ > 0) --frames_owed_;
    return due;
}

void Renderer::draw_frame(const Snapshot& snap, bool snap_frame, int w, int h) {
    FrameMatrices m = derive_frame_matrices(snap.camera, cloud_.radius, w, h, snap.transform);
    const std::string warning = format_derivation_warning(m.problems);
    if (warning != last_derivation_warning_) {
        if (!warning.empty()) log(warning);
        last_derivation_warning_ = warning;
    }
    const CloudStyle style = cloud_style(snap, m);
    // With eye-dome lighting the host geometry and the cloud go to its own framebuffer first; its
    // pass then fills the frame target with what they would have drawn there, shaded.
    if (snap.edl.on) {
        if (!edl_.created()) edl_.create();
        edl_.begin(snap_frame, w, h);
    }
    if (occluders_.total_occ_vertices() > 0) draw_occluder_depth(occluders_, m.mvp, occ_vars_);
    if (lod_ready_) {
        draw_lod_cloud(snap, w, h, m, style);
    } else {
        set_cloud_style(cloud_gpu_.program, style);
        draw_cloud(cloud_gpu_, m.mvp, m.model, static_cast<float>(snap.point_size));
    }
    if (snap.edl.on)
        edl_.finish(layered() || snap_frame ? snap_fb_.snap_fbo : 0, snap_frame, w, h, snap.edl);
    if (snap_frame) {
        if (lod_ready_) {
            answer_lod_snap(snap, w, h, m);
        } else {
            answer_snap_request(*snap.snap, snap_fb_, layered(), w, h, cloud_.positions, m.model,
                                snap_visual_, _send_snap_reply, snap_failures_, _mono_now());
        }
    }
    draw_hole_and_marker(auto_snap_gpu_, w, h, m.mvp, snap.auto_snap,
                         auto_snap_vars_.last_auto_cursor, snap_visual_);
}

// The hierarchy to draw from, with a loader of its own; its top node is read at once, so that the
// next frame draws it.
void Renderer::use_lod_source(std::unique_ptr<LodSource> source) {
    lod_loader_.reset();
    lod_source_ = std::move(source);
    // Half the memory limit for nodes on their way to the GPU and for picks; the node table and
    // the loader threads' reads take the rest.
    lod_loader_ = std::make_unique<LodNodeLoader>(
        *lod_source_, static_cast<std::size_t>(opt_.lod_memory_mib) << 19);
    lod_loader_->read_now(0);
    if (lod_gpu_created_) lod_gpu_.forget();
    lod_ready_ = true;
    has_intensity_ = (lod_source_->fields() & LOD_INTENSITY) != 0;
    has_class_ = (lod_source_->fields() & LOD_CLASSIFICATION) != 0;
    if (has_intensity_) {
        // The intensity stretch from the top of the hierarchy (an even sample of the cloud), up
        // to about 100,000 points, nodes taken breadth first.
        std::vector<std::uint16_t> sample;
        std::vector<std::int32_t> queue{0};
        for (std::size_t at = 0; at < queue.size() && sample.size() < 100000; ++at) {
            const auto points = lod_loader_->read_now(queue[at]);
            sample.insert(sample.end(), points->intensity.begin(), points->intensity.end());
            for (std::int32_t c :
                 lod_source_->nodes()[static_cast<std::size_t>(queue[at])].children)
                if (c >= 0) queue.push_back(c);
        }
        intensity_range_ = intensity_stretch(sample);
    }
    if ((colour_ == ColourMode::intensity && !has_intensity_) ||
        (colour_ == ColourMode::classification && !has_class_)) {
        log(fmt::format("Colour mode warning: the hierarchy has no {} values; drawing rgb",
                        colour_mode_name(colour_)));
        colour_ = ColourMode::rgb;
    }
}

// A node that cannot be read means the cache file is damaged: it is rebuilt in the background
// while what the GPU holds stays drawn.
void Renderer::check_lod_reads() {
    if (!lod_loader_ || lod_load_) return;
    const std::optional<std::string> error = lod_loader_->take_error();
    if (!error) return;
    // A COPC file is the user's own: its unreadable node stays undrawn, the rest is drawn.
    if (lod_copc_) {
        log("LOD: a node of the COPC hierarchy could not be read: " + *error);
        return;
    }
    log(fmt::format("LOD cache {}: rebuilding because {}", lod_source_->name(), *error));
    remove_file(lod_source_->name());
    lod_started_ = _mono_now();
    lod_load_ = std::make_unique<LodBackgroundSource>(opt_.cloud, _lod_cache_options(opt_));
}

// The cloud program's aids for this frame: the clip box, the colour mode with the elevation
// range (the cloud's z range placed in the world, or the one asked for) and the view-depth row
// eye-dome lighting reads.
CloudStyle Renderer::cloud_style(const Snapshot& snap, const FrameMatrices& m) const {
    CloudStyle style;
    style.clip = snap.clip;
    style.colour = colour_;
    if (colour_ == ColourMode::elevation) {
        if (snap.colour_range) {
            style.elevation_range = {static_cast<float>((*snap.colour_range)[0]),
                                     static_cast<float>((*snap.colour_range)[1])};
        } else {
            float z0 = INFINITY, z1 = -INFINITY;
            for (int corner = 0; corner < 8; ++corner) {
                const glm::vec4 p =
                    m.model * glm::vec4(corner & 1 ? cloud_.hi[0] : cloud_.lo[0],
                                        corner & 2 ? cloud_.hi[1] : cloud_.lo[1],
                                        corner & 4 ? cloud_.hi[2] : cloud_.lo[2], 1.0f);
                z0 = std::min(z0, p.z);
                z1 = std::max(z1, p.z);
            }
            style.elevation_range = {z0, z1};
        }
    }
    style.intensity_range = intensity_range_;
    if (snap.edl.on) style.depth_row = edl_depth_row(m.view);
    return style;
}

// A colour mode asked for is drawn when the cloud has what it shows; otherwise one warning, and
// the mode drawn stays. Values the load left out are read first, in the background: the mode
// drawn stays until they are there.
void Renderer::update_colour_mode(const Snapshot& snap) {
    if (snap.colour_requests == colour_requests_seen_) return;
    colour_requests_seen_ = snap.colour_requests;
    const ColourMode want = snap.colour_mode;
    const bool can = (want != ColourMode::intensity || has_intensity_) &&
                     (want != ColourMode::classification || has_class_);
    if (can) {
        colour_ = want;
        waiting_colour_.reset();
        return;
    }
    const unsigned needs = want == ColourMode::intensity ? FIELD_INTENSITY : FIELD_CLASSIFICATION;
    if ((deferred_fields_ & needs) && lod_copc_) {
        use_copc_fields(want);
        return;
    }
    if (deferred_fields_ & needs) {
        waiting_colour_ = want;
        if (!fields_read_) {
            _log_fields_reading(want, colour_);
            fields_read_ = std::make_unique<DeferredFieldsRead>(opt_.cloud, opt_.max_points);
        }
        return;
    }
    log(fmt::format("Colour mode warning: the cloud has no {} values; keeping {}",
                    colour_mode_name(want), colour_mode_name(colour_)));
}

// A COPC file's hierarchy opened again, decoding the intensity and the class this time: the
// nodes are read again as they are drawn, and `want` is drawn once the source has its values.
void Renderer::use_copc_fields(ColourMode want) {
    _log_fields_reading(want, colour_);
    const double started = _mono_now();
    deferred_fields_ = 0;
    try {
        auto source = open_copc_lod_source(opt_.cloud, copc_placed_.placement, copc_placed_.radius,
                                           OctreeParams{}.node_capacity, true);
        if (!source) throw Error("the file's COPC hierarchy cannot be opened again");
        use_lod_source(std::move(source));
    } catch (...) {
        _log_fields_failed(colour_);
        return;
    }
    _log_fields_ready(_mono_now() - started);
    colour_ = want;
}

// Once the background read of the fields the load left out is done: they go to the GPU, and the
// mode that waited for them is drawn. Should the read fail, the mode drawn stays.
void Renderer::take_deferred_fields() {
    if (!fields_read_ || !fields_read_->ready()) return;
    const double seconds = fields_read_->seconds();
    deferred_fields_ = 0;
    const std::optional<ColourMode> want = waiting_colour_;
    waiting_colour_.reset();
    try {
        const PointAttributes fields = fields_read_->take();
        fields_read_.reset();
        upload_cloud_fields(cloud_gpu_, fields.intensity, fields.classification);
        has_intensity_ = !fields.intensity.empty();
        has_class_ = !fields.classification.empty();
        if (has_intensity_) intensity_range_ = intensity_stretch(fields.intensity);
    } catch (...) {
        fields_read_.reset();
        _log_fields_failed(colour_);
        return;
    }
    _log_fields_ready(seconds);
    if (!want) return;
    if ((*want == ColourMode::intensity && has_intensity_) ||
        (*want == ColourMode::classification && has_class_)) {
        colour_ = *want;
        return;
    }
    log(fmt::format("Colour mode warning: the cloud has no {} values; keeping {}",
                    colour_mode_name(*want), colour_mode_name(colour_)));
}

// Once the background load is done: the hierarchy replaces the thinned cloud, on the GPU and for
// picking. Should its load fail, the thinned cloud stays.
void Renderer::take_lod_hierarchy() {
    check_lod_reads();
    if (!lod_load_ || !lod_load_->ready()) return;
    const bool had_source = lod_ready_;
    try {
        std::unique_ptr<LodSource> source = lod_load_->take();
        lod_load_.reset();
        if (!lod_gpu_created_) {
            with_context("LOD: build the GPU cache", [&] {
                lod_gpu_.create(OctreeParams{}.node_capacity, lod_gpu_cache_bytes(opt_.max_points));
            });
            lod_gpu_created_ = true;
        }
        use_lod_source(std::move(source));
    } catch (...) {
        lod_load_.reset();
        log("LOD: the hierarchy could not be built; staying with the thinned cloud");
        log(format_trace(std::current_exception()));
        return;
    }
    if (had_source) {
        log(fmt::format(
            "LOD: drawing from the rebuilt hierarchy {:.2f} s after its rebuild started",
            _mono_now() - lod_started_));
        return;
    }
    glDeleteBuffers(1, &cloud_gpu_.position_buffer);
    glDeleteBuffers(1, &cloud_gpu_.colour_buffer);
    glDeleteBuffers(1, &cloud_gpu_.intensity_buffer);
    glDeleteBuffers(1, &cloud_gpu_.class_buffer);
    glDeleteVertexArrays(1, &cloud_gpu_.vao);
    glDeleteProgram(cloud_gpu_.program);
    cloud_gpu_ = {};
    cloud_.positions = {};
    cloud_.radius = lod_source_->radius();
    log(fmt::format("LOD: full detail {:.2f} s after the thinned cloud; drawing from the hierarchy",
                    _mono_now() - lod_started_));
}

// The nodes this view needs, as far as the GPU cache has them.
void Renderer::draw_lod_cloud(const Snapshot& snap, int w, int h, const FrameMatrices& m,
                              const CloudStyle& style) {
    const glm::mat4 clip_from_local = m.mvp * m.model;
    const float point_size = std::max(1.0f, static_cast<float>(snap.point_size));
    const std::optional<LodClip> clip =
        snap.clip ? std::optional<LodClip>(LodClip{*snap.clip, m.model}) : std::nullopt;
    const LodSelection selection =
        select_lod_nodes(lod_source_->nodes(), clip_from_local, w, h, opt_.max_points,
                         point_size * LOD_SPACING_PER_POINT_SIZE, clip ? &*clip : nullptr);
    const LodFrameStats stats = lod_gpu_.update(*lod_loader_, selection, LOD_UPLOAD_PER_FRAME);
    lod_filling_ = stats.points_uploaded > 0 || stats.nodes_drawn < stats.nodes_selected;
    set_cloud_style(lod_gpu_.program(), style);
    lod_gpu_.draw(m.mvp, m.model, static_cast<float>(snap.point_size));
    log_lod_frame(stats, clip_from_local);
}

// A pick maps its id back to the point and refines it from the full-resolution points of that
// point's node (inside the clip box, when there is one).
void Renderer::answer_lod_snap(const Snapshot& snap, int w, int h, const FrameMatrices& m) {
    const glm::mat4 clip_from_local = m.mvp * m.model;
    const std::optional<LodClip> clip =
        snap.clip ? std::optional<LodClip>(LodClip{*snap.clip, m.model}) : std::nullopt;
    const PointResolver resolve = [&](std::uint32_t id,
                                      const PickWindow& win) -> std::optional<ResolvedPoint> {
        const std::optional<std::uint32_t> k = lod_gpu_.point_of_id(lod_source_->nodes(), id);
        if (!k) return std::nullopt;
        try {
            const std::uint32_t best =
                refine_lod_hit(*lod_loader_, *k, clip_from_local, w, h, win.px + 0.5, win.py + 0.5,
                               win.radius, clip ? &*clip : nullptr);
            const LodPoint p = lod_point(*lod_loader_, best);
            return ResolvedPoint{p.position, p.index};
        } catch (const Error& e) {
            // A node that fails its check answers no pick; the cache is rebuilt.
            log(std::string("LOD: pick failed: ") + e.what());
            return std::nullopt;
        }
    };
    answer_snap_request(*snap.snap, snap_fb_, layered(), w, h, resolve, m.model, snap_visual_,
                        _send_snap_reply, snap_failures_, _mono_now());
}

// At most once a second, and only while the view changes or the cache is still filling in.
void Renderer::log_lod_frame(const LodFrameStats& stats, const glm::mat4& clip_from_local) {
    if (clip_from_local != lod_last_view_ || stats.points_uploaded > 0) lod_view_changed_ = true;
    lod_last_view_ = clip_from_local;
    const double now = _mono_now();
    if (!lod_view_changed_ || now - lod_last_log_ < 1.0) return;
    log(
        fmt::format("LOD frame: {} points drawn from {} of {} selected nodes; {} nodes resident "
                    "({} slots)",
                    format_count(static_cast<std::int64_t>(stats.points_drawn)), stats.nodes_drawn,
                    stats.nodes_selected, stats.nodes_resident, lod_gpu_.slots()));
    lod_view_changed_ = false;
    lod_last_log_ = now;
}

void Renderer::present_frame(int w, int h) {
    if (!layered()) {
        glfwSwapBuffers(context_.window);
        return;
    }
    try {
        glBindFramebuffer(GL_FRAMEBUFFER, snap_fb_.snap_fbo);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        presenter_->present(last_rect_.x, last_rect_.y, w, h);
    } catch (...) {
        // A failure that repeats every frame is logged once a second with a count.
        if (present_failures_.admit("Layered presentation failure", _mono_now())) {
            log("Layered presentation failure");
            log(format_trace(std::current_exception()));
        }
    }
}

void Renderer::clear_hidden_overlay(int w, int h) {
    // While hidden the overlay must not keep showing the cloud: present a fully transparent frame
    // once, then idle. The layered presenter shows each frame one present late, so it gets the
    // empty frame twice.
    if (hidden_frame_shown_ || w <= 0 || h <= 0) return;
    for (int i = 0; i < (layered() ? 2 : 1); ++i) {
        setup_frame_target(snap_fb_, layered(), false, w, h);
        present_frame(w, h);
    }
    hidden_frame_shown_ = true;
}

void Renderer::run() {
    while (!glfwWindowShouldClose(context_.window)) {
        glfwPollEvents();
        if (state_.quit.load()) break;
        const double now = _wall_now();
        if (host_has_ended(now)) break;
        log_camera_state(now);
        // The count of failures held back is logged once they stop, not only at the next one.
        present_failures_.flush(_mono_now());
        snap_failures_.flush(_mono_now());
        // One snapshot per iteration: every step below works from the same state.
        Snapshot snap = take_snapshot(state_);
        // Occluders first, so that this iteration's depth pass already hides points behind them.
        if (snap.occluder_packet) apply_occluder_packet(snap);
        // Placement before the tracker, which maps the cursor through the overlay rectangle, and
        // before the frame size, which in layered mode is that rectangle's.
        update_placement(now, snap);
        // A pick from a datagram wins over an automatic one in the same iteration.
        if (!snap.snap && snap.auto_snap) run_auto_snap(now, snap);
        int w = 0, h = 0;
        frame_size(w, h);
        const bool can_draw = snap.visible && w > 0 && h > 0;
        const bool snap_frame = snap.snap.has_value() && can_draw;
        if (!snap.visible) {
            clear_hidden_overlay(w, h);
            _sleep_seconds(IDLE_SLEEP_S);
            continue;
        }
        hidden_frame_shown_ = false;
        take_lod_hierarchy();
        take_deferred_fields();
        update_colour_mode(snap);
        // Pacing decides first; the frame target is bound and cleared only for a frame that is
        // drawn: nothing reads it otherwise, and clearing it in every idle 1 ms iteration only
        // burns CPU.
        const bool due = decide_frame(snap, snap_frame, can_draw, w, h);
        if (can_draw && due) {
            if (!keep_alive_only_) {
                setup_frame_target(snap_fb_, layered(), snap_frame, w, h);
                draw_frame(snap, snap_frame, w, h);
            }
            present_frame(w, h);
            last_present_clock_ = _mono_now();
            last_present_camera_seq_ = snap.last_camera_seq;
            last_present_occ_revision_ = occ_vars_.occ_revision_uploaded;
        } else {
            // A read of the fields a mode waits for ends without news: poll until it has.
            const bool idle =
                opt_.redraw == "on-change" && frames_owed_ == 0 && !lod_filling_ && !fields_read_;
            if (idle) {
                wait_for_news(state_, snap.news,
                              snap.auto_snap ? ON_CHANGE_CURSOR_WAIT_S : ON_CHANGE_IDLE_WAIT_S);
            } else {
                _sleep_seconds(IDLE_SLEEP_S);
            }
        }
    }
}

void Renderer::shut_down(bool normal) {
    state_.quit.store(true);  // the listeners stop within their time-outs
    lod_load_.reset();        // stops a build still running
    fields_read_.reset();     // and a read of the fields
    lod_loader_.reset();
    for (std::thread& t : listeners_) t.join();
    listeners_.clear();
    present_failures_.flush(std::numeric_limits<double>::infinity());
    snap_failures_.flush(std::numeric_limits<double>::infinity());
    if (presenter_) {
        try {
            presenter_->close();
        } catch (...) {
        }
        presenter_.reset();
    }
    if (layered() && windows_.hwnd != 0 && windows_.hwnd != context_.handle) {
        try {
            platform::destroy_window(windows_.hwnd);
        } catch (...) {
        }
    }
    try {
        host::close_process_watch(host_process_);
    } catch (...) {
    }
    if (!normal) return;
    log("Renderer exiting");
    if (context_.window) glfwDestroyWindow(context_.window);
    glfwTerminate();
}

}  // namespace

void renderer_main(const std::vector<std::string>& args) {
    const Options options = _parse_or_exit(args);
    if (options.lod_cache_only) _run_lod_cache_only(options);
    log("Transparency mode requested: " + options.transparency_mode);
    Renderer renderer(options);
    try {
        renderer.set_up();
        with_context("main loop", [&] { renderer.run(); });
    } catch (...) {
        renderer.shut_down(false);
        throw;
    }
    renderer.shut_down(true);
}

}  // namespace ovr
