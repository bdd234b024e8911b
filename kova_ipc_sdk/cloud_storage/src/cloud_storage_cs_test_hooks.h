// Test-only hooks of cloud storage.
#ifndef KOVA_CLOUD_STORAGE_CS_TEST_HOOKS_H
#define KOVA_CLOUD_STORAGE_CS_TEST_HOOKS_H

#include "cs_state.h"

// Installs a table of the layers below (null: the real one).
extern "C" void cloud_storage_cs_set_backend(const kova_cs::Backend *b);

// Order changes handled so far (they run on the work queue).
extern "C" uint32_t cloud_storage_cs_orders_done(void);

// The numbers of the error records of the "cloud_storage" log sequence
// (each one reported to the cloud) since the last call, oldest first.
extern "C" size_t cloud_storage_cs_error_records(uint8_t *out, size_t max);

// Jobs waiting for the upload worker (group starts, slices, stops).
extern "C" size_t cloud_storage_cs_upload_jobs(void);

#endif

// Channel sequence numbers of the last video and audio frames the uploader
// stored (or skipped as it should), and their reset.
extern "C" void cloud_storage_cs_stored_seq(uint32_t *video, uint32_t *audio);
extern "C" void cloud_storage_cs_reset_seq(void);
