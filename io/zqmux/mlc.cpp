/*
 * MLC packet layer: its texts and codes for the packet engine
 * (packet.cpp), the builders of its host commands (ConfigSocket among
 * them) and what it answers to the peripheral's own commands. Host
 * commands carry credit 0; a channel's socket id is its channel number.
 * Its headers name the host's socket first (hsid) and the peripheral's
 * second (psid).
 */
#define ZQ_LOG_SOURCE "io/zqmux/mlc"

#include "mlc.h"

#include <errno.h>
#include <string.h>

#include "zq_log.h"

// Turns channel operations into MLC packets: a command is built in a stack buffer and sent, then
// reverse_reply reads packets until a reply lands in that same buffer. Packets that arrive in
// between go to MlcDispatchPacket, which stores data for its channel, adds credit or answers the
// peripheral. MlcReverseData does similar sorting while it waits for one channel's data, and
// drain_read_buffer later hands out what was stored. All of them work on the channel records'
// credit counts and read_buf, so calls on one device must not overlap.
int mlc_credit_request_count;

namespace {

// ConfigSocket names the socket id once, with its two sizes after it.
constexpr int SOCKET_AT = SOCKET_COMMAND_SOCKET_AT;
constexpr int VALUE_AT = SOCKET_COMMAND_VALUE_AT;
constexpr int CONFIG_SIZES_AT = 8;
constexpr int CONFIG_STATUS_AT = 12;

constexpr reply_layout CONFIG_SOCKET_REPLY = {.max_send_at = 8, .max_recv_at = 10};
constexpr reply_layout OPEN_CHANNEL_REPLY = {.credit_at = 8};
constexpr reply_layout CREDIT_REQUEST_REPLY = {.credit_at = 8};

// Some firmware sends a stray byte ahead of the reply header: the
// header is taken as shifted by one and its last byte fetched. A device
// bug tolerated on purpose.
int zero_length(zqmux_device *device, int fd, unsigned char *buf, int *err)
{
	ZQ_LOG(LOG_ERR, "trying MlcReverseReply firmware hack\n");
	memmove(buf, buf + 1, PACKET_HEADER_BYTES - 1);
	unsigned length = packet_length(buf);
	if (length == 0 || length > PACKET_MAX_BYTES) {
		ZQ_LOG(LOG_ERR, "invalid MlcReverseReply packet size: size=%d, buf=%d\n",
		       (int)length, PACKET_MAX_BYTES);
		return 1;
	}
	int got;
	if (packet_read_run(device, fd, buf + PACKET_HEADER_BYTES - 1, 1,
			    RECOVERY_BYTE_TIMEOUT_USEC, RECOVERY_BYTE_TIMEOUT_USEC,
			    &got) != 0) {
		*err = errno;
		ZQ_LOG(LOG_ERR, "unable to read MlcReverseReply header: %m\n");
		return 1;
	}
	log_hex_dump(buf, PACKET_HEADER_BYTES);
	return 0;
}

// A command of the peripheral's. The reply keeps the received header's
// socket, credit and status bytes; only the length and the named bytes
// change.
int peripheral_command(zqmux_channel *channel, int fd,
		       const unsigned char *packet, int cap)
{
	unsigned char reply[10] = {};
	memcpy(reply, packet, PACKET_HEADER_BYTES);
	unsigned cmd = packet_byte(packet, cap, PACKET_CODE_AT);
	unsigned sid = packet_byte(packet, cap, SOCKET_AT);
	unsigned value = packet_value16(packet, cap, VALUE_AT);
	switch (cmd) {
	case MLC_CMD_CREDIT: {
		zqmux_channel *target = packet_target(device_of(channel), sid);
		packet_put16(reply + PACKET_LENGTH_AT, 8);
		reply[PACKET_CODE_AT] = MLC_CMD_CREDIT | REPLY_FLAG;
		if (target == nullptr) {
			// Named no channel record: answered as a failure.
			ZQ_LOG(LOG_ERR, "invalid MLCCredit sockid=%d\n", (int)sid);
			reply[PACKET_RESULT_AT] = 1;
		} else {
			target->send_credit += (uint16_t)value;
		}
		packet_forward_reply(mlc_layer, channel, fd, reply, 8);
		return 0;
	}
	case MLC_CMD_CREDIT_REQUEST:
		if (mlc_credit_request_count++ < CREDIT_REQUEST_LOG_LIMIT)
			ZQ_LOG(LOG_ERR, "unexpected MLCCreditRequest: cmd=%x, hid=%x, pid=%x, credit=%d\n",
			       cmd, sid, packet_byte(packet, cap, SOCKET_AT + 1), (int)value);
		packet_put16(reply + PACKET_LENGTH_AT, 10);
		reply[PACKET_CODE_AT] = MLC_CMD_CREDIT_REQUEST | REPLY_FLAG;
		packet_forward_reply(mlc_layer, channel, fd, reply, 10);
		return 0;
	case MLC_CMD_ERROR:
		ZQ_LOG(LOG_ERR, "unexpected MLCError: cmd=%x, result=%x\n", cmd, sid);
		return 1;
	default:
		ZQ_LOG(LOG_ERR, "unexpected command: cmd=%x, result=%x\n", cmd, sid);
		packet_put16(reply + PACKET_LENGTH_AT, 8);
		reply[PACKET_CODE_AT] = (unsigned char)(cmd | REPLY_FLAG);
		reply[PACKET_RESULT_AT] = 1;
		packet_forward_reply(mlc_layer, channel, fd, reply, 8);
		return 0;
	}
}

void log_bad_state(const zqmux_channel *channel, const unsigned char *hdr,
		   const unsigned char *buf, int size)
{
	ZQ_LOG(LOG_ERR, "invalid MlcReverseData state: exp hsid=%x, act hsid=%x, psid=%x, length=%d, credit=%d, status=%x, cmd=%x\n",
	       channel->sockid, hdr[0], hdr[1], (int)packet_length(hdr),
	       hdr[PACKET_CREDIT_AT], hdr[PACKET_STATUS_AT],
	       size > PACKET_CODE_AT ? buf[PACKET_CODE_AT] : 0u);
}

int open_channel(zqmux_channel *channel, int fd)
{
	return MLCConfigSocket(channel, fd) != 0 || MlcOpenChannel(channel, fd) != 0;
}

} // namespace

