// Audio input: the voice-quality record of a channel and the stages it
// builds (input resampling to the working rate, the noise stage, the echo
// canceller), with one undo path for a failed set-up.
#include "mi_ai_internal.h"

#include <cstring>
#include <initializer_list>

using namespace mi_ai;

namespace {

// Both block sizes are per channel. They are turned into bytes, at 2 bytes a sample, when the
// stage queues are sized.
constexpr MI_U32 kUnit = 128;   // samples per echo and noise run
constexpr MI_U32 kBlock = 256;  // samples per resampler run

struct VqeAttrPayload {
    MI_U32 ai_dev;
    MI_U32 ai_chn;
    MI_U32 ao_dev;
    MI_U32 ao_chn;
    MI_AI_VqeConfig cfg;
};
struct DevChn {
    MI_U32 dev;
    MI_U32 chn;
};
struct DevChnVolume {
    MI_U32 dev;
    MI_U32 chn;
    MI_S32 volume;
};
// The size is part of the request code, so the record's layout is fixed: 16 bytes for the four ids
// leave 428 for the configuration.
static_assert(sizeof(VqeAttrPayload) == 444, "voice-quality payload");

constexpr unsigned long kIocSetVqeAttr = MI_IOC(MI_IOC_W, 0x11, sizeof(VqeAttrPayload));
constexpr unsigned long kIocEnableVqe = MI_IOC(MI_IOC_W, 0x12, sizeof(DevChn));
constexpr unsigned long kIocDisableVqe = MI_IOC(MI_IOC_W, 0x13, sizeof(DevChn));
constexpr unsigned long kIocSetVqeVolume = MI_IOC(MI_IOC_W, 0x09, sizeof(DevChnVolume));

// One library instance serves gain control, noise reduction, equaliser and high-pass filter, so
// any one of the four flags is enough to need it. Set-up, change and disable all decide by this
// test and must agree on it.
bool wants_noise(const MI_AI_VqeConfig &c) { return c.bAgcOpen || c.bAnrOpen || c.bEqOpen || c.bHpfOpen; }
bool wants_echo(const MI_AI_VqeConfig &c) { return c.bAecOpen != 0; }

// Builds and tears down the per-channel stages for the channel range that belongs to one request.
// The callers loop from first() to end(), end excluded, and choose the stages; the class holds no
// record of what was built, so undoing is up to them.
class Stages {
public:
    // d_ is a reference into the global device table, so an object sees live state and should live
    // only as long as the caller's locks.
    Stages(MI_U32 dev, MI_U32 chn) : dev_(dev), d_(g_dev[dev]) {
        chn_range(d_, chn, &first_, &end_);
    }
    MI_U32 first() const { return first_; }
    MI_U32 end() const { return end_; }
    int di() const { return static_cast<int>(dev_); }

