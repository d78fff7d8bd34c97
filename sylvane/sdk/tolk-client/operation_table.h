/*
 * Holds a table of client operations as X-macros: a user defines a macro of eleven parameters,
 * passes it to one family or to TOLK_CLIENT_OPERATIONS, and gets one expansion per row, in table
 * order. The rows use the types that are only forward-declared above them, so declarations can be
 * generated without the record definitions. The parameter and argument lists stay in parentheses,
 * which keeps their commas from splitting a row. The helpers at the end carry a kind as their
 * suffix, so an expansion can paste a row's kind onto a prefix to choose the declaration, the
 * override keyword or the interface flag. A new family takes effect in the full table only once
 * TOLK_CLIENT_OPERATIONS lists it too.
 */
#pragma once

// The operations of the log-service client, one row each, in families. Every
// other list is expanded from these rows: the ClientInterface declarations,
// the Client's forms, the token client's forwarders and the test sweep.
//
// X(name, route, kind, method, path, query, body, result, R, params, args)
//   route   Management / Account: a function taking the Client first;
//           ProjectHandle: a function on the LogProject of `project`;
//           StoreHandle: a function on the LogStore of `project`, `store`;
//           PullRequest: a function on the LogStore the request names;
//           Service: a function taking the Client, naming no project.
//   kind    Forward (in the interface, retried after a 401 and a good fetch),
//           ForwardAny (in the interface, 3 tries on any error, no fetch),
//           ForwardV2 (in the interface; the token client sends it as its
//           own V2 form with a pull request),
//           ClientOnly (a Client operation outside the interface).
//   method, path, query: the request as the sample arguments of the sweep
//           make it: "{}" a name as a percent-encoded segment, "{q}" a name
//           in form encoding ("+" for a blank), "{n}" an integer; an empty
//           query sends none.
//   body    None, Json (a record), Text (the caller's text), Proto (a put),
//           JsonZero / ListZero (a JSON object / list sent with
//           "x-log-bodyrawsize" "0", as the consumer-group calls do).
//   result  None, Record, List, Array, Text, Flag, Pull, Query: what the
//           reply decodes into (Array: a JSON list; Pull: an LZ4 block of
//           groups; Query: a JSON list with count and progress headers).
//   R       the C++ result: an error alone, or a Result.
// A result type with a comma needs an alias: the row is one macro argument list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::sdk::tolk {

