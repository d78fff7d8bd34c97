#pragma once

// Consumer groups and checkpoints of a log store over the management
// request convention, with its differences: "x-log-bodyrawsize" is "0" on
// every request (also with a body), and request failures pass through
// NewClientError. Lists return what decoded beside the decoder's error; a
// null entry in the group list is an error, not a group. Any thread.
//
//   std::vector<int> granted;
//   if (auto err = tolk::HeartBeat(client, "proj", "app", "g", "c1", held, granted)) ...

#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/consumer.h"

namespace sylvane::sdk::tolk {

using ShardIds = std::vector<int>;
using CheckPoints = std::vector<ConsumerGroupCheckPoint>;
using ConsumerGroups = std::vector<ConsumerGroup>;

// "[ConsumerGroupName: g, Timeout: 30, InOrder: true]".
std::string ToString(const ConsumerGroup& group);

[[nodiscard]] clienterror::Error CreateConsumerGroup(const Client& c, const std::string& project,
                                                     const std::string& logstore, ConsumerGroup group);
// Sends "order" and, when above 0, "timeout".
[[nodiscard]] clienterror::Error UpdateConsumerGroup(const Client& c, const std::string& project,
                                                     const std::string& logstore, ConsumerGroup group);
[[nodiscard]] clienterror::Error DeleteConsumerGroup(const Client& c, const std::string& project,
                                                     const std::string& logstore, const std::string& group);
[[nodiscard]] clienterror::Error ListConsumerGroup(const Client& c, const std::string& project,
                                                   const std::string& logstore, ConsumerGroups& out);
// The shards granted; a reply that does not decode grants none, without error.
[[nodiscard]] clienterror::Error HeartBeat(const Client& c, const std::string& project, const std::string& logstore,
                                           const std::string& group, const std::string& consumer, const ShardIds& held,
                                           ShardIds& granted);
[[nodiscard]] clienterror::Error UpdateCheckpoint(const Client& c, const std::string& project,
                                                  const std::string& logstore, const std::string& group,
                                                  const std::string& consumer, int shard, const std::string& checkpoint,
                                                  bool force_success);
[[nodiscard]] clienterror::Error GetCheckpoint(const Client& c, const std::string& project, const std::string& logstore,
                                               const std::string& group, CheckPoints& out);

}  // namespace sylvane::sdk::tolk
