/*
 * Converts log messages to and from protocol buffer bytes by hand. Decoding runs one shared loop
 * per message: it reads a tag, hands the field to a callback of that message, and nested messages
 * are cut out as views and decoded the same way. Encoding walks the message twice, once to add up
 * sizes and once to write through a bare pointer, so a change to a field must be made in both the
 * size and the put function. Nothing is shared between calls, and a failed decode returns only an
 * error, never a partial message.
 */
#include "sylvane/sdk/tolk-client/model.h"

#include <cstring>
#include <string>

namespace sylvane::sdk::tolk {
namespace {

using clienterror::Result;

clienterror::Error ModelEof() { return clienterror::Plain("unexpected EOF"); }
clienterror::Error ModelOverflow() { return clienterror::Plain("proto: integer overflow"); }
clienterror::Error ModelNegative() { return clienterror::Plain("proto: negative length found during unmarshaling"); }

// A reader over one message's bytes.
struct ModelReader {
  // Only a view: the bytes must outlive the reader and the views it returns.
  std::string_view data;
  // Never moves past data.size(), so `data.size() - pos` cannot wrap. Code that advances it from
  // outside has to check the remaining length first.
  std::size_t pos = 0;

  bool AtEnd() const { return pos >= data.size(); }

  // Seven bits per byte, lowest group first; a set high bit means more follow. Bytes AC 02 give
  // 0x2C + (2 << 7) = 44 + 256 = 300.
  Result<std::uint64_t> Varint() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      // Ten bytes, shifts 0 to 63, are the most a value may take. This test precedes the end test,
      // so ten continuation bytes at the end of the data report overflow and not EOF.
      if (shift >= 64) return std::unexpected(ModelOverflow());
      if (pos >= data.size()) return std::unexpected(ModelEof());
      const auto b = static_cast<unsigned char>(data[pos++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  }

  Result<std::string_view> LengthDelimited() {
    SYLVANE_TRY(const std::uint64_t len, Varint());
    if (static_cast<std::int64_t>(len) < 0) return std::unexpected(ModelNegative());
    // Compares with what is left instead of computing pos + len, which could wrap for a huge
    // length.
    if (len > data.size() - pos) return std::unexpected(ModelEof());
    std::string_view out = data.substr(pos, len);
    pos += len;
    return out;
  }

  // Skips one field whose tag has been read; groups are skipped whole.
  clienterror::Error Skip(int wire_type, int depth = 0) {
    switch (wire_type) {
      case 0: {
        auto v = Varint();
        return v ? clienterror::Error() : v.error();
      }
      case 1:
      case 5: {
        const std::size_t n = wire_type == 1 ? 8 : 4;
        // Checked before moving, which keeps `pos` within the data.
        if (data.size() - pos < n) return ModelEof();
        pos += n;
        return {};
      }
      case 2: {
        auto v = LengthDelimited();
        return v ? clienterror::Error() : v.error();
      }
      case 3: {
        // Bounds the recursion, so a run of start-group tags cannot exhaust the stack. The
        // outermost group has depth 0, so 101 nested levels pass and the next one fails.
        if (depth > 100) return clienterror::Plain("proto: groups nested too deeply");
        for (;;) {
          SYLVANE_TRY(const std::uint64_t tag, Varint());
          const int wt = static_cast<int>(tag & 7);
          if (wt == 4) return {};
          if (auto err = Skip(wt, depth + 1)) return err;
        }
      }
      // ModelLoop and the group case above both deal with type 4 before calling, so this is only a
      // guard.
      case 4:
        return clienterror::Plain("proto: unexpected end of group");
      // The type is the low three bits of a tag, so only 6 and 7 get here.
      default:
        return clienterror::Plain("proto: illegal wireType " + std::to_string(wire_type));
    }
  }
};

clienterror::Error ModelWrongWire(int wt, const char* field) {
  return clienterror::Plain("proto: wrong wireType = " + std::to_string(wt) + " for field " + field);
}

clienterror::Error ModelRequired(const char* field) {
  return clienterror::Plain(std::string("proto: required field \"") + field + "\" not set");
}

// The shared loop: reads each tag, refuses end-group markers and illegal
// tags, hands known fields to `field` and keeps the others in `unknown`.
// `field` returns an error, or nullopt for a field number it does not know.
template <class FieldFn>
clienterror::Error ModelLoop(std::string_view data, const char* message, std::string& unknown, FieldFn field) {
  ModelReader r{data};
  while (!r.AtEnd()) {
    // Taken before the tag is read, so that an unknown field is later stored with its tag.
    const std::size_t start = r.pos;
    SYLVANE_TRY(const std::uint64_t tag, r.Varint());
    // Tag byte 0x0A is 10: field number 1, wire type 2.
    const auto number = static_cast<std::int32_t>(tag >> 3);
    const int wt = static_cast<int>(tag & 7);
    if (wt == 4) return clienterror::Plain(std::string("proto: ") + message + ": wiretype end group for non-group");
    // Catches field 0 and also numbers that turn negative in the 32-bit cast.
    if (number <= 0) {
      return clienterror::Plain(std::string("proto: ") + message + ": illegal tag " + std::to_string(number) +
                                " (wire type " + std::to_string(wt) + ")");
    }
    // Three outcomes: a set error stops the decode, an empty error means the field was consumed,
    // and nullopt means unknown. A callback must not move the reader before returning nullopt,
    // because Skip starts right behind the tag.
    std::optional<clienterror::Error> handled = field(number, wt, r);
    if (handled) {
      if (*handled) return *handled;
      continue;
    }
    if (auto err = r.Skip(wt)) return err;
    // Stores tag and value as raw bytes, in the order they arrived, so that encoding can write
    // them back unchanged.
    unknown.append(data.substr(start, r.pos - start));
  }
  return {};
}

// A length-delimited text field.
std::optional<clienterror::Error> ModelText(ModelReader& r, int wt, const char* name, std::string& out) {
  if (wt != 2) return ModelWrongWire(wt, name);
  auto v = r.LengthDelimited();
  if (!v) return v.error();
  // Assigns instead of appending, so when a field occurs twice the last one wins.
  out.assign(*v);
  // An empty error, not nullopt: with nullopt the loop would skip another field's worth of bytes.
  return clienterror::Error();
}

template <class Msg, class Decoder>
std::optional<clienterror::Error> ModelNested(ModelReader& r, int wt, const char* name, std::vector<Msg>& out,
                                              Decoder decode) {
  if (wt != 2) return ModelWrongWire(wt, name);
  auto v = r.LengthDelimited();
  if (!v) return v.error();
  // The decoder sees only the nested bytes, so it cannot read into the next field. Its error ends
  // the outer message too.
  auto m = decode(*v);
  if (!m) return m.error();
  out.push_back(std::move(*m));
  return clienterror::Error();
}

template <class Pair>
Result<Pair> ModelDecodePair(std::string_view data, const char* message) {
  Pair m;
  // Flags are needed because an empty text is a valid value: 0A 00 12 00 decodes to an empty key
  // and value, while an absent field is an error.
  bool has_key = false;
  bool has_value = false;
  auto err =
      ModelLoop(data, message, m.unknown, [&](int number, int wt, ModelReader& r) -> std::optional<clienterror::Error> {
        if (number == 1) {
          has_key = true;
          return ModelText(r, wt, "Key", m.Key);
        }
        if (number == 2) {
          has_value = true;
          return ModelText(r, wt, "Value", m.Value);
        }
        return std::nullopt;
      });
  if (err) return std::unexpected(err);
  if (!has_key) return std::unexpected(ModelRequired("Key"));
  if (!has_value) return std::unexpected(ModelRequired("Value"));
  return m;
}

// Encoding sizes every message first and writes into one buffer of the
// exact length: no temporary string per nested message.
std::size_t ModelVarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The leading 1 is the tag, which fits one byte only for field numbers up to 15; the highest used
// here is 6. Three bytes of text give 1 + 1 + 3 = 5.
std::size_t ModelFieldSize(std::size_t len) { return 1 + ModelVarintSize(len) + len; }

// Returns the position behind the last byte written, as the other put functions do, so that calls
// can be chained. 300 is written as AC 02.
char* ModelPutVarint(char* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Does not check for room: the buffer must have been sized by the matching size function.
char* ModelPutBytes(char* p, int field, std::string_view bytes) {
  *p++ = static_cast<char>(field << 3 | 2);
  p = ModelPutVarint(p, bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

template <class Pair>
std::size_t ModelPairSize(const Pair& m) {
  // Key and value count even when empty, since decoding requires both. "k" and "v" make 3 + 3 = 6
  // bytes.
  return ModelFieldSize(m.Key.size()) + ModelFieldSize(m.Value.size()) + m.unknown.size();
}

template <class Pair>
char* ModelPutPair(char* p, const Pair& m) {
  p = ModelPutBytes(p, 1, m.Key);
  p = ModelPutBytes(p, 2, m.Value);
  std::memcpy(p, m.unknown.data(), m.unknown.size());
  return p + m.unknown.size();
}

std::size_t ModelLogSize(const Log& m) {
  // Time is counted even when 0, because DecodeLog refuses a log without it. 1700000000 needs a
  // five-byte varint, so this is 6; one "k"/"v" pair adds 1 + 1 + 6 = 8.
  std::size_t n = 1 + ModelVarintSize(m.Time);
  for (const auto& c : m.Contents) n += ModelFieldSize(ModelPairSize(c));
  // One tag byte and four bytes of fixed32.
  if (m.TimeNs) n += 5;
  return n + m.unknown.size();
}

char* ModelPutLog(char* p, const Log& m) {
  *p++ = static_cast<char>(1 << 3 | 0);
  p = ModelPutVarint(p, m.Time);
  for (const auto& c : m.Contents) {
    *p++ = static_cast<char>(2 << 3 | 2);
    // The length prefix comes before the pair, so its size is worked out again here and must equal
    // what ModelLogSize counted.
    p = ModelPutVarint(p, ModelPairSize(c));
    p = ModelPutPair(p, c);
  }
  if (m.TimeNs) {
    *p++ = static_cast<char>(4 << 3 | 5);
    const std::uint32_t v = *m.TimeNs;
    // Lowest byte first, by shifting, so the result does not depend on the byte order of the host.
    for (int i = 0; i < 4; ++i) *p++ = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::memcpy(p, m.unknown.data(), m.unknown.size());
  return p + m.unknown.size();
}

std::size_t ModelGroupSize(const LogGroup& m) {
  std::size_t n = 0;
  for (const auto& l : m.Logs) n += ModelFieldSize(ModelLogSize(l));
  for (const auto* t : {&m.Category, &m.Topic, &m.Source, &m.MachineUUID}) {
    // A text that is set but empty still takes two bytes, which keeps it apart from an unset one
    // after decoding.
    if (*t) n += ModelFieldSize((*t)->size());
  }
  for (const auto& t : m.LogTags) n += ModelFieldSize(ModelPairSize(t));
  return n + m.unknown.size();
}

char* ModelPutGroup(char* p, const LogGroup& m) {
  for (const auto& l : m.Logs) {
    *p++ = static_cast<char>(1 << 3 | 2);
    p = ModelPutVarint(p, ModelLogSize(l));
    p = ModelPutLog(p, l);
  }
  // Counts up for unset texts too: with no Category, Topic still gets number 3. The list below
  // must therefore stay in field order, 2 to 5.
  int field = 2;
  for (const auto* t : {&m.Category, &m.Topic, &m.Source, &m.MachineUUID}) {
    if (*t) p = ModelPutBytes(p, field, **t);
    ++field;
  }
  for (const auto& t : m.LogTags) {
    *p++ = static_cast<char>(6 << 3 | 2);
    p = ModelPutVarint(p, ModelPairSize(t));
    p = ModelPutPair(p, t);
  }
  std::memcpy(p, m.unknown.data(), m.unknown.size());
  return p + m.unknown.size();
}

template <class Msg, class SizeFn, class PutFn>
std::string ModelWrite(const Msg& m, SizeFn size, PutFn put) {
  // `put` must write exactly size(m) bytes: more would overrun the string, fewer would leave zero
  // bytes at the end.
  std::string out(size(m), '\0');
  put(out.data(), m);
  return out;
}

}  // namespace

std::string Encode(const LogContent& m) { return ModelWrite(m, ModelPairSize<LogContent>, ModelPutPair<LogContent>); }
std::string Encode(const LogTag& m) { return ModelWrite(m, ModelPairSize<LogTag>, ModelPutPair<LogTag>); }
std::string Encode(const Log& m) { return ModelWrite(m, ModelLogSize, ModelPutLog); }
std::string Encode(const LogGroup& m) { return ModelWrite(m, ModelGroupSize, ModelPutGroup); }

std::string Encode(const LogGroupList& m) {
  std::size_t n = m.unknown.size();
  // Each group counts with its own tag and length prefix, matching the three writes in the loop
  // below.
  for (const auto& g : m.LogGroups) n += ModelFieldSize(ModelGroupSize(g));
  std::string out(n, '\0');
  char* p = out.data();
  for (const auto& g : m.LogGroups) {
    *p++ = static_cast<char>(1 << 3 | 2);
    p = ModelPutVarint(p, ModelGroupSize(g));
    p = ModelPutGroup(p, g);
  }
  std::memcpy(p, m.unknown.data(), m.unknown.size());
  return out;
}

Result<LogContent> DecodeLogContent(std::string_view data) { return ModelDecodePair<LogContent>(data, "LogContent"); }
Result<LogTag> DecodeLogTag(std::string_view data) { return ModelDecodePair<LogTag>(data, "LogTag"); }

Result<Log> DecodeLog(std::string_view data) {
  Log m;
  // Time 0 is a legal value, so presence needs its own flag.
  bool has_time = false;
  auto err =
      ModelLoop(data, "Log", m.unknown, [&](int number, int wt, ModelReader& r) -> std::optional<clienterror::Error> {
        switch (number) {
          case 1: {
            if (wt != 0) return ModelWrongWire(wt, "Time");
            auto v = r.Varint();
            if (!v) return v.error();
            // Keeps the low 32 bits: a varint of 2^32 + 5 is read as 5.
            m.Time = static_cast<std::uint32_t>(*v);
            has_time = true;
            return clienterror::Error();
          }
          case 2:
            return ModelNested(r, wt, "Contents", m.Contents, DecodeLogContent);
          case 4: {
            if (wt != 5) return ModelWrongWire(wt, "TimeNs");
            // The loop below indexes the data directly, so four bytes must be known to be there.
            if (r.data.size() - r.pos < 4) return ModelEof();
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i)
              v |= static_cast<std::uint32_t>(static_cast<unsigned char>(r.data[r.pos + i])) << (8 * i);
            r.pos += 4;
            m.TimeNs = v;
            return clienterror::Error();
          }
          // Field 3 has no case either, so it ends up in `unknown` and survives a round trip.
          default:
            return std::nullopt;
        }
      });
  if (err) return std::unexpected(err);
  if (!has_time) return std::unexpected(ModelRequired("Time"));
  return m;
}

Result<LogGroup> DecodeLogGroup(std::string_view data) {
  LogGroup m;
  auto text = [](ModelReader& r, int wt, const char* name,
                 std::optional<std::string>& out) -> std::optional<clienterror::Error> {
    std::string v;
    auto e = ModelText(r, wt, name, v);
    // The outer test asks whether ModelText handled the field, the inner one whether it did so
    // without error. Only then does the optional become set.
    if (e && !*e) out = std::move(v);
    return e;
  };
  auto err = ModelLoop(data, "LogGroup", m.unknown,
                       [&](int number, int wt, ModelReader& r) -> std::optional<clienterror::Error> {
                         switch (number) {
                           case 1:
                             return ModelNested(r, wt, "Logs", m.Logs, DecodeLog);
                           case 2:
                             return text(r, wt, "Category", m.Category);
                           case 3:
                             return text(r, wt, "Topic", m.Topic);
                           case 4:
                             return text(r, wt, "Source", m.Source);
                           case 5:
                             return text(r, wt, "MachineUUID", m.MachineUUID);
                           case 6:
                             return ModelNested(r, wt, "LogTags", m.LogTags, DecodeLogTag);
                           default:
                             return std::nullopt;
                         }
                       });
  // A group has no required fields, so empty input decodes to an empty group.
  if (err) return std::unexpected(err);
  return m;
}

Result<LogGroupList> DecodeLogGroupList(std::string_view data) {
  LogGroupList m;
  auto err = ModelLoop(data, "LogGroupList", m.unknown,
                       [&](int number, int wt, ModelReader& r) -> std::optional<clienterror::Error> {
                         if (number == 1) return ModelNested(r, wt, "LogGroups", m.LogGroups, DecodeLogGroup);
                         return std::nullopt;
                       });
  // One bad log anywhere in the list fails the whole decode; groups already read are dropped.
  if (err) return std::unexpected(err);
  return m;
}

}  // namespace sylvane::sdk::tolk
