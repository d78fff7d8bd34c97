/*
 * Moves one part of a file to or from object storage over HTTP, with rate limiting, progress
 * reports and a running CRC-64. An upload pulls its bytes through UploadBody while the request is
 * sent; a download pushes them through DownloadSink, which buffers them on the way to the target.
 * Both write their state into the shared TransferPart, so one part must not be transferred by two
 * calls at once. ErrorFromAnswer judges the answer's status, after which the callers sort stops
 * from network failures and storage errors. UrlUpdater renews a download URL before an attempt
 * when its expiry is near.
 */
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/part_transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "sylvane/common/datatransfer/singlefiletransfer/hash/crc64.h"
#include "sylvane/common/datatransfer/singlefiletransfer/ratelimiter/limiter.h"
#include "sylvane/common/datatransfer/singlefiletransfer/writer/section_writer.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/timer.h"

namespace sylvane::datatransfer::parttransfer {

namespace {

constexpr std::size_t kWriteBufferSize = 512 * 1024;
// Limits how much of an error answer is held in memory, whatever length the storage sends.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// Counts the first try too, so there are at most two repeats.
constexpr int kDownloadAttempts = 3;
constexpr auto kUrlRefreshMargin = std::chrono::seconds(10);

// Besides the two identities, the text of the chain is searched, so a stop is still recognised
// when only its message survived wrapping.
bool IsStopped(const clienterror::Error& err) {
  return err.Is(ErrTransferStopped) || err.Is(connpool::ErrRequestCanceled) ||
         err.ErrorChain().find(ErrTransferStopped.Text()) != std::string::npos;
}

bool IsTransport(const clienterror::Error& err) {
  return err.Is(connpool::ErrTransport) || err.Is(connpool::ErrUnexpectedEnd) || err.Is(connpool::ErrConnectionReset) ||
         err.Is(connpool::ErrHeaderTimeout);
}

// The same failure gets a different code by route, so callers can tell the VPC network from the
// ordinary one; the cause stays in the chain.
clienterror::Error NetworkFailure(const model::TransferPart& part, clienterror::Error cause) {
  return clienterror::Wrap(part.UseVPC ? ErrVPCNetworkFailed : ErrNetworkFailed, std::move(cause),
                           "part transfer failed on the network", "PartNumber", part.PartNumber);
}

// Replaces whatever error the part held before. The progress call with 0 bytes announces the new
// state without adding to a count; an empty listener skips it.
clienterror::Error Stopped(const runtime::Context& ctx, model::TransferPart& part, const ProgressListen& progress) {
  part.Error = ErrTransferStopped;
  if (progress) progress(ctx, part, 0);
  return clienterror::New(ErrTransferStopped, "part transfer stopped", "PartNumber", part.PartNumber);
}

// Waits for n tokens of the part's limiter under the caller's context. A
// cancelled context stops the part; a refusal for the deadline is waited
// out for a second so the reads do not spin; other failures let the bytes
// pass.
clienterror::Error WaitTokens(const runtime::Context& ctx, model::TransferPart& part, std::int64_t n,
                              const log::Logger& logger) {
  // The limiter must exist here; both callers test Limited first.
  const clienterror::Error err = part.Limiter->WaitN(ctx, n);
  if (!err) return {};
  if (err.Is(ratelimiter::ErrContextCanceled)) {
    logger.Warnf("TransferStopped", log::Int64("PartNumber", part.PartNumber), log::Error(err));
    return clienterror::Wrap(ErrTransferStopped, err, "limiter wait stopped", "PartNumber", part.PartNumber);
  }
  if (err.Is(ratelimiter::ErrContextDeadlineExceeded) || err.Is(ratelimiter::ErrWouldExceedDeadline)) {
    logger.Warnf("DeadlineExceeded", log::Int64("PartNumber", part.PartNumber), log::Error(err));
  }
  // The sleep runs under the context. Afterwards success is returned, so the bytes go on without
  // their tokens.
  if (err.Is(ratelimiter::ErrWouldExceedDeadline)) runtime::SleepFor(ctx, std::chrono::seconds(1));
  return {};
}

log::Logger OrDefault(const log::Logger& l) { return l ? l : log::GetDefaultLogger(); }

// Bytes a limited read may take at once: half a second's worth (plus one,
// so a rate of 1 still moves), when the rate is below the room offered.
std::size_t LimitedPiece(const model::TransferPart& part, std::size_t room) {
  // With room for 32,768 bytes, a limit of 10,000 gives 5,001, a limit of 1 gives 1, and a limit
  // of 100,000 gives the full room. A limit of 0 or less means unlimited.
  if (!part.Limiter) return room;
  const std::int64_t limit = part.Limiter->Limit();
  if (limit <= 0 || static_cast<std::uint64_t>(limit) > room) return room;
  return std::min(room, static_cast<std::size_t>(limit / 2 + 1));
}

bool Limited(const model::TransferPart& part) { return part.Limiter && part.Limiter->Limit() > 0; }

// The whole text must be a decimal number that fits 64 bits. Empty text, "12ab" and an overflow
// all give 0, so 0 can also stand for "not readable".
std::uint64_t ParseCrcHeader(const std::string& v) {
  std::uint64_t out = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size() ? out : 0;
}

// The request body of an upload: the part's section of the source, through
// the limiter, counted, hashed and reported.
class UploadBody final : public model::Reader {
 public:
  UploadBody(const runtime::Context& ctx, model::ReaderAt& source, model::TransferPart& part,
             const ProgressListen& progress, log::Logger logger)
      : ctx_(ctx), source_(source), part_(part), progress_(progress), logger_(std::move(logger)) {}

