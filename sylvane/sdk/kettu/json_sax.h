#pragma once

// Internal to the JSON readers of this package (json.cpp, record_text.cpp):
// the handler of parser events that builds a Json value, and the mending of
// lone UTF-16 surrogate escapes. An answer may carry one ("\ud800" without
// its low half, or a low half alone), which the parser refuses or lets
// through as bytes that are not UTF-8; such escapes are rewritten as U+FFFD
// before parsing, so one odd name keeps its page, and the fields that held
// one are logged once per text parsed. One reader's helpers; one thread.

#include <rapidjson/rapidjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/sdk/kettu/json.h"

namespace sylvane::sdk::kettu {

// Rewrites in place every escape of a lone surrogate as "\ufffd" (of the
// same length). Gives the offsets of the rewritten escapes, ascending.
std::vector<std::size_t> MendLoneSurrogates(char* text, std::size_t size);

// A number beyond the range of a double (1e400) is still JSON, and the DOM
// keeps numbers as their literal text, but the parser refuses it. After
// such a refusal the text is parsed again with every number that may be
// that big rewritten in place as "0" and blanks (of the same length); the
// parser's number at a rewritten place is then given its literal back. A
// record field that reads it as a number fails there; a key nothing reads
// costs nothing.
class JsonBigNumbers {
 public:
  // Rewrites `text` (`size` bytes, to be parsed in place).
  JsonBigNumbers(char* text, std::size_t size);
  // The literal of the number the parser hands out at `str`.
  std::string_view Literal(const char* str, std::string_view parsed) const;

 private:
  const char* base_;
  std::vector<std::pair<std::size_t, std::string>> kept_;  // by offset, ascending
};

// Whether a parse failed on a number too big for a double.
bool JsonRefusedBigNumber(int parse_error_code);

// Tells which texts of an in-place parse held a rewritten escape, and
// collects the fields they belong to. Texts must be asked about in the
// order the parser hands them out.
class JsonMendedText {
 public:
  // `source` is the text as received (the buffer parsed in place starts at
  // `base` and had the same length).
  JsonMendedText(const char* base, std::string_view source, const std::vector<std::size_t>* offsets)
      : base_(base), source_(source), offsets_(offsets) {}

  // Whether the text the parser has just handed out (in place at `str`)
  // held one.
  bool Holds(const char* str);
  void Note(std::string field);
  // One warning per field noted.
  void Log() const;

 private:
  const char* base_;
  std::string_view source_;
  const std::vector<std::size_t>* offsets_;
  std::size_t next_ = 0;
  std::set<std::string> fields_;
};

// SAX handler that builds the DOM; numbers arrive as raw text. Members and
// elements of open containers collect in scratch vectors, one per nesting
// level and reused from one container to the next, so a container is
// allocated once, at its final size, when it closes.
class JsonDomBuilder {
 public:
  explicit JsonDomBuilder(Json& root) : root_(root) {}
  // Texts that held a mended surrogate are told by their place in `base`.
  JsonDomBuilder(Json& root, JsonMendedText* mended) : root_(root), mended_(mended) {}
  JsonDomBuilder(Json& root, JsonMendedText* mended, const JsonBigNumbers* big)
      : root_(root), mended_(mended), big_(big) {}

  bool Null() { return Put(Json()); }
  bool Bool(bool b) { return Put(Json(b)); }
  bool Int(int) { return false; }  // not reached: numbers come as raw text
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    if (big_ != nullptr) return Put(Json::NumberUnchecked(std::string(big_->Literal(str, std::string_view(str, len)))));
    return Put(Json::NumberUnchecked(std::string(str, len)));
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    if (mended_ != nullptr && mended_->Holds(str)) mended_->Note(Path());
    return Put(Json(std::string(str, len)));
  }
  bool StartObject() { return Open(true); }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    key_.assign(str, len);
    if (mended_ != nullptr && mended_->Holds(str)) mended_->Note(Path());
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(false); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool too_deep() const { return too_deep_; }
  // True once the value begun has been closed (and before one begins).
  bool done() const { return depth_ == 0; }

 private:
  struct Frame {
    Json* target = nullptr;  // where the finished container goes
    bool object = false;
    std::vector<JsonObject::value_type> members;
    std::vector<Json> elements;
  };

  Json* Insert(Json&& v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_[depth_ - 1];
    if (!f.object) {
      f.elements.push_back(std::move(v));
      return &f.elements.back();
    }
    f.members.emplace_back(std::move(key_), std::move(v));
    key_.clear();
    return &f.members.back().second;
  }
  bool Put(Json&& v) {
    Insert(std::move(v));
    return true;
  }
  bool Open(bool object) {
    if (depth_ >= static_cast<std::size_t>(kMaxJsonDepth)) {
      too_deep_ = true;
      return false;
    }
    // The placeholder's address stays valid: its own scratch level does not
    // grow until this container is closed.
    Json* target = Insert(Json());
    if (frames_.size() <= depth_) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.target = target;
    f.object = object;
    return true;
  }
  bool Close() {
    Frame& f = frames_[--depth_];
    if (f.object) {
      *f.target = Json(JsonObject::FromMembers(f.members, order_));
      f.members.clear();
    } else {
      Json::Array arr;
      arr.reserve(f.elements.size());
      for (auto& e : f.elements) arr.push_back(std::move(e));
      f.elements.clear();
      *f.target = Json(std::move(arr));
    }
    return true;
  }

  // "items[].name": where the current text goes, list positions left out so
  // that one field of many elements is named once.
  std::string Path() const {
    std::string path;
    for (std::size_t i = 0; i < depth_; ++i) {
      const Frame& f = frames_[i];
      if (!f.object) {
        path += "[]";
        continue;
      }
      if (!path.empty()) path += '.';
      path += i + 1 < depth_ ? f.members.back().first : key_;
    }
    return path;
  }

  Json& root_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::string key_;
  std::vector<std::uint32_t> order_;  // sort scratch of FromMembers
  bool too_deep_ = false;
  JsonMendedText* mended_ = nullptr;
  const JsonBigNumbers* big_ = nullptr;
};

}  // namespace sylvane::sdk::kettu
