/*
 * The packet engine of the two multiplexed layers, IEEE 1284.4 (dot4.h)
 * and MLC (mlc.h): packet I/O over the device's raw write and read
 * (device_ops slots 1 and 2, with the link's interface kind as fd), the
 * reply wait, the command exchange, the Init retry, the reverse command
 * and reverse data paths and the data part of packet dispatch. What the
 * layers do differently is a `static const packet_layer` of each: its
 * message texts, codes, credit byte and the hooks below. Not installed.
 *
 * Every function runs with the device's lock held and takes no lock of
 * its own. Command functions return 0 for success, 1 for failure.
 */
#ifndef ZQMUX_PACKET_H
#define ZQMUX_PACKET_H

#include <stdint.h>

#include "zqmux_internal.h"
#include "zqmux_io.h"

constexpr int PACKET_HEADER_BYTES = 6;
constexpr int PACKET_MAX_BYTES = 16384;
constexpr int REPLY_HEADER_TIMEOUT_USEC = 4000000;
constexpr int CREDIT_REQUEST_LOG_LIMIT = 5;
constexpr unsigned char REPLY_FLAG = 0x80;

static_assert(PACKET_MAX_BYTES == CHANNEL_BUFFER_SIZE);

/* Where the fields of every command and reply sit. */
constexpr int PACKET_LENGTH_AT = 2; // 16 bits, the header's included
constexpr int PACKET_CREDIT_AT = 4; // credit byte of the header
constexpr int PACKET_STATUS_AT = 5;
constexpr int PACKET_CODE_AT = 6;   // command or reply code
constexpr int PACKET_RESULT_AT = 7; // reply result; 0 is success
constexpr int INIT_BYTES = 8;
constexpr int INIT_REVISION_AT = 7;       // in Init
constexpr int INIT_REPLY_REVISION_AT = 8; // in its reply

/* The one-second pauses of the multiplexed layers (Init retry, credit
 * polling, link teardown) go through here; tests count them instead of
 * waiting. */
extern unsigned (*packet_sleep)(unsigned seconds);

/*
 * Reads want bytes into buf, calling the device's read as often as
 * needed; *got counts the bytes stored (also on failure). first_usec is
 * used while nothing has arrived, usec after. Returns 0, or -1 with
 * errno set from the failed call.
 */
int packet_read_run(zqmux_device *device, int fd, unsigned char *buf,
		    int want, int first_usec, int usec, int *got);

struct packet_layer;

/*
 * Every write on a link keeps the link's byte stream whole. A write that
 * times out leaves its USB transfer going, and the next write on the
 * interface collects that transfer instead of sending its own bytes; so
 * the rest of such a packet is held (device->sender), and the next write
 * on the link, of any channel or command, first repeats the timed-out
 * piece with the same bytes and sends what is left of the packet. A
 * packet that cannot be completed breaks the link: every later write
 * fails until a link is set up again, and the break is logged with the
 * layer's link_cut text.
 */
enum class link_result {
	sent,    // all of the packet went
	held,    // a write of it timed out: the link sends the rest first
		 // on its next write, so the packet counts as sent
	waiting, // not sent: the held packet before it timed out again
	failed,  // not sent (a write failed, or the link is broken)
};
/* Finishes the held packet, if any, within usec per write: sent when
 * the link holds none now, else waiting or failed. */
link_result packet_finish(const packet_layer &layer, zqmux_device *device,
			  int usec);
/* Forgets the held packet and a break: a new link starts a new stream. */
void packet_link_reset(zqmux_device *device);

/* One packet in one write, after the held one: 0 when it all went, else
 * -1 with errno set (ETIMEDOUT when it is held or waiting; EIO for a
 * short write or a broken link). */
int packet_write(const packet_layer &layer, zqmux_device *device, int fd,
		 const void *buf, int size, int usec);