// An incomplete type is enough throughout this block, because a function declaration may name one
// as a parameter or inside its return type. Code that defines or calls such a function needs the
// full definition first. CreateProject and UpdateProject return Result<LogProject> although their
// result column is None, so the handle is not decoded from the reply.
struct LogProject;
// Declared with class where its neighbours use struct. The definition should use the same keyword:
// the language accepts a mismatch, but some compilers warn and the Microsoft ABI puts the keyword
// into mangled names. CreateLogStoreV2 and UpdateLogStoreV2 take it by const reference, while the
// event and metric store rows take a plain reference, so callers there need a modifiable object
// and must expect that it may change.
class LogStore;
// Passed by const reference to the two put rows, PutLogs and PostLogStoreLogs, whose body is Proto
// rather than JSON. PostLogStoreLogs posts to the fixed segments shards/route and takes its hash
// key as an optional, which keeps "no key given" distinct from a key that is an empty string.
struct LogGroup;
// Returned by GetProject alone. GetProject, CheckProjectExist and ListProject all record GET on
// "/" with no query, so path and method do not tell them apart. The project argument separates the
// first two from the listing, and the result column separates those two from each other: a Record
// here, a Flag reduced to a bool there.
struct ProjectWithError;
// Returned by ListProjectV2, the paged listing; ListProject takes no arguments and returns plain
// Names instead. The offset and size arguments become the query, so a call with offset 20 and size
// 10 asks for offset=20&size=10. Both are plain int and adjacent, so swapping them still compiles.
struct ProjectPage;
// Read through a const reference by the create and update rows, and written through a plain
// reference by GetSavedSearch, whose return value is only the error. Callers of GetSavedSearch
// must therefore test the error before using the object. UpdateSavedSearch has no name parameter,
// so the name in its path has to come from this record.
struct SavedSearch;
// Filled through the out reference of ListSavedSearch and ListSavedSearchV2. The two rows have the
// same parameter list, route and recorded request, so a change to this type reaches both, and a
// change to one row's signature makes the pair differ for callers who switch between them.
struct SavedSearchList;
// The typed form of an alert, sent as JSON by CreateAlert and UpdateAlert and filled by GetAlert.
// The String rows carry the caller's own JSON instead. That is why UpdateAlertString takes a
// separate name for the path, while UpdateAlert, which has no such parameter, must get the name
// from this record.
struct Alert;
// Filled by ListAlert. Alerts and ETL jobs are both listed with GET on "/jobs", so the constant
// jobType=Alert in this row is what selects alerts; ListETL sends jobType=ETL on the same path.
// Dropping or changing that constant would change which jobs the request asks for.
struct AlertPage;
// Element of the Shards alias. Naming std::vector<Shard> while Shard is incomplete is fine because
// an alias does not instantiate the vector; creating, sizing or destroying one needs the
// definition. ListShards returns the list inside a Result, whereas SplitShard, SplitNumShard and
// MergeShards return only an error and write the list through out.
struct Shard;
// Filled by GetCursorTime and GetPrevCursorTime. Both rows have the same signature and the same
// recorded request, and differ in kind: the first is in the interface, the second is ClientOnly,
// so it cannot be called through a ClientInterface reference. The cursor is form-encoded, so a
// literal plus sign in it travels as %2B.
struct CursorTime;
// The single input of GetLogsBytesV2 and PullLogsV2. It replaces six separate arguments of the
// older forms: project, store, shard, cursor, end cursor and maximum count. The PullRequest route
// finds the store from it, so the project and store names must be set before the call; no other
// parameter supplies them.
struct PullLogRequest;
// Passed by value to CreateConsumerGroup and UpdateConsumerGroup, so the callee works on its own
// copy and the caller's object stays as it was. The update path has two name segments, store and
// group, and the second must come from this record. DeleteConsumerGroup takes the group's name as
// a string instead. The ConsumerGroups alias lists them for ListConsumerGroup.
struct ConsumerGroup;
// Bundles the query settings for GetLogsV2, GetLogsV3, GetLogsToCompletedV2 and GetLogLinesV2.
// Project and store remain separate arguments, unlike with PullLogRequest. GetLogsV3 sends it as a
// JSON body by POST to the store's logs path, while the other three spread it over a GET query, so
// a new setting has two encodings to go into.
struct GetLogRequest;
// The JSON body of TagResources, posted to "/tag". Removing tags is a POST too, on "/untag" with a
// body type of its own, so the path and not the HTTP method tells adding from removing.
struct ResourceTags;
// Used only by ClientOnly rows, so none of its operations is reachable through the interface.
// UpdateSubStore takes the second path segment from this record. The lifetime rows use the fixed
// path substores/storage/ttl, which has one segment more than a substore's own path; a substore
// called "storage" is therefore at substores/storage and does not collide with it.
struct SubStore;
// Passed by value to CreateChart and UpdateChart, so the callee may alter its copy without
// touching the caller's. UpdateChart puts to the dashboard's charts path without a chart segment,
// so only the body can say which chart is meant. GetChart and DeleteChart do name the chart in the
// path.
struct Chart;
// Passed by value to CreateDashboard and UpdateDashboard, and filled by reference in GetDashboard.
// UpdateDashboard finds the name for its path in this record. UpdateDashboardString cannot,
// because its body is plain text to the client, so it takes the name as a separate argument before
// the JSON.
struct Dashboard;
// Filled by ListDashboard and ListDashboardV2 through their out reference. The rows share
// parameters, route and recorded request, so both must still compile after a change to this type.
// Only an error is returned, so a caller must test it before reading the page.
struct DashboardPage;
// The JSON body of UnTagResources. It is a separate type from ResourceTags, so each of the two tag
// calls declares the record it expects and their bodies can change independently.
struct ResourceUnTags;
// Element of the FilterTags alias, which ListTagResources takes by const reference. With the
// sample arguments of the sweep the query still carries tags=null and resourceId=null: the key
// stays and the word null stands for its value. Code that omits the key in that case would no
// longer match the row.
struct ResourceFilterTag;
// Filled by ListTagResources. That row pages with next_token, where most other listings take an
// offset and a size, so a caller continues from a token and has no argument for jumping to a
// position or choosing a page length.
struct TagPage;
// Shared by five rows: GetLogs, GetLogsByNano, GetLogsToCompleted, GetLogsV2 and
// GetLogsToCompletedV2. GetLogsByNano has the same parameter list as GetLogs but reads from and to
// in nanoseconds: its recorded from=0&fromNs=1 is one nanosecond, no whole second with one left
// over. Passing seconds to it compiles and asks for a different time span.
struct GetLogsResponse;
// Filled by GetLogLines, GetLogLinesByNano and GetLogLinesV2. GetLogLines records exactly the
// request of GetLogs, so the difference lies in how the reply is decoded and not in what is asked.
// A change to the shared log query must therefore be made in the rows of both response types.
struct GetLogLinesResponse;
// Filled by GetLogsV3 alone. Its result column is Record where the other log queries have Query,
// so the reply is decoded as one JSON object and not as a list with its count and progress in
// headers. Decoding code for the other responses does not carry over to this one.
struct GetLogsV3Response;
// Filled by GetHistograms and GetHistogramsToCompleted, which send the same type=histogram query.
// Their parameters run topic, from, to, query, while the request lists from, query, to, topic.
// Topic and query are both strings, so exchanging them compiles without complaint and only changes
// what the request searches for.
struct GetHistogramsResponse;
// Element of the CheckPoints alias, which GetCheckpoint fills for a whole group. Writing does not
// use this type: UpdateCheckpoint takes one shard number and one checkpoint string per call. It
// posts to the same path as HeartBeat, so type=checkpoint against type=heartbeat in the query is
// what keeps the two apart.
struct ConsumerGroupCheckPoint;
// Output of GetLogsBytes and GetLogsBytesV2. The first is a ForwardV2 row, so the token client
// packs its arguments into a PullLogRequest and goes through the second. The cursor and end_cursor
// arguments are adjacent strings, so a swapped pair still compiles and sends the range the wrong
// way round.
struct PulledBytes;
// Output of PullLogs and PullLogsV2. These rows record the same request as the GetLogsBytes pair,
// down to count, cursor, end_cursor and type=logs, so only the type filled in differs. A change to
// the pull request has to be repeated in four rows to keep the table consistent.
struct PulledLogs;
// Sent by CreateMachineGroup and UpdateMachineGroup and returned by GetMachineGroup. The update
// takes its path segment from this record, having no separate name argument.
// CheckMachineGroupExist sends the same GET as GetMachineGroup but yields a bool, so a caller that
// needs the group anyway can spare a request by fetching it directly.
struct MachineGroup;
// Returned by ListMachines and ListMachinesV2. Both are ClientOnly and use the Management route,
// whereas the other rows of their family go through a project handle. The first sends no query;
// the second adds offset and size. Their result is a Record, one JSON object, and not one of the
// name lists.
struct MachineList;
// The typed form of a collection config, used by GetConfig, CreateConfig and UpdateConfig.
// UpdateConfig has to read the name for its path from the record. GetConfigString sends the same
// GET and hands back the reply as text, so fields this type does not model can still be seen
// there.
struct LogConfig;
// Returned by ListMachineGroup and ListConfig. Being one named type, it puts no comma into the
// row. Writing Result<std::pair<Names, int>> in its place would be split at the comma, since angle
// brackets do not protect macro arguments, and the row would have twelve arguments where X takes
// eleven.
struct NamesTotal;
// Sent whole by CreateEtlMeta and UpdateEtlMeta to the same path, so only the body identifies the
// entry. GetEtlMeta is a listing cut to offset=0&size=1 and returns an optional inside the Result:
// finding no entry and failing to ask are separate outcomes, so callers must test both layers
// before using the value.
struct EtlMeta;
// Returned by listEtlMeta, ListEtlMeta and ListEtlMetaWithTag. The first two names differ only in
// the case of one letter: the lower-case one is ClientOnly and takes key and tag as well, the
// other sends an empty key and the match-all tag. ListEtlMetaWithTag also sends an empty key but
// passes the caller's tag on.
struct EtlMetaPage;
// Returned by ListEtlMetaName, which reads its own path, "/etlmetanames", and filters by nothing
// but offset and size. EtlMetaPage belongs to "/etlmetas", so the two pages come from different
// requests and are decoded separately.
struct EtlMetaNamePage;
// Used by the four logging rows, which are ClientOnly and absent from the interface. They all
// address "/logging" with no name segment, so the project alone identifies the record: create and
// update differ just in POST against PUT, and DeleteLogging needs nothing but the project.
struct Logging;
// Passed by value to CreateIndex and UpdateIndex, leaving the caller's object untouched, and
// returned by GetIndex. The path ends in "/index" with no name after it, so the project and store
// identify it and no name has to be read from the record. The String rows use the same paths with
// JSON text.
struct Index;
// Used by rows of the Service route, which have no project parameter, so their functions must not
// expect one in first place. UpdateResource reads the name for its path from the record, and
// UpdateResourceString takes it as its first argument because its body is text.
struct Resource;
// Passed by value to CreateETL, UpdateETL and RestartETL. Update and restart both put this record
// to the job's path, and only action=RESTART in the query separates them. StartETL and StopETL use
// that path too, but take just a name and send no body. These action words are in capitals, unlike
// enable and disable for alerts.
struct ETL;
// Filled by ListETL, whose constant jobType=ETL picks this kind of job from the "/jobs" path it
// shares with ListAlert. The return value is only the error, so the response must not be read
// before that has been tested.
struct ListETLResponse;
// Sent by the create and update rows for records and filled by GetResourceRecord.
// UpdateResourceRecord puts the record's own identifier into the path as a second segment.
// UpdateResourceRecordString puts to the collection path, so there only the text can say which
// record is meant. DeleteResourceRecord takes its identifiers as one string in the query.
struct ResourceRecord;
// Filled by ListResource. Its type and names filters are marked {} and not {q}, so they are
// percent-encoded like path segments: the name "a b" goes out as a%20b here, where the
// form-encoded jobName of ListAlert would carry a+b. The two filters are adjacent strings, so a
// swapped pair compiles.
struct ListResourceResponse;
// Filled by ListResourceRecord, which lists the records under one named resource by offset and
// size. It is the reply of the records path, separate from ListResourceResponse, the reply of the
// resources path above it.
struct ListResourceRecordResponse;

using Names = std::vector<std::string>;
using Shards = std::vector<Shard>;
using ShardIds = std::vector<int>;
using CheckPoints = std::vector<ConsumerGroupCheckPoint>;
using ConsumerGroups = std::vector<ConsumerGroup>;
using FilterTags = std::vector<ResourceFilterTag>;

}  // namespace sylvane::sdk::tolk

// Projects of the account (retried project path, a fresh handle per call).
#define TOLK_OPS_PROJECTS(X)                                                                                          \
  X(CreateProject, Account, Forward, "POST", "/", "", Json, None, Result<LogProject>,                                 \
    (const std::string& project, const std::string& description), (project, description))                             \
  X(UpdateProject, Account, Forward, "PUT", "/", "", Json, None, Result<LogProject>,                                  \
    (const std::string& project, const std::string& description), (project, description))                             \
  X(GetProject, Account, Forward, "GET", "/", "", None, Record, Result<ProjectWithError>,                             \
    (const std::string& project), (project))                                                                          \
  X(ListProject, Account, Forward, "GET", "/", "", None, List, Result<Names>, (), ())                                 \
  X(ListProjectV2, Account, Forward, "GET", "/", "offset={n}&size={n}", None, List, Result<ProjectPage>,              \
    (int offset, int size), (offset, size))                                                                           \
  X(CheckProjectExist, Account, Forward, "GET", "/", "", None, Flag, Result<bool>, (const std::string& project),      \
    (project))                                                                                                        \
  X(DeleteProject, Account, Forward, "DELETE", "/", "", None, None, clienterror::Error, (const std::string& project), \
    (project))

