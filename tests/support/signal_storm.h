// SIGALRM several times a second, as a process with a short interval
// timer takes it (header-only).
//
//   SignalStorm storm;          // SIGALRM to this thread every 100 ms, for
//                               // at most 8 s, until storm goes
//   storm.delivered();          // signals the handler took
//
// The handler returns without SA_RESTART, so each signal interrupts the
// wait it lands in. The signal goes to the thread that made the storm (the
// one under test), not to whatever thread the kernel would pick for a
// process-wide one, such as a simulated peer's.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zqtest {

class SignalStorm {
public:
	explicit SignalStorm(std::chrono::milliseconds period = std::chrono::milliseconds(100),
			     std::chrono::milliseconds limit = std::chrono::seconds(8))
		: target_(pthread_self())
	{
		struct sigaction sa {};
		sa.sa_handler = [](int) { taken().fetch_add(1); };
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = 0;
		sigaction(SIGALRM, &sa, &saved_);
		start_ = taken().load();
		thread_ = std::thread([this, period, limit] {
			auto end = std::chrono::steady_clock::now() + limit;
			std::unique_lock<std::mutex> l(mu_);
			while (!stop_ && std::chrono::steady_clock::now() < end) {
				if (cv_.wait_for(l, period, [this] { return stop_; }))
					break;
				pthread_kill(target_, SIGALRM);
			}
		});
	}
	~SignalStorm()
	{
		{
			std::lock_guard<std::mutex> g(mu_);
			stop_ = true;
		}
		cv_.notify_all();
		thread_.join();
		sigaction(SIGALRM, &saved_, nullptr);
	}
	SignalStorm(const SignalStorm &) = delete;
	SignalStorm &operator=(const SignalStorm &) = delete;

	int delivered() const { return taken().load() - start_; }

private:
	static std::atomic<int> &taken()
	{
		static std::atomic<int> n{0};
		return n;
	}

	pthread_t target_;
	struct sigaction saved_ {};
	int start_ = 0;
	std::mutex mu_;
	std::condition_variable cv_;
	bool stop_ = false;
	std::thread thread_;
};

} // namespace zqtest
