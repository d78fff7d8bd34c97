/*
 * Carries a value from an instrument to the readers of its provider. Meters and instruments hold
 * the provider's shared state, not the MeterProvider object, so they go on working after that
 * object is gone and notice readers added or removed later. Recording first tests a flag, then
 * walks an immutable list of readers, while changes to the list are made under a lock and
 * published as a new copy. A global slot holds the process's current provider.
 */
#include "sylvane/common/metric/meter.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "sylvane/common/runtime/global_slot.h"

namespace sylvane::metric {

namespace detail {

struct ProviderState {
  explicit ProviderState(std::shared_ptr<runtime::Clock> c) : clock(std::move(c)) {}

  void Emit(const std::string& meter, const std::string& instrument, InstrumentKind kind, const std::string& unit,
            const Attributes& attrs, std::variant<std::int64_t, double> v) const {
    // A snapshot, so recording threads neither lock nor copy the list.
    const auto rs = snapshot.load(std::memory_order_acquire);
    // Checked again although the caller tested has_readers: the last reader may have gone in
    // between.
    if (!rs || rs->empty()) return;
    // The view refers to the caller's strings and attributes, which works because the readers are
    // called before this returns.
    const PointView p{meter, instrument, kind, unit, attrs, v, clock.get()};
    for (const auto& r : *rs) r->RecordView(p);
  }
  // Under mu, after every change of readers.
  void Publish() {
    snapshot.store(std::make_shared<const std::vector<std::shared_ptr<MetricReader>>>(readers),
                   std::memory_order_release);
    // Stored after the snapshot, so a thread that reads true here also finds a list at least as
    // new as the one that set it.
    has_readers.store(!readers.empty(), std::memory_order_release);
  }

  std::shared_ptr<runtime::Clock> clock;
  std::atomic<bool> has_readers{false};
  mutable std::mutex mu;
  std::vector<std::shared_ptr<MetricReader>> readers;
  // A published list is never altered, and a thread that loaded it keeps its readers alive until
  // it is done.
  std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<MetricReader>>>> snapshot;
};

// Filled once by Meter::Make and then held as const, so copies of an instrument share it across
// threads without a lock.
struct InstrumentState {
  std::shared_ptr<ProviderState> provider;
  std::shared_ptr<const std::string> meter;
  std::string name;
  InstrumentKind kind;
  InstrumentOptions opts;

