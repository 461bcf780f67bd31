#include "pool.h"

#include <cpuid.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "fp_env.h"
#include "ryx/stream.h"
#include "settings.h"
#include "spin.h"

namespace ryx::rt {
namespace {

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

// One parallel run in flight. Its indices are dealt out in one share per
// participant (the caller is participant 0, worker w participant w + 1):
// participant p owns the indices i of the run with i mod P == p (P
// participants), so that a kernel whose work sits in its first invocations
// (fewer items than invocations) still spreads over every thread. The owner
// is a function of the index alone, not of where the caller's alone phase
// stopped (which varies from call to call), so launches of one shape give an
// invocation to the same thread every time and its data stays in that
// thread's caches across calls. Each takes its pieces from a
// line of its own, counting how many of its indices are taken; one that runs out
// takes pieces of the others' shares, and the caller takes whatever is left,
// so a run never waits for a worker that is asleep or busy elsewhere, only for
// the pieces already taken.
//
// Slots are never freed and are reused by later runs, so a worker may look at
// a slot whose run has ended. Every run of a slot has its own tag: the slot's
// fields are read as a sequence lock under it, and each share's word holds it
// beside the count taken, so a grab succeeds only for the run the worker read.
// The caller's function is called only for indices below n of its own run.
// Indices past the run's limit are taken without a call: they count as run.
//
// A caller whose last pieces are still running elsewhere watches for them a
// short while and then sleeps on its slot's wake word, which the participant
// that finishes a piece clears (and wakes it) after adding to its count.
//
// Workers that are still watching for runs join a shared run by themselves;
// sleeping ones are woken only for runs worth it. On a virtual machine the
// waker pays for a wake-up: the system call took 6-9 us after 20-200 us of
// sleep and 19-27 us after 2-10 ms, during which nobody runs the launch:
// the three launches of 32 indices that quantise 16 rows of 4096 (21 us on
// one thread) took 49-88 us on 13 threads after a pause of 300 us, each
// launch paying 10-14 us for its caller's wake-up. So the caller wakes a
// sleeper only once the run's untaken indices, at its own pace so far, come
// to kWakeWorthNs or more; from then on every worker taking part wakes
// one more before its first grab.
//
// A run whose indices each take far longer than a wake-up (decode attention's
// tasks of about a millisecond) does not pass the wake-up on one worker at a
// time: the first worker it wakes wakes every other sleeper the run has
// indices for. Along the chain each worker joined only once the one before
// it had been given a processor, and on a loaded machine that took
// milliseconds a hop, so the last workers met a run whose tasks had been
// dealt out to the others (65 tasks of float16 latent attention on 13
// threads at load 11: woken workers joined 4-65 ms after the run began,
// median 16-32 ms, in a call of 50 ms). A run whose long indices follow a
// short first one wakes every sleeper once a participant has run one of
// them. Shorter runs keep the chain: waking all at once made the GEMM
// library's epilogues slower, whose indices take microseconds (under 64 us
// in every 16- to 4096-row product).
constexpr int kIndexBits = 40;
constexpr uint64_t kIndexMask = (uint64_t(1) << kIndexBits) - 1;
constexpr uint64_t kTagMask = (uint64_t(1) << (64 - kIndexBits)) - 1;

// Whether the processor has PREFETCHW, which older ones may not take as a
// no-op.
bool has_prefetchw() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(0x80000001u, &a, &b, &c, &d) && ((c >> 8) & 1u) != 0;
}

// Asks for the line at p to be written next (a hint: no fault, whatever p);
// where the processor lacks the instruction for that, to be read.
inline void prefetch_for_write(const void* p, bool prefetchw) {
  if (prefetchw) asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
  else __builtin_prefetch(p);
}

// What the caller asked of the workers it wakes (Slot::wanted).
enum Wanted : int { kWantNone = 0, kWantChain = 1, kWantAll = 2 };

struct alignas(64) Line {
  std::atomic<uint64_t> word{0};
  std::atomic<int> cpu{-1};  // done counts: where the participant runs pieces, while it does
};

struct alignas(64) Slot {
  std::atomic<uint64_t> seq{0};  // odd while the caller fills the slot; seq / 2 tags a run
  std::atomic<const RangeFn*> fn{nullptr};
  std::atomic<int64_t> base{0};   // the run's index 0 is the caller's index base
  std::atomic<int64_t> n{0};
  std::atomic<int64_t> grain{1};  // indices taken per grab
  std::atomic<int> wanted{kWantNone};  // a Wanted: how woken workers pass the wake-up on
  Line* ranges = nullptr;         // per participant: tag << kIndexBits | its indices taken
  Line* done = nullptr;           // per participant: indices it has run, over all runs
  alignas(64) std::atomic<uint32_t> wake{0};  // 1 while the caller may sleep on it
  uint64_t done_before = 0;  // the workers' counts summed at the run's start (the caller's)
};

// Runs that may be in flight at once: one per stream worker and per host
// thread that copies, nested runs included. A caller that finds every slot
// taken runs its indices alone.
constexpr int kSlots = 64;

// How long a caller runs a run's first indices alone before it shares the
// rest: about what handing work to the workers and meeting them again costs.
constexpr int64_t kAloneForNs = ::ryx::kParallelAloneNs;

// How much work left to the caller alone (at its pace so far) is worth
// waking a sleeping worker: a few times what a wake-up costs the caller.
constexpr int64_t kWakeWorthNs = 30000;

// How long an index of a run's alone phase must have taken for the run to
// wake every sleeper it has indices for, rather than one after another.
constexpr int64_t kWakeAllIndexNs = 100000;

using clock = std::chrono::steady_clock;

int64_t ns_since(clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start).count();
}

