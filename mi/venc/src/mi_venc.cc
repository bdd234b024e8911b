// Media interface, video encoder: channel life, the channel's poll
// descriptor and the retrieval of encoded frames as packs that point into
// the one mapping of the channel's stream buffer.
#include "mi_venc.h"

#include "board/board.h"
#include "cam_os_wrapper.h"
#include "mi_frame.h"
#include "mi_sys.h"
#include "mi_venc_internal.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mi_venc {

// Per-channel state shared by the fetch, release, restart and destroy paths, which take the
// entry's fetch_lock around their buffer fields. A handle of 0, a null virt and a poll_fd of 0
// each stand for "none yet", which is what makes the next call obtain them.
ChnEntry g_chn[MI_VENC_MAX_CHN_NUM];

MI_S32 err(MI_U32 code) { return MI_ERR_CODE(E_MI_MODULE_ID_VENC, code); }

int request(unsigned long code, void *payload) { return _MI_FrameIoctl(MI_FRAME_VENC, code, payload); }

}  // namespace mi_venc

using namespace mi_venc;

namespace {

struct ChnWord {
    MI_U32 chn;
};
struct ChnValue {
    MI_U32 chn;
    MI_U32 value;
};
struct CreatePayload {
    MI_U32 chn;
    MI_VENC_ChnAttr attr;
};
struct StatPayload {
    MI_U32 chn;
    MI_U32 words[10];
};
struct ChnZeros80 {
    MI_U32 chn;
    MI_U8 zero[76];
};
struct ChnZeros76 {
    MI_U32 chn;
    MI_U8 zero[72];
};
// handle goes in; phys and size come back and describe the region that MI_VENC_GetStream maps.
struct BufInfoPayload {
    MI_U32 handle;
    MI_U32 reserved;
    MI_U64 phys;
    MI_U32 size;
    MI_U32 reserved2;
};
// handle and timeout go in, the rest describes the pack handed out. In flags, bit 0 marks the
// frame's last pack, bits 1-3 hold the codec and bits 4-6 the reference type: 0x15 is a last pack,
// codec 2 (H.264), reference type 1.
struct PackPayload {
    MI_U32 handle;
    MI_U32 reserved;
    MI_U64 flags;
    MI_U64 pts;
    MI_U64 seq;
    MI_U64 extra;
    MI_U64 phys;
    MI_U32 len;
    MI_S32 timeout;
};
// These layouts are shared with the driver, so a field added or reordered must fail the build here
// and not at run time.
static_assert(sizeof(CreatePayload) == 80, "create");
static_assert(sizeof(StatPayload) == 44, "state");
static_assert(sizeof(ChnZeros80) == 80, "after first pack");
static_assert(sizeof(ChnZeros76) == 76, "release");
static_assert(sizeof(BufInfoPayload) == 24, "buffer info");
static_assert(sizeof(PackPayload) == 56, "next pack");
static_assert(offsetof(PackPayload, timeout) == 52, "pack time-out");

// The payload size goes into each request code, so a struct and its code have to change together.
const unsigned long kCreate = MI_IOC(MI_IOC_W, 0x02, sizeof(CreatePayload));
const unsigned long kDestroy = MI_IOC(MI_IOC_W, 0x03, sizeof(ChnWord));
const unsigned long kStart = MI_IOC(MI_IOC_W, 0x05, sizeof(ChnWord));
const unsigned long kStop = MI_IOC(MI_IOC_W, 0x07, sizeof(ChnWord));
const unsigned long kQueryStat = MI_IOC(MI_IOC_RW, 0x08, sizeof(StatPayload));
const unsigned long kFirstPack = MI_IOC(MI_IOC_RW, 0x0b, sizeof(ChnZeros80));
const unsigned long kReleaseStream = MI_IOC(MI_IOC_W, 0x0c, sizeof(ChnZeros76));
const unsigned long kRequestIdr = MI_IOC(MI_IOC_W, 0x10, sizeof(ChnValue));
const unsigned long kPollId = MI_IOC(MI_IOC_RW, 0x14, sizeof(ChnValue));
const unsigned long kDevId = MI_IOC(MI_IOC_RW, 0x42, sizeof(ChnValue));
const unsigned long kBufHandle = MI_IOC(MI_IOC_RW, 0x43, sizeof(ChnValue));
const unsigned long kBufInfo = MI_IOC(MI_IOC_RW, 0x44, sizeof(BufInfoPayload));
const unsigned long kNextPack = MI_IOC(MI_IOC_RW, 0x46, sizeof(PackPayload));
const unsigned long kPutPack = MI_IOC(MI_IOC_W, 0x49, sizeof(ChnWord));
const unsigned long kModuleStop = MI_IOC(MI_IOC_NONE, 0x54, 0);

// The channel number is unsigned, so a negative value from a caller arrives as a huge one and is
// rejected by this single comparison.
bool chn_ok(MI_U32 chn) { return chn < MI_VENC_MAX_CHN_NUM; }

MI_S32 chn_request(unsigned long code, MI_U32 chn) {
    ChnWord p{chn};
    return request(code, &p);
}

// The word carries the stream buffer's handle here, not a channel number. The result is dropped,
// which suits the clean-up paths; MI_VENC_ReleaseStream makes the same request itself because it
// has to see a failure.
void put_pack(MI_U32 handle) {
    ChnWord p{handle};
    request(kPutPack, &p);
}

void end_stream(MI_U32 chn) {
    ChnZeros76 p{};
    p.chn = chn;
    request(kReleaseStream, &p);
}

// Unmaps the channel's stream buffer; false when the unmapping fails.
bool unmap_stream(ChnEntry &e) {
    // When unmapping fails, virt and size stay as they were, so the entry still describes the live
    // mapping and a later call can try again.
    if (e.virt) {
        if (MI_SYS_Munmap(e.virt, e.size) != 0) return false;
    }
    e.virt = nullptr;
    e.size = 0;
    return true;
}

// Holds a channel's fetch lock for a scope. Taking the lock can fail, so callers test ok() before
// touching the entry.
struct FetchLock {
    explicit FetchLock(CamOsMutex *m) : m_(m), ok_(CamOsMutexLock(m) == CAM_OS_OK) {}
    ~FetchLock() {
        if (ok_) CamOsMutexUnlock(m_);
    }
    bool ok() const { return ok_; }
    // Clearing ok_ keeps the destructor from unlocking a second time after an early release.
    void unlock() {
        if (ok_) CamOsMutexUnlock(m_);
        ok_ = false;
    }
    FetchLock(const FetchLock &) = delete;
    FetchLock &operator=(const FetchLock &) = delete;

private:
    CamOsMutex *m_;
    bool ok_;
};

}  // namespace