    // Each build returns 0 or the failure's code after its line; what it
    // made stays for the matching teardown.
    MI_S32 build_res(MI_U32 c, const MI_AI_VqeConfig &cfg) {
        Chn &ch = d_.chn[c];
        const int ci = static_cast<int>(c);
        // With two channels a block is 2 * 2 * 256 = 1024 bytes. The input queues are sized for
        // the device rate and the output queues for the working rate, since the resampler sits
        // between the two.
        MI_U32 block = sound_mode_channels(d_.stAttr.u32SoundMode) * 2 * kBlock;
        MI_S32 in_bytes = stage_queue_bytes(d_.stAttr, d_.stAttr.u32SampleRate, block);
        MI_S32 out_bytes = stage_queue_bytes(d_.stAttr, cfg.u32WorkSampleRate, block);
        if (_MI_AI_QueueInit(&ch.q[kQResMic], in_bytes) != 0) {
            AI_ERR("Dev%d Chn%d failed to init src queue for Vqe Ai in.\n", di(), ci);
            return err(E_MI_ERR_NOMEM);
        }
        if (_MI_AI_QueueInit(&ch.q[kQResRef], in_bytes) != 0) {
            AI_ERR("Dev%d Chn%d failed to init src queue for Vqe Ao in.\n", di(), ci);
            return err(E_MI_ERR_NOMEM);
        }
        // Later queues carry the working rate.
        if (ensure_capacity(&ch.q[kQChnOut], out_bytes) != 0 || ensure_capacity(&ch.q[kQRefSink], out_bytes) != 0)
            return err(E_MI_ERR_NOMEM);
        // Comes after the queues, so a failure here leaves them allocated for teardown_res. The
        // two output queues enlarged above are not among those that teardown_res releases.
        MI_S32 r = _MI_AI_SrcInitForVqe(dev_, c, cfg.u32WorkSampleRate);
        if (r != 0) AI_ERR("Dev%d Chn%d failed to init src lib for Vqe.\n", di(), ci);
        return r;
    }
    MI_S32 build_apc(MI_U32 c, const MI_AI_VqeConfig &cfg) {
        Chn &ch = d_.chn[c];
        const int ci = static_cast<int>(c);
        // Uses the record's own channel count, not the sound mode's as the other two stages do:
        // one channel gives 1 * 2 * 128 = 256 bytes, two give 512.
        MI_U32 block = cfg.u32ChnNum * 2 * kUnit;
        if (_MI_AI_QueueInit(&ch.q[kQVqe], stage_queue_bytes(d_.stAttr, cfg.u32WorkSampleRate, block)) != 0) {
            AI_ERR("Dev%d Chn%d failed to init apc queue.\n", di(), ci);
            return err(E_MI_ERR_NOMEM);
        }
        MI_S32 r = _MI_AI_ApcInit(dev_, c, &cfg);
        if (r != 0) {
            AI_ERR("Dev%d Chn%d failed to init apc lib.\n", di(), ci);
            return r;
        }
        // Creating the instance and configuring it are separate steps so that a later change of
        // settings can repeat only the second, as resetting does.
        if ((r = _MI_AI_ApcConfig(dev_, c, &cfg)) != 0) AI_ERR("Dev%d Chn%d failed to config apc lib.\n", di(), ci);
        return r;
    }
    MI_S32 build_aec(MI_U32 c, const MI_AI_VqeConfig &cfg) {
        Chn &ch = d_.chn[c];
        const int ci = static_cast<int>(c);
        // Microphone and reference queues get the same size. In stereo the block is 2 * 2 * 128 =
        // 512 bytes at the working rate, which is where this stage runs.
        MI_U32 block = sound_mode_channels(d_.stAttr.u32SoundMode) * 2 * kUnit;
        MI_S32 bytes = stage_queue_bytes(d_.stAttr, cfg.u32WorkSampleRate, block);
        if (_MI_AI_QueueInit(&ch.q[kQAecMic], bytes) != 0) {
            AI_ERR("Dev%d Chn%d failed to init aec queue.\n", di(), ci);
            return err(E_MI_ERR_NOMEM);
        }
        if (_MI_AI_QueueInit(&ch.q[kQAecRef], bytes) != 0) {
            AI_ERR("Dev%d Chn%d failed to init aec ref queue.\n", di(), ci);
            return err(E_MI_ERR_NOMEM);
        }
        MI_S32 r = _MI_AI_AecInit(dev_, c, &cfg);
        if (r != 0) {
            AI_ERR("Dev%d Chn%d failed to init aec lib.\n", di(), ci);
            return r;
        }
        if ((r = _MI_AI_AecConfig(dev_, c, &cfg)) != 0) AI_ERR("Dev%d Chn%d failed to config aec lib.\n", di(), ci);
        return r;
    }
    // Teardowns go on past a failing step (its line printed) and return the
    // first failure.
    MI_S32 teardown_res(MI_U32 c) {
        Chn &ch = d_.chn[c];
        // Queues go first and the library instances after them. _MI_AI_QueueDeinit gives no result
        // to check here, so the returned code is that of the library step.
        _MI_AI_QueueDeinit(&ch.q[kQResMic]);
        _MI_AI_QueueDeinit(&ch.q[kQResRef]);
        MI_S32 r = _MI_AI_SrcDeinitForVqe(dev_, c);
        if (r != 0) AI_ERR("Dev%d Chn%d failed to deinit src lib for Vqe.\n", di(), static_cast<int>(c));
        return r;
    }
    MI_S32 teardown_apc(MI_U32 c) {
        _MI_AI_QueueDeinit(&d_.chn[c].q[kQVqe]);
        MI_S32 r = _MI_AI_ApcDeinit(dev_, c);
        if (r != 0) AI_ERR("Dev%d Chn%d failed to deinit apc lib.\n", di(), static_cast<int>(c));
        return r;
    }
    MI_S32 teardown_aec(MI_U32 c) {
        Chn &ch = d_.chn[c];
        _MI_AI_QueueDeinit(&ch.q[kQAecMic]);
        _MI_AI_QueueDeinit(&ch.q[kQAecRef]);
        MI_S32 r = _MI_AI_AecDeinit(dev_, c);
        if (r != 0) AI_ERR("Dev%d Chn%d failed to deinit aec lib.\n", di(), static_cast<int>(c));
        return r;
    }

private:
    MI_U32 dev_;
    Dev &d_;
    MI_U32 first_ = 0, end_ = 0;
};

// The checks of a record, in order; 0 or the refusal after its line.
MI_S32 check_record(MI_U32 dev, MI_U32 chn, const Dev &d, const Chn &c, const MI_AI_VqeConfig &v) {
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    const MI_S32 illegal = err(E_MI_ERR_ILLEGAL_PARAM);
    MI_U32 mode_chn = sound_mode_channels(d.stAttr.u32SoundMode);
    // A record may ask for fewer channels than the sound mode carries, but not for none and not
    // for more.
    if (v.u32ChnNum == 0 || v.u32ChnNum > mode_chn) {
        AI_ERR("Dev%d Chn%d illegal channel number[%d], sound mode channel number[%d]!!!\n", di, ci,
               static_cast<int>(v.u32ChnNum), static_cast<int>(mode_chn));
        return illegal;
    }
    MI_U32 rate = v.u32WorkSampleRate;
    // A rate outside the four is the caller's record, not a reason to stop.
    if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
        AI_ERR("Dev%d Chn%d invalid working sample rate %u!!!\n", di, ci, rate);
        return illegal;
    }
    // 32000 passes the test above as a known rate and is refused here with its own message, which
    // leaves 8000, 16000 and 48000 as usable working rates.
    if (rate == 32000) {
        AI_ERR("Dev%d Chn%d Vqe does not support 32K!!!\n", di, ci);
        return illegal;
    }
    // Device 2 can still use the noise stage; only a record that opens the echo canceller is
    // refused.
    if (v.bAecOpen && dev == 2) {
        AI_ERR("Dev%d Chn%d I2S RX dose not support AEC!!!\n", di, ci);
        return illegal;
    }
    // Together with the same limit on the high-pass filter below, this means a 48000 Hz record can
    // open only gain control, noise reduction and the equaliser.
    if (v.bAecOpen && rate != 8000 && rate != 16000) {
        AI_ERR("Dev%d Chn%d Aec only supports 8/16K.\n", di, ci);
        return illegal;
    }
    // Mode and frequency are looked at only when the filter is open, so stale values in a closed
    // section do not cause a refusal. The other sections follow the same rule.
    if (v.bHpfOpen) {
        if (v.u32HpfMode > 1) {
            AI_ERR("Dev%d Chn%d Hpf dose not support this mode[%d].\n", di, ci, static_cast<int>(v.u32HpfMode));
            return illegal;
        }
        if (v.u32HpfFreq != 80 && v.u32HpfFreq != 120 && v.u32HpfFreq != 150) {
            AI_ERR("Dev%d Chn%d Hpf frequency only supports 80/120/150Hz, current HpfFreq is [%d]Hz.\n", di, ci,
                   static_cast<int>(v.u32HpfFreq));
            return illegal;
        }
        if (rate != 8000 && rate != 16000) {
            AI_ERR("Dev%d Chn%d Hpf only supports 8/16K!!!\n", di, ci);
            return illegal;
        }
    }
    if (v.bAnrOpen) {
        if (v.u32AnrMode > 2) {
            AI_ERR("Dev%d Chn%d Anr not support this mode[%d].\n", di, ci, static_cast<int>(v.u32AnrMode));
            return illegal;
        }
        if (v.u32AnrSpeed > 2) {
            AI_ERR("Dev%d Chn%d Anr speed only supports low/mid/high speed, current speed is [%d].\n", di, ci,
                   static_cast<int>(v.u32AnrSpeed));
            return illegal;
        }
    }
    if (v.bAgcOpen && v.u32AgcMode > 2) {
        AI_ERR("Dev%d Chn%d Agc not support this mode[%d].\n", di, ci, static_cast<int>(v.u32AgcMode));
        return illegal;
    }
    if (v.bEqOpen && v.u32EqMode > 1) {
        AI_ERR("Dev%d Chn%d Eq not support this mode[%d].\n", di, ci, static_cast<int>(v.u32EqMode));
        return illegal;
    }
    // Queues and resampler were made for the stored rate, and resetting rebuilds neither. With
    // 16000 stored, a record with 8000 is refused until MI_AI_DisableVqe has cleared bVqeAttrSet.
    if (c.bVqeAttrSet && v.u32WorkSampleRate != c.stVqeCfg.u32WorkSampleRate) {
        AI_ERR("Dev%d Chn%d Vqe does not support to change sample rate.\nYou can reset sample rate after disable "
               "                Vqe.\n",
               di, ci);
        return illegal;
    }
    // The noise queue's block was worked out from the stored channel count, so this too is fixed
    // until the record is disabled.
    if (c.bVqeAttrSet && v.u32ChnNum != c.stVqeCfg.u32ChnNum) {
        AI_ERR("Dev%d Chn%d Vqe does not support to change channel number.\nYou can reset sample rate after "
               "disable                 Vqe.\n",
               di, ci);
        return illegal;
    }
    return 0;
}