  void Emit(std::variant<std::int64_t, double> v, const Attributes& attrs) const {
    if (!provider || !provider->has_readers.load(std::memory_order_acquire)) return;
    provider->Emit(*meter, name, kind, opts.unit, attrs, v);
  }
};

}  // namespace detail

DataPoint PointView::Copy() const {
  DataPoint p;
  p.meter = meter;
  p.instrument = instrument;
  p.kind = kind;
  p.unit = unit;
  p.attributes = attributes;
  p.value = value;
  // The clock, if there is one, is read at this moment, so two copies of one view may differ in
  // time.
  p.time = Time();
  return p;
}

std::vector<DataPoint> RecordingReader::Points(std::string_view instrument) const {
  return points_.Where([instrument](const DataPoint& p) { return p.instrument == instrument; });
}

namespace detail {
// Only a hint: readers may change right after, and Emit tests the same flag itself.
bool InstrumentBase::Enabled() const {
  return s_ && s_->provider && s_->provider->has_readers.load(std::memory_order_acquire);
}
}  // namespace detail

void Int64Counter::Add(std::int64_t v, const Attributes& attrs) const {
  if (s_ && v >= 0) s_->Emit(v, attrs);
}

void Float64Counter::Add(double v, const Attributes& attrs) const {
  // NaN fails this comparison as well, so it is dropped along with negative values.
  if (s_ && v >= 0) s_->Emit(v, attrs);
}

void Int64UpDownCounter::Add(std::int64_t v, const Attributes& attrs) const {
  if (s_) s_->Emit(v, attrs);
}

void Int64Histogram::Record(std::int64_t v, const Attributes& attrs) const {
  if (s_) s_->Emit(v, attrs);
}

void Float64Histogram::Record(double v, const Attributes& attrs) const {
  if (s_) s_->Emit(v, attrs);
}

namespace {
// Gives Name something lasting to refer to when the meter was default-made and has no name.
const std::string& EmptyName() {
  static const std::string empty;
  return empty;
}
}  // namespace

const std::string& Meter::Name() const { return name_ ? *name_ : EmptyName(); }

// Being defined here, the template can be instantiated only in this file; a new instrument type
// needs its own New function below.
template <class I>
I Meter::Make(std::string name, InstrumentKind kind, InstrumentOptions opts) const {
  I inst;
  if (!provider_) return inst;
  auto s = std::make_shared<detail::InstrumentState>();
  s->provider = provider_;
  s->meter = name_;
  s->name = std::move(name);
  s->kind = kind;
  s->opts = std::move(opts);
  // InstrumentBase names Meter as a friend, which opens s_ to this line. From here on the state is
  // seen as const.
  static_cast<detail::InstrumentBase&>(inst).s_ = std::move(s);
  return inst;
}

Int64Counter Meter::NewInt64Counter(std::string name, InstrumentOptions opts) const {
  return Make<Int64Counter>(std::move(name), InstrumentKind::kCounter, std::move(opts));
}

Float64Counter Meter::NewFloat64Counter(std::string name, InstrumentOptions opts) const {
  return Make<Float64Counter>(std::move(name), InstrumentKind::kCounter, std::move(opts));
}

Int64UpDownCounter Meter::NewInt64UpDownCounter(std::string name, InstrumentOptions opts) const {
  return Make<Int64UpDownCounter>(std::move(name), InstrumentKind::kUpDownCounter, std::move(opts));
}

Int64Histogram Meter::NewInt64Histogram(std::string name, InstrumentOptions opts) const {
  return Make<Int64Histogram>(std::move(name), InstrumentKind::kHistogram, std::move(opts));
}

Float64Histogram Meter::NewFloat64Histogram(std::string name, InstrumentOptions opts) const {
  return Make<Float64Histogram>(std::move(name), InstrumentKind::kHistogram, std::move(opts));
}

MeterProvider::MeterProvider(std::shared_ptr<runtime::Clock> clock)
    : s_(std::make_shared<detail::ProviderState>(std::move(clock))) {}

MeterProvider::~MeterProvider() = default;

// Nothing is cached: two calls with one name give separate meters, whose points readers can match
// by name only.
Meter MeterProvider::GetMeter(std::string name) const {
  Meter m;
  m.provider_ = s_;
  m.name_ = std::make_shared<const std::string>(std::move(name));
  return m;
}

void MeterProvider::AddReader(std::shared_ptr<MetricReader> reader) {
  if (!reader) return;
  std::lock_guard l(s_->mu);
  // Duplicates are not filtered: a reader added twice gets every point twice, and one RemoveReader
  // takes out both entries.
  s_->readers.push_back(std::move(reader));
  s_->Publish();
}

// Matches by address. A recording already under way may still call the reader after this returns,
// as it works from the list it loaded earlier.
void MeterProvider::RemoveReader(const MetricReader* reader) {
  std::lock_guard l(s_->mu);
  std::erase_if(s_->readers, [reader](const auto& r) { return r.get() == reader; });
  s_->Publish();
}

namespace {
runtime::GlobalSlot<MeterProvider>& MeterProviderSlot() {
  // Never deleted, so code running during static destruction can still reach the slot.
  static auto* slot = new runtime::GlobalSlot<MeterProvider>();
  return *slot;
}
}  // namespace

std::shared_ptr<MeterProvider> GetMeterProvider() { return MeterProviderSlot().Get(); }

void SetMeterProvider(std::shared_ptr<MeterProvider> provider) { MeterProviderSlot().Set(std::move(provider)); }

std::uint64_t MeterProviderVersion() { return MeterProviderSlot().Version(); }

// The meter stays with the provider current at this call; a later SetMeterProvider does not move
// it.
Meter GetMeter(std::string name) { return GetMeterProvider()->GetMeter(std::move(name)); }

}  // namespace sylvane::metric
