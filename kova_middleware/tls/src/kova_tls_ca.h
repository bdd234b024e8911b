/* The compiled-in CA certificate (DER). */
#ifndef KOVA_TLS_CA_H
#define KOVA_TLS_CA_H

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned char kova_tls_cloud_ca_der[];
extern const unsigned int kova_tls_cloud_ca_der_len;

#ifdef __cplusplus
}
#endif

#endif
