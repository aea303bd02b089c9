/*
 * fakeusb I/O: claims, kernel drivers, alternate settings, clear-halt,
 * synchronous and asynchronous bulk transfers, and the stock endpoint
 * handlers (fakeusb_io.h says what they do).
 *
 * Locks. Claim and halt state hangs on the core's objects and is guarded
 * by the core's lock(). The transfers in flight, the waits of handlers
 * and the event handling have an I/O lock of their own; callbacks run
 * under a third lock, which also guards the reads of a caller's
 * "completed" flag. No two of these are ever held together, except that
 * a callback (under the callback lock) may submit or cancel (I/O lock).
 */
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "fakeusb_internal.h"
#include "fakeusb_io.h"

namespace fakeusb {
namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto WAIT_SLICE = std::chrono::milliseconds(5); // unplug polling
constexpr auto EVENT_WAIT = std::chrono::seconds(1);

/* What an IN endpoint's device side has sent and the host not yet read:
 * the rest of the device's current transfer, and whether a zero-length
 * packet still ends it. mu serialises the host transfers on the endpoint,
 * as a host controller queues them. */
struct in_fifo {
	std::mutex mu;
	// What is left here outlives the host transfer that fetched it. With 512-byte packets, a
	// device transfer of 700 bytes read by a host transfer of 512 leaves pos at 512, and the next
	// host transfer gets the remaining 188 without asking the handler.
	std::vector<uint8_t> bytes;
	size_t pos = 0;
	bool zlp_due = false;
};

/* Claims, drivers and halts of one device (ext of sim_device). */
struct device_io {
	std::map<int, libusb_device_handle *> owner; // interface -> handle
	std::set<int> detached;                       // kernel drivers gone
	// Kept on the device rather than the handle, so a halt survives releasing the interface and
	// closing the handle; libusb_clear_halt removes it.
	std::set<std::pair<int, uint8_t>> halted;     // interface, endpoint
	std::map<int, interface_knobs> knobs;         // by interface
	std::vector<std::string> log;
	std::map<uint8_t, std::shared_ptr<in_fifo>> fifo; // by IN endpoint
	std::map<uint8_t, std::vector<int>> out_lengths;  // by OUT endpoint
	std::map<uint8_t, clock_type::time_point> busy;   // paced: bus time used up to
};

/* What one handle holds (ext of libusb_device_handle). Dies with the
 * handle, inside libusb_close (lock() held): its claims go with it. */
struct handle_io {
	std::shared_ptr<sim_device> sim;
	std::set<int> claims;
	std::map<int, int> alt; // interface -> alternate setting number
	// Counts asynchronous transfers from submission until just before their callback. Synchronous
	// transfers are not counted.
	int in_flight = 0;
	~handle_io()
	{
		if (in_flight)
			misuse("libusb_close with a transfer in flight");
		if (sim)
			for (int i : claims)
				ext<device_io>(*sim).owner.erase(i);
	}
};

/* A transfer while it runs: what its handler's waits watch. */
struct run_state {
	std::shared_ptr<sim_device> sim;
	bool has_deadline = false;
	clock_type::time_point deadline;
	bool cancelled = false; // I/O lock
};

// Set around each handler call, so that wait_in_transfer and its relatives find the transfer
// without being passed it. A handler must therefore wait on the thread it was called on; on
// another thread this is null and neither cancel, unplug nor time-out would end the wait.
thread_local run_state *current_run = nullptr;

struct async_rec {
	libusb_transfer *t = nullptr;
	libusb_device_handle *h = nullptr;
	libusb_context *ctx = nullptr;
	// A copy taken at submission: a later change of alternate setting does not redirect a transfer
	// already queued, and the copied handler pointer keeps the handler alive.
	endpoint ep;
	int iface = 0;
	std::thread::id submitter;
	// Set when an event thread takes the record off the queue uncancelled; libusb_cancel_transfer
	// calls the handler's stop() on the strength of it.
	bool running = false;
	run_state run;
};

struct io_state {
	std::mutex mu;
	std::condition_variable cv;
	std::mutex cb_mu;
	uint64_t generation = 0; // callbacks delivered
	// A transfer stays here from submission until it has run, whereas the queue below gives it up
	// as soon as an event thread picks it.
	std::map<libusb_transfer *, std::shared_ptr<async_rec>> in_flight;
	std::deque<std::shared_ptr<async_rec>> queue; // not yet run
};

io_state &io()
{
	static io_state *s = new io_state; // outlives exit routines
	return *s;
}

handle_io &hio(libusb_device_handle *h) // lock() held
{
	handle_io &x = ext<handle_io>(*h);
	if (!x.sim)
		x.sim = h->dev->sim;
	return x;
}

const config *active_config(const sim_device &s)
{
	if (s.active_config < 0 || s.active_config >= (int)s.desc.configs.size())
		return nullptr;
	return &s.desc.configs[s.active_config];
}

const interface *find_intf(const sim_device &s, int number)
{
	const config *c = active_config(s);
	if (!c)
		return nullptr;
	for (size_t i = 0; i < c->interfaces.size(); i++) {
		const interface &in = c->interfaces[i];
		// An unnumbered interface goes by its position: the numbers -1, 5, -1 are found as 0, 5
		// and 2. find_alt() treats alternate settings the same way.
		if ((in.number >= 0 ? in.number : (int)i) == number)
			return &in;
	}
	return nullptr;
}

const altsetting *find_alt(const interface &in, int number)
{
	for (size_t a = 0; a < in.altsettings.size(); a++) {
		const altsetting &al = in.altsettings[a];
		if ((al.number >= 0 ? al.number : (int)a) == number)
			return &al;
	}
	return nullptr;
}

interface_knobs knobs_of(sim_device &s, int iface)
{
	auto &k = ext<device_io>(s).knobs;
	auto it = k.find(iface);
	return it == k.end() ? interface_knobs{} : it->second;
}

bool driver_active(sim_device &s, int iface)
{
	// A detach is remembered on the device, so releasing the interface or closing the handle does
	// not bring the driver back.
	return knobs_of(s, iface).kernel_driver && !ext<device_io>(s).detached.count(iface);
}

char hexdig(int v) { return "0123456789abcdef"[v & 15]; }

std::string ep_text(uint8_t ep)
{
	return std::string("0x") + hexdig(ep >> 4) + hexdig(ep);
}

/* Endpoint ep on an interface that h claimed. lock() held. */
int find_endpoint(libusb_device_handle *h, uint8_t ep, endpoint *found, int *iface)
{
	handle_io &x = hio(h);
	if (x.sim->unplugged)
		return LIBUSB_ERROR_NO_DEVICE;
	// Only claimed interfaces are searched, each in its current alternate setting, so an endpoint
	// of an unclaimed interface or of another setting is not found. The result is a copy, usable
	// after the lock is dropped.
	for (int i : x.claims) {
		const interface *in = find_intf(*x.sim, i);
		if (!in)
			continue;
		auto a = x.alt.find(i);
		const altsetting *al = find_alt(*in, a == x.alt.end() ? 0 : a->second);
		if (!al)
			continue;
		for (const endpoint &e : al->endpoints)
			if (e.address == ep) {
				*found = e;
				*iface = i;
				return 0;
			}
	}
	return LIBUSB_ERROR_NOT_FOUND;
}

void set_deadline(run_state &st, unsigned timeout_ms)
{
	// As in libusb, a time-out of 0 means no limit.
	st.has_deadline = timeout_ms != 0;
	if (st.has_deadline)
		st.deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
}

/* Waits until ready() holds or end comes (when given): 0, or how the
 * running transfer ended. */
int wait_core(const std::function<bool()> &ready, const clock_type::time_point *end)
{
	run_state *st = current_run;
	io_state &s = io();
	for (;;) {
		{
			std::lock_guard<std::mutex> g(s.mu);
			// ready() runs with the I/O lock held, so it must not call wake_transfers() or submit
			// or cancel anything. It is asked before the cancel flag, so data that is already
			// there wins over a cancel.
			if (ready && ready())
				return 0;
			if (st && st->cancelled)
				return LIBUSB_ERROR_INTERRUPTED;
		}
		// The unplugged flag belongs to the core's lock, which is taken here after the I/O lock
		// was dropped so that the two are never nested. Setting the flag need not signal cv, which
		// is why no sleep below lasts longer than WAIT_SLICE.
		if (st) {
			auto g = lock();
			if (st->sim->unplugged)
				return LIBUSB_ERROR_NO_DEVICE;
		}
		auto now = clock_type::now();
		// Reaching end counts as success and is tested before the deadline, so a pause that ends
		// exactly at the time-out still returns 0.
		if (end && now >= *end)
			return 0;
		if (st && st->has_deadline && now >= st->deadline)
			return LIBUSB_ERROR_TIMEOUT;
		auto until = now + WAIT_SLICE;
		if (end && *end < until)
			until = *end;
		if (st && st->has_deadline && st->deadline < until)
			until = st->deadline;
		std::unique_lock<std::mutex> lk(s.mu);
		// Asked again under the lock that the sleep releases: a change made since the first look
		// would otherwise have signalled before anyone slept. The loop's top then returns the
		// proper result.
		if ((ready && ready()) || (st && st->cancelled))
			continue;
		s.cv.wait_until(lk, until);
	}
}

/* Milliseconds left of the running transfer's time-out, at least 1; 0
 * when it has none, -1 when it has passed. */
long remaining_ms(const run_state &st)
{
	if (!st.has_deadline)
		return 0;
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		st.deadline - clock_type::now());
	// The cast drops fractions, so 0.4 ms left becomes 0 and is raised to 1; passing 0 on would
	// tell the handler that there is no time-out.
	return left.count() < 0 ? -1 : std::max<long>(left.count(), 1);
}

