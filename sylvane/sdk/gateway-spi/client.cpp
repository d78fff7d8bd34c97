#include "sylvane/sdk/gateway-spi/client.h"

#include "sylvane/sdk/kettu/logger.h"

namespace sylvane::sdk::gateway_spi {
namespace {

using kettu::JsonWriter;

void SpiText(JsonWriter& w, const char* key, const std::optional<std::string>& v) {
  if (!v) return;
  w.Key(key);
  w.String(*v);
}

// A text map; with `headers`, entries that carry credentials are left out.
void SpiMap(JsonWriter& w, const char* key, const std::optional<StringMap>& m, bool headers = false) {
  if (!m) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : *m) {
    if (headers && kettu::IsCredentialHeader(k)) continue;
    w.Key(k);
    if (v) {
      w.String(*v);
    } else {
      w.Null();
    }
  }
  w.EndObject();
}

void SpiRequest(JsonWriter& w, const InterceptorContextRequest& r) {
  w.BeginObject();
  SpiMap(w, "headers", r.Headers, true);
  SpiMap(w, "query", r.Query);
  if (r.Body) {
    w.Key("body");
    w.Value(*r.Body);
  }
  SpiMap(w, "hostMap", r.HostMap);
  SpiText(w, "pathname", r.Pathname);
  SpiText(w, "productId", r.ProductId);
  SpiText(w, "action", r.Action);
  SpiText(w, "version", r.Version);
  SpiText(w, "protocol", r.Protocol);
  SpiText(w, "method", r.Method);
  SpiText(w, "authType", r.AuthType);
  SpiText(w, "bodyType", r.BodyType);
  SpiText(w, "reqBodyType", r.ReqBodyType);
  SpiText(w, "style", r.Style);
  SpiText(w, "signatureVersion", r.SignatureVersion);
  SpiText(w, "signatureAlgorithm", r.SignatureAlgorithm);
  SpiText(w, "userAgent", r.UserAgent);
  w.EndObject();
}

void SpiConfiguration(JsonWriter& w, const InterceptorContextConfiguration& c) {
  w.BeginObject();
  SpiText(w, "regionId", c.RegionId);
  SpiText(w, "endpoint", c.Endpoint);
  SpiText(w, "endpointRule", c.EndpointRule);
  SpiMap(w, "endpointMap", c.EndpointMap);
  SpiText(w, "endpointType", c.EndpointType);
  SpiText(w, "network", c.Network);
  SpiText(w, "suffix", c.Suffix);
  w.EndObject();
}

void SpiResponse(JsonWriter& w, const InterceptorContextResponse& r) {
  w.BeginObject();
  if (r.StatusCode) {
    w.Key("statusCode");
    w.NumberLiteral(std::to_string(*r.StatusCode));
  }
  SpiMap(w, "headers", r.Headers, true);
  if (const auto* j = std::get_if<Json>(&r.DeserializedBody)) {
    w.Key("deserializedBody");
    w.Value(*j);
  } else if (const auto* s = std::get_if<std::string>(&r.DeserializedBody)) {
    w.Key("deserializedBody");
    w.String(*s);
  }
  w.EndObject();
}

template <class Fn>
std::string SpiRender(Fn&& fn) {
  JsonWriter w({.escape_html = false, .indent = 3});
  fn(w);
  return w.ok() ? std::move(w).Take() : std::string();
}

}  // namespace

std::string InterceptorContextRequest::String() const {
  return SpiRender([&](JsonWriter& w) { SpiRequest(w, *this); });
}

std::string InterceptorContextConfiguration::String() const {
  return SpiRender([&](JsonWriter& w) { SpiConfiguration(w, *this); });
}

std::string InterceptorContextResponse::String() const {
  return SpiRender([&](JsonWriter& w) { SpiResponse(w, *this); });
}

std::string InterceptorContext::String() const {
  return SpiRender([&](JsonWriter& w) {
    w.BeginObject();
    w.Key("request");
    SpiRequest(w, Request);
    w.Key("configuration");
    SpiConfiguration(w, Configuration);
    if (Response) {
      w.Key("response");
      SpiResponse(w, *Response);
    }
    w.EndObject();
  });
}

std::string AttributeMap::String() const {
  return SpiRender([&](JsonWriter& w) {
    w.BeginObject();
    w.Key("attributes");
    w.BeginObject();
    for (const auto& [k, v] : Attributes) {
      w.Key(k);
      w.Value(v);
    }
    w.EndObject();
    SpiMap(w, "key", Key);
    w.EndObject();
  });
}

clienterror::Error Client::ModifyConfiguration(InterceptorContext&, AttributeMap&) {
  return clienterror::Plain("No Support!");
}

clienterror::Error Client::ModifyRequest(InterceptorContext&, AttributeMap&) {
  return clienterror::Plain("No Support!");
}

clienterror::Error Client::ModifyResponse(InterceptorContext&, AttributeMap&) {
  return clienterror::Plain("No Support!");
}

}  // namespace sylvane::sdk::gateway_spi
