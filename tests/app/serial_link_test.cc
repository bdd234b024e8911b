// The serial line to the indoor unit over the host board's pseudo-terminal:
// the test holds the indoor unit's end.
#include "app_device_state.h"
#include "app_serial_link.h"
#include "app_settings.h"
#include "app_time_task.h"
#include "fake_calls.h"
#include "test_board.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string &s) {
    Bytes b;
    for (size_t i = 0; i + 2 <= s.size(); i += 3) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

class SerialLink : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = board_host_serial_create("/dev/ttyS2");
        ASSERT_GE(peer_, 0);
        fcntl(peer_, F_SETFL, fcntl(peer_, F_GETFL) | O_NONBLOCK);
        g_device_online.store(0);
        DeviceState.indicator_state.store(0);
        DeviceState.alarm_on.store(0);
        DeviceState.local_time_offset.store(0);
        int fd = SerialOpenPort(SERIAL_INDOOR_PORT);
        ASSERT_GE(fd, 0);
        DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.store(fd);
        SerialResetRx(SERIAL_INDOOR_PORT);
        fake::clear_calls();
        fake::set_cloud_time({});
    }
    void TearDown() override {
        int fd = DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.exchange(-1);
        if (fd >= 0) close(fd);
        if (peer_ >= 0) close(peer_);
        g_device_online.store(0);
    }

    // What the indoor unit's end receives within the time given.
    Bytes peer_read(int wait_ms = 300, size_t want = 12) {
        Bytes got;
        for (int waited = 0; waited < wait_ms && got.size() < want; waited += 10) {
            struct pollfd p = {peer_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                uint8_t buf[64];
                ssize_t n = read(peer_, buf, sizeof buf);
                if (n > 0) got.insert(got.end(), buf, buf + n);
            }
        }
        return got;
    }

    void peer_write(const Bytes &b) { ASSERT_EQ(static_cast<ssize_t>(b.size()), write(peer_, b.data(), b.size())); }

    // Polls the line (bounded) and fetches every frame it delivers.
    std::vector<Bytes> station_receive(int passes = 40) {
        std::vector<Bytes> frames;
        for (int i = 0; i < passes; ++i) {
            SerialRxPoll();
            IndoorFrame f;
            while (SerialFetchFrame(&f, SERIAL_INDOOR_PORT)) frames.push_back(Bytes(f.b + 1, f.b + 10));
            usleep(2000);
        }
        return frames;
    }

    kova_test::TempBoardRoot root_;
    int peer_ = -1;
};

TEST_F(SerialLink, PortIsRawNonBlocking115200) {
    int fd = DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.load();
    struct termios t;
    ASSERT_EQ(0, tcgetattr(fd, &t));
    EXPECT_EQ(B115200, cfgetospeed(&t));
    EXPECT_EQ(B115200, cfgetispeed(&t));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & CSIZE);
    EXPECT_EQ(0u, t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_EQ(0u, t.c_oflag & OPOST);
    EXPECT_EQ(0u, t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR));
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, SerialConfigurePort());
}

TEST_F(SerialLink, ConfigureSetsTheWholeLineUp) {
    // A line left in a cooked state by someone else: flow control of both
    // kinds, parity checks, translation, output processing, echo.
    int fd = DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.load();
    struct termios t;
    ASSERT_EQ(0, tcgetattr(fd, &t));
    t.c_iflag |= IXON | IXOFF | IXANY | INPCK | ICRNL;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNPAR);
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag |= PARENB | CSTOPB;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &t));

    ASSERT_EQ(0, SerialConfigurePort());
    ASSERT_EQ(0, tcgetattr(fd, &t));
    EXPECT_EQ(B115200, cfgetospeed(&t));
    EXPECT_EQ(B115200, cfgetispeed(&t));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & CSIZE);
    EXPECT_EQ(0u, t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_EQ(static_cast<tcflag_t>(CLOCAL | CREAD), t.c_cflag & (CLOCAL | CREAD));
    EXPECT_EQ(static_cast<tcflag_t>(IGNPAR), t.c_iflag & IGNPAR);
    EXPECT_EQ(0u, t.c_iflag & (INPCK | ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY));
    EXPECT_EQ(0u, t.c_oflag);
    EXPECT_EQ(0u, t.c_lflag);

    // The line still carries frames both ways after the set-up.
    EXPECT_EQ(0, SendIndoorStatusFrame(14, 0, 0, 1));
    EXPECT_EQ(hex("02 1E 10 10 10 10 10 11 10 15 A4 03"), peer_read());
}

