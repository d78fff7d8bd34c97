/*
 * Turns the object storage's XML error answer into a value that travels inside the general error
 * chain, and finds it there again. ServiceErrFromXML parses the body, MakePelkServiceError puts
 * the result in a node, and AsPelkServiceError walks a chain back to it. LookupPelkCode separately
 * translates the code string into one of the fixed values, so that callers can compare by
 * identity. The table is built once and only read afterwards.
 */
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/errors.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <pugixml.hpp>

namespace sylvane::datatransfer::parttransfer {

namespace {

// Carries the whole answer inside an error chain; its type is what AsPelkServiceError looks for,
// so the answer needs no parsing back from text.
class PelkServiceErrorNode final : public clienterror::ErrorNode {
 public:
  explicit PelkServiceErrorNode(PelkServiceError e) : e_(std::move(e)) {}
  std::string Text() const override { return e_.Error(); }
  const PelkServiceError& Value() const { return e_; }

 private:
  PelkServiceError e_;
};

// Keys are the codes as the storage sends them and may differ from the text of the value:
// "EntityTooSmall" leads to a value whose text is "ErrEntityTooSmall". Two keys, with and without
// the "Err" prefix, lead to ErrInvalidArgument. The transparent comparison lets a string_view be
// looked up without a copy.
const std::map<std::string, clienterror::Error, std::less<>>& PelkErrorMap() {
  static const std::map<std::string, clienterror::Error, std::less<>> kMap = {
      {"FilePartNotExist", ErrFilePartNotExist},
      {"FilePartState", ErrFilePartState},
      {"ErrObjectKeyNotExist", ErrObjectKeyNotExist},
      {"ErrInvalidArgument", ErrInvalidArgument},
      {"InvalidBucketName", ErrInvalidBucketName},
      {"InvalidDigest", ErrInvalidDigest},
      {"InvalidObjectName", ErrInvalidObjectName},
      {"InvalidPartOrder", ErrInvalidPartOrder},
      {"MissingArgument", ErrMissingArgument},
      {"NoSuchBucket", ErrNoSuchBucket},
      {"NoSuchKey", ErrNoSuchKey},
      {"NoSuchUpload", ErrNoSuchUpload},
      {"RequestTimeTooSkewed", ErrRequestTimeTooSkewed},
      {"RequestTimeout", ErrRequestTimeOut},
      {"DownloadTrafficRateLimitExceeded", ErrDownloadTrafficRateLimitExceeded},
      {"UploadTrafficRateLimitExceeded", ErrUploadTrafficRateLimitExceeded},
      {"MalformedXML", ErrMalformedXML},
      {"InvalidArgument", ErrInvalidArgument},
      {"FileAlreadyExists", ErrFileAlreadyExists},
      {"ImageTooLarge", ErrImageTooLarge},
      {"ImageDamage", ErrImageDamage},
      {"EntityTooSmall", ErrEntityTooSmall},
      {"BadRequest", ErrBadRequest},
      {"ContextCompareFailed", ErrContextCompareFailed},
      {"PartNotSequential", ErrPartNotSequential},
  };
  return kMap;
}

}  // namespace

std::string PelkServiceError::Error() const {
  // The endpoint is named only when the answer gave one.
  if (!Endpoint.empty()) {
    return fmt::format(
        "pelk: service returned veskerror: StatusCode={}, ErrorCode={}, ErrorMessage=\"{}\", RequestId={}, "
        "Endpoint={}",
        StatusCode, Code, Message, RequestID, Endpoint);
  }
  return fmt::format("pelk: service returned veskerror: StatusCode={}, ErrorCode={}, ErrorMessage=\"{}\", RequestId={}",
                     StatusCode, Code, Message, RequestID);
}

// Looks at the answer alone: a 403 with RequestTimeTooSkewed gives false, a 400 with the same code
// true.
bool PelkServiceError::NeedRetry() const {
  if (StatusCode == 408) return true;
  return StatusCode == 400 && (Code == "RequestTimeout" || Code == "RequestTimeTooSkewed");
}

clienterror::Error MakePelkServiceError(PelkServiceError e) {
  return clienterror::Error(std::make_shared<PelkServiceErrorNode>(std::move(e)));
}

// Searches from the outermost error inwards and returns the first match. The pointer leads into
// the error's node, so the error must be kept while it is used.
const PelkServiceError* AsPelkServiceError(const clienterror::Error& err) {
  for (clienterror::Error e = err; e; e = e.Unwrap()) {
    if (const auto* n = dynamic_cast<const PelkServiceErrorNode*>(e.Node())) return &n->Value();
  }
  return nullptr;
}

std::optional<clienterror::Error> LookupPelkCode(std::string_view code) {
  const auto& m = PelkErrorMap();
  const auto it = m.find(code);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::optional<PelkServiceError> ServiceErrFromXML(std::string_view body, int status, std::string request_id) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  // The name must match exactly, including case, so an HTML error page from something in between
  // is not taken for a storage answer.
  if (std::string_view(root.name()) != "Error") return std::nullopt;
  PelkServiceError e;
  e.XMLName = root.name();
  // An absent child element yields an empty string, so an incomplete document still gives a
  // result, possibly with an empty Code.
  e.Code = root.child_value("Code");
  e.Message = root.child_value("Message");
  e.HostID = root.child_value("HostId");
  e.Endpoint = root.child_value("Endpoint");
  // The request id comes from the caller and not from the document; the raw body is copied because
  // the view does not own it.
  e.RequestID = std::move(request_id);
  e.RawMessage = std::string(body);
  e.StatusCode = status;
  return e;
}

}  // namespace sylvane::datatransfer::parttransfer
