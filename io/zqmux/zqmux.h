/*
 * zqmux: device I/O for the vendor's printers and multifunction devices.
 *
 * One device is open at a time (descriptor 1), named by a device URI:
 *   zq:/usb/MODEL?serial=SN
 *   zq:/net/MODEL?ip=ADDR[&port=N]
 *   zq:/net/MODEL?zc=HOST[&port=N]
 * In SN, blanks, control characters, bytes 0x7F and above and " % \ + # < >
 * are written as %XX (upper-case hex); zqmux_make_usb_serial_uri takes the
 * serial as the device reports it, without these escapes.
 * Its services are reached through logical channels (descriptors 1..44).
 * Every function returns one of the result codes below; outputs go
 * through pointer arguments and are written only on success unless a
 * function says otherwise. Diagnostics go to the system log.
 */
#ifndef ZQMUX_ZQMUX_H
#define ZQMUX_ZQMUX_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZQMUX_API __attribute__((visibility("default")))
#else
#define ZQMUX_API
#endif

/* ---- constants ---------------------------------------------------- */

/* Result codes. */
enum zqmux_result {
	ZQMUX_OK = 0,                   /* success */
	ZQMUX_ERR_INVALID_URI = 4,      /* empty URI, no transport named, or model mismatch */
	ZQMUX_ERR_IO = 12,              /* an I/O step failed (USB, TCP, SNMP, mDNS, packets) */
	ZQMUX_ERR_BUSY = 21,            /* channel held, nothing claimable, no device ID */
	ZQMUX_ERR_INVALID_SERVICE = 28, /* unknown service, or not carried here */
	ZQMUX_ERR_INVALID_STATE = 31,   /* bad descriptor, slot taken, wrong io mode */
	ZQMUX_ERR_NO_DEVICE = 38,       /* no matching USB device, no USB URI */
	ZQMUX_ERR_INVALID_IP = 45,      /* no address, or no vendor device at it */
	ZQMUX_ERR_INVALID_PORT = 46,    /* device port outside 0..3 */
	ZQMUX_ERR_MODEL_DATA = 48,      /* model in neither models file */
	ZQMUX_ERR_TIMEOUT = 49,         /* a wait or transfer ran out of time */
	ZQMUX_ERR_INVALID_HOST = 50     /* empty host, failed lookup, no vendor device */
};

/*
 * IO modes, given to zqmux_device_open. Compared as unsigned numbers:
 * any value not listed (8 and above, negative values) acts as 2.
 */
enum zqmux_io_mode {
	ZQMUX_IO_MODE_UNI = 0,          /* one direction, no multiplexing; reads refused */
	ZQMUX_IO_MODE_RAW = 1,          /* both directions, no multiplexing */
	ZQMUX_IO_MODE_DOT4 = 2,         /* IEEE 1284.4 on the link interface */
	ZQMUX_IO_MODE_DOT4_ALT = 3,     /* the same as 2 */
	ZQMUX_IO_MODE_DOT4_QUILLON = 4, /* 1284.4 with set-up request and credit polling */
	ZQMUX_IO_MODE_DOT4_BRIDGE = 5,  /* 1284.4 through the USB-to-parallel bridge chip */
	ZQMUX_IO_MODE_MLC = 6,          /* MLC; becomes 7 when a credit wait fails */
	ZQMUX_IO_MODE_MLC_MISER = 7     /* MLC that asks the peripheral for credit */
};

/* zqmux_probe_devices bus values that run the USB probe. */
#define ZQMUX_PROBE_BUS_USB 1
#define ZQMUX_PROBE_BUS_ANY 3

/* PML type codes (zqmux_get_pml, zqmux_set_pml). */
#define ZQMUX_PML_TYPE_OID 0x00
#define ZQMUX_PML_TYPE_INT_ALT 0x04
#define ZQMUX_PML_TYPE_INTEGER 0x08
#define ZQMUX_PML_TYPE_STRING 0x10
#define ZQMUX_PML_TYPE_NULL 0x1C

