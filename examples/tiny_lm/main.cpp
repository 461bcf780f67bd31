// tiny_lm: a small decoder-only language model served through the block
// library's transformer layers on the simulated RYX3 device, with the same
// run on a CPU context as its reference.
//
//   tiny_lm --make-weights FILE [--seed N] [model sizes]
//   tiny_lm [--weights FILE] [--prompts N | --prompt "3 17 5" ...] [--steps N]
//           [--sample [--temperature T] [--top-k K] [--sample-seed S]]
//           [--layers paged|dense] [--ranks N] [--dump DIR] [--no-check]
//
// Exit status: 0 the device agrees with the CPU reference, 1 it does not,
// 2 bad arguments or a model file that is refused, 3 a failure while running.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "npy.h"
#include "ryx/runtime.h"
#include "ryxapi/context.h"
#include "ryxcl/ryxcl.h"
#include "sampling.h"
#include "src/wrapper/cpu_only/cpu_ops.h"
#include "tlm_file.h"
#include "weights.h"

namespace {

using namespace tiny_lm;

// A type of its own so that main can tell bad input, status 2, from a failure while running,
// status 3.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Defaults describe a serving run. A nonempty make_weights switches to writing a model instead,
// and seed and dims matter only there: serving takes both from the model file.
struct Options {
  std::string make_weights;
  std::string weights = "tiny_lm.tlm";
  uint32_t seed = 1;
  ModelDims dims;
  int prompts = 4;
  // If any prompt is given, these replace the random ones and the prompts count is ignored.
  std::vector<std::vector<int>> given;  // --prompt
  int steps = 32;
  SamplingOptions sampling;
  LayerKind kind = LayerKind::kPaged;
  int ranks = 1;
  std::string dump;
  bool check = true;
};

const char kUsage[] =
    "usage: tiny_lm --make-weights FILE [--seed N] [--n-layers N] [--hidden N] [--heads N]\n"
    "               [--kv-heads N] [--head-dim N] [--ffn N] [--vocab N] [--max-positions N]\n"
    "       tiny_lm [--weights FILE] [--prompts N | --prompt \"IDS\" ...] [--steps N]\n"
    "               [--sample [--temperature T] [--top-k K] [--sample-seed S]]\n"
    "               [--layers paged|dense] [--ranks N] [--dump DIR] [--no-check]\n";

// Accepts a text only if all of it is a number in [lo, hi]: "12x" fails because end stops at the
// x, and an empty text because end never moves. errno is cleared first, since strtol sets it on
// overflow but does not reset it.
long number(const std::string& flag, const char* text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
    throw UsageError(flag + " takes a whole number from " + std::to_string(lo) + " to " +
                     std::to_string(hi) + ", not \"" + text + "\"");
  return v;
}

// Overflow comes back as infinity and is refused by isfinite; writing the test as !(v > 0) also
// refuses NaN along with zero and negatives.
float real(const std::string& flag, const char* text) {
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  if (end == text || *end != '\0' || !(v > 0) || !std::isfinite(v))
    throw UsageError(flag + " takes a positive number, not \"" + text + "\"");
  return v;
}

// "3 17 5" becomes {3, 17, 5}. The vocabulary is not known before the model file is read, so the
// upper bound here is just wide, and serve checks the ids again.
std::vector<int> token_list(const char* text) {
  std::istringstream in(text);
  std::vector<int> ids;
  std::string word;
  while (in >> word) ids.push_back(int(number("--prompt", word.c_str(), 0, 1 << 30)));
  if (ids.empty()) throw UsageError("--prompt takes at least one token id");
  return ids;
}

// Reads the arguments left to right: a repeated flag overrides its earlier value, except --prompt,
// which adds one more sequence each time.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value, so the loop does not read it as a flag of its own.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    auto u32 = [&](long lo, long hi) { return uint32_t(number(a, value(), lo, hi)); };
    if (a == "--make-weights") o.make_weights = value();
    else if (a == "--weights") o.weights = value();
    else if (a == "--seed") o.seed = uint32_t(number(a, value(), 0, 4294967295L));
    else if (a == "--n-layers") o.dims.layers = u32(0, 256);
    else if (a == "--hidden") o.dims.hidden = u32(1, 65536);
    else if (a == "--heads") o.dims.heads = u32(1, 1024);
    else if (a == "--kv-heads") o.dims.kv_heads = u32(1, 1024);
    else if (a == "--head-dim") o.dims.head_dim = u32(2, 1024);
    else if (a == "--ffn") o.dims.ffn = u32(1, 1 << 20);
    else if (a == "--vocab") o.dims.vocab = u32(2, 1 << 20);
    else if (a == "--max-positions") o.dims.max_positions = u32(1, 1 << 16);
    else if (a == "--prompts") o.prompts = int(number(a, value(), 1, 512));
    else if (a == "--prompt") o.given.push_back(token_list(value()));
    else if (a == "--steps") o.steps = int(number(a, value(), 1, 1 << 16));
    else if (a == "--sample") o.sampling.sample = true;
    else if (a == "--temperature") o.sampling.temperature = real(a, value());
    else if (a == "--top-k") o.sampling.top_k = int(number(a, value(), 0, 1 << 20));
    else if (a == "--sample-seed") o.sampling.seed = uint32_t(number(a, value(), 0, 4294967295L));
    else if (a == "--ranks") o.ranks = int(number(a, value(), 1, 64));
    else if (a == "--dump") o.dump = value();
    else if (a == "--no-check") o.check = false;
    else if (a == "--layers") {
      const std::string v = value();
      if (v == "paged") o.kind = LayerKind::kPaged;
      else if (v == "dense") o.kind = LayerKind::kDense;
      else throw UsageError("--layers takes paged or dense, not \"" + v + "\"");
    } else if (a == "--help" || a == "-h") {
      // Leaves at once with status 0; arguments after it are not looked at, though a bad one
      // before it has already been refused.
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      throw UsageError("unknown argument \"" + a + "\"");
    }
  }
  return o;
}