TEST_F(SerialLink, MissingOrUnknownPortIsRefused) {
    EXPECT_EQ(-1, SerialOpenPort(0));  // nothing links /dev/ttyS0
    EXPECT_EQ(-1, SerialOpenPort(3));
    EXPECT_EQ(-1, SerialOpenPort(-1));
    uint8_t payload[10] = {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x90};
    EXPECT_EQ(SERIAL_SEND_FAILED, SerialSendFrame(payload, 7));
}

TEST_F(SerialLink, FramesGoOutOnceInASingleWrite) {
    struct Case {
        const char *what;
        int (*send)();
        const char *bytes;
    } cases[] = {
        {"hello", [] { return SendIndoorStatusFrame(14, 0, 0, 1); }, "02 1E 10 10 10 10 10 11 10 15 A4 03"},
        {"access-point name", [] { return SendSsidFrame(0x3F, 0xA0); }, "02 47 13 1F 1A 10 10 10 10 10 E3 03"},
        {"coded payload as given",
         [] {
             const uint8_t p[10] = {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x90};
             return SerialSendFrame(p, SERIAL_INDOOR_PORT);
         },
         "02 10 10 10 10 10 10 10 10 10 90 03"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, c.send());
        EXPECT_EQ(hex(c.bytes), peer_read());
        // No acknowledgement is awaited and nothing is sent again.
        EXPECT_TRUE(peer_read(100, 1).empty());
    }
}

TEST_F(SerialLink, RefusedFramesWriteNothing) {
    const uint8_t with_mark[10] = {0x10, 0x03, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x90};
    EXPECT_EQ(SERIAL_SEND_FAILED, SerialSendFrame(with_mark, SERIAL_INDOOR_PORT));
    EXPECT_EQ(SERIAL_SEND_FAILED, SendIndoorStatusFrame(1, 240, 0, 0));
    EXPECT_TRUE(peer_read(100, 1).empty());
}

TEST_F(SerialLink, ReceivesSplitJoinedAndNoisyFrames) {
    Bytes status = hex("02 10 10 10 10 10 10 10 10 10 90 03");
    Bytes call = hex("02 14 11 10 10 10 10 10 10 13 98 03");
    Bytes bad = hex("02 14 11 10 10 10 10 10 10 13 99 03");
    // Split across writes, with noise, a bad frame and a short one between.
    peer_write(Bytes(status.begin(), status.begin() + 5));
    usleep(5000);
    SerialRxPoll();
    peer_write(Bytes(status.begin() + 5, status.end()));
    peer_write(hex("55 AA 03"));
    peer_write(bad);
    peer_write(hex("02 14 11 03"));
    peer_write(call);
    auto frames = station_receive();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0}), frames[0]);
    EXPECT_EQ((Bytes{4, 1, 0, 0, 0, 0, 0, 0, 3}), frames[1]);
}

TEST_F(SerialLink, ServerTimeWaitsForTheCloud) {
    // Offline: nothing asked, nothing sent.
    EXPECT_EQ(0, SendServerTime());
    EXPECT_EQ(0u, fake::calls().size());
    EXPECT_TRUE(peer_read(100, 1).empty());
}

