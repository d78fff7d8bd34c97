#include "sylvane/sdk/tolk-client/log_store.h"

#include <lz4.h>

#include <limits>
#include <string>

#include "sylvane/sdk/tolk-client/errors.h"

namespace sylvane::sdk::tolk {

const clienterror::Error& InvalidCompressError() {
  static const clienterror::Error err = clienterror::Plain("Invalid Compress Type");
  return err;
}

std::size_t CopyIncompressible(std::span<const char> src, std::span<char> dst) {
  const std::size_t n = src.size();
  std::size_t pos = 0;
  if (n < 15) {
    dst[pos++] = static_cast<char>(n << 4);
  } else {
    dst[pos++] = static_cast<char>(0xF0);
    std::size_t rest = n - 15;
    for (; rest >= 255; rest -= 255) dst[pos++] = static_cast<char>(0xFF);
    dst[pos++] = static_cast<char>(rest);
  }
  std::copy(src.begin(), src.end(), dst.begin() + static_cast<std::ptrdiff_t>(pos));
  return pos + n;
}

clienterror::Result<std::string> CompressBlock(const std::string& raw) {
  if (raw.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    return std::unexpected(NewClientError("lz4: input too large"));
  }
  std::string out(raw.size() + raw.size() / 255 + 16, '\0');
  const int n =
      LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  if (n < 0) return std::unexpected(NewClientError("lz4: compression failed"));
  const std::size_t written = n == 0 ? CopyIncompressible(raw, out) : static_cast<std::size_t>(n);
  out.resize(written);
  return out;
}

clienterror::Error LogStore::SetPutLogCompressType(int type) {
  if (type != kCompressLz4 && type != kCompressNone) return InvalidCompressError();
  putLogCompressType_ = type;
  return {};
}

clienterror::Error LogStore::PostBytes(const std::string& raw, const std::string& path) {
  HeaderMap headers{{"Content-Type", "application/x-protobuf"}, {"x-log-bodyrawsize", std::to_string(raw.size())}};
  std::string body;
  if (putLogCompressType_ == kCompressLz4) {
    auto block = CompressBlock(raw);
    if (!block) return block.error();
    body = std::move(*block);
    headers["x-log-compresstype"] = "lz4";
  } else {
    body = raw;
  }
  auto reply = Request(project, "POST", path, headers, body);
  if (!reply) return NewClientError(reply.error());
  return {};
}

clienterror::Error LogStore::PutLogs(const LogGroup& group) {
  if (group.Logs.empty()) return {};
  return PostBytes(Encode(group), "/logstores/" + EscapeName(Name));
}

clienterror::Error LogStore::PostLogStoreLogs(const LogGroup& group, const std::optional<std::string>& hash_key) {
  if (!hash_key || hash_key->empty()) return PutLogs(group);
  if (group.Logs.empty()) return {};
  return PostBytes(Encode(group), "/logstores/" + EscapeName(Name) + "/shards/route?key=" + EscapeName(*hash_key));
}

clienterror::Error LogStore::PutRawLog(const std::string& raw) {
  if (raw.empty()) return {};
  return PostBytes(raw, "/logstores/" + EscapeName(Name));
}

clienterror::Error LogStore::PostRawLogs(const std::string& raw, const std::optional<std::string>& hash_key) {
  if (raw.empty()) return {};
  if (!hash_key || hash_key->empty()) return PutRawLog(raw);
  return PostBytes(raw, "/logstores/" + EscapeName(Name) + "/shards/route?key=" + EscapeName(*hash_key));
}

LogStore ConvertLogstore(const Client& client, const std::string& project, const std::string& store) {
  LogStore s;
  s.Name = store;
  s.project = Convert(client, project);
  return s;
}

clienterror::Error PutLogs(const Client& c, const std::string& project, const std::string& store,
                           const LogGroup& group) {
  return ConvertLogstore(c, project, store).PutLogs(group);
}

clienterror::Error PostLogStoreLogs(const Client& c, const std::string& project, const std::string& store,
                                    const LogGroup& group, const std::optional<std::string>& hash_key) {
  return ConvertLogstore(c, project, store).PostLogStoreLogs(group, hash_key);
}

clienterror::Error PutLogsWithCompressType(const Client& c, const std::string& project, const std::string& store,
                                           const LogGroup& group, int type) {
  auto s = ConvertLogstore(c, project, store);
  if (auto err = s.SetPutLogCompressType(type)) return err;
  return s.PutLogs(group);
}

clienterror::Error PutRawLogWithCompressType(const Client& c, const std::string& project, const std::string& store,
                                             const std::string& raw, int type) {
  auto s = ConvertLogstore(c, project, store);
  if (auto err = s.SetPutLogCompressType(type)) return err;
  return s.PutRawLog(raw);
}

clienterror::Error PostRawLogWithCompressType(const Client& c, const std::string& project, const std::string& store,
                                              const std::string& raw, int type,
                                              const std::optional<std::string>& hash_key) {
  auto s = ConvertLogstore(c, project, store);
  if (auto err = s.SetPutLogCompressType(type)) return err;
  return s.PostRawLogs(raw, hash_key);
}

}  // namespace sylvane::sdk::tolk
