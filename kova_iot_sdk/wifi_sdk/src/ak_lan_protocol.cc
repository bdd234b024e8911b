// AirKiss LAN messages: notify, discovery packet and the request listener.
#include "ak_lan_protocol.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "uni_log.h"
#include "uni_network.h"
#include <kova/byte_order.h>

using kova::load_be32;
using kova::store_be16;
using kova::store_be32;

namespace {

// Builds and recognises AirKiss LAN packets and carries them over UDP. One shared discovery packet
// is built by ak_lan_disc_pack_init and broadcast by ak_lan_disc_pack_send, so init has to succeed
// before the first send. The listener blocks on the discovery port until a request packet arrives,
// then raises a flag that ak_lan_is_active reports. Sockets are not shared: each function that
// needs one opens it and closes it before returning.
constexpr uint8_t kMagic[4] = {0xFD, 0x01, 0xFE, 0xFC};
constexpr uint8_t kVersion[4] = {0x00, 0x10, 0x00, 0x01};
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr int kBroadcastRefused = -701;
constexpr int kSendFailed = -909;
constexpr int kJsonNotCreated = -801;

// Guards g_pack and g_pack_len, which are set together and must describe the same buffer.
std::mutex g_pack_mu;
std::unique_ptr<uint8_t[]> g_pack;
size_t g_pack_len = 0;

// Atomic because the listener task writes it while other threads may poll it; g_pack_mu plays no
// part here.
std::atomic<int> g_active{0};

// A UDP socket allowed to broadcast; its descriptor, or the error code.
int open_broadcast_socket() {
    int fd = unw_socket_create(UNW_TRANS_UDP);
    if (fd < 0) return OPRT_COM_ERROR;
    if (unw_set_broadcast(fd) != 0) {
        close(fd);
        // Error codes are negative like a failed descriptor, so callers need only test for a value
        // below zero and can return it as it stands.
        return kBroadcastRefused;
    }
    return fd;
}

}  // namespace

extern "C" int ak_lan_pack_build(uint32_t cmd, const uint8_t *data, size_t len, uint8_t *out, size_t out_size) {
    // Null data is accepted when len is 0, which gives a packet of the header alone.
    if (!out || (!data && len)) return OPRT_INVALID_PARM;
    const size_t total = len + AK_LAN_HEAD_LEN;
    // The total has to fit the 16-bit length field at offset 10 as well as the caller's buffer.
    if (total > 0xFFFF || total > out_size) return OPRT_INVALID_PARM;
    std::memcpy(out, kMagic, 4);
    std::memcpy(out + 4, kVersion, 4);
    out[8] = 0;
    out[9] = 0;
    // The length counts the header as well as the data and is big-endian: a total of 50 is stored
    // as 00 32.
    store_be16(out + 10, static_cast<uint16_t>(total));
    store_be32(out + 12, cmd);
    if (len) std::memcpy(out + AK_LAN_HEAD_LEN, data, len);
    return static_cast<int>(total);
}

extern "C" int ak_lan_is_request(const uint8_t *buf, size_t len) {
    // The length test comes first because the magic comparison and the command word at offset 12
    // both read from the header.
    if (!buf || len < AK_LAN_HEAD_LEN || std::memcmp(buf, kMagic, 4) != 0) return 0;
    const uint32_t cmd = load_be32(buf + 12);
    return cmd == AK_LAN_CMD_REQ_1 || cmd == AK_LAN_CMD_REQ_2;
}

extern "C" int ak_lan_nwc_fin_inform(uint8_t random) {
    int fd = open_broadcast_socket();
    if (fd < 0) return fd;
    for (int i = 0; i < AK_LAN_NOTIFY_TIMES; ++i) {
        // The payload is the single byte random, so a complete send returns 1. The first failure
        // abandons the remaining repeats.
        if (unw_send_to(fd, &random, 1, kBroadcast, AK_LAN_NOTIFY_PORT) != 1) {
            PR_ERR("airkiss notify send failed errno:%d", errno);
            close(fd);
            return kSendFailed;
        }
    }
    close(fd);
    return OPRT_OK;
}