// Log stores of a project and the put path.
#define TOLK_OPS_STORES(X)                                                                                        \
  X(PutLogs, StoreHandle, Forward, "POST", "/logstores/{}", "", Proto, None, clienterror::Error,                  \
    (const std::string& project, const std::string& logstore, const LogGroup& group), (project, logstore, group)) \
  X(PostLogStoreLogs, StoreHandle, Forward, "POST", "/logstores/{}/shards/route", "key={}", Proto, None,          \
    clienterror::Error,                                                                                           \
    (const std::string& project, const std::string& logstore, const LogGroup& group,                              \
     const std::optional<std::string>& hash_key),                                                                 \
    (project, logstore, group, hash_key))                                                                         \
  X(ListLogStore, ProjectHandle, Forward, "GET", "/logstores", "", None, List, Result<Names>,                     \
    (const std::string& project), (project))                                                                      \
  X(ListLogStoreV2, ProjectHandle, ClientOnly, "GET", "/logstores", "offset={n}&size={n}&telemetryType={}", None, \
    List, Result<Names>, (const std::string& project, int offset, int size, const std::string& telemetry_type),   \
    (project, offset, size, telemetry_type))                                                                      \
  X(GetLogStore, ProjectHandle, Forward, "GET", "/logstores/{}", "", None, Record, Result<LogStore>,              \
    (const std::string& project, const std::string& logstore), (project, logstore))                               \
  X(CreateLogStore, ProjectHandle, Forward, "POST", "/logstores", "", Json, None, clienterror::Error,             \
    (const std::string& project, const std::string& logstore, int ttl, int shard_count, bool auto_split,          \
     int max_split_shard),                                                                                        \
    (project, logstore, ttl, shard_count, auto_split, max_split_shard))                                           \
  X(CreateLogStoreV2, ProjectHandle, Forward, "POST", "/logstores", "", Json, None, clienterror::Error,           \
    (const std::string& project, const LogStore& logstore), (project, logstore))                                  \
  X(DeleteLogStore, ProjectHandle, Forward, "DELETE", "/logstores/{}", "", None, None, clienterror::Error,        \
    (const std::string& project, const std::string& logstore), (project, logstore))                               \
  X(UpdateLogStore, ProjectHandle, Forward, "PUT", "/logstores/{}", "", Json, None, clienterror::Error,           \
    (const std::string& project, const std::string& logstore, int ttl, int shard_count),                          \
    (project, logstore, ttl, shard_count))                                                                        \
  X(UpdateLogStoreV2, ProjectHandle, Forward, "PUT", "/logstores/{}", "", Json, None, clienterror::Error,         \
    (const std::string& project, const LogStore& logstore), (project, logstore))                                  \
  X(CheckLogstoreExist, ProjectHandle, Forward, "GET", "/logstores/{}", "", None, Flag, Result<bool>,             \
    (const std::string& project, const std::string& logstore), (project, logstore))

// Saved searches and alerts (management convention, sent once).
#define TOLK_OPS_SEARCHES_ALERTS(X)                                                                                    \
  X(CreateSavedSearch, Management, Forward, "POST", "/savedsearches", "", Json, None, clienterror::Error,              \
    (const std::string& project, const SavedSearch& search), (project, search))                                        \
  X(UpdateSavedSearch, Management, Forward, "PUT", "/savedsearches/{}", "", Json, None, clienterror::Error,            \
    (const std::string& project, const SavedSearch& search), (project, search))                                        \
  X(DeleteSavedSearch, Management, Forward, "DELETE", "/savedsearches/{}", "", None, None, clienterror::Error,         \
    (const std::string& project, const std::string& name), (project, name))                                            \
  X(GetSavedSearch, Management, Forward, "GET", "/savedsearches/{}", "", None, Record, clienterror::Error,             \
    (const std::string& project, const std::string& name, SavedSearch& out), (project, name, out))                     \
  X(ListSavedSearch, Management, Forward, "GET", "/savedsearches", "", None, List, clienterror::Error,                 \
    (const std::string& project, const std::string& name_filter, int offset, int size, SavedSearchList& out),          \
    (project, name_filter, offset, size, out))                                                                         \
  X(ListSavedSearchV2, Management, Forward, "GET", "/savedsearches", "", None, List, clienterror::Error,               \
    (const std::string& project, const std::string& name_filter, int offset, int size, SavedSearchList& out),          \
    (project, name_filter, offset, size, out))                                                                         \
  X(CreateAlert, Management, Forward, "POST", "/jobs", "", Json, None, clienterror::Error,                             \
    (const std::string& project, const Alert& alert), (project, alert))                                                \
  X(CreateAlertString, Management, Forward, "POST", "/jobs", "", Text, None, clienterror::Error,                       \
    (const std::string& project, const std::string& alert_json), (project, alert_json))                                \
  X(UpdateAlert, Management, Forward, "PUT", "/jobs/{}", "", Json, None, clienterror::Error,                           \
    (const std::string& project, const Alert& alert), (project, alert))                                                \
  X(UpdateAlertString, Management, Forward, "PUT", "/jobs/{}", "", Text, None, clienterror::Error,                     \
    (const std::string& project, const std::string& name, const std::string& alert_json), (project, name, alert_json)) \
  X(DeleteAlert, Management, Forward, "DELETE", "/jobs/{}", "", None, None, clienterror::Error,                        \
    (const std::string& project, const std::string& name), (project, name))                                            \
  X(DisableAlert, Management, Forward, "PUT", "/jobs/{}", "action=disable", None, None, clienterror::Error,            \
    (const std::string& project, const std::string& name), (project, name))                                            \
  X(EnableAlert, Management, Forward, "PUT", "/jobs/{}", "action=enable", None, None, clienterror::Error,              \
    (const std::string& project, const std::string& name), (project, name))                                            \
  X(GetAlert, Management, Forward, "GET", "/jobs/{}", "", None, Record, clienterror::Error,                            \
    (const std::string& project, const std::string& name, Alert& out), (project, name, out))                           \
  X(GetAlertString, Management, Forward, "GET", "/jobs/{}", "", None, Text, Result<std::string>,                       \
    (const std::string& project, const std::string& name), (project, name))                                            \
  X(ListAlert, Management, Forward, "GET", "/jobs",                                                                    \
    "jobName={q}&jobType=Alert&offset={n}&resourceProvider={q}&size={n}", None, List, clienterror::Error,              \
    (const std::string& project, const std::string& name_filter, const std::string& resource_provider, int offset,     \
     int size, AlertPage& out),                                                                                        \
    (project, name_filter, resource_provider, offset, size, out))                                                      \
  X(PublishAlertEvent, Management, ForwardAny, "POST", "/event/alerthub", "type=raw", Text, None, clienterror::Error,  \
    (const std::string& project, const std::string& event), (project, event))