/* PML outcomes; bit 7 set means the device reported an error. */
#define ZQMUX_PML_RESULT_OK 0x00
#define ZQMUX_PML_RESULT_ERROR 0x80
#define ZQMUX_PML_RESULT_TOO_BIG 0x81
#define ZQMUX_PML_RESULT_NO_SUCH_OBJECT 0x83
#define ZQMUX_PML_RESULT_READ_ONLY 0x84
#define ZQMUX_PML_RESULT_BAD_VALUE 0x85

/* ---- types -------------------------------------------------------- */

/* Filled by zqmux_dstat; reserved is never written. */
typedef struct zqmux_dstat_record {
	char uri[256];
	int reserved;
	int io_mode;
	int channelCnt;
	int link_up;
} zqmux_dstat_record;

/* ---- functions ---------------------------------------------------- */

/* Opens the device that uri names; *dd (1) is written only on success. */
ZQMUX_API int zqmux_device_open(const char *uri, int iomode, int *dd);
/* Closes the device; its channels must be closed first. */
ZQMUX_API int zqmux_device_close(int dd);
/* Copies up to size bytes of the IEEE 1284 device ID (no NUL added). */
ZQMUX_API int zqmux_get_device_id(int dd, char *buf, int size, int *bytes_read);
/* The device's port status byte. */
ZQMUX_API int zqmux_get_device_status(int dd, unsigned int *port_status);
/* Opens the channel of service name; *cd receives its descriptor. */
ZQMUX_API int zqmux_channel_open(int dd, const char *name, int *cd);
ZQMUX_API int zqmux_channel_close(int dd, int cd);
/* Writes size bytes with a time-out of sectime seconds; *bytes_written
 * counts the bytes accepted, also when the write fails, so that a
 * caller can go on from there. A network channel ignores sectime:
 * whenever its socket has no room for the rest, it waits up to 45 s for
 * room, and only that wait running out times it out. */
ZQMUX_API int zqmux_channel_write(int dd, int cd, const void *buf, int size,
				  int sectime, int *bytes_written);
/* Reads at most size bytes, waiting up to sectime seconds. */
ZQMUX_API int zqmux_channel_read(int dd, int cd, void *buf, int size,
				 int sectime, int *bytes_read);
/* Status of slot dd (1), open or not. */
ZQMUX_API int zqmux_dstat(int dd, zqmux_dstat_record *ds);
/* Lists supported USB devices as discovery lines (bus 1 or 3). */
ZQMUX_API int zqmux_probe_devices(int bus, char *buf, int size, int *count,
				  int *bytes_read);

/* Gets one PML object: over SNMP for network URIs, else over channel cd. */
ZQMUX_API int zqmux_get_pml(int dd, int cd, const char *oid, void *data,
			    int size, int *bytes_read, int *type,
			    int *pml_result);
/* Sets one PML object of the given PML type. */
ZQMUX_API int zqmux_set_pml(int dd, int cd, const char *oid, int type,
			    const void *data, int size, int *pml_result);

/* URI makers; uri receives at most uri_size - 1 characters and a NUL,
 * *bytes_read the length of the whole URI. */
ZQMUX_API int zqmux_make_net_uri(const char *ip, int port, char *uri,
				 int uri_size, int *bytes_read);
ZQMUX_API int zqmux_make_mdns_uri(const char *host, int port, char *uri,
				  int uri_size, int *bytes_read);
ZQMUX_API int zqmux_make_usb_uri(const char *bus, const char *dev, char *uri,
				 int uri_size, int *bytes_read);
ZQMUX_API int zqmux_make_usb_serial_uri(const char *sn, char *uri,
					int uri_size, int *bytes_read);

#ifdef __cplusplus
}
#endif

#endif /* ZQMUX_ZQMUX_H */