  // Each call reads at the part's offset plus what was already delivered, and the bytes are
  // counted only after the limiter let them pass. A stop during the wait therefore leaves the CRC,
  // the progress and the position as they were.
  model::IoResult Read(std::span<std::byte> buf) override {
    if (ctx_.IsDone()) return {0, Stopped(ctx_, part_, progress_)};
    const std::int64_t left = part_.Size - pos_;
    if (left <= 0) return {0, model::ErrEOF};
    std::size_t want = std::min(buf.size(), static_cast<std::size_t>(left));
    if (Limited(part_)) want = LimitedPiece(part_, want);
    model::IoResult r = source_.ReadAt(buf.first(want), part_.Offset + pos_);
    // An end-of-file from the source is not yet a failure: the last part of a file may fill the
    // request and touch the end together. The count check below decides.
    if (r.err && !r.err.Is(model::ErrEOF)) {
      part_.Error = r.err;
      return r;
    }
    if (r.n < want) {
      // The source is shorter than the part: the file changed under us.
      part_.Error =
          clienterror::New(model::ErrUnexpectedEOF, "source ended inside the part", "PartNumber", part_.PartNumber);
      return {r.n, part_.Error};
    }
    if (Limited(part_)) {
      if (auto err = WaitTokens(ctx_, part_, static_cast<std::int64_t>(r.n), logger_)) return {r.n, err};
    }
    // CRC-64 depends on byte order, which holds because the body is read strictly front to back.
    crc_ = hash::Crc64Update(crc_, buf.first(r.n));
    part_.TransferredSize += static_cast<std::int64_t>(r.n);
    if (progress_) progress_(ctx_, part_, static_cast<std::int64_t>(r.n));
    pos_ += static_cast<std::int64_t>(r.n);
    // The end is reported together with the last bytes. A part of 100 bytes read as 60 and 40
    // returns no error first and then 40 with ErrEOF.
    return {r.n, pos_ == part_.Size ? clienterror::Error(model::ErrEOF) : clienterror::Error{}};
  }

  // The CRC-64 of the bytes sent so far.
  std::uint64_t Crc() const { return crc_; }

 private:
  const runtime::Context& ctx_;
  model::ReaderAt& source_;
  model::TransferPart& part_;
  const ProgressListen& progress_;
  log::Logger logger_;
  std::int64_t pos_ = 0;
  std::uint64_t crc_ = 0;
};

// The answer body of one download attempt: through the limiter, counted,
// hashed and reported, then through a 512 KiB buffer into the part's
// section of the target. An error answer's body is kept for its message.
class DownloadSink {
 public:
  // The writer covers only the part's own range of the target. A new sink starts again at its
  // beginning with an empty buffer and a fresh CRC.
  DownloadSink(const runtime::Context& ctx, model::WriterAt& target, model::TransferPart& part,
               const ProgressListen& progress, log::Logger logger)
      : ctx_(ctx),
        part_(part),
        progress_(progress),
        logger_(std::move(logger)),
        writer_(target, part.Offset, part.Size) {
    buffer_.reserve(kWriteBufferSize);
  }