// Shards and cursor times.
#define TOLK_OPS_SHARDS(X)                                                                                             \
  X(ListShards, StoreHandle, Forward, "GET", "/logstores/{}/shards", "", None, Array, Result<Shards>,                  \
    (const std::string& project, const std::string& logstore), (project, logstore))                                    \
  X(SplitShard, Management, Forward, "POST", "/logstores/{}/shards/{n}", "action=split&key={q}", None, Array,          \
    clienterror::Error,                                                                                                \
    (const std::string& project, const std::string& logstore, int shard, const std::string& key, Shards& out),         \
    (project, logstore, shard, key, out))                                                                              \
  X(SplitNumShard, Management, Forward, "POST", "/logstores/{}/shards/{n}", "action=split&shardCount={n}", None,       \
    Array, clienterror::Error,                                                                                         \
    (const std::string& project, const std::string& logstore, int shard, int count, Shards& out),                      \
    (project, logstore, shard, count, out))                                                                            \
  X(MergeShards, Management, Forward, "POST", "/logstores/{}/shards/{n}", "action=merge", None, Array,                 \
    clienterror::Error, (const std::string& project, const std::string& logstore, int shard, Shards& out),             \
    (project, logstore, shard, out))                                                                                   \
  X(GetCursorTime, Management, Forward, "GET", "/logstores/{}/shards/{n}", "cursor={q}&type=cursor_time", None,        \
    Record, clienterror::Error,                                                                                        \
    (const std::string& project, const std::string& logstore, int shard, const std::string& cursor, CursorTime& out),  \
    (project, logstore, shard, cursor, out))                                                                           \
  X(GetPrevCursorTime, Management, ClientOnly, "GET", "/logstores/{}/shards/{n}", "cursor={q}&type=cursor_time", None, \
    Record, clienterror::Error,                                                                                        \
    (const std::string& project, const std::string& logstore, int shard, const std::string& cursor, CursorTime& out),  \
    (project, logstore, shard, cursor, out))

// Cursors and pulls of a log store.
#define TOLK_OPS_PULLS(X)                                                                                    \
  X(GetCursor, StoreHandle, Forward, "GET", "/logstores/{}/shards/{n}", "type=cursor&from={}", None, Record, \
    Result<std::string>,                                                                                     \
    (const std::string& project, const std::string& logstore, int shard, const std::string& from),           \
    (project, logstore, shard, from))                                                                        \
  X(GetLogsBytes, StoreHandle, ForwardV2, "GET", "/logstores/{}/shards/{n}",                                 \
    "count={n}&cursor={q}&end_cursor={q}&type=logs", None, Pull, clienterror::Error,                         \
    (const std::string& project, const std::string& logstore, int shard, const std::string& cursor,          \
     const std::string& end_cursor, int max_count, PulledBytes& out),                                        \
    (project, logstore, shard, cursor, end_cursor, max_count, out))                                          \
  X(GetLogsBytesV2, PullRequest, Forward, "GET", "/logstores/{}/shards/{n}",                                 \
    "count={n}&cursor={q}&end_cursor={q}&type=logs", None, Pull, clienterror::Error,                         \
    (const PullLogRequest& request, PulledBytes& out), (request, out))                                       \
  X(PullLogs, StoreHandle, ForwardV2, "GET", "/logstores/{}/shards/{n}",                                     \
    "count={n}&cursor={q}&end_cursor={q}&type=logs", None, Pull, clienterror::Error,                         \
    (const std::string& project, const std::string& logstore, int shard, const std::string& cursor,          \
     const std::string& end_cursor, int max_count, PulledLogs& out),                                         \
    (project, logstore, shard, cursor, end_cursor, max_count, out))                                          \
  X(PullLogsV2, PullRequest, Forward, "GET", "/logstores/{}/shards/{n}",                                     \
    "count={n}&cursor={q}&end_cursor={q}&type=logs", None, Pull, clienterror::Error,                         \
    (const PullLogRequest& request, PulledLogs& out), (request, out))

// Consumer groups and checkpoints (management convention, size header "0").
#define TOLK_OPS_CONSUMERS(X)                                                                                          \
  X(CreateConsumerGroup, Management, Forward, "POST", "/logstores/{}/consumergroups", "", JsonZero, None,              \
    clienterror::Error, (const std::string& project, const std::string& logstore, ConsumerGroup group),                \
    (project, logstore, group))                                                                                        \
  X(UpdateConsumerGroup, Management, Forward, "PUT", "/logstores/{}/consumergroups/{}", "", JsonZero, None,            \
    clienterror::Error, (const std::string& project, const std::string& logstore, ConsumerGroup group),                \
    (project, logstore, group))                                                                                        \
  X(DeleteConsumerGroup, Management, Forward, "DELETE", "/logstores/{}/consumergroups/{}", "", None, None,             \
    clienterror::Error, (const std::string& project, const std::string& logstore, const std::string& group),           \
    (project, logstore, group))                                                                                        \
  X(ListConsumerGroup, Management, Forward, "GET", "/logstores/{}/consumergroups", "", None, Array,                    \
    clienterror::Error, (const std::string& project, const std::string& logstore, ConsumerGroups& out),                \
    (project, logstore, out))                                                                                          \
  X(HeartBeat, Management, Forward, "POST", "/logstores/{}/consumergroups/{}", "consumer={q}&type=heartbeat",          \
    ListZero, Array, clienterror::Error,                                                                               \
    (const std::string& project, const std::string& logstore, const std::string& group, const std::string& consumer,   \
     const ShardIds& held, ShardIds& granted),                                                                         \
    (project, logstore, group, consumer, held, granted))                                                               \
  X(UpdateCheckpoint, Management, Forward, "POST", "/logstores/{}/consumergroups/{}",                                  \
    "consumer={q}&forceSuccess=true&type=checkpoint", JsonZero, None, clienterror::Error,                              \
    (const std::string& project, const std::string& logstore, const std::string& group, const std::string& consumer,   \
     int shard, const std::string& checkpoint, bool force_success),                                                    \
    (project, logstore, group, consumer, shard, checkpoint, force_success))                                            \
  X(GetCheckpoint, Management, Forward, "GET", "/logstores/{}/consumergroups/{}", "", None, Array, clienterror::Error, \
    (const std::string& project, const std::string& logstore, const std::string& group, CheckPoints& out),             \
    (project, logstore, group, out))

// Resource tags and the project policy (management convention).
#define TOLK_OPS_TAGS(X)                                                                                               \
  X(TagResources, Management, Forward, "POST", "/tag", "", Json, None, clienterror::Error,                             \
    (const std::string& project, const ResourceTags& tags), (project, tags))                                           \
  X(UnTagResources, Management, Forward, "POST", "/untag", "", Json, None, clienterror::Error,                         \
    (const std::string& project, const ResourceUnTags& tags), (project, tags))                                         \
  X(ListTagResources, Management, Forward, "GET", "/tags", "nextToken={q}&resourceId=null&resourceType={q}&tags=null", \
    None, Record, clienterror::Error,                                                                                  \
    (const std::string& project, const std::string& resource_type, const Names& resource_ids,                          \
     const FilterTags& filters, const std::string& next_token, TagPage& out),                                          \
    (project, resource_type, resource_ids, filters, next_token, out))                                                  \
  X(GetProjectPolicy, Management, Forward, "GET", "/policy", "", None, Text, Result<std::string>,                      \
    (const std::string& project), (project))                                                                           \
  X(UpdateProjectPolicy, Management, Forward, "POST", "/policy", "", Text, None, clienterror::Error,                   \
    (const std::string& project, const std::string& policy), (project, policy))                                        \
  X(DeleteProjectPolicy, Management, Forward, "DELETE", "/policy", "", None, None, clienterror::Error,                 \
    (const std::string& project), (project))

// Substores of a log store: Client operations outside the interface.
#define TOLK_OPS_SUBSTORES(X)                                                                                        \
  X(ListSubStore, Management, ClientOnly, "GET", "/logstores/{}/substores", "", None, List, Result<Names>,           \
    (const std::string& project, const std::string& logstore), (project, logstore))                                  \
  X(GetSubStore, Management, ClientOnly, "GET", "/logstores/{}/substores/{}", "", None, Record, Result<SubStore>,    \
    (const std::string& project, const std::string& logstore, const std::string& name), (project, logstore, name))   \
  X(CreateSubStore, Management, ClientOnly, "POST", "/logstores/{}/substores", "", Json, None, clienterror::Error,   \
    (const std::string& project, const std::string& logstore, const SubStore& sub), (project, logstore, sub))        \
  X(UpdateSubStore, Management, ClientOnly, "PUT", "/logstores/{}/substores/{}", "", Json, None, clienterror::Error, \
    (const std::string& project, const std::string& logstore, const SubStore& sub), (project, logstore, sub))        \
  X(DeleteSubStore, Management, ClientOnly, "DELETE", "/logstores/{}/substores/{}", "", None, None,                  \
    clienterror::Error, (const std::string& project, const std::string& logstore, const std::string& name),          \
    (project, logstore, name))                                                                                       \
  X(GetSubStoreTTL, Management, ClientOnly, "GET", "/logstores/{}/substores/storage/ttl", "", None, Record,          \
    Result<std::int64_t>, (const std::string& project, const std::string& logstore), (project, logstore))            \
  X(UpdateSubStoreTTL, Management, ClientOnly, "PUT", "/logstores/{}/substores/storage/ttl", "ttl={n}", None, None,  \
    clienterror::Error, (const std::string& project, const std::string& logstore, int ttl), (project, logstore, ttl))