// "MlcForwarReply" and the invalid-Init text whose newlines split it are
// the system's own texts, kept as they are.
const packet_layer mlc_layer = {
	.source = ZQ_LOG_SOURCE,
	.host_credit = 0,
	.revision = MLC_REVISION,
	.init_code = MLC_CMD_INIT,
	.close_code = MLC_CMD_CLOSE_CHANNEL,
	.credit_code = MLC_CMD_CREDIT,
	.credit_request_code = MLC_CMD_CREDIT_REQUEST,
	.exit_code = MLC_CMD_EXIT,
	.forward_reply_failed = PACKET_TEXT("unable to MlcForwarReply: %m\n"),
	.reply_header_failed = PACKET_TEXT("unable to read MlcReverseReply header: %m bytesRead=%zd\n"),
	.reply_size = PACKET_TEXT("invalid MlcReverseReply packet size: size=%d, buf=%d\n"),
	.reply_data_failed = PACKET_TEXT("unable to read MlcReverseReply data: %m exp=%zd act=%zd\n"),
	.init_write_failed = PACKET_TEXT("unable to write MLCInit: %m\n"),
	.init_retry = PACKET_TEXT("invalid MLCInitReply retrying...\n"),
	.init_retry_command = PACKET_TEXT("invalid MLCInitReply retrying command...\n"),
	.init_invalid = PACKET_TEXT("invalid MLCInitReply: cmd=%x, result=%x\n, revision=%x\n"),
	.forward_header_failed = PACKET_TEXT("unable to write MlcForwardData header: %m\n"),
	.forward_data_failed = PACKET_TEXT("unable to write MlcForwardData: %m\n"),
	.link_cut = PACKET_TEXT("unable to send whole Mlc packet, link out of step: %m\n"),
	.cmd_header_failed = PACKET_TEXT("unable to read MlcReverseCmd header: %m\n"),
	.cmd_size = PACKET_TEXT("invalid MlcReverseCmd packet size: size=%d\n"),
	// Without the byte counts that the 1284.4 text has.
	.cmd_data_failed = PACKET_TEXT("unable to read MlcReverseCmd data: %m\n"),
	.data_header_failed = PACKET_TEXT("unable to read MlcReverseData header: %m %s\n"),
	.data_size = PACKET_TEXT("invalid MlcReverseData size: size=%d, buf=%d\n"),
	.data_failed = PACKET_TEXT("unable to read MlcReverseData: %m\n"),
	.data_command_failed = PACKET_TEXT("unable to read MlcReverseData command: %m\n"),
	.data_store_failed = PACKET_TEXT("unable to read MlcReverseData: %m\n"),
	.bad_sockid = PACKET_TEXT("invalid data packet sockid=%d\n"),
	.no_credit = PACKET_TEXT("invalid data packet credit=%d\n"),
	.no_room = PACKET_TEXT("invalid data packet size=%d\n"),
	.unsolicited = PACKET_TEXT("unsolicited data packet: hsid=%x, psid=%x, length=%d, credit=%d, status=%x\n"),
	.zero_length = zero_length,
	.peripheral_command = peripheral_command,
	.log_bad_state = log_bad_state,
	.open_channel = open_channel,
	.close_channel = MlcCloseChannel,
	.exit = MLCExit,
	.credit = MlcCredit,
};

