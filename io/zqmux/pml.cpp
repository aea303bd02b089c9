/*
 * SNMP access and PML. Placeholder until it lands.
 */
#define ZQ_LOG_SOURCE "io/zqmux/pml"

#include "zq_log.h"
#include "zqmux_internal.h"

extern "C" ZQMUX_API int zqmux_get_pml(int, int, const char *, void *, int,
				       int *, int *, int *)
{
	return ZQMUX_ERR_IO;
}

extern "C" ZQMUX_API int zqmux_set_pml(int, int, const char *, int,
				       const void *, int, int *)
{
	return ZQMUX_ERR_IO;
}
