// Control datagrams decoded and applied to State without sockets, the member conversion rules,
// the model transform record and the main loop's snapshot.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/convert.h"
#include "control/decode.h"
#include "control/state.h"
#include "control/udp.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"

namespace ovr {
namespace {

// The source port given for the datagrams in these tests. A pick without a usable reply_port is
// answered on it, so it has to differ from the 17896 used in the reply port table, or a fallback
// could not be told from a port that was read.
constexpr int kSenderPort = 40001;

// Applies one datagram as if it came from the local machine. The choice of reader is left to the
// default, and an Error from a bad datagram passes through to the caller.
void send(State& s, std::string_view text) {
    apply_datagram(s, test::bytes_of(text), "127.0.0.1", kSenderPort);
}

// Throws Error on malformed text, so a typing mistake in an expected value shows as a failing
// test, not as an empty value.
Json parse(std::string_view text) {
    return Json::parse(text);
}

// Every field a datagram can touch, for "nothing else changed" comparisons.
struct Fields {
    // Empty when there is no camera, which a null or a missing camera member also leads to.
    std::optional<Json> camera;
    bool visible;
    double point_size;
    ModelTransform transform;
    Margins margins;
    bool quit, recenter;
    std::int64_t camera_count;
    // Records just whether a pick is waiting, not which one. A test that cares about the contents
    // has to compare State::pending_snap itself, as the test of the two readers does.
    bool has_snap;
    bool auto_snap;
    std::int64_t reply_port;
    double radius;
    std::int64_t last_seq;
    EdlSettings edl;
    std::optional<ClipBox> clip;
    ColourMode colour;
    std::int64_t colour_requests;
    ColourRange colour_range;
    // Member by member, so doubles follow the floating point rules: a NaN in point_size or radius
    // makes two copies of the same state unequal. Rows compared through Fields must not leave NaN
    // there.
    bool operator==(const Fields&) const = default;
};
// Copies under the state's lock, so the values belong to one moment. The list is positional and
// must follow the declaration order of Fields: quit and recenter are both bool, and swapping them
// would compile without a warning. view_revision is not among the fields, so a change of that
// number alone does not show in a comparison.
Fields fields(State& s) {
    std::lock_guard g(s.lock);
    return {s.camera,
            s.visible,
            s.point_size,
            s.transform,
            s.margins,
            s.quit.load(),
            s.recenter,
            s.camera_count,
            s.pending_snap.has_value(),
            s.auto_snap,
            s.auto_snap_reply_port,
            s.auto_snap_radius,
            s.last_camera_seq,
            s.edl,
            s.clip,
            s.colour_mode,
            s.colour_requests,
            s.colour_range};
}

// One table row: the datagrams go in order into the same fresh State, and check looks at what is
// left after the last one.
struct Case {
    const char* name;
    std::vector<std::string> datagrams;
    // A std::function and not a plain function pointer, because some rows capture the untouched
    // field values to compare with.
    std::function<void(State&)> check;
};

// One State is carried through all the steps, so each expectation also depends on what the earlier
// datagrams left behind; the order of the steps matters.
TEST(ApplyDatagram, VisualAidsAndTheirDefaults) {
    State s;
    // Taken before the first datagram because the end of the test expects exactly twelve more:
    // five for edl and point size, four for clip, three for colour. Adding or removing a step
    // means changing that number.
    const std::int64_t revision = s.view_revision;
    send(s, R"({"type":"settings","edl":true})");
    EXPECT_EQ(s.edl,
              (EdlSettings{true, EdlSettings::DEFAULT_STRENGTH, EdlSettings::DEFAULT_RADIUS}));
    // An object switches the effect on without a flag of its own, and the radius it does not name
    // has the default value.
    send(s, R"({"type":"settings","edl":{"strength":2.5}})");
    EXPECT_EQ(s.edl, (EdlSettings{true, 2.5, EdlSettings::DEFAULT_RADIUS}));
    // Strength 0 is a legal value and not another way to say off: on stays true. The radius comes
    // as a string and is converted to 3.0.
    send(s, R"({"type":"settings","edl":{"strength":0,"radius":"3"}})");
    EXPECT_EQ(s.edl, (EdlSettings{true, 0.0, 3.0}));
    send(s, R"({"type":"settings","edl":false})");
    EXPECT_FALSE(s.edl.on);
    send(s, R"({"type":"settings","point_size":3})");  // edl untouched
    EXPECT_FALSE(s.edl.on);

    send(s, R"({"type":"clip","box":{"min":[-1,-2,-3],"max":[1,2,3]}})");
    ASSERT_TRUE(s.clip);
    EXPECT_EQ(s.clip->min, (std::array<double, 3>{-1, -2, -3}));
    EXPECT_EQ(s.clip->max, (std::array<double, 3>{1, 2, 3}));
    // A horizontal slice: nulls leave sides unbounded; a flat box (min == max) is allowed.
    send(s, R"({"type":"clip","box":{"min":[null,null,1.5],"max":[null,null,1.5]}})");
    ASSERT_TRUE(s.clip);
    // The nulls for x and y leave those axes open even at 1e30, and z = 1.5 lies on both limits at
    // once, so the limits themselves count as inside. The next line shows that 1.6 is already out.
    EXPECT_TRUE(s.clip->contains(-1e30, 1e30, 1.5));
    EXPECT_FALSE(s.clip->contains(0, 0, 1.6));
    // A null in place of the whole min array opens the lower side of all three axes, so a point
    // far below the upper corner is inside.
    send(s, R"({"type":"clip","box":{"min":null,"max":[0,0,0]}})");
    EXPECT_TRUE(s.clip->contains(-1e30, -1e30, -1e30));
    // An explicit null removes the box. Leaving the member out is an error instead, which the
    // table of bad datagrams covers.
    send(s, R"({"type":"clip","box":null})");
    EXPECT_FALSE(s.clip);

    send(s, R"({"type":"settings","colour":"elevation","colour_range":[0,12.5]})");
    EXPECT_EQ(s.colour_mode, ColourMode::elevation);
    EXPECT_EQ(s.colour_range, (ColourRange{{0.0, 12.5}}));
    send(s, R"({"type":"settings","colour":"elevation"})");  // asked again: counted again
    EXPECT_EQ(s.colour_requests, 2);
    // A null range clears the stored one, so the 0 to 12.5 sent with the elevation mode does not
    // carry over to the classes.
    send(s, R"({"type":"settings","colour":"classification","colour_range":null})");
    EXPECT_EQ(s.colour_mode, ColourMode::classification);
    EXPECT_FALSE(s.colour_range);
    EXPECT_EQ(s.colour_requests, 3);
    // Every applied datagram above counts as a change of the view.
    EXPECT_EQ(s.view_revision, revision + 12);
}

TEST(ApplyDatagram, TableOfDatagramsAndTheStateTheyLeave) {
    // The fields of a State that has received nothing. Rows that expect no change, or a single
    // one, compare against this, so they keep holding when a default in State changes.
    const Fields initial = [] {
        State s;
        return fields(s);
    }();
    // Two rows capture the initial fields by reference, so that object has to be declared before
    // this table and outlive it.
    const std::vector<Case> cases = {
        {"camera sequence 5, 3, 5: the 3 is counted but dropped, an equal number is accepted",
         {R"({"type":"camera","seq":5,"camera":{"eye":[5,0,0]}})",
          R"({"type":"camera","seq":3,"camera":{"eye":[3,0,0]},"visible":false})",
          R"({"type":"camera","seq":5,"camera":{"eye":[55,0,0]}})"},
         [](State& s) {
             // The count goes up for each camera datagram that arrives, the dropped one included,
             // while the number and the camera come from accepted ones: 5 is taken, 3 is older and
             // refused, the second 5 replaces the first.
             EXPECT_EQ(s.camera_count, 3);
             EXPECT_EQ(s.last_camera_seq, 5);
             EXPECT_EQ(s.camera, parse(R"({"eye":[55,0,0]})"));
             // The dropped datagram asked for visible = false. That the cloud is still visible
             // shows that a late datagram is dropped whole, not just its camera.
             EXPECT_TRUE(s.visible);
         }},
        {"a camera without seq after seq 7 is dropped",
         {R"({"type":"camera","seq":7,"camera":{"fov":30}})",
          R"({"type":"camera","camera":{"fov":60}})"},
         [](State& s) {
             EXPECT_EQ(s.camera_count, 2);
             // Still the camera sent with number 7: once a numbered camera has been accepted, one
             // without a number cannot replace it.
             EXPECT_EQ(s.camera, parse(R"({"fov":30})"));
         }},
        {"unnumbered cameras always get through; null and missing camera mean none",
         {R"({"type":"camera","camera":{"fov":30}})",
          R"({"type":"camera","seq":null,"camera":null})"},
         [](State& s) {
             // The first datagram stores a camera and the second clears it, so an empty field here
             // also shows that the unnumbered datagram with a null seq was applied.
             EXPECT_FALSE(s.camera.has_value());
             EXPECT_EQ(s.camera_count, 2);
         }},
        {"seq as fraction (cut toward zero) and as a digit string",
         {R"({"type":"camera","seq":7.9})", R"({"type":"camera","seq":"12"})",
          R"({"type":"camera","seq":-3.7})"},
         [](State& s) {
             // 7.9 is cut to 7, then "12" is read as 12, and -3.7 becomes -3, which is below 12
             // and so dropped. It still raises the count to 3.
             EXPECT_EQ(s.last_camera_seq, 12);
             EXPECT_EQ(s.camera_count, 3);
         }},
        {"camera carries visibility, point size and transform only where present",
         {R"({"type":"camera","visible":0,"point_size":"3.5","transform":{"tx":1}})",
          R"({"type":"camera","camera":{"fov":10}})"},
         [](State& s) {
             // A number 0 counts as false. The second datagram names neither visibility, point
             // size nor transform, so these values must outlast it.
             EXPECT_FALSE(s.visible);
             EXPECT_EQ(s.point_size, 3.5);
             // Keys the transform does not name take their defaults, which is 0 for the shifts and
             // turns but 1.0 for the scale.
             EXPECT_EQ(s.transform, (ModelTransform{1.0, 0, 0, 0, 0, 0, 1.0, {}}));
         }},
        {"visible counts by JSON truth",
         {R"({"type":"settings","visible":[]})"},
         [](State& s) { EXPECT_FALSE(s.visible); }},
        {"visible counts by JSON truth (a non-empty string is true)",
         {R"({"type":"settings","visible":false})", R"({"type":"settings","visible":"no"})"},
         [](State& s) { EXPECT_TRUE(s.visible); }},
        {"settings with only snap_radius changes nothing else",
         {R"({"type":"settings","snap_radius":4})"},
         [&initial](State& s) {
             // Starts from the untouched fields and alters the one expected to move, so the
             // comparison fails on any other compared field that changes as well.
             Fields expect = initial;
             expect.radius = 4.0;
             EXPECT_EQ(fields(s), expect);
         }},
        {"settings: every member, in string and fraction forms",
         {R"({"type":"settings","point_size":"  5e-1 ","auto_snap":1,"snap_reply_port":"17000","snap_radius":"7.25"})",
          R"({"type":"settings","snap_reply_port":18000.99})"},
         [](State& s) {
             // Blanks around a number in a string are accepted, so "  5e-1 " gives 0.5. The second
             // datagram repeats just the reply port, and 18000.99 is cut to 18000 while the rest
             // stays.
             EXPECT_EQ(s.point_size, 0.5);
             EXPECT_TRUE(s.auto_snap);
             EXPECT_EQ(s.auto_snap_reply_port, 18000);
             EXPECT_EQ(s.auto_snap_radius, 7.25);
         }},
        {"NaN and Infinity tokens are numbers; a repeated member counts with its last value",
         {R"({"type":"settings","point_size":NaN,"snap_radius":1,"snap_radius":Infinity})"},
         [](State& s) {
             // Checked with isnan because NaN is unequal even to itself. Members that are drawn
             // from settings take such values as they come, unlike the members of a pick.
             EXPECT_TRUE(std::isnan(s.point_size));
             EXPECT_TRUE(std::isinf(s.auto_snap_radius));
         }},
        {"transform objects replace the stored one whole; a datagram without one keeps it",
         {R"({"type":"transform","transform":{"tx":1,"ry":2}})",
          R"({"type":"transform","transform":{"scale":3}})", R"({"type":"transform"})"},
         [](State& s) {
             // tx and ry are back at 0 because the second object replaced the first and was not
             // merged into it. The third datagram has no transform and leaves the scale of 3
             // alone.
             EXPECT_EQ(s.transform, (ModelTransform{0, 0, 0, 0, 0, 0, 3.0, {}}));
         }},
        {"margins replace whole and ask for a re-centre",
         {R"({"type":"margins","margins":{"left":5,"top":6.7,"right":"7","bottom":-8}})"},
         [](State& s) {
             // Each side follows the integer rules: 6.7 is cut to 6, the string "7" is read as 7,
             // and a negative side is allowed. The last member is the problem text, empty here.
             EXPECT_EQ(s.margins, (Margins{5, 6, 7, -8, ""}));
             EXPECT_TRUE(s.recenter);
         }},
        {"incomplete margins are kept with their problem, which fails the placement",
         {R"({"type":"margins","margins":{"left":5,"top":6}})"},
         [](State& s) {
             // Both right and bottom are absent, and the text names just the first of them. The
             // datagram itself is accepted: the problem travels with the margins instead of being
             // thrown.
             EXPECT_EQ(s.margins.problem, "margins has no 'right'");
             EXPECT_TRUE(s.recenter);
         }},
        {"margins without the member still ask for a re-centre",
         {R"({"type":"margins"})"},
         [](State& s) {
             // Nothing was sent to replace the stored margins, so they keep their default value;
             // the request to re-centre does not depend on the member.
             EXPECT_EQ(s.margins, Margins{});
             EXPECT_TRUE(s.recenter);
         }},
        {"recenter", {R"({"type":"recenter"})"}, [](State& s) { EXPECT_TRUE(s.recenter); }},
        {"quit", {R"({"type":"quit"})"}, [](State& s) { EXPECT_TRUE(s.quit.load()); }},
        {"snap_proxy_ready, unknown, missing and non-string types are ignored",
         {R"({"type":"snap_proxy_ready","target_view_x":1,"target_view_y":2})",
          R"({"type":"warp","visible":false})", R"({"visible":false})",
          R"({"type":5,"visible":false})", R"({"type":"Quit"})"},
         [&initial](State& s) { EXPECT_EQ(fields(s), initial); }},
    };
    // A fresh State per row keeps sequence numbers and settings of one row from reaching the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State s;
        for (const auto& d : c.datagrams) {
            SCOPED_TRACE(d);
            // Datagrams of unknown type are ignored quietly, so they must not throw either. The
            // check does not stop the row on failure, so the later datagrams and the state are
            // still looked at.
            EXPECT_NO_THROW(send(s, d));
        }
        c.check(s);
    }
}

// The reply port follows two steps: a member that is absent or counts as false falls back to the
// sender's port, and anything else is converted to an integer.
TEST(ApplyDatagram, SnapPickDecodesItsMembersAndChoosesTheReplyPort) {
    struct PortCase {
        const char* reply_port;  // JSON text of the member, or nullptr for absent
        std::int64_t expected;
    };
    // The first five rows are the fallbacks. In the others the number, its string form and the
    // fraction 17896.9 all come to 17896.
    const PortCase ports[] = {{nullptr, kSenderPort}, {"0", kSenderPort},     {"null", kSenderPort},
                              {"\"\"", kSenderPort},  {"false", kSenderPort}, {"17896", 17896},
                              {"\"17896\"", 17896},   {"17896.9", 17896}};
    for (const auto& p : ports) {
        SCOPED_TRACE(p.reply_port ? p.reply_port : "(absent)");
        State s;
        // The JSON object is left open here so that the reply port can be appended before the
        // closing brace; with a null pointer in the table the member is left out altogether.
        std::string d = R"({"type":"snap_pick","request_id":"9","x":10.5,"y":null,"extra":1)";
        if (p.reply_port) d += std::string(R"(,"reply_port":)") + p.reply_port;
        d += "}";
        // Called directly and not through the helper, because the sender's address differs from
        // the usual one and must show up unchanged in the request.
        apply_datagram(s, test::bytes_of(d), "127.0.0.9", kSenderPort);
        // Stops the test when there is no request, since the lines below read through the
        // optional.
        ASSERT_TRUE(s.pending_snap.has_value());
        EXPECT_EQ(s.pending_snap->_reply_port, p.expected);
        EXPECT_EQ(s.pending_snap->_sender_ip, "127.0.0.9");
        EXPECT_EQ(s.pending_snap->request_id, 9);
        EXPECT_EQ(s.pending_snap->x, 10.5);
        EXPECT_EQ(s.pending_snap->y, 0.0);  // present but null: kept, and the pick will fail on it
        EXPECT_EQ(s.pending_snap->problem, "member 'y' is not a number: null");
        EXPECT_EQ(s.pending_snap->radius_px, 12.0);
    }
}

// Decodes a pick without a State, so the request can be examined directly. Unusable members come
// back in its problem text and not as an exception.
SnapRequest decode_pick(std::string_view text) {
    return decode_snap_request(Json::parse(text), "127.0.0.1", kSenderPort);
}

TEST(SnapRequest, ReadsMembersWithDefaultsAndConversions) {
    struct PickCase {
        const char* request;
        std::int64_t id;
        double x, y, r;
    };
    const PickCase cases[] = {
        {R"({})", 0, 0, 0, 12.0},
        {R"({"request_id": 7, "x": 10.5, "y": -3, "radius_px": 4})", 7, 10.5, -3, 4},
        {R"({"request_id": "42", "x": "12", "y": " 3.5 ", "radius_px": "+9"})", 42, 12, 3.5, 9},
        {R"({"request_id": 3.9})", 3, 0, 0, 12},
        {R"({"request_id": -3.9})", -3, 0, 0, 12},
        {R"({"request_id": 9007199254740993})", 9007199254740993, 0, 0, 12},
    };
    for (const PickCase& c : cases) {
        const SnapRequest v = decode_pick(c.request);
        EXPECT_EQ(v.problem, "") << c.request;
        // 9007199254740993 is 2^53 + 1, which a double cannot hold: an id that passed through a
        // double would come back as 9007199254740992. Whole numbers therefore have to stay
        // integers from the text to the request.
        EXPECT_EQ(v.request_id, c.id) << c.request;
        EXPECT_EQ(v.x, c.x) << c.request;
        EXPECT_EQ(v.y, c.y) << c.request;
        // Compared exactly, which is sound because the values in the table have exact binary
        // forms. A radius that was not sent is 12.
        EXPECT_EQ(v.radius_px, c.r) << c.request;
    }
}

TEST(SnapRequest, UnusableMembersAreKeptAsTheRequestsProblem) {
    // A fraction is cut when it is a JSON number but refused inside a string, so "1.5" is here
    // while 3.9 is in the table of good ids. 1e300 is refused because no 64-bit integer can hold
    // it.
    for (const char* bad : {
             R"({"x": null})",
             R"({"y": "left"})",
             R"({"radius_px": [1]})",
             R"({"x": NaN})",
             R"({"y": Infinity})",
             R"({"x": true})",
             R"({"request_id": null})",
             R"({"request_id": "1.5"})",
             R"({"request_id": "12abc"})",
             R"({"request_id": 1e300})",
             R"({"request_id": NaN})",
         }) {
        // Any text will do here; the wording is checked below for the cases where it matters.
        EXPECT_NE(decode_pick(bad).problem, "") << bad;
    }
    // The first member in the pick's reading order is the one named.
    EXPECT_EQ(decode_pick(R"({"request_id": null, "x": NaN, "radius_px": "wide"})").problem,
              "member 'radius_px' is not a number: \"wide\"");
    // NaN is read as a number, so it passes the conversion and is refused by the check for finite
    // values, with words of its own.
    EXPECT_EQ(decode_pick(R"({"x": NaN})").problem, "member 'x' is not a finite number: nan");
}

// Each datagram has to be refused as a whole: the fields are copied before and after, and a member
// applied ahead of the bad one would show as a difference.
TEST(ApplyDatagram, BadDatagramsThrowAndChangeNothing) {
    struct Bad {
        // A std::string and not a C string, because one row ends in a NUL byte that has to reach
        // the decoder: the 15 characters of the quit message plus the NUL make the length of 16.
        std::string datagram;
        // A part of the expected message, enough to show which rule refused the datagram without
        // tying the test to the full wording.
        const char* message_part;
    };
    const std::vector<Bad> bad = {
        {"{\"type\":\"quit\",\"x\":\"\xff\"}", "invalid UTF-8"},
        {"{\"type\":\"quit\"", "invalid JSON"},
        {std::string("{\"type\":\"quit\"}\0", 16), "invalid JSON"},
        {"", "invalid JSON"},
        {R"([{"type":"quit"}])", "not a JSON object"},
        {R"("quit")", "not a JSON object"},
        // All or nothing: the valid members before the bad one are not applied either.
        {R"({"type":"camera","seq":9,"camera":{"fov":1},"visible":false,"point_size":[1]})",
         "'point_size'"},
        {R"({"type":"camera","camera":5})", "'camera' is not an object"},
        {R"({"type":"camera","camera":{},"transform":null})", "'transform' is not an object"},
        {R"({"type":"camera","seq":"7a"})", "'seq' is not an integer"},
        {R"({"type":"camera","seq":1e300})", "'seq'"},
        {R"({"type":"camera","seq":NaN})", "'seq'"},
        {R"({"type":"settings","visible":false,"point_size":true})",
         "'point_size' is not a number: true"},
        {R"({"type":"settings","auto_snap":true,"snap_reply_port":"1.5"})", "'snap_reply_port'"},
        {R"({"type":"settings","snap_radius":"wide"})", "'snap_radius'"},
        {R"({"type":"transform","transform":[1,2]})", "'transform' is not an object"},
        {R"({"type":"margins","margins":"0 100 0 0"})", "'margins' is not an object"},
        {R"({"type":"snap_pick","reply_port":"abc"})", "'reply_port' is not an integer"},
        {R"({"type":"clip"})", "no member 'box'"},
        {R"({"type":"clip","box":[0,0,0]})", "'box' is not an object"},
        {R"({"type":"clip","box":{"min":[0,0,0]}})", "has no 'max'"},
        {R"({"type":"clip","box":{"min":[0,0],"max":[1,1,1]}})", "'min' is not three"},
        {R"({"type":"clip","box":{"min":[0,0,0],"max":[1,"x",1]}})", "'max' is not a number"},
        {R"({"type":"clip","box":{"min":[0,NaN,0],"max":[1,1,1]}})", "'min' is not a finite"},
        {R"({"type":"clip","box":{"min":[0,0,0],"max":[1,Infinity,1]}})", "'max' is not a finite"},
        {R"({"type":"clip","box":{"min":[0,0,2],"max":[1,1,1]}})", "min above max"},
        {R"({"type":"settings","edl":{"strength":-1}})", "'strength' is outside"},
        {R"({"type":"settings","edl":{"radius":0.5}})", "'radius' is outside"},
        {R"({"type":"settings","edl":{"radius":"wide"}})", "'radius' is not a number"},
        {R"({"type":"settings","colour":"height"})", "'colour' is not one of"},
        {R"({"type":"settings","colour":1})", "'colour' is not one of"},
        {R"({"type":"settings","colour_range":[5,5]})", "lo below hi"},
        {R"({"type":"settings","colour_range":[0,1,2]})", "is not [lo, hi]"},
        {R"({"type":"settings","auto_snap":true,"colour_range":[0,NaN]})", "'colour_range'"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.datagram);
        State s;
        const Fields before = fields(s);
        try {
            send(s, b.datagram);
            // Reached when the datagram was accepted. The failure is recorded and the comparison
            // of the fields still runs.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message_part), std::string::npos) << e.what();
        }
        // Also checked when an error was thrown as expected, since throwing after half of the
        // members had been stored would be just as wrong.
        EXPECT_EQ(fields(s), before);
    }
}

// The listener reads plain JSON with its own fast reader and everything else with RapidJSON: the
// two must not be told apart by value, state or error. `plain` says which reader takes the text,
// so that ordinary datagrams falling back to the slow path would show here too.
TEST(ApplyDatagram, FastReaderAndRapidJsonGiveTheSameValueStateAndError) {
    struct ReaderCase {
        std::string text;
        bool plain;
    };
    // The accepted rows are compared through Fields as well, so none of them may store NaN: the
    // row with a NaN has an unknown type and never gets that far.
    const std::vector<ReaderCase> cases = {
        {R"({"type": "camera", "seq": 7, "camera": {"eye": [61.96327436929834, 42.1, 40.0], )"
         R"("target": [0, 0, 0], "up": [0, 0, 1], "perspective": true, "fov": 35.0, )"
         R"("fov_is_height": false, "vpwidth": 960, "vpheight": 640}, "visible": null})",
         true},
        {R"({"type":"snap_pick","request_id":12,"x":100.5,"y":"7","radius_px":12,"reply_port":0})",
         true},
        {R"({"type":"settings","auto_snap":true,"point_size":3,"point_size":-0.0,"snap_radius":1E+2})",
         true},
        {R"({"type":"camera","camera":{"fov":20,"eye":[1,2,3],"fov":30,"ortho_height":0.5e-3}})",
         true},
        {R"({"type":"margins","margins":{"left":1,"top":2,"right":3,"bottom":4}})", true},
        {R"({"type":"transform","transform":{"tx":1e-400,"scale":-9223372036854775808}})", true},
        {R"({"type":"camera","seq":9223372036854775808})", true},  // beyond int64: a double
        {" \t\r\n{\"type\":\"recenter\",\"x\":[[],{}]} \n", true},
        {"[1, 2, 3]", true},
        {R"("quit")", true},
        {"-12", true},
        // Left to RapidJSON: escapes, non-ASCII, NaN and Infinity, numbers too big, deep nesting.
        {R"({"type":"snap_pick","request_id":"\u0031"})", false},
        {"{\"type\":\"settings\",\"name\":\"\xc3\xa9\"}", false},
        {R"({"type":"settings","snap_radius":-Infinity})", false},
        {R"({"type":"unknown","v":NaN})", false},
        {R"({"type":"settings","point_size":1e400})", false},
        {R"({"type":"settings","point_size":0e2080})", false},  // refused by RapidJSON itself
        {R"({"type":"settings","point_size":1.5e301})", false},
        {"{\"seq\":" + std::string(310, '9') + "}", false},
        {std::string(40, '[') + std::string(40, ']'), false},
        // Errors, which only RapidJSON words.
        {R"({"type":"camera","seq":)", false},
        {R"({"a":01})", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({"a":tru})", false},
        {R"({"a":1.})", false},
        {R"({"a":.5})", false},
        {R"({"a":+1})", false},
        {R"({"a":"x)", false},
        {R"({"type":"quit"} x)", false},
        {std::string("{\"type\":\"quit\"}\0", 16), false},
        {"{\"a\":\"tab\there\"}", false},
        {"", false},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Empty both for valid text the fast reader leaves to the general one and for text that is
        // wrong; it reports no error of its own.
        const std::optional<Json> fast = Json::parse_fast(c.text);
        EXPECT_EQ(fast.has_value(), c.plain);
        if (fast) {
            const Json general = Json::parse_general(c.text);
            EXPECT_EQ(*fast, general);
            // The written form is compared besides the value, so a difference in how a number was
            // stored also counts when it shows in the text.
            EXPECT_EQ(fast->to_text(), general.to_text());
        }
        // Index 0 is the fast reader with its fallback, index 1 the general reader alone. An error
        // text stays empty when the datagram was accepted, so comparing the two also shows one
        // reader accepting what the other refuses.
        std::string errors[2];
        State states[2];
        const JsonReading readings[2] = {JsonReading::fast_first, JsonReading::general_only};
        for (int i = 0; i < 2; ++i) {
            try {
                apply_datagram(states[i], test::bytes_of(c.text), "127.0.0.1", kSenderPort,
                               readings[i]);
            } catch (const Error& e) {
                errors[i] = e.what();
            }
        }
        EXPECT_EQ(errors[0], errors[1]);
        EXPECT_EQ(fields(states[0]), fields(states[1]));
        // Compared on its own because Fields holds just the presence of a pick, not its members.
        EXPECT_EQ(states[0].pending_snap, states[1].pending_snap);
    }
}

TEST(ApplyDatagram, FirstCameraPacketIsLoggedOnceWithTheFieldAsItNowIs) {
    test::LogCapture log;
    State s;
    send(s, R"({"type":"camera","seq":4,"camera":null})");
    send(s, R"({"type":"camera","seq":5,"camera":{"fov":2}})");
    // Two camera datagrams were applied, but the line appears once, for the first, even though
    // that one carried no camera.
    EXPECT_EQ(log.count("FIRST CAMERA PACKET: "), 1u);
    EXPECT_EQ(log.count("] FIRST CAMERA PACKET: None\n"), 1u);

    test::LogCapture log2;
    // A new State logs its own first packet, so the once is counted per State and not for the
    // process.
    State s2;
    send(s2, R"({"type":"camera","camera":{"eye":[1,2.5,3],"perspective":true}})");
    // The spaces after the colons and commas were not in the datagram: the line is written from
    // the stored value, not copied from the received text.
    EXPECT_EQ(log2.count("] FIRST CAMERA PACKET: {\"eye\": [1, 2.5, 3], \"perspective\": true}\n"),
              1u);
}

TEST(Snapshot, CopiesFieldsAndTakesTheHandOvers) {
    State s;
    send(s, R"({"type":"camera","seq":3,"camera":{},"point_size":4})");
    send(s, R"({"type":"snap_pick","request_id":1})");
    send(s, R"({"type":"snap_pick","request_id":2})");  // replaces the one not yet taken
    // Put into the State directly and not by a datagram, to have both kinds of hand-over waiting
    // for the first snapshot.
    s.pending_occluder_packet = OccluderPacket{OccluderMode::patch, {}};

    Snapshot first = take_snapshot(s);
    EXPECT_FALSE(first.camera.has_value()) << "an empty camera object counts as none";
    EXPECT_EQ(first.camera_count, 1);
    EXPECT_EQ(first.last_camera_seq, 3);
    EXPECT_EQ(first.point_size, 4.0);
    ASSERT_TRUE(first.snap.has_value());
    // Request 1 had not been taken when request 2 arrived. There is room for one waiting pick, so
    // the later one wins.
    EXPECT_EQ(first.snap->request_id, 2);
    ASSERT_TRUE(first.occluder_packet.has_value());
    EXPECT_EQ(first.occluder_packet->mode, OccluderMode::patch);

    // The pick and the occluder packet belong to whoever takes them first. With no new datagram in
    // between, a second snapshot must find neither, or the same pick would be answered twice.
    Snapshot second = take_snapshot(s);
    EXPECT_FALSE(second.snap.has_value());
    EXPECT_FALSE(second.occluder_packet.has_value());

    // Repeats sequence number 3, which is accepted because an equal number is not older. The
    // camera now has a member and so no longer counts as none.
    send(s, R"({"type":"camera","seq":3,"camera":{"fov":1}})");
    const Snapshot third = take_snapshot(s);
    ASSERT_TRUE(third.camera.has_value());
    EXPECT_EQ(third.camera->fov, 1.0);
}

// Numbers from untrusted text: zeros with any exponent, long significands, the edges of the double
// range and the integer/double split (0e308 and 5555...1e308 make a careless exact conversion
// shift by negative amounts and read past its table).
TEST(Json, NumbersAreConvertedExactlyWhateverTheirDigits) {
    struct NumberText {
        const char* text;
        double value;
        // Whether the value is held as an integer. A fraction or exponent makes it a double even
        // when the value is whole, and so does a whole number outside the 64-bit range.
        bool integer;
    };
    // The table pairs each limit with its neighbour: 9223372036854775807 is the last integer and
    // one more is a double. The long significand has 60 digits, so with e-30 it comes to 1e29.
    // "-0" is an integer and loses its sign, while "-0E+308" is a double and keeps it.
    const NumberText cases[] = {
        {"0e308", 0.0, false},
        {"-0E+308", -0.0, false},
        {"0.00000000000000000000000000000000", 0.0, false},
        {"0e-99999999999", 0.0, false},
        {"1e-400", 0.0, false},
        {"4.9e-324", 4.9e-324, false},
        {"1.7976931348623157e308", 1.7976931348623157e308, false},
        {"0.1", 0.1, false},
        {"2.5e-3", 2.5e-3, false},
        {"100000000000000000000000000000000000000000000000000000000001e-30", 1e29, false},
        {"-9223372036854775808", -9223372036854775808.0, true},
        {"9223372036854775807", 9223372036854775807.0, true},
        {"9223372036854775808", 9223372036854775808.0, false},
        {"-9223372036854775809", -9223372036854775809.0, false},
        {"-0", 0.0, true},
        {"-Infinity", -HUGE_VAL, false},
        {"Infinity", HUGE_VAL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Wrapped in an array so that the number is followed by other text, as it is inside a
        // datagram, and its end has to be found.
        const Json v = parse(std::string("[") + c.text + "]").as_array().at(0);
        EXPECT_EQ(v.as_double(), c.value);
        // Equality treats 0.0 and -0.0 as the same, so the sign is compared separately.
        EXPECT_EQ(std::signbit(v.as_double()), std::signbit(c.value));
        EXPECT_EQ(v.is_integer(), c.integer);
    }
    // Kept out of the table because NaN would fail the equality check there.
    EXPECT_TRUE(std::isnan(parse("[NaN]").as_array().at(0).as_double()));
    const Json strings = parse(R"(["0e308", {"1e999": 1e2}])");
    // Text that looks like a number stays text, both as a value and as a member name, even where
    // the number itself would be too big.
    EXPECT_EQ(strings.as_array().at(0).as_string(), "0e308");
    EXPECT_EQ(strings.as_array().at(1).find("1e999")->as_double(), 100.0);

    struct Bad {
        const char* text;
        const char* message_part;
    };
    // Offsets count bytes from 0 at the bracket. In "[00e400]" the second zero at 2 is the
    // offender, while a number that is too big is reported at its first digit or sign, which is 1.
    const Bad bad[] = {
        {"[00e400]", "offset 2"},
        {"[0.e400]", "offset 3"},
        {"[0e]", "offset 3"},
        {"[0e308 x]", "offset 7"},
        {"[1e309]", "offset 1: Number too big"},
        {"[5555555555555555555555555555555555555555555555555555555555555555551e308]",
         "offset 1: Number too big"},
        {"[-5555555555555555555555555555555555555555555555555555555555555555551e308]",
         "offset 1: Number too big"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        try {
            parse(b.text);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message_part), std::string::npos) << e.what();
        }
    }
}

TEST(Convert, NumberAndIntegerRules) {
    struct NumberCase {
        const char* json;
        std::optional<double> expected;  // empty: must throw
    };
    // A string may have blanks around it and one sign in front. Unlike a bare 1e400, which the
    // JSON reader refuses as too big, the string "1e400" becomes infinity. true is not taken as 1.
    const NumberCase numbers[] = {
        {"2", 2.0},         {"-0.5", -0.5},
        {"\"3.25\"", 3.25}, {"\" +1e3 \"", 1000.0},
        {"\"-2\"", -2.0},   {"\"1e400\"", HUGE_VAL},
        {"\"\"", {}},       {"\"+-1\"", {}},
        {"\"1.5x\"", {}},   {"true", {}},
        {"null", {}},       {"[1]", {}},
        {"{}", {}},
    };
    for (const auto& c : numbers) {
        SCOPED_TRACE(c.json);
        const Json v = parse(c.json);
        // Tests whether a value is expected at all, not whether it is nonzero.
        if (c.expected)
            EXPECT_EQ(json_to_number(v), *c.expected);
        else
            EXPECT_THROW(json_to_number(v), Error);
    }
    EXPECT_TRUE(std::isnan(json_to_number(parse("\"nan\""))));

    struct IntCase {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // Numbers are cut toward zero, so -2.9 gives -2, but a string has to spell a whole decimal
    // integer. 9.3e18 lies just beyond the 64-bit limit of about 9.22e18 and must throw, since
    // converting it would be undefined behaviour.
    const IntCase ints[] = {
        {"7", 7},
        {"2.9", 2},
        {"-2.9", -2},
        {"\"42\"", 42},
        {"\" -42 \"", -42},
        {"\"+5\"", 5},
        {"9223372036854775807", INT64_MAX},
        {"\"-9223372036854775808\"", INT64_MIN},
        {"\"9223372036854775808\"", {}},
        {"9.3e18", {}},
        {"-9.3e18", {}},
        {"Infinity", {}},
        {"\"1.5\"", {}},
        {"\"0x10\"", {}},
        {"\"\"", {}},
        {"true", {}},
        {"null", {}},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.json);
        const Json v = parse(c.json);
        if (c.expected)
            EXPECT_EQ(json_to_integer(v), *c.expected);
        else
            EXPECT_THROW(json_to_integer(v), Error);
    }
}

// This decoder does not throw: what it cannot use is listed in the record's problems, and the
// member concerned keeps its default.
TEST(ModelTransformRecord, MissingKeysDefaultAndBadValuesAreProblems) {
    EXPECT_EQ(decode_model_transform(parse("{}")), ModelTransform{});
    ModelTransform t =
        decode_model_transform(parse(R"({"rz":90,"scale":"2","tx":-1.5,"other":"x"})"));
    EXPECT_EQ(t.rz, 90.0);
    EXPECT_EQ(t.scale, 2.0);
    EXPECT_EQ(t.tx, -1.5);
    EXPECT_EQ(t.ty, 0.0);
    // The unknown key "other" holds text that is no number, yet it is not reported: keys that are
    // not part of the record are passed over.
    EXPECT_TRUE(t.problems.empty());
    // The last two are not objects at all. Here that is one more problem in the record, whereas a
    // transform datagram with such a value is refused with an error.
    for (const char* bad : {R"({"tx":null})", R"({"scale":[2]})", "[]", "null"}) {
        SCOPED_TRACE(bad);
        const ModelTransform d = decode_model_transform(parse(bad));
        EXPECT_EQ(d.problems.size(), 1u);
        EXPECT_EQ(d.tx, 0.0);
        // The fallback for the scale is 1 and not 0, which would shrink the model to a point.
        EXPECT_EQ(d.scale, 1.0);
    }
}

TEST(HostCameraRecord, DecodedOnceWithDefaultsAndTheViewportSizeForPlacement) {
    const HostCamera none = decode_host_camera(parse("{}"));
    // Marks a camera object without members, which the snapshot treats as no camera. The other
    // members still have usable defaults.
    EXPECT_TRUE(none.empty);
    EXPECT_EQ(none.eye, (std::array<double, 3>{0, 0, 10}));
    EXPECT_EQ(none.fov, 35.0);
    EXPECT_EQ(none.viewport, ViewportSize{});

    const HostCamera c = decode_host_camera(parse(
        R"({"eye":["1",2,3],"perspective":0,"ortho_height":"4","vpwidth":800.9,"vpheight":"600"})"));
    EXPECT_FALSE(c.empty);
    // The elements are converted one by one, so the string "1" may stand beside plain numbers.
    EXPECT_EQ(c.eye, (std::array<double, 3>{1, 2, 3}));
    EXPECT_FALSE(c.perspective);
    EXPECT_EQ(c.ortho_height, 4.0);
    EXPECT_EQ(c.vpwidth, 800.9);  // the aspect keeps the fraction, the placement cuts it
    EXPECT_EQ(c.viewport, (ViewportSize{800, 600, ""}));
    EXPECT_TRUE(c.problems.empty());

    // A bad size is the drawing's problem and the placement's, each in its own words.
    const HostCamera bad = decode_host_camera(parse(R"({"vpwidth":"wide","vpheight":300})"));
    // Stops here if the count is wrong, because the next check reads the first entry.
    ASSERT_EQ(bad.problems.size(), 1u);
    // rfind with position 0 matches at the start and nowhere else, so this checks the beginning of
    // the text and leaves its ending open.
    EXPECT_EQ(bad.problems[0].rfind("camera key vpwidth: ", 0), 0u) << bad.problems[0];
    // The unusable width is left at 0 and not at some plausible size, so code that divides by it
    // or forms the aspect has to expect a zero.
    EXPECT_EQ(bad.vpwidth, 0.0);
    EXPECT_NE(bad.viewport.problem.find("vpwidth"), std::string::npos) << bad.viewport.problem;
}

}  // namespace
}  // namespace ovr