MI_S32 send_attr(MI_U32 dev, MI_U32 chn, MI_U32 ao_dev, MI_U32 ao_chn, const MI_AI_VqeConfig &v) {
    VqeAttrPayload p = {dev, chn, ao_dev, ao_chn, v};
    MI_S32 r = request(kIocSetVqeAttr, &p);
    if (r != 0)
        AI_ERR("Dev%d Chn%d failed to set impl vqe attr!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
    return r;
}

// Builds every stage the record needs over the whole channel range and tells the driver last, so
// the driver never gets a record whose stages could not be made. On any failure everything is
// undone and the first error is returned.
MI_S32 first_setting(MI_U32 dev, MI_U32 chn, MI_U32 ao_dev, MI_U32 ao_chn, const MI_AI_VqeConfig &v) {
    Dev &d = g_dev[dev];
    Stages st(dev, chn);
    // The resampler is needed only when the rates differ: a 48000 Hz device with a 16000 Hz record
    // gets one, a 16000 Hz device with the same record does not.
    bool res = v.u32WorkSampleRate != d.stAttr.u32SampleRate, noise = wants_noise(v), echo = wants_echo(v);
    bool res_built = false, apc_built = false, aec_built = false;
    MI_S32 r = 0;
    if (res) {
        // The flag is raised before the loop, not after it, so a failure on the second channel
        // still releases the first. The noise and echo stages do the same.
        res_built = true;
        for (MI_U32 c = st.first(); c < st.end() && r == 0; ++c) r = st.build_res(c, v);
        if (r == 0) {
            // Set once all channels have their resampler, so no channel is marked while another is
            // still being built.
            for (MI_U32 c = st.first(); c < st.end(); ++c) d.chn[c].bResForVqe = 1;
            _MI_AI_OpenDumpFile(dev, chn, MI_AI_DUMP_RES_FOR_VQE, d.stAttr.u32SampleRate, v.u32WorkSampleRate);
        }
    }
    if (r == 0 && noise) {
        apc_built = true;
        for (MI_U32 c = st.first(); c < st.end() && r == 0; ++c) r = st.build_apc(c, v);
        if (r == 0) _MI_AI_OpenDumpFile(dev, chn, MI_AI_DUMP_VQE, v.u32WorkSampleRate, v.u32WorkSampleRate);
    }
    if (r == 0 && echo) {
        aec_built = true;
        for (MI_U32 c = st.first(); c < st.end() && r == 0; ++c) r = st.build_aec(c, v);
        if (r == 0) _MI_AI_OpenDumpFile(dev, chn, MI_AI_DUMP_AEC, v.u32WorkSampleRate, v.u32WorkSampleRate);
    }
    if (r == 0) r = send_attr(dev, chn, ao_dev, ao_chn, v);
    if (r == 0) {
        // The record is copied to each channel of the range because disabling decides channel by
        // channel what to release. The set flag goes only on the requested channel.
        for (MI_U32 c = st.first(); c < st.end(); ++c) d.chn[c].stVqeCfg = v;
        d.chn[chn].bVqeAttrSet = 1;
        return 0;
    }
    // Undo what was started, echo first; nothing stays built.
    if (aec_built) {
        // The loop covers the full range, including channels the build never reached, so a
        // teardown has to cope with a stage that is not there. Its result is dropped on purpose: r
        // must keep the error that led here.
        for (MI_U32 c = st.first(); c < st.end(); ++c) st.teardown_aec(c);
        _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_AEC);
    }
    if (apc_built) {
        for (MI_U32 c = st.first(); c < st.end(); ++c) st.teardown_apc(c);
        _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_VQE);
    }
    if (res_built) {
        for (MI_U32 c = st.first(); c < st.end(); ++c) {
            st.teardown_res(c);
            d.chn[c].bResForVqe = 0;
        }
        _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_RES_FOR_VQE);
    }
    return r;
}