/*
 * One host IN transfer of length bytes over the endpoint's packets: asks
 * the handler for device transfers while the packets run out, and ends as
 * a USB host controller ends it. *packets counts the packets it took.
 */
int packet_in(run_state &st, const endpoint &e, unsigned char *data, int length,
	      int *actual, int *packets)
{
	std::shared_ptr<in_fifo> f;
	{
		auto g = lock();
		auto &slot = ext<device_io>(*st.sim).fifo[e.address];
		if (!slot)
			slot = std::make_shared<in_fifo>();
		f = slot;
	}
	// Held through the handler's send(), so a second host transfer on the same endpoint waits here
	// until the first has ended, and the two cannot interleave their packets.
	std::lock_guard<std::mutex> g(f->mu);
	const size_t mps = std::max<size_t>(e.max_packet_size, 1);
	for (;;) {
		// Handler data is fetched only when both the bytes and a due zero-length packet are used
		// up. One host transfer may come here several times, for instance when the device's
		// transfers are whole packets without a closing zero-length one.
		if (f->pos >= f->bytes.size() && !f->zlp_due) {
			long ms = remaining_ms(st);
			if (ms < 0)
				return LIBUSB_ERROR_TIMEOUT;
			device_transfer dt;
			int r = e.handler->send(e.address, &dt, (unsigned)ms);
			if (r)
				return r; // a time-out keeps the bytes so far
			f->bytes = std::move(dt.bytes);
			f->pos = 0;
			// With 512-byte packets, 1024 bytes with zlp set leave a zero-length packet due, while
			// 700 bytes do not, because their short packet of 188 marks the end. An empty transfer
			// is one zero-length packet whatever zlp says.
			f->zlp_due = f->bytes.empty() || (dt.zlp && f->bytes.size() % mps == 0);
			continue;
		}
		// If a host transfer of 1024 bytes was filled exactly by a device transfer of 1024, the
		// zero-length packet is still due, and the next host transfer completes here at once with
		// 0 bytes.
		if (f->pos >= f->bytes.size()) {
			f->zlp_due = false;
			++*packets;
			return 0;
		}
		size_t n = std::min(mps, f->bytes.size() - f->pos);
		++*packets;
		// A packet is never split between host transfers. With room for 700 bytes and 1024 coming,
		// the first 512 are stored, the second packet does not fit the remaining 188, and the
		// transfer fails with *actual at 512.
		if (n > (size_t)(length - *actual)) {
			f->pos += n; // babble: the packet is lost
			return LIBUSB_ERROR_OVERFLOW;
		}
		memcpy(data + *actual, f->bytes.data() + f->pos, n);
		f->pos += n;
		*actual += (int)n;
		if (n < mps || *actual == length)
			return 0;
	}
}

