/*
 * SNMP access of the network side: the one SNMPv1 GET primitive
 * (GetSnmp, in pml.cpp), the communities of the device ports and the
 * device-ID object. Not installed.
 */
#ifndef ZQMUX_SNMP_H
#define ZQMUX_SNMP_H

#include <array>

#include "zqmux_internal.h"

#define DEVICE_ID_OID ZQMUX_ENTERPRISE_ARC ".2.3.9.1.1.7.0"

constexpr int SNMP_COMMUNITY_COUNT = 4; // device ports 0..3

/* The community of each device port. */
constexpr std::array<const char *, SNMP_COMMUNITY_COUNT> snmp_communities = {
	ZQMUX_SNMP_COMMUNITY_0, ZQMUX_SNMP_COMMUNITY_1, ZQMUX_SNMP_COMMUNITY_2,
	ZQMUX_SNMP_COMMUNITY_3};

/* Whether port names a community, so that it may reach the table. */
inline bool valid_device_port(long port)
{
	return port >= 0 && port < SNMP_COMMUNITY_COUNT;
}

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

#endif
