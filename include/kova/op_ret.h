/* The SDK-wide signed result: 0 success, small negative codes on failure. */
#ifndef KOVA_OP_RET_H
#define KOVA_OP_RET_H

typedef int op_ret;

#define OPRT_OK 0
#define OPRT_COM_ERROR (-1)
#define OPRT_INVALID_PARM (-2)
#define OPRT_MALLOC_FAILED (-3)

#endif
