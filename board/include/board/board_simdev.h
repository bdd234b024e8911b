/*
 * Host board: the simulated kernel media devices behind board_open,
 * board_ioctl, board_mmap and board_munmap. The board core asks these first;
 * a call that is not for a simulated device goes to the real system.
 *
 * The simulated devices run in the process: a node opened through
 * board_open ("/dev/mi_sys", "/dev/mi_poll", "/dev/msys", "/dev/mem", ...)
 * is a real descriptor (an eventfd, or for "/dev/mem" the descriptor of the
 * board's physical memory), so select() and poll() work on it; requests on
 * it are served by the node's simulated module, which works on the caller's
 * payload in place. Physical memory is one memfd whose file offset is the
 * physical address. The controls below are for tests, tools and the
 * runner; the application never calls them.
 *
 * Nodes served: "/dev/mi_sys", "/dev/mi_poll", "/dev/mi_sensor",
 * "/dev/mi_vif", "/dev/mi_vpe", "/dev/mi_venc", "/dev/mi_rgn", "/dev/msys",
 * "/dev/mem", "/dev/isp_fe", "/dev/ispmid_cusapi", "/dev/mi_ai", "/dev/mi_ao".
 *
 * Environment (read at start and at board_simdev_reset):
 *   KOVA_SIMDEV_CLOCK=real|manual   the board clock's mode (default real)
 *   KOVA_SIMDEV_TRACE=<host file>   one line per request
 *   KOVA_SIMDEV_FAULTS=...          scripted faults (below)
 *   KOVA_SIMDEV_PHYS_MB=<n>         physical memory size (default 64)
 *   KOVA_SIMDEV_VIDEO=<file.y4m>    the sensor plays this file (4:2:0)
 *   KOVA_SIMDEV_VENC_PACKS=<n>      encoded frames are cut into n packs
 *   KOVA_SIMDEV_MIC=<signal>        what the microphones hear (default silence)
 *   KOVA_SIMDEV_FAR=<signal>        a test signal added to what the audio
 *                                   output's device 0 plays (default silence)
 *   KOVA_SIMDEV_ECHO=<dB>,<ms>[,ref=none|ref=<ms>]
 *                                   the speaker heard in the microphone,
 *                                   scaled and delayed (default none); the
 *                                   reference blocks carry what was played,
 *                                   or silence (ref=none), or what was played
 *                                   that many ms later (a misaligned
 *                                   reference)
 *   KOVA_SIMDEV_SCENE=<scene>       what the image sensor sees (below)
 *   KOVA_SIMDEV_SPEAKER=<host path> the WAV file each audio-output channel
 *                                   writes; "{dev}" and "{chn}" stand for
 *                                   its numbers (default
 *                                   run/speaker-dev{dev}-chn{chn}.wav under
 *                                   the board root)
 *   KOVA_SIMDEV_AO_DMA=<bytes>      audio-output DMA buffer (default 8192)
 * A signal is "tone:<Hz>:<dBFS>", "noise:<dBFS>", "silence" or the host
 * path of a 16-bit PCM WAV file (played from its start at the channel's
 * enable, resampled to the device rate).
 */
#ifndef BOARD_BOARD_SIMDEV_H
#define BOARD_BOARD_SIMDEV_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Hooks of the board core ------------------------------------------ */

/* dev_path is the device form ("/dev/mi_venc"). Returns a descriptor,
 * -1 with errno set, or -2 when the path is not a simulated device. */
int board_simdev_open(const char *dev_path, int flags);
/* Returns 1 and sets *result when fd is a simulated device, else 0. */
int board_simdev_close(int fd, int *result);
int board_simdev_ioctl(int fd, unsigned long request, void *arg, int *result);
/* Returns 1 and sets *result when fd (or the mapping) belongs to a simulated
 * device, else 0. */
int board_simdev_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset,
                      void **result);
int board_simdev_munmap(void *addr, size_t len, int *result);

/* ---- State and clock --------------------------------------------------- */