// Changes a record that is already set by comparing, per channel, what the stored record needs
// with what the new one needs: a stage is built, released, reconfigured in place or left alone.
// The resampler does not appear because check_record has already refused another rate.
MI_S32 resetting(MI_U32 dev, MI_U32 chn, MI_U32 ao_dev, MI_U32 ao_chn, const MI_AI_VqeConfig &v) {
    Dev &d = g_dev[dev];
    Chn &ch = d.chn[chn];
    // An identical record ends here, with no library or driver call.
    if (std::memcmp(&v, &ch.stVqeCfg, sizeof v) == 0) return 0;
    Stages st(dev, chn);
    bool noise_failed = false, echo_failed = false;
    MI_S32 r = 0;
    for (MI_U32 c = st.first(); c < st.end() && !noise_failed && !echo_failed; ++c) {
        // This reference is to the stored record, which is overwritten only after the loops are
        // done, so each channel is judged against what it was built with.
        const MI_AI_VqeConfig &old = d.chn[c].stVqeCfg;
        bool was_noise = wants_noise(old), is_noise = wants_noise(v);
        bool was_echo = wants_echo(old), is_echo = wants_echo(v);
        if (!was_noise && is_noise) {
            // Only a failed build sets the flag that leads to the clean-up at the end; a failed
            // teardown or configuration returns directly.
            if ((r = st.build_apc(c, v)) != 0) noise_failed = true;
            else _MI_AI_OpenDumpFile(dev, chn, MI_AI_DUMP_VQE, v.u32WorkSampleRate, v.u32WorkSampleRate);
        } else if (was_noise && !is_noise) {
            if ((r = st.teardown_apc(c)) != 0) return r;
            _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_VQE);
        } else if (was_noise && is_noise && (r = _MI_AI_ApcConfig(dev, c, &v)) != 0) {
            AI_ERR("Dev%d Chn%d failed to config apc lib.\n", static_cast<int>(dev), static_cast<int>(c));
            return r;
        }
        // The echo stage is not tried on a channel whose noise stage could not be built.
        if (noise_failed) break;
        if (!was_echo && is_echo) {
            if ((r = st.build_aec(c, v)) != 0) echo_failed = true;
            else _MI_AI_OpenDumpFile(dev, chn, MI_AI_DUMP_AEC, v.u32WorkSampleRate, v.u32WorkSampleRate);
        } else if (was_echo && !is_echo) {
            if ((r = st.teardown_aec(c)) != 0) return r;
            _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_AEC);
        } else if (was_echo && is_echo && (r = _MI_AI_AecConfig(dev, c, &v)) != 0) {
            AI_ERR("Dev%d Chn%d failed to config aec lib.\n", static_cast<int>(dev), static_cast<int>(c));
            return r;
        }
    }
    if (!noise_failed && !echo_failed) {
        // Sent after the local stages match the new record, the same order as in first_setting.
        r = send_attr(dev, chn, ao_dev, ao_chn, v);
        // A refused record is not stored: the stored one stays what the
        // driver holds.
        if (r == 0)
            for (MI_U32 c = st.first(); c < st.end(); ++c) d.chn[c].stVqeCfg = v;
        return r;
    }
    if (noise_failed) {
        for (MI_U32 c = st.first(); c < st.end(); ++c) st.teardown_apc(c);
        _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_VQE);
    }
    if (echo_failed) {
        for (MI_U32 c = st.first(); c < st.end(); ++c) st.teardown_aec(c);
        _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_AEC);
    }
    return r;
}