// The default prompts: lengths 7, 19, 33 and 64 in turn, token ids from
// Philox4x32-10 under the model's seed.
std::vector<std::vector<int>> random_prompts(int n, uint32_t seed, uint32_t vocab) {
  static const int kLengths[] = {7, 19, 33, 64};
  std::vector<std::vector<int>> p(static_cast<size_t>(n));
  // Lengths repeat every four sequences, so sequence 4 has 7 tokens again. Each sequence starts
  // its own generator state from its index, so prompt s stays the same however many prompts are
  // asked for.
  for (int s = 0; s < n; ++s) {
    infer_ops::cpu_ops::curandStatePhilox4_32_10 st;
    infer_ops::cpu_ops::curand_init(seed, uint64_t(1) << 32 | uint64_t(s), 0, &st);
    for (int t = 0; t < kLengths[s % 4]; ++t)
      p[size_t(s)].push_back(int(infer_ops::cpu_ops::curand(&st) % vocab));
  }
  return p;
}

std::unique_ptr<api::Context> make_context(api::DeviceType type) {
  auto ctx = std::make_unique<api::Context>(type);
  // A CPU run reproduces the device's numerics.
  if (type == api::CPU) ctx->_dev.type_compared_to_cpu = api::RYX3;
  return ctx;
}

// Entry 0 of logits comes from the prefill and entry k from decoding step k, so there is one more
// of them than there are decode results.
struct Run {
  std::vector<std::vector<float>> logits;  // per step: [sequences][vocab]
  std::vector<std::vector<int>> tokens;    // per sequence: the new tokens
  StepResult prefill;
  std::vector<StepResult> decode;
};

