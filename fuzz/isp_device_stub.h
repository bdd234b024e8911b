// A stand-in for the video-processing device's ISP API calls, for the ISP
// API fuzz targets: it touches every byte of each block it is given (so an
// undersized block shows), answers the ISP version 1.0 on 0x1001 and counts
// the sets that reach it.
#ifndef ISP_DEVICE_STUB_H
#define ISP_DEVICE_STUB_H

#include <stdint.h>

uint64_t isp_stub_sets(void);
uint32_t isp_stub_last_set_size(void);

#endif