// Dashboards and charts (management convention).
#define TOLK_OPS_DASHBOARDS(X)                                                                                         \
  X(CreateChart, Management, Forward, "POST", "/dashboards/{}/charts", "", Json, None, clienterror::Error,             \
    (const std::string& project, const std::string& dashboard, Chart chart), (project, dashboard, chart))              \
  X(UpdateChart, Management, Forward, "PUT", "/dashboards/{}/charts", "", Json, None, clienterror::Error,              \
    (const std::string& project, const std::string& dashboard, Chart chart), (project, dashboard, chart))              \
  X(DeleteChart, Management, Forward, "DELETE", "/dashboards/{}/charts/{}", "", None, None, clienterror::Error,        \
    (const std::string& project, const std::string& dashboard, const std::string& chart), (project, dashboard, chart)) \
  X(GetChart, Management, Forward, "GET", "/dashboards/{}/charts/{}", "", None, Record, clienterror::Error,            \
    (const std::string& project, const std::string& dashboard, const std::string& chart, Chart& out),                  \
    (project, dashboard, chart, out))                                                                                  \
  X(CreateDashboard, Management, Forward, "POST", "/dashboards", "", Json, None, clienterror::Error,                   \
    (const std::string& project, Dashboard dashboard), (project, dashboard))                                           \
  X(CreateDashboardString, Management, Forward, "POST", "/dashboards", "", Text, None, clienterror::Error,             \
    (const std::string& project, const std::string& dashboard_json), (project, dashboard_json))                        \
  X(UpdateDashboard, Management, Forward, "PUT", "/dashboards/{}", "", Json, None, clienterror::Error,                 \
    (const std::string& project, Dashboard dashboard), (project, dashboard))                                           \
  X(UpdateDashboardString, Management, Forward, "PUT", "/dashboards/{}", "", Text, None, clienterror::Error,           \
    (const std::string& project, const std::string& name, const std::string& dashboard_json),                          \
    (project, name, dashboard_json))                                                                                   \
  X(DeleteDashboard, Management, Forward, "DELETE", "/dashboards/{}", "", None, None, clienterror::Error,              \
    (const std::string& project, const std::string& name), (project, name))                                            \
  X(GetDashboard, Management, Forward, "GET", "/dashboards/{}", "", None, Record, clienterror::Error,                  \
    (const std::string& project, const std::string& name, Dashboard& out), (project, name, out))                       \
  X(GetDashboardString, Management, Forward, "GET", "/dashboards/{}", "", None, Text, Result<std::string>,             \
    (const std::string& project, const std::string& name), (project, name))                                            \
  X(ListDashboard, Management, Forward, "GET", "/dashboards", "", None, List, clienterror::Error,                      \
    (const std::string& project, const std::string& name_filter, int offset, int size, DashboardPage& out),            \
    (project, name_filter, offset, size, out))                                                                         \
  X(ListDashboardV2, Management, Forward, "GET", "/dashboards", "", None, List, clienterror::Error,                    \
    (const std::string& project, const std::string& name_filter, int offset, int size, DashboardPage& out),            \
    (project, name_filter, offset, size, out))

// Log queries and histograms of a log store.
#define TOLK_OPS_QUERIES(X)                                                                                            \
  X(GetHistograms, StoreHandle, Forward, "GET", "/logstores/{}", "from={n}&query={q}&to={n}&topic={q}&type=histogram", \
    None, Query, clienterror::Error,                                                                                   \
    (const std::string& project, const std::string& logstore, const std::string& topic, std::int64_t from,             \
     std::int64_t to, const std::string& query, GetHistogramsResponse& out),                                           \
    (project, logstore, topic, from, to, query, out))                                                                  \
  X(GetHistogramsToCompleted, StoreHandle, Forward, "GET", "/logstores/{}",                                            \
    "from={n}&query={q}&to={n}&topic={q}&type=histogram", None, Query, clienterror::Error,                             \
    (const std::string& project, const std::string& logstore, const std::string& topic, std::int64_t from,             \
     std::int64_t to, const std::string& query, GetHistogramsResponse& out),                                           \
    (project, logstore, topic, from, to, query, out))                                                                  \
  X(GetLogs, StoreHandle, Forward, "GET", "/logstores/{}",                                                             \
    "from={n}&fromNs=0&line={n}&offset={n}&powerSql=false&query={q}&reverse=true&to={n}&toNs=0&topic={q}&type=log",    \
    None, Query, clienterror::Error,                                                                                   \
    (const std::string& project, const std::string& logstore, const std::string& topic, std::int64_t from,             \
     std::int64_t to, const std::string& query, std::int64_t lines, std::int64_t offset, bool reverse,                 \
     GetLogsResponse& out),                                                                                            \
    (project, logstore, topic, from, to, query, lines, offset, reverse, out))                                          \
  X(GetLogsByNano, StoreHandle, Forward, "GET", "/logstores/{}",                                                       \
    "from=0&fromNs=1&line={n}&offset={n}&powerSql=false&query={q}&reverse=true&to=0&toNs=1&topic={q}&type=log", None,  \
    Query, clienterror::Error,                                                                                         \
    (const std::string& project, const std::string& logstore, const std::string& topic, std::int64_t from,             \
     std::int64_t to, const std::string& query, std::int64_t lines, std::int64_t offset, bool reverse,                 \
     GetLogsResponse& out),                                                                                            \
    (project, logstore, topic, from, to, query, lines, offset, reverse, out))                                          \
  X(GetLogsToCompleted, StoreHandle, Forward, "GET", "/logstores/{}",                                                  \
    "from={n}&fromNs=0&line={n}&offset={n}&powerSql=false&query={q}&reverse=true&to={n}&toNs=0&topic={q}&type=log",    \
    None, Query, clienterror::Error,                                                                                   \
    (const std::string& project, const std::string& logstore, const std::string& topic, std::int64_t from,             \
     std::int64_t to, const std::string& query, std::int64_t lines, std::int64_t offset, bool reverse,                 \
     GetLogsResponse& out),                                                                                            \
    (project, logstore, topic, from, to, query, lines, offset, reverse, out))                                          \
  X(GetLogLines, StoreHandle, Forward, "GET", "/logstores/{}",                                                         \
    "from={n}&fromNs=0&line={n}&offset={n}&powerSql=false&query={q}&reverse=true&to={n}&toNs=0&topic={q}&type=log",    \
    None, Query, clienterror::Error,                                                                                   \
    (const std::string& project, const std::string& logstore, const std::string& topic, std::int64_t from,             \
     std::int64_t to, const std::string& query, std::int64_t lines, std::int64_t offset, bool reverse,                 \
     GetLogLinesResponse& out),                                                                                        \
    (project, logstore, topic, from, to, query, lines, offset, reverse, out))                                          \
  X(GetLogLinesByNano, StoreHandle, Forward, "GET", "/logstores/{}",                                                   \
    "from=0&fromNs=1&line={n}&offset={n}&powerSql=false&query={q}&reverse=true&to=0&toNs=1&topic={q}&type=log", None,  \
    Query, clienterror::Error,                                                                                         \
    (const std::string& project, const std::string& logstore, const std::string& topic, std::int64_t from,             \
     std::int64_t to, const std::string& query, std::int64_t lines, std::int64_t offset, bool reverse,                 \
     GetLogLinesResponse& out),                                                                                        \
    (project, logstore, topic, from, to, query, lines, offset, reverse, out))                                          \
  X(GetLogsV2, StoreHandle, Forward, "GET", "/logstores/{}",                                                           \
    "from={n}&fromNs=0&line={n}&offset={n}&powerSql=false&query={q}&reverse=true&to={n}&toNs=0&topic={q}&type=log",    \
    None, Query, clienterror::Error,                                                                                   \
    (const std::string& project, const std::string& logstore, const GetLogRequest& request, GetLogsResponse& out),     \
    (project, logstore, request, out))                                                                                 \
  X(GetLogsV3, StoreHandle, Forward, "POST", "/logstores/{}/logs", "", Json, Record, clienterror::Error,               \
    (const std::string& project, const std::string& logstore, const GetLogRequest& request, GetLogsV3Response& out),   \
    (project, logstore, request, out))                                                                                 \
  X(GetLogsToCompletedV2, StoreHandle, Forward, "GET", "/logstores/{}",                                                \
    "from={n}&fromNs=0&line={n}&offset={n}&powerSql=false&query={q}&reverse=true&to={n}&toNs=0&topic={q}&type=log",    \
    None, Query, clienterror::Error,                                                                                   \
    (const std::string& project, const std::string& logstore, const GetLogRequest& request, GetLogsResponse& out),     \
    (project, logstore, request, out))                                                                                 \
  X(GetLogLinesV2, StoreHandle, Forward, "GET", "/logstores/{}",                                                       \
    "from={n}&fromNs=0&line={n}&offset={n}&powerSql=false&query={q}&reverse=true&to={n}&toNs=0&topic={q}&type=log",    \
    None, Query, clienterror::Error,                                                                                   \
    (const std::string& project, const std::string& logstore, const GetLogRequest& request, GetLogLinesResponse& out), \
    (project, logstore, request, out))

