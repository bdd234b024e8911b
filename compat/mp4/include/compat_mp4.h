/*
 * MP4 recording and playback calls (ISO base media file format).
 *
 * The station records short MP4 files to the SD card and plays them back to
 * phones; the indoor unit reads the same card. These are the calls the
 * recorder and the player make, with the argument lists and constants they
 * use, over our own box writer and reader (compat_mp4_box.h).
 *
 * Files written here: "ftyp" (mp42, minor 0, compatible mp42 and isom),
 * then "mdat" holding the samples as they arrive (with a journal, each
 * behind its record header), then "moov" appended at MP4Close with 32-bit
 * chunk offsets. Tracks keep the order they were added
 * in (track ids 1, 2, ...); a video track that got no picture is left out
 * of "moov" (readers cannot tell the format of a picture stream without a
 * frame of it, and refuse the file), the others keep their ids. A generic track (MP4AddTrack, for instance the
 * "priv" PCM track) has a handler of its own type, no media header box and
 * one minimal sample entry named like its handler (no fields beyond the
 * data reference index): standard players refuse a sample description with
 * no entries and then open nothing of the file. The reader takes generic
 * tracks with no entry as well (files written before the entry was added).
 *
 * Files are opened by device path through the board seam. A handle is not
 * safe for concurrent use: callers serialise (the recorder holds its record
 * lock around every call).
 *
 * Reading checks every box size, count and offset against the file; a
 * damaged or truncated file makes MP4Read return MP4_INVALID_FILE_HANDLE.
 */
#ifndef COMPAT_MP4_H
#define COMPAT_MP4_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define MP4_DEFAULT(x) = x
#else
#define MP4_DEFAULT(x)
#endif

typedef void *MP4FileHandle;
typedef uint32_t MP4TrackId;
typedef uint32_t MP4SampleId;
typedef uint64_t MP4Timestamp;
typedef uint64_t MP4Duration;

#define MP4_INVALID_FILE_HANDLE ((MP4FileHandle)NULL)
#define MP4_INVALID_TRACK_ID ((MP4TrackId)0)
#define MP4_INVALID_SAMPLE_ID ((MP4SampleId)0)
#define MP4_INVALID_DURATION ((MP4Duration)-1)
#define MP4_INVALID_TIMESTAMP ((MP4Timestamp)-1)

/* Handler types as MP4GetTrackType returns them. */
#define MP4_VIDEO_TRACK_TYPE "vide"
#define MP4_AUDIO_TRACK_TYPE "soun"

/* Object type indications of the elementary stream descriptor. */
#define MP4_MPEG4_AUDIO_TYPE 0x40
#define MP4_JPEG_VIDEO_TYPE 0x6C

/* MP4CreateEx flags: only 32-bit boxes and chunk offsets are written, so
 * MP4_CREATE_64BIT_DATA is refused. MP4_CREATE_JOURNAL (ours) keeps a
 * recovery journal inside "mdat" (compat_mp4_journal.h): a file that never
 * gets its "moov" can be finished from its media data alone. */
#define MP4_CREATE_64BIT_DATA 0x01
#define MP4_CREATE_JOURNAL 0x00010000u

/* ---- Writing ------------------------------------------------------------ */

/* Creates a new file at a device path: a path that exists already (a
 * recording another handle may still be writing) fails with errno EEXIST
 * and is left as it is. add_ftyp writes "ftyp"
 * (major brand "mp42", or the given one with its minor version and
 * compatible brands); add_iods gives the movie an initial object
 * descriptor whose audio and visual profile levels are set below.
 * Returns MP4_INVALID_FILE_HANDLE when the file cannot be created or the
 * flags ask for something not written here. */
MP4FileHandle MP4CreateEx(const char *fileName, uint32_t flags MP4_DEFAULT(0),
                          int add_ftyp MP4_DEFAULT(1), int add_iods MP4_DEFAULT(1),
                          char *majorBrand MP4_DEFAULT(0), uint32_t minorVersion MP4_DEFAULT(0),
                          char **compatibleBrands MP4_DEFAULT(0),
                          uint32_t compatibleBrandsCount MP4_DEFAULT(0));

/* Movie time scale (ticks per second; 1000 until set). */
bool MP4SetTimeScale(MP4FileHandle hFile, uint32_t value);

/* The movie's creation time (every "mvhd", "tkhd" and "mdhd"), UTC posix
 * seconds. Until set, the wall clock's reading when the file was made. */
bool MP4SetCreationTime(MP4FileHandle hFile, uint64_t posixSeconds);

/* A video track with an "mp4v" sample entry whose elementary stream
 * descriptor carries the object type (MP4_JPEG_VIDEO_TYPE for JPEG).
 * sampleDuration is the duration MP4WriteSample uses for
 * MP4_INVALID_DURATION. */
MP4TrackId MP4AddVideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                            uint16_t width, uint16_t height, uint8_t videoType);

/* An H.264 track ("avc1" with "avcC"): profile, profile compatibility and
 * level as in the sequence parameter set; NAL length size minus one. */
MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                uint8_t profile_compat, uint8_t AVCLevelIndication,
                                uint8_t sampleLenFieldSizeMinusOne);

/* Parameter sets of an H.264 track, without start code. A set equal to one
 * already present is not added twice. */
void MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId,
                                    const uint8_t *pSequence, uint16_t sequenceLen);
void MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId,
                                   const uint8_t *pPict, uint16_t pictLen);

/* The visual and audio profile levels of the initial object descriptor. */
void MP4SetVideoProfileLevel(MP4FileHandle hFile, uint8_t value);
void MP4SetAudioProfileLevel(MP4FileHandle hFile, uint8_t value);

