#pragma once

// TLS material of the HTTP layer (a CA list, a client certificate or key as
// PEM text), shared by every call that carries it. The process's trusted
// roots can be hundreds of kilobytes and ride along with every request's
// settings: copies share one immutable buffer, and the digest that keys the
// client cache is computed once per text, not once per request. Copies may
// be used from any thread.
//
//   RuntimeSettingsMap m;
//   m.ca = pem_text;                 // from a std::string, shares nothing yet
//   RuntimeSettingsMap n = m;        // shares m's buffer
//   n.ca->Digest();                  // hashed on first use, then kept

#include <memory>
#include <string>
#include <string_view>

namespace sylvane::sdk::kettu {

class PemText {
 public:
  PemText();
  PemText(std::string text);  // NOLINT(google-explicit-constructor): settings are filled from plain text
  PemText(const char* text);  // NOLINT(google-explicit-constructor)

  const std::string& str() const;
  bool empty() const { return str().empty(); }
  // Hex SHA-256 of the text; the same for equal texts.
  const std::string& Digest() const;

  friend bool operator==(const PemText& a, std::string_view b) { return a.str() == b; }

 private:
  struct Shared;
  static std::shared_ptr<const Shared> Empty();
  std::shared_ptr<const Shared> shared_;  // never null
};

}  // namespace sylvane::sdk::kettu
