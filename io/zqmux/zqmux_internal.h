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
#include <string.h>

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
constexpr int CONTROL_TIMEOUT_MS = 5000; // every USB control request

struct zqmux_device;
struct zqmux_channel;

/*
 * A transport (netd_device_ops, usb_device_ops). The API in zqmux.cpp
 * calls the slots after its descriptor guards, holding no lock; a slot
 * that needs the device mutex takes it itself, for its whole run, waits
 * included, and never takes table_mutex. Results are the API's codes,
 * except for the raw write and read.
 */
struct device_ops {
	/* Raw write on link interface kind fd within usec microseconds,
	 * for the packet layers and channel kinds, which hold the device
	 * mutex; takes no device lock. Bytes written (at least one of a
	 * non-empty buffer); -ETIMEDOUT when none went in time (USB: the
	 * transfer goes on and the next write collects it); -EIO on any
	 * other failure, an unplugged device included. Blocks up to usec.
	 * The network transport runs no packet layer: always -EIO at once. */
	int (*write)(int fd, const void *buf, int size, int usec);
	/* Raw read, as for write: bytes read (USB: at least one),
	 * -ETIMEDOUT, -EIO. Blocks up to usec. */
	int (*read)(int fd, void *buf, int size, int usec);
	/* Opens the device that device->uri names and reads its device ID
	 * into device->id. ZQMUX_OK; USB: ZQMUX_ERR_IO (no vendor device of
	 * the URI's model and serial, or no device ID), ZQMUX_ERR_BUSY (no
	 * interface can be claimed); network: ZQMUX_ERR_INVALID_PORT (port=
	 * outside 0..3), ZQMUX_ERR_IO (no device ID over SNMP),
	 * ZQMUX_ERR_INVALID_URI (the ID's model is not the URI's). Takes the
	 * device mutex (USB: once the device is chosen). Blocks: USB control
	 * requests, the power-on write and its pause; network: the mDNS
	 * lookup of a zc= host and the SNMP get. On failure the API calls
	 * close next, so open need not undo its partial work. */
	int (*open)(zqmux_device *device);
	/* Closes the device: ZQMUX_OK always. Leaves channel records alone.
	 * Takes the device mutex; USB: waits for outstanding writes to stop. */
	int (*close)(zqmux_device *device);
	/* Copies up to size bytes of the device ID into buf (no NUL);
	 * *bytes_read gets the ID's whole length. ZQMUX_OK; USB:
	 * ZQMUX_ERR_BUSY when no ID can be had; network: ZQMUX_ERR_IO when
	 * the SNMP get fails (*bytes_read 0). Takes the device mutex;
	 * blocks for a control request or the SNMP get. */
	int (*get_device_id)(zqmux_device *device, char *buf, int size,
			     int *bytes_read);
	/* The port status byte into *status. ZQMUX_OK; USB:
	 * ZQMUX_ERR_BUSY when the io mode answers from the cache (*status
	 * then PORT_STATUS_NO_FAULT) or the request fails. USB takes the
	 * device mutex and blocks for a control request; the network
	 * answers PORT_STATUS_NO_FAULT at once, without a lock. */
	int (*get_device_status)(zqmux_device *device, unsigned int *status);
	/* Maps name with channel_index_for_service (its refusals, without
	 * a lock); then, under the device mutex, claims the record with
	 * claim_channel and runs the channel kind's open. ZQMUX_OK with *cd
	 * the channel number; ZQMUX_ERR_BUSY when the record is held; the
	 * kind's open failure, with the record released. Blocks for the
	 * kind's open. */
	int (*channel_open)(zqmux_device *device, const char *name, int *cd);
	/* Under the device mutex: ZQMUX_ERR_INVALID_STATE when the record
	 * is no longer held (a second close that passed the API's unlocked
	 * guard); else runs the kind's close, releases the record with
	 * release_channel whatever it answered, and returns its result.
	 * Blocks for the kind's close. */
	int (*channel_close)(zqmux_device *device, zqmux_channel *channel);
	/* Under the device mutex, the kind's write: its result and count. */
	int (*channel_write)(zqmux_device *device, zqmux_channel *channel,
			     const void *buf, int size, int sectime,
			     int *bytes_written);
	/* ZQMUX_ERR_INVALID_STATE in the uni io mode, without a lock; else,
	 * under the device mutex, the kind's read: its result and count. */
	int (*channel_read)(zqmux_device *device, zqmux_channel *channel,
			    void *buf, int size, int sectime, int *bytes_read);
};