// The device and channel state checks of enable and disable.
MI_S32 check_enabled_and_set(MI_U32 dev, MI_U32 chn) {
    // The flags are read without taking a lock, so the caller must already hold the device and
    // channel locks. A missing record gives the not-permitted code, which tells it apart from a
    // disabled device or channel.
    Dev &d = g_dev[dev];
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been enabled.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!d.chn[chn].bEnabled) {
        AI_ERR("Dev%d Chn%d has not been enabled.\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!d.chn[chn].bVqeAttrSet) {
        AI_ERR("Dev%d Chn%d has not been set vqe attribute.\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_PERM);
    }
    return 0;
}

}  // namespace

// This is where the stages are built; MI_AI_EnableVqe only switches them on. The device and
// channel locks are held for reading and stageLock for writing, since queues and instances may be
// replaced.
MI_S32 MI_AI_SetVqeAttr(MI_U32 dev, MI_U32 chn, MI_U32 ao_dev, MI_U32 ao_chn, const MI_AI_VqeConfig *cfg) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(cfg);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been enabled.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!ch.bEnabled) {
        AI_ERR("Dev%d Chn%d has not been enabled.\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    // Runs under the locks because it compares the new record with the stored one, and ahead of
    // any build, so a refused record changes nothing.
    MI_S32 r = check_record(dev, chn, d, ch, *cfg);
    if (r != 0) return r;
    // bVqeAttrSet alone picks the path. A failed first setting leaves it at 0, so the next attempt
    // starts from an empty channel again.
    return ch.bVqeAttrSet ? resetting(dev, chn, ao_dev, ao_chn, *cfg) : first_setting(dev, chn, ao_dev, ao_chn, *cfg);
}

MI_S32 MI_AI_GetVqeAttr(MI_U32 dev, MI_U32 chn, MI_AI_VqeConfig *cfg) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(cfg);
    // The member pointer tells the shared helper which record of the channel to read; no lock is
    // taken at this level.
    return read_chn_attr(dev, chn, &Chn::stVqeCfg, cfg, "enabled");
}

