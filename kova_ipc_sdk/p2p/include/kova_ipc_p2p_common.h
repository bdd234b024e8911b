/* P2P credentials: the password phone apps log in with (made by the device,
 * registered with the cloud before the MQTT session may connect), the
 * cloud's P2P configuration and the auth record the session server checks
 * logins against. All three are kept in the key-value store:
 *   "p2p_auth_info"  the configuration as unformatted JSON text and NUL
 *   "p2p_pwd"        the password, 8 characters and NUL
 *   "p2p_type"       the P2P type it was fetched for, as decimal text
 * (an empty text means none). */
#ifndef KOVA_IPC_P2P_COMMON_H
#define KOVA_IPC_P2P_COMMON_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The login user name phone apps send in the session login record. */
#define P2P_LOGIN_USER "admin"
/* The P2P type this device fetches its configuration for. */
#define P2P_TYPE_CUR 4
/* A password: "ad" and six lower-case hexadecimal digits. */
#define P2P_PASSWD_LEN 8

#define P2P_AUTH_INFO_KEY "p2p_auth_info"
#define P2P_PWD_KEY "p2p_pwd"
#define P2P_TYPE_KEY "p2p_type"

typedef struct {
    char init_str[128];
    char crc_key[10];
    char p2p_key[20];
    char p2p_id[30];
    char wakeup_key[20];
    char wakeup_servers[3][30];
    uint32_t type; /* 2 when the configuration names none */
} P2pAuthParam;

typedef struct {
    uint8_t unused[26];
    char user[9];
    char passwd[9];
    char local_key[24];
} p2p_auth_rec;

/* The configuration: 0; -2 null; -1 none stored; -802 not JSON. */
op_ret kova_ipc_p2p_get_auth_param(P2pAuthParam *param);
/* Its "p2pId" into id (30 bytes), results as above. */
op_ret kova_ipc_p2p_get_id(char *id);
/* Fills the auth record (user name, password, local key): 0 or -2. */
op_ret kova_ipc_get_p2p_auth(p2p_auth_rec *rec);
/* The password into pw (9 bytes); when none is stored a new one is made
 * and registered (20 attempts, 500 ms apart). 0 or -1. */
op_ret kova_ipc_p2p_get_pw(char *pw);
/* Registers pw with the cloud again; the request's result. */
op_ret kova_ipc_p2p_update_pw(const char *pw);
/* Fetches the configuration for P2P_TYPE_CUR and stores it. */
op_ret kova_ipc_get_p2p_auth_proc(void);
/* Makes sure the stored configuration was fetched for P2P_TYPE_CUR;
 * otherwise fetches it, retrying every second until the cloud answers. */
op_ret kova_ipc_check_p2p_auth_update(void);
/* Asked by the MQTT layer before each connection: 0 once a password is
 * registered; else one registration attempt, -1 when it fails. */
int iot_permit_mqtt_connect_cb(void);
/* The gateway reset's clean-up: empties the three records. */
int iot_gw_reset_cb(int type);
/* Empties the records and hands a reset (2) to the application. */
void kova_ipc_p2p_reboot(void);

#ifdef __cplusplus
}
#endif

#endif