TEST_F(SerialLink, ServerTimeSetsLocalClockAndSendsTheTimeFrame) {
    g_device_online.store(1);
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 10;
    t.tm_hour = 6;
    t.tm_min = 5;
    t.tm_sec = 30;
    const uint32_t utc = static_cast<uint32_t>(timegm(&t));  // 06:05:30 UTC
    struct Case {
        const char *what;
        int32_t zone;
        uint32_t in_dls;
        int32_t offset;
        const char *bytes;
    } cases[] = {
        // Zone +1 h and daylight-saving time: local 08:05:30.
        {"zone +1 h in summer", 3600, 1, 7200, "02 2B 48 1C 1A 18 15 2E 10 10 A4 03"},
        // Zone +2 h, no daylight-saving: the same local time.
        {"zone +2 h in winter", 7200, 0, 7200, "02 2B 48 1C 1A 18 15 2E 10 10 A4 03"},
        // Zone -7 h: local 23:05:30 the day before (value 9, 23).
        {"zone -7 h", -7 * 3600, 0, -7 * 3600, "02 2B 48 1C 19 27 15 2E 10 10 B2 03"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::set_cloud_time({0, utc, c.zone, 0, c.in_dls});
        EXPECT_EQ(0, SendServerTime());
        EXPECT_EQ(hex(c.bytes), peer_read());
        EXPECT_EQ(c.offset, DeviceState.local_time_offset.load());
        int64_t want_ms = (static_cast<int64_t>(utc) + c.offset) * 1000;
        EXPECT_NEAR(static_cast<double>(want_ms), static_cast<double>(board_wall_ms()), 5000.0);
    }
}

// The offset the station gives the indoor unit's clock is kept: after a
// restart with the cloud away, the unit's dated order is read with it,
// though summer time ended meanwhile (the stored zone alone would put the
// clock an hour ahead), until the station sets the unit's clock again and
// keeps the new one. A kept text that is no offset is not used.
TEST_F(SerialLink, TheOffsetGivenToTheIndoorUnitReadsItsOrdersAfterARestart) {
    g_device_online.store(1);
    const uint32_t summer = 1782900000u;       // 2026-07-01, summer time
    const uint32_t winter = summer + 150 * 86400u;  // late November
    uni_time_test_set_build_time(summer - 30 * 86400u);  // firmware older than the test's days
    struct Step {
        const char *what;
        int32_t zone;
        uint32_t in_dls;
        int32_t kept;
    } steps[] = {{"given in summer", 3600, 1, 7200}, {"given again in winter", 3600, 0, 3600}};
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        fake::set_cloud_time({0, summer, st.zone, 0, st.in_dls});
        ASSERT_EQ(0, SendServerTime());
        EXPECT_EQ(12u, peer_read().size());
        // the power cut: no cloud; the stored zone with no summer now
        uni_time_test_as_at_start();
        ASSERT_EQ(0, __get_time_zone("+01:00"));
        DeviceState.local_time_offset.store(0);
        ASSERT_EQ(0, SerialLinkLoadIndoorOffset());
        EXPECT_EQ(st.kept, DeviceState.local_time_offset.load());
        // the unit's order: its clock shows UTC plus the offset it was given
        const time_t shown = static_cast<time_t>(winter) + st.kept;
        struct tm t;
        gmtime_r(&shown, &t);
        ASSERT_EQ(0, SetSystemTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0));
        EXPECT_NEAR(static_cast<double>(winter), static_cast<double>(uni_time_get_posix()), 2.0);
        EXPECT_EQ(1, uni_time_is_known());
    }
    ASSERT_EQ(0, SettingWriteText("kova_indoor_offset", "junk"));
    EXPECT_EQ(-1, SerialLinkLoadIndoorOffset());
    ASSERT_EQ(0, SettingWriteText("kova_indoor_offset", "90000"));
    EXPECT_EQ(-1, SerialLinkLoadIndoorOffset());
    uni_time_test_as_at_start();
    uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), 1);
    uni_time_test_set_build_time(0);
}