extern "C" MI_S32 MI_VENC_GetChnDevid(MI_U32 chn, MI_U32 *dev) {
    if (!dev) return err(E_MI_ERR_NULL_PTR);
    *dev = 0xFFFFFFFFu;
    // The output was set to all ones first, so after a failed request the caller does not read a
    // stale device number.
    ChnValue p{chn, 0};
    MI_S32 r = request(kDevId, &p);
    if (r == 0) *dev = p.value;
    return r;
}

extern "C" MI_S32 MI_VENC_CreateChn(MI_U32 chn, const MI_VENC_ChnAttr *attr) {
    if (!chn_ok(chn)) return err(E_MI_ERR_INVALID_CHNID);
    // The channel's locks are made once, on first use, and live on: a
    // create must not re-initialise a lock another thread may be waiting on.
    if (!attr) return err(E_MI_ERR_NULL_PTR);
    CreatePayload p{};
    p.chn = chn;
    p.attr = *attr;
    MI_S32 r = request(kCreate, &p);
    ChnEntry &e = g_chn[chn];
    // Only a channel that was really created starts with an empty buffer record. This runs before
    // E_MI_ERR_EXIST is turned into success, so a channel that already existed keeps its handle
    // and mapping.
    if (r == 0) {
        e.handle = 0;
        e.phys = 0;
        e.virt = nullptr;
        e.size = 0;
    }
    if (r == err(E_MI_ERR_EXIST)) r = 0;
    e.pack_counter = 0;
    return r;
}

extern "C" MI_S32 MI_VENC_DestroyChn(MI_U32 chn) {
    if (!chn_ok(chn)) return err(E_MI_ERR_INVALID_CHNID);
    ChnEntry &e = g_chn[chn];
    (void)_MI_VENC_ReleaseCustomMaps(chn);
    FetchLock lk(&e.fetch_lock);
    if (!lk.ok()) return err(E_MI_ERR_NOT_PERM);
    // The mapping goes before the driver's channel does. If unmapping fails, the destroy request
    // is not sent and the handle is kept, so the call can be repeated.
    if (!unmap_stream(e)) return -1;
    e.handle = 0;
    e.phys = 0;
    // The counts belong to the channel being destroyed. A leftover skip_rest would make the first
    // fetch after a new create throw away packs of a good frame.
    e.held_packs = 0;
    e.skip_rest = false;
    MI_S32 r = chn_request(kDestroy, chn);
    lk.unlock();
    e.pack_counter = 0;
    return r;
}

