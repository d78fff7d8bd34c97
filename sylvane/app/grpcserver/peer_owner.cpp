#include "sylvane/app/grpcserver/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace sylvane::app::grpcserver {

namespace {

PeerAddress MappedV4(const std::uint8_t v4[4], std::uint16_t port) {
  PeerAddress a;
  a.ip[10] = 0xff;
  a.ip[11] = 0xff;
  for (int i = 0; i < 4; ++i) a.ip[12 + i] = v4[i];
  a.port = port;
  return a;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > 65535 || text.empty()) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint32_t> ParseHex32(std::string_view text) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// "0100007F:1F90" (v4) or 32 hex digits ":" port (v6). The kernel prints
// each 32-bit word of the address in host order.
std::optional<PeerAddress> ParseTableAddress(std::string_view text, bool ipv6) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto addr = text.substr(0, colon);
  auto port = ParseHex32(text.substr(colon + 1));
  if (!port || *port > 65535) return std::nullopt;
  PeerAddress out;
  out.port = static_cast<std::uint16_t>(*port);
  const std::size_t words = ipv6 ? 4 : 1;
  if (addr.size() != words * 8) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t w = 0; w < words; ++w) {
    auto word = ParseHex32(addr.substr(w * 8, 8));
    if (!word) return std::nullopt;
    std::uint32_t host = *word;
    std::memcpy(bytes.data() + w * 4, &host, 4);  // host order as printed = memory order
  }
  if (ipv6) {
    out.ip = bytes;
  } else {
    out = MappedV4(bytes.data(), out.port);
  }
  return out;
}

std::optional<std::string> ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<PeerAddress> ParsePeer(std::string_view peer) {
  std::string text(peer);
  // Older framework versions escape the brackets of IPv6 peers.
  for (auto [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}}) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from)) text.replace(pos, 3, to);
  }
  std::string_view v(text);
  if (v.starts_with("ipv4:")) {
    v.remove_prefix(5);
    auto colon = v.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(v.substr(0, colon));
    auto port = ParsePort(v.substr(colon + 1));
    std::uint8_t v4[4];
    if (!port || inet_pton(AF_INET, host.c_str(), v4) != 1) return std::nullopt;
    return MappedV4(v4, *port);
  }
  if (v.starts_with("ipv6:[")) {
    v.remove_prefix(6);
    auto close = v.find(']');
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') return std::nullopt;
    std::string host(v.substr(0, close));
    auto port = ParsePort(v.substr(close + 2));
    PeerAddress out;
    if (!port || inet_pton(AF_INET6, host.c_str(), out.ip.data()) != 1) return std::nullopt;
    out.port = *port;
    return out;
  }
  return std::nullopt;
}

std::optional<uid_t> FindSocketUid(std::string_view table, bool ipv6, const PeerAddress& local,
                                   std::uint16_t remote_port) {
  std::size_t start = 0;
  bool header = true;
  while (start < table.size()) {
    auto end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    start = end + 1;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::vector<std::string_view> cols;
    std::size_t i = 0;
    while (i < line.size() && cols.size() < 8) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) cols.push_back(line.substr(i, j - i));
      i = j;
    }
    if (cols.size() < 8) continue;
    auto loc = ParseTableAddress(cols[1], ipv6);
    auto rem = ParseTableAddress(cols[2], ipv6);
    if (!loc || !rem || !(*loc == local) || rem->port != remote_port) continue;
    unsigned long uid = 0;
    auto [p, ec] = std::from_chars(cols[7].data(), cols[7].data() + cols[7].size(), uid);
    if (ec != std::errc() || p != cols[7].data() + cols[7].size()) continue;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

namespace {

// One exact lookup in one address family; nullopt: no such socket.
clienterror::Result<std::optional<uid_t>> DiagLookup(int fd, int family, const PeerAddress& local,
                                                     std::uint16_t remote_port) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote_port);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  if (family == AF_INET) {
    std::memcpy(msg.req.id.idiag_src, local.ip.data() + 12, 4);
    std::memcpy(msg.req.id.idiag_dst, loopback, 4);
  } else {
    std::memcpy(msg.req.id.idiag_src, local.ip.data(), 16);
    std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    std::memcpy(msg.req.id.idiag_dst, mapped, 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(clienterror::Plain(std::string("sock_diag send: ") + std::strerror(errno)));
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(clienterror::Plain(std::string("sock_diag recv: ") + std::strerror(errno)));
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (err->error == 0) return std::optional<uid_t>();
        if (err->error == -ENOENT) return std::optional<uid_t>();
        return std::unexpected(clienterror::Plain(std::string("sock_diag: ") + std::strerror(-err->error)));
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::optional<uid_t>();
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        return std::optional<uid_t>(static_cast<uid_t>(d->idiag_uid));
      }
    }
  }
}

}  // namespace

clienterror::Result<std::optional<uid_t>> DiagSocketUid(const PeerAddress& local, std::uint16_t remote_port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(clienterror::Plain(std::string("sock_diag socket: ") + std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{.tv_sec = 5, .tv_usec = 0};  // the kernel answers at once; never hang a call on it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const bool v4 = local.ip[10] == 0xff && local.ip[11] == 0xff &&
                  std::all_of(local.ip.begin(), local.ip.begin() + 10, [](std::uint8_t b) { return b == 0; });
  if (v4) {
    SYLVANE_TRY(auto uid, DiagLookup(fd, AF_INET, local, remote_port));
    if (uid) return uid;
  }
  // A dual-stack client socket keeps its IPv4 end v4-mapped.
  return DiagLookup(fd, AF_INET6, local, remote_port);
}

clienterror::Result<uid_t> PeerUid(std::string_view peer, std::uint16_t server_port,
                                   const std::filesystem::path& proc_net) {
  auto addr = ParsePeer(peer);
  if (!addr) return std::unexpected(clienterror::Plain("unknown peer address " + std::string(peer)));
  if (auto diag = DiagSocketUid(*addr, server_port); diag) {
    if (*diag) return **diag;
    return std::unexpected(clienterror::Plain("no socket found for peer " + std::string(peer)));
  }
  return PeerUidFromTables(peer, server_port, proc_net);
}

clienterror::Result<uid_t> PeerUidFromTables(std::string_view peer, std::uint16_t server_port,
                                             const std::filesystem::path& proc_net) {
  auto addr = ParsePeer(peer);
  if (!addr) return std::unexpected(clienterror::Plain("unknown peer address " + std::string(peer)));
  for (bool v6 : {false, true}) {
    auto table = ReadAll(proc_net / (v6 ? "tcp6" : "tcp"));
    if (!table) continue;
    if (auto uid = FindSocketUid(*table, v6, *addr, server_port)) return *uid;
  }
  return std::unexpected(clienterror::Plain("no socket found for peer " + std::string(peer)));
}

}  // namespace sylvane::app::grpcserver
