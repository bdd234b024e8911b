// iqgen: writes an algorithm IQ file ("iqfile0.bin") from our own item
// table, in one of a few tuning profiles, or a deliberately broken variant
// for tests.
//
//   iqgen --profile default|backlight|flicker [--variant NAME] -o FILE
//
// Variants: short (one byte short), long (1,000 bytes more), badsum (head
// sum + 1), curve200, plain40, gain0, fno0, zeroweights, areas212,
// zeroarea, extremes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "awb.h"
#include "sigma3a_iq.h"

namespace {

struct Image {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(DBG_ITEMS_DATA_SIZE, 0);
    uint8_t *at(uint32_t item) { return bytes.data() + DbgItems_Table()[item].u32Offset + 4; }
    void u8(uint32_t item, uint8_t v) { *at(item) = v; }
    void u16(uint32_t item, uint16_t v, uint32_t k = 0) { put(item, 2 * k, &v, 2); }
    void u32(uint32_t item, uint32_t v, uint32_t k = 0) { put(item, 4 * k, &v, 4); }
    void put(uint32_t item, uint32_t off, const void *v, uint32_t n) {
        if (off + n > DbgItems_GetItemSize(item)) {
            std::fprintf(stderr, "iqgen: item %u has no room at %u\n", item, off);
            return;
        }
        std::memcpy(at(item) + off, v, n);
    }
    // A curve: count item (u16), values item, positions item.
    void curve(uint32_t first, const std::vector<uint32_t> &y, const std::vector<uint32_t> &x) {
        u16(first, static_cast<uint16_t>(y.size()));
        for (size_t k = 0; k < y.size(); ++k) {
            u32(first + 1, y[k], static_cast<uint32_t>(k));
            u32(first + 2, x[k], static_cast<uint32_t>(k));
        }
    }
    // Plain exposure point k of a table item: F-number x10, shutter, total
    // gain, sensor gain.
    void point(uint32_t item, uint32_t k, uint16_t fn, uint32_t us, uint32_t total, uint32_t sensor) {
        put(item, 16 * k, &fn, 2);
        put(item, 16 * k + 4, &us, 4);
        put(item, 16 * k + 8, &total, 4);
        put(item, 16 * k + 12, &sensor, 4);
    }
};

void plain_table(Image &im, uint32_t count_item, uint32_t table_item, uint32_t long_us) {
    struct P {
        uint32_t us, total, sensor;
    };
    const P pts[] = {{100, 1024, 1024}, {1000, 1024, 1024}, {10000, 1024, 1024},
                     {long_us, 1024, 1024}, {long_us, 16384, 16384}, {long_us, 65536, 16384}};
    im.u32(count_item, 6);
    for (uint32_t k = 0; k < 6; ++k) im.point(table_item, k, 18, pts[k].us, pts[k].total, pts[k].sensor);
}

void weights(Image &im) {
    // Uniform, centre-weighted and spot, 32 x 32 each.
    for (uint32_t t = 0; t < 3; ++t)
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const int dx = x < 16 ? 15 - x : x - 16, dy = y < 16 ? 15 - y : y - 16, d = dx > dy ? dx : dy;
                uint8_t w = 1;
                if (t == 1) w = static_cast<uint8_t>(d < 4 ? 8 : d < 8 ? 4 : d < 12 ? 2 : 1);
                if (t == 2) w = static_cast<uint8_t>(d < 4 ? 1 : 0);
                im.put(49, static_cast<uint32_t>(t * 1024 + y * 32 + x), &w, 1);
            }
}

void ae_default(Image &im, uint32_t long_us) {
    im.u32(6, 0);
    im.u32(8, 0);
    im.u32(21, 470);
    im.u16(22, 1);
    im.u32(23, 470);
    im.u32(24, 0);
    im.u32(28, 25000);
    im.u8(30, 0);
    im.u32(33, 0);
    im.u32(34, 0);
    im.u32(35, 0);
    im.u32(36, 1);
    im.u32(37, 0);
    // Slow in the dark, where one step of Y is many EV, faster when bright;
    // slow enough to settle through two frames of sensor latency.
    im.curve(38, {30, 120, 200, 300}, {0, 200, 470, 2550});
    im.u16(41, 30);
    im.u16(42, 60);
    im.u32(43, 32);
    im.u32(44, 32);
    plain_table(im, 45, 46, long_us);
    plain_table(im, 47, 48, long_us);
    weights(im);
    im.curve(52, {950}, {0});
    im.curve(55, {50}, {0});
    im.u32(58, 0);
    im.u32(59, 0);
    im.u32(67, 0);  // strategy AUTO
    im.u32(68, 0);
    for (uint32_t g : {69u, 72u, 76u, 79u, 85u, 88u, 91u, 94u, 103u, 106u, 113u, 116u, 122u, 125u})
        im.curve(g, {0}, {0});
    im.u8(75, 0);
    im.u32(97, 0);
    im.u32(128, 0);
}