extern "C" MI_S32 MI_VENC_StartRecvFrames(MI_U32 chn) { return chn_request(kStart, chn); }

extern "C" MI_S32 MI_VENC_RestartRecvFrames(MI_U32 chn) {
    if (!chn_ok(chn)) return err(E_MI_ERR_INVALID_CHNID);
    ChnEntry &e = g_chn[chn];
    // The old buffer's mapping is given back rather than left behind: the
    // next fetch maps whatever buffer the driver names then.
    {
        FetchLock lk(&e.fetch_lock);
        if (e.virt) MI_SYS_Munmap(e.virt, e.size);
        // With handle 0 the next fetch has no old buffer to compare with, and with virt null it
        // asks for the buffer's address and maps it.
        e.handle = 0;
        e.phys = 0;
        e.virt = nullptr;
        e.size = 0;
    }
    return chn_request(kStart, chn);
}

extern "C" MI_S32 MI_VENC_StopRecvFrames(MI_U32 chn) {
    MI_S32 r = chn_request(kStop, chn);
    // Only a busy answer is retried, up to 100 times with 10 ms after each try, so the call can
    // block for about a second before it returns the busy code. Other errors return at once.
    for (int retry = 0; r == err(E_MI_ERR_BUSY) && retry < 100; ++retry) {
        r = chn_request(kStop, chn);
        CamOsMsSleep(10);
    }
    return r;
}

extern "C" MI_S32 MI_VENC_QueryChnStat(MI_U32 chn, MI_VENC_ChnStat *stat) {
    if (!stat) return err(E_MI_ERR_NULL_PTR);
    StatPayload p{};
    p.chn = chn;
    MI_S32 r = request(kQueryStat, &p);
    // Copied only on success, so a failed query leaves the caller's record unchanged.
    if (r == 0) std::memcpy(stat->au32Word, p.words, sizeof p.words);
    return r;
}

extern "C" MI_S32 MI_VENC_RequestIdr(MI_U32 chn, MI_U8 instant) {
    ChnValue p{chn, instant};
    return request(kRequestIdr, &p);
}