inline unsigned packet_length(const unsigned char *p)
{
	return (unsigned)p[PACKET_LENGTH_AT] << 8 | p[PACKET_LENGTH_AT + 1];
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
/* Byte i of a packet in a buffer of cap bytes; 0 at or past cap. */
inline unsigned packet_byte(const unsigned char *p, int cap, int i)
{
	return i < cap ? p[i] : 0u;
}
/* The 16-bit value at byte i, as packet_byte reads bytes. */
inline uint16_t packet_value16(const unsigned char *p, int cap, int i)
{
	return (uint16_t)(packet_byte(p, cap, i) << 8 | packet_byte(p, cap, i + 1));
}

/* Bytes at the start of a reply or command buffer that the packet
 * layers may look at (codes, results, values). */
constexpr int PACKET_FIELD_BYTES = 32;
/* The shortest reply that carries a code and a result. */
constexpr unsigned REPLY_MIN_BYTES = PACKET_RESULT_AT + 1;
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

/* Whether target's read_buf has room for n bytes after its waiting
 * ones; the waiting bytes are moved to the front of read_buf first when
 * that makes the room. */
bool packet_store_room(zqmux_channel *target, int n);
/* Why data for target cannot be stored: no receive credit, or no room
 * for n bytes (packet_store_room). */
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

/* ---- the layers ------------------------------------------------------ */

/* A message text of a layer and the line of the layer's file that holds
 * it: the engine logs it as "<layer source> <line>: <text>". */
struct packet_text {
	int line;
	const char *fmt;
};
#define PACKET_TEXT(fmt) (packet_text{__LINE__, (fmt)})

/*
 * Where a reply's values sit (0: the reply carries none of that kind).
 * The reply must reach past the last of them, and past its result.
 */
struct reply_layout {
	int sockid_at = 0; // one byte
	int max_send_at = 0, max_recv_at = 0, credit_at = 0; // 16 bits each
};
constexpr unsigned reply_need(const reply_layout &l)
{
	unsigned need = REPLY_MIN_BYTES;
	if (l.sockid_at && (unsigned)l.sockid_at + 1 > need)
		need = (unsigned)l.sockid_at + 1;
	for (int at : {l.max_send_at, l.max_recv_at, l.credit_at})
		if (at && (unsigned)at + 2 > need)
			need = (unsigned)at + 2;
	return need;
}

/* A reply decoded: its code and result, and the values its layout
 * names (0 where it names none). */
struct packet_reply {
	unsigned length;
	unsigned char code, result;
	unsigned char sockid;
	uint16_t max_send, max_recv, credit;
};

/* Decodes the reply in pkt (its unsent field bytes cleared) by layout:
 * false when it is shorter than the layout needs. code and result are
 * filled in either case. */
bool decode_reply(const unsigned char *pkt, const reply_layout &layout,
		  packet_reply *out);

/* What one layer does its own way; each layer file holds one, filled
 * with designated names. */
struct packet_layer {
	const char *source; // log source path, "io/zqmux/dot4"
	unsigned char host_credit; // credit byte of the host's commands
	unsigned char revision; // of Init
	// Codes of the commands the engine builds: Init, CloseChannel,
	// Credit, CreditRequest, Exit.
	unsigned char init_code, close_code, credit_code, credit_request_code,
		exit_code;

	// Texts the engine logs for the layer, each with its arguments.
	packet_text forward_reply_failed;            // %m
	packet_text reply_header_failed;             // %m, bytes read
	packet_text reply_size;                      // length, buffer size
	packet_text reply_data_failed;               // %m, expected, read
	packet_text init_write_failed;               // %m
	packet_text init_retry, init_retry_command;  // none
	packet_text init_invalid;                    // code, result, revision
	packet_text forward_header_failed;           // %m
	packet_text forward_data_failed;             // %m
	packet_text link_cut;                        // %m
	packet_text cmd_header_failed;               // %m
	packet_text cmd_size;                        // length
	packet_text cmd_data_failed;                 // %m, expected, read
	packet_text data_header_failed;              // %m, uri
	packet_text data_size;                       // payload, buffer size
	packet_text data_failed;                     // %m
	packet_text data_command_failed;             // %m
	packet_text data_store_failed;               // %m
	packet_text bad_sockid;                      // socket id
	packet_text no_credit;                       // 0
	packet_text no_room;                         // payload
	packet_text unsolicited;                     // ids, length, credit, status

	// A reply header whose length is 0: null fails the wait as a bad
	// size; else the hook mends buf's header (0) or fails the wait (1,
	// *err set when a read failed).
	int (*zero_length)(zqmux_device *device, int fd, unsigned char *buf,
			   int *err);
	// A command of the peripheral's on socket 0 (packet in a buffer of
	// cap bytes): answers it through packet_forward_reply; 0, or 1 for
	// an Error command.
	int (*peripheral_command)(zqmux_channel *channel, int fd,
				  const unsigned char *packet, int cap);
	// Logs a reverse-data packet that fits no case: hdr is its header,
	// buf (size bytes) the caller's buffer.
	void (*log_bad_state)(const zqmux_channel *channel,
			      const unsigned char *hdr, const unsigned char *buf,
			      int size);
	// The layer's commands that the channel kinds call.
	int (*open_channel)(zqmux_channel *channel, int fd);
	int (*close_channel)(zqmux_channel *channel, int fd);
	int (*exit)(zqmux_channel *channel, int fd);
	int (*credit)(zqmux_channel *channel, int fd, uint16_t credit);
};

/* Logs text for layer under its source path; args as the text wants. */
void packet_log(const packet_layer &layer, packet_text text, ...);

/* Starts a host command in pkt: field bytes cleared, socket 0, the
 * layer's credit byte, code at byte 6. */
void packet_command_header(const packet_layer &layer, unsigned char *pkt,
			   unsigned length, unsigned char code);

/* Sends a reply to a command of the peripheral's: size, or a negative
 * errno-style value after the failure is logged. */
int packet_forward_reply(const packet_layer &layer, zqmux_channel *channel,
			 int fd, const void *packet, int size);

/* One host command in pkt (PACKET_MAX_BYTES): 0 when a good reply,
 * decoded by layout into *reply (may be null), came; else 1 after the command's
 * message (name.fmt is the command's name, logged at name.line). A
 * reply too short for layout fails the command like a bad one. */
int packet_command(const packet_layer &layer, zqmux_channel *channel, int fd,
		   unsigned char *pkt, const packet_text &name,
		   const reply_layout &layout, packet_reply *reply);

/* Starts a host command naming channel's socket id at bytes 7 and 8. */
void packet_socket_command(const packet_layer &layer, unsigned char *pkt,
			   const zqmux_channel *channel, unsigned length,
			   unsigned char code);
/* Where a socket command's socket id (twice) and 16-bit value go. */
constexpr int SOCKET_COMMAND_SOCKET_AT = 7;
constexpr int SOCKET_COMMAND_VALUE_AT = 9;

/* The host commands that both layers build alike, each named by name
 * for its messages: CloseChannel; Credit, whose grant recv_credit gains;
 * CreditRequest asking for asked credits, whose grant (at the layout's
 * credit_at) send_credit gains; Exit. */
int packet_close_channel(const packet_layer &layer, zqmux_channel *channel,
			 int fd, const packet_text &name);
int packet_credit(const packet_layer &layer, zqmux_channel *channel, int fd,
		  uint16_t credit, const packet_text &name);
int packet_credit_request(const packet_layer &layer, zqmux_channel *channel,
			  int fd, uint16_t asked, const reply_layout &layout,
			  const packet_text &name);
int packet_exit(const packet_layer &layer, zqmux_channel *channel, int fd,
		const packet_text &name);

/* Init with the layer's revision, once more on a failed read. */
int packet_init(const packet_layer &layer, zqmux_channel *channel, int fd);
/* The data and command paths of Dot4ForwardData, Dot4ReverseData and
 * Dot4ReverseCmd (dot4.h) for either layer. A data packet is its 6-byte
 * header in one write, then its payload in a second: each write is a USB
 * transfer of its own, and peripherals may rely on that framing.
 * packet_reverse_data keeps the link in step: a packet it refuses is
 * read off and dropped. */
link_result packet_forward_data(const packet_layer &layer,
				zqmux_channel *channel, int fd,
				const void *data, int size, int usec);
int packet_reverse_data(const packet_layer &layer, zqmux_channel *channel,
			int fd, void *buf, int size, int usec);
int packet_reverse_cmd(const packet_layer &layer, zqmux_channel *channel,
		       int fd);

#endif