/* An audio track ("mp4a"; the sample rate is the time scale). */
MP4TrackId MP4AddAudioTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                            uint8_t audioType MP4_DEFAULT(MP4_MPEG4_AUDIO_TYPE));

/* The decoder-specific configuration of an "mp4a" or "mp4v" track (for
 * AAC the AudioSpecificConfig, e.g. 0x15 0x88: LC, 8000 Hz, mono). */
bool MP4SetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pConfig,
                                uint32_t configSize);

/* A generic track whose handler type is `type` (four characters, e.g.
 * "priv"): no media header, one minimal sample entry of that type. Its
 * samples need an explicit duration. */
MP4TrackId MP4AddTrack(MP4FileHandle hFile, const char *type, uint32_t timeScale MP4_DEFAULT(1000));

/* Appends one sample to the media data. duration MP4_INVALID_DURATION takes
 * the track's sample duration. Composition offsets are not written, so
 * renderingOffset must be 0. Fails (false, nothing recorded) on a bad
 * handle, track or argument, a write error, or when the file would pass
 * the 4 GiB that 32-bit chunk offsets reach. */
bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes,
                    MP4Duration duration MP4_DEFAULT(MP4_INVALID_DURATION),
                    MP4Duration renderingOffset MP4_DEFAULT(0), bool isSyncSample MP4_DEFAULT(true));

/* Ends a written file (appends "moov", sets the "mdat" size) or a read one,
 * and frees the handle. flags: none defined, pass 0. */
void MP4Close(MP4FileHandle hFile, uint32_t flags MP4_DEFAULT(0));

/* ---- Reading ------------------------------------------------------------ */

/* Opens a file at a device path for reading. MP4_INVALID_FILE_HANDLE when
 * it cannot be opened or is not a well-formed MP4 file. */
MP4FileHandle MP4Read(const char *fileName);

/* Number of tracks, or of those whose handler is `type` (NULL: all) and,
 * when subType is non-zero, whose object type indication is subType. */
uint32_t MP4GetNumberOfTracks(MP4FileHandle hFile, const char *type MP4_DEFAULT(0),
                              uint8_t subType MP4_DEFAULT(0));

/* The id of the index-th (from 0) such track, or MP4_INVALID_TRACK_ID. */
MP4TrackId MP4FindTrackId(MP4FileHandle hFile, uint16_t index, const char *type MP4_DEFAULT(0),
                          uint8_t subType MP4_DEFAULT(0));

/* The handler type ("vide", "soun", "priv", ...), valid until MP4Close;
 * NULL for an unknown track. */
const char *MP4GetTrackType(MP4FileHandle hFile, MP4TrackId trackId);

/* Media duration (in the track's time scale) and time scale; 0 when
 * unknown. */
MP4Duration MP4GetTrackDuration(MP4FileHandle hFile, MP4TrackId trackId);
uint32_t MP4GetTrackTimeScale(MP4FileHandle hFile, MP4TrackId trackId);
MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle hFile, MP4TrackId trackId);

/* Samples per second over the track's duration; 0 when it has none. */
double MP4GetTrackVideoFrameRate(MP4FileHandle hFile, MP4TrackId trackId);

/* The sequence and picture parameter sets of an H.264 track. Each list is
 * a malloc'd array of malloc'd sets ending with NULL, its sizes a malloc'd
 * array ending with 0; release them with MP4FreeH264SeqPictHeaders (or
 * free() every entry and array). False when the track has no "avcC". */
bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId, uint8_t ***pSeqHeaders,
                                   uint32_t **pSeqHeaderSize, uint8_t ***pPictHeader,
                                   uint32_t **pPictHeaderSize);
void MP4FreeH264SeqPictHeaders(uint8_t **pSeqHeaders, uint32_t *pSeqHeaderSize, uint8_t **pPictHeader,
                               uint32_t *pPictHeaderSize);

/* Reads sample sampleId (from 1). When *ppBytes is NULL the buffer is
 * malloc'd here and the caller frees it with free(); otherwise *ppBytes is
 * the caller's buffer of *pNumBytes bytes, which must be large enough.
 * *pNumBytes gets the sample size. The other outputs may be NULL: start
 * time and duration in the track's time scale, rendering offset (always 0)
 * and whether the sample is a sync sample. */
bool MP4ReadSample(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId, uint8_t **ppBytes,
                   uint32_t *pNumBytes, MP4Timestamp *pStartTime MP4_DEFAULT(0),
                   MP4Duration *pDuration MP4_DEFAULT(0), MP4Duration *pRenderingOffset MP4_DEFAULT(0),
                   bool *pIsSyncSample MP4_DEFAULT(0));

/* The start time of sample sampleId (from 1) in the track's time scale: the
 * durations of the samples before it. MP4_INVALID_TIMESTAMP for a sample
 * that does not exist or a handle being written. */
MP4Timestamp MP4GetSampleTime(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId);

/* The sample whose time span holds `when` (the track's time scale); with
 * wantSyncSample, the last sync sample at or before it. MP4_INVALID_SAMPLE_ID
 * when `when` is at or past the track's end, or no sync sample comes
 * before it, or for a handle being written. */
MP4SampleId MP4GetSampleIdFromTime(MP4FileHandle hFile, MP4TrackId trackId, MP4Timestamp when,
                                   bool wantSyncSample MP4_DEFAULT(false));

#undef MP4_DEFAULT

#ifdef __cplusplus
}
#endif

#endif /* COMPAT_MP4_H */