extern "C" MI_S32 MI_VENC_GetFd(MI_U32 chn) {
    MI_U32 dev = 0;
    // The device number itself is not used; the query serves to fail early when the driver refuses
    // the channel.
    if (!chn_ok(chn) || MI_VENC_GetChnDevid(chn, &dev) != 0) return -1;
    ChnEntry &e = g_chn[chn];
    // The descriptor is made once per channel and handed out again on later calls. It belongs to
    // the entry: a caller that closed it would leave a dead number cached here.
    if (e.poll_fd > 0) return e.poll_fd;
    int fd = board_open("/dev/mi_poll", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ChnValue p{chn, 0};
    if (request(kPollId, &p) != 0) {
        board_close(fd);
        return -1;
    }
    // The attach request takes the poll id itself as its argument.
    if (board_ioctl(fd, 0, reinterpret_cast<void *>(static_cast<uintptr_t>(p.value))) != 0) {
        board_close(fd);
        return -1;
    }
    // Stored only after the attach succeeded, so a failed attempt leaves nothing cached and the
    // next call starts over.
    e.poll_fd = fd;
    return fd;
}

namespace {

// Drops the queued packs of a frame whose start a failed fetch gave back.
int skip_rest_of_frame(ChnEntry &e, MI_S32 timeout) {
    // The flag falls only when a pack with the last-pack bit has gone back. If the driver has no
    // pack within the time-out, the flag stays set and the next fetch carries on. Example: a
    // 3-pack frame failing at pack 2 has packs 1 and 2 returned by give_back, and pack 3 is taken
    // and returned here.
    while (e.skip_rest) {
        PackPayload pp{};
        pp.handle = e.handle;
        pp.timeout = timeout;
        const int r = request(kNextPack, &pp);
        if (r != 0) return r;
        put_pack(e.handle);
        if (pp.flags & 1u) e.skip_rest = false;
    }
    return 0;
}

// Puts the frame back after a failure once a pack was taken.
MI_S32 give_back(ChnEntry &e, MI_U32 chn, MI_VENC_Stream *s, FetchLock &lk, MI_S32 result, bool frame_ended) {
    // Every pack taken so far goes back, so nothing stays held that the
    // caller can no longer release.
    while (e.held_packs > 0) {
        put_pack(e.handle);
        --e.held_packs;
    }
    // A null pu8HeldBuf makes MI_VENC_ReleaseStream refuse this stream, so the packs returned
    // above cannot be returned twice.
    s->pu8HeldBuf = nullptr;
    // The rest of the frame is dropped now when it is queued (the caller's
    // next look at the channel then sees the next frame), else by the next
    // fetch: a fetch always starts at a frame's first pack.
    e.skip_rest = !frame_ended;
    (void)skip_rest_of_frame(e, 0);
    // Sent after the packs are back, the same order as in MI_VENC_ReleaseStream.
    end_stream(chn);
    // Numbering restarts, so the next frame's first pack is number 1 again.
    e.pack_counter = 0;
    lk.unlock();
    return result;
}

}  // namespace

extern "C" MI_S32 MI_VENC_GetStream(MI_U32 chn, MI_VENC_Stream *s, MI_S32 timeout) {
    if (!s) return err(E_MI_ERR_NULL_PTR);
    if (timeout < -1) return err(E_MI_ERR_ILLEGAL_PARAM);
    if (!chn_ok(chn)) return err(E_MI_ERR_INVALID_CHNID);
    MI_U32 dev = 0;
    MI_S32 r = MI_VENC_GetChnDevid(chn, &dev);
    if (r != 0) return r;
    // Several failures share the illegal-parameter code; the value left in u32Seq tells the caller
    // which one it was.
    if (!s->pstPack || s->u32PackCount == 0) {
        s->u32Seq = MI_VENC_SEQ_NO_PACKS;
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    ChnEntry &e = g_chn[chn];
    // The lock is held for the whole fetch, including the wait for a pack, so release, restart and
    // destroy on this channel wait until the fetch returns.
    FetchLock lk(&e.fetch_lock);
    if (!lk.ok()) return err(E_MI_ERR_NOT_PERM);
    ChnValue h{chn, 0};
    if (request(kBufHandle, &h) != 0) {
        s->u32Seq = MI_VENC_SEQ_NO_HANDLE;
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // The handle is asked for on every fetch because the driver may name another buffer. In that
    // case the old mapping is dropped, and the null virt leads into the mapping step below.
    if (e.handle != 0 && e.handle != h.value) {
        if (!unmap_stream(e)) return -1;
    }
    e.handle = h.value;
    if (!e.virt) {
        BufInfoPayload bi{};
        bi.handle = e.handle;
        if (request(kBufInfo, &bi) != 0) return -1;
        e.phys = bi.phys;
        e.size = bi.size;
        void *va = nullptr;
        if (MI_SYS_Mmap(e.phys, e.size, &va, 0) != 0 || !va) {
            // virt is still null here, so the next fetch repeats the buffer query and the mapping.
            e.size = 0;
            return -1;
        }
        e.virt = static_cast<MI_U8 *>(va);
    }
    r = skip_rest_of_frame(e, timeout);
    if (r != 0) return r;
    // The loop ends only through its returns: on a failure, at the end of the frame or when
    // pstPack is full. With room for 2 packs and a frame of 3, one call delivers packs 1 and 2,
    // and the next call delivers pack 3 with the frame-end bit.
    for (MI_U32 i = 0;; ++i) {
        PackPayload pp{};
        pp.handle = e.handle;
        pp.timeout = timeout;
        r = request(kNextPack, &pp);
        // A failure inside a frame gives back the packs taken: the caller
        // never releases a fetch that failed.
        if (r != 0) return i == 0 ? r : give_back(e, chn, s, lk, r, false);
        // Counted before the address check, so that give_back also returns this pack when the
        // check fails.
        ++e.held_packs;
        // The driver's address must lie inside the mapping, or the pack
        // would point at memory that is not the stream buffer.
        if (pp.phys < e.phys || pp.len > e.size || pp.phys - e.phys > e.size - pp.len)
            return give_back(e, chn, s, lk, err(E_MI_ERR_BAD_ADDR), pp.flags & 1u);
        // Worked bounds: with a base of 0x1000 and a size of 0x800, a pack at 0x1700 may be 0x100
        // long, as its offset 0x700 equals 0x800 - 0x100; one byte more is refused. Testing the
        // length against the size first keeps that subtraction from wrapping.
        MI_U8 *data = e.virt + (pp.phys - e.phys);
        MI_VENC_Pack &pk = s->pstPack[i];
        // Ends up pointing at the last pack taken; the release only tests it for null.
        s->pu8HeldBuf = data;
        s->u32Seq = static_cast<MI_U32>(pp.seq);
        MI_U32 codec = static_cast<MI_U32>((pp.flags >> 1) & 7u);
        // The counter lives in the channel entry, not in this call, so numbering continues when a
        // frame is fetched in several parts.
        ++e.pack_counter;
        MI_U32 number = e.pack_counter;
        if (pp.flags & 1u) {
            e.pack_counter = 0;
            pk.bFrameEnd = 1;
            MI_U32 ref = static_cast<MI_U32>((pp.flags >> 4) & 7u);
            if (codec == MI_VENC_CODEC_H264) s->au32CodecInfo[MI_VENC_CODEC_INFO_H264_REF] = ref;
            if (codec == MI_VENC_CODEC_H265) s->au32CodecInfo[MI_VENC_CODEC_INFO_H265_REF] = ref;
        } else {
            pk.bFrameEnd = 0;
        }
        pk.phyAddr = pp.phys;
        pk.pu8Addr = data;
        pk.u32Offset = 0;
        pk.u32Len = pp.len;
        pk.u64PTS = pp.pts;
        pk.u32DataNum = 0;
        // Written for each pack even though u32DataNum is 0. _MI_VENC_ParseNalu later fills the
        // other words of entry 0 and leaves this one alone.
        pk.astPackInfo[0].u32SliceId = number;
        if (pp.extra != 0) pk.bFrameEnd |= 2;
        // The parser reads u32Len of pack 0 and u32Seq, so it can run only after the fields above
        // are filled.
        if (i == 0) {
            ChnZeros80 fp{};
            fp.chn = chn;
            r = request(kFirstPack, &fp);
            if (r != 0) return give_back(e, chn, s, lk, r, pk.bFrameEnd & 1u);
            if (_MI_VENC_ParseNalu(codec, s, data) != 0)
                return give_back(e, chn, s, lk, err(E_MI_ERR_FAILED), pk.bFrameEnd & 1u);
        }
        // Either bit of bFrameEnd ends the call, so a pack with the driver's extra field set is
        // the last one delivered even when bit 0 is clear.
        if (pk.bFrameEnd != 0 || i + 1 >= s->u32PackCount) return 0;
    }
}

extern "C" MI_S32 MI_VENC_ReleaseStream(MI_U32 chn, MI_VENC_Stream *s) {
    if (!chn_ok(chn)) return err(E_MI_ERR_INVALID_CHNID);
    if (!s || !s->pu8HeldBuf) return err(E_MI_ERR_NULL_PTR);
    ChnEntry &e = g_chn[chn];
    FetchLock lk(&e.fetch_lock);
    if (!lk.ok()) return err(E_MI_ERR_NOT_PERM);
    // No buffer is known for the channel, as after a destroy or a restart, so the driver is not
    // asked for anything and the call counts as done.
    if (e.handle == 0) {
        s->u32Seq = MI_VENC_SEQ_NOT_STARTED;
        return 0;
    }
    if (s->u32PackCount == 0) MI_ERR_PRINT("venc", "chn%u pack count is zero\n", chn);
    // Exactly the packs taken go back: the caller's pack count is the array's
    // capacity and may be larger than the frame.
    while (e.held_packs > 0) {
        ChnWord p{e.handle};
        MI_S32 r = request(kPutPack, &p);
        // held_packs then still counts the packs not yet returned and pu8HeldBuf stays set, so a
        // repeated release goes on where this one stopped.
        if (r != 0) return r;
        --e.held_packs;
    }
    s->pu8HeldBuf = nullptr;
    lk.unlock();
    ChnZeros76 p{};
    p.chn = chn;
    return request(kReleaseStream, &p);
}

extern "C" MI_S32 _MI_VENC_ParseNalu(MI_U32 codec, MI_VENC_Stream *s, MI_U8 *data) {
    if (!s || !data || !s->pstPack) return err(E_MI_ERR_NULL_PTR);
    MI_VENC_Pack &pk = s->pstPack[0];
    // Only the first 1500 bytes are searched for start codes; entry lengths are still computed
    // from the full u32Len.
    MI_U32 scan = std::min<MI_U32>(pk.u32Len, 1500);
    if (codec != MI_VENC_CODEC_H264 && codec != MI_VENC_CODEC_H265) return 0;
    // Too short for a start code and the header byte after it, so a fixed type is reported and the
    // entry count stays 0.
    if (scan <= 3) {
        pk.u32DataType = codec == MI_VENC_CODEC_H264 ? 15 : 40;
        return 0;
    }
    // Bytes before valid_from read as 0xFF: after a start code the window
    // starts afresh, so one start code is never found twice.
    MI_U32 valid_from = 0;
    auto byte = [&](MI_U32 k) -> MI_U32 { return k < valid_from ? 0xFFu : data[k]; };
    MI_U32 count = 0;
    MI_S32 result = 0;
    // The bound keeps p + 4 inside the scanned bytes, so the header byte can be read after either
    // a 3-byte or a 4-byte start code.
    for (MI_U32 p = 0; p + 4 < scan; ++p) {
        MI_U32 window = byte(p) << 24 | byte(p + 1) << 16 | byte(p + 2) << 8 | byte(p + 3);
        MI_U32 header_at;
        if (window == 0x00000001u)
            header_at = p + 4;
        else if ((window >> 8) == 0x000001u)
            header_at = p + 3;
        else
            continue;
        MI_U32 hdr = data[header_at];
        // H.264 keeps the type in the low 5 bits, H.265 in bits 1-6: 0x67 gives 7 and 0x40 gives
        // 32.
        MI_U32 type = codec == MI_VENC_CODEC_H264 ? (hdr & 0x1Fu) : ((hdr & 0x7Eu) >> 1);
        bool slice, cont;
        if (codec == MI_VENC_CODEC_H264) {
            // A slice ends the scan, since the rest of the pack belongs to it. A cont type is a
            // unit that may precede the slice, so the scan goes on. Anything else ends the scan
            // with an error.
            slice = type == 1 || type == 5;
            cont = type == 6 || type == 7 || type == 8 || type == 14;
        } else {
            slice = type == 0 || type == 1 || type == 2 || type == 19;
            cont = type == 32 || type == 33 || type == 34 || type == 39;
            if (type == 2) type = 1;
        }
        MI_VENC_PackInfo &ent = pk.astPackInfo[count];
        if (slice) {
            pk.u32DataType = type;
            // A slice's length runs to the end of the pack, start code included.
            ent.u32PackLength = pk.u32Len - p;
        }
        ent.u32PackType = type;
        ent.u32PackOffset = p;
        // An entry's length is known only when the next start code turns up. Example for H.264:
        // type 7 at offset 0 and type 5 at offset 20 in a pack of 500 bytes give lengths 20 and
        // 480, and u32DataNum becomes 2.
        if (count > 0) pk.astPackInfo[count - 1].u32PackLength = p - pk.astPackInfo[count - 1].u32PackOffset;
        ++count;
        if (!slice && !cont) result = err(E_MI_ERR_FAILED);
        // Stops before count could index past the end of astPackInfo.
        if (count >= MI_VENC_MAX_NALU) {
            MI_ERR_PRINT("venc", "seq:%d, too much NALU in one frame\n", static_cast<int>(s->u32Seq));
            break;
        }
        if (slice || !cont) break;
        valid_from = p + 4;
    }
    pk.u32DataNum = count;
    return result;
}

extern "C" MI_S32 _MI_VENC_InitModule(void *arg) {
    // The argument only has to be non-null; its contents are not read.
    if (!arg) return err(E_MI_ERR_NULL_PTR);
    return _MI_VENC_GetDevFd() < 0 ? 31 : 0;
}

extern "C" MI_S32 _MI_VENC_ExitModule(void) {
    // The module stop carries no payload: the argument is 0.
    int fd = _MI_VENC_GetDevFd();
    if (board_ioctl(fd, kModuleStop, nullptr) == -1)
        printf("[%s] failed to ioctl 0x%08x!(%s)\n", "venc", static_cast<unsigned>(kModuleStop), strerror(errno));
    // The caller gets the result of the close; a failed stop request is only printed.
    int r = _MI_FrameCloseDev(MI_FRAME_VENC);
    for (ChnEntry &e : g_chn) {
        e.handle = 0;
        e.poll_fd = 0;
        e.phys = 0;
        e.virt = nullptr;
        e.size = 0;
    }
    return r;
}