int MLCInit(zqmux_channel *channel, int fd)
{
	return packet_init(mlc_layer, channel, fd);
}

int MLCConfigSocket(zqmux_channel *channel, int fd)
{
	if (channel->max_send_size != 0)
		return 0; // configured since the link came up
	unsigned char pkt[PACKET_MAX_BYTES];
	packet_command_header(mlc_layer, pkt, 13, MLC_CMD_CONFIG_SOCKET);
	pkt[SOCKET_AT] = channel->sockid;
	packet_put16(pkt + CONFIG_SIZES_AT, PACKET_MAX_BYTES);
	packet_put16(pkt + CONFIG_SIZES_AT + 2, PACKET_MAX_BYTES);
	pkt[CONFIG_STATUS_AT] = 0;
	packet_reply reply;
	if (packet_command(mlc_layer, channel, fd, pkt, PACKET_TEXT("MLCConfigSocket"),
			   CONFIG_SOCKET_REPLY, &reply) != 0)
		return 1;
	channel->max_send_size = reply.max_send;
	channel->max_recv_size = reply.max_recv;
	return 0;
}

int MlcOpenChannel(zqmux_channel *channel, int fd)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	packet_socket_command(mlc_layer, pkt, channel, 11, MLC_CMD_OPEN_CHANNEL);
	packet_put16(pkt + VALUE_AT, 0); // the credit asked
	packet_reply reply;
	if (packet_command(mlc_layer, channel, fd, pkt, PACKET_TEXT("MlcOpenChannel"),
			   OPEN_CHANNEL_REPLY, &reply) != 0)
		return 1;
	channel->send_credit = reply.credit;
	return 0;
}


int MlcCloseChannel(zqmux_channel *channel, int fd)
{
	return packet_close_channel(mlc_layer, channel, fd, PACKET_TEXT("MlcCloseChannel"));
}

int MlcCredit(zqmux_channel *channel, int fd, uint16_t credit)
{
	return packet_credit(mlc_layer, channel, fd, credit, PACKET_TEXT("MlcCredit"));
}

int MlcCreditRequest(zqmux_channel *channel, int fd, uint16_t count)
{
	return packet_credit_request(mlc_layer, channel, fd, count, CREDIT_REQUEST_REPLY,
				     PACKET_TEXT("MlcCreditRequest"));
}

int MLCExit(zqmux_channel *channel, int fd)
{
	return packet_exit(mlc_layer, channel, fd, PACKET_TEXT("MLCExit"));
}

int MlcForwardData(zqmux_channel *channel, int fd, const void *data,
		   int size, int usec)
{
	return packet_forward_data(mlc_layer, channel, fd, data, size, usec) !=
	       link_result::sent;
}

int MlcReverseCmd(zqmux_channel *channel, int fd)
{
	return packet_reverse_cmd(mlc_layer, channel, fd);
}

int MlcReverseData(zqmux_channel *channel, int fd, void *buf, int size,
		   int usec)
{
	return packet_reverse_data(mlc_layer, channel, fd, buf, size, usec);
}