class Pool {
 public:
  explicit Pool(int threads)
      : workers_(std::max(0, threads - 1)),
        parts_(workers_ + 1),
        lines_(new Line[size_t(kSlots) * size_t(parts_) * 2]) {
    for (int s = 0; s < kSlots; ++s) {
      slots_[s].ranges = lines_.get() + size_t(s) * size_t(parts_) * 2;
      slots_[s].done = slots_[s].ranges + parts_;
    }
    for (int w = 0; w < workers_; ++w) std::thread([this, w] { work(w); }).detach();
  }

  void run(int64_t n, const RangeFn& fn) {
    if (n <= 0) return;
    // Every index runs under the default modes: the caller's here, the
    // workers' since they started.
    const DefaultFpEnv env;
    // Index counts beyond the range word's field go in successive runs.
    constexpr int64_t kMaxRun = int64_t(1) << (kIndexBits - 1);
    if (n > kMaxRun) {
      for (int64_t base = 0; base < n; base += kMaxRun) {
        // (The limit is not carried over: it only saves work.)
        const auto shifted = [&](int64_t first, int64_t count, int64_t stride) {
          fn(base + first, count, stride);
        };
        run(std::min(kMaxRun, n - base), range_fn(shifted));
      }
      return;
    }
    if (n == 1 || workers_ == 0) {
      fn(0, n, 1);
      return;
    }
    // The caller starts alone, in pieces of growing size, and shares only
    // what is left once it has been at it for a while: a run that takes less
    // than a hand-off to the workers costs (most launches of a decoding step)
    // never waits on another thread, which on a busy machine may not be
    // running. Later invocations usually hold no more work than the first.
    // Each piece is sized from the time per index so far to fill the time
    // left, which needs few clock reads (they are not cheap on a virtual
    // machine); the first indices tend to be the slowest, so pieces err small.
    // A launch whose later invocations have nothing to do ends where its
    // kernel says so.
    int64_t first = 0;
    const clock::time_point start = clock::now();
    ::ryx::detail::place.held = false;
    for (int64_t piece = 1;;) {
      fn(first, piece, 1);
      first += piece;
      if (first == n || (fn.limit != nullptr && first >= fn.limit->load(std::memory_order_relaxed)))
        return;
      // A first index that only held the caller (ryx::hold_alone_phase)
      // ends the alone phase at once: the rest is long work for every thread.
      if (::ryx::detail::place.held) break;
      const int64_t spent = ns_since(start);
      if (spent >= kAloneForNs) break;
      const int64_t per_index = std::max<int64_t>(1, spent / first);
      piece = std::clamp<int64_t>((kAloneForNs - spent) / per_index, 1, n - first);
    }
    // Indices from the limit on have nothing to do: the share, and with it
    // the decision to wake a sleeper, counts only those below it.
    const int64_t end =
        fn.limit != nullptr ? std::min(n, fn.limit->load(std::memory_order_relaxed)) : n;
    if (end <= first) return;
    const bool held = first == 1 && ::ryx::detail::place.held;
    ::ryx::detail::place.held = false;
    // A held index counts as having taken the whole alone phase, as long as
    // the caller would have run alone had it been work.
    const int64_t per_index = held ? std::max(kAloneForNs, ns_since(start)) : ns_since(start) / first;
    share(first, end - first, fn, per_index, first == 1, held);
  }