// Machine groups and collection configs of a project (project convention);
// the machines of a group are read by the Client alone, sent once.
#define TOLK_OPS_MACHINES(X)                                                                                          \
  X(ListMachineGroup, ProjectHandle, Forward, "GET", "/machinegroups", "offset={n}&size={n}", None, List,             \
    Result<NamesTotal>, (const std::string& project, int offset, int size), (project, offset, size))                  \
  X(CheckMachineGroupExist, ProjectHandle, Forward, "GET", "/machinegroups/{}", "", None, Flag, Result<bool>,         \
    (const std::string& project, const std::string& group), (project, group))                                         \
  X(GetMachineGroup, ProjectHandle, Forward, "GET", "/machinegroups/{}", "", None, Record, Result<MachineGroup>,      \
    (const std::string& project, const std::string& group), (project, group))                                         \
  X(CreateMachineGroup, ProjectHandle, Forward, "POST", "/machinegroups", "", Json, None, clienterror::Error,         \
    (const std::string& project, const MachineGroup& group), (project, group))                                        \
  X(UpdateMachineGroup, ProjectHandle, Forward, "PUT", "/machinegroups/{}", "", Json, None, clienterror::Error,       \
    (const std::string& project, const MachineGroup& group), (project, group))                                        \
  X(DeleteMachineGroup, ProjectHandle, Forward, "DELETE", "/machinegroups/{}", "", None, None, clienterror::Error,    \
    (const std::string& project, const std::string& group), (project, group))                                         \
  X(ListConfig, ProjectHandle, Forward, "GET", "/configs", "offset={n}&size={n}", None, List, Result<NamesTotal>,     \
    (const std::string& project, int offset, int size), (project, offset, size))                                      \
  X(CheckConfigExist, ProjectHandle, Forward, "GET", "/configs/{}", "", None, Flag, Result<bool>,                     \
    (const std::string& project, const std::string& config), (project, config))                                       \
  X(GetConfig, ProjectHandle, Forward, "GET", "/configs/{}", "", None, Record, Result<LogConfig>,                     \
    (const std::string& project, const std::string& config), (project, config))                                       \
  X(UpdateConfig, ProjectHandle, Forward, "PUT", "/configs/{}", "", Json, None, clienterror::Error,                   \
    (const std::string& project, const LogConfig& config), (project, config))                                         \
  X(CreateConfig, ProjectHandle, Forward, "POST", "/configs", "", Json, None, clienterror::Error,                     \
    (const std::string& project, const LogConfig& config), (project, config))                                         \
  X(GetConfigString, ProjectHandle, Forward, "GET", "/configs/{}", "", None, Text, Result<std::string>,               \
    (const std::string& project, const std::string& config), (project, config))                                       \
  X(UpdateConfigString, ProjectHandle, Forward, "PUT", "/configs/{}", "", Text, None, clienterror::Error,             \
    (const std::string& project, const std::string& config, const std::string& config_json),                          \
    (project, config, config_json))                                                                                   \
  X(CreateConfigString, ProjectHandle, Forward, "POST", "/configs", "", Text, None, clienterror::Error,               \
    (const std::string& project, const std::string& config_json), (project, config_json))                             \
  X(DeleteConfig, ProjectHandle, Forward, "DELETE", "/configs/{}", "", None, None, clienterror::Error,                \
    (const std::string& project, const std::string& config), (project, config))                                       \
  X(GetAppliedMachineGroups, ProjectHandle, Forward, "GET", "/configs/{}/machinegroups", "", None, List,              \
    Result<Names>, (const std::string& project, const std::string& config), (project, config))                        \
  X(GetAppliedConfigs, ProjectHandle, Forward, "GET", "/machinegroups/{}/configs", "", None, List, Result<Names>,     \
    (const std::string& project, const std::string& group), (project, group))                                         \
  X(ApplyConfigToMachineGroup, ProjectHandle, Forward, "PUT", "/machinegroups/{}/configs/{}", "", None, None,         \
    clienterror::Error, (const std::string& project, const std::string& config, const std::string& group),            \
    (project, config, group))                                                                                         \
  X(RemoveConfigFromMachineGroup, ProjectHandle, Forward, "DELETE", "/machinegroups/{}/configs/{}", "", None, None,   \
    clienterror::Error, (const std::string& project, const std::string& config, const std::string& group),            \
    (project, config, group))                                                                                         \
  X(ListMachines, Management, ClientOnly, "GET", "/machinegroups/{}/machines", "", None, Record, Result<MachineList>, \
    (const std::string& project, const std::string& group), (project, group))                                         \
  X(ListMachinesV2, Management, ClientOnly, "GET", "/machinegroups/{}/machines", "offset={n}&size={n}", None, Record, \
    Result<MachineList>, (const std::string& project, const std::string& group, int offset, int size),                \
    (project, group, offset, size))

