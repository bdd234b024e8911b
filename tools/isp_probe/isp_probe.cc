// isp_probe: runs the AE engine against the host board's sensor for N
// frames of a scene script, for people who tune or study the exposure. The
// board's clock is driven frame by frame; each frame the engine reads the
// board's statistics and its result goes back to the sensor when it asks
// for a change.
//
//   isp_probe [--frames N] [--dark EV | --bright EV] [--step FRAME:EV]...
//             [--scene grey|backlit] [--fps 25|30] [--mains 0|50|60]
//             [--depth M] [--latency K] [--iq FILE | --no-iq]
//             [--ev VALUE] [--manual FN,SG,DG,US] [--pause-at F]
//             [--resume-at F] [--flicker-mode 0|1|2] [--flicker-type 0|1]
//             [--flicker-auto SENS,REFRESH,50|60] [--strategy bright|dark]
//             [--debug WORD] [--csv FILE] [--jpeg FILE]
//
// --dark/--bright start the scene that many EV below/above the light the
// start exposure (10 ms, 1x, F2.0) shows on target; --step changes the
// light by EV at a frame. FILE of --iq is an IQ file (tools/iqgen); without
// it the engine runs on its defaults. The CSV has one line per frame:
// frame, the board-measured mean Y x10, the engine's target, the exposure
// in force (shutter, sensor and ISP gain), the exposure asked for, the
// change word, the board's banding and the mean Y x10 of the lower half
// (the subject of a backlit scene). --jpeg writes the last picture.
//
//   isp_probe awb [--frames N] [--illum CT@FRAME]... [--lock-at F]
//                 [--unlock-at F] [--scene grey|bars] [--debug LEVEL]
//                 [--csv FILE] [--jpeg FILE]
//
// runs both built-in engines through the 3A adaptor, as the 3A framework
// does, under a light whose colour is a colour-temperature row (5000 K
// until the first --illum; the IQ file is the board's own). --lock-at and
// --unlock-at lock and unlock the white balance through its attribute
// control id. Its CSV has one line per frame: frame, the AWB result's
// change word, R, G, B gains and colour temperature, the grey card's R/G
// and B/G after white balance, the AE's mean and target Y x10 and its
// change word.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ae.h"
#include "board/board.h"
#include "board/board_host.h"
#include "board/board_simdev.h"
#include "drvalgo_if.h"
#include "isp_api.h"
#include "isp_board_3a.h"
#include "isp_board_frame.h"
#include "sigma3a_iq.h"