 private:
  // The caller's grabs of a shared run: until it has woken a sleeper, it
  // starts with single indices and doubles them up to the run's grain, and
  // before each grab it weighs what the run has left against its pace.
  class CallerGrabs {
   public:
    CallerGrabs(Pool& pool, Slot& slot, int64_t n, int64_t grain)
        : pool_(pool), slot_(slot), n_(n), grain_(grain), start_(clock::now()) {}

    // Wakes a sleeper (if any) and lets woken workers wake the rest: the
    // next one each, or with all, every other one the run has indices for.
    void wake(bool all = false) {
      woken_ = true;
      // A participant may already have asked for all (first_piece_took).
      int none = kWantNone;
      if (all)
        slot_.wanted.store(kWantAll, std::memory_order_seq_cst);
      else
        slot_.wanted.compare_exchange_strong(none, kWantChain, std::memory_order_seq_cst);
      if (pool_.sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake(&pool_.epoch_, 1);
    }

    // The size of the caller's next grab.
    int64_t next() {
      if (woken_) return grain_;
      // The shares' counts are lines that other participants write: they
      // are read again only once the time in the run has doubled.
      const int64_t spent = ran_ > 0 ? ns_since(start_) : 0;
      if (ran_ > 0 && spent >= next_look_) {
        next_look_ = 2 * spent;
        int64_t taken = 0;
        for (int p = 0; p < pool_.parts_; ++p)
          taken += int64_t(slot_.ranges[p].word.load(std::memory_order_relaxed) & kIndexMask);
        // The untaken indices at the caller's pace so far (spent / ran each).
        if (double(spent) * double(n_ - taken) >= double(kWakeWorthNs) * double(ran_)) {
          wake();
          return grain_;
        }
      }
      const int64_t size = std::min(step_, grain_);
      step_ = std::min(2 * step_, grain_);
      return size;
    }

    bool timed_one = false;  // its first piece of the run has been timed
    static void starting() {}
    // When its first piece began: the caller's grabs start with it, which
    // spares a clock read on a run of short indices.
    clock::time_point first_start() const { return start_; }

    // The caller ran `count` indices of the share; with first, its first
    // piece of the run, which took ns.
    void ran(int64_t count, bool first, int64_t ns) {
      ran_ += count;
      if (first) pool_.first_piece_took(slot_, n_, count, ns);
    }

   private:
    Pool& pool_;
    Slot& slot_;
    const int64_t n_, grain_;
    const clock::time_point start_;
    int64_t ran_ = 0;
    int64_t step_ = 1;
    int64_t next_look_ = 0;  // ns into the run
    bool woken_ = false;
  };

  // A worker's grabs: the run's grain each. Before its first grab once the
  // caller has woken a sleeper, the worker wakes one more (or every other
  // sleeper the run's n indices have room for), so that every worker taking
  // part (woken, or still watching when the run began) passes the wake-up on.
  class WorkerGrabs {
   public:
    WorkerGrabs(Pool& pool, Slot& slot, int me, int64_t n, int64_t grain)
        : pool_(pool), slot_(slot), me_(me), n_(n), grain_(grain) {}

    int64_t next() {
      if (!passed_on_) {
        const int wanted = slot_.wanted.load(std::memory_order_relaxed);
        if (wanted != kWantNone) {
          passed_on_ = true;
          if (pool_.sleepers_.load(std::memory_order_relaxed) > 0)
            futex_wake(&pool_.epoch_,
                       wanted == kWantAll ? int(std::clamp<int64_t>(n_ - 1, 1, pool_.workers_)) : 1);
        }
      }
      return grain_;
    }
    bool timed_one = false;  // its first piece of the run has been timed
    static clock::time_point first_start() { return clock::now(); }