/* Forgets the simulated devices' state (binds, depths, buffers, memory
 * blocks, poll objects), the trace, the faults and the recording fakes.
 * Open nodes stay open and are served by fresh modules; "/dev/mi_poll"
 * descriptors stay attached to their ports, emptied; mappings made earlier
 * stay mapped. The environment is read again (KOVA_SIMDEV_CLOCK,
 * KOVA_SIMDEV_TRACE, KOVA_SIMDEV_FAULTS). */
void board_simdev_reset(void);

/* Real mode: a board thread produces what falls due as time passes (the
 * default, or KOVA_SIMDEV_CLOCK=real). Manual mode (KOVA_SIMDEV_CLOCK=manual):
 * nothing happens until board_simdev_advance_ms. */
#define BOARD_SIMDEV_CLOCK_REAL 0
#define BOARD_SIMDEV_CLOCK_MANUAL 1
int board_simdev_set_clock_mode(int mode);
/* Manual mode: moves the board clock on and produces, before returning,
 * everything due up to the new time. -1 (EINVAL) in real mode. */
int board_simdev_advance_ms(uint32_t ms);
/* The board clock (nanoseconds). */
uint64_t board_simdev_now_ns(void);

/* ---- Request trace ------------------------------------------------------ */

#define BOARD_SIMDEV_PAYLOAD_MAX 1024

/* One request as a simulated node saw it. */
typedef struct board_simdev_record {
    char node[32];        /* "/dev/mi_sys" */
    unsigned long code;   /* the request code */
    uint32_t nr, dir, size; /* number, direction (1 W, 2 R, 3 RW), length */
    uint64_t arg;         /* the argument itself (poll ids, raw codes) */
    uint32_t len;         /* payload bytes kept in in[] and out[] */
    uint8_t in[BOARD_SIMDEV_PAYLOAD_MAX];  /* payload before the request */
    uint8_t out[BOARD_SIMDEV_PAYLOAD_MAX]; /* payload after it */
    int result;           /* what the request returned */
    int err;              /* errno when result is -1 */
} board_simdev_record;

void board_simdev_trace_clear(void);
size_t board_simdev_trace_count(void);
/* Copies record i (0 = oldest kept). 0, or -1 when there is none. The
 * trace keeps the latest 4096 requests. */
int board_simdev_trace_get(size_t i, board_simdev_record *out);
/* Also appends one text line per request to a host file (NULL stops):
 * "<node> nr=0x%02x <W|R|RW><len> code=0x%08lx result=0x%08x". */
int board_simdev_trace_file(const char *host_path);

/* ---- Scripted faults ---------------------------------------------------- */

/* The nth call (counted from now, 1 = the next; 0 = every call) of request
 * number nr on node returns result without being served; result -1 makes
 * the system call fail with errno err. For nodes with plain codes
 * ("/dev/msys") nr is the whole code. Also from KOVA_SIMDEV_FAULTS:
 * "node:nr:nth:result[:errno]" items separated by ';'. */
int board_simdev_fault_request(const char *node, uint32_t nr, uint32_t nth, int result, int err);
/* Opens of node fail with errno err (0 removes the fault). */
int board_simdev_fault_open(const char *node, int err);
/* The next direct-memory request of "/dev/msys" grants only this many
 * bytes. */
int board_simdev_fault_dmem_grant(uint32_t bytes);
void board_simdev_fault_clear(void);

/* ---- Recording fake driver ------------------------------------------------ */

/* Replaces node's simulated module by a recorder: every request is kept
 * (payload before and after) and answered 0 unless a reply is scripted.
 * Opening the node works as usual. For payload-layout tests. */
int board_simdev_fake_install(const char *node);
int board_simdev_fake_remove(const char *node);
/* The nth call (1 = first since install, 0 = every) of request nr answers
 * result, after copying len bytes to offset off of the payload. A reply for
 * the very call wins over one for every call; of two replies for the same
 * calls the later wins. */
int board_simdev_fake_reply(const char *node, uint32_t nr, uint32_t nth, int result, uint32_t off,
                            const void *bytes, uint32_t len);
size_t board_simdev_fake_count(const char *node);
int board_simdev_fake_get(const char *node, size_t i, board_simdev_record *out);

/* ---- Physical memory, ports, binds ---------------------------------------- */

/* The physical window: [base, base + size). KOVA_SIMDEV_PHYS_MB sets the
 * size (default 64). */
