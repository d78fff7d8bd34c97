#pragma once

// Inputs for the in-test fuzz loops of parsers in both halves: every seed as
// given, then random mutations of the seeds (bytes flipped, inserted, cut,
// repeated, and seeds spliced) from a fixed seed, so a failure repeats. The
// environment variable FUZZ_ITERATIONS sets the number of mutations (default
// 3000) for longer runs; FUZZ_SEED changes the random seed. Tests only.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace testsupport::fuzzinput {

inline std::size_t Iterations() {
  const char* v = std::getenv("FUZZ_ITERATIONS");
  return v != nullptr ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : 3000;
}

inline std::uint64_t RandomSeed() {
  const char* v = std::getenv("FUZZ_SEED");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 20261217;
}

// One mutation of `in`: a few edits chosen at random.
inline std::string Mutate(std::string in, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  static constexpr char kSpecial[] = {'\0', '\xff', '\x80', '\xc3', '%', '/', '.', '-',  ':', '+', '=', '"',
                                      '\\', '{',    '[',    '9',    '0', 'Z', ' ', '\n', '&', '|', '@', '?'};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t pos = in.empty() ? 0 : rng() % (in.size() + 1);
    switch (rng() % 7) {
      case 0:
        if (!in.empty() && pos < in.size()) in[pos] = static_cast<char>(rng());
        break;
      case 1:
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(pos), kSpecial[rng() % sizeof kSpecial]);
        break;
      case 2:
        if (!in.empty() && pos < in.size()) in.erase(pos, 1 + rng() % (in.size() - pos));
        break;
      case 3:
        in.resize(pos);
        break;
      case 4: {
        const std::string& other = seeds[rng() % seeds.size()];
        const std::size_t from = other.empty() ? 0 : rng() % other.size();
        in.insert(pos, other, from, rng() % 16);
        break;
      }
      case 5:
        if (!in.empty() && pos < in.size()) {
          const std::string piece = in.substr(pos, 1 + rng() % 8);
          for (int k = static_cast<int>(rng() % 64); k > 0; --k) in.insert(pos, piece);
        }
        break;
      default:
        if (!in.empty() && pos < in.size()) in[pos] = static_cast<char>(in[pos] ^ (1 << (rng() % 8)));
        break;
    }
  }
  return in;
}

// Calls `check` with every seed, then with Iterations() mutated inputs.
inline void ForEachInput(const std::vector<std::string>& seeds, const std::function<void(const std::string&)>& check) {
  for (const auto& s : seeds) check(s);
  std::mt19937_64 rng(RandomSeed());
  const std::size_t n = Iterations();
  for (std::size_t i = 0; i < n; ++i) check(Mutate(seeds[rng() % seeds.size()], seeds, rng));
}

}  // namespace testsupport::fuzzinput
