/*
 * Turns a PairingLink into its text form and reads such text back. Both directions use the same
 * query options and base64url coding, so parse(url()) gives back an equal link as long as macId is
 * not empty. parse first collects the known query items, then checks them one after another and
 * builds the link once they have passed.
 */
#include "TovrandKit/Pairing/PairingLink.h"

#include <openssl/crypto.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace ombrel {
namespace {

// "+" is a plus sign in both directions, never a space.
boost::urls::encoding_opts queryOptions() {
  boost::urls::encoding_opts options;
  options.space_as_plus = false;
  return options;
}

std::optional<Digest> digestFromBase64URL(std::string_view text) {
  auto bytes = Base64::decodeURL(text);
  // Digest holds 32 bytes, so text that decodes to 31 or 33 bytes is refused here, before the copy
  // could underfill or overrun out.
  if (!bytes || bytes->size() != Digest{}.size()) return std::nullopt;
  Digest out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return out;
}

}  // namespace

std::string PairingLink::url() const {
  boost::urls::url link;
  link.set_scheme("ombrel");
  link.set_host_name("pair");
  auto params = link.params(queryOptions());
  std::string secretText = Base64::encodeURL(secret);
  params.append({"v", "1"});
  params.append({"mac", macId});
  params.append({"fp", Base64::encodeURL(fingerprint)});
  params.append({"s", secretText});
  params.append({"name", macName});
  // append has already copied the text into link, so wiping the local copy leaves the returned URL
  // intact.
  OPENSSL_cleanse(secretText.data(), secretText.size());
  return std::string(link.buffer());
}

std::optional<PairingLink> PairingLink::parse(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "ombrel" || parsed->host() != "pair") return std::nullopt;
  // Boost.URL 1.81 reads past the end when it walks an empty query that a fragment follows; an
  // empty query holds no link anyway.
  if (!parsed->has_query() || parsed->encoded_query().empty()) return std::nullopt;

  struct Item {
    bool present = false;
    bool hasValue = false;
    std::string value;
  };
  Item v, mac, fp, s, name;
  for (auto param : parsed->params(queryOptions())) {
    Item* item = param.key == "v"      ? &v
                 : param.key == "mac"  ? &mac
                 : param.key == "fp"   ? &fp
                 : param.key == "s"    ? &s
                 : param.key == "name" ? &name
                                       : nullptr;
    // present is set on the first hit, so in v=2&v=1 the 2 stays and the link is refused below.
    if (!item || item->present) continue;
    *item = Item{true, param.has_value, param.value};
  }
  if (!v.present || v.value != "1") return std::nullopt;
  if (!mac.present || mac.value.empty()) return std::nullopt;
  if (!fp.present) return std::nullopt;
  auto fingerprint = digestFromBase64URL(fp.value);
  if (!fingerprint) return std::nullopt;
  if (!s.present) return std::nullopt;
  auto secret = digestFromBase64URL(s.value);
  // Placed before the check so that the text is wiped when decoding failed too.
  OPENSSL_cleanse(s.value.data(), s.value.size());
  if (!secret) return std::nullopt;
  // A bare name item has no value and becomes "Mac"; name= has an empty value, which is kept so
  // that an empty name survives the round trip.
  std::string macName = name.present && name.hasValue ? name.value : "Mac";
  return PairingLink{std::move(mac.value), *fingerprint, *secret, std::move(macName)};
}

}  // namespace ombrel