uint64_t board_simdev_phys_base(void);
uint64_t board_simdev_phys_size(void);
/* The board's own view of len bytes at a physical address (NULL outside
 * the window). */
void *board_simdev_phys_ptr(uint64_t phys, size_t len);
/* Live media-memory blocks and process mappings. */
size_t board_simdev_block_count(void);
size_t board_simdev_mapping_count(void);

/* Ports are {module id, device, channel, port}. */
/* Queues one buffer with a copy of data on an output port (as a producing
 * module does); the oldest is dropped when the port's buffer depth is
 * reached. 0, or -1 (ENOMEM) when memory is exhausted. */
int board_simdev_port_push(const uint32_t port[4], const void *data, uint32_t len, uint64_t pts);
/* A test source: one buffer of len bytes every period_ms of the board
 * clock (period 0 stops it). */
int board_simdev_port_source(const uint32_t port[4], uint32_t period_ms, uint32_t len);
/* Buffers waiting on the port. */
size_t board_simdev_port_ready(const uint32_t port[4]);
/* The depths last set on the port; -1 when none were set. */
int board_simdev_port_depth(const uint32_t port[4], uint32_t *user_depth, uint32_t *buf_depth);
/* The source bound to a destination port, its type and parameter; -1 when
 * the port is not bound. */
int board_simdev_bind_source(const uint32_t dst[4], uint32_t src[4], uint32_t *type, uint32_t *param);

/* ---- Audio input ("/dev/mi_ai") -------------------------------------------- */

/* Six devices with at most 2, 4, 8, 2, 4, 4 channels. An enabled channel
 * produces one buffer of (M + R) x S bytes per frame of board time (points
 * per frame / rate) on its port {4, dev, chn, 0}: M microphone blocks then
 * R reference blocks (the speaker's signal as played; none on device 2). */
#define BOARD_SIMDEV_AI_MIC 0
#define BOARD_SIMDEV_AI_FAR 1
#define BOARD_SIMDEV_AI_ECHO 2
#define BOARD_SIMDEV_AI_STEREO 3
/* Sets a source (signal text as in the environment, "<dB>,<ms>" for the
 * echo, "<delay samples>[,<noise dBFS>]" for the stereo pair: the right
 * microphone hears the microphone signal that many samples after the left
 * one, each adding its own white noise) for channels enabled from now on;
 * NULL returns to the environment (KOVA_SIMDEV_MIC, _FAR, _ECHO, _STEREO).
 * -1 (EINVAL) for an echo or stereo text that is not understood. */
int board_simdev_ai_set_source(int which, const char *desc);

/* ---- Audio output ("/dev/mi_ao") ------------------------------------------- */

/* Two devices of two channels. An enabled channel has a DMA buffer of
 * stereo frames: a mono push of n bytes takes 2n, a stereo push n; a push
 * beyond the free space is refused (0xA005200D). The device plays one frame
 * per sample period of board time from each running channel (pause stops
 * it, clear empties the buffer), scaled by the device's volume (0 dB at
 * start) and mute, into the channel's WAV file (only frames taken from the
 * buffer) and, for device 0, into the microphones' far end. The channel
 * state answers {total, free, bytes queued}. */
/* The DMA size of channels enabled from now: 256 .. 16 MiB, 0 returns to
 * KOVA_SIMDEV_AO_DMA or 8192. -1 (EINVAL) otherwise. */
int board_simdev_ao_set_dma_bytes(uint32_t bytes);
/* The host path of the WAV file channel chn of device dev writes. */
int board_simdev_ao_speaker_path(uint32_t dev, uint32_t chn, char *out, size_t len);

/* ---- Image signal processor ------------------------------------------------ */

/* A frame event now: the statistics move to a new picture and the mask goes
 * to every "/dev/isp_fe" reader (the clock sends one per sensor frame for
 * the started channels). */
int board_simdev_isp_frame(uint32_t mask);
/* Sends one API-event word to every "/dev/ispmid_cusapi" reader. */
int board_simdev_isp_api_event(uint32_t word);
/* API-event words echoed back so far; *last (may be NULL) the latest. */
uint64_t board_simdev_isp_api_echoes(uint32_t *last);
/* The board closes its end of every reader of node ("/dev/isp_fe" or
 * "/dev/ispmid_cusapi"): the readers see a hang-up. */