/* Holds the transfer until the bus could have moved its packets. */
void pace(run_state &st, const endpoint &e, int packets)
{
	if (!e.rate || packets <= 0)
		return;
	// The product needs 64 bits. A 512-byte packet at HIGH_SPEED_RATE gives 512 * 1000000000 /
	// 53248000 = 9615 ns, so 13 packets take about 125 us.
	auto per = std::chrono::nanoseconds((uint64_t)std::max<int>(e.max_packet_size, 1) *
					    1000000000ull / e.rate);
	clock_type::time_point done;
	{
		auto g = lock();
		auto &busy = ext<device_io>(*st.sim).busy[e.address];
		auto now = clock_type::now();
		// Starting from the later of busy and now makes back-to-back transfers queue up on the
		// endpoint's bus time, while idle time earns no credit. The slot is booked under the lock
		// and waited for outside it.
		done = std::max(busy, now) + per * packets;
		busy = done;
	}
	// The last stretch spins: a sleep may end well after the bus would.
	const auto margin = std::chrono::microseconds(300);
	if (clock_type::now() + margin < done)
		std::this_thread::sleep_until(done - margin);
	while (clock_type::now() < done)
		std::this_thread::yield();
}

/* Runs one transfer on its endpoint's handler in this thread. */
int run_transfer(run_state &st, const endpoint &e, int iface, unsigned char *data,
		 int length, int *actual, unsigned timeout_ms)
{
	*actual = 0;
	const uint8_t ep = e.address;
	{
		auto g = lock();
		if (st.sim->unplugged)
			return LIBUSB_ERROR_NO_DEVICE;
		// A halted endpoint fails before its handler is asked and before the length is recorded,
		// until libusb_clear_halt.
		if (ext<device_io>(*st.sim).halted.count({iface, ep}))
			return LIBUSB_ERROR_PIPE;
		// Records the length the host asked for, before the handler runs, so transfers that later
		// fail, time out or move fewer bytes are listed too.
		if (!(ep & LIBUSB_ENDPOINT_IN))
			ext<device_io>(*st.sim).out_lengths[ep].push_back(length);
	}
	// Saved and restored because a handler may itself start a transfer on this thread; its own
	// waits must watch the outer transfer again afterwards.
	run_state *outer = current_run;
	current_run = &st;
	int r;
	int packets = 0;
	if (ep & LIBUSB_ENDPOINT_IN) {
		if (!e.handler)
			r = wait_core(nullptr, nullptr); // nothing ever comes
		else
			r = packet_in(st, e, data, length, actual, &packets);
	} else {
		if (!e.handler) {
			*actual = length;
			r = 0;
		} else {
			r = e.handler->transfer(ep, data, length, actual, timeout_ms);
		}
		size_t mps = std::max<size_t>(e.max_packet_size, 1);
		// Rounds up: 1025 bytes in packets of 512 are 3 packets. A transfer that moved nothing
		// still costs one packet of bus time.
		packets = *actual > 0 ? (int)((*actual + mps - 1) / mps) : 1;
	}
	current_run = outer;
	if (*actual < 0 || *actual > length)
		misuse("endpoint handler moved a byte count outside the transfer");
	pace(st, e, packets);
	// A stall reported by the handler halts the endpoint, so later transfers fail without reaching
	// the handler.
	if (r == LIBUSB_ERROR_PIPE) {
		auto g = lock();
		ext<device_io>(*st.sim).halted.insert({iface, ep});
	}
	return r;
}