// Requires a record set earlier and builds nothing itself: after the driver agrees it only raises
// the flag on the channels of the range.
MI_S32 MI_AI_EnableVqe(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_enabled_and_set(dev, chn);
    if (r != 0) return r;
    // A repeated enable succeeds without another driver request.
    if (ch.bVqeEnabled) return 0;
    DevChn p = {dev, chn};
    if ((r = request(kIocEnableVqe, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to enable vqe!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
        return r;
    }
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    for (MI_U32 c = first; c < end; ++c) d.chn[c].bVqeEnabled = 1;
    return 0;
}

// Asks the driver first; if it refuses, the stages and the record stay in place. Afterwards the
// whole range is released and the record forgotten, so MI_AI_SetVqeAttr must come before the next
// enable.
MI_S32 MI_AI_DisableVqe(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_enabled_and_set(dev, chn);
    if (r != 0) return r;
    // A record that was set but never enabled is left as it is, stages included;
    // _MI_AI_TeardownStages is what releases those.
    if (!ch.bVqeEnabled) return 0;
    DevChn p = {dev, chn};
    if ((r = request(kIocDisableVqe, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to disable vqe!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
        return r;
    }
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    Stages st(dev, chn);
    for (MI_U32 c = first; c < end; ++c) {
        Chn &cc = d.chn[c];
        // The stored record decides what there is to release, so it has to be read here before it
        // is cleared below.
        if (cc.stVqeCfg.u32WorkSampleRate != d.stAttr.u32SampleRate && cc.bResForVqe) {
            st.teardown_res(c);
            cc.bResForVqe = 0;
        }
        if (wants_noise(cc.stVqeCfg)) st.teardown_apc(c);
        if (wants_echo(cc.stVqeCfg)) st.teardown_aec(c);
        cc.stVqeCfg = MI_AI_VqeConfig{};
        cc.bVqeEnabled = 0;
        // With this flag down the next MI_AI_SetVqeAttr takes the first-setting path, which is how
        // a new rate or channel count becomes possible.
        cc.bVqeAttrSet = 0;
    }
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_RES_FOR_VQE);
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_VQE);
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_AEC);
    return 0;
}

// Independent of the record: the device must be enabled, but neither the channel's enable flag nor
// a set attribute is required. The volume has no range check here, and the stored value changes
// only when the driver accepts it.
MI_S32 MI_AI_SetVqeVolume(MI_U32 dev, MI_U32 chn, MI_S32 volume) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    // The volume is guarded by paramLock, not stageLock, so setting it does not wait for a stage
    // being built.
    WriteHold param_hold(&ch.paramLock);
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been enable.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    DevChnVolume p = {dev, chn, volume};
    MI_S32 r = request(kIocSetVqeVolume, &p);
    if (r == 0)
        ch.s32VqeVolume = volume;
    else
        AI_ERR("Dev%d Chn%d failed to set vqe volume!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
    return r;
}

// Answers from the stored copy without asking the driver, so it reports the last volume the driver
// accepted through MI_AI_SetVqeVolume.
MI_S32 MI_AI_GetVqeVolume(MI_U32 dev, MI_U32 chn, MI_S32 *volume) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(volume);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold param_hold(&ch.paramLock);
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been enable.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    *volume = ch.s32VqeVolume;
    return 0;
}