// Gives 0 for a zero whole, which happens when all reference logits, and with them the tolerance,
// are 0.
double percent_of(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

// Generates on the device first, then replays the same tokens through a CPU engine and compares
// the logits. All ranks go through the device run, but only rank 0 prints. Returns 0 or 1 for the
// verdict and throws UsageError if a prompt does not suit the model.
int serve(const Options& o, const ModelFile& model, RYXCLContext_t world, int rank) {
  const ModelDims& d = model.dims;
  const bool root = rank == 0;
  // Random prompts depend on the model's seed, so all ranks reading the same file build the same
  // batch.
  const std::vector<std::vector<int>> prompts =
      o.given.empty() ? random_prompts(o.prompts, model.seed, d.vocab) : o.given;
  const int batch = int(prompts.size());
  EngineConfig cfg;
  cfg.kind = o.kind;
  cfg.comm = world;
  cfg.rank = rank;
  cfg.ranks = o.ranks;
  for (const auto& p : prompts) {
    // The engine uses ids as row numbers in its embedding table without checking them, so they
    // have to be checked here.
    for (int id : p)
      if (id < 0 || uint32_t(id) >= d.vocab)
        throw UsageError("token id " + std::to_string(id) + " is outside the vocabulary of " +
                         std::to_string(d.vocab));
    if (p.size() + size_t(o.steps) > d.max_positions)
      throw UsageError("a prompt of " + std::to_string(p.size()) + " tokens and " +
                       std::to_string(o.steps) + " new ones exceed the model's " +
                       std::to_string(d.max_positions) + " positions");
    // Reserves room for all new tokens, although the last one is never fed back: a prompt of 7
    // with 32 steps reserves 39 positions and caches 38.
    cfg.max_lengths.push_back(int(p.size()) + o.steps);
  }
  const int64_t prompt_tokens = [&] {
    int64_t n = 0;
    for (const auto& p : prompts) n += int64_t(p.size());
    return n;
  }();

  if (root) {
    std::printf("tiny_lm: %u layers, hidden %u, %u heads (%u kv heads) of %u, FFN %u, vocab %u, "
                "%u positions\n",
                d.layers, d.hidden, d.heads, d.kv_heads, d.head_dim, d.ffn, d.vocab,
                d.max_positions);
    std::printf("weights %s (seed %u); %s layers on %d rank%s; %s\n", o.weights.c_str(),
                model.seed, o.kind == LayerKind::kPaged ? "paged-attention" : "dense",
                o.ranks, o.ranks > 1 ? "s" : "",
                o.sampling.sample ? "sampling" : "greedy");
  }

  // The device run.
  auto dev = make_context(api::RYX3);
  // Declared outside the block below, because the results are needed after the device engine and
  // its memory are gone.
  Run run;
  run.tokens.resize(size_t(batch));
  {
    Engine engine(*dev, model, cfg);
    std::vector<Sampler> samplers;
    for (int s = 0; s < batch; ++s) samplers.emplace_back(o.sampling, uint64_t(s));
    // Stores a step's logits, picks one token per sequence and returns the picks, which are the
    // input of the next decoding step.
    auto take = [&](const StepResult& r) {
      run.logits.push_back(r.logits);
      std::vector<int> next(static_cast<size_t>(batch));
      for (int s = 0; s < batch; ++s) {
        // Row s of the flat logits starts at s * vocab.
        next[size_t(s)] = samplers[size_t(s)].next(&r.logits[size_t(s) * d.vocab], int(d.vocab));
        run.tokens[size_t(s)].push_back(next[size_t(s)]);
      }
      return next;
    };
    run.prefill = engine.prefill(prompts, true);
    std::vector<int> next = take(run.prefill);
    const bool tty = root && isatty(STDOUT_FILENO);
    // Starts at 1 because the prefill has already produced the first new token: 32 steps mean 31
    // decode calls, and 1 step means none.
    for (int step = 1; step < o.steps; ++step) {
      run.decode.push_back(engine.decode(next, true));
      next = take(run.decode.back());
      // A terminal gets one line that is rewritten at every step. Other output gets a line at
      // every eighth step and at the last: 8, 16, 24 and 31 for 32 steps.
      if (root && (tty || step % 8 == 0 || step + 1 == o.steps)) {
        std::printf(tty ? "\rdecoding: step %d of %d" : "decoding: step %d of %d\n", step,
                    o.steps - 1);
        std::fflush(stdout);
      }
    }
    if (tty) std::printf("\n");
    if (root)
      std::printf("cache: %d blocks of %d tokens, handed out from a shuffled free list\n",
                  engine.cache_blocks(), kBlockSize);
  }

  if (root) {
    for (int s = 0; s < batch; ++s) {
      std::printf("seq %d: prompt %zu tokens, generated:", s, prompts[size_t(s)].size());
      for (int t : run.tokens[size_t(s)]) std::printf(" %d", t);
      std::printf("\n");
    }
    double decode_s = 0, decode_alone = 0, worst = 0;
    // The overall ratio divides the summed times, while worst keeps the largest ratio of a single
    // step.
    for (const StepResult& r : run.decode) {
      decode_s += r.seconds;
      decode_alone += r.alone_seconds;
      if (r.alone_seconds > 0) worst = std::max(worst, r.seconds / r.alone_seconds);
    }
    std::printf("device: prefill %lld tokens in %.2f ms (%.0f tokens/s); decode %zu steps x %d "
                "in %.2f ms (%.0f tokens/s)\n",
                (long long)prompt_tokens, run.prefill.seconds * 1e3,
                prompt_tokens / run.prefill.seconds, run.decode.size(), batch, decode_s * 1e3,
                decode_s > 0 ? double(run.decode.size()) * batch / decode_s : 0.0);
    // The ratios are only reported; the exit status does not depend on the bar.
    std::printf("step time / its library calls timed alone: prefill %.3f, decode %.3f overall, "
                "%.3f at worst (bar 1.10)\n",
                run.prefill.seconds / run.prefill.alone_seconds,
                decode_alone > 0 ? decode_s / decode_alone : 0.0, worst);
  }

  if (root && !o.dump.empty()) {
    // The result is not looked at, so a directory that already exists is simply used.
    mkdir(o.dump.c_str(), 0755);
    // Prompts differ in length and are stored end to end, so a reader needs the lengths to split
    // them. Generated ids form a full matrix, since every sequence gets the same number of steps.
    std::vector<int32_t> lens, packed, gen;
    for (int s = 0; s < batch; ++s) {
      lens.push_back(int32_t(prompts[size_t(s)].size()));
      packed.insert(packed.end(), prompts[size_t(s)].begin(), prompts[size_t(s)].end());
      gen.insert(gen.end(), run.tokens[size_t(s)].begin(), run.tokens[size_t(s)].end());
    }
    std::vector<float> all;
    for (const auto& l : run.logits) all.insert(all.end(), l.begin(), l.end());
    write_npy(o.dump + "/prompt_lengths.npy", lens, {size_t(batch)});
    write_npy(o.dump + "/prompts.npy", packed, {packed.size()});
    write_npy(o.dump + "/generated.npy", gen, {size_t(batch), size_t(o.steps)});
    write_npy(o.dump + "/logits.npy", all, {run.logits.size(), size_t(batch), size_t(d.vocab)});
    std::printf("dumped ids and logits to %s\n", o.dump.c_str());
  }

  // Runs on several ranks stop here with status 0 and no verdict. Past this point there is one
  // process, so the prints need no rank test.
  if (!o.check || o.ranks > 1) {
    if (root && o.ranks > 1) std::printf("CPU comparison skipped: the one-rank run is the reference\n");
    return 0;
  }

  // The CPU reference, fed the device's tokens.
  auto cpu = make_context(api::CPU);
  cfg.comm = nullptr;
  // Same configuration as the device engine, including the cache seed and lengths, so the two
  // differ in their context.
  Engine ref(*cpu, model, cfg);
  std::vector<std::vector<float>> ref_logits;
  ref_logits.push_back(ref.prefill(prompts, false).logits);
  for (int step = 1; step < o.steps; ++step) {
    std::vector<int> fed(static_cast<size_t>(batch));
    // Feeds the token the device chose after the previous step, not the reference's own choice.
    // One differing pick therefore does not send the two runs down different texts, and logits
    // stay comparable step by step.
    for (int s = 0; s < batch; ++s) fed[size_t(s)] = run.tokens[size_t(s)][size_t(step - 1)];
    ref_logits.push_back(ref.decode(fed, false).logits);
  }
  // Both maxima run over all steps, sequences and vocabulary entries, so one tolerance holds for
  // the whole run.
  double max_ref = 0, max_diff = 0;
  for (size_t st = 0; st < ref_logits.size(); ++st)
    for (size_t i = 0; i < ref_logits[st].size(); ++i) {
      max_ref = std::max(max_ref, double(std::fabs(ref_logits[st][i])));
      max_diff = std::max(max_diff, double(std::fabs(ref_logits[st][i] - run.logits[st][i])));
    }
  // Relative to the largest reference logit: if that is 20, differences up to 0.1 are accepted.
  const double tol = 5e-3 * max_ref;
  int first = -1, first_seq = -1;
  bool first_near_tie = false, bad_token = false;
  for (size_t st = 0; st < ref_logits.size(); ++st)
    for (int s = 0; s < batch; ++s) {
      const float* r = &ref_logits[st][size_t(s) * d.vocab];
      const float* v = &run.logits[st][size_t(s) * d.vocab];
      // Compares the greedy pick of both sides even when sampling was used, so the sampled tokens
      // play no part in the verdict.
      if (argmax(r, int(d.vocab)) == argmax(v, int(d.vocab))) continue;
      // With a tolerance of 0.1, reference logits of 5.00 and 4.96 at the top are a near-tie that
      // an accepted error can flip; 5.00 and 4.70 are not.
      const bool near_tie = top2_margin(r, int(d.vocab)) < tol;
      // Set for any step, not just the first difference, so a later clear mismatch still fails the
      // run although only the first one is printed.
      if (!near_tie) bad_token = true;
      if (first < 0) {
        first = int(st);
        first_seq = s;
        first_near_tie = near_tie;
      }
    }
  std::printf("CPU reference (teacher-forced on the device's tokens): max |logit difference| "
              "%.3g, tolerance %.3g (%.1f%% of it)\n",
              max_diff, tol, percent_of(max_diff, tol));
  if (first < 0)
    std::printf("greedy tokens: the same at every step\n");
  else
    std::printf("greedy tokens: first differ at step %d (sequence %d), %s\n", first, first_seq,
                first_near_tie ? "a near-tie (top-2 margin below the tolerance)"
                               : "NOT a near-tie");
  // Both conditions must hold: all logits within tolerance, and no differing pick outside a
  // near-tie.
  const bool agree = max_diff <= tol && !bad_token;
  std::printf("%s\n", agree ? "agreement: yes" : "agreement: NO");
  return agree ? 0 : 1;
}

}  // namespace

