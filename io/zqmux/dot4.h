/*
 * IEEE 1284.4 packet layer, over the packet engine (packet.h) that it
 * shares with its MLC twin (mlc.h). Both speak only through the device's
 * raw write and read (device_ops slots 1 and 2) with the link's interface
 * kind as fd; they keep no link state: the USB channel kinds decide when
 * the link comes up and in which order commands go out. Not installed.
 *
 * Every function runs with the device's lock held and takes no lock of
 * its own. Command functions return 0 for success, 1 for failure.
 */
#ifndef ZQMUX_DOT4_H
#define ZQMUX_DOT4_H

#include <stdint.h>

#include "packet.h"
#include "zqmux_internal.h"
#include "zqmux_io.h"

constexpr unsigned char DOT4_REVISION = 0x20;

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
/* One data packet of size payload bytes: 0 when it went, 1 when not (a
 * packet held after a time-out goes on the link's next write); the
 * caller counts the credit. */
int Dot4ForwardData(zqmux_channel *channel, int fd, const void *data,
		    int size, int usec);
/* Reads packets until one comes for this channel: returns its payload
 * bytes, placed at the start of buf (size bytes); 0 on time-out or
 * failure; -1 when a header read failed otherwise than by its time-out
 * (the device is gone). Of a packet larger than size, the rest is kept
 * after the channel's waiting bytes when buf is not its read_buf and
 * there is room, else dropped. Other channels' data and commands are
 * handled on the way. */
int Dot4ReverseData(zqmux_channel *channel, int fd, void *buf, int size,
		    int usec);
/* Handles one packet while a writer waits for credit: 0, or 1 on a
 * failure or an Error command. */
int Dot4ReverseCmd(zqmux_channel *channel, int fd);

/* The layer's table for the packet engine and the channel kinds. */
extern const packet_layer dot4_layer;

#endif