  clienterror::Error operator()(const connpool::HttpResponse& head, std::span<const std::byte> data) {
    if (head.status < 200 || head.status > 299) {
      // Keeps the first 64 KiB and drops the rest without an error, so the answer can still
      // finish. With 60 KiB held, 10 KiB more add only 4. The inner minimum keeps the unsigned
      // subtraction from going below zero.
      const std::size_t take = std::min(data.size(), kMaxErrorBody - std::min(kMaxErrorBody, error_body_.size()));
      error_body_.append(reinterpret_cast<const char*>(data.data()), take);
      return {};
    }
    while (!data.empty()) {
      // Checked for each piece, so that a slow limit on a large block does not delay a stop until
      // the block is used up.
      if (ctx_.IsDone()) return Stopped(ctx_, part_, progress_);
      std::size_t piece = data.size();
      if (Limited(part_)) {
        // At most half a second's worth per wait, as an upload read takes.
        piece = std::min(piece, static_cast<std::size_t>(std::max<std::int64_t>(1, part_.Limiter->Limit() / 2)));
        if (auto err = WaitTokens(ctx_, part_, static_cast<std::int64_t>(piece), logger_)) return err;
      }
      const auto bytes = data.first(piece);
      crc_ = hash::Crc64Update(crc_, bytes);
      copied_ += static_cast<std::int64_t>(piece);
      part_.TransferredSize += static_cast<std::int64_t>(piece);
      // Progress counts bytes received, which may still be in the buffer and not yet in the
      // target.
      if (progress_) progress_(ctx_, part_, static_cast<std::int64_t>(piece));
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      // Tested after the insert, so one write can be larger than 512 KiB. A smaller remainder
      // stays behind until the caller flushes at the end.
      if (buffer_.size() >= kWriteBufferSize) {
        if (auto err = Flush()) return err;
      }
      data = data.subspan(piece);
    }
    return {};
  }

  clienterror::Error Flush() {
    if (buffer_.empty()) return {};
    const model::IoResult r = writer_.Write(buffer_);
    // Cleared even when the write failed: the attempt is then lost, and a repeat fetches the bytes
    // again with a new sink.
    buffer_.clear();
    return r.err;
  }

  std::int64_t Copied() const { return copied_; }
  std::uint64_t Crc() const { return crc_; }
  const std::string& ErrorBody() const { return error_body_; }