// Releases all stages of one channel by looking at what exists, not at the flags or the stored
// record, so it also works after a partial set-up. It takes no lock, so the caller must keep other
// users of the channel out.
void _MI_AI_TeardownStages(MI_U32 dev, MI_U32 chn) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    Stages st(dev, chn);
    // The side stages go before the main ones, while the rest of the channel's state is still
    // intact.
    _MI_AI_TeardownSideStages(dev, chn);
    // Instances built by a record that was never enabled (the station's
    // case) go here, while their library is still loaded.
    if (c.pAecHandle || c.pAecBuf || c.q[kQAecMic].pu8Data) st.teardown_aec(chn);
    // Any one of handle, buffer or queue is reason enough, since a build can stop after the queue
    // or the buffer and leave no handle.
    if (c.pApcHandle || c.pApcBuf || c.q[kQVqe].pu8Data) st.teardown_apc(chn);
    if (c.pSrcMicHandle || c.pSrcRefHandle || c.pSrcMicBuf || c.pSrcRefBuf || c.q[kQResMic].pu8Data)
        st.teardown_res(chn);
    // This is the resampler with its own handle and buffer, separate from the microphone and
    // reference pair released just above.
    if (c.pSrcHandle || c.pSrcBuf) _MI_AI_ReSmpDeinit(dev, chn);
    _MI_AI_QueueDeinit(&c.q[kQOres]);
    // Cleared after the releases, so that the next MI_AI_SetVqeAttr finds a channel with no record
    // and builds from the start.
    c.bResForVqe = c.bVqeEnabled = c.bVqeAttrSet = c.bOres = 0;
    c.u32OresRate = 0;
    c.stVqeCfg = MI_AI_VqeConfig{};
    for (int kind : {MI_AI_DUMP_AEC, MI_AI_DUMP_VQE, MI_AI_DUMP_RES, MI_AI_DUMP_RES_FOR_VQE})
        _MI_AI_CloseDumpFile(dev, chn, kind);
}