// ETL metadata (in the interface) and service logging (Client forms only)
// of a project (project convention).
#define TOLK_OPS_ETL_META(X)                                                                                          \
  X(CreateEtlMeta, ProjectHandle, Forward, "POST", "/etlmetas", "", Json, None, clienterror::Error,                   \
    (const std::string& project, const EtlMeta& meta), (project, meta))                                               \
  X(UpdateEtlMeta, ProjectHandle, Forward, "PUT", "/etlmetas", "", Json, None, clienterror::Error,                    \
    (const std::string& project, const EtlMeta& meta), (project, meta))                                               \
  X(DeleteEtlMeta, ProjectHandle, Forward, "DELETE", "/etlmetas",                                                     \
    "etlMetaName={}&etlMetaKey={}&etlMetaTag=__all_etl_meta_tag_match__", None, None, clienterror::Error,             \
    (const std::string& project, const std::string& name, const std::string& key), (project, name, key))              \
  X(listEtlMeta, ProjectHandle, ClientOnly, "GET", "/etlmetas",                                                       \
    "offset={n}&size={n}&etlMetaName={}&etlMetaKey={}&etlMetaTag={}", None, List, Result<EtlMetaPage>,                \
    (const std::string& project, const std::string& name, const std::string& key, const std::string& tag, int offset, \
     int size),                                                                                                       \
    (project, name, key, tag, offset, size))                                                                          \
  X(GetEtlMeta, ProjectHandle, Forward, "GET", "/etlmetas",                                                           \
    "offset=0&size=1&etlMetaName={}&etlMetaKey={}&etlMetaTag=__all_etl_meta_tag_match__", None, List,                 \
    Result<std::optional<EtlMeta>>, (const std::string& project, const std::string& name, const std::string& key),    \
    (project, name, key))                                                                                             \
  X(ListEtlMeta, ProjectHandle, Forward, "GET", "/etlmetas",                                                          \
    "offset={n}&size={n}&etlMetaName={}&etlMetaKey=&etlMetaTag=__all_etl_meta_tag_match__", None, List,               \
    Result<EtlMetaPage>, (const std::string& project, const std::string& name, int offset, int size),                 \
    (project, name, offset, size))                                                                                    \
  X(ListEtlMetaWithTag, ProjectHandle, Forward, "GET", "/etlmetas",                                                   \
    "offset={n}&size={n}&etlMetaName={}&etlMetaKey=&etlMetaTag={}", None, List, Result<EtlMetaPage>,                  \
    (const std::string& project, const std::string& name, const std::string& tag, int offset, int size),              \
    (project, name, tag, offset, size))                                                                               \
  X(ListEtlMetaName, ProjectHandle, Forward, "GET", "/etlmetanames", "offset={n}&size={n}", None, List,               \
    Result<EtlMetaNamePage>, (const std::string& project, int offset, int size), (project, offset, size))             \
  X(CreateLogging, ProjectHandle, ClientOnly, "POST", "/logging", "", Json, None, clienterror::Error,                 \
    (const std::string& project, const Logging& logging), (project, logging))                                         \
  X(UpdateLogging, ProjectHandle, ClientOnly, "PUT", "/logging", "", Json, None, clienterror::Error,                  \
    (const std::string& project, const Logging& logging), (project, logging))                                         \
  X(GetLogging, ProjectHandle, ClientOnly, "GET", "/logging", "", None, Record, Result<Logging>,                      \
    (const std::string& project), (project))                                                                          \
  X(DeleteLogging, ProjectHandle, ClientOnly, "DELETE", "/logging", "", None, None, clienterror::Error,               \
    (const std::string& project), (project))

// The index of a log store (the handle's request, failures unchanged).
#define TOLK_OPS_INDEXES(X)                                                                                     \
  X(CreateIndex, StoreHandle, Forward, "POST", "/logstores/{}/index", "", Json, None, clienterror::Error,       \
    (const std::string& project, const std::string& logstore, Index index), (project, logstore, index))         \
  X(UpdateIndex, StoreHandle, Forward, "PUT", "/logstores/{}/index", "", Json, None, clienterror::Error,        \
    (const std::string& project, const std::string& logstore, Index index), (project, logstore, index))         \
  X(GetIndex, StoreHandle, Forward, "GET", "/logstores/{}/index", "", None, Record, Result<Index>,              \
    (const std::string& project, const std::string& logstore), (project, logstore))                             \
  X(CreateIndexString, StoreHandle, Forward, "POST", "/logstores/{}/index", "", Text, None, clienterror::Error, \
    (const std::string& project, const std::string& logstore, const std::string& index_json),                   \
    (project, logstore, index_json))                                                                            \
  X(UpdateIndexString, StoreHandle, Forward, "PUT", "/logstores/{}/index", "", Text, None, clienterror::Error,  \
    (const std::string& project, const std::string& logstore, const std::string& index_json),                   \
    (project, logstore, index_json))                                                                            \
  X(GetIndexString, StoreHandle, Forward, "GET", "/logstores/{}/index", "", None, Text, Result<std::string>,    \
    (const std::string& project, const std::string& logstore), (project, logstore))                             \
  X(DeleteIndex, StoreHandle, Forward, "DELETE", "/logstores/{}/index", "", None, None, clienterror::Error,     \
    (const std::string& project, const std::string& logstore), (project, logstore))

// Resources and their records (management convention, no project).
#define TOLK_OPS_RESOURCES(X)                                                                                          \
  X(CreateResource, Service, Forward, "POST", "/resources", "", Json, None, clienterror::Error,                        \
    (const Resource& resource), (resource))                                                                            \
  X(CreateResourceString, Service, Forward, "POST", "/resources", "", Text, None, clienterror::Error,                  \
    (const std::string& resource_json), (resource_json))                                                               \
  X(UpdateResource, Service, Forward, "PUT", "/resources/{}", "", Json, None, clienterror::Error,                      \
    (const Resource& resource), (resource))                                                                            \
  X(UpdateResourceString, Service, Forward, "PUT", "/resources/{}", "", Text, None, clienterror::Error,                \
    (const std::string& name, const std::string& resource_json), (name, resource_json))                                \
  X(DeleteResource, Service, Forward, "DELETE", "/resources/{}", "", None, None, clienterror::Error,                   \
    (const std::string& name), (name))                                                                                 \
  X(GetResource, Service, Forward, "GET", "/resources/{}", "", None, Record, clienterror::Error,                       \
    (const std::string& name, Resource& out), (name, out))                                                             \
  X(GetResourceString, Service, Forward, "GET", "/resources/{}", "", None, Text, Result<std::string>,                  \
    (const std::string& name), (name))                                                                                 \
  X(ListResource, Service, Forward, "GET", "/resources", "type={}&names={}&offset={n}&size={n}", None, List,           \
    clienterror::Error,                                                                                                \
    (const std::string& type, const std::string& names, int offset, int size, ListResourceResponse& out),              \
    (type, names, offset, size, out))                                                                                  \
  X(CreateResourceRecord, Service, Forward, "POST", "/resources/{}/records", "", Json, None, clienterror::Error,       \
    (const std::string& resource, const ResourceRecord& record), (resource, record))                                   \
  X(CreateResourceRecordString, Service, Forward, "POST", "/resources/{}/records", "", Text, None, clienterror::Error, \
    (const std::string& resource, const std::string& record_json), (resource, record_json))                            \
  X(UpdateResourceRecord, Service, Forward, "PUT", "/resources/{}/records/{}", "", Json, None, clienterror::Error,     \
    (const std::string& resource, const ResourceRecord& record), (resource, record))                                   \
  X(UpdateResourceRecordString, Service, Forward, "PUT", "/resources/{}/records", "", Text, None, clienterror::Error,  \
    (const std::string& resource, const std::string& record_json), (resource, record_json))                            \
  X(DeleteResourceRecord, Service, Forward, "DELETE", "/resources/{}/records", "ids={}", None, None,                   \
    clienterror::Error, (const std::string& resource, const std::string& ids), (resource, ids))                        \
  X(GetResourceRecord, Service, Forward, "GET", "/resources/{}/records/{}", "", None, Record, clienterror::Error,      \
    (const std::string& resource, const std::string& id, ResourceRecord& out), (resource, id, out))                    \
  X(GetResourceRecordString, Service, Forward, "GET", "/resources/{}/records/{}", "", None, Text, Result<std::string>, \
    (const std::string& resource, const std::string& id), (resource, id))                                              \
  X(ListResourceRecord, Service, Forward, "GET", "/resources/{}/records", "offset={n}&size={n}", None, List,           \
    clienterror::Error, (const std::string& resource, int offset, int size, ListResourceRecordResponse& out),          \
    (resource, offset, size, out))

