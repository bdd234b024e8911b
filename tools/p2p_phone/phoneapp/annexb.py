"""H.264 / H.265 Annex-B byte streams (pure): NAL units and pictures."""


def nal_units(data):
    """The NAL units of an Annex-B stream (start codes 00 00 01 or
    00 00 00 01), without their start codes."""
    units = []
    i, start, n = 0, None, len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            if start is not None:
                end = i
                while end > start and data[end - 1] == 0:
                    end -= 1
                units.append(data[start:end])
            i += 3
            start = i
        else:
            i += 1
    if start is not None and start < n:
        units.append(data[start:])
    return units


def is_h265(units):
    """An H.265 stream starts with a VPS (type 32); H.264 with an SPS (7) or
    a slice."""
    for u in units:
        if len(u) >= 2:
            return (u[0] >> 1) & 0x3F == 32 and u[0] & 0x81 == 0
    return False


def count_pictures(data):
    """Pictures in the stream: slices that begin a picture (first_mb_in_slice
    0, or first_slice_segment_in_pic_flag)."""
    units = nal_units(data)
    h265 = is_h265(units)
    n = 0
    for u in units:
        if h265:
            if len(u) >= 3 and ((u[0] >> 1) & 0x3F) <= 31 and u[2] & 0x80:
                n += 1
        elif len(u) >= 2 and 1 <= (u[0] & 0x1F) <= 5 and u[1] & 0x80:
            n += 1
    return n