libusb_transfer_status status_of(int r)
{
	switch (r) {
	case 0: return LIBUSB_TRANSFER_COMPLETED;
	case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
	case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
	case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
	case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
	case LIBUSB_ERROR_INTERRUPTED: return LIBUSB_TRANSFER_CANCELLED;
	default: return LIBUSB_TRANSFER_ERROR;
	}
}

/* Runs (unless cancelled) and completes one asynchronous transfer. */
void deliver(const std::shared_ptr<async_rec> &rec)
{
	io_state &s = io();
	libusb_transfer *t = rec->t;
	bool cancelled;
	{
		std::lock_guard<std::mutex> g(s.mu);
		cancelled = rec->run.cancelled;
	}
	int actual = 0;
	// A transfer cancelled while still queued never reaches the handler and leaves no entry in
	// out_lengths, but its callback is still due.
	int r = cancelled ? LIBUSB_ERROR_INTERRUPTED
			  : run_transfer(rec->run, rec->ep, rec->iface, t->buffer,
					 t->length, &actual, t->timeout);
	{
		std::lock_guard<std::mutex> g(s.mu);
		// Read again because a cancel may have come while the transfer ran. It then decides the
		// status even if the handler succeeded, with actual_length still telling the bytes moved.
		// Leaving in_flight under the same lock makes later cancels return LIBUSB_ERROR_NOT_FOUND
		// and lets the callback resubmit or free the transfer.
		cancelled = rec->run.cancelled;
		s.in_flight.erase(t);
	}
	t->actual_length = actual;
	t->status = cancelled ? LIBUSB_TRANSFER_CANCELLED : status_of(r);
	{
		auto g = lock();
		// Counted down before the callback, so that the callback may close the handle without
		// tripping the check in ~handle_io.
		hio(rec->h).in_flight--;
	}
	{
		std::lock_guard<std::mutex> g(s.cb_mu);
		// Copied first, since a callback may free the transfer, after which t must not be read.
		// Callbacks must not handle events themselves: cb_mu is held here and is not recursive.
		uint8_t flags = t->flags;
		if (t->callback)
			t->callback(t);
		if (flags & LIBUSB_TRANSFER_FREE_TRANSFER)
			libusb_free_transfer(t);
	}
	std::lock_guard<std::mutex> g(s.mu);
	// Raised after the callback has returned, so event threads that wake up and leave let their
	// callers see what the callback changed.
	s.generation++;
	s.cv.notify_all();
}

int handle_events_for(libusb_context *ctx, clock_type::duration limit, int *completed)
{
	io_state &s = io();
	uint64_t seen;
	{
		std::lock_guard<std::mutex> g(s.mu);
		// Must be read before *completed is looked at. A callback that finishes after that look
		// then raises generation above seen and ends the wait below; in the opposite order it
		// could be missed and the call would sleep out its limit.
		seen = s.generation;
	}
	if (completed) {
		std::lock_guard<std::mutex> g(s.cb_mu);
		if (*completed)
			return 0;
	}

	auto mine = std::this_thread::get_id();
	// Prefers the oldest transfer this thread submitted, and otherwise takes the oldest of the
	// context; a null ctx matches every context. With A from another thread queued before B from
	// this one, B is picked. Call with the I/O lock held.
	auto pick = [&]() -> std::shared_ptr<async_rec> {
		auto match = s.queue.end();
		for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
			if (ctx && (*it)->ctx != ctx)
				continue;
			if ((*it)->submitter == mine) {
				match = it;
				break;
			}
			if (match == s.queue.end())
				match = it;
		}
		if (match == s.queue.end())
			return nullptr;
		auto rec = *match;
		s.queue.erase(match);
		rec->running = !rec->run.cancelled;
		return rec;
	};

	std::shared_ptr<async_rec> rec;
	{
		std::unique_lock<std::mutex> lk(s.mu);
		auto end = clock_type::now() + limit;
		// The queue is tried before the generation, so waiting work is done even if another
		// thread's callback has run meanwhile.
		while (!(rec = pick())) {
			if (s.generation != seen)
				return 0; // a callback ran: the caller looks again
			if (s.cv.wait_until(lk, end) == std::cv_status::timeout) {
				// One last look after the time is up; this also lets a zero limit poll the queue.
				rec = pick();
				if (!rec)
					return 0;
				break;
			}
		}
	}
	// The transfer runs in this thread, outside the I/O lock. The limit bounds the wait for work
	// only, so the call can last as long as the transfer does.
	deliver(rec);
	return 0;
}

} // namespace

/* ---- public helpers ------------------------------------------------ */

void set_interface_knobs(int device_id, int interface_number, interface_knobs k)
{
	auto g = lock();
	if (auto sim = find_device(device_id))
		ext<device_io>(*sim).knobs[interface_number] = k;
}

std::vector<std::string> io_log(int device_id)
{
	auto g = lock();
	auto sim = find_device(device_id);
	return sim ? ext<device_io>(*sim).log : std::vector<std::string>{};
}

bool is_claimed(int device_id, int interface_number)
{
	auto g = lock();
	auto sim = find_device(device_id);
	return sim && ext<device_io>(*sim).owner.count(interface_number);
}

int transfers_in_flight()
{
	std::lock_guard<std::mutex> g(io().mu);
	// Transfers leave in_flight before their callback, so 0 does not yet mean that the last
	// callback has returned.
	return (int)io().in_flight.size();
}

