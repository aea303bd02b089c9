/*
 * What the channel kinds of every transport share: the device of a
 * channel, the seconds-to-microseconds conversion of their time-outs and
 * the 45 s time-out of the fixed writes and reads. Not installed.
 */
#ifndef ZQMUX_IO_H
#define ZQMUX_IO_H

#include <limits.h>

#include <algorithm>

#include "zqmux_internal.h"

constexpr int LONG_IO_TIMEOUT_SEC = 45;
constexpr int LONG_IO_TIMEOUT_USEC = LONG_IO_TIMEOUT_SEC * 1000000;

/* The device record a channel record belongs to. */
inline zqmux_device *device_of(const zqmux_channel *channel)
{
	return &dtab->device[channel->device_index];
}

/* sectime in microseconds, within a signed 32-bit count. */
inline int sec_to_usec(int sectime)
{
	long long usec = (long long)sectime * 1000000;
	return (int)std::clamp<long long>(usec, INT_MIN, INT_MAX);
}

#endif
