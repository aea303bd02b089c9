/*
 * IEEE 1284.4 packet layer, and the packet I/O helpers it shares with
 * its MLC twin (mlc.h). Both speak only through the device's raw write
 * and read (device_ops slots 1 and 2) with the link's interface kind as
 * fd; they keep no link state: the USB channel kinds decide when the
 * link comes up and in which order commands go out. Not installed.
 *
 * Every function runs with the device's lock held and takes no lock of
 * its own. Command functions return 0 for success, 1 for failure.
 */
#ifndef ZQMUX_DOT4_H
#define ZQMUX_DOT4_H

#include <stdint.h>

#include "zqmux_internal.h"

constexpr int PACKET_HEADER_BYTES = 6;
constexpr int PACKET_MAX_BYTES = 16384;
constexpr int LONG_IO_TIMEOUT_SEC = 45;
constexpr int LONG_IO_TIMEOUT_USEC = LONG_IO_TIMEOUT_SEC * 1000000;
constexpr int REPLY_HEADER_TIMEOUT_USEC = 4000000;
constexpr int CREDIT_REQUEST_LOG_LIMIT = 5;
constexpr unsigned char REPLY_FLAG = 0x80;
constexpr unsigned char DOT4_REVISION = 0x20;

static_assert(PACKET_MAX_BYTES == CHANNEL_BUFFER_SIZE);

/* Host commands and the peripheral's own commands on socket 0. */
constexpr unsigned char DOT4_CMD_INIT = 0x00;
constexpr unsigned char DOT4_CMD_OPEN_CHANNEL = 0x01;
constexpr unsigned char DOT4_CMD_CLOSE_CHANNEL = 0x02;
constexpr unsigned char DOT4_CMD_CREDIT = 0x03;
constexpr unsigned char DOT4_CMD_CREDIT_REQUEST = 0x04;
constexpr unsigned char DOT4_CMD_EXIT = 0x08;
constexpr unsigned char DOT4_CMD_GET_SOCKET = 0x09;
constexpr unsigned char DOT4_CMD_ERROR = 0x7f;

/* CreditRequest commands received from any peripheral; never reset. */
extern int dot4_credit_request_count;

int DOT4Init(zqmux_channel *channel, int fd);
/* Sets sockid; refuses a socket id of 0 or above 44 (channel records
 * are indexed by the ids the peripheral names). */
int DOT4GetSocket(zqmux_channel *channel, int fd);
/* Sets max_send_size, max_recv_size and send_credit. */
int Dot4OpenChannel(zqmux_channel *channel, int fd);
int Dot4CloseChannel(zqmux_channel *channel, int fd);
/* Grants credit packets to the peripheral; recv_credit grows by them. */
int Dot4Credit(zqmux_channel *channel, int fd, uint16_t credit);
/* Asks 0xffff credit (count is not used); send_credit grows by the grant. */
int Dot4CreditRequest(zqmux_channel *channel, int fd, uint16_t count);
int DOT4Exit(zqmux_channel *channel, int fd);
/* One data packet of size payload bytes; the caller counts the credit. */
int Dot4ForwardData(zqmux_channel *channel, int fd, const void *data,
		    int size, int usec);
/* Reads packets until one comes for this channel: returns its payload
 * bytes, placed at the start of buf (size bytes); 0 on time-out or
 * failure. Other channels' data and commands are handled on the way. */
int Dot4ReverseData(zqmux_channel *channel, int fd, void *buf, int size,
		    int usec);
/* Handles one packet while a writer waits for credit: 0, or 1 on a
 * failure or an Error command. */
int Dot4ReverseCmd(zqmux_channel *channel, int fd);

/* ---- packet I/O shared with the MLC layer --------------------------- */

/* The one-second pauses of the multiplexed layers (Init retry, credit
 * polling, link teardown) go through here; tests count them instead of
 * waiting. */
extern unsigned (*packet_sleep)(unsigned seconds);

/* The device that owns channel. */
zqmux_device *packet_device(const zqmux_channel *channel);

/*
 * Reads want bytes into buf, calling the device's read as often as
 * needed; *got counts the bytes stored (also on failure). first_usec is
 * used while nothing has arrived, usec after. Returns 0, or -1 with
 * errno set from the failed call.
 */
int packet_read_run(zqmux_device *device, int fd, unsigned char *buf,
		    int want, int first_usec, int usec, int *got);

/* One call of the device's write: 0 when all size bytes went, else -1
 * with errno set (EIO for a short write). */
int packet_write(zqmux_device *device, int fd, const void *buf, int size,
		 int usec);

inline unsigned packet_length(const unsigned char *p)
{
	return (unsigned)p[2] << 8 | p[3];
}
inline void packet_put16(unsigned char *p, unsigned v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
}
inline uint16_t packet_get16(const unsigned char *p)
{
	return (uint16_t)((unsigned)p[0] << 8 | p[1]);
}

/*
 * Sends one data packet: the 6-byte header (in pkt) in one write, then
 * the size payload bytes in a second. Each write is a USB transfer of its
 * own, and peripherals may rely on that framing. Returns 0, 1 when the
 * header did not go out, 2 when the payload did not; errno says why.
 */
int packet_forward(zqmux_device *device, int fd, const unsigned char *pkt,
		   const void *data, int size, int usec);

/* Bytes at the start of a reply or command buffer that the packet
 * layers may look at (codes, results, values). */
constexpr int PACKET_FIELD_BYTES = 32;
/* The shortest reply that carries a code and a result (bytes 6, 7). */
constexpr unsigned REPLY_MIN_BYTES = 8;
/* Zeroes the field bytes of a packet just read (whose length field
 * says how many bytes it brought) beyond those it brought: no value is
 * ever taken from what the buffer held before, such as the command the
 * host just sent in it. */
void packet_clear_unsent(unsigned char *p);
/* Whether a socket-0 packet in a reply wait is the awaited reply: it
 * has the reply flag, or it is too short to carry a code at all (and so
 * fails the command as a short reply). Data for a channel is never the
 * reply, whatever its first payload byte says. */
bool packet_is_reply(const unsigned char *p);

/* Writes a packet header: socket ids, whole length, credit, status 0. */
void packet_header(unsigned char *p, unsigned char sid0, unsigned char sid1,
		   unsigned length, unsigned char credit);

/* The channel record that socket id sid belongs to: the open channel
 * that GetSocket gave that id (a peripheral may give ids other than the
 * channel numbers), else the record numbered sid when no open channel
 * uses that number, else null. Null too for an id above 44: a peripheral
 * may name any id up to 255, and only 45 records exist. */
zqmux_channel *packet_target(zqmux_device *device, unsigned sid);

/* Why data for target cannot be stored: no receive credit, or no room
 * for n bytes after its waiting ones. The waiting bytes are moved to the
 * front of read_buf first when that makes the room. */
enum class store_refusal { none, credit, size };
store_refusal packet_store_check(zqmux_channel *target, int n);
/* Where target's next stored bytes go. */
inline unsigned char *packet_store_at(zqmux_channel *target)
{
	return target->read_buf + target->read_index + target->read_count;
}
/* Counts n bytes stored at packet_store_at: read_count grows, a non-zero
 * credit byte goes to send_credit, the packet spends one recv_credit. */
void packet_commit(zqmux_channel *target, int n, unsigned char credit);

#endif
