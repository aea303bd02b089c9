// Closes one channel of device 1 from several threads at once. The device
// mutex is held until every thread has logged the close's trace line,
// which comes just before the API's unlocked guard, and a little longer:
// so all of them pass the guard and meet in the transport's close, as
// they do when the first close waits there (the network close pauses).
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "zqmux_internal.h"

// How the closes ended.
struct close_tally {
	int ok = 0;      // ZQMUX_OK
	int refused = 0; // ZQMUX_ERR_INVALID_STATE
	int other = 0;
};

inline close_tally close_from_threads(const LogCapture &log, int cd, int n)
{
	const std::string trace = "zqmux_channel_close() dd=1 cd=" + std::to_string(cd) + "\n";
	auto traced = [&] {
		int k = 0;
		for (auto &m : log.messages())
			k += m.size() >= trace.size() &&
			     m.compare(m.size() - trace.size(), trace.size(), trace) == 0;
		return k;
	};
	int before = traced();
	std::vector<int> results(n, -1);
	std::vector<std::thread> threads;
	pthread_mutex_lock(&dtab->device[1].mutex);
	for (int i = 0; i < n; i++)
		threads.emplace_back([&results, cd, i] { results[i] = zqmux_channel_close(1, cd); });
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (traced() < before + n && std::chrono::steady_clock::now() < deadline)
		usleep(1000);
	usleep(100000); // from the trace line through the guard to the mutex
	pthread_mutex_unlock(&dtab->device[1].mutex);
	for (auto &t : threads)
		t.join();
	close_tally tally;
	for (int r : results) {
		if (r == ZQMUX_OK)
			tally.ok++;
		else if (r == ZQMUX_ERR_INVALID_STATE)
			tally.refused++;
		else
			tally.other++;
	}
	return tally;
}