std::vector<int> out_transfers(int device_id, uint8_t endpoint)
{
	auto g = lock();
	auto sim = find_device(device_id);
	if (!sim)
		return {};
	auto &m = ext<device_io>(*sim).out_lengths;
	auto it = m.find(endpoint);
	return it == m.end() ? std::vector<int>{} : it->second;
}

void clear_out_transfers(int device_id)
{
	auto g = lock();
	if (auto sim = find_device(device_id))
		ext<device_io>(*sim).out_lengths.clear();
}

int endpoint_handler::transfer(unsigned char, unsigned char *, int length,
			       int *transferred, unsigned int)
{
	*transferred = length;
	return 0;
}

int endpoint_handler::send(unsigned char, device_transfer *, unsigned int)
{
	// Without a condition the wait cannot succeed: it ends by time-out, cancel or unplug.
	return wait_in_transfer(nullptr);
}

int wait_in_transfer(const std::function<bool()> &ready)
{
	return wait_core(ready, nullptr);
}

int pause_in_transfer(unsigned ms)
{
	auto end = clock_type::now() + std::chrono::milliseconds(ms);
	// Returns 0 after the full pause, or earlier with the transfer's error: a pause of 50 ms in a
	// transfer with 20 ms left returns LIBUSB_ERROR_TIMEOUT after about 20 ms.
	return wait_core(nullptr, &end);
}

void wake_transfers()
{
	// To be called after changing what a ready() looks at, with no lock held that a ready() takes:
	// waiters take the I/O lock first and the handler's second, so the reverse order could
	// deadlock. Taking the I/O lock keeps the signal from falling between a waiter's check and its
	// sleep.
	std::lock_guard<std::mutex> g(io().mu);
	io().cv.notify_all();
}

void unplug_current_device()
{
	if (!current_run)
		return;
	auto g = lock();
	current_run->sim->unplugged = true;
}

/* Waits up to timeout_ms for ready(), outside any transfer. */
static bool wait_for(const std::function<bool()> &ready, unsigned timeout_ms)
{
	run_state *outer = current_run;
	// Cleared so that the end of a transfer running on this thread does not cut the wait short.
	current_run = nullptr;
	auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
	bool ok = false;
	// wait_core returns 0 both when ready() holds and when time is up, so the last answer of
	// ready() is kept in ok to tell them apart.
	wait_core([&] { return ok = ready(); }, &end);
	current_run = outer;
	return ok;
}

/* ---- bulk_sink ------------------------------------------------------ */

uint64_t bulk_sink::checksum_of(const unsigned char *p, size_t n, uint64_t seed)
{
	// Fletcher-style over 32-bit halves: order matters, chunking does not.
	uint64_t a = seed & 0xffffffff, b = seed >> 32;
	for (size_t i = 0; i < n; i++) {
		// From seed 0 the bytes 1, 2 give a = 3, b = 4, and 2, 1 give a = 3, b = 5. The returned
		// value holds both sums, so passing it as the next seed continues as if the data were one
		// piece.
		a = (a + p[i]) & 0xffffffff;
		b = (b + a) & 0xffffffff;
	}
	return b << 32 | a;
}

void bulk_sink::push(step s)
{
	std::lock_guard<std::mutex> g(mu_);
	script_.push_back(s);
}

void bulk_sink::hold()
{
	std::lock_guard<std::mutex> g(mu_);
	held_ = true;
}

void bulk_sink::release()
{
	{
		std::lock_guard<std::mutex> g(mu_);
		held_ = false;
		// Counted as well as clearing held_, because a step with hold_after waits for a release
		// that comes after its own bytes, whether or not the sink was held.
		releases_++;
	}
	wake_transfers();
}

std::vector<uint8_t> bulk_sink::data() const
{
	std::lock_guard<std::mutex> g(mu_);
	return data_;
}

uint64_t bulk_sink::bytes() const
{
	std::lock_guard<std::mutex> g(mu_);
	return bytes_;
}

uint64_t bulk_sink::checksum() const
{
	std::lock_guard<std::mutex> g(mu_);
	return sum_;
}

int bulk_sink::transfers() const
{
	std::lock_guard<std::mutex> g(mu_);
	return transfers_;
}

int bulk_sink::active() const
{
	std::lock_guard<std::mutex> g(mu_);
	return active_;
}

bool bulk_sink::wait_transfers(int n, unsigned timeout_ms) const
{
	return wait_for([&] { return transfers() >= n; }, timeout_ms);
}

bool bulk_sink::wait_active(int n, unsigned timeout_ms) const
{
	return wait_for([&] { return active() == n; }, timeout_ms);
}

bool bulk_sink::wait_bytes(uint64_t n, unsigned timeout_ms) const
{
	return wait_for([&] { return bytes() >= n; }, timeout_ms);
}

void bulk_sink::take(const unsigned char *p, size_t n)
{
	std::lock_guard<std::mutex> g(mu_);
	// When bytes are not kept, data() stays empty, but the count and checksum still cover
	// everything taken.
	if (keep_)
		data_.insert(data_.end(), p, p + n);
	bytes_ += n;
	sum_ = checksum_of(p, n, sum_);
}

