/*
 * Network-side internals shared by pml.cpp and netd.cpp: the one SNMP
 * request primitive, the PML OID conversions, the device-ID read over
 * SNMP, and the waits of the network transport. Not installed.
 */
#ifndef ZQMUX_PML_H
#define ZQMUX_PML_H

#include "zqmux_internal.h"

#define PML_OID_PREFIX ZQMUX_ENTERPRISE_ARC ".2.3.9.4.2"
#define DEVICE_ID_OID ZQMUX_ENTERPRISE_ARC ".2.3.9.1.1.7.0"
#define PRINTER_MIB_PREFIX "1.3.6.1.2.1.43"
#define HOST_RESOURCES_MIB_PREFIX "1.3.6.1.2.1.25"

constexpr int SNMP_COMMUNITY_COUNT = 4;     // device ports 0..3
constexpr int PML_OID_MAX = 255;            // oid_len is one byte
constexpr int PML_OID_BYTES_MAX = 256;      // pml_oid_text_to_bytes stores at most this
// SnmpToPml's output: a MIB byte and 256 converted bytes.
constexpr int PML_OID_BUFFER_SIZE = PML_OID_BYTES_MAX + 1;
constexpr int PML_VALUE_MAX = 1023;         // value_len is 10 bits
constexpr int PML_EXCHANGE_TIMEOUT_SEC = 45;

constexpr int PML_CMD_GET = 0x00;
constexpr int PML_CMD_SET = 0x04;
constexpr int PML_CMD_GET_REPLY = 0x80;
constexpr int PML_CMD_SET_REPLY = 0x84;

constexpr int PML_TYPE_OID = ZQMUX_PML_TYPE_OID;
constexpr int PML_TYPE_INT_ALT = ZQMUX_PML_TYPE_INT_ALT;
constexpr int PML_TYPE_INTEGER = ZQMUX_PML_TYPE_INTEGER;
constexpr int PML_TYPE_STRING = ZQMUX_PML_TYPE_STRING;
constexpr int PML_TYPE_REPLY_EXTRA = 0x18;
constexpr int PML_TYPE_NULL = ZQMUX_PML_TYPE_NULL;

constexpr int PML_RESULT_OK = ZQMUX_PML_RESULT_OK;
constexpr int PML_RESULT_ERROR = ZQMUX_PML_RESULT_ERROR;
constexpr int PML_RESULT_TOO_BIG = ZQMUX_PML_RESULT_TOO_BIG;
constexpr int PML_RESULT_NO_SUCH_OBJECT = ZQMUX_PML_RESULT_NO_SUCH_OBJECT;
constexpr int PML_RESULT_READ_ONLY = ZQMUX_PML_RESULT_READ_ONLY;
constexpr int PML_RESULT_BAD_VALUE = ZQMUX_PML_RESULT_BAD_VALUE;

/* The PML outcome of an SNMPv1 error-status; PML_RESULT_ERROR above 4. */
int snmp_error_to_pml(long status);

/*
 * One SNMPv1 GET of oid from the agent at ip (UDP 161 unless ip names a
 * port), community by device port (0..3; others are refused). Writes the
 * answer's value into buf (at most size bytes, no NUL) and returns the
 * byte count; *type, *pml_result and *result (ZQMUX_OK or ZQMUX_ERR_IO)
 * report the PML type, the outcome and whether an answer was understood.
 */
unsigned GetSnmp(const char *ip, int port, const char *oid, void *buf,
		 unsigned size, int *type, int *pml_result, int *result);

/*
 * The value of an SNMP answer as PML bytes into buf (at most size): an
 * octet string as it came, an integer as its big-endian bytes (at most
 * size, and 4) without leading zeros, null as none. Sets *type and
 * *count; false, with nothing written, for any other type.
 */
struct variable_list;
bool snmp_value_to_pml(const variable_list *vars, void *buf, unsigned size, int *type,
		       unsigned *count);

/* Dotted components into bytes; out holds PML_OID_BYTES_MAX bytes. */
int pml_oid_text_to_bytes(const char *text, unsigned char *out);

/* The PML OID of an OID text under a known prefix; out holds
 * PML_OID_BUFFER_SIZE bytes. The length may exceed PML_OID_MAX, which a
 * request cannot carry. */
int SnmpToPml(const char *oid, unsigned char *out);

/* The device ID of the agent at ip into buf (DEVICE_ID_SIZE bytes, always
 * terminated); the byte count, 0 on failure. */
int netd_snmp_device_id(const char *ip, int port, char *buf);

/* Waits of the network transport that its callers cannot choose. */
struct netd_wait_settings {
	int write_sec;   // writability before each piece of a channel write
	int connect_sec; // bound on one TCP connect
};
/* NETD_WRITE_WAIT_SEC (45) and NETD_CONNECT_WAIT_SEC (15); tests shorten them. */
extern netd_wait_settings netd_waits;

#endif