namespace {

constexpr double kOnTargetBV = 3.6438561897747247;  // grey shows 47 at 10 ms, 1x, F2.0

struct Options {
    int frames = 100;
    double ev_off = 0;
    std::map<int, double> steps;
    std::string scene = "grey";
    uint32_t fps = 25, mains = 0, latency = 0;
    double depth = 0.3;
    std::string iq, csv, jpeg;
    bool ev_set = false;
    int32_t ev = 0;
    bool manual = false;
    uint32_t man[4] = {};
    int pause_at = -1, resume_at = -1;
    int flicker_mode = -1, flicker_type = -1;
    bool flicker_auto = false;
    uint32_t fa[3] = {};
    std::string strategy;
    uint32_t debug = 0;
};

int usage() {
    std::fprintf(stderr,
                 "usage: isp_probe [--frames N] [--dark EV | --bright EV] [--step FRAME:EV]... [--scene grey|backlit]\n"
                 "                 [--fps 25|30] [--mains 0|50|60] [--depth M] [--latency K] [--iq FILE | --no-iq]\n"
                 "                 [--ev VALUE] [--manual FN,SG,DG,US] [--pause-at F] [--resume-at F]\n"
                 "                 [--flicker-mode 0|1|2] [--flicker-type 0|1] [--flicker-auto SENS,REFRESH,50|60]\n"
                 "                 [--strategy bright|dark] [--debug WORD] [--csv FILE] [--jpeg FILE]\n"
                 "       isp_probe awb [--frames N] [--illum CT@FRAME]... [--lock-at F] [--unlock-at F]\n"
                 "                 [--scene grey|bars] [--debug LEVEL] [--csv FILE] [--jpeg FILE]\n");
    return 2;
}

bool num(const char *s, double &out) {
    char *end = nullptr;
    out = std::strtod(s, &end);
    return end != s && *end == '\0' && std::isfinite(out);
}

bool list(const char *s, uint32_t *out, int n) {
    std::string t(s);
    for (int i = 0; i < n; ++i) {
        const size_t c = t.find(',');
        if ((c == std::string::npos) != (i == n - 1)) return false;
        char *end = nullptr;
        const std::string part = t.substr(0, c);
        out[i] = static_cast<uint32_t>(std::strtoul(part.c_str(), &end, 0));
        if (part.empty() || *end != '\0') return false;
        t = c == std::string::npos ? "" : t.substr(c + 1);
    }
    return true;
}

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-iq") {
            o.iq.clear();
            continue;
        }
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        double d = 0;
        if (a == "--frames" && num(v, d) && d >= 1 && d <= 100000) o.frames = static_cast<int>(d);
        else if (a == "--dark" && num(v, d)) o.ev_off = -d;
        else if (a == "--bright" && num(v, d)) o.ev_off = d;
        else if (a == "--step") {
            double f = 0, ev = 0;
            const std::string s(v);
            const size_t c = s.find(':');
            if (c == std::string::npos || !num(s.substr(0, c).c_str(), f) || !num(s.substr(c + 1).c_str(), ev)) return false;
            o.steps[static_cast<int>(f)] += ev;
        } else if (a == "--scene" && (std::string(v) == "grey" || std::string(v) == "backlit")) o.scene = v;
        else if (a == "--fps" && num(v, d)) o.fps = static_cast<uint32_t>(d);
        else if (a == "--mains" && num(v, d)) o.mains = static_cast<uint32_t>(d);
        else if (a == "--depth" && num(v, d)) o.depth = d;
        else if (a == "--latency" && num(v, d) && d >= 0) o.latency = static_cast<uint32_t>(d);
        else if (a == "--iq") o.iq = v;
        else if (a == "--ev" && num(v, d)) {
            o.ev_set = true;
            o.ev = static_cast<int32_t>(d);
        } else if (a == "--manual" && list(v, o.man, 4)) o.manual = true;
        else if (a == "--pause-at" && num(v, d)) o.pause_at = static_cast<int>(d);
        else if (a == "--resume-at" && num(v, d)) o.resume_at = static_cast<int>(d);
        else if (a == "--flicker-mode" && num(v, d)) o.flicker_mode = static_cast<int>(d);
        else if (a == "--flicker-type" && num(v, d)) o.flicker_type = static_cast<int>(d);
        else if (a == "--flicker-auto" && list(v, o.fa, 3)) o.flicker_auto = true;
        else if (a == "--strategy" && (std::string(v) == "bright" || std::string(v) == "dark")) o.strategy = v;
        else if (a == "--debug" && num(v, d)) o.debug = static_cast<uint32_t>(d);
        else if (a == "--csv") o.csv = v;
        else if (a == "--jpeg") o.jpeg = v;
        else return false;
    }
    return true;
}

using isp_board::BoardFrame;
using isp_board::board_limits;

int send_exposure(const AeOutput &o) {
    uint32_t r[14] = {56, 1, o.u32Shutter, o.u32SensorGain, o.u32IspGain, o.u32ShutterShort, o.u32SensorGainShort,
                      o.u32IspGainShort};
    IspApiHeader h = {20, sizeof r, 0x2E06, 0, 0};
    return MI_ISP_DispatchApiSet(&h, r);
}

bool set_light(const Options &o, double ev) {
    char s[64];
    std::snprintf(s, sizeof s, "%s:%.4f", o.scene.c_str(), kOnTargetBV + ev);
    if (board_simdev_isp_scene(s) != 0) {
        std::fprintf(stderr, "isp_probe: light %s outside the board's range\n", s);
        return false;
    }
    return true;
}

bool load_iq(const std::string &path, DbgItemsStore **store) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    std::vector<uint8_t> b(SIGMA3A_IQ_FILE_MAX + 1);
    const size_t n = std::fread(b.data(), 1, b.size(), f);
    std::fclose(f);
    if (n > SIGMA3A_IQ_FILE_MAX || Sigma3A_ParseIqData(store, b.data(), n) != 0) {
        std::fprintf(stderr, "isp_probe: %s is not an IQ file\n", path.c_str());
        return false;
    }
    return true;
}

// The settings the script gives before the first frame.
bool configure(const Options &o, AeInstance *p) {
    AeOpsTable &ops = *AE_GetOpsTable(p);
    bool ok = true;
    if (o.ev_set) ok &= ops.pAE_SetEVComp(p, o.ev, 1) == 0;
    if (o.manual) {
        ok &= ops.pAE_SetManualExpo(p, static_cast<uint16_t>(o.man[0]), o.man[1], o.man[2], o.man[3]) == 0;
        ok &= ops.pAE_SetExpMode(p, 4) == 0;
    }
    if (o.flicker_type >= 0) ok &= ops.pAE_SetFlicker(p, static_cast<uint32_t>(o.flicker_type)) == 0;
    if (o.flicker_mode >= 0) ok &= ops.pAE_SetFlickerMode(p, static_cast<uint32_t>(o.flicker_mode)) == 0;
    if (o.flicker_auto) {
        AeFlickerExParam fx{1, 0, static_cast<uint8_t>(o.fa[0]), {0, 0, 0}, o.fa[1], o.fa[2] == 50 ? 1u : 0u};
        ok &= ops.pAE_SetFlickerModeEX(p, &fx) == 0;
    }
    if (!o.strategy.empty()) {
        AeStrategyParam s{};
        ok &= ops.pAE_GetAEStrategy(p, &s) == 0;
        s.u32Type = o.strategy == "bright" ? 0 : 1;
        s.u32Weight = 1024;
        ok &= ops.pAE_SetAEStrategy(p, &s) == 0;
    }
    return ok;
}

