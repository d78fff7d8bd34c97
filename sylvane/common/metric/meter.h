#pragma once

// A minimal in-process meter API: a process-wide MeterProvider hands out
// named Meters, which make Counter, UpDownCounter and Histogram instruments.
// Every recorded value goes, with its attributes, to the readers installed
// on the provider; with none installed recording is a single atomic load.
// Thread-safe throughout; readers must be thread-safe too.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sylvane/common/runtime/attribute.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/recorded_list.h"

namespace sylvane::metric {

using runtime::Attribute;
using runtime::Attributes;
using runtime::AttrValue;

enum class InstrumentKind { kCounter, kUpDownCounter, kHistogram };

struct InstrumentOptions {
  std::string description;
  std::string unit;
};

struct DataPoint {
  std::string meter;
  std::string instrument;
  InstrumentKind kind = InstrumentKind::kCounter;
  std::string unit;
  Attributes attributes;
  std::variant<std::int64_t, double> value;
  runtime::SysTime time;
};

// A point as the recording thread has it, nothing copied: valid for the
// call only.
struct PointView {
  const std::string& meter;
  const std::string& instrument;
  InstrumentKind kind;
  const std::string& unit;
  const Attributes& attributes;
  std::variant<std::int64_t, double> value;
  // Read when asked: most points of a known series never need it.
  const runtime::Clock* clock = nullptr;
  runtime::SysTime time{};  // when there is no clock
  runtime::SysTime Time() const { return clock != nullptr ? clock->Now() : time; }
  DataPoint Copy() const;
};

class MetricReader {
 public:
  virtual ~MetricReader() = default;
  // Called on the recording thread for every value; must be thread-safe.
  virtual void Record(const DataPoint& p) = 0;
  // What recording calls. A reader that keeps only what it aggregates takes
  // the point from here without the copy into a DataPoint.
  virtual void RecordView(const PointView& p) { Record(p.Copy()); }
};

// Keeps every point, for tests.
class RecordingReader final : public MetricReader {
 public:
  void Record(const DataPoint& p) override { points_.Add(p); }
  std::vector<DataPoint> Points() const { return points_.All(); }
  std::vector<DataPoint> Points(std::string_view instrument) const;
  void Clear() { points_.Clear(); }

 private:
  runtime::RecordedList<DataPoint> points_;
};

class Meter;

namespace detail {
struct InstrumentState;
struct ProviderState;

// The instruments share one state shape; a default-made one records nothing.
class InstrumentBase {
 public:
  // False while nothing would record (no provider readers): lets a caller
  // skip building attributes.
  bool Enabled() const;

 protected:
  friend class sylvane::metric::Meter;
  std::shared_ptr<const InstrumentState> s_;
};
}  // namespace detail

class Int64Counter : public detail::InstrumentBase {
 public:
  Int64Counter() = default;  // records nothing
  // Negative values are dropped: a counter only grows.
  void Add(std::int64_t v, const Attributes& attrs = {}) const;
};

class Float64Counter : public detail::InstrumentBase {
 public:
  Float64Counter() = default;
  void Add(double v, const Attributes& attrs = {}) const;
};

class Int64UpDownCounter : public detail::InstrumentBase {
 public:
  Int64UpDownCounter() = default;
  void Add(std::int64_t v, const Attributes& attrs = {}) const;
};

class Int64Histogram : public detail::InstrumentBase {
 public:
  Int64Histogram() = default;
  void Record(std::int64_t v, const Attributes& attrs = {}) const;
};

class Float64Histogram : public detail::InstrumentBase {
 public:
  Float64Histogram() = default;
  void Record(double v, const Attributes& attrs = {}) const;
};

class Meter {
 public:
  Meter() = default;  // makes instruments that record nothing
  const std::string& Name() const;

  Int64Counter NewInt64Counter(std::string name, InstrumentOptions opts = {}) const;
  Float64Counter NewFloat64Counter(std::string name, InstrumentOptions opts = {}) const;
  Int64UpDownCounter NewInt64UpDownCounter(std::string name, InstrumentOptions opts = {}) const;
  Int64Histogram NewInt64Histogram(std::string name, InstrumentOptions opts = {}) const;
  Float64Histogram NewFloat64Histogram(std::string name, InstrumentOptions opts = {}) const;

 private:
  friend class MeterProvider;
  template <class I>
  I Make(std::string name, InstrumentKind kind, InstrumentOptions opts) const;
  std::shared_ptr<detail::ProviderState> provider_;
  std::shared_ptr<const std::string> name_;
};

class MeterProvider {
 public:
  explicit MeterProvider(std::shared_ptr<runtime::Clock> clock = runtime::SystemClock());
  ~MeterProvider();

  Meter GetMeter(std::string name) const;
  void AddReader(std::shared_ptr<MetricReader> reader);
  void RemoveReader(const MetricReader* reader);

 private:
  std::shared_ptr<detail::ProviderState> s_;
};

// The process-wide provider (one without readers until set).
std::shared_ptr<MeterProvider> GetMeterProvider();
void SetMeterProvider(std::shared_ptr<MeterProvider> provider);
// Changes whenever SetMeterProvider runs: instruments made under one
// version may be kept and reused until it changes.
std::uint64_t MeterProviderVersion();
// Shorthand: GetMeterProvider()->GetMeter(name).
Meter GetMeter(std::string name);

}  // namespace sylvane::metric
