// The indoor-unit serial line: descriptor, receive step and sending.
#include "app_serial_link.h"

#include "app_device_state.h"
#include "app_indoor_frame.h"
#include "app_log.h"
#include "app_network.h"
#include "app_sdk.h"
#include "app_sdk_time.h"
#include "app_settings.h"
#include "app_talk_loop.h"
#include "board/board.h"
#include "uni_time.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

const char *const kSerialPortPath[3] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2"};

namespace {

constexpr uint8_t kCmdStatusAnswer = 1;
constexpr int kReopenSettleMs = 200;
// A frame is 12 bytes at 115200 baud (about 1 ms); a write that cannot
// finish within this many short waits is given up.
constexpr int kWriteWaits = 5;
constexpr int kWriteWaitMs = 10;
// Cloud zone offsets lie within -12 h .. +14 h; anything else is not a zone.
constexpr int32_t kZoneMin = -12 * 3600;
constexpr int32_t kZoneMax = 14 * 3600;
// The offset the indoor unit's clock was last given: zone and summer hour.
const char kIndoorOffsetKey[] = "kova_indoor_offset";
constexpr int32_t kOffsetMax = kZoneMax + 3600;

// Serialises writers (any thread) with the reopen of the command loop, so
// a frame never goes to a descriptor being closed or reused.
std::mutex g_port_mu;
uint32_t g_noise[SERIAL_PORT_COUNT];

bool valid_port(int port) { return port >= 0 && port < SERIAL_PORT_COUNT; }

int write_all(int fd, const uint8_t *p, size_t len) {
    size_t done = 0;
    int waits = 0;
    while (done < len) {
        ssize_t n = ::write(fd, p + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (++waits > kWriteWaits) {
            errno = EAGAIN;
            return -1;
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        ::poll(&pfd, 1, kWriteWaitMs);
    }
    return 0;
}

int send_frame_bytes(const uint8_t frame[INDOOR_FRAME_SIZE], int port) {
    std::lock_guard<std::mutex> lk(g_port_mu);
    int fd = DeviceState.serial_port[port].fd.load();
    if (write_all(fd, frame, INDOOR_FRAME_SIZE) != 0) {
        perror("");
        return SERIAL_SEND_FAILED;
    }
    return 0;
}

// The indoor unit's clock now runs with this offset: its dated orders are
// read with it, after a restart too, until its clock is set again.
void keep_indoor_offset(int32_t offset) {
    uni_time_set_device_zone(offset);
    char text[16];
    if (SettingReadText(kIndoorOffsetKey, text, sizeof text) == 0 && std::atol(text) == offset && text[0]) return;
    if (SettingWriteNumber(kIndoorOffsetKey, offset) != 0) APP_ERR("indoor unit offset %d not kept", offset);
}

int send_values(const uint8_t values[INDOOR_FRAME_VALUES]) {
    uint8_t frame[INDOOR_FRAME_SIZE];
    if (IndoorFrameEncode(values, frame) != 0) {
        APP_ERR("command %u not sent: a value is above %d", values[0], INDOOR_VALUE_MAX);
        return SERIAL_SEND_FAILED;
    }
    return send_frame_bytes(frame, SERIAL_INDOOR_PORT);
}

void close_port(int port) {
    int fd = DeviceState.serial_port[port].fd.exchange(-1);
    if (fd >= 0) board_close(fd);
}

}  // namespace

extern "C" int SerialOpenPort(int port) {
    if (!valid_port(port)) return -1;
    int fd = board_serial_open(kSerialPortPath[port], SERIAL_BAUD);
    if (fd < 0) {
        printf("HiSerial Can't Open Serial HiSerDevice\n");
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return fd;
}

// Opening the port sets its line up (115200 8N1, raw, no flow control);
// the settings stay on the port once applied.
extern "C" int SerialConfigurePort(void) {
    int fd = SerialOpenPort(SERIAL_INDOOR_PORT);
    if (fd < 0) return -1;
    board_close(fd);
    return 0;
}

extern "C" int SerialLinkLoadIndoorOffset(void) {
    char text[16];
    if (SettingReadText(kIndoorOffsetKey, text, sizeof text) != 0 || !text[0]) return -1;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < kZoneMin || v > kOffsetMax) {
        APP_ERR("kept indoor unit offset \"%s\" is not an offset; not used", text);
        return -1;
    }
    const int32_t offset = static_cast<int32_t>(v);
    // The device clock runs with it too until the cloud's time comes.
    DeviceState.local_time_offset.store(offset);
    uni_time_set_device_zone(offset);
    return 0;
}

extern "C" int SerialLinkStart(void) {
    // Before the first order is read: a restart with the cloud away reads
    // the indoor unit's date with the offset its clock runs with.
    SerialLinkLoadIndoorOffset();
    SerialConfigurePort();
    {
        std::lock_guard<std::mutex> lk(g_port_mu);
        close_port(SERIAL_INDOOR_PORT);
        DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.store(SerialOpenPort(SERIAL_INDOOR_PORT));
    }
    SerialResetRx(SERIAL_INDOOR_PORT);
    pthread_t t;
    int r = pthread_create(&t, nullptr, ProcessTalkData, nullptr);
    if (r != 0) APP_ERR("ProcessTalkData not started: %s", strerror(r));
    return r;
}

extern "C" int SerialReopen(void) {
    {
        // Frames sent meanwhile from other threads wait here and go out
        // after the flush rather than being thrown away by it.
        std::lock_guard<std::mutex> lk(g_port_mu);
        close_port(SERIAL_INDOOR_PORT);
        SerialConfigurePort();
        int fd = SerialOpenPort(SERIAL_INDOOR_PORT);
        DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.store(fd);
        board_sleep_ms(kReopenSettleMs);
        // Output still waiting is dropped. What the line holds from the
        // indoor unit is kept: the line is re-opened while the unit has
        // been silent, and its first order may come at this very moment.
        // The receive parser ignores whatever lies outside a whole frame.
        if (fd >= 0) tcflush(fd, TCOFLUSH);
    }
    return SendIndoorStatusFrame(kCmdStatusAnswer, IndoorStatusByte(),
                                 static_cast<uint8_t>(DeviceState.indicator_state.load()), 1);
}

extern "C" void SerialResetRx(int port) {
    if (!valid_port(port)) return;
    IndoorRxReset(&DeviceState.serial_port[port].rx);
    g_noise[port] = 0;
}

extern "C" void SerialRxByte(int port, uint8_t b) {
    if (!valid_port(port)) return;
    IndoorRxState *rx = &DeviceState.serial_port[port].rx;
    if (b == INDOOR_FRAME_START && g_noise[port]) {
        APP_ERR("port %d: %u bytes outside frames ignored", port, g_noise[port]);
        g_noise[port] = 0;
    }
    IndoorRxEvent e = IndoorRxByte(rx, b);
    switch (e) {
    case INDOOR_RX_NONE:
    case INDOOR_RX_QUEUED:
        break;
    case INDOOR_RX_NOISE:
    case INDOOR_RX_STRAY_END:
        ++g_noise[port];
        break;
    default:
        APP_ERR("port %d: frame dropped: %s", port, IndoorRxEventText(e));
        break;
    }
}

extern "C" void SerialRxPoll(void) {
    int fd = DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.load();
    if (fd < 0) return;
    uint8_t buf[INDOOR_FRAME_SIZE];
    ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) SerialRxByte(SERIAL_INDOOR_PORT, buf[i]);
}

extern "C" int SerialFetchFrame(IndoorFrame *out, int port) {
    if (!valid_port(port) || !out) return 0;
    return IndoorRxFetch(&DeviceState.serial_port[port].rx, out);
}

extern "C" uint8_t SerialChecksum(const uint8_t payload[INDOOR_FRAME_VALUES]) {
    return IndoorFrameChecksum(payload);
}

extern "C" int SerialSendFrame(const uint8_t payload[10], int port) {
    if (!valid_port(port)) return SERIAL_SEND_FAILED;
    uint8_t frame[INDOOR_FRAME_SIZE];
    frame[0] = INDOOR_FRAME_START;
    std::memcpy(frame + 1, payload, 10);
    frame[11] = INDOOR_FRAME_END;
    if (IndoorFrameDecode(frame, nullptr) == INDOOR_FRAME_MARK_INSIDE) {
        APP_ERR("frame not sent: a payload byte is a frame mark");
        return SERIAL_SEND_FAILED;
    }
    return send_frame_bytes(frame, port);
}

extern "C" int SendIndoorStatusFrame(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3) {
    uint8_t v[INDOOR_FRAME_VALUES];
    if (IndoorBuildStatus(cmd, a1, a2, a3, SdkDeviceConfigVersion(), v) != 0) {
        APP_ERR("command %u not sent: a value is above %d (%u %u %u)", cmd, INDOOR_VALUE_MAX, a1, a2, a3);
        return SERIAL_SEND_FAILED;
    }
    return send_values(v);
}

extern "C" int SendSsidFrame(uint8_t mac4, uint8_t mac5) {
    uint8_t v[INDOOR_FRAME_VALUES];
    IndoorBuildApName(mac4, mac5, v);
    APP_INFO("Velmorise-%02X%02X", mac4, mac5);
    return send_values(v);
}

extern "C" int SendServerTime(void) {
    if (!IsDeviceOnline()) return 0;
    uint32_t utc = 0;
    int32_t zone = 0;
    int r = AppSdkGetServiceTime(&utc, &zone);
    if (r != 0) return r;
    uint32_t in_dls = 0;
    r = AppSdkCheckInDls(utc, &in_dls);
    if (r != 0) return r;
    if (zone < kZoneMin || zone > kZoneMax) {
        APP_ERR("zone offset %d s is not a time zone; clock left as it is", zone);
        return -1;
    }
    int32_t offset = (in_dls ? 3600 : 0) + zone;
    int64_t local = static_cast<int64_t>(utc) + offset;
    if (local < 0) {
        APP_ERR("cloud time %u with offset %d lies before 1970; clock left as it is", utc, offset);
        return -1;
    }
    DeviceState.local_time_offset.store(offset);
    // The device clock runs in local time; the frame clock keeps reading UTC.
    uni_time_set_device_ms(static_cast<uint64_t>(local) * 1000u);
    tzset();
    time_t t = static_cast<time_t>(local);
    struct tm tm;
    gmtime_r(&t, &tm);
    APP_INFO("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    uint8_t v[INDOOR_FRAME_VALUES];
    if (IndoorBuildTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, v) != 0) {
        APP_ERR("year %d does not fit the time frame", tm.tm_year + 1900);
        return -1;
    }
    if (send_values(v) != 0) return -1;
    keep_indoor_offset(offset);
    return 0;
}

extern "C" void SetIndicatorEvent(int event) {
    printf("curr event:%d \r\n", event);
    switch (event) {
    case 0: DeviceState.indicator_state.store(INDICATOR_STARTING); break;
    case 1:
    case 3:
    case 5: DeviceState.indicator_state.store(INDICATOR_CONFIGURING); break;
    case 4: DeviceState.indicator_state.store(INDICATOR_CLOUD_ONLINE); break;
    default: break;
    }
}

extern "C" uint8_t IndoorStatusByte(void) {
    uint8_t s = IsWiredMode() ? 0x80 : 0;
    if (IsDeviceOnline() && DeviceState.alarm_on.load()) s |= 0x40;
    return s;
}