extern "C" int ak_lan_disc_pack_init(const char *dev_type, const char *dev_id) {
    if (!dev_type || !dev_id) return OPRT_INVALID_PARM;
    std::lock_guard<std::mutex> lk(g_pack_mu);
    // The first successful call fixes the packet. Later calls succeed without looking at their
    // arguments' contents, so a different type or id has no effect.
    if (g_pack) return OPRT_OK;
    cJSON *root = cJSON_CreateObject();
    cJSON *info = cJSON_CreateObject();
    if (!root || !info) {
        // cJSON_Delete accepts null, so this covers either object or both being missing.
        cJSON_Delete(root);
        cJSON_Delete(info);
        return kJsonNotCreated;
    }
    // From here root owns info, so deleting root frees both; deleting info as well would free it
    // twice.
    cJSON_AddItemToObject(root, "deviceInfo", info);
    if (!cJSON_AddStringToObject(info, "deviceType", dev_type) || !cJSON_AddStringToObject(info, "deviceId", dev_id)) {
        cJSON_Delete(root);
        return kJsonNotCreated;
    }
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) return kJsonNotCreated;
    PR_DEBUG("send buf:%s\r\n", text);
    const size_t len = std::strlen(text);
    // Sized for the header and the text without its terminating NUL, since the packet carries its
    // own length.
    std::unique_ptr<uint8_t[]> pack(new (std::nothrow) uint8_t[len + AK_LAN_HEAD_LEN]);
    if (!pack) {
        cJSON_free(text);
        return OPRT_MALLOC_FAILED;
    }
    int n = ak_lan_pack_build(AK_LAN_CMD_DEV_INFO, reinterpret_cast<const uint8_t *>(text), len, pack.get(),
                              len + AK_LAN_HEAD_LEN);
    cJSON_free(text);
    if (n < 0) return n;
    // Stored only once the packet is complete, so a failed init leaves g_pack null and can be
    // tried again.
    g_pack = std::move(pack);
    g_pack_len = static_cast<size_t>(n);
    return OPRT_OK;
}

extern "C" int ak_lan_disc_pack_send(void) {
    std::lock_guard<std::mutex> lk(g_pack_mu);
    if (!g_pack) return OPRT_INVALID_PARM;
    int fd = open_broadcast_socket();
    if (fd < 0) return fd;
    int r = unw_send_to(fd, g_pack.get(), static_cast<uint32_t>(g_pack_len), kBroadcast, AK_LAN_DISC_PORT);
    close(fd);
    // A short send counts as a failure too, because a truncated datagram would not match its
    // length field.
    if (r != static_cast<int>(g_pack_len)) {
        PR_ERR("airkiss discovery send failed errno:%d", errno);
        return kSendFailed;
    }
    return OPRT_OK;
}

extern "C" int ak_lan_is_active(void) { return g_active.load(); }

// Runs until a request arrives or receiving fails, so it needs a thread of its own. It also
// returns early when the socket, the bind or the buffer cannot be had.
extern "C" void ak_lan_rev_active_task(void *) {
    PR_DEBUG("airlink_udp_receive_thread");
    int fd = unw_socket_create(UNW_TRANS_UDP);
    if (fd < 0) {
        PR_ERR("socket create failed errno:%d", errno);
        return;
    }
    unw_set_reuse(fd);
    if (unw_bind(fd, 0, AK_LAN_DISC_PORT) != 0) {
        PR_ERR("bind failed errno:%d", errno);
        close(fd);
        return;
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[AK_LAN_RECV_MAX]);
    if (!buf) {
        PR_ERR("malloc failed");
        close(fd);
        return;
    }
    // Clears a result left by an earlier run, so that a 1 seen after this point comes from a new
    // request.
    g_active.store(0);
    for (;;) {
        int n = unw_recvfrom(fd, buf.get(), AK_LAN_RECV_MAX, nullptr, nullptr);
        if (n < 0) {
            // An interrupted call is not a socket failure, so the wait resumes.
            if (errno == EINTR) continue;
            PR_ERR("recvfrom failed errno:%d", errno);
            break;
        }
        // n is not negative here, so the cast is sound. Other datagrams, empty ones included, are
        // dropped and the loop keeps listening.
        if (ak_lan_is_request(buf.get(), static_cast<size_t>(n))) {
            PR_NOTICE("airlink start");
            g_active.store(1);
            break;
        }
    }
    close(fd);
}