int run(const Options &o) {
    if (board_simdev_isp_sensor(o.fps, o.mains, o.depth) != 0 || board_simdev_isp_latency(o.latency) != 0) {
        std::fprintf(stderr, "isp_probe: sensor %u fps, mains %u Hz depth %g, latency %u not available\n", o.fps,
                     o.mains, o.depth, o.latency);
        return 2;
    }
    double light = o.ev_off;
    if (!set_light(o, light)) return 2;
    DbgItemsStore *store = nullptr;
    if (!o.iq.empty() && !load_iq(o.iq, &store)) return 1;
    BoardFrame first;
    AeSensorLimits limits;
    if (board_simdev_isp_frame(0) != 0 || !first.fetch() || !board_limits(limits)) {
        std::fprintf(stderr, "isp_probe: the board's ISP does not answer\n");
        return 1;
    }
    AeOutput out{};
    AeInstance *p = AE_CreateInstance(store, &limits, &first.in, &out);
    if (!p || !configure(o, p)) {
        std::fprintf(stderr, "isp_probe: the engine refused the settings\n");
        AE_DestroyInstance(p);
        Sigma3A_ReleaseIqData(&store);
        return 1;
    }
    FILE *csv = o.csv.empty() ? nullptr : std::fopen(o.csv.c_str(), "w");
    if (csv)
        std::fprintf(csv, "frame,y,target,shutter,sensor_gain,isp_gain,req_shutter,req_sensor_gain,req_isp_gain,"
                          "change,banding,subject_y\n");
    int rc = 0;
    for (int n = 0; n < o.frames && rc == 0; ++n) {
        auto st = o.steps.find(n);
        if (st != o.steps.end()) {
            light += st->second;
            if (!set_light(o, light)) rc = 2;
        }
        if (n == o.pause_at) AE_GetOpsTable(p)->pAE_Pause(p);
        if (n == o.resume_at) AE_GetOpsTable(p)->pAE_Resume(p);
        BoardFrame f;
        if (board_simdev_isp_frame(0) != 0 || !f.fetch()) {
            rc = 1;
            break;
        }
        f.priv[1] = o.debug;
        const uint32_t y = f.mean_y(0, f.in.u32GridRows), subject = f.mean_y(f.in.u32GridRows / 2, f.in.u32GridRows);
        const double banding = board_simdev_isp_banding();
        f.in.u32PrevYx10 = out.u32CurYx10;
        DoAe(p, &f.in, &out);
        if (out.u32Change && send_exposure(out) != 0) rc = 1;
        if (csv)
            std::fprintf(csv, "%d,%u,%u,%u,%u,%u,%u,%u,%u,%u,%.5f,%u\n", n, y, out.u32TargetYx10, f.in.u32Shutter,
                         f.in.u32SensorGain, f.in.u32IspGain, out.u32Shutter, out.u32SensorGain, out.u32IspGain,
                         out.u32Change, banding, subject);
    }
    if (csv && std::fclose(csv) != 0) rc = 1;
    if (rc == 0 && !o.jpeg.empty() && board_simdev_isp_picture_jpeg(o.jpeg.c_str()) != 0) {
        std::fprintf(stderr, "isp_probe: cannot write %s\n", o.jpeg.c_str());
        rc = 1;
    }
    AE_DestroyInstance(p);
    Sigma3A_ReleaseIqData(&store);
    return rc;
}

struct AwbOptions {
    int frames = 150;
    std::map<int, uint32_t> illum;
    int lock_at = -1, unlock_at = -1;
    std::string scene = "grey", csv, jpeg;
    uint32_t debug = 0;
};

bool parse_awb(int argc, char **argv, AwbOptions &o) {
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        double d = 0;
        if (a == "--frames" && num(v, d) && d >= 1 && d <= 100000) o.frames = static_cast<int>(d);
        else if (a == "--illum") {
            const std::string t(v);
            const size_t at = t.find('@');
            double ct = 0, f = 0, x, y;
            if (at == std::string::npos || !num(t.substr(0, at).c_str(), ct) || !num(t.substr(at + 1).c_str(), f) ||
                !isp_board::illuminant_of(static_cast<uint32_t>(ct), x, y) || f < 0)
                return false;
            o.illum[static_cast<int>(f)] = static_cast<uint32_t>(ct);
        } else if (a == "--lock-at" && num(v, d)) o.lock_at = static_cast<int>(d);
        else if (a == "--unlock-at" && num(v, d)) o.unlock_at = static_cast<int>(d);
        else if (a == "--scene" && (std::string(v) == "grey" || std::string(v) == "bars")) o.scene = v;
        else if (a == "--debug" && num(v, d)) o.debug = static_cast<uint32_t>(d);
        else if (a == "--csv") o.csv = v;
        else if (a == "--jpeg") o.jpeg = v;
        else return false;
    }
    return true;
}

