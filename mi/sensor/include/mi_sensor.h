/*
 * Media interface, image sensor ("/dev/mi_sensor"): switching a sensor on
 * and off and its per-sensor flags.
 */
#ifndef MI_SENSOR_H
#define MI_SENSOR_H

#include "mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the calls that switch an image sensor on and off and exchange flags and small
   fixed-size records with its driver. The array sizes in the prototypes are the exact byte counts
   transferred, so a caller must supply at least that much room. */
MI_S32 MI_SENSOR_Enable(MI_U32 u32Sensor);
MI_S32 MI_SENSOR_Disable(MI_U32 u32Sensor);
MI_S32 MI_SENSOR_Request02(MI_U32 u32Sensor, MI_U8 au8Record[52]);
MI_S32 MI_SENSOR_Request03(MI_U32 u32Sensor, MI_U32 u32Index, MI_U8 au8Record[72]);
MI_S32 MI_SENSOR_Request04(MI_U32 u32Sensor, MI_U8 au8Value[4]);
MI_S32 MI_SENSOR_Request05(MI_U32 u32Sensor, MI_U32 u32Value);
MI_S32 MI_SENSOR_Request06(MI_U32 u32Sensor, MI_U32 u32Value, MI_U8 au8Value[4]);
MI_S32 MI_SENSOR_Request07(MI_U32 u32Sensor, MI_U8 au8Value[4]);
MI_S32 MI_SENSOR_Request08(MI_U32 u32Sensor, MI_U8 u8Flag, MI_U8 au8Record[52]);
MI_S32 MI_SENSOR_Request09(MI_U32 u32Sensor, MI_U8 *pu8Flag, MI_U8 au8Record[52]);
MI_S32 MI_SENSOR_SetModeFlag(MI_U32 u32Sensor, MI_U8 u8Flag);
MI_S32 MI_SENSOR_SetFlagPair(MI_U32 u32Sensor, MI_U8 u8FlagA, MI_U8 u8FlagB);
/* Both flags are inputs as well as outputs: their current values are sent with the request, so set
   them before the call. */
MI_S32 MI_SENSOR_GetFlagPair(MI_U32 u32Sensor, MI_U8 *pu8FlagA, MI_U8 *pu8FlagB);
MI_S32 MI_SENSOR_Request0D(MI_U32 u32Sensor, MI_U8 u8Flag);
MI_S32 MI_SENSOR_Request0E(MI_U32 u32Sensor, MI_U8 *pu8Flag);
MI_S32 MI_SENSOR_Request0F(MI_U32 u32A, MI_U32 u32B, MI_U32 u32C, MI_U32 u32D, MI_U32 u32E);

#ifdef __cplusplus
}
#endif

#endif /* MI_SENSOR_H */
