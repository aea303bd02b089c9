/*
 * The library's spine, shared by every module: the device table and its
 * records, the transport and channel-kind operation tables, the text
 * helpers and the hex dump. Not installed.
 *
 * Lock order: table_mutex is never held while a device mutex is taken;
 * a device mutex is held for a whole device or channel operation.
 */
#ifndef ZQMUX_INTERNAL_H
#define ZQMUX_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "zqmux.h"
#include "zqmux_config.h"

constexpr int DEVICE_SLOT_COUNT = 2;     // slot 0 unused, slot 1 the device
constexpr int CHANNEL_SLOT_COUNT = 45;   // channel 0 unused, 1..44
constexpr int TEXT_FIELD_SIZE = 256;     // uri, ip, service_name
constexpr int DEVICE_ID_SIZE = 1024;
constexpr int CHANNEL_BUFFER_SIZE = 16384;
constexpr unsigned PORT_STATUS_NO_FAULT = 8;
constexpr int PROBE_BUS_USB = ZQMUX_PROBE_BUS_USB;
constexpr int PROBE_BUS_ANY = ZQMUX_PROBE_BUS_ANY;
constexpr int MDNS_LOOKUP_SEC = 10;
constexpr int CONTROL_TIMEOUT_MS = 5000; // every USB control request

struct zqmux_device;
struct zqmux_channel;

/*
 * A transport. Slots are called by the API in zqmux.cpp after its
 * descriptor guards; each takes the device mutex itself where it needs
 * it (never table_mutex).
 */
struct device_ops {
	/* Raw write of link interface fd, time-out in microseconds: bytes
	 * written, or -EIO / -ETIMEDOUT. Used only by the packet layers. */
	int (*write)(int fd, const void *buf, int size, int usec);
	/* Raw read, results as for write. */
	int (*read)(int fd, void *buf, int size, int usec);
	/* Opens the device that device->uri names; on failure the API
	 * calls close next, so open need not undo its partial work. */
	int (*open)(zqmux_device *device);
	/* Closes the device; leaves channel records alone. */
	int (*close)(zqmux_device *device);
	/* Copies the device ID into buf; *bytes_read gets its length. */
	int (*get_device_id)(zqmux_device *device, char *buf, int size,
			     int *bytes_read);
	/* The port status byte. */
	int (*get_device_status)(zqmux_device *device, unsigned int *status);
	/* Maps name with channel_index_for_service, claims the record,
	 * counts it in channelCnt and writes *cd on success. */
	int (*channel_open)(zqmux_device *device, const char *name, int *cd);
	/* Closes channel and frees its record. */
	int (*channel_close)(zqmux_device *device, zqmux_channel *channel);
	/* Writes with a time-out in seconds. */
	int (*channel_write)(zqmux_device *device, zqmux_channel *channel,
			     const void *buf, int size, int sectime,
			     int *bytes_written);
	/* Reads with a time-out in seconds. */
	int (*channel_read)(zqmux_device *device, zqmux_channel *channel,
			    void *buf, int size, int sectime, int *bytes_read);
};

/* A channel kind: called by its transport with the device mutex held. */
struct channel_ops {
	int (*open)(zqmux_channel *channel);
	int (*close)(zqmux_channel *channel);
	int (*write)(zqmux_channel *channel, const void *buf, int size,
		     int sectime, int *bytes_written);
	int (*read)(zqmux_channel *channel, void *buf, int size, int sectime,
		    int *bytes_read);
};

struct zqmux_channel {
	char service_name[TEXT_FIELD_SIZE];
	uint8_t sockid;
	int clientCnt;
	int index;
	int fd;
	int owner_pid;
	int device_index;
	uint16_t send_credit;   // wraps: 16-bit arithmetic
	uint16_t recv_credit;
	uint16_t max_send_size; // header included
	uint16_t max_recv_size; // 0: not open for reading
	unsigned char read_buf[CHANNEL_BUFFER_SIZE];
	int read_index;
	int read_count;
	int tcp_socket;
	channel_ops ops;
};

struct zqmux_device {
	char uri[TEXT_FIELD_SIZE];
	char id[DEVICE_ID_SIZE];
	int index;
	int io_mode;
	zqmux_channel channel[CHANNEL_SLOT_COUNT];
	int channelCnt;
	int id_kind;
	int link_up;
	int link_kind;
	char ip[TEXT_FIELD_SIZE];
	int port;
	device_ops ops;
	/* Device lock. Statically initialised, so it is a working mutex from
	 * its first lock on and never initialised again. */
	pthread_mutex_t mutex;
};

struct device_table {
	zqmux_device device[DEVICE_SLOT_COUNT];
	pthread_mutex_t table_mutex;
};

/* clientCnt is written by the transports under the device mutex and read
 * by the API's channel guard without it: both sides go through these
 * (relaxed atomics), so the guard always sees a whole value. The guard
 * only filters; a transport's close tests the count again under the
 * mutex. */
inline int channel_clients(const zqmux_channel *c)
{
	return __atomic_load_n(&c->clientCnt, __ATOMIC_RELAXED);
}
inline void set_channel_clients(zqmux_channel *c, int n)
{
	__atomic_store_n(&c->clientCnt, n, __ATOMIC_RELAXED);
}

/* The library's one table, alive for the whole process. */
extern device_table *dtab;

/* Holds a pthread mutex for a scope. */
class mutex_guard {
public:
	explicit mutex_guard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
	~mutex_guard() { pthread_mutex_unlock(&m_); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;

private:
	pthread_mutex_t &m_;
};

/* Transports (netd.cpp, musb*.cpp). */
extern const device_ops netd_device_ops;
extern const device_ops usb_device_ops;

/* Spine (zqmux.cpp). */
int release_device_slot(int slot);
int device_cleanup(device_table *table);
void log_hex_dump(const void *data, int size);

/* Copies src into a text field of dst_size bytes, cut to dst_size - 1
 * characters; returns the characters copied. */
size_t copy_text_field(char *dst, size_t dst_size, const char *src);

/* Text helpers (zqmux_text.cpp): each fills buf (size >= 1) and returns
 * the characters written. */
int clean_model(const char *src, char *buf, int size);
int clean_serial(const char *src, char *buf, int size);
int model_from_uri(const char *uri, char *buf, int size);
/* serial_from_uri decodes the %XX escapes that encode_uri_serial writes
 * for the bytes a URI query cannot carry (a serial without them is
 * written unchanged); the encoder never cuts an escape. */
int serial_from_uri(const char *uri, char *buf, int size);
int encode_uri_serial(const char *src, char *buf, int size);
/* The value of a hexadecimal digit of either case, or -1. */
int hex_digit_value(char c);
int address_from_uri(const char *uri, char *buf, int size);
int model_from_device_id(const char *id, char *buf, int size);
int raw_model_from_device_id(const char *id, char *buf, int size);
int is_vendor_device(const char *id);
int channel_index_for_service(zqmux_device *device, const char *name,
			      int *index);

/* mDNS (netd.cpp): the host's IPv4 address into ip_out (>= 16 bytes). */
int mdns_lookup(const char *host, int sec, char *ip_out);

/* USB probe (musb.cpp): appends probe lines within size bytes. */
int musb_probe(char *buf, int size, int *count);

#endif