int bulk_sink::transfer(unsigned char endpoint, unsigned char *data, int length,
			int *transferred, unsigned int timeout_ms)
{
	{
		std::lock_guard<std::mutex> g(mu_);
		// Counted around run() so that each of its early returns is covered; wait_active() relies
		// on that.
		active_++;
	}
	int r = run(endpoint, data, length, transferred, timeout_ms);
	{
		std::lock_guard<std::mutex> g(mu_);
		active_--;
	}
	wake_transfers();
	return r;
}

int bulk_sink::run(unsigned char, unsigned char *data, int length,
		   int *transferred, unsigned int)
{
	*transferred = 0;
	step s;
	{
		std::lock_guard<std::mutex> g(mu_);
		// The transfer is counted and its step used up on arrival, before any hold or delay. One
		// that is cancelled or times out while held has therefore consumed its step, and the next
		// transfer gets the following one.
		transfers_++;
		if (!script_.empty()) {
			s = script_.front();
			script_.pop_front();
		}
	}
	wake_transfers();

	int r = wait_in_transfer([this] {
		std::lock_guard<std::mutex> g(mu_);
		return !held_;
	});
	if (r == 0 && s.delay_ms)
		r = pause_in_transfer(s.delay_ms);
	if (r)
		return r;

	// A negative take means the whole transfer; otherwise at most length, so take 100 of 512 moves
	// 100 and take 1000 of 512 moves 512.
	int n = s.take < 0 ? length : std::min(s.take, length);
	take(data, (size_t)n);
	*transferred = n;
	if (s.hold_after) {
		uint64_t seen;
		{
			std::lock_guard<std::mutex> g(mu_);
			// Noted after the bytes were taken, so earlier releases do not count. A time-out or
			// cancel during this wait still reports the n bytes as transferred.
			seen = releases_;
		}
		r = wait_in_transfer([this, seen] {
			std::lock_guard<std::mutex> g(mu_);
			return releases_ != seen;
		});
		if (r)
			return r;
	}
	if (s.unplug) {
		unplug_current_device();
		return s.result ? s.result : LIBUSB_ERROR_NO_DEVICE;
	}
	return s.result;
}

/* ---- bulk_source ---------------------------------------------------- */

void bulk_source::push(reply r)
{
	{
		std::lock_guard<std::mutex> g(mu_);
		queue_.push_back(std::move(r));
	}
	wake_transfers();
}

void bulk_source::push_data(std::vector<uint8_t> bytes, unsigned delay_ms)
{
	reply r;
	r.data = std::move(bytes);
	r.delay_ms = delay_ms;
	push(std::move(r));
}

void bulk_source::push_empty(int count)
{
	for (int i = 0; i < count; i++)
		push(reply{});
}

void bulk_source::push_stall()
{
	reply r;
	r.result = LIBUSB_ERROR_PIPE;
	push(r);
}

void bulk_source::push_unplug(unsigned delay_ms)
{
	reply r;
	r.unplug = true;
	r.delay_ms = delay_ms;
	push(r);
}

int bulk_source::transfers() const
{
	std::lock_guard<std::mutex> g(mu_);
	return transfers_;
}

bool bulk_source::wait_transfers(int n, unsigned timeout_ms) const
{
	return wait_for([&] { return transfers() >= n; }, timeout_ms);
}

int bulk_source::send(unsigned char, device_transfer *out, unsigned int)
{
	{
		std::lock_guard<std::mutex> g(mu_);
		// Counts requests for device data, not host transfers: a host read served from leftover
		// packets adds nothing, and one long read may add several.
		transfers_++;
	}
	wake_transfers();

	int r = wait_in_transfer([this] {
		std::lock_guard<std::mutex> g(mu_);
		return !queue_.empty();
	});
	if (r)
		return r;

	unsigned delay;
	{
		std::lock_guard<std::mutex> g(mu_);
		// The reply stays queued during its delay. If the host's time-out ends the pause, nothing
		// is lost and the next read finds the same reply, waiting its full delay again. Taking the
		// front later relies on one send() at a time, which packet_in ensures per endpoint.
		delay = queue_.front().delay_ms;
	}
	if (delay && (r = pause_in_transfer(delay)) != 0)
		return r;

	std::lock_guard<std::mutex> g(mu_);
	reply head = std::move(queue_.front());
	queue_.pop_front();
	if (head.unplug) {
		unplug_current_device();
		return LIBUSB_ERROR_NO_DEVICE;
	}
	if (head.result)
		return head.result;
	out->bytes = std::move(head.data);
	out->zlp = head.zlp;
	return 0;
}

/* ---- stream peers ---------------------------------------------------- */

namespace {

class stream_handler : public endpoint_handler {
public:
	explicit stream_handler(std::shared_ptr<stream_peer> p) : peer_(std::move(p)) {}
	int transfer(unsigned char, unsigned char *data, int length,
		     int *transferred, unsigned int) override
	{
		*transferred = 0;
		return peer_->host_wrote(data, length, transferred);
	}
	int send(unsigned char, device_transfer *out, unsigned int timeout_ms) override
	{
		return peer_->next_transfer(out, timeout_ms);
	}

private:
	std::shared_ptr<stream_peer> peer_;
};

} // namespace

std::shared_ptr<endpoint_handler> stream_endpoint(std::shared_ptr<stream_peer> peer)
{
	return std::make_shared<stream_handler>(std::move(peer));
}

/* ---- printer control ------------------------------------------------- */