 private:
  const runtime::Context& ctx_;
  model::TransferPart& part_;
  const ProgressListen& progress_;
  log::Logger logger_;
  writer::SectionWriter writer_;
  std::vector<std::byte> buffer_;
  std::string error_body_;
  std::int64_t copied_ = 0;
  std::uint64_t crc_ = 0;
};

// The outcome of one download attempt. The byte count stays 0 for an error answer, whose body is
// not part data.
struct AttemptResult {
  std::int64_t bytes = 0;
  clienterror::Error err;
  std::string crc;
};

}  // namespace

// Returns an empty error for 2xx, and otherwise the most precise value it can find: the table's
// value for the storage code first, then ErrAccessDenied for a 403, then the bare storage answer.
// A 403 with code NoSuchKey thus becomes ErrNoSuchKey. The storage answer stays in the chain in
// each of these cases.
clienterror::Error ErrorFromAnswer(const connpool::HttpResponse& resp, const std::string& body) {
  if (resp.status >= 200 && resp.status <= 299) return {};
  const std::string request_id = resp.Header("X-Pelk-Request-Id");
  if (resp.status < 400 || resp.status > 599) {
    return clienterror::Wrap(
        ErrUnexpectedStatus,
        clienterror::Plain(fmt::format("pelk: service returned {},{}", resp.status, resp.status_text)),
        "storage answered with a status that is not a success");
  }
  PelkServiceError svc;
  // An answer without a body, such as one to a HEAD request, still yields a storage error. Its
  // code is empty, so only the status can decide.
  if (body.empty()) {
    svc.StatusCode = resp.status;
    svc.RequestID = request_id;
  } else {
    log::Warnf("PELKError", log::String("respBody", body));
    auto parsed = ServiceErrFromXML(body, resp.status, request_id);
    if (!parsed) {
      return clienterror::Wrap(
          ErrInvalidErrorBody,
          clienterror::Plain(fmt::format("pelk: service returned invalid response body, status = {}, RequestId = {}",
                                         resp.status_text, request_id)),
          "storage error answer is not an XML error document", "respBody", body);
    }
    svc = std::move(*parsed);
  }
  // Copied out first, because the next step moves the structure away.
  const std::string code = svc.Code;
  const int status = svc.StatusCode;
  clienterror::Error err = MakePelkServiceError(std::move(svc));
  if (auto mapped = LookupPelkCode(code)) return clienterror::Wrap(*mapped, err, "storage error");
  if (status == 403) return clienterror::Wrap(ErrAccessDenied, err, "storage refused access");
  return err;
}

UrlUpdater::UrlUpdater(runtime::SysTime expire, UpdateFunc fn, std::shared_ptr<runtime::Clock> clock)
    : fn_(std::move(fn)), clock_(std::move(clock)), expire_(expire) {}

// The caller holds the lock. With an expiry of 12:00:00 the URL is due from 11:59:50, which leaves
// the request time to start before the old one lapses.
bool UrlUpdater::DueLocked() const { return clock_->Now() >= expire_ - kUrlRefreshMargin; }

runtime::SysTime UrlUpdater::ExpireTime() const {
  std::lock_guard lock(mu_);
  return expire_;
}

clienterror::Error UrlUpdater::UpdateUrl(model::TransferPart& part) {
  // Held through the callback, so several workers finding the URL due at the same time wait for
  // one renewal and then test the new expiry.
  std::lock_guard lock(mu_);
  if (!DueLocked()) return {};
  auto next = fn_(part);
  // The old expiry stays in place on failure, so the next call tries the renewal again.
  if (!next) return next.error();
  expire_ = *next;
  return {};
}

// Sends the part in a single attempt; repeating is left to the caller. The part is marked
// Completed only after both the status and the CRC-64 were accepted.
clienterror::Error FilePartUploader::Upload(const runtime::Context& ctx, model::ReaderAt& source,
                                            model::TransferPart& part, const ProgressListen& progress,
                                            const PartOptions& /*opts*/) {
  const log::Logger logger = OrDefault(logger_);
  // Starts from zero on each call, so a repeated upload does not add to the count of a failed one.
  part.TransferredSize = 0;
  UploadBody body(ctx, source, part, progress, logger);
  part.StartTime = ctx.GetClock().Now();
  connpool::HttpRequest req;
  req.method = "PUT";
  req.url = part.Url();
  // The request borrows the body and the context by pointer; both live until Do has returned.
  req.body = &body;
  req.content_length = part.Size;
  req.ctx = &ctx;
  std::string error_body;
  // A successful answer's body lands here too, but ErrorFromAnswer ignores it for a 2xx status.
  const connpool::BodySink sink = [&](const connpool::HttpResponse&, std::span<const std::byte> data) {
    const std::size_t take = std::min(data.size(), kMaxErrorBody - std::min(kMaxErrorBody, error_body.size()));
    error_body.append(reinterpret_cast<const char*>(data.data()), take);
    return clienterror::Error{};
  };
  auto resp = conn_->Do(req, sink);
  clienterror::Error err;
  if (!resp) {
    err = resp.error();
  } else {
    err = ErrorFromAnswer(*resp, error_body);
  }
  if (err) {
    logger.Warnf("PartUploadFailed", log::String("ActionID", part.ActionID), log::Int64("RetryCount", part.RetryCount),
                 log::Int64("PartNumber", part.PartNumber), log::Error(err));
    // Tested before the network case, because a stop also ends the request without an answer and
    // would otherwise look like a network failure. The null listener avoids a second report of a
    // stop that the body has already announced.
    if (IsStopped(err)) return Stopped(ctx, part, nullptr);
    // The body failing while being sent counts with the transport failures.
    if (!resp) return NetworkFailure(part, err);
    return err;
  }
  // A storage that names the CRC-64 of what it stored is held to it: a part
  // damaged on the way must not be completed (a hosting-mode upload has no
  // content hash that would show it later).
  const std::string stored = resp->Header("X-Pelk-Hash-Crc64ecma");
  // Without the header the comparison is skipped and Crc64 below becomes "0". A header that cannot
  // be read counts as 0 and so fails against any other sum.
  if (!stored.empty() && ParseCrcHeader(stored) != body.Crc()) {
    logger.Errorf("PartCrc64NotMatch", log::String("ActionID", part.ActionID),
                  log::Int64("PartNumber", part.PartNumber), log::String("StoredCrc64", stored),
                  log::String("SentCrc64", std::to_string(body.Crc())));
    part.Error = clienterror::New(ErrPartCrc64NotMatch, "stored part differs from the bytes sent", "PartNumber",
                                  part.PartNumber);
    return part.Error;
  }
  part.Etag = resp->Header("ETag");
  part.MD5 = part.Etag;
  part.Crc64 = std::to_string(ParseCrcHeader(stored));
  part.Completed = true;
  if (progress) progress(ctx, part, 0);
  return {};
}

// Fetches the part's byte range in up to three attempts, each from the start of the part. Only an
// early end or a reset connection leads to another attempt; a stop, a storage error or another
// failure returns at once.
DownloadResult FilePartDownloader::Download(const runtime::Context& ctx, model::WriterAt& target,
                                            model::TransferPart& part, const ProgressListen& progress,
                                            const PartOptions& /*opts*/) {
  const log::Logger logger = OrDefault(logger_);
  // Both ends are inclusive, hence the minus one: offset 1000 and size 500 give "bytes=1000-1499".
  const std::string range = fmt::format("bytes={}-{}", part.Offset, part.Offset + part.Size - 1);
  AttemptResult last;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    // Done before every attempt and before the URL is read, since earlier attempts may have used
    // up the old URL's time.
    if (updater_) {
      if (auto err = updater_->UpdateUrl(part)) {
        logger.Errorf("UpdateUrlFailed", log::Int64("PartNum", part.PartNumber), log::Error(err));
        return {0, err};
      }
    }
    // The attempt fetches the whole range again, so bytes counted by a broken one must not remain.
    part.TransferredSize = 0;
    DownloadSink sink(ctx, target, part, progress, logger);
    connpool::HttpRequest req;
    req.url = part.Url();
    req.headers = {{"Range", range}};
    req.ctx = &ctx;
    part.StartTime = ctx.GetClock().Now();
    const connpool::BodySink body = [&](const connpool::HttpResponse& head, std::span<const std::byte> data) {
      return sink(head, data);
    };
    auto resp = conn_->Do(req, body);
    last = {};
    // The order matters: only a 2xx answer may be flushed to the target, and the length is
    // compared after the flush because Copied also counts bytes that were still in the buffer.
    if (!resp) {
      last = {sink.Copied(), resp.error(), ""};
    } else if (auto err = ErrorFromAnswer(*resp, sink.ErrorBody())) {
      last = {0, err, ""};
    } else if (auto ferr = sink.Flush()) {
      last = {sink.Copied(), ferr, ""};
    } else if (sink.Copied() != part.Size) {
      // A body shorter than the part is never a whole part.
      last = {sink.Copied(),
              clienterror::New(connpool::ErrUnexpectedEnd, "answer ended before the part's size", "got", sink.Copied(),
                               "want", part.Size),
              ""};
    } else {
      const auto elapsed = ctx.GetClock().Now() - part.StartTime;
      if (elapsed > runtime::Duration::zero()) {
        // Bytes per second from a nanosecond count: 1,000 bytes in 500,000,000 ns give 2,000. The
        // 128-bit product is needed because 64 bits would overflow above about 9.2 GB. An elapsed
        // time of zero leaves Speed untouched.
        part.Speed = static_cast<std::int64_t>(static_cast<__int128>(sink.Copied()) * 1'000'000'000 / elapsed.count());
      }
      part.Crc64 = std::to_string(sink.Crc());
      part.EndTime = ctx.GetClock().Now();
      part.Completed = true;
      if (progress) progress(ctx, part, 0);
      return {0, {}};
    }
    // Comes before the retry test, so a stopped transfer is not started again.
    if (IsStopped(last.err)) {
      logger.Infof("PartDownloadStopped", log::Int64("PartNum", part.PartNumber), log::Int64("Length", last.bytes),
                   log::Int64("PartSize", part.Size), log::Int64("TransferredSize", part.TransferredSize));
      return {last.bytes, Stopped(ctx, part, nullptr)};
    }
    logger.Errorf("PartDownloadFailed", log::Int64("PartNum", part.PartNumber), log::Int64("Length", last.bytes),
                  log::Int64("PartSize", part.Size), log::Int64("TransferredSize", part.TransferredSize),
                  log::Error(last.err));
    // On the third attempt this ends the loop, and the error is returned below as it is, without
    // the network wrapping.
    if (last.err.Is(connpool::ErrUnexpectedEnd) || last.err.Is(connpool::ErrConnectionReset)) continue;
    // What remains here of the transport failures is ErrTransport and ErrHeaderTimeout, as the
    // other two have just been handled.
    if (IsTransport(last.err)) return {last.bytes, NetworkFailure(part, last.err)};
    return {last.bytes, last.err};
  }
  return {last.bytes, last.err};
}

}  // namespace sylvane::datatransfer::parttransfer