// Lock or unlock through the AWB attribute record, as a tuning tool would.
bool awb_lock(isp_board::Direct3A &d, uint32_t on) {
    AwbAttrRecord rec;
    Cus3ACtrlParam p{CUS3A_CTRL_GET, {20, sizeof rec, 0x1802, d.chn, 0}, &rec};
    if (d.awb.ctrl(d.awb.pdata, 0x1802, &p) != 0 || p.stHeader.s32Ret != 0) return false;
    rec.u32Lock = on;
    p = Cus3ACtrlParam{CUS3A_CTRL_SET, {20, sizeof rec, 0x1802, d.chn, 0}, &rec};
    return d.awb.ctrl(d.awb.pdata, 0x1802, &p) == 0 && p.stHeader.s32Ret == 0;
}

int run_awb(const AwbOptions &o) {
    double ix = 0, iy = 0;
    uint32_t ct0 = o.illum.count(0) ? o.illum.at(0) : 5000;
    isp_board::illuminant_of(ct0, ix, iy);
    char scene[32];
    std::snprintf(scene, sizeof scene, "%s:%.4f", o.scene.c_str(), kOnTargetBV);
    if (board_simdev_isp_scene(scene) != 0 || board_simdev_isp_illuminant(ix, iy) != 0) return 2;
    isp_board::Direct3A d;
    if (!d.start()) {
        std::fprintf(stderr, "isp_probe: the board's ISP does not answer\n");
        return 1;
    }
    uint32_t dbg = o.debug;
    Cus3ACtrlParam dp{CUS3A_CTRL_SET, {20, 4, SIGMA3A_API_AWB_DEBUG, 0, 0}, &dbg};
    d.awb.ctrl(d.awb.pdata, SIGMA3A_API_AWB_DEBUG, &dp);
    FILE *csv = o.csv.empty() ? nullptr : std::fopen(o.csv.c_str(), "w");
    if (csv) std::fprintf(csv, "frame,awb_change,r,g,b,ct,rg_post,bg_post,y,target,ae_change\n");
    int rc = 0;
    // The gains in force: the board's start (the 5000 K balance), then the
    // last result that asked for a change.
    uint32_t r = 1277, g = 1024, b = 2242;
    for (int n = 0; n < o.frames && rc == 0; ++n) {
        auto it = o.illum.find(n);
        if (it != o.illum.end() && (!isp_board::illuminant_of(it->second, ix, iy) || board_simdev_isp_illuminant(ix, iy) != 0))
            rc = 2;
        if ((n == o.lock_at && !awb_lock(d, 1)) || (n == o.unlock_at && !awb_lock(d, 0))) {
            std::fprintf(stderr, "isp_probe: the AWB refused the lock\n");
            rc = 1;
        }
        if (rc == 0 && !d.frame()) rc = 1;
        const uint32_t *w = d.awb_res.au32Word;
        if (w[1] == 1) r = w[2], g = w[3], b = w[4];
        const AeOutput &ao = d.state()->stAeOut;
        if (csv)
            std::fprintf(csv, "%d,%u,%u,%u,%u,%u,%.5f,%.5f,%u,%u,%u\n", n, w[1], w[2], w[3], w[4], w[5],
                         ix / 100 * r / g, iy / 100 * b / g, ao.u32AvgYx10, ao.u32TargetYx10, d.ae_res.au32Word[1]);
    }
    if (csv && std::fclose(csv) != 0) rc = 1;
    if (rc == 0 && !o.jpeg.empty() && board_simdev_isp_picture_jpeg(o.jpeg.c_str()) != 0) {
        std::fprintf(stderr, "isp_probe: cannot write %s\n", o.jpeg.c_str());
        rc = 1;
    }
    d.stop();
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    AwbOptions awb;
    const bool awb_mode = argc > 1 && std::string(argv[1]) == "awb";
    if (awb_mode ? !parse_awb(argc, argv, awb) : !parse(argc, argv, o)) return usage();
    // A board of its own under /tmp, removed at the end.
    char tmpl[] = "/tmp/isp-probe-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    board_host_lay_root(dir);
    board_set_root(dir);
    board_simdev_reset();
    int rc = board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL) == 0 ? (awb_mode ? run_awb(awb) : run(o)) : 1;
    board_simdev_reset();
    board_set_root(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
