/*
 * Exercises the part uploader and downloader over HTTP, with a storage stub for scripted answers
 * and nginx as a storage that really keeps the bytes. A part carries its URL, range and limiter
 * in, and its completion flag, tag, CRC-64 and error out, so the tests check the part as well as
 * the returned error. The stub counts requests per path, which tells a retry from a single
 * attempt. Tests of the header timeout and of the rate limits move a fake clock from one thread
 * while the transfer blocks in another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <future>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/singlefiletransfer/connpool/http_conn.h"
#include "sylvane/common/datatransfer/singlefiletransfer/hash/crc64.h"
#include "sylvane/common/datatransfer/singlefiletransfer/ratelimiter/limiter.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/errors.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/part_transfer.h"
#include "sylvane/common/datatransfer/singlefiletransfer/writer/section_writer.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/wait.h"
#include "tests/transfer/transfer_peers.h"

namespace sylvane::datatransfer::parttransfer {
namespace {

using namespace std::chrono_literals;

// Stands in for the local file on both sides: uploads read from it and downloads write to it. It
// has no lock, so a test with several workers gives each its own.
class MemoryFile final : public model::ReaderAt, public model::WriterAt {
 public:
  explicit MemoryFile(std::string data = {}) : data_(std::move(data)) {}
  model::IoResult ReadAt(std::span<std::byte> buf, std::int64_t off) override {
    const auto o = static_cast<std::size_t>(off);
    // The offset is compared first because data_.size() - o is unsigned and would wrap around for
    // an offset past the end.
    const std::size_t n = o >= data_.size() ? 0 : std::min(buf.size(), data_.size() - o);
    std::memcpy(buf.data(), data_.data() + o, n);
    // A short read returns its count together with ErrEOF: 8 bytes asked at offset 6 of a 10-byte
    // file give 4 and ErrEOF. A read that ends exactly at the end carries no error.
    return {n, n < buf.size() ? clienterror::Error(model::ErrEOF) : clienterror::Error{}};
  }
  model::IoResult WriteAt(std::span<const std::byte> buf, std::int64_t off) override {
    const auto o = static_cast<std::size_t>(off);
    // The file only grows, and a gap is filled with zero bytes, so parts can land in any order. A
    // part written at offset 1000 of an empty file leaves 1000 zero bytes before it.
    if (data_.size() < o + buf.size()) data_.resize(o + buf.size(), '\0');
    std::memcpy(data_.data() + o, buf.data(), buf.size());
    return {buf.size(), {}};
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// The byte at absolute offset k is k % 251, so a range can be checked without the whole content.
// Since 251 does not divide 1 MiB, offset 1048576 holds 149 and not 0, and a part stored in the
// wrong place shows up.
std::string Pattern(std::size_t off, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((off + i) % 251);
  return out;
}

// Sums the whole string in one step from 0. A part keeps its CRC as decimal text, so comparisons
// with it go through std::to_string.
std::uint64_t Crc(const std::string& s) { return hash::Crc64Update(0, std::as_bytes(std::span(s.data(), s.size()))); }

// Attempts a part download makes before it gives up.
constexpr int kDownloadAttemptsForTest = 3;

// The header timeout test depends on the 60 s HeaderTimeout set here, as it steps its clock to 59
// s and then to 61 s.
connpool::ConnConfig ManagerConfig() {
  connpool::ConnConfig c;
  c.HttpVersion = 1;
  c.MaxIdleConnsPerHost = 100;
  c.MaxIdleConns = 100;
  c.MaxConnsPerHost = 200;
  c.TCPReceiveBufferSize = 262144;
  c.TCPSendBufferSize = 262144;
  c.ConnectTimeout = 30s;
  c.ReadWriteTimeout = 60s;
  c.HeaderTimeout = 60s;
  c.IdleConnTimeout = 50s;
  return c;
}

// RetryCount is not what bounds a single Download call: with 5 here, the retry test still sees at
// most 3 requests.
std::shared_ptr<model::TransferPart> Part(int number, std::int64_t off, std::int64_t size, const std::string& url) {
  auto p = std::make_shared<model::TransferPart>();
  p->PartNumber = number;
  p->Offset = off;
  p->Size = size;
  p->SetUrl(url);
  p->RetryCount = 5;
  return p;
}

class PartTransferPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = connpool::HttpConn::New(ManagerConfig(), clock_);
    // A fatal failure in SetUp keeps googletest from running the test body, so no test meets a
    // null conn_.
    ASSERT_TRUE(c.has_value());
    conn_ = *c;
  }
  std::string stub(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(stub_->port()) + path; }
  // Requests the stub saw for a path.
  int StubCount(const std::string& path) {
    std::string body;
    connpool::HttpRequest req;
    req.url = stub("/count" + path);
    auto r = conn_->Do(req, [&](const connpool::HttpResponse&, std::span<const std::byte> b) {
      body.append(reinterpret_cast<const char*>(b.data()), b.size());
      return clienterror::Error{};
    });
    return r ? std::stoi(body) : -1;
  }

  testutil::ScopedLogCapture quiet_logs_;
  // Must stay declared before ctx_, whose initializer reads it, because members are initialized in
  // declaration order.
  std::shared_ptr<runtime::Clock> clock_ = runtime::SystemClock();
  runtime::Context ctx_ = runtime::Context::Background(clock_);
  // Each test's fixture starts its own stub, so request counts do not carry over from one test to
  // the next.
  std::unique_ptr<sdk::peertest::PeerProcess> stub_ = transferpeer::StartStorageStub();
  std::shared_ptr<connpool::HttpConn> conn_;
};

TEST(PelkServiceErrorTest, NeedRetryTable) {
  struct Case {
    int status;
    const char* code;
    bool want;
  };
  // Status 408 is enough by itself, even with an empty code. Status 400 needs one of two code
  // names in their exact case, and RequestTimeout does not help under 500 or 503.
  const Case cases[] = {{408, "Anything", true},        {408, "", true},
                        {400, "RequestTimeout", true},  {400, "RequestTimeTooSkewed", true},
                        {400, "InvalidDigest", false},  {503, "RequestTimeout", false},
                        {500, "RequestTimeout", false}, {400, "requesttimeout", false}};
  for (const Case& c : cases) {
    PelkServiceError e;
    e.StatusCode = c.status;
    e.Code = c.code;
    EXPECT_EQ(e.NeedRetry(), c.want) << c.status << " " << c.code;
  }
}

TEST(PelkServiceErrorTest, CodeTableAndMessages) {
  EXPECT_EQ(*LookupPelkCode("NoSuchUpload"), ErrNoSuchUpload);
  // The table accepts this code with and without its Err prefix, and both spellings lead to the
  // same value.
  EXPECT_EQ(*LookupPelkCode("ErrInvalidArgument"), ErrInvalidArgument);
  EXPECT_EQ(*LookupPelkCode("InvalidArgument"), ErrInvalidArgument);
  EXPECT_EQ(*LookupPelkCode("FileAlreadyExists"), ErrFileAlreadyExists);
  EXPECT_FALSE(LookupPelkCode("nosuchupload").has_value());
  // AccessDenied is not in the table. In the test of storage answers below, it becomes
  // ErrAccessDenied under 403 but stays a plain storage error under 400, so the status matters
  // there.
  EXPECT_FALSE(LookupPelkCode("AccessDenied").has_value());
  EXPECT_EQ(ErrFileAlreadyExists.Text(), "The file you specified already exists and can not be overwritten.");
  EXPECT_EQ(ErrRequestTimeOut.Text(), "RequestTimeout");
  EXPECT_EQ(ErrFilePartNotExist.Text(), "FilePartNotExist");
  PelkServiceError e;
  e.StatusCode = 400;
  e.Code = "X";
  e.Message = "m";
  e.RequestID = "r";
  EXPECT_EQ(e.Error(),
            "pelk: service returned veskerror: StatusCode=400, ErrorCode=X, ErrorMessage=\"m\", RequestId=r");
  // The endpoint is added to the message only when it is set; the first comparison, made without
  // one, ends at the request ID.
  e.Endpoint = "ep";
  EXPECT_EQ(e.Error(),
            "pelk: service returned veskerror: StatusCode=400, ErrorCode=X, ErrorMessage=\"m\", RequestId=r, "
            "Endpoint=ep");
}

TEST_F(PartTransferPeerTest, StorageAnswersBecomeTheirErrorValues) {
  testutil::ScopedLogCapture logs;
  struct Case {
    std::string path;
    clienterror::Error want;  // empty: the storage error itself
    std::string text;         // in the error's chain
  };
  // A row with an empty want expects the storage's own error, whose status, code and request ID
  // must survive. A code from the table wins whatever the status, as FileAlreadyExists under 503
  // shows.
  const Case cases[] = {
      {"/xml/404/NoSuchUpload", ErrNoSuchUpload, ""},
      {"/xml/403/AccessDenied", ErrAccessDenied, ""},
      {"/xml/400/AccessDenied",
       {},
       "pelk: service returned veskerror: StatusCode=400, ErrorCode=AccessDenied, ErrorMessage=\"msg-AccessDenied\", "
       "RequestId=hdr-id"},
      {"/xml/503/FileAlreadyExists", ErrFileAlreadyExists, ""},
      {"/empty/404", {}, "StatusCode=404, ErrorCode=, ErrorMessage=\"\", RequestId=hdr-id"},
      {"/notxml/500", ErrInvalidErrorBody,
       "pelk: service returned invalid response body, status = 500 Internal Server Error, RequestId = hdr-id"},
      {"/status/302", ErrUnexpectedStatus, "pelk: service returned 302,302 Found"},
      // Only a 2xx answer is a success.
      {"/status/308", ErrUnexpectedStatus, "pelk: service returned 308,308 Permanent Redirect"},
      {"/status/509", ErrInvalidErrorBody, "status = 509 Bandwidth Limit Exceeded"},
      {"/xml/509/Busy", {}, "StatusCode=509, ErrorCode=Busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MemoryFile target;
    auto part = Part(1, 0, 100, stub(c.path));
    // Without a URL updater, the downloader uses the part's URL as it stands.
    FilePartDownloader down(conn_, nullptr);
    const DownloadResult got = down.Download(ctx_, target, *part, nullptr);
    // An Error converts to true when it holds a failure, so ASSERT_TRUE demands a failure here and
    // ASSERT_FALSE elsewhere demands success.
    ASSERT_TRUE(got.err);
    EXPECT_FALSE(part->Completed);
    EXPECT_EQ(target.data(), "");  // an error page never becomes part bytes
    if (c.want) {
      EXPECT_TRUE(got.err.Is(c.want)) << got.err.ErrorChain();
    }
    if (!c.want) {
      // The storage error may be wrapped, so it is looked up in the error's chain; a null result
      // means that there is none.
      const PelkServiceError* svc = AsPelkServiceError(got.err);
      ASSERT_NE(svc, nullptr) << got.err.ErrorChain();
      EXPECT_EQ(svc->RequestID, "hdr-id");
    }
    // The expected wording may be in the chain or in the outer error's own text, so both are
    // searched together.
    const std::string chain = got.err.ErrorChain() + " " + got.err.Text();
    if (!c.text.empty()) {
      EXPECT_NE(chain.find(c.text), std::string::npos) << chain;
    }

    // The same answers to an upload.
    MemoryFile source(std::string(100, 'u'));
    FilePartUploader up(conn_);
    auto upart = Part(1, 0, 100, stub(c.path));
    const clienterror::Error uerr = up.Upload(ctx_, source, *upart, nullptr);
    ASSERT_TRUE(uerr);
    EXPECT_FALSE(upart->Completed);
    if (c.want) {
      EXPECT_TRUE(uerr.Is(c.want)) << uerr.ErrorChain();
    }
  }
  // The log is checked once after all rows, so it is enough that each message appeared for one of
  // them.
  const auto messages = logs.sink().Messages();
  for (const char* m : {"PELKError", "PartDownloadFailed", "PartUploadFailed"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m;
  }
}

TEST_F(PartTransferPeerTest, UploadRecordsTheStoredPartsTagAndCrc) {
  MemoryFile source(Pattern(0, 5000));
  FilePartUploader up(conn_);
  // The part starts 1000 bytes into the source, so an upload that read from the start of the file
  // would give another CRC.
  auto with_crc = Part(2, 1000, 3000, stub("/put/crc"));
  std::int64_t reported = 0;
  int zero_calls = 0;
  const ProgressListen progress = [&](const runtime::Context&, model::TransferPart&, std::int64_t n) {
    reported += n;
    // Progress is also called once with 0 bytes. That call leaves the sum at 3000, but a listener
    // must not take a zero for the end of the data or divide by it.
    if (n == 0) ++zero_calls;
  };
  ASSERT_FALSE(up.Upload(ctx_, source, *with_crc, progress));
  EXPECT_TRUE(with_crc->Completed);
  // The tag is kept with its quotation marks, and MD5 receives the same text, not a digest
  // computed here.
  EXPECT_EQ(with_crc->Etag, "\"etag-3000\"");
  EXPECT_EQ(with_crc->MD5, with_crc->Etag);
  const std::string sent = Pattern(0, 5000).substr(1000, 3000);
  EXPECT_EQ(with_crc->Crc64, std::to_string(hash::Crc64Update(0, std::as_bytes(std::span(sent.data(), sent.size())))));
  EXPECT_EQ(with_crc->TransferredSize, 3000);
  EXPECT_EQ(reported, 3000);
  EXPECT_EQ(zero_calls, 1);

  auto plain = Part(3, 0, 10, stub("/put/plain"));
  ASSERT_FALSE(up.Upload(ctx_, source, *plain, nullptr));
  // For this path Crc64 ends as the text "0", unlike the crc path above, so a zero must not be
  // read as the sum of the ten bytes sent.
  EXPECT_EQ(plain->Crc64, "0");
}

// A storage that answers the CRC-64 of what it stored shows a part damaged
// on the way: the part must not count as uploaded.
TEST_F(PartTransferPeerTest, UploadFailsWhenTheStoredCrcDiffersFromTheSentBytes) {
  MemoryFile source(Pattern(0, 5000));
  FilePartUploader up(conn_);
  auto part = Part(1, 0, 4000, stub("/put/badcrc"));
  const clienterror::Error err = up.Upload(ctx_, source, *part, nullptr);
  EXPECT_TRUE(err.Is(ErrPartCrc64NotMatch)) << err.ErrorChain();
  EXPECT_FALSE(part->Completed);
  // The mismatch keeps its own error value, so a caller can tell damaged bytes from a lost
  // connection.
  EXPECT_FALSE(err.Is(ErrNetworkFailed));
}

// A part of 1 MiB or more asks for a 100 Continue before its body, so a
// busy storage reads the headers alone; a storage that never answers still
// gets the whole body. Smaller parts skip the round trip.
TEST_F(PartTransferPeerTest, LargePartsAskBeforeTheirBodyAndGoUpWhenNobodyAnswers) {
  struct Case {
    std::int64_t size;
    const char* expect;
  };
  const std::int64_t mib = 1024 * 1024;
  const std::string content = Pattern(3, static_cast<std::size_t>(mib + 10));
  MemoryFile source(content);
  FilePartUploader up(conn_);
  // The sizes lie on both sides of the limit: 1048575 bytes go without the header, 1048576 and
  // 1048586 with it. The stub hands back the Expect header it saw as the tag, with a dash for
  // none.
  for (const Case c : {Case{mib - 1, "\"-\""}, Case{mib, "\"100-continue\""}, Case{mib + 10, "\"100-continue\""}}) {
    SCOPED_TRACE(c.size);
    auto part = Part(1, 0, c.size, stub("/put/expect"));
    ASSERT_FALSE(up.Upload(ctx_, source, *part, nullptr));
    EXPECT_EQ(part->Etag, c.expect);
    const std::string sent = content.substr(0, static_cast<std::size_t>(c.size));
    EXPECT_EQ(part->Crc64, std::to_string(hash::Crc64Update(0, std::as_bytes(std::span(sent.data(), sent.size())))));
    EXPECT_EQ(part->TransferredSize, c.size);
  }
}

TEST_F(PartTransferPeerTest, NginxStoresUploadedPartsAndServesRanges) {
  transferpeer::StorageNginx nginx;
  // The length is 3145851 bytes, which makes three full parts of 1 MiB and a last one of 123
  // bytes, so the short tail is covered too.
  const std::string content = Pattern(7, 3 * 1024 * 1024 + 123);
  MemoryFile source(content);
  FilePartUploader up(conn_);
  // Each part to its own object, as the storage receives them.
  const std::int64_t part_size = 1024 * 1024;
  for (int i = 0; i < 4; ++i) {
    const std::int64_t off = i * part_size;
    const std::int64_t size = std::min<std::int64_t>(part_size, static_cast<std::int64_t>(content.size()) - off);
    auto part = Part(i + 1, off, size, nginx.url("/up/obj/part" + std::to_string(i + 1)));
    ASSERT_FALSE(up.Upload(ctx_, source, *part, nullptr)) << i;
    EXPECT_EQ(nginx.read("up/obj/part" + std::to_string(i + 1)),
              content.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(size)));
  }

  nginx.put("file.bin", content);
  MemoryFile target;
  FilePartDownloader down(conn_, nullptr);
  std::uint64_t combined = 0;
  for (int i = 0; i < 4; ++i) {
    const std::int64_t off = i * part_size;
    const std::int64_t size = std::min<std::int64_t>(part_size, static_cast<std::int64_t>(content.size()) - off);
    auto part = Part(i + 1, off, size, nginx.url("/file.bin"));
    const DownloadResult got = down.Download(ctx_, target, *part, nullptr);
    ASSERT_FALSE(got.err) << got.err.ErrorChain();
    EXPECT_TRUE(part->Completed);
    const std::string bytes = content.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(size));
    EXPECT_EQ(part->Crc64, std::to_string(Crc(bytes)));
    // Joins the CRC of the bytes so far with that of the next part, whose length the sum needs.
    // Parts must be folded in file order, starting from 0 for no bytes, to arrive at the CRC of
    // the whole content.
    combined = hash::CRC64Combine(combined, std::stoull(part->Crc64), static_cast<std::uint64_t>(size));
  }
  EXPECT_EQ(target.data(), content);
  EXPECT_EQ(combined, Crc(content));

  // Offset 100 with size 50 must be asked for as bytes=100-149; an end of 150 would fetch one byte
  // too many.
  auto small = Part(9, 100, 50, nginx.url("/file.bin"));
  ASSERT_FALSE(down.Download(ctx_, target, *small, nullptr).err);
  // Every request went over the one connection, and the range is inclusive.
  std::set<std::string> connections;
  bool saw_range = false;
  // Four uploads, four part downloads and the small one.
  for (const std::string& line : nginx.accessLogOf(9)) {
    connections.insert(line.substr(0, line.find(' ')));
    if (line.find("GET /file.bin 206 bytes=100-149") != std::string::npos) saw_range = true;
  }
  EXPECT_EQ(connections.size(), 1U);
  EXPECT_TRUE(saw_range);
  // The pool's own count agrees with nginx's log. A StubCount call in this test would connect to
  // another port and raise it to 2.
  EXPECT_EQ(conn_->Stats().connects, 1);
}

TEST_F(PartTransferPeerTest, DownloadRetriesResetsAndShortBodiesThreeTimes) {
  struct Case {
    std::string path;
    bool ok;
    clienterror::Error want;
    int requests;
  };
  // The path that resets twice succeeds on the third request, which is the last attempt; one that
  // resets three times uses up the attempts and fails. Both therefore show 3 requests, and only
  // the result differs.
  const Case cases[] = {
      {"/data/reset2/a", true, {}, 3},
      {"/data/reset3/b", false, connpool::ErrConnectionReset, 3},
      {"/data/short/c", false, connpool::ErrUnexpectedEnd, 3},
      // An honest but short answer is not a whole part either.
      {"/data/shortlen/d", false, connpool::ErrUnexpectedEnd, 3},
      // A longer one would overwrite the next part: refused, not retried.
      {"/data/long/e", false, writer::ErrTooLarge, 1},
  };
  FilePartDownloader down(conn_, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MemoryFile target;
    auto part = Part(1, 1000, 200000, stub(c.path));
    const DownloadResult got = down.Download(ctx_, target, *part, nullptr);
    EXPECT_EQ(!got.err, c.ok) << got.err.ErrorChain();
    if (c.ok) {
      // The part was written at its own offset, so the first 1000 bytes are only filler and are
      // skipped.
      EXPECT_EQ(target.data().substr(1000), Pattern(1000, 200000));
      // The sum must cover the final bytes exactly once, whatever the earlier attempts had already
      // delivered.
      EXPECT_EQ(part->Crc64, std::to_string(Crc(Pattern(1000, 200000))));
    } else {
      EXPECT_TRUE(got.err.Is(c.want)) << got.err.ErrorChain();
      // The retried conditions come back as they are, not as network failures.
      EXPECT_FALSE(got.err.Is(ErrNetworkFailed));
      EXPECT_FALSE(part->Completed);
    }
    EXPECT_EQ(StubCount(c.path), c.requests);
  }
}

TEST_F(PartTransferPeerTest, NoAnswerIsANetworkFailureAfterOneAttempt) {
  const int port = sdk::peertest::FreePort();  // nothing listens there
  FilePartDownloader down(conn_, nullptr);
  MemoryFile target;
  auto part = Part(1, 0, 10, "http://127.0.0.1:" + std::to_string(port) + "/x");
  EXPECT_TRUE(down.Download(ctx_, target, *part, nullptr).err.Is(ErrNetworkFailed));
  // The flag changes only which error value reports the failure; the address and the cause stay
  // the same.
  part->UseVPC = true;
  EXPECT_TRUE(down.Download(ctx_, target, *part, nullptr).err.Is(ErrVPCNetworkFailed));
  MemoryFile source("0123456789");
  FilePartUploader up(conn_);
  EXPECT_TRUE(up.Upload(ctx_, source, *part, nullptr).Is(ErrVPCNetworkFailed));
}

TEST_F(PartTransferPeerTest, CancellingStopsAStalledDownloadAndAnUpload) {
  auto [ctx, cancel] = runtime::WithCancel(ctx_);
  FilePartDownloader down(conn_, nullptr);
  MemoryFile target;
  auto part = Part(1, 0, 100000, stub("/data/stall/s"));
  // Atomic because the transfer adds to it while the canceller thread reads it.
  std::atomic<std::int64_t> got_bytes{0};
  const ProgressListen progress = [&](const runtime::Context&, model::TransferPart&, std::int64_t n) {
    got_bytes += n;
  };
  // The init-capture copies cancel because it is a structured binding, which C++17 does not let a
  // lambda capture by its plain name.
  std::thread canceller([&, cancel = cancel] {
    // Waiting for 10 bytes makes sure that the cancel hits a download already in its body, not one
    // that has yet to start.
    if (testutil::WaitUntil([&] { return got_bytes >= 10; })) cancel();
  });
  const DownloadResult got = down.Download(ctx, target, *part, progress);
  canceller.join();
  EXPECT_TRUE(got.err.Is(ErrTransferStopped)) << got.err.ErrorChain();
  EXPECT_EQ(part->Error, ErrTransferStopped);
  // A cancelled download is not tried again, unlike one cut short by the peer.
  EXPECT_EQ(StubCount("/data/stall/s"), 1);

  MemoryFile source(std::string(1000, 'x'));
  FilePartUploader up(conn_);
  auto upart = Part(1, 0, 1000, stub("/put/plain"));
  // This context is already cancelled, so the upload must stop for that reason although the stub
  // would accept the part.
  EXPECT_TRUE(up.Upload(ctx, source, *upart, nullptr).Is(ErrTransferStopped));
  EXPECT_EQ(upart->Error, ErrTransferStopped);
}

// A peer that stops sending mid-body, or never answers an upload, ends the
// part as a network failure (which the part workers retry) once the
// transfer stays below the low-speed limit for the low-speed time; only the
// caller's context ended it before. The wall clock bounds it as a hang guard.
TEST_F(PartTransferPeerTest, AStalledPeerEndsAsANetworkFailureAtTheLowSpeedLimit) {
  auto config = ManagerConfig();
  config.HeaderTimeout = 0s;  // the low-speed limit alone
  config.LowSpeedLimit = 1;
  config.LowSpeedTime = 1s;
  auto c = connpool::HttpConn::New(config, clock_);
  ASSERT_TRUE(c.has_value());
  auto [ctx, cancel] = runtime::WithCancel(ctx_);
  const auto guarded = [&, cancel = cancel](const char* what, auto run) {
    // The transfer runs on its own thread so that this one can limit the wait.
    auto done = std::async(std::launch::async, run);
    // The bound is 10 × 1 s × 3 attempts = 30 s, well above what the low-speed limit needs even if
    // each attempt has to run into it.
    if (done.wait_for(10 * config.LowSpeedTime * kDownloadAttemptsForTest) != std::future_status::ready) {
      // The cancel has to come before get(), which would otherwise wait for the stalled transfer
      // without end.
      cancel();
      ADD_FAILURE() << what << ": still waiting on the stalled peer";
    }
    return done.get();
  };
  auto part = Part(1, 0, 100000, stub("/data/stall/low"));
  const DownloadResult got = guarded("download", [&] {
    FilePartDownloader down(*c, nullptr);
    MemoryFile target;
    return down.Download(ctx, target, *part, nullptr);
  });
  EXPECT_TRUE(got.err.Is(ErrNetworkFailed)) << got.err.ErrorChain();
  // The chain holds both values: ErrNetworkFailed as the kind of failure, and the low-speed limit
  // as its cause.
  EXPECT_TRUE(got.err.Is(connpool::ErrLowSpeed)) << got.err.ErrorChain();

  // This path sends no answer at all, so the upload stalls while it waits for the response and not
  // in the middle of a body.
  auto upart = Part(1, 0, 1000, stub("/stallhead"));
  const clienterror::Error uerr = guarded("upload", [&] {
    MemoryFile source(std::string(1000, 'x'));
    FilePartUploader up(*c);
    return up.Upload(ctx, source, *upart, nullptr);
  });
  EXPECT_TRUE(uerr.Is(ErrNetworkFailed)) << uerr.ErrorChain();
  EXPECT_TRUE(uerr.Is(connpool::ErrLowSpeed)) << uerr.ErrorChain();
}

TEST_F(PartTransferPeerTest, AnswerHeadersLateFailOnTheInjectedClock) {
  auto fake = std::make_shared<runtime::FakeClock>();
  auto c = connpool::HttpConn::New(ManagerConfig(), fake);
  ASSERT_TRUE(c.has_value());
  FilePartDownloader down(*c, nullptr);
  MemoryFile target;
  auto part = Part(1, 0, 10, stub("/stallhead"));
  std::thread mover([&] {
    // The clock moves only after the stub has seen the request, so the time passes while the
    // download waits for its headers. The count goes through the fixture's pool, not the one under
    // test.
    if (testutil::WaitUntil([&] { return StubCount("/stallhead") == 1; })) {
      // The first step stays within the 60 s header timeout; the second brings the total to 61 s
      // and passes it.
      fake->Advance(59s);
      fake->Advance(2s);
    }
  });
  const DownloadResult got = down.Download(runtime::Context::Background(fake), target, *part, nullptr);
  mover.join();
  EXPECT_TRUE(got.err.Is(ErrNetworkFailed)) << got.err.ErrorChain();
  EXPECT_TRUE(got.err.Is(connpool::ErrHeaderTimeout)) << got.err.ErrorChain();
}

// The fake clock never moves here: an expiry 5 s ahead already counts as due for a refresh. The
// first worker to refresh pushes it an hour ahead, so the other three find nothing to do.
TEST_F(PartTransferPeerTest, ExpiringUrlIsRefreshedOnceForAllWorkers) {
  auto fake = std::make_shared<runtime::FakeClock>();
  std::atomic<int> calls{0};
  const std::string fresh = stub("/data/ok/fresh");
  auto updater = std::make_shared<UrlUpdater>(
      fake->Now() + 5s,
      [&](model::TransferPart& p) -> clienterror::Result<runtime::SysTime> {
        ++calls;
        // Only the part handed in gets the new URL, which is why the other parts still fetch from
        // the old one.
        p.SetUrl(fresh);
        // The returned time becomes the updater's new expiry; if it were still close, the next
        // worker would refresh again.
        return fake->Now() + 1h;
      },
      fake);
  std::vector<std::thread> workers;
  // Each worker writes to its own file, because MemoryFile has no lock and may move its storage
  // when it grows.
  std::vector<MemoryFile> targets(4);
  std::vector<std::shared_ptr<model::TransferPart>> parts;
  for (int i = 0; i < 4; ++i) parts.push_back(Part(i + 1, i * 1000, 1000, stub("/data/ok/stale")));
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      FilePartDownloader down(conn_, updater);
      EXPECT_FALSE(down.Download(runtime::Context::Background(fake), targets[static_cast<std::size_t>(i)],
                                 *parts[static_cast<std::size_t>(i)], nullptr)
                       .err);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(calls, 1);
  // The worker that refreshed used the new URL; the others kept theirs.
  EXPECT_EQ(StubCount("/data/ok/fresh"), 1);
  EXPECT_EQ(StubCount("/data/ok/stale"), 3);
}

TEST_F(PartTransferPeerTest, LimitedDownloadTakesAsLongAsItsBytesNeed) {
  // 1 MiB at 256 KiB/s on a fake clock: the first 256 KiB come from the
  // full bucket, the rest need 3 s.
  auto fake = std::make_shared<runtime::FakeClock>();
  // The null argument means that no other limiter stands above this one; the upload test below
  // passes a global limiter there.
  auto limiter = ratelimiter::FileLimiterImpl::New(fake, nullptr, 256 * 1024, 256 * 1024);
  const runtime::Context ctx = runtime::Context::Background(fake);
  FilePartDownloader down(conn_, nullptr);
  MemoryFile target;
  auto part = Part(1, 0, 1024 * 1024, stub("/data/ok/limited"));
  part->Limiter = limiter;
  std::atomic<bool> done{false};
  DownloadResult got;
  const auto t0 = fake->SteadyNow();
  std::thread worker([&] {
    got = down.Download(ctx, target, *part, nullptr);
    // Set after the result is stored, so the loop below stops moving the clock once the transfer
    // is over.
    done = true;
  });
  // Time moves only when the transfer has finished or has a timer pending, so the clock does not
  // run ahead while bytes are still on their way. Each 10 ms step is worth about 2621 bytes at 256
  // KiB/s, which keeps the overshoot small.
  while (!done) {
    if (!testutil::WaitUntil([&] { return done || fake->PendingTimers() > 0; })) break;
    if (!done) fake->Advance(10ms);
  }
  // The result is a plain variable written by the worker, so it is read only after the join.
  worker.join();
  ASSERT_FALSE(got.err) << got.err.ErrorChain();
  const double secs = std::chrono::duration<double>(fake->SteadyNow() - t0).count();
  EXPECT_NEAR(secs, 3.0, 0.15);
  EXPECT_EQ(target.data(), Pattern(0, 1024 * 1024));
}

TEST_F(PartTransferPeerTest, LimitedUploadTakesAsLongAsItsBytesNeed) {
  transferpeer::StorageNginx nginx;
  auto fake = std::make_shared<runtime::FakeClock>();
  auto global = ratelimiter::FileLimiterImpl::New(fake, nullptr, 512 * 1024, 512 * 1024);
  // The task's limiter has the global one as its parent, so a byte has to pass both. The global
  // limit alone would need 1 s: 512 KiB from its full bucket and 512 KiB at 512 KiB/s.
  auto task = ratelimiter::FileLimiterImpl::New(fake, global, 256 * 1024, 256 * 1024);
  const runtime::Context ctx = runtime::Context::Background(fake);
  const std::string content = Pattern(3, 1024 * 1024);
  MemoryFile source(content);
  FilePartUploader up(conn_);
  auto part = Part(1, 0, 1024 * 1024, nginx.url("/limited/part1"));
  part->Limiter = task;
  std::atomic<bool> done{false};
  clienterror::Error err;
  const auto t0 = fake->SteadyNow();
  std::thread worker([&] {
    err = up.Upload(ctx, source, *part, nullptr);
    done = true;
  });
  // The same stepping as in the download test: the worker blocks on fake timers, and nobody else
  // would move them.
  while (!done) {
    if (!testutil::WaitUntil([&] { return done || fake->PendingTimers() > 0; })) break;
    if (!done) fake->Advance(10ms);
  }
  worker.join();
  ASSERT_FALSE(err) << err.ErrorChain();
  // The task's 256 KiB/s rules (the global limit is higher); its first
  // second's worth came from the full bucket.
  const double secs = std::chrono::duration<double>(fake->SteadyNow() - t0).count();
  // The remaining 768 KiB at 256 KiB/s take 3 s; a result near 1 s would mean that only the global
  // limit had worked.
  EXPECT_NEAR(secs, 3.0, 0.15);
  // Pacing must not change the data, so the stored object is compared with the whole source.
  EXPECT_EQ(nginx.read("limited/part1"), content);
}

}  // namespace
}  // namespace sylvane::datatransfer::parttransfer
