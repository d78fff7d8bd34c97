#pragma once

// Random (version 4) UUIDs; the randomness is injectable for tests. The
// default source is thread-safe; an injected one must be too if shared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sylvane::runtime {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` with random bytes. A source that cannot deliver raises
  // Panic: there is no sound way on without randomness.
  virtual void Fill(std::span<std::uint8_t> out) = 0;
};

// The OS's cryptographic generator.
std::shared_ptr<RandomSource> SystemRandom();

class Uuid {
 public:
  Uuid() = default;  // all zero
  explicit Uuid(const std::array<std::uint8_t, 16>& b) : bytes_(b) {}

  static Uuid NewV4();
  static Uuid NewV4(RandomSource& rnd);
  // Accepts the 36-character 8-4-4-4-12 form, either case.
  static std::optional<Uuid> Parse(std::string_view text);

  // 8-4-4-4-12 lower-case hex.
  std::string ToString() const;
  int Version() const { return bytes_[6] >> 4; }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Shorthand for Uuid::NewV4().ToString().
std::string NewUuidString();

}  // namespace sylvane::runtime
