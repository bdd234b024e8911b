/*
 * Media interface: the frame every module builds on. Each module reaches its
 * kernel driver through one device node, opened on the first request and kept
 * for the life of the process; every request carries an MI_IoctlDesc; log
 * lines are gated by the module's debug level in /proc.
 */
#ifndef MI_FRAME_H
#define MI_FRAME_H

#include "mi_common.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Index of a module in the frame's table (not its module id). */
typedef enum {
    MI_FRAME_VENC = 0,
    MI_FRAME_RGN,
    MI_FRAME_AI,
    MI_FRAME_AO,
    MI_FRAME_VIF,
    MI_FRAME_VPE,
    MI_FRAME_SYS,
    MI_FRAME_SENSOR,
    MI_FRAME_COUNT
} MI_FrameModule_e;

typedef struct MI_FrameModuleInfo {
    const char *tag;       /* "venc": messages and the debug-level path */
    const char *node;      /* "/dev/mi_venc": the node opened */
    const char *node_name; /* "/dev/mi/venc": the node named in messages */
    MI_U32 mod_id;         /* MI_ModuleId_e */
} MI_FrameModuleInfo;

const MI_FrameModuleInfo *_MI_FrameModule(MI_FrameModule_e m);

/* The module's descriptor, opening its node when it is not open yet.
 * Negative when the node cannot be opened (the next call tries again). */
int _MI_FrameGetDevFd(MI_FrameModule_e m);
int _MI_AI_GetDevFd(void);
int _MI_AO_GetDevFd(void);
int _MI_RGN_GetDevFd(void);
int _MI_SENSOR_GetDevFd(void);
int _MI_SYS_GetDevFd(void);
int _MI_VENC_GetDevFd(void);
int _MI_VIF_GetDevFd(void);
int _MI_VPE_GetDevFd(void);

/* Sends one driver request: the descriptor names the payload (NULL with a
 * code of length 0). Returns what the driver answers (an MI_S32), or -1
 * when the system call itself fails (after its message). */
int _MI_FrameIoctl(MI_FrameModule_e m, unsigned long code, void *payload);

/* Waits until fd is readable: timeout_ms < 0 waits without limit. 1 when
 * readable, 0 on timeout, -1 on error. Unlike select() it takes any
 * descriptor number, also 1024 and above. Modules wait on their poll
 * descriptors with it. */
int _MI_FrameWaitReadable(int fd, int timeout_ms);

/* Closes the module's node (the frame's part of every stop hook). Returns
 * the result of close, or -1 when the node was not open. */
int _MI_FrameCloseDev(MI_FrameModule_e m);

/* The debug level of a module by tag, read anew from
 * "/proc/mi_modules/mi_<tag>/debug_level"; 0 when unreadable. */
MI_U32 _MI_GetDebugLevel(const char *tag);
/* The colour escape when standard output is a terminal, "" otherwise. */
const char *_MI_LogColour(const char *escape);

/* Start and stop hooks of the modules whose start needs nothing but the
 * node (and, for the system module, the start request). The hooks of the
 * region and video-encoder modules come with those modules. */
MI_S32 _MI_AI_InitModule(void *arg);
MI_S32 _MI_AI_ExitModule(void);
MI_S32 _MI_AO_InitModule(void *arg);
MI_S32 _MI_AO_ExitModule(void);
MI_S32 _MI_SENSOR_InitModule(void *arg);
MI_S32 _MI_SENSOR_ExitModule(void);
MI_S32 _MI_SYS_InitModule(void *arg);
MI_S32 _MI_SYS_ExitModule(void);
MI_S32 _MI_VIF_InitModule(void *arg);
MI_S32 _MI_VIF_ExitModule(void);
MI_S32 _MI_VPE_InitModule(void *arg);
MI_S32 _MI_VPE_ExitModule(void);

/* Log lines: "[MI ERR ]: " and the like with function and line, the
 * message; each gated by the module's level (compared unsigned). On a
 * terminal the prefix is coloured by level and the colour reset after the
 * message; in a file the line is plain text. */
#define MI_PRINT_GATED(tag, min, colour, prefix, ...)                   \
    do {                                                                \
        if (_MI_GetDebugLevel(tag) >= (MI_U32)(min)) {                  \
            printf("%s" prefix, _MI_LogColour(colour), __FUNCTION__, __LINE__); \
            printf(__VA_ARGS__);                                        \
            printf("%s", _MI_LogColour("\033[0m"));                    \
        }                                                               \
    } while (0)
#define MI_ERR_PRINT(tag, ...) MI_PRINT_GATED(tag, 1, "\033[1;31m", "[MI ERR ]: %s[%d]: ", __VA_ARGS__)
#define MI_WRN_PRINT(tag, ...) MI_PRINT_GATED(tag, 2, "\033[1;33m", "[MI WRN ]: %s[%d]: ", __VA_ARGS__)
#define MI_INFO_PRINT(tag, ...) MI_PRINT_GATED(tag, 5, "\033[1;32m", "[MI INFO]:%s[%d]: ", __VA_ARGS__)

/* The audio input's fatal check: "ASSERT FAIL: <file> <function> <line>"
 * with the file's base name, then the process stops. */
void _MI_AI_AssertFail(const char *file, const char *func, int line) __attribute__((noreturn));
#define MI_AI_ASSERT(cond)                                                      \
    do {                                                                        \
        if (!(cond)) _MI_AI_AssertFail(__FILE__, __FUNCTION__, __LINE__);       \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif /* MI_FRAME_H */