// Event and metric stores: log stores with a telemetry type, built from
// the Client's own log-store, index and substore rows (the first request
// is the one shown).
#define TOLK_OPS_TELEMETRY_STORES(X)                                                                                 \
  X(CreateEventStore, Management, Forward, "POST", "/logstores", "", Json, None, clienterror::Error,                 \
    (const std::string& project, LogStore& store), (project, store))                                                 \
  X(UpdateEventStore, Management, Forward, "PUT", "/logstores/{}", "", Json, None, clienterror::Error,               \
    (const std::string& project, LogStore& store), (project, store))                                                 \
  X(DeleteEventStore, Management, Forward, "DELETE", "/logstores/{}", "", None, None, clienterror::Error,            \
    (const std::string& project, const std::string& name), (project, name))                                          \
  X(GetEventStore, Management, Forward, "GET", "/logstores/{}", "", None, Record, Result<LogStore>,                  \
    (const std::string& project, const std::string& name), (project, name))                                          \
  X(ListEventStore, Management, Forward, "GET", "/logstores", "offset={n}&size={n}&telemetryType=Event", None, List, \
    Result<Names>, (const std::string& project, int offset, int size), (project, offset, size))                      \
  X(CreateMetricStore, Management, Forward, "POST", "/logstores", "", Json, None, clienterror::Error,                \
    (const std::string& project, LogStore& store), (project, store))                                                 \
  X(UpdateMetricStore, Management, Forward, "PUT", "/logstores/{}", "", Json, None, clienterror::Error,              \
    (const std::string& project, LogStore& store), (project, store))                                                 \
  X(DeleteMetricStore, Management, Forward, "DELETE", "/logstores/{}", "", None, None, clienterror::Error,           \
    (const std::string& project, const std::string& name), (project, name))                                          \
  X(GetMetricStore, Management, Forward, "GET", "/logstores/{}", "", None, Record, Result<LogStore>,                 \
    (const std::string& project, const std::string& name), (project, name))

// ETL jobs of a project (management convention).
#define TOLK_OPS_ETL(X)                                                                                              \
  X(CreateETL, Management, Forward, "POST", "/jobs", "", Json, None, clienterror::Error,                             \
    (const std::string& project, ETL etl), (project, etl))                                                           \
  X(GetETL, Management, Forward, "GET", "/jobs/{}", "", None, Record, clienterror::Error,                            \
    (const std::string& project, const std::string& name, ETL& out), (project, name, out))                           \
  X(UpdateETL, Management, Forward, "PUT", "/jobs/{}", "", Json, None, clienterror::Error,                           \
    (const std::string& project, ETL etl), (project, etl))                                                           \
  X(DeleteETL, Management, Forward, "DELETE", "/jobs/{}", "", None, None, clienterror::Error,                        \
    (const std::string& project, const std::string& name), (project, name))                                          \
  X(ListETL, Management, Forward, "GET", "/jobs", "offset={n}&size={n}&jobType=ETL", None, List, clienterror::Error, \
    (const std::string& project, int offset, int size, ListETLResponse& out), (project, offset, size, out))          \
  X(StartETL, Management, Forward, "PUT", "/jobs/{}", "action=START", None, None, clienterror::Error,                \
    (const std::string& project, const std::string& name), (project, name))                                          \
  X(StopETL, Management, Forward, "PUT", "/jobs/{}", "action=STOP", None, None, clienterror::Error,                  \
    (const std::string& project, const std::string& name), (project, name))                                          \
  X(RestartETL, Management, Forward, "PUT", "/jobs/{}", "action=RESTART", Json, None, clienterror::Error,            \
    (const std::string& project, ETL etl), (project, etl))

// Every row. Definitions expand one family per source, so they build side
// by side.
#define TOLK_CLIENT_OPERATIONS(X) \
  TOLK_OPS_PROJECTS(X)            \
  TOLK_OPS_STORES(X)              \
  TOLK_OPS_SEARCHES_ALERTS(X)     \
  TOLK_OPS_SHARDS(X)              \
  TOLK_OPS_PULLS(X)               \
  TOLK_OPS_CONSUMERS(X)           \
  TOLK_OPS_QUERIES(X)             \
  TOLK_OPS_TAGS(X)                \
  TOLK_OPS_SUBSTORES(X)           \
  TOLK_OPS_DASHBOARDS(X)          \
  TOLK_OPS_MACHINES(X)            \
  TOLK_OPS_ETL_META(X) TOLK_OPS_INDEXES(X) TOLK_OPS_RESOURCES(X) TOLK_OPS_TELEMETRY_STORES(X) TOLK_OPS_ETL(X)

// Helpers of the expansions.
#define TOLK_ARGS_(...) __VA_ARGS__
// Calls m with a list that has been expanded first. Arguments are macro-expanded before they are
// substituted, so in TOLK_INVOKE_(M, TOLK_ARGS_ (a, b), c) the inner call becomes a, b and M
// receives three arguments; written directly, M(TOLK_ARGS_ (a, b), c) would receive two. An empty
// list, as in ListProject, leaves an empty argument and its comma. M's own replacement text cannot
// use TOLK_INVOKE_ again, since a macro is not expanded inside itself.
#define TOLK_INVOKE_(m, ...) m(__VA_ARGS__)
// Declarations, by kind.
#define TOLK_IFACE_DECL_Forward(R, name, params) [[nodiscard]] virtual R name params = 0;
// Matches the Forward declaration token for token, because the different retry rule is no part of
// a signature. PublishAlertEvent is the row of this kind and becomes a pure virtual function
// returning clienterror::Error. The separate name must exist all the same: pasting the kind onto
// the prefix would otherwise leave an unknown identifier in the class.
#define TOLK_IFACE_DECL_ForwardAny(R, name, params) [[nodiscard]] virtual R name params = 0;
// Serves GetLogsBytes and PullLogs. They stay pure virtual like their V2 forms, so each concrete
// implementation must override both the old and the new form, even where the old one only repacks
// its arguments. With nodiscard, a caller that drops the returned error gets a warning, which
// matters because the data arrives through out.
#define TOLK_IFACE_DECL_ForwardV2(R, name, params) [[nodiscard]] virtual R name params = 0;
// Expands to nothing, so ListLogStoreV2, GetPrevCursorTime, the substore rows and the other
// ClientOnly rows add no virtual function. The non-empty forms bring their own semicolon, so an
// expansion must not add one; otherwise each of these rows would leave a lone semicolon in the
// class. Changing a row from ClientOnly to Forward obliges implementers to define it.
#define TOLK_IFACE_DECL_ClientOnly(R, name, params)
// Goes after the parameter list when an implementing class declares a row. With override present,
// a signature that no longer matches the interface fails to compile and cannot quietly become a
// new function. The kind must be pasted onto the prefix unexpanded, so no macro may be called
// Forward.
#define TOLK_OVERRIDE_Forward override
// Needed because PublishAlertEvent is declared in the interface like a Forward row. It has to
// agree with the declaration macro of the same kind: override on a function without a virtual
// counterpart is a compile error, so emptying that declaration would mean emptying this one too.
#define TOLK_OVERRIDE_ForwardAny override
// Applies to GetLogsBytes and PullLogs. The special treatment of this kind concerns how the token
// client sends the call, not whether the function is virtual, so the keyword is the same as for
// Forward. ClientOnly is the one kind whose override text is empty.
#define TOLK_OVERRIDE_ForwardV2 override
#define TOLK_OVERRIDE_ClientOnly
// A plain 1 or 0, so an expansion can use it in a constant expression or add it up over the rows
// to count the interface functions. A value is needed here because a macro's replacement text
// cannot contain an #if, so a row cannot be skipped by a preprocessor condition from inside X.
#define TOLK_IN_INTERFACE_Forward 1
// Must stay 1 for as long as TOLK_IFACE_DECL_ForwardAny declares a function. Code that sums or
// tests these flags sees nothing of the declarations themselves, so a mismatch between the two
// sets would give a wrong count without failing to compile here.
#define TOLK_IN_INTERFACE_ForwardAny 1
// GetLogsBytes and PullLogs count as interface functions in their own right, next to
// GetLogsBytesV2 and PullLogsV2, which are Forward rows. The four pull rows therefore add 4 to a
// sum over the flags, although the token client sends two of them by way of the others.
#define TOLK_IN_INTERFACE_ForwardV2 1
// Zero goes with the empty declaration and the empty override of this kind. In the shard family,
// for example, five rows are Forward and GetPrevCursorTime is ClientOnly, so its six rows sum to
// 5. A new kind needs an entry in each of the three sets of macros, or expansions that paste it
// will not compile.
#define TOLK_IN_INTERFACE_ClientOnly 0
