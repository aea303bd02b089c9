// Runs a load of several threads on one device for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace zqtest {

// Starts each job on a thread of its own, sets stop after time and waits
// for them all: a job loops until stop is set, then ends what it does.
inline void run_for(std::chrono::milliseconds time, std::atomic<bool> &stop,
		    const std::vector<std::function<void()>> &jobs)
{
	std::vector<std::thread> threads;
	for (const auto &job : jobs)
		threads.emplace_back(job);
	std::this_thread::sleep_for(time);
	stop = true;
	for (auto &t : threads)
		t.join();
}

} // namespace zqtest
