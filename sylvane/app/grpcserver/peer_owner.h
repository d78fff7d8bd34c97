#pragma once

// Who owns the socket at the other end of a loopback call: the uid of the
// TCP socket whose local address is the peer's address and port and whose
// remote end is our listening port. Asked of the kernel by exact lookup
// (sock_diag over netlink, a hash lookup); the socket tables /proc/net/tcp
// and tcp6, which cost a walk of every socket, only when that fails. The server accepts only peers of its
// own uid, so another local user cannot drive the engine. Free functions
// without state: any thread.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::app::grpcserver {

struct PeerAddress {
  // 16 bytes; IPv4 is kept as the v4-mapped IPv6 form.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// Parses the framework's peer text: "ipv4:127.0.0.1:5000" or
// "ipv6:[::1]:5000" (percent-escaped brackets too). nullopt for anything else.
std::optional<PeerAddress> ParsePeer(std::string_view peer);

// The uid of the socket in one table text (the content of /proc/net/tcp or
// tcp6) whose local end is `local` and whose remote port is `remote_port`.
std::optional<uid_t> FindSocketUid(std::string_view table, bool ipv6, const PeerAddress& local,
                                   std::uint16_t remote_port);

// The kernel's exact lookup of the client socket that connects `local` to
// 127.0.0.1:<remote_port>; nullopt when no such socket exists.
clienterror::Result<std::optional<uid_t>> DiagSocketUid(const PeerAddress& local, std::uint16_t remote_port);

// Looks the peer up by DiagSocketUid, else (when netlink fails) in the
// tables.
clienterror::Result<uid_t> PeerUid(std::string_view peer, std::uint16_t server_port,
                                   const std::filesystem::path& proc_net = "/proc/net");
// Looks in <proc_net>/tcp and <proc_net>/tcp6 only.
clienterror::Result<uid_t> PeerUidFromTables(std::string_view peer, std::uint16_t server_port,
                                             const std::filesystem::path& proc_net = "/proc/net");

}  // namespace sylvane::app::grpcserver
