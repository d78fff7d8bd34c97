/*
 * Folds recorded points into running series held in hashed shards. A point's meter, instrument and
 * sorted attributes are written into one byte key; the key's hash picks the shard, and that
 * shard's lock covers lookup and update together. Collect copies the series out shard by shard.
 */
#include "sylvane/common/metric/aggregator.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <tuple>

namespace sylvane::metric {

const std::vector<double>& DefaultHistogramBounds() {
  static const std::vector<double> bounds = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

namespace {

void AppendValue(std::string& key, const AttrValue& v) {
  // The digit of the variant's alternative keeps types apart: without it the string "1" and the
  // integer 1 would add the same bytes.
  key.push_back(static_cast<char>('0' + v.index()));
  if (const auto* t = std::get_if<std::string>(&v)) {
    key.append(*t);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    key.push_back(*b ? '1' : '0');
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    char buf[24];
    key.append(buf, std::to_chars(buf, buf + sizeof buf, *i).ptr);
  } else {
    const double d = std::get<double>(v);
    key.append(reinterpret_cast<const char*>(&d), sizeof d);
  }
}

// Identity of a series: meter, instrument and the attribute set, in key
// order whatever order the caller used. `order` receives that order.
void SeriesKey(const PointView& p, std::vector<const Attribute*>& order, std::string& key) {
  order.clear();
  for (const auto& a : p.attributes) order.push_back(&a);
  // Sorts pointers, not the caller's attributes, which are const and stay where they are; the
  // pointers are good only while the point is.
  std::sort(order.begin(), order.end(), [](const Attribute* a, const Attribute* b) { return a->key < b->key; });
  key.clear();
  key.append(p.meter).push_back('\0');
  key.append(p.instrument).push_back('\0');
  for (const Attribute* a : order) {
    key.append(a->key).push_back('\x01');
    AppendValue(key, a->value);
    key.push_back('\0');
  }
}

}  // namespace

void CumulativeAggregator::Record(const DataPoint& p) {
  RecordView(PointView{p.meter, p.instrument, p.kind, p.unit, p.attributes, p.value, nullptr, p.time});
}

void CumulativeAggregator::RecordView(const PointView& p) {
  // Reused per thread: a point of a known series allocates nothing here.
  thread_local std::vector<const Attribute*> order;
  thread_local std::string key;
  SeriesKey(p, order, key);
  // Equal keys hash to the same shard, so one lock is enough, and points of series in other shards
  // don't wait for it.
  Shard& sh = shards_[std::hash<std::string>{}(key) % shards_.size()];
  std::lock_guard g(sh.mu);
  auto it = sh.series.find(key);
  const bool fresh = it == sh.series.end();
  if (fresh) it = sh.series.emplace(key, Series{}).first;
  Series& s = it->second;
  const bool is_double = std::holds_alternative<double>(p.value);
  const double dv = is_double ? std::get<double>(p.value) : static_cast<double>(std::get<std::int64_t>(p.value));
  // The first point fixes unit, kind and number type for the life of the series; only here is the
  // time read.
  if (fresh) {
    s.meter = p.meter;
    s.instrument = p.instrument;
    s.unit = p.unit;
    s.kind = p.kind;
    for (const Attribute* a : order) s.attributes.push_back(*a);
    s.is_double = is_double;
    s.start = p.Time();
    if (p.kind == InstrumentKind::kHistogram) s.buckets.assign(DefaultHistogramBounds().size() + 1, 0);
    // Starting from the first value matters: left at 0, min would stay 0 for a series of positive
    // values.
    s.min = s.max = dv;
  }
  if (p.kind == InstrumentKind::kHistogram) {
    // The search gives the first bound not below the value: 7500.5 gets index 14 (bound 10000),
    // while 20000 passes all 15 bounds and gets index 15, the extra bucket.
    const auto& b = DefaultHistogramBounds();
    // Upper bounds are inclusive: 5 falls in (0, 5].
    ++s.buckets[static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), dv) - b.begin())];
    ++s.count;
    s.dsum += dv;
    s.min = std::min(s.min, dv);
    s.max = std::max(s.max, dv);
  } else if (s.is_double) {
    s.dsum += dv;
  } else {
    s.isum += is_double ? static_cast<std::int64_t>(dv) : std::get<std::int64_t>(p.value);
  }
}

std::vector<Series> CumulativeAggregator::Collect() const {
  std::vector<Series> all;
  for (const auto& sh : shards_) {
    // One shard is locked at a time, so points recorded meanwhile may show in later shards and not
    // in earlier ones.
    std::lock_guard g(sh.mu);
    for (const auto& [k, s] : sh.series) all.push_back(s);
  }
  std::sort(all.begin(), all.end(), [](const Series& a, const Series& b) {
    return std::tie(a.meter, a.instrument) < std::tie(b.meter, b.instrument);
  });
  return all;
}

}  // namespace sylvane::metric