// Parses the arguments, then either writes a weight file and stops, or reads one and serves it.
// Each kind of failure is turned into its exit status here.
int main(int argc, char** argv) {
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tiny_lm: %s\n%s", e.what(), kUsage);
    return 2;
  }
  if (!o.make_weights.empty()) {
    const ModelDims& d = o.dims;
    // The attention heads together must span the hidden width, for example 8 heads of 16 for
    // hidden 128. Checked before any weights are made, and answered with status 2 like other bad
    // arguments.
    if (d.heads % d.kv_heads != 0 || d.hidden != d.heads * d.head_dim || d.head_dim % 2 != 0) {
      std::fprintf(stderr,
                   "tiny_lm: the sizes do not describe a model (hidden = heads x head_dim, "
                   "heads a multiple of kv heads, head_dim even)\n");
      return 2;
    }
    try {
      write_file(o.make_weights, make_weights(d, o.seed));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tiny_lm: %s\n", e.what());
      return 3;
    }
    std::printf("wrote %s (seed %u)\n", o.make_weights.c_str(), o.seed);
    return 0;
  }

  ModelFile model;
  try {
    model = read_file(o.weights);
  } catch (const FileError& e) {
    std::fprintf(stderr, "tiny_lm: %s: %s\n", o.weights.c_str(), e.what());
    return 2;
  }

  // Stays null on a single rank, which the engine takes to mean that there is no group to sum
  // over.
  RYXCLContext_t world = nullptr;
  int rank = 0;
  if (o.ranks > 1) {
    int size = 0;
    if (ryxcl_comm_init_world(&world) != 0 || ryxcl_comm_rank(world, &rank) != 0 ||
        ryxcl_comm_size(world, &size) != 0) {
      std::fprintf(stderr, "tiny_lm: cannot join the MPI world\n");
      return 3;
    }
    // The shards are cut by --ranks while the sums run over the started processes, so the two
    // numbers must be equal.
    if (size != o.ranks) {
      std::fprintf(stderr, "tiny_lm: --ranks %d, but %d processes were started\n", o.ranks, size);
      return 2;
    }
  }
  int status;
  // Exceptions are caught here so that the communicator is released on these paths too. UsageError
  // derives from std::exception and therefore has to be caught first.
  try {
    status = serve(o, model, world, rank);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tiny_lm: %s\n", e.what());
    status = 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tiny_lm: %s\n", e.what());
    status = 3;
  }
  // Comes after serve has returned, when the engines that were given this communicator have been
  // destroyed.
  if (world != nullptr) ryxcl_comm_destroy(world);
  return status;
}