    // A piece begins: from here until the worker leaves the run's pieces,
    // the caller finds where it runs (its wait's `crowded`).
    void starting() {
      if (marked_) return;
      marked_ = true;
      slot_.done[me_].cpu.store(this_cpu(), std::memory_order_relaxed);
    }
    void leave() {
      if (!marked_) return;
      marked_ = false;
      slot_.done[me_].cpu.store(-1, std::memory_order_relaxed);
    }

    void ran(int64_t count, bool first, int64_t ns) const {
      if (first) pool_.first_piece_took(slot_, n_, count, ns);
    }

   private:
    Pool& pool_;
    Slot& slot_;
    const int me_;
    const int64_t n_, grain_;
    bool passed_on_ = false;
    bool marked_ = false;
  };

  // A participant's first piece of a run of n indices ran `count` of them in
  // ns. A run whose first index in the caller's alone phase was short may
  // still hold long ones (decode attention puts a short split-off piece
  // first): at one kWakeAllIndexNs or more an index, the first participant
  // to see it wakes every sleeper the untaken indices have room for, where
  // the wake-up went one worker at a time. Along that chain each woken
  // worker passed it on only once it had been given a processor, which on a
  // busy machine took milliseconds a hop (65 tasks of 0.6 ms on 13 threads
  // at load 20: sleepers joined 3.6, 11.6 and 15.6 ms into a run of 25 ms).
  void first_piece_took(Slot& slot, int64_t n, int64_t count, int64_t ns) {
    if (ns < kWakeAllIndexNs * count) return;
    int wanted = slot.wanted.load(std::memory_order_relaxed);
    do {
      if (wanted == kWantAll) return;
    } while (!slot.wanted.compare_exchange_weak(wanted, kWantAll, std::memory_order_seq_cst));
    const int sleepers = sleepers_.load(std::memory_order_seq_cst);
    if (sleepers == 0) return;
    int64_t taken = 0;
    for (int p = 0; p < parts_; ++p)
      taken += int64_t(slot.ranges[p].word.load(std::memory_order_relaxed) & kIndexMask);
    if (taken < n) futex_wake(&epoch_, int(std::min<int64_t>(n - taken, sleepers)));
  }