int board_simdev_isp_hangup(const char *node);
/* The nth ISP API call (1 = the next, 0 = every) with this API id, set or
 * get, answers result without being served. Cleared by board_simdev_reset. */
int board_simdev_isp_fault(uint32_t api, uint32_t nth, int result);
/* ISP API calls that reached the device per API id and direction (set 1,
 * get 0), faulted ones included. */
uint64_t board_simdev_isp_calls(uint32_t api, int set);
/* Copies the block last set for an API id and channel; its size, or -1. */
int board_simdev_isp_last_set(uint32_t api, uint32_t chn, void *out, uint32_t len);
/* The image signal processor's version, answered in words 1 (major) and 2
 * (minor) of API 0x1001 whatever was set there; 1.0 until set. Cleared by
 * board_simdev_reset. */
int board_simdev_isp_version(uint32_t major, uint32_t minor);
/* The exposure in force: shutter (us), sensor gain, ISP gain (1024 = 1x). */
void board_simdev_isp_exposure(uint32_t out[3]);
/* The AWB information asks for second statistics (0x2E19) when on. */
int board_simdev_isp_awb_second(int on);
/* The light's colour as the raw ratios of a grey card under it: x = 100
 * R/G, y = 100 B/G (5000 K, 80.2 / 45.7, by default; 3000 K is 132.5 /
 * 31.4, 6500 K 66.9 / 54.9). The AWB statistics are taken before white
 * balance; the picture shows the light with the white balance in force.
 * 0, or -1 for a ratio outside (0, 1000]. */
int board_simdev_isp_illuminant(double x, double y);
/* Frame events so far (statistics pictures). */
uint64_t board_simdev_isp_frame_count(void);

/* The scene the sensor sees and its light, as a brightness value BV (APEX,
 * in EV): "grey:<BV>" is a uniform 18 % grey card, "bars:<BV>" the drawn
 * moving scene, whose pixel levels are its reflectances (47 = 18 % grey);
 * without ":<BV>" grey is at BV 5 and bars at the BV that shows them as
 * drawn under the default exposure (10 ms, 1x, F2.0). NULL returns to
 * KOVA_SIMDEV_SCENE, else bars. A pixel of reference level r reads
 * Y = r * 2^(BV - TV - AV + SV) (TV = log2(1e6 / shutter us), AV =
 * 2 log2(F), SV = log2(total gain) + 5), clipped at 255: linear in shutter
 * and total gain, over F squared. The AE statistics (0x2E01) are a 32 x 32
 * grid of cell means; the histograms (0x2E02, 0x2E03) count 33,909 pixels.
 * -1 (EINVAL) for a text not understood. */
int board_simdev_isp_scene(const char *desc);
/* An AE result (0x2E06, change 1) sent while frame n is current makes
 * frames n + 1 + latency onwards; the frame information (0x2E05) names the
 * exposure that made the current frame. 0..3 (default 0); -1 (EINVAL)
 * above. Cleared by board_simdev_reset. */
int board_simdev_isp_latency(uint32_t frames);
/* The sensor's frame rate (25 or 30; 1,125 lines a frame, its line time in
 * ns is the shutter step of the sensor information) and the mains flicker
 * of the light: 0, 50 or 60 Hz of depth 0..1 (light 1 + depth cos(2 pi 2f
 * t), each line integrating it over its own exposure window). -1 (EINVAL)
 * for other values. Cleared by board_simdev_reset. A "backlit:<BV>" scene
 * is the grey card under a bright window over its top 30 %. */
int board_simdev_isp_sensor(uint32_t fps, uint32_t mains_hz, double depth);
/* The banding of the current frame: the spread of the 32 AE rows' light
 * over its mean (0 without flicker or with whole flicker periods). */
double board_simdev_isp_banding(void);
/* Writes the current picture as the encoders show it (exposure, white
 * balance, display curve; the rows' flicker) as a JPEG file: 0 or -1. */
int board_simdev_isp_picture_jpeg(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* BOARD_BOARD_SIMDEV_H */
