/* A C program linked with the shared library: the public header is C and
 * the library's start and end routines run. */
#include <stdio.h>

#include "zqmux.h"

int main(void)
{
	zqmux_dstat_record ds;
	ds.reserved = 42;
	if (zqmux_dstat(1, &ds) != ZQMUX_OK || ds.reserved != 42)
		return 1;
	if (zqmux_dstat(0, &ds) != ZQMUX_ERR_INVALID_STATE)
		return 2;
	printf("ok\n");
	return 0;
}