std::vector<uint8_t> ieee1284_id(std::string_view text)
{
	// The two leading bytes hold the total length, themselves included, high byte first: 300
	// characters give 302, sent as 01 2E. An empty text gives 00 02. Two bytes have room for at
	// most 65533 characters.
	size_t n = text.size() + 2;
	std::vector<uint8_t> out(n);
	out[0] = (uint8_t)(n >> 8);
	out[1] = (uint8_t)n;
	if (!text.empty())
		memcpy(out.data() + 2, text.data(), text.size());
	return out;
}

control_handler printer_control_hook(std::shared_ptr<printer_control> pc)
{
	// The hook shares pc and reads it at each request, so replies changed later take effect on the
	// next one.
	return [pc](const control_request &rq, unsigned char *data) -> int {
		auto answer = [&](const std::vector<uint8_t> &bytes, int error) {
			if (error)
				return error;
			// A reply longer than the request is cut, not refused: 200 bytes for a wLength of 64
			// return 64.
			size_t n = std::min<size_t>(bytes.size(), rq.length);
			if (n)
				memcpy(data, bytes.data(), n);
			return (int)n;
		};
		if (rq.request_type == 0xA1 && rq.request == 0)
			return answer(pc->device_id_reply, pc->device_id_error);
		if (rq.request_type == 0xA1 && rq.request == 1)
			return answer(pc->port_status, pc->port_status_error);
		if (rq.request_type == 0xC1 && rq.request == 0)
			return answer(pc->ecp_reply, 0);
		if (pc->other)
			return pc->other(rq, data);
		return LIBUSB_ERROR_PIPE;
	};
}

} // namespace fakeusb

using namespace fakeusb;

/* ---- libusb-1.0: interfaces ----------------------------------------- */

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *h, int iface)
{
	auto g = lock();
	handle_io &x = hio(h);
	if (x.sim->unplugged)
		return LIBUSB_ERROR_NO_DEVICE;
	if (!find_intf(*x.sim, iface))
		return LIBUSB_ERROR_NOT_FOUND;
	return driver_active(*x.sim, iface) ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *h, int iface)
{
	auto g = lock();
	handle_io &x = hio(h);
	if (x.sim->unplugged)
		return LIBUSB_ERROR_NO_DEVICE;
	if (!find_intf(*x.sim, iface))
		return LIBUSB_ERROR_NOT_FOUND;
	if (!driver_active(*x.sim, iface))
		return LIBUSB_ERROR_NOT_FOUND;
	device_io &d = ext<device_io>(*x.sim);
	// Logged before the knob is consulted, so a failed detach shows in the log too; a claim is
	// logged only when it succeeds.
	d.log.push_back("detach " + std::to_string(iface));
	if (int e = knobs_of(*x.sim, iface).detach_error)
		return e;
	d.detached.insert(iface);
	return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *h, int iface)
{
	auto g = lock();
	handle_io &x = hio(h);
	if (x.sim->unplugged)
		return LIBUSB_ERROR_NO_DEVICE;
	if (!find_intf(*x.sim, iface))
		return LIBUSB_ERROR_NOT_FOUND;
	device_io &d = ext<device_io>(*x.sim);
	auto it = d.owner.find(iface);
	// Claiming again through the same handle succeeds and changes nothing: the alternate setting
	// stays and no second log entry is made. The claim_error knob applies only to interfaces
	// nobody owns.
	if (it != d.owner.end())
		return it->second == h ? 0 : LIBUSB_ERROR_BUSY;
	if (int e = knobs_of(*x.sim, iface).claim_error)
		return e;
	if (driver_active(*x.sim, iface))
		return LIBUSB_ERROR_BUSY;
	d.owner[iface] = h;
	x.claims.insert(iface);
	x.alt[iface] = 0;
	d.log.push_back("claim " + std::to_string(iface));
	return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *h, int iface)
{
	auto g = lock();
	handle_io &x = hio(h);
	if (!x.claims.erase(iface))
		return LIBUSB_ERROR_NOT_FOUND;
	device_io &d = ext<device_io>(*x.sim);
	d.owner.erase(iface);
	x.alt.erase(iface);
	d.log.push_back("release " + std::to_string(iface));
	// The claim is dropped even when the device is gone; the error merely reports the unplug.
	return x.sim->unplugged ? LIBUSB_ERROR_NO_DEVICE : 0;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *h, int iface,
						 int alternate_setting)
{
	auto g = lock();
	handle_io &x = hio(h);
	if (x.sim->unplugged)
		return LIBUSB_ERROR_NO_DEVICE;
	if (!x.claims.count(iface))
		return LIBUSB_ERROR_NOT_FOUND;
	const interface *in = find_intf(*x.sim, iface);
	if (!in || !find_alt(*in, alternate_setting))
		return LIBUSB_ERROR_NOT_FOUND;
	ext<device_io>(*x.sim).log.push_back("alt " + std::to_string(iface) + " " +
					     std::to_string(alternate_setting));
	if (int e = knobs_of(*x.sim, iface).alt_error)
		return e;
	// Transfers started from now on find their endpoints in this setting; those already submitted
	// keep the endpoint they copied.
	x.alt[iface] = alternate_setting;
	return 0;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *h, unsigned char ep)
{
	auto g = lock();
	endpoint found;
	int iface = 0;
	int r = find_endpoint(h, ep, &found, &iface);
	if (r)
		return r;
	device_io &d = ext<device_io>(*hio(h).sim);
	// Only the halt is lifted. Bytes the device had sent and the host not yet read stay in the
	// endpoint's fifo.
	d.halted.erase({iface, ep});
	d.log.push_back("clear_halt " + ep_text(ep));
	return 0;
}