  // Runs the indices base .. base + n - 1 of fn over the caller and the workers;
  // the caller's first indices took about per_index_ns each (with
  // single_first, its alone phase ran one index; with held, that index only
  // held it, ryx::hold_alone_phase).
  void share(int64_t base, int64_t n, const RangeFn& fn, int64_t per_index_ns, bool single_first,
             bool held) {
    const int s = claim();
    if (s < 0) {
      fn(base, n, 1);
      return;
    }
    Slot& slot = slots_[s];
    const uint64_t seq = slot.seq.load(std::memory_order_relaxed) + 2;
    const uint64_t tag = (seq / 2) & kTagMask;
    slot.seq.store(seq - 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.fn.store(&fn, std::memory_order_relaxed);
    slot.base.store(base, std::memory_order_relaxed);
    slot.n.store(n, std::memory_order_relaxed);
    // A few grabs per share leave pieces to take over from a slow participant.
    const int64_t grain = std::max<int64_t>(1, n / (int64_t(parts_) * 4));
    slot.grain.store(grain, std::memory_order_relaxed);
    slot.wanted.store(kWantNone, std::memory_order_relaxed);
    // Only the range words are set for the run. The workers' counts go on
    // from run to run and each worker marks and clears its processor
    // itself, so that those lines stay in the workers' caches: a line the
    // caller wrote is one more transfer, before its first piece, for every
    // worker that joins.
    for (int p = 0; p < parts_; ++p)
      slot.ranges[p].word.store(tag << kIndexBits, std::memory_order_relaxed);
    slot.seq.store(seq, std::memory_order_release);
    publisher_cpu_.store(this_cpu(), std::memory_order_relaxed);
    live_.fetch_or(uint64_t(1) << s, std::memory_order_seq_cst);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    // One sleeper is woken and each worker taking part wakes the next while
    // work remains, so a run does not pay for waking every thread. (Waking them
    // all at once cost the GEMM library's epilogues after each oneDNN call
    // more than the chain did: float 128 x 4096 x 4096 on eight threads
    // 5.4-5.9 ms with the chain, 6.5-6.8 ms waking all.) A run whose first
    // indices make one round of indices worth a wake-up wakes at once, and
    // so does a run of few indices whose first one took the whole alone
    // phase (long indices, or one held to share the rest at once); any
    // other wakes when the caller's pace says so. A held run of few indices
    // wakes them all: its indices are long by the caller's word, and along
    // the chain each worker joined only once the one before it had been
    // given a processor (a bfloat16 128 x 4096 x 4096 product in 26 pieces
    // on 13 threads at load 12: the fourth worker joined 2.6 ms into a call
    // of 11 ms, median, against 0.5 ms woken at once). "Few" is up to eight
    // a thread: decode attention's 64 long tasks after its held split-off
    // piece are five a thread on 13 threads (float16 16 heads, quiet,
    // alternated: 9.6-11.1 ms along the chain, 8.9-9.9 ms woken at once).
    // The caller itself wakes one sleeper even for a run that wakes them
    // all: waking many takes the system call longer, and the woken worker
    // pays for it instead.
    CallerGrabs grabs(*this, slot, n, grain);
    if (per_index_ns >= kWakeAllIndexNs || (held && n <= int64_t(parts_) * 8))
      grabs.wake(true);
    else if (per_index_ns * std::min<int64_t>(n, parts_) >= kWakeWorthNs ||
             (single_first && n <= int64_t(parts_) * 4))
      grabs.wake();
    const int64_t mine = drain(slot, 0, tag, &fn, base, n, grabs);
    // Every index is taken; wait for the pieces others took.
    const auto finished = [&] {
      return ran_total(slot) - slot.done_before + uint64_t(mine) >= uint64_t(n);
    };
    // A participant still running a piece on this processor needs it.
    const auto crowded = [&, cpu = this_cpu()] {
      for (int p = 1; p < parts_; ++p)
        if (slot.done[p].cpu.load(std::memory_order_relaxed) == cpu) return true;
      return false;
    };
    if (!spin_until(finished, crowded)) {
      for (;;) {
        slot.wake.store(1, std::memory_order_seq_cst);
        if (finished()) break;
        futex_wait(&slot.wake, 1);
      }
      slot.wake.store(0, std::memory_order_relaxed);
    }
    // Every count of the run is in (no piece of it is left to count): the
    // next run of the slot counts from here.
    slot.done_before += uint64_t(n - mine);
    live_.fetch_and(~(uint64_t(1) << s), std::memory_order_relaxed);
    claimed_.fetch_and(~(uint64_t(1) << s), std::memory_order_release);
  }

  // Where participant p's indices of the run's base .. base + n - 1 start,
  // counted from base: the first of them with index mod P == p.
  int64_t offset_of(int64_t base, int p) const {
    return (int64_t(p) - base % parts_ + parts_) % parts_;
  }
  // How many of those indices participant p owns.
  int64_t share_of(int64_t base, int64_t n, int p) const {
    const int64_t off = offset_of(base, p);
    return n > off ? (n - off + parts_ - 1) / parts_ : 0;
  }

  int claim() {
    uint64_t taken = claimed_.load(std::memory_order_relaxed);
    for (;;) {
      if (~taken == 0) return -1;
      const int s = __builtin_ctzll(~taken);
      if (claimed_.compare_exchange_weak(taken, taken | (uint64_t(1) << s),
                                         std::memory_order_acquire, std::memory_order_relaxed))
        return s;
    }
  }

  // Indices the workers have run in the slot's runs so far (the callers'
  // own shares are not counted).
  uint64_t ran_total(const Slot& slot) const {
    uint64_t total = 0;
    for (int p = 1; p < parts_; ++p) total += slot.done[p].word.load(std::memory_order_seq_cst);
    return total;
  }

  // Runs pieces of participant p's share of the run `tag`, each of the size
  // grabs.next() gives, until it is used up; returns how many indices it ran
  // (or passed over, past the limit). With fresh, the first grab assumes the
  // share untouched: a worker's own share usually is, and the word, which
  // the caller has just set, comes over once, for the exchange, where a
  // load and then the exchange took it twice.
  template <class Grabs>
  int64_t take(const Slot& slot, int p, uint64_t tag, const RangeFn* fn, int64_t base, int64_t n,
               Grabs& grabs, bool fresh = false) const {
    const uint64_t end = uint64_t(share_of(base, n, p));
    const int64_t start = base + offset_of(base, p);
    std::atomic<uint64_t>& word = slot.ranges[p].word;
    int64_t ran = 0;
    // fn is only read once a grab succeeded: until its pieces are run, the
    // run cannot end. The share's indices rise with `first`, so once one is
    // past the limit the rest of the share is taken at once, without a call.
    bool past_limit = false;
    uint64_t w = fresh ? tag << kIndexBits : word.load(std::memory_order_relaxed);
    int64_t size = 0;  // of the next grab; 0 until asked for
    for (;;) {
      if ((w >> kIndexBits) != tag) return ran;  // a later run has the slot
      const uint64_t first = w & kIndexMask;
      if (first >= end) return ran;
      if (size == 0) size = grabs.next();
      const uint64_t last = past_limit ? end : std::min(end, first + uint64_t(size));
      if (!word.compare_exchange_weak(w, tag << kIndexBits | last, std::memory_order_relaxed)) continue;
      const int64_t at = start + int64_t(first) * parts_;
      past_limit = past_limit ||
                   (fn->limit != nullptr && at >= fn->limit->load(std::memory_order_relaxed));
      if (!past_limit) {
        grabs.starting();
        // Only a participant's first piece of the run is timed: a clock
        // read is not cheap on a virtual machine.
        const bool timed = !grabs.timed_one;
        const clock::time_point t0 = timed ? grabs.first_start() : clock::time_point();
        (*fn)(at, int64_t(last - first), parts_);
        grabs.timed_one = true;
        grabs.ran(int64_t(last - first), timed, timed ? ns_since(t0) : 0);
      }
      ran += int64_t(last - first);
      size = 0;
      w = word.load(std::memory_order_relaxed);
    }
  }

  // Participant `me`'s own share first, then whatever the others left.
  template <class Grabs>
  int64_t drain(const Slot& slot, int me, uint64_t tag, const RangeFn* fn, int64_t base,
                int64_t n, Grabs& grabs) const {
    int64_t ran = take(slot, me, tag, fn, base, n, grabs);
    for (int k = 1; k < parts_; ++k) ran += take(slot, (me + k) % parts_, tag, fn, base, n, grabs);
    return ran;
  }

  // Adds ran to participant me's count of the slot's run. A caller asleep on
  // the slot is woken; a stale wake of a later run of the slot only makes
  // its caller look again.
  static void count_ran(Slot& slot, int me, int64_t ran) {
    if (ran <= 0) return;
    slot.done[me].word.fetch_add(uint64_t(ran), std::memory_order_seq_cst);
    if (slot.wake.load(std::memory_order_seq_cst) != 0 &&
        slot.wake.exchange(0, std::memory_order_seq_cst) != 0)
      futex_wake(&slot.wake, 1);
  }

  // Joins every live run. Each step of joining one is a line that another
  // thread wrote last (about a quarter of a microsecond each on a virtual
  // machine): the share's word, which the first grab exchanges, is asked
  // for beside the slot's fields, and the run's function beside the grab.
  // (A prefetch of memory that a finished run left is harmless.)
  void visit(int w) {
    const int me = w + 1;
    for (uint64_t live = live_.load(std::memory_order_acquire); live != 0; live &= live - 1) {
      const int s = __builtin_ctzll(live);
      Slot& slot = slots_[s];
      prefetch_for_write(&lines_[size_t(s) * size_t(parts_) * 2 + size_t(me)], prefetchw_);
      const uint64_t seq = slot.seq.load(std::memory_order_acquire);
      if (seq & 1) continue;  // being filled: its run announces itself
      const auto* fn = slot.fn.load(std::memory_order_relaxed);
      __builtin_prefetch(fn);
      const int64_t base = slot.base.load(std::memory_order_relaxed);
      const int64_t n = slot.n.load(std::memory_order_relaxed);
      const int64_t grain = slot.grain.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot.seq.load(std::memory_order_relaxed) != seq) continue;
      const uint64_t tag = (seq / 2) & kTagMask;
      WorkerGrabs grabs(*this, slot, me, n, grain);
      // Only this worker writes its count, and only for pieces of the run it
      // read, which cannot end before the count says so. The count of its
      // own share goes out before it looks at the others': the run may end
      // on it, while that look reads a line of every other participant.
      // (Once every index is counted no grab of the run can succeed, and a
      // later run of the slot has another tag.)
      const int64_t own = take(slot, me, tag, fn, base, n, grabs, true);
      grabs.leave();
      count_ran(slot, me, own);
      int64_t more = 0;
      for (int k = 1; k < parts_; ++k)
        more += take(slot, (me + k) % parts_, tag, fn, base, n, grabs);
      grabs.leave();
      count_ran(slot, me, more);
    }
  }

