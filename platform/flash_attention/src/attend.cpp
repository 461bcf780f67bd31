// Runs an attention problem over the runtime's threads with the kernels the
// processor supports best.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "kernel_sets.h"
#include "problem.h"
#include "ryx/cpu_level.h"
#include "ryx/stream.h"

namespace quarn::ryx::ryfa::detail {
namespace {

// Chooses a kernel set from the processor's abilities and the problem's element types, and runs
// prefill tasks with it. The processor is probed once and the four selection functions share the
// answer. The choose functions return one set, trying bfloat16 first and falling back through v4
// and v3 to base; the usable functions list base first and append what else fits. attend splits
// the sequences by the given set's tile sizes and gathers results through atomics.
struct Processor {
  bool v3, v4, bf16;
};

// The static is initialised once even when several threads arrive together; later calls just read
// it.
const Processor& processor() {
  static const Processor p = [] {
    __builtin_cpu_init();
    const bool v4 = ::ryx::cpu::runs_v4();
    // bf16 can be true only together with v4, so the selection functions need not test both.
    return Processor{::ryx::cpu::runs_v3() != 0, v4,
                     v4 && __builtin_cpu_supports("avx512bf16")};
  }();
  return p;
}

bool bf16_scores(const Problem& p) {
  return p.q_type == Elem::BF16 && p.k.type == Elem::BF16 && p.k.quant == Quant::None;
}

}  // namespace

const KernelSet& choose_kernels(const Problem& p) {
  const Processor& cpu = processor();
  if (cpu.bf16 && bf16_scores(p)) {
    if (p.low_precision_values && p.v.type == Elem::BF16) return isa_bf16::prefill_bf16;
    // Values of another type, or a problem without low_precision_values, still get bfloat16
    // scores.
    return isa_bf16::prefill_bf16_keys;
  }
  if (cpu.v4) return isa_v4::prefill_f32;
  if (cpu.v3) return isa_v3::prefill_f32;
  return isa_base::prefill_f32;
}

std::vector<const KernelSet*> usable_kernels(const Problem& p) {
  const Processor& cpu = processor();
  std::vector<const KernelSet*> sets{&isa_base::prefill_f32};
  if (cpu.v3) sets.push_back(&isa_v3::prefill_f32);
  if (cpu.v4) sets.push_back(&isa_v4::prefill_f32);
  if (cpu.bf16 && bf16_scores(p)) {
    sets.push_back(&isa_bf16::prefill_bf16_keys);
    // low_precision_values is not asked here, unlike in choose_kernels, so the list can hold a set
    // that the choice would pass over.
    if (p.v.type == Elem::BF16) sets.push_back(&isa_bf16::prefill_bf16);
  }
  return sets;
}

namespace {

bool bf16_decode_scores(const DecodeProblem& p) {
  for (int i = 0; i < p.parts; ++i)
    if (p.q[i].type != Elem::BF16 || p.k[i].type != Elem::BF16) return false;
  return p.k_quant == Quant::None;
}

bool bf16_decode_values(const DecodeProblem& p) {
  return p.low_precision_values && p.v.type == Elem::BF16 && p.v_tile == 0;
}

}  // namespace

const DecodeKernels& choose_decode_kernels(const DecodeProblem& p) {
  const Processor& cpu = processor();
  if (cpu.bf16 && bf16_decode_scores(p))
    return bf16_decode_values(p) ? isa_bf16::decode_bf16 : isa_bf16::decode_bf16_keys;
  if (cpu.v4) return isa_v4::decode_f32;
  if (cpu.v3) return isa_v3::decode_f32;
  return isa_base::decode_f32;
}

std::vector<const DecodeKernels*> usable_decode_kernels(const DecodeProblem& p) {
  const Processor& cpu = processor();
  std::vector<const DecodeKernels*> sets{&isa_base::decode_f32};
  if (cpu.v3) sets.push_back(&isa_v3::decode_f32);
  if (cpu.v4) sets.push_back(&isa_v4::decode_f32);
  if (cpu.bf16 && bf16_decode_scores(p)) {
    sets.push_back(&isa_bf16::decode_bf16_keys);
    if (bf16_decode_values(p)) sets.push_back(&isa_bf16::decode_bf16);
  }
  return sets;
}

int attend(const Problem& p, const std::vector<Sequence>& seqs, const KernelSet& kernels,
           float* o_max) {
  const int tile_q = p.heads == p.kv_heads ? kernels.tile_q : kernels.tile_q_grouped;
  const std::vector<Task> tasks = split_tasks(seqs, p.kv_heads, p.causal, tile_q, kernels.tile_k);
  std::atomic<uint32_t> big{0};
  std::atomic<int> failed{0};
  // One index per task: the pool deals them out and lets idle threads take
  // over a slow one's. (An index that drained a shared task counter itself
  // would leave the whole run to the caller, which starts a run alone.)
  ::ryx::parallel_for(int64_t(tasks.size()), [&](int64_t i) {
    const Task& t = tasks[size_t(i)];
    // A failing task sets the flag and does not stop the others.
    if (kernels.run_task(p, seqs[size_t(t.seq)], t, o_max ? &big : nullptr) != 0)
      failed.store(1, std::memory_order_relaxed);
  });
  if (o_max != nullptr) {
    const uint32_t bits = big.load();
    // big holds a float's bit pattern, so the bits are copied, not converted; its starting 0 reads
    // as 0.0f.
    std::memcpy(o_max, &bits, 4);
  }
  return failed.load() ? 1 : 0;
}

}  // namespace quarn::ryx::ryfa::detail