/*
 * A channel kind (the network's TCP channel; USB raw, printer, MLC and
 * IEEE 1284.4 channels). Called by its transport with the device mutex
 * held; takes no lock of its own. Time-outs are in seconds (sectime).
 */
struct channel_ops {
	/* Sets the claimed record up for I/O (socket, interface, link).
	 * ZQMUX_OK; ZQMUX_ERR_INVALID_SERVICE when the device has nothing
	 * for the channel number; ZQMUX_ERR_BUSY when a USB interface cannot
	 * be claimed; ZQMUX_ERR_IO when the connect, handshake or link
	 * set-up fails. After a failure the transport releases the record
	 * without calling close, so open gives up what close would (the
	 * interface of a multiplexed link stays claimed until the next open
	 * sets the link up again, or the device closes). Blocks for the
	 * connect, the handshake or the link commands. */
	int (*open)(zqmux_channel *channel);
	/* Gives up what open set up, whatever else fails: ZQMUX_OK, or
	 * ZQMUX_ERR_IO when a link command fails. Leaves the record to the
	 * transport. Blocks for the link commands (network: a 1 s pause). */
	int (*close)(zqmux_channel *channel);
	/* Writes all size bytes: ZQMUX_OK (at once for size <= 0);
	 * ZQMUX_ERR_TIMEOUT or ZQMUX_ERR_IO, *bytes_written then counting
	 * what went (multiplexed: with a packet whose write timed out, which
	 * the link sends whole before anything else); network:
	 * ZQMUX_ERR_INVALID_STATE without a socket.
	 * Blocks up to sectime for each device write (network: the write
	 * wait per piece instead; multiplexed: also the credit waits). */
	int (*write)(zqmux_channel *channel, const void *buf, int size,
		     int sectime, int *bytes_written);
	/* Reads at most size bytes: ZQMUX_OK with *bytes_read (multiplexed:
	 * 0 when nothing came in time); ZQMUX_ERR_TIMEOUT (raw, printer,
	 * network); ZQMUX_ERR_IO; network: ZQMUX_ERR_INVALID_STATE without
	 * a socket. Blocks up to sectime. */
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

/* The largest packet a 16-bit length field can name, header included. */
constexpr int LINK_PACKET_LIMIT = 0xffff;

/*
 * The sending side of a device's multiplexed link (packet.cpp). A packet
 * whose write timed out is held here: its first held piece is the
 * transfer that goes on (the next write on the interface collects it),
 * any second piece has not been started. The next write on the link, of
 * any channel or command, sends these bytes first, so the link carries
 * each packet whole. Cleared when a link is set up.
 */
struct link_sender {
	int broken;  // a packet was cut short for good: every write fails
	int fd;      // interface kind of the held packet
	int pieces;  // held pieces, 0 when none
	int at;      // where the first held piece starts in bytes
	int size[2]; // held pieces' sizes, back to back from at
	unsigned char bytes[LINK_PACKET_LIMIT];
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
	link_sender sender;
	/* Device lock. Statically initialised, so it is a working mutex from
	 * its first lock on and never initialised again. */
	pthread_mutex_t mutex;
};

struct device_table {
	zqmux_device device[DEVICE_SLOT_COUNT];
	pthread_mutex_t table_mutex;
};

/* Moves up to size of the bytes waiting in read_buf (read_count of them
 * from read_index on) to buf; returns how many. The one place that hands
 * them out, for the packet layers' data and for the bytes a network reply
 * brought along. */
inline int drain_read_buffer(zqmux_channel *channel, void *buf, int size)
{
	int n = size < 0 ? 0 : size; // a negative size asks for nothing
	if (n > channel->read_count)
		n = channel->read_count;
	if (n > 0)
		memcpy(buf, channel->read_buf + channel->read_index, (size_t)n);
	channel->read_count -= n;
	channel->read_index = channel->read_count ? channel->read_index + n : 0;
	return n;
}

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

/* io_mode, channelCnt and link_up are written by the transports under the
 * device mutex (MLC turning miser, the channel bookkeeping, the link set-up
 * and teardown) and read without it by zqmux_dstat, the service lookup and
 * the uni-mode refusal of a channel read, so that none of these waits
 * behind a long channel operation. Every write and every unlocked read of
 * them goes through these (relaxed atomics): a reader sees a whole value,
 * the last one written or one a moment older. Reads under the mutex may
 * stay plain. */
inline int relaxed_load(const int *field)
{
	return __atomic_load_n(field, __ATOMIC_RELAXED);
}
inline void relaxed_store(int *field, int value)
{
	__atomic_store_n(field, value, __ATOMIC_RELAXED);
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

/*
 * The channel bookkeeping of both transports, called with the device
 * mutex held. claim_channel takes record index of device for service
 * name with channel kind ops, as its one client, and counts it in
 * channelCnt: true, or false (nothing changed) when the record is held
 * already. release_channel gives up one client and, with the last one,
 * takes the record off channelCnt. The transports log both.
 */
bool claim_channel(zqmux_device *device, int index, const char *name,
		   const channel_ops &ops);
void release_channel(zqmux_device *device, zqmux_channel *channel);

int device_cleanup(device_table *table);
void log_hex_dump(const void *data, int size);

/* Copies src into a text field of dst_size bytes, cut to dst_size - 1
 * characters; returns the characters copied. */
size_t copy_text_field(char *dst, size_t dst_size, const char *src);

/* Text helpers (zqmux_text.cpp): each fills buf (size >= 1) and returns
 * the characters written. */
int clean_model(const char *src, char *buf, int size);
int clean_serial(const char *src, char *buf, int size);
/* The value of parameter key ("serial=", "ip=", ...) of the URI: only
 * from its query (after the first "?") and only a whole key, at the
 * query's start or after "&"; case ignored unless match_case. The first
 * such key counts; nullptr when there is none. */
const char *uri_param(const char *uri, const char *key, bool match_case = false);
/* model_from_uri (the path after its second "/", up to "?") and
 * serial_from_uri decode the %XX escapes that encode_uri_model and
 * encode_uri_serial write for the bytes that the path or the query cannot
 * carry (a text without them is written unchanged, and a URI without
 * escapes reads as it stands); the encoders never cut an escape. */
int model_from_uri(const char *uri, char *buf, int size);
int serial_from_uri(const char *uri, char *buf, int size);
int encode_uri_model(const char *src, char *buf, int size);
int encode_uri_serial(const char *src, char *buf, int size);
/* Room for a text of a buffer of text_size bytes with every byte
 * escaped, and the NUL. */
constexpr int encoded_text_size(int text_size) { return 3 * (text_size - 1) + 1; }
/* Whether the URI of whole_len characters made with the escaped model
 * path may be written: a model without escapes (path equals model) as
 * ever, cut to the caller's buffer; one with escapes only within the 255
 * characters of a device URI, so that neither an escape nor a parameter
 * after it is ever cut. */
bool escaped_model_fits(const char *model, const char *path, int whole_len);
/* The value of a hexadecimal digit of either case, or -1. */
int hex_digit_value(char c);
/* The "device=" address of a URI, else its "ip=" one, else the empty
 * text: a "zc=" host name is left to the network side
 * (netd_address_from_uri), so that no spine call waits on the network. */
int address_from_uri(const char *uri, char *buf, int size);
int model_from_device_id(const char *id, char *buf, int size);
int raw_model_from_device_id(const char *id, char *buf, int size);
int is_vendor_device(const char *id);
int channel_index_for_service(zqmux_device *device, const char *name,
			      int *index);

/* USB probe (musb.cpp): appends probe lines within size bytes. */
int musb_probe(char *buf, int size, int *count);

#endif