  void work(int w) {
    // A new thread starts with its creator's modes.
    _mm_setcsr((_mm_getcsr() & ~kMxcsrControl) | kMxcsrDefault);
    for (;;) {
      const uint32_t seen = epoch_.load(std::memory_order_seq_cst);
      visit(w);
      // Launches often come back to back: watch for the next run for a short
      // while before sleeping, which saves a wake-up on each of them.
      // Pausing on the processor of the thread that starts runs would keep
      // it from starting them.
      const int cpu = this_cpu();
      if (spin_until([&] { return epoch_.load(std::memory_order_acquire) != seen; },
                     [&] { return publisher_cpu_.load(std::memory_order_relaxed) == cpu; }))
        continue;
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (epoch_.load(std::memory_order_seq_cst) == seen) futex_wait(&epoch_, seen);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  const int workers_;
  const int parts_;
  const bool prefetchw_ = has_prefetchw();
  Slot slots_[kSlots];
  std::unique_ptr<Line[]> lines_;  // per slot: parts_ range words, then parts_ counts
  alignas(64) std::atomic<uint64_t> claimed_{0};  // slots handed to callers
  // The live slots beside the word the workers watch: a worker that sees a
  // new run finds its slot in the same transfer.
  alignas(64) std::atomic<uint64_t> live_{0};  // slots whose run workers may join
  std::atomic<uint32_t> epoch_{0};             // counts runs; the sleepers' futex word
  alignas(64) std::atomic<int> sleepers_{0};
  alignas(64) std::atomic<int> publisher_cpu_{-1};  // where the last run was started
};

Pool& pool() {
  static Pool* p = new Pool(settings().hw_threads);  // workers live to process exit
  return *p;
}

constexpr size_t kParallelCopyBytes = size_t(4) << 20;
constexpr size_t kCopyChunk = size_t(1) << 20;

}  // namespace

void parallel_ranges(int64_t n, const RangeFn& fn) { pool().run(n, fn); }

void parallel_run(int64_t n, const std::function<void(int64_t)>& fn) {
  const auto each = [&](int64_t first, int64_t count, int64_t stride) {
    for (int64_t k = 0; k < count; ++k) fn(first + k * stride);
  };
  pool().run(n, range_fn(each));
}

void copy_bytes(void* dst, const void* src, size_t bytes) {
  if (bytes < kParallelCopyBytes) {
    std::memcpy(dst, src, bytes);
    return;
  }
  const int64_t chunks = int64_t((bytes + kCopyChunk - 1) / kCopyChunk);
  parallel_run(chunks, [&](int64_t c) {
    const size_t at = size_t(c) * kCopyChunk;
    std::memcpy(static_cast<char*>(dst) + at, static_cast<const char*>(src) + at,
                std::min(kCopyChunk, bytes - at));
  });
}

void fill_bytes(void* dst, int value, size_t bytes) {
  if (bytes < kParallelCopyBytes) {
    std::memset(dst, value, bytes);
    return;
  }
  const int64_t chunks = int64_t((bytes + kCopyChunk - 1) / kCopyChunk);
  parallel_run(chunks, [&](int64_t c) {
    const size_t at = size_t(c) * kCopyChunk;
    std::memset(static_cast<char*>(dst) + at, value, std::min(kCopyChunk, bytes - at));
  });
}

}  // namespace ryx::rt

namespace ryx {
void parallel_for(int64_t n, const std::function<void(int64_t)>& fn) { rt::parallel_run(n, fn); }
}  // namespace ryx

extern "C" int ryx_hw_threads(void) { return ryx::rt::settings().hw_threads; }