/* ---- libusb-1.0: synchronous transfers ------------------------------ */

static int sync_transfer(libusb_device_handle *h, unsigned char ep, unsigned char *data,
			 int length, int *transferred, unsigned int timeout)
{
	int dummy;
	if (!transferred)
		transferred = &dummy;
	*transferred = 0;
	if (!h || length < 0)
		return LIBUSB_ERROR_INVALID_PARAM;
	// Lives on this stack and is never entered in in_flight, so a synchronous transfer ends by its
	// handler, time-out or unplug but cannot be cancelled.
	run_state st;
	endpoint found;
	int iface = 0;
	{
		auto g = lock();
		int r = find_endpoint(h, ep, &found, &iface);
		if (r)
			return r;
		st.sim = hio(h).sim;
	}
	set_deadline(st, timeout);
	return run_transfer(st, found, iface, data, length, transferred, timeout);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *h, unsigned char ep,
				     unsigned char *data, int length, int *transferred,
				     unsigned int timeout)
{
	return sync_transfer(h, ep, data, length, transferred, timeout);
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *h, unsigned char ep,
					  unsigned char *data, int length,
					  int *transferred, unsigned int timeout)
{
	return sync_transfer(h, ep, data, length, transferred, timeout);
}

/* ---- libusb-1.0: asynchronous transfers ----------------------------- */

struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets)
{
	if (iso_packets < 0)
		return nullptr;
	size_t size = sizeof(libusb_transfer) +
		      (size_t)iso_packets * sizeof(libusb_iso_packet_descriptor);
	auto *t = static_cast<libusb_transfer *>(calloc(1, size));
	if (t)
		t->num_iso_packets = iso_packets;
	return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer *t)
{
	if (!t)
		return;
	{
		// Checked before any field of t is read; a transfer may be freed from its callback on, not
		// earlier.
		std::lock_guard<std::mutex> g(io().mu);
		if (io().in_flight.count(t))
			misuse("libusb_free_transfer of a transfer in flight");
	}
	if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer)
		free(t->buffer);
	free(t);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *t)
{
	if (!t || !t->dev_handle || t->length < 0)
		return LIBUSB_ERROR_INVALID_PARAM;
	if (t->type != LIBUSB_TRANSFER_TYPE_BULK && t->type != LIBUSB_TRANSFER_TYPE_INTERRUPT)
		return LIBUSB_ERROR_NOT_SUPPORTED;
	{
		std::lock_guard<std::mutex> g(io().mu);
		if (io().in_flight.count(t))
			return LIBUSB_ERROR_BUSY;
	}
	auto rec = std::make_shared<async_rec>();
	rec->t = t;
	rec->h = t->dev_handle;
	rec->submitter = std::this_thread::get_id();
	{
		auto g = lock();
		int r = find_endpoint(t->dev_handle, t->endpoint, &rec->ep, &rec->iface);
		if (r)
			return r;
		handle_io &x = hio(t->dev_handle);
		// Counted before the record is queued, because another thread handling events may complete
		// the transfer, and count it down, the moment it is visible.
		x.in_flight++;
		rec->run.sim = x.sim;
		rec->ctx = t->dev_handle->dev->ctx;
	}
	set_deadline(rec->run, t->timeout);
	// These fields are reset before queueing, since afterwards the event thread may write them.
	// Submitting runs nothing: the data moves once some thread handles events.
	t->status = LIBUSB_TRANSFER_COMPLETED;
	t->actual_length = 0;
	std::lock_guard<std::mutex> g(io().mu);
	io().in_flight[t] = rec;
	io().queue.push_back(rec);
	io().cv.notify_all();
	return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *t)
{
	std::shared_ptr<endpoint_handler> running;
	{
		std::lock_guard<std::mutex> g(io().mu);
		auto it = io().in_flight.find(t);
		if (it == io().in_flight.end() || it->second->run.cancelled)
			return LIBUSB_ERROR_NOT_FOUND;
		// Marks the transfer only. The callback still comes through event handling, with status
		// LIBUSB_TRANSFER_CANCELLED, and a second cancel returns LIBUSB_ERROR_NOT_FOUND.
		it->second->run.cancelled = true;
		if (it->second->running)
			running = it->second->ep.handler;
		io().cv.notify_all();
	}
	// Called outside the I/O lock so that a handler's stop() may use wake_transfers(), which takes
	// it.
	if (running)
		running->stop();
	return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx,
							struct timeval *tv, int *completed)
{
	auto limit = tv ? std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec)
			: std::chrono::duration_cast<std::chrono::microseconds>(EVENT_WAIT);
	return handle_events_for(ctx, limit, completed);
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv)
{
	return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *ctx, int *completed)
{
	// Returns 0 after EVENT_WAIT even if nothing was completed, so callers loop until their flag
	// is set.
	return handle_events_for(ctx, EVENT_WAIT, completed);
}

int LIBUSB_CALL libusb_handle_events(libusb_context *ctx)
{
	return handle_events_for(ctx, EVENT_WAIT, nullptr);
}