TEST_F(SerialLink, ServerTimeFailuresSendNothing) {
    g_device_online.store(1);
    struct Case {
        const char *what;
        fake::CloudTime t;
        int result;
    } cases[] = {
        {"no cloud time", {-7, 0, 0, 0, 0}, -7},
        {"no daylight-saving answer", {0, 1765000000u, 3600, -2, 0}, -2},
        {"zone beyond any time zone", {0, 1765000000u, 15 * 3600, 0, 0}, -1},
        {"zone below any time zone", {0, 1765000000u, -13 * 3600, 0, 0}, -1},
        {"local time before 1970", {0, 100, -3600, 0, 0}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceState.local_time_offset.store(123);
        fake::set_cloud_time(c.t);
        EXPECT_EQ(c.result, SendServerTime());
        EXPECT_TRUE(peer_read(50, 1).empty());
        EXPECT_EQ(123, DeviceState.local_time_offset.load());
    }
}

TEST_F(SerialLink, IndicatorEventsMapToStates) {
    struct {
        int event;
        uint32_t before, after;
    } cases[] = {{0, 7, 0}, {1, 0, 3}, {3, 0, 3}, {5, 2, 3}, {4, 3, 2},
                 {2, 7, 7}, {6, 4, 4}, {99, 1, 1}, {-1, 2, 2}};
    for (auto &c : cases) {
        DeviceState.indicator_state.store(c.before);
        SetIndicatorEvent(c.event);
        EXPECT_EQ(c.after, DeviceState.indicator_state.load()) << "event " << c.event;
    }
}

TEST_F(SerialLink, StatusByteCarriesTheAlarmOnlyWhenOnline) {
    EXPECT_EQ(0, IndoorStatusByte());
    DeviceState.alarm_on.store(1);
    EXPECT_EQ(0, IndoorStatusByte());
    g_device_online.store(1);
    EXPECT_EQ(0x40, IndoorStatusByte());
}

// The line is re-opened while the indoor unit has said nothing since the
// start; the unit may speak up at that very moment. What it sent before
// and during the re-open reaches the command loop; bytes outside frames
// are still ignored.
TEST_F(SerialLink, ReopenKeepsWhatTheUnitSentAndAnswersWithStatus) {
    // Held like the simulator does: the unit's bytes wait in the line while
    // the station's end is closed.
    int hold = board_open("/dev/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(hold, 0);
    DeviceState.indicator_state.store(INDICATOR_CLOUD_OFFLINE);
    const Bytes record = hex("02 32 10 10 48 1C 1F 20 2A 4B EA 03");  // command 34 with its date
    const Bytes status = hex("02 10 10 10 10 10 10 10 10 10 90 03");  // command 0
    peer_write(hex("42 41 03"));  // the tail of a frame cut by the re-open
    peer_write(record);
    std::thread reopener([] { EXPECT_NE(SERIAL_SEND_FAILED, SerialReopen()); });
    peer_write(status);  // while the station's end is re-opened and settles
    reopener.join();
    // Command 1: status byte 0 (not wired, offline), indicator 7, 1.
    uint8_t v[9] = {1, 0, 7, 0, 0, 0, 1, 0, 5};
    uint8_t f[12];
    ASSERT_EQ(0, IndoorFrameEncode(v, f));
    EXPECT_EQ(Bytes(f, f + 12), peer_read());
    SerialResetRx(SERIAL_INDOOR_PORT);
    const std::vector<Bytes> got = station_receive(10);
    const std::vector<Bytes> want = {{34, 0, 0, 56, 12, 15, 16, 26, 59}, {0, 0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(want, got);
    close(hold);
}

}  // namespace

namespace {

// Senders on several threads and a re-open of the line at the same time:
// the indoor unit receives every frame whole, none mixed with another.
TEST(SerialLinkThreads, ConcurrentFramesArriveWholeAcrossAReopen) {
    kova_test::TempBoardRoot root;
    int peer = board_host_serial_create("/dev/ttyS2");
    ASSERT_GE(peer, 0);
    // Held like the simulator does, so the line stays up while the station
    // closes and reopens its end.
    int hold = board_open("/dev/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(hold, 0);
    DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.store(SerialOpenPort(SERIAL_INDOOR_PORT));

    constexpr int kThreads = 4, kFrames = 40;
    std::atomic<bool> done{false};
    std::vector<uint8_t> got;
    std::thread reader([&] {
        for (int idle = 0; idle < 200;) {
            struct pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
                uint8_t buf[256];
                ssize_t n = read(peer, buf, sizeof buf);
                if (n > 0) got.insert(got.end(), buf, buf + n);
                idle = 0;
            } else if (done) {
                ++idle;
            }
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([t] {
            for (int i = 0; i < kFrames; ++i) SendIndoorStatusFrame(static_cast<uint8_t>(100 + t), static_cast<uint8_t>(i), 0, 0);
        });
    std::thread reopener([] { SerialReopen(); });
    for (auto &s : senders) s.join();
    reopener.join();
    done = true;
    reader.join();

    IndoorRxState rx;
    IndoorRxReset(&rx);
    int per_thread[kThreads] = {0};
    int status_answers = 0;
    for (uint8_t b : got) {
        IndoorRxEvent e = IndoorRxByte(&rx, b);
        ASSERT_TRUE(e == INDOOR_RX_NONE || e == INDOOR_RX_QUEUED) << IndoorRxEventText(e);
        IndoorFrame f;
        if (IndoorRxFetch(&rx, &f)) {
            if (f.b[1] == 1)
                ++status_answers;
            else
                ++per_thread[f.b[1] - 100];
        }
    }
    EXPECT_EQ(1, status_answers);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kFrames, per_thread[t]) << "thread " << t;
    close(DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.exchange(-1));
    close(hold);
    close(peer);
}

}  // namespace