void awb_default(Image &im) {
    // The AWB engine's own defaults: light areas on the colour-temperature
    // rows, special areas, the CT temperatures (the engine derives their
    // gains from the areas' corners), the LV and preference tables, preset
    // gains and the pure-colour rows. Item 214 starts with the calibration
    // mode: 0, no unit calibration.
    const uint16_t head[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    im.put(214, 0, head, sizeof head);
    im.put(215, 0, AwbSpecialArea, sizeof AwbSpecialArea);
    im.put(216, 0, AwbLightAreaTotal, sizeof AwbLightAreaTotal);
    for (uint32_t a = 0; a < AWB_LIGHT_AREAS; ++a) im.u16(217, AwbCtCurve[a].u16Ct, a);
    im.put(218, 0, AwbLvWeight, sizeof AwbLvWeight);
    im.put(219, 0, AwbDefaultGainPercent, sizeof AwbDefaultGainPercent);
    im.put(220, 0, AwbPreferenceRGain, sizeof AwbPreferenceRGain);
    im.put(221, 0, AwbPreferenceBGain, sizeof AwbPreferenceBGain);
    im.put(222, 0, AwbLightGain, sizeof AwbLightGain);
    im.put(223, 0, AwbPureColorCfg, sizeof AwbPureColorCfg);
    // Light areas 0..7: shade and overcast sky (10000 K, 9000 K) down to
    // lamp light (2300 K).
    im.u8(224, 0);
    im.u8(225, 7);
    im.u16(226, 224);
    im.u16(227, 4);
    im.u16(228, 20);
    im.u16(229, 20);
    im.u16(230, 40);
    im.u16(231, 64);
    im.u16(232, 32);
    im.u8(233, 0);
    im.u8(234, 50);
    im.u16(235, 100);
    im.u16(236, 10);
    im.u16(237, 8);
}

bool profile(Image &im, const std::string &name) {
    if (name == "default" || name == "backlight") {
        ae_default(im, 40000);
        awb_default(im);
        if (name == "backlight") {
            im.u32(68, 50);
            im.curve(69, {0, 120}, {0, 1000});
            im.curve(72, {0, 120}, {0, 1000});
            im.u32(58, 64);
            im.u32(59, 64);
        }
        return true;
    }
    if (name == "flicker") {
        // A table whose long shutter reaches 30 ms before any gain.
        ae_default(im, 30000);
        awb_default(im);
        return true;
    }
    return false;
}

// Values at the ends of the 32-bit range where no tuning would put them:
// every two-point curve of the AE from the smallest to the largest value
// over the whole range of positions, and the light areas' corners
// alternating between the ends.
void extremes(Image &im) {
    const uint32_t lo = 0x80000000u, hi = 0x7FFFFFFFu;
    for (uint32_t g : {22u, 38u, 52u, 69u, 72u, 76u, 79u, 85u, 88u, 91u, 94u, 103u, 106u, 113u, 116u, 122u, 125u})
        im.curve(g, {lo, hi}, {lo, hi});
    for (uint32_t k = 0; k < DbgItems_GetItemSize(216) / 4; ++k) im.u32(216, k % 3 ? hi : lo, k);
}

bool variant(Image &im, const std::string &v) {
    if (v.empty() || v == "short" || v == "long" || v == "badsum") return true;
    if (v == "curve200") im.u16(22, 200);
    else if (v == "plain40") im.u32(45, 40);
    else if (v == "gain0") im.point(46, 2, 18, 10000, 1024, 0);
    else if (v == "fno0") im.point(46, 2, 0, 10000, 1024, 1024);
    else if (v == "zeroweights") std::memset(im.at(49), 0, DbgItems_GetItemSize(49));
    else if (v == "areas212") im.u8(225, 12);
    else if (v == "zeroarea") std::memset(im.at(216) + 3 * 32, 0, 32);
    else if (v == "extremes") extremes(im);
    else return false;
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: iqgen --profile default|backlight|flicker [--variant NAME] -o FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string prof = "default", var, out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--profile") prof = argv[++i];
        else if (a == "--variant") var = argv[++i];
        else if (a == "-o") out = argv[++i];
        else return usage();
    }
    if (out.empty()) return usage();
    Image im;
    if (DbgItems_LayoutOffsets() != DBG_ITEMS_DATA_SIZE) return 1;
    if (!profile(im, prof) || !variant(im, var)) return usage();
    uint32_t sum = DbgItems_SumImage(im.bytes.data(), DBG_ITEMS_DATA_SIZE);
    if (var == "badsum") sum += 1;
    std::vector<uint8_t> file(SIGMA3A_IQ_HEAD_SIZE, 0);
    for (int k = 0; k < 4; ++k) file[k] = static_cast<uint8_t>(sum >> (8 * k));
    file.insert(file.end(), im.bytes.begin(), im.bytes.end());
    if (var == "short") file.pop_back();
    if (var == "long") file.insert(file.end(), 1000, 0xA5);
    FILE *f = std::fopen(out.c_str(), "wb");
    if (!f) {
        std::perror(out.c_str());
        return 1;
    }
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return (std::fclose(f) == 0 && ok) ? 0 : 1;
}
